/*
 * Writes PNG chunks to a sink, each as length, type, data and a CRC-32 over type and data.
 * WriteHead comes first in a file, then the IDATs, then WriteEnd. A failed write stops the chunk
 * at once, so the sink may hold part of it.
 */
#include "chunks.h"

#include <zlib.h>

#include <cstring>

namespace pngwriter {

void PutU32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// The byte must make 0x78 and itself, read as one big-endian number, a multiple of 31: 0x789C is
// 31 * 996. A negative level is zlib's default and shares the byte of level 6.
std::uint8_t ZlibHeader(int level) {
    return level == 9 ? 0xDA : level >= 6 || level < 0 ? 0x9C : level >= 2 ? 0x5E : 0x01;
}

bool WriteChunk(ByteSink* sink, const char* type, const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    PutU32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    std::uint8_t tail[4];
    uLong crc = crc32(0, head + 4, 4);
    // crc32_z returns 0 for a null pointer, which would lose the type's CRC for IEND.
    if (size != 0) crc = crc32_z(crc, data, size);
    PutU32(tail, static_cast<std::uint32_t>(crc));
    return sink->Write(head, 8) && (size == 0 || sink->Write(data, size)) && sink->Write(tail, 4);
}

bool WriteHead(ByteSink* sink, const PngLayout& layout) {
    static const std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!sink->Write(Signature, sizeof Signature)) return false;
    std::uint8_t ihdr[13];
    PutU32(ihdr, layout.width);
    PutU32(ihdr + 4, layout.height);
    ihdr[8] = static_cast<std::uint8_t>(layout.depth);
    switch (layout.kind) {
    case PngLayout::Kind::Gray: ihdr[9] = 0; break;
    case PngLayout::Kind::Rgb: ihdr[9] = 2; break;
    case PngLayout::Kind::Palette: ihdr[9] = 3; break;
    case PngLayout::Kind::RgbAlpha: ihdr[9] = 6; break;
    }
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    if (!WriteChunk(sink, "IHDR", ihdr, sizeof ihdr)) return false;
    if (layout.kind == PngLayout::Kind::Palette &&
        !WriteChunk(sink, "PLTE", layout.palette.data(), layout.palette.size())) {
        return false;
    }
    // pHYs has to stand before the first IDAT, so it is written here.
    if (layout.pixelsPerMetreX == 0 || layout.pixelsPerMetreY == 0) return true;
    std::uint8_t phys[9];
    PutU32(phys, layout.pixelsPerMetreX);
    PutU32(phys + 4, layout.pixelsPerMetreY);
    phys[8] = 1;  // the unit is the metre
    return WriteChunk(sink, "pHYs", phys, sizeof phys);
}

bool WriteIdatInPlace(ByteSink* sink, std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    // The 8 bytes before data must be writable and in the same buffer. With 10 bytes of data, one
    // write takes 18, and the CRC, which leaves out the length, covers 14.
    std::uint8_t* head = data - IdatHead;
    PutU32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, "IDAT", 4);
    const uLong crc = crc32_z(0, head + 4, size + 4);
    std::uint8_t tail[4];
    PutU32(tail, static_cast<std::uint32_t>(crc));
    return sink->Write(head, size + IdatHead) && sink->Write(tail, 4);
}

bool WriteEnd(ByteSink* sink) { return WriteChunk(sink, "IEND", nullptr, 0); }

}  // namespace pngwriter
