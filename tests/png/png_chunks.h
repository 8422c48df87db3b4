// What the PNG writer's tests and the render tests share: a PNG's chunks
// with their CRCs checked, zlib's inflate over their stream, and a sink
// that runs out of room.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "png/sinks.h"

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

// Takes `room` bytes, then fails as a full disk does.
class FullSink final : public pngwriter::ByteSink {
public:
    explicit FullSink(std::size_t room) : room_(room) {}
    bool Write(const void*, std::size_t size) override {
        if (size > room_) {
            errno = ENOSPC;
            return false;
        }
        room_ -= size;
        return true;
    }

private:
    std::size_t room_;
};

}  // namespace pngtest
