// The run-length decoder: one encoded row per call, cut runs carried over.
// The decoding is runlength.h's; what is here reads its window through the
// host and keeps the cursor.
#include "entry/status.h"
#include "pcx/pcx.h"

namespace {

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

    RunCarry carry{count, value};
    // A lambda, not the function's address: the fills are then direct calls.
    const RunRow decoded = DecodeRunRow(window, available, row, len, carry,
                                        [](void* to, std::uint16_t n, std::uint8_t v) { HostFillMem(to, n, v); });
    count = carry.count;
    value = carry.value;

    DecodeCursor.filePos += decoded.consumed;
    (void)HostSeekFile(input, DecodeCursor.filePos);
    DecodeCursor.bytesLeft -= decoded.consumed;
    ReleaseBlock(block, true);
    return 0;
}
