// The run-length decoder: one encoded row per call, cut runs carried over.
#include <bit>
#include <cstring>

#include "entry/status.h"
#include "pcx/pcx.h"

namespace {

// Both top bits mark a run; 0x80 to 0xBF are literals.
constexpr std::uint8_t RunMarker = 0xC0;
constexpr std::uint8_t RunLengthMask = 0x3F;

constexpr std::uint64_t HighBits = 0x8080808080808080ull;

std::uint64_t Load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void Store8(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Bit 7 of each byte of w that is a run marker (bits 7 and 6 both set).
std::uint64_t Markers(std::uint64_t w) { return w & (w << 1) & HighBits; }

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

    std::uint8_t* out = row;
    std::uint8_t* const outEnd = row + len;
    if (count != 0) {
        HostFillMem(row, count, value);
        out += count;
        count = 0;
    }
    const std::uint8_t* in = window;
    const std::uint8_t* const inEnd = window + available;
    while (out < outEnd && in < inEnd) {
        if (*in < RunMarker) {
            if (inEnd - in < 8 || outEnd - out < 8) {
                *out++ = *in++;
                continue;
            }
            // Eight bytes at a time: the literals up to the first marker are
            // stored at once, and the row's bytes past them are put back as
            // they were, for a row that the input leaves short.
            const std::uint64_t w = Load8(in);
            const std::uint64_t markers = Markers(w);
            if (markers == 0) {
                Store8(out, w);
                in += 8;
                out += 8;
                continue;
            }
            const std::uint64_t literals = (markers ^ (markers - 1)) >> 8;
            Store8(out, (w & literals) | (Load8(out) & ~literals));
            const auto k = static_cast<unsigned>(std::countr_zero(markers)) / 8;
            in += k;
            out += k;
        }
        // A marker whose value byte lies beyond what was read stays for the next call.
        if (inEnd - in < 2) break;
        const std::uint8_t runValue = in[1];
        auto n = static_cast<std::uint16_t>(in[0] & RunLengthMask);
        const auto room = static_cast<std::uint16_t>(outEnd - out);
        if (n > room) {
            count = static_cast<std::uint8_t>(n - room);
            value = runValue;
            n = room;
        }
        HostFillMem(out, n, runValue);
        out += n;
        in += 2;
    }

    const auto consumed = static_cast<std::uint32_t>(in - window);
    DecodeCursor.filePos += consumed;
    (void)HostSeekFile(input, DecodeCursor.filePos);
    DecodeCursor.bytesLeft -= consumed;
    ReleaseBlock(block, true);
    return 0;
}
