// The run-length code of PCX image data, with no I/O and no host call: one
// encoded row decoded from bytes already read, a cut run carried to the next
// row. The filter's DecodeRleRow feeds it the window it reads through the
// host; the application's true-colour reader feeds it its own buffer. It
// includes the standard library and the contract, nothing else.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// The part of a run that did not fit into the previous row.
struct RunCarry {
    std::uint8_t count;  // bytes still owed; 0: nothing pending
    std::uint8_t value;  // meaningful only while count is not 0
};

struct RunRow {
    std::uint32_t consumed;  // bytes of the window used
    std::uint16_t produced;  // bytes of the row written; len unless the window ran out
};

// How the runs of a row came: of those the word loop met, how many came
// straight after the step before (no literal between).
struct RunShape {
    std::uint32_t runs = 0;
    std::uint32_t leading = 0;
};

namespace runlength {

// Both top bits mark a run; 0x80 to 0xBF are literals.
inline constexpr std::uint8_t RunMarker = 0xC0;
inline constexpr std::uint8_t RunLengthMask = 0x3F;

inline constexpr std::uint64_t HighBits = 0x8080808080808080ull;

inline std::uint64_t Load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Store8(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Bit 7 of each byte of w that is a run marker (bits 7 and 6 both set).
inline std::uint64_t Markers(std::uint64_t w) { return w & (w << 1) & HighBits; }

}  // namespace runlength

// Where the word steps of a row stopped.
struct WordSpan {
    const std::uint8_t* in;
    std::uint8_t* out;
};

// The word steps of DecodeRunRow, while in <= inLast and out <= outLast. A
// literal stretch ends at a marker within the word read, so its value byte
// is in the window too. A function of its own, called once a row: what the
// row's end needs (its start, the window's, the exact ends) is then not held
// across the fill of every run, which the registers a call leaves alone do
// not have room for.
template <bool Mixed, bool Counted, class Fill>
[[gnu::noinline]] WordSpan WordSteps(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* const inLast,
                                     std::uint8_t* const outLast, RunCarry& carry, Fill fill, RunShape* shape) {
    using namespace runlength;
    std::uint32_t runs = 0;
    std::uint32_t leading = 0;
    for (;;) {
        std::uint32_t marker = *in;
        if (Mixed || marker < RunMarker) {
            const std::uint64_t w = Load8(in);
            const std::uint64_t markers = Markers(w);
            if (markers == 0) {
                Store8(out, w);
                in += 8;
                out += 8;
                if (in > inLast || out > outLast) break;
                continue;
            }
            // The literals before the first marker (in Mixed, none
            // when it comes first). The row's bytes past them are put
            // back as they were, for a row that the input leaves short.
            const std::uint64_t literals = (markers ^ (markers - 1)) >> 8;
            Store8(out, (w & literals) | (Load8(out) & ~literals));
            const auto k = static_cast<unsigned>(std::countr_zero(markers)) / 8;
            if constexpr (Mixed && Counted) leading += k == 0 ? 1u : 0u;
            in += k;
            out += k;
            marker = *in;
        } else if constexpr (Counted) {
            ++leading;
        }
        if constexpr (Counted) ++runs;
        const std::uint8_t runValue = in[1];
        std::uint32_t n = marker & RunLengthMask;
        in += 2;
        // By address, not by pointer: out + n may lie past the row.
        std::uint8_t* const outEnd = outLast + 8;
        if (reinterpret_cast<std::uintptr_t>(out) + n > reinterpret_cast<std::uintptr_t>(outEnd)) {
            const auto room = static_cast<std::uint32_t>(outEnd - out);
            carry.count = static_cast<std::uint8_t>(n - room);
            carry.value = runValue;
            n = room;
        }
        fill(out, static_cast<std::uint16_t>(n), runValue);
        out += n;
        if (in > inLast || out > outLast) break;
    }
    if constexpr (Counted) {
        shape->runs += runs;
        shape->leading += leading;
    }
    return {in, out};
}

// Decodes one row of len bytes from window[0, available), a carried run
// first. Every run, a carried one and those of no bytes included, is written
// by one fill(destination, count, value), so that the filter's fills are the
// host's. A marker whose value byte lies beyond the window is not consumed;
// bytes of the row past what the window holds keep their content.
//
// Mixed picks the word loop: a branch on whether a step begins with a run
// costs little where most do or most do not (drawings, text, flat fields),
// where it is well predicted; Mixed has none, for photographs, where about
// as many do as do not. Both decode alike. Counted adds the row's runs to
// *shape, for the caller's choice of the loop.
template <bool Mixed = false, bool Counted = false, class Fill>
RunRow DecodeRunRow(const std::uint8_t* window, std::uint32_t available, std::uint8_t* row,
                    std::uint16_t len, RunCarry& carry, Fill fill, RunShape* shape = nullptr) {
    using namespace runlength;
    if (carry.count >= len) {
        fill(row, len, carry.value);
        carry.count = static_cast<std::uint8_t>(carry.count - len);
        return {0, len};
    }

    std::uint8_t* out = row;
    std::uint8_t* const outEnd = row + len;
    if (carry.count != 0) {
        fill(row, std::uint16_t{carry.count}, carry.value);
        out += carry.count;
        carry.count = 0;
    }
    const std::uint8_t* in = window;
    const std::uint8_t* const inEnd = window + available;

    // While nine bytes of input and eight of row are left, every step is a
    // word of literals or a run, with no test per byte (WordSteps).
    if (inEnd - in >= 9 && outEnd - out >= 8) {
        const WordSpan done = WordSteps<Mixed, Counted>(in, out, inEnd - 9, outEnd - 8, carry, fill, shape);
        in = done.in;
        out = done.out;
    }

    // The last few bytes of the row or of the window, one at a time.
    while (out < outEnd && in < inEnd) {
        if (*in < RunMarker) {
            *out++ = *in++;
            continue;
        }
        if (inEnd - in < 2) break;
        const std::uint8_t runValue = in[1];
        auto n = static_cast<std::uint16_t>(in[0] & RunLengthMask);
        const auto room = static_cast<std::uint16_t>(outEnd - out);
        if (n > room) {
            carry.count = static_cast<std::uint8_t>(n - room);
            carry.value = runValue;
            n = room;
        }
        fill(out, n, runValue);
        out += n;
        in += 2;
    }
    return {static_cast<std::uint32_t>(in - window), static_cast<std::uint16_t>(out - row)};
}
