// What the PNG writer's tests and the render tests share: a PNG's chunks
// with their CRCs checked, and zlib's inflate over their stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pngtest {

using Bytes = std::vector<std::uint8_t>;

struct Chunks {
    bool ok = false;
    std::vector<std::pair<std::string, Bytes>> list;
    Bytes idat;  // the IDAT data joined
    std::size_t idatCount = 0;
};

Chunks ParseChunks(const Bytes& png);

// zlib's inflate over the whole stream, its check included.
bool Inflate(const Bytes& stream, Bytes* out);

}  // namespace pngtest
