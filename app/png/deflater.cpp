#include "deflater.h"

namespace pngwriter {

Deflater::~Deflater() {
    if (ready_) deflateEnd(&z_);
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
    for (std::size_t k = 0; k < settings.strategies.size(); ++k) {
        if (k > 0 && static_cast<double>(out->size() - reserve) >= settings.retryBelow * static_cast<double>(bytes)) {
            break;
        }
        RawBytes* into = k == 0 ? out : &spare_;
        if (!Compress(settings.level, settings.strategies[k], settings.search, dictionary, dictionaryBytes, data,
                      bytes, last, into, reserve)) {
            return false;
        }
        if (k > 0 && spare_.size() < out->size()) out->swap(spare_);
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
