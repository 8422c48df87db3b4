// Every way the PNG writer can fail, one list, and the words for each.
#pragma once

#include <cstdint>
#include <string>

namespace pngwriter {

enum class PngStatus : std::uint8_t {
    Ok,
    OutOfMemory,
    RowsMissing,  // End came before the picture's last row
    SinkFailed,   // the sink refused bytes; the errno it left says why
};

// What a status means, in a few words ("out of memory").
const char* PngStrerror(PngStatus status);

// A failure as the writer saw it: the status, and for SinkFailed the errno
// the sink left, taken at once so that nothing after it can change it.
struct PngError {
    PngStatus status = PngStatus::Ok;
    int sinkErrno = 0;

    explicit operator bool() const { return status != PngStatus::Ok; }
    // PngStrerror, or for a failed sink the system's text of its errno.
    std::string Text() const;
};

}  // namespace pngwriter
