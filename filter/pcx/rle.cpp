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

// The runs of rows decoded lately, one row in every few counted, for the
// choice of the decoder's loop: the one without a branch on a leading run
// where fewer than half of the steps begin with one. Only the speed depends
// on it.
RunShape recent;
std::uint32_t rowsToCount = 0;
constexpr std::uint32_t CountEvery = 16;
constexpr std::uint32_t RecentRuns = 1024;

bool RunsMixed() { return 2 * recent.leading < recent.runs; }

// A lambda, not the function's address: the fills are then direct calls.
constexpr auto Fill = [](void* to, std::uint16_t n, std::uint8_t v) { HostFillMem(to, n, v); };

// The rows of photographs, and the rows counted: out of the way of the plain
// loop, which stays as tight as it was for the rows of drawings and text.
[[gnu::noinline]] RunRow DecodeOther(const std::uint8_t* window, std::uint32_t available, std::uint8_t* row,
                                     std::uint16_t len, RunCarry& carry, bool counted) {
    if (!counted) return DecodeRunRow<true>(window, available, row, len, carry, Fill);
    if (recent.runs > RecentRuns) {
        recent.runs /= 2;
        recent.leading /= 2;
    }
    return RunsMixed() ? DecodeRunRow<true, true>(window, available, row, len, carry, Fill, &recent)
                       : DecodeRunRow<false, true>(window, available, row, len, carry, Fill, &recent);
}

RunRow Decode(const std::uint8_t* window, std::uint32_t available, std::uint8_t* row, std::uint16_t len,
              RunCarry& carry) {
    const bool counted = rowsToCount-- == 0;
    if (counted) rowsToCount = CountEvery - 1;
    if (!counted && !RunsMixed()) return DecodeRunRow(window, available, row, len, carry, Fill);
    return DecodeOther(window, available, row, len, carry, counted);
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
    const RunRow decoded = Decode(window, available, row, len, carry);
    count = carry.count;
    value = carry.value;

    DecodeCursor.filePos += decoded.consumed;
    (void)HostSeekFile(input, DecodeCursor.filePos);
    DecodeCursor.bytesLeft -= decoded.consumed;
    ReleaseBlock(block, true);
    return 0;
}
