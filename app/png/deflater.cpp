#include "deflater.h"

#include <array>

#ifdef PCX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace pngwriter {

bool LibdeflateBuilt() {
#ifdef PCX_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

std::uint32_t Adler32(const std::uint8_t* data, std::size_t bytes) {
#ifdef PCX_HAVE_LIBDEFLATE
    return libdeflate_adler32(1, data, bytes);
#else
    return static_cast<std::uint32_t>(adler32_z(1, data, bytes));
#endif
}

#ifdef PCX_HAVE_LIBDEFLATE
namespace {

// One compressor a level, made when first asked for and kept for the
// thread's life: each holds its match finder's tables (megabytes at the
// highest levels), and making one was 3 % of a small picture's
// instructions, which a batch worker paid for every file.
struct Compressors {
    std::array<libdeflate_compressor*, 13> at{};
    Compressors() = default;
    Compressors(const Compressors&) = delete;
    Compressors& operator=(const Compressors&) = delete;
    ~Compressors() {
        for (libdeflate_compressor* c : at) libdeflate_free_compressor(c);
    }
    libdeflate_compressor* At(int level) {
        if (level < 1 || level > 12) return nullptr;
        libdeflate_compressor*& c = at[static_cast<std::size_t>(level)];
        if (c == nullptr) c = libdeflate_alloc_compressor(level);
        return c;
    }
};
thread_local Compressors compressors;

}  // namespace
#endif

Deflater::Deflater() = default;

Deflater::~Deflater() {
    if (ready_) deflateEnd(&z_);
}

bool Deflater::CompressWhole(int level, const std::uint8_t* data, std::size_t bytes, bool last, RawBytes* out,
                             std::size_t reserve) {
#ifdef PCX_HAVE_LIBDEFLATE
    libdeflate_compressor* c = compressors.At(level);
    if (c == nullptr) return false;
    const std::size_t bound = libdeflate_deflate_compress_bound(c, bytes);
    out->resize(reserve + bound);
    const std::size_t made = libdeflate_deflate_compress(c, data, bytes, out->data() + reserve, bound);
    if (made == 0) return false;
    out->resize(reserve + made);
    return last || EndWithoutFinal(out, reserve);
#else
    (void)level, (void)data, (void)bytes, (void)last, (void)out, (void)reserve;
    return false;
#endif
}

bool EndWithoutFinal(RawBytes* stream, std::size_t from) {
    // zlib's inflate stops at each block's end when asked to (Z_BLOCK) and
    // says how many bits of the last byte it took are left: where the next
    // block's header begins, and at the stream's end, where it ends.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    std::vector<std::uint8_t> sink(64 * 1024);
    std::uint8_t* data = stream->data() + from;
    z.next_in = data;
    z.avail_in = static_cast<uInt>(stream->size() - from);
    std::uint64_t header = 0;  // the bit where the last block seen begins
    std::uint64_t end = 0;     // the bit after the last block, before its padding
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink.size());
        result = inflate(&z, Z_BLOCK);
        if (result == Z_OK && (z.data_type & 128) != 0) {
            // At the end of a block: the next begins here, or after the
            // last, the stream ends.
            const std::uint64_t at = std::uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
            ((z.data_type & 64) != 0 ? end : header) = at;
        }
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END || end == 0) return false;
    data[header / 8] = static_cast<std::uint8_t>(data[header / 8] & ~(1u << (header % 8)));
    // The stored block's three header bits, all 0, from the end on; then
    // the byte boundary, a length of 0 and its complement.
    const std::size_t used = static_cast<std::size_t>((end + 7) / 8);
    const std::size_t size = static_cast<std::size_t>((end + 3 + 7) / 8);
    if (end % 8 != 0) data[end / 8] = static_cast<std::uint8_t>(data[end / 8] & ((1u << (end % 8)) - 1));
    stream->resize(from + size + 4);
    data = stream->data() + from;
    for (std::size_t k = used; k < size; ++k) data[k] = 0;
    data[size] = 0x00;
    data[size + 1] = 0x00;
    data[size + 2] = 0xFF;
    data[size + 3] = 0xFF;
    return true;
}

