/*
 * Passes bytes on to a stdio stream, a file descriptor or memory; the descriptor's are gathered
 * first, so a failed write may show only at a later Write or Flush.
 */
#include "sinks.h"

#include <unistd.h>

#include <cerrno>

namespace pngwriter {

bool StdioSink::Write(const void* data, std::size_t size) {
    if (size == 0) return true;
    errno = 0;
    if (std::fwrite(data, 1, size, stream_) == size) return true;
    // fwrite may fail without setting errno; the caller still finds a reason there.
    if (errno == 0) errno = EIO;
    return false;
}

bool FdSink::WriteOut(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // A short write is no failure: the loop goes on with the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FdSink::Write(const void* data, std::size_t size) {
    constexpr std::size_t Buffer = 256 * 1024;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + size <= Buffer) {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return true;
    }
    // Bytes held go first, to keep the order: with 200 KiB held, 100 KiB more writes the 200 and
    // holds the 100.
    if (!Flush()) return false;
    if (size >= Buffer) return WriteOut(bytes, size);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
}

bool FdSink::Flush() {
    const bool ok = WriteOut(buffer_.data(), buffer_.size());
    // Emptied after a failure too, since part may be written already and would go out twice.
    buffer_.clear();
    return ok;
}

bool MemorySink::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return true;
}

}  // namespace pngwriter
