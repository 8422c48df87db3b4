// The floor's run-length decoding: the plain loop any PCX reader needs, with
// nothing around it. Shared by the floor program and the micro-benchmarks so
// that both measure the same loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pcxfloor {

// The part of a run that did not fit into the row it began in.
struct Carry {
    std::size_t count = 0;
    std::uint8_t value = 0;
};

// Starts a row with what the previous row's last run still owes; returns the
// bytes produced.
inline std::size_t TakeCarry(std::uint8_t* row, std::size_t len, Carry& carry) {
    const std::size_t n = carry.count < len ? carry.count : len;
    std::memset(row, carry.value, n);
    carry.count -= n;
    return n;
}

// Decodes from [p, end) into row[produced, len) and returns the new produced
// count, less than len only when the input ran out. A marker whose value
// byte lies at end is left unconsumed, so the caller can read on and retry.
inline std::size_t DecodeSpan(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* row,
                              std::size_t produced, std::size_t len, Carry& carry) {
    const std::uint8_t* in = p;
    while (produced < len && in < end) {
        const std::uint8_t b = *in;
        // 0x00 to 0xBF stand for themselves; only both top bits make a marker.
        if (b < 0xC0) {
            row[produced++] = b;
            ++in;
            continue;
        }
        if (end - in < 2) {
            break;
        }
        std::size_t n = b & 0x3FU;
        const std::uint8_t v = in[1];
        in += 2;
        const std::size_t room = len - produced;
        if (n > room) {
            carry.count = n - room;
            carry.value = v;
            n = room;
        }
        std::memset(row + produced, v, n);
        produced += n;
    }
    p = in;
    return produced;
}

}  // namespace pcxfloor
