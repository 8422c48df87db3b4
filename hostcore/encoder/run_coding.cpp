// Run coding: a row's runs of equal bytes found from its map of equal
// neighbours, and the row coded as a segment stores it.
#include <algorithm>
#include <cstring>

#include "encoder.h"
#include "hostcore/records.h"

namespace hostcore::encoder {
namespace {

using namespace records;

// Most literal stretches are short: one copy, and no branch on their length.
void CopyLiterals(std::uint8_t* to, const std::uint8_t* from, std::uint32_t n) {
    std::memcpy(to, from, 32);
    for (std::uint32_t i = 32; i < n; i += 32) std::memcpy(to + i, from + i, 32);
}

// Run-length codes n bytes into out (room for n bytes and the slack; the row
// is followed by the slack too), or only measures them when Store is false.
// Returns the coded size, or 0 when it would not come out smaller than n.
template <bool Store>
std::uint32_t RunLength(const std::uint8_t* row, std::uint32_t n, const EqualMap& map,
                        std::uint8_t* out) {
    std::uint32_t i = 0;
    std::uint32_t o = 0;
    while (i < n) {
        const std::uint32_t run = map.NextRun(i);
        while (i < run) {
            const std::uint32_t take = std::min(run - i, MaxLiteral);
            if (o + 1 + take >= n) return 0;
            if constexpr (Store) {
                out[o] = static_cast<std::uint8_t>(take - 1);
                CopyLiterals(out + o + 1, row + i, take);
            }
            o += 1 + take;
            i += take;
        }
        if (run == n) break;
        const std::uint8_t v = row[run];
        const std::uint32_t end = map.RunEnd(run + MinRun - 1);
        std::uint32_t left = end - run;
        while (left >= MinRun) {
            const std::uint32_t take = std::min(left, MaxRun);
            if (o + 2 >= n) return 0;
            if constexpr (Store) {
                out[o] = static_cast<std::uint8_t>(0x80 + (take - MinRun));
                out[o + 1] = v;
            }
            o += 2;
            left -= take;
        }
        // One or two bytes of the run are left: they open the next literal.
        i = end - left;
    }
    return o;
}

std::uint32_t EncodeRunLength(const std::uint8_t* row, std::uint32_t n, const EqualMap& map,
                              std::uint8_t* out) {
    return RunLength<true>(row, n, map, out);
}
std::uint32_t RunLengthSize(const std::uint8_t* row, std::uint32_t n, const EqualMap& map) {
    return RunLength<false>(row, n, map, nullptr);
}

// Turns a raster row in place into a stored row: plane rows lose the
// padding of the even width, and the bits past the width are cleared.
void StoreRow(std::uint8_t* row, const Geometry& g) {
    const std::uint32_t tailBits = (std::uint32_t{g.width} * g.bits) % 8;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - tailBits));
    for (std::uint32_t p = 0; p < g.planes; ++p) {
        std::uint8_t* to = row + p * g.storedPlaneRow;
        if (p > 0 && g.storedPlaneRow != g.rasterPlaneRow) {
            std::memmove(to, row + p * g.rasterPlaneRow, g.storedPlaneRow);
        }
        if (tailBits != 0) to[g.storedPlaneRow - 1] &= mask;
    }
}

}  // namespace

bool StoredAsRead(const Geometry& g) { return g.planes == 1 && (std::uint32_t{g.width} * g.bits) % 8 == 0; }

void StoreRows(std::uint8_t* raster, std::uint32_t rows, const Geometry& g) {
    if (StoredAsRead(g)) return;
    for (std::uint32_t r = 0; r < rows; ++r) StoreRow(raster + std::size_t{r} * g.rasterRow, g);
}

inline std::uint32_t RowCoder::Code(const std::uint8_t* row, std::uint32_t n, std::uint8_t* out) {
    map_.Make(row, n);
    // After a row that stayed raw, the next one is measured before it is
    // coded: rows of noise are then copied once, not coded and dropped.
    const bool tryCoding = !lastRaw_ || RunLengthSize(row, n, map_) != 0;
    const std::uint32_t coded = tryCoding ? EncodeRunLength(row, n, map_, out + 1) : 0;
    lastRaw_ = coded == 0;
    if (coded != 0) {
        out[0] = RowRunLength;
        return 1 + coded;
    }
    out[0] = RowRaw;
    std::memcpy(out + 1, row, n);
    return 1 + n;
}

void RowCoder::CodeRows(const std::uint8_t* raster, std::uint32_t rows, const Geometry& g, std::uint8_t* coded,
                        std::uint32_t* ends) {
    std::uint32_t at = 0;
    const std::uint8_t* previous = nullptr;
    std::uint32_t previousAt = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = raster + std::size_t{r} * g.rasterRow;
        const std::uint32_t rowAt = at;
        // A row like the one before it (a flat area, or the zero rows
        // past the end of a short bilevel raster) is coded like it.
        if (previous != nullptr && std::memcmp(row, previous, g.storedRow) == 0) {
            std::memcpy(coded + at, coded + previousAt, rowAt - previousAt);
            at += rowAt - previousAt;
        } else {
            at += Code(row, g.storedRow, coded + at);
        }
        previous = row;
        previousAt = rowAt;
        ends[r] = at;
    }
}

}  // namespace hostcore::encoder
