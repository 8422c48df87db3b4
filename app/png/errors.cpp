/*
 * Turns a status into fixed words, or into the system's message when a failed sink left an errno.
 */
#include "errors.h"

#include <cstring>

namespace pngwriter {

const char* PngStrerror(PngStatus status) {
    switch (status) {
    case PngStatus::Ok: return "no error";
    case PngStatus::OutOfMemory: return "out of memory";
    case PngStatus::RowsMissing: return "fewer rows than the picture has";
    case PngStatus::SinkFailed: return "the output refused the bytes";
    }
    return "unknown error";
}

std::string PngError::Text() const {
    // An errno of 0 gives no reason, so the fixed phrase stands in.
    if (status == PngStatus::SinkFailed && sinkErrno != 0) return std::strerror(sinkErrno);
    return PngStrerror(status);
}

}  // namespace pngwriter
