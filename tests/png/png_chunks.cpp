/*
 * Takes a PNG apart so tests can check its structure and its pixel data separately. ParseChunks
 * walks the chunks and joins the IDAT data, which Inflate then decompresses as one zlib stream.
 * Both keep what they got before a failure, so callers must check ok or the returned bool first.
 */
#include "png_chunks.h"

#include <zlib.h>

#include <cstring>

namespace pngtest {

Chunks ParseChunks(const Bytes& png) {
    Chunks c;
    static const std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), Signature, 8) != 0) return c;
    std::size_t at = 8;
    // 12 bytes are the length, type and CRC, the size of an empty chunk.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                     std::uint32_t{png[at + 2]} << 8 | png[at + 3];
        if (at + 12 + length > png.size()) return c;
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        const std::uint8_t* data = png.data() + at + 8;
        const std::uint8_t* crcAt = data + length;
        const std::uint32_t crc = std::uint32_t{crcAt[0]} << 24 | std::uint32_t{crcAt[1]} << 16 |
                                  std::uint32_t{crcAt[2]} << 8 | crcAt[3];
        // The CRC covers the type and data but not the length field.
        if (crc32(0, png.data() + at + 4, length + 4) != crc) return c;
        c.list.emplace_back(type, Bytes(data, data + length));
        if (type == "IDAT") {
            c.idat.insert(c.idat.end(), data, data + length);
            ++c.idatCount;
        }
        at += 12 + length;
        if (type == "IEND") {
            // Bytes after IEND leave ok false.
            c.ok = at == png.size();
            return c;
        }
    }
    return c;
}

bool Inflate(const Bytes& stream, Bytes* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::uint8_t buffer[65536];
    int result = Z_OK;
    // Cut-off input ends the loop too: with no progress possible, inflate returns Z_BUF_ERROR.
    while (result == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    // Leftover input means bytes follow the stream, which also counts as failure.
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace pngtest