bool Deflater::Compress(int level, int strategy, const DeflateSettings::Search& search,
                        const std::uint8_t* dictionary, std::size_t dictionaryBytes, const std::uint8_t* data,
                        std::size_t bytes, bool last, RawBytes* out, std::size_t reserve) {
    // zlib keeps a tuned search until the level changes: a stream that
    // was tuned starts afresh for one that is not.
    if (ready_ && tuned_ && search.chain == 0) {
        deflateEnd(&z_);
        ready_ = false;
    }
    if (!ready_) {
        z_ = {};
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) return false;
        ready_ = true;
    } else if (deflateReset(&z_) != Z_OK || deflateParams(&z_, level, strategy) != Z_OK) {
        return false;
    }
    tuned_ = search.chain != 0;
    if (tuned_ && deflateTune(&z_, search.good, search.lazy, search.nice, search.chain) != Z_OK) return false;
    if (dictionaryBytes > 0 &&
        deflateSetDictionary(&z_, dictionary, static_cast<uInt>(dictionaryBytes)) != Z_OK) {
        return false;
    }
    std::size_t capacity = deflateBound(&z_, static_cast<uLong>(bytes)) + 16;
    out->resize(reserve + capacity);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(bytes);
    std::size_t used = 0;
    for (;;) {
        z_.next_out = out->data() + reserve + used;
        z_.avail_out = static_cast<uInt>(capacity - used);
        const int result = deflate(&z_, last ? Z_FINISH : Z_FULL_FLUSH);
        used = capacity - z_.avail_out;
        if (result == Z_STREAM_ERROR) return false;
        if (last ? result == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
        capacity *= 2;
        out->resize(reserve + capacity);
    }
    out->resize(reserve + used);
    return true;
}

bool Deflater::CompressBest(const DeflateSettings& settings, const std::uint8_t* dictionary,
                            std::size_t dictionaryBytes, const std::uint8_t* data, std::size_t bytes, bool last,
                            RawBytes* out, std::size_t reserve) {
    const bool whole = settings.libdeflateLevel != 0 && LibdeflateBuilt();
    if (whole && !CompressWhole(settings.libdeflateLevel, data, bytes, last, out, reserve)) return false;
    // What libdeflate shrank that well, zlib does not beat by enough to pay.
    const bool enough = whole && static_cast<double>(out->size() - reserve) <
                                     settings.strategiesAbove * static_cast<double>(bytes);
    const bool again = whole && !enough && settings.libdeflateAgain != 0;
    if (again) {
        if (!CompressWhole(settings.libdeflateAgain, data, bytes, last, &spare_, reserve)) return false;
        if (spare_.size() < out->size()) out->swap(spare_);
    }
    for (std::size_t k = 0; k < settings.strategies.size() && !enough && !again; ++k) {
        const bool first = !whole && k == 0;
        if (!whole && k > 0 &&
            static_cast<double>(out->size() - reserve) >= settings.retryBelow * static_cast<double>(bytes)) {
            break;
        }
        RawBytes* into = first ? out : &spare_;
        if (!Compress(settings.level, settings.strategies[k], settings.search, dictionary, dictionaryBytes, data,
                      bytes, last, into, reserve)) {
            return false;
        }
        if (!first && spare_.size() < out->size()) out->swap(spare_);
    }
    // Where nothing shrinks the data (noise), stored blocks: five bytes
    // a block of 65535 and the flush.
    const std::size_t stored = bytes + 5 * ((bytes + 65534) / 65535) + 5;
    if (out->size() - reserve > stored) {
        return Compress(0, Z_DEFAULT_STRATEGY, {}, dictionary, dictionaryBytes, data, bytes, last, out, reserve);
    }
    return true;
}

}  // namespace pngwriter
