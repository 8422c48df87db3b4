// The run-length decoder: one encoded row per call, cut runs carried over.
#include "entry/entry.h"
#include "pcx/pcx.h"

namespace {

// Both top bits mark a run; 0x80 to 0xBF are literals.
constexpr std::uint8_t RunMarker = 0xC0;
constexpr std::uint8_t RunLengthMask = 0x3F;

void ReleaseBlock(HostMem handle, bool locked) {
    if (locked) (void)HostUnlockMem(handle);
    (void)HostFreeMem(handle);
}

}  // namespace

Status DecodeRleRow(HostFile input, std::uint8_t* row, std::uint16_t len, std::uint8_t& count,
                    std::uint8_t& value) {
    // Without zero-length runs a row never takes more than two bytes per output byte.
    const std::uint32_t windowSize = 2u * len;
    HostMem block = 0;
    Status status = HostAllocMem(TagRowBuffer, windowSize, &block);
    if (status != 0) return status;
    auto* window = static_cast<std::uint8_t*>(HostLockMem(block));
    if (window == nullptr) {
        ReleaseBlock(block, false);
        return HostStatusNoAddress;
    }

    const std::uint32_t available =
        DecodeCursor.bytesLeft <= windowSize ? DecodeCursor.bytesLeft : windowSize;
    status = HostReadFile(input, window, available);
    if (status != 0) {
        ReleaseBlock(block, true);
        return status;
    }

    if (count >= len) {
        HostFillMem(row, len, value);
        count = static_cast<std::uint8_t>(count - len);
        (void)HostSeekFile(input, DecodeCursor.filePos);
        ReleaseBlock(block, true);
        return 0;
    }

    std::uint16_t produced = 0;
    if (count != 0) {
        HostFillMem(row, count, value);
        produced = count;
        count = 0;
    }
    std::uint32_t consumed = 0;
    while (produced < len && consumed < available) {
        const std::uint8_t b = window[consumed];
        if (b < RunMarker) {
            row[produced++] = b;
            ++consumed;
            continue;
        }
        // A marker whose value byte lies beyond what was read stays for the next call.
        if (consumed + 1 >= available) break;
        const std::uint8_t runValue = window[consumed + 1];
        auto n = static_cast<std::uint16_t>(b & RunLengthMask);
        const auto room = static_cast<std::uint16_t>(len - produced);
        if (n > room) {
            count = static_cast<std::uint8_t>(n - room);
            value = runValue;
            n = room;
        }
        HostFillMem(row + produced, n, runValue);
        produced = static_cast<std::uint16_t>(produced + n);
        consumed += 2;
    }

    DecodeCursor.filePos += consumed;
    (void)HostSeekFile(input, DecodeCursor.filePos);
    DecodeCursor.bytesLeft -= consumed;
    ReleaseBlock(block, true);
    return 0;
}
