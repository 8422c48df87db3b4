// One reader of UTF-8 for the quoting of names and for JSON.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcxapp {

// The length (1 to 4) of the valid UTF-8 sequence at s, with its code point
// in *cp; 0 where none starts there (a stray or overlong byte, a surrogate,
// a sequence cut short by the end `left` bytes on).
inline std::size_t Utf8Sequence(const unsigned char* s, std::size_t left, std::uint32_t* cp) {
    const unsigned char c = s[0];
    std::size_t n = 0;
    std::uint32_t v = 0;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (s[i] & 0x3F);
    }
    const bool overlong = (n == 3 && v < 0x800) || (n == 4 && v < 0x10000);
    if (overlong || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *cp = v;
    return n;
}

}  // namespace pcxapp
