// The tables after the segments: the standard colours of a planar image
// without a table of its own, and an ordered-dither pattern for each colour of
// a picture of at most 16.
#include <cstring>

#include "encoder.h"
#include "hostcore/records.h"
#include "internal.h"

namespace hostcore::encoder {
namespace {

using namespace records;

// Tags of the blocks the encoder hands back.
constexpr std::uint16_t TagStandardPalette = 0x1E01;
constexpr std::uint16_t TagPatternTable = 0x1E02;

// The 16 colours that stand in for a missing table of a planar image.
constexpr std::uint8_t StandardPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// An 8x8 ordered dither: a cell is lit when its rank is below the colour's
// share of 64 lit cells.
constexpr std::uint8_t Bayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

std::uint8_t Luminance(const std::uint8_t* rgb) {
    return static_cast<std::uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

void MakePattern(const std::uint8_t* rgb, std::uint8_t* entry) {
    std::memset(entry, 0, PatternEntrySize);
    const std::uint32_t lit = (Luminance(rgb) * 64u + 127u) / 255u;
    for (int y = 0; y < 8; ++y) {
        std::uint8_t bits = 0;
        for (int x = 0; x < 8; ++x) {
            if (Bayer[y][x] < lit) bits = static_cast<std::uint8_t>(bits | (0x80 >> x));
        }
        entry[y] = bits;
    }
    std::memcpy(entry + 8, rgb, 3);
}

}  // namespace

Status MakeTables(const Geometry& g, std::uint16_t tableCount, const std::uint8_t* table,
                  HostMem* colorTable, std::uint16_t* colorCount, HostMem* patternTable,
                  std::uint16_t* patternCount) {
    std::uint16_t colors = tableCount;
    if (!g.bilevel && tableCount == 0) {
        const std::uint32_t indexBits = std::uint32_t{g.planes} * g.bits;
        colors = static_cast<std::uint16_t>(indexBits >= 4 ? 16 : 1u << indexBits);
        HostMem palette = 0;
        if (const Status s = internal::AllocBlock(TagStandardPalette, ColorEntrySize * colors, &palette);
            s != 0) {
            return s;
        }
        std::uint32_t size = 0;
        auto* entries = static_cast<std::uint8_t*>(internal::BlockAddress(palette, &size));
        std::memcpy(entries, StandardPalette, ColorEntrySize * colors);
        *colorTable = palette;
        *colorCount = colors;
        table = entries;
    }
    if (!g.bilevel && colors <= 16) {
        HostMem patterns = 0;
        if (const Status s = internal::AllocBlock(TagPatternTable, PatternEntrySize * colors, &patterns);
            s != 0) {
            return s;
        }
        std::uint32_t size = 0;
        auto* entries = static_cast<std::uint8_t*>(internal::BlockAddress(patterns, &size));
        for (std::uint32_t c = 0; c < colors; ++c) {
            MakePattern(table + ColorEntrySize * c, entries + PatternEntrySize * c);
        }
        *patternTable = patterns;
        *patternCount = colors;
    }
    return 0;
}

}  // namespace hostcore::encoder
