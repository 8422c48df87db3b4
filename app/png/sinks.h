// Where a PNG's bytes go: a stream or a descriptor opened by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace pngwriter {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of it; false, with errno set, when it could not.
    virtual bool Write(const void* data, std::size_t size) = 0;
};

class StdioSink final : public ByteSink {
public:
    explicit StdioSink(std::FILE* stream) : stream_(stream) {}
    bool Write(const void* data, std::size_t size) override;

private:
    std::FILE* stream_;
};

// Writes straight to a descriptor (a pipe, a device, a file), in large
// pieces; Flush at the end.
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override = default;
    bool Write(const void* data, std::size_t size) override;
    bool Flush();

private:
    bool WriteOut(const std::uint8_t* data, std::size_t size);
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// Keeps the PNG in memory, for choosing between candidates.
class MemorySink final : public ByteSink {
public:
    bool Write(const void* data, std::size_t size) override;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace pngwriter
