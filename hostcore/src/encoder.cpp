// The bitmap encoder: raw rows of the raster file in, bitmap segment records
// out. One segment and one read chunk are in memory at a time, whatever the
// image's size. The layout of what it writes is in docs/records.md.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "hostcore/records.h"
#include "hostcore/status.h"
#include "internal.h"

namespace hostcore {
namespace {

using namespace records;

static_assert(std::endian::native == std::endian::little, "the run finder reads words little-endian");

// Tags of the blocks the encoder hands back.
constexpr std::uint16_t TagStandardPalette = 0x1E01;
constexpr std::uint16_t TagPatternTable = 0x1E02;

// Format values of the encoder's arguments.
constexpr std::uint16_t LayoutChunky = 1;
constexpr std::uint16_t LayoutPlanar = 5;
constexpr std::uint16_t KindBilevel = 1;
constexpr std::uint16_t KindColor = 2;

// One transfer through the internal file calls stays below the host's limit.
constexpr std::uint32_t TransferChunk = 64 * 1024;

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

// How the raster's rows are read and how they are stored.
struct Geometry {
    std::uint16_t width;
    std::uint16_t height;
    bool bilevel;
    std::uint8_t planes;
    std::uint8_t bits;                // per plane
    std::uint32_t rasterPlaneRow;     // bytes of one plane row in the raster
    std::uint32_t storedPlaneRow;     // bytes of one plane row in a segment
    std::uint32_t rasterRow;          // all planes of a scan line
    std::uint32_t storedRow;
};

std::uint32_t EvenWidth(std::uint16_t width) { return width + (width & 1u); }

std::uint32_t RasterPlaneRow(std::uint16_t width, std::uint8_t bits) {
    return (EvenWidth(width) * bits + 7) / 8;
}

Status WriteAll(HostFile file, const std::uint8_t* data, std::uint32_t count) {
    while (count > 0) {
        const std::uint32_t part = std::min(count, TransferChunk);
        if (const Status s = internal::Write(file, data, part); s != 0) return s;
        data += part;
        count -= part;
    }
    return 0;
}

// Reads up to count bytes; *got is short only at the end of the file.
Status ReadAll(HostFile file, std::uint8_t* data, std::uint32_t count, std::uint32_t* got) {
    *got = 0;
    while (*got < count) {
        const std::uint32_t part = std::min(count - *got, TransferChunk);
        std::uint32_t n = 0;
        if (const Status s = internal::ReadSome(file, data + *got, part, &n); s != 0) return s;
        *got += n;
        if (n < part) break;
    }
    return 0;
}

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Literals are copied 16 bytes at a time, so the buffers they are copied
// from and into keep this much room past their end.
constexpr std::uint32_t CopySlack = 16;

void CopyLiterals(std::uint8_t* to, const std::uint8_t* from, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}

constexpr std::uint64_t Ones = 0x0101010101010101ull;
constexpr std::uint64_t Highs = 0x8080808080808080ull;

// The first j >= i at which three equal bytes begin, or n. Eight positions
// at a time: a zero byte of (a ^ b) | (a ^ c) marks one, and the lowest flag
// of the zero-byte test is exact.
std::uint32_t FindRun(const std::uint8_t* row, std::uint32_t i, std::uint32_t n) {
    while (i + 10 <= n) {
        const std::uint64_t a = Load64(row + i);
        const std::uint64_t x = (a ^ Load64(row + i + 1)) | (a ^ Load64(row + i + 2));
        const std::uint64_t z = (x - Ones) & ~x & Highs;
        if (z != 0) return i + static_cast<std::uint32_t>(std::countr_zero(z) / 8);
        i += 8;
    }
    for (; i + 2 < n; ++i) {
        if (row[i] == row[i + 1] && row[i] == row[i + 2]) return i;
    }
    return n;
}

// The end of the run of v that starts at i.
std::uint32_t RunEnd(const std::uint8_t* row, std::uint32_t i, std::uint32_t n, std::uint8_t v) {
    const std::uint64_t pattern = Ones * v;
    while (i + 8 <= n) {
        const std::uint64_t d = Load64(row + i) ^ pattern;
        if (d != 0) return i + static_cast<std::uint32_t>(std::countr_zero(d) / 8);
        i += 8;
    }
    while (i < n && row[i] == v) ++i;
    return i;
}

// Run-length codes n bytes into out (room for n bytes and the slack; the row
// is followed by the slack too). Returns the coded size, or 0 when it would
// not come out smaller than n.
std::uint32_t EncodeRunLength(const std::uint8_t* row, std::uint32_t n, std::uint8_t* out) {
    std::uint32_t i = 0;
    std::uint32_t o = 0;
    while (i < n) {
        const std::uint32_t run = FindRun(row, i, n);
        while (i < run) {
            const std::uint32_t take = std::min(run - i, MaxLiteral);
            if (o + 1 + take >= n) return 0;
            out[o++] = static_cast<std::uint8_t>(take - 1);
            CopyLiterals(out + o, row + i, take);
            o += take;
            i += take;
        }
        if (run == n) break;
        const std::uint8_t v = row[run];
        const std::uint32_t end = RunEnd(row, run + MinRun, n, v);
        std::uint32_t left = end - run;
        while (left >= MinRun) {
            const std::uint32_t take = std::min(left, MaxRun);
            if (o + 2 >= n) return 0;
            out[o++] = static_cast<std::uint8_t>(0x80 + (take - MinRun));
            out[o++] = v;
            left -= take;
        }
        // One or two bytes of the run are left: they open the next literal.
        i = end - left;
    }
    return o;
}

// Gathers bitmap rows into segments and writes each when it is full.
class SegmentWriter {
public:
    SegmentWriter(HostFile output, const Geometry& g, std::uint32_t position)
        : output_(output), g_(g), position_(position) {
        const std::uint32_t oneRow = SegmentHeaderSize + 1 + g.storedRow;
        capacity_ = std::max(SegmentTargetSize, oneRow);
        buffer_.resize(capacity_ + CopySlack);
        used_ = SegmentHeaderSize;
    }

    std::uint16_t Count() const { return count_; }

    Status Add(const std::uint8_t* row) {
        if (capacity_ - used_ < 1 + g_.storedRow) {
            if (const Status s = Flush(); s != 0) return s;
        }
        std::uint8_t* at = buffer_.data() + used_;
        const std::uint32_t coded = EncodeRunLength(row, g_.storedRow, at + 1);
        if (coded != 0) {
            at[0] = RowRunLength;
            used_ += 1 + coded;
        } else {
            at[0] = RowRaw;
            std::memcpy(at + 1, row, g_.storedRow);
            used_ += 1 + g_.storedRow;
        }
        ++rows_;
        return 0;
    }

    Status Flush() {
        if (rows_ == 0) return 0;
        if ((position_ & 1u) != 0) {
            if (const Status s = WriteAll(output_, &PadByte, 1); s != 0) return s;
            ++position_;
        }
        std::uint8_t* h = buffer_.data();
        PutU16(h + 0, SignatureSegment);
        PutU32(h + 2, used_);
        PutU16(h + 6, firstRow_);
        PutU16(h + 8, rows_);
        PutU16(h + 10, g_.width);
        h[12] = g_.planes;
        h[13] = g_.bits;
        if (const Status s = WriteAll(output_, h, used_); s != 0) return s;
        position_ += used_;
        firstRow_ = static_cast<std::uint16_t>(firstRow_ + rows_);
        rows_ = 0;
        used_ = SegmentHeaderSize;
        ++count_;
        internal::NoteRowsEncoded(firstRow_, g_.height);
        return 0;
    }

private:
    HostFile output_;
    Geometry g_;
    std::uint32_t position_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t capacity_ = 0;
    std::uint32_t used_ = 0;
    std::uint16_t firstRow_ = 0;
    std::uint16_t rows_ = 0;
    std::uint16_t count_ = 0;
};

// Turns the raster rows in place into stored rows: plane rows lose the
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

// Reads every row of the raster and writes the segments. Only a bilevel
// raster may end early; its missing rows are stored as zero rows.
Status EncodeRows(HostFile raster, SegmentWriter* writer, const Geometry& g) {
    const std::uint32_t rowsPerRead = std::max<std::uint32_t>(1, SegmentTargetSize / g.rasterRow);
    std::vector<std::uint8_t> chunk(std::size_t{rowsPerRead} * g.rasterRow + CopySlack);
    std::uint32_t row = 0;
    bool ended = false;
    while (row < g.height) {
        const std::uint32_t want = std::min<std::uint32_t>(rowsPerRead, g.height - row);
        std::uint32_t got = 0;
        if (!ended) {
            if (const Status s = ReadAll(raster, chunk.data(), want * g.rasterRow, &got); s != 0) {
                return s;
            }
        }
        if (got < want * g.rasterRow) {
            if (!g.bilevel) return StatusEncodeShortRaster;
            ended = true;
            std::memset(chunk.data() + got, 0, want * g.rasterRow - got);
        }
        for (std::uint32_t r = 0; r < want; ++r) {
            std::uint8_t* at = chunk.data() + std::size_t{r} * g.rasterRow;
            StoreRow(at, g);
            if (const Status s = writer->Add(at); s != 0) return s;
        }
        row += want;
    }
    return writer->Flush();
}

// The bits of a plane, from the colour count where there is a table, else
// from the raster's size; 0 when neither gives a sound answer.
std::uint8_t PlaneBits(std::uint16_t planes, std::uint16_t colorCount, std::uint16_t width,
                       std::uint16_t height, std::uint64_t rasterSize, bool* shortRaster) {
    *shortRaster = false;
    if (colorCount != 0) {
        if (!std::has_single_bit(colorCount)) return 0;
        const auto indexBits = static_cast<std::uint32_t>(std::countr_zero(colorCount));
        if (indexBits % planes != 0) return 0;
        const std::uint32_t bits = indexBits / planes;
        return (bits == 1 || bits == 2 || bits == 4 || bits == 8) ? static_cast<std::uint8_t>(bits)
                                                                   : 0;
    }
    // Without a table: the depth whose rows fill the raster exactly. Where
    // several do (narrow images), the smallest is taken.
    for (const std::uint8_t bits : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{8}}) {
        if (std::uint32_t{planes} * bits > 16) break;
        const std::uint64_t need =
            std::uint64_t{planes} * height * RasterPlaneRow(width, bits);
        if (need == rasterSize) return bits;
        if (bits == 1 && rasterSize < need) {
            *shortRaster = true;
            return 0;
        }
    }
    return 0;
}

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

Status EncodeBitmap(HostFile raster, HostFile output, std::uint32_t /*reserved*/,
                    std::uint16_t width, std::uint16_t height, std::uint16_t /*planes*/,
                    std::uint16_t sampleBits, std::uint16_t planeCount,
                    std::uint16_t colorKind, std::uint16_t* segmentCount, HostMem* colorTable,
                    HostMem* patternTable, std::uint16_t* colorCount,
                    std::uint16_t* patternCount, std::uint16_t layout) {
    if (segmentCount == nullptr || colorTable == nullptr || patternTable == nullptr ||
        colorCount == nullptr || patternCount == nullptr) {
        return StatusBadArgument;
    }
    Geometry g{};
    g.width = width;
    g.height = height;
    if (layout == LayoutChunky && planeCount == 1 && sampleBits == 1 && colorKind == KindBilevel) {
        g.bilevel = true;
        g.planes = 1;
        g.bits = 1;
    } else if (layout == LayoutChunky && planeCount == 1 && sampleBits == 8 &&
               colorKind == KindColor) {
        g.planes = 1;
        g.bits = 8;
    } else if (!(layout == LayoutPlanar && planeCount >= 1 && planeCount <= 16 &&
                 sampleBits == 1 && colorKind == KindColor)) {
        return StatusEncodeBadFormat;
    }

    std::uint32_t rasterStart = 0;
    std::uint32_t rasterEnd = 0;
    if (const Status s = internal::Position(raster, &rasterStart); s != 0) return s;
    if (const Status s = internal::Size(raster, &rasterEnd); s != 0) return s;
    const std::uint64_t rasterSize = rasterEnd > rasterStart ? rasterEnd - rasterStart : 0;

    // A colour image keeps its own table; one that has none can only be a
    // planar one, which gets the standard colours.
    const std::uint16_t tableCount = *colorCount;
    const std::uint8_t* table = nullptr;
    if (tableCount != 0) {
        std::uint32_t blockSize = 0;
        table = static_cast<const std::uint8_t*>(internal::BlockAddress(*colorTable, &blockSize));
        if (table == nullptr || blockSize < ColorEntrySize * std::uint32_t{tableCount}) {
            return StatusEncodeNoColorTable;
        }
    } else if (!g.bilevel && (layout != LayoutPlanar || *colorTable != 0)) {
        return StatusEncodeNoColorTable;
    }

    if (layout == LayoutPlanar) {
        bool shortRaster = false;
        g.planes = static_cast<std::uint8_t>(planeCount);
        g.bits = PlaneBits(planeCount, tableCount, width, height, rasterSize, &shortRaster);
        if (shortRaster) return StatusEncodeShortRaster;
        if (g.bits == 0 || g.planes * g.bits > 16) return StatusEncodeBadFormat;
    }
    if (g.bilevel) {
        g.rasterPlaneRow = (EvenWidth(width) + 7) / 8;
    } else if (g.planes == 1 && g.bits == 8) {
        g.rasterPlaneRow = width;  // one byte per pixel, no padding
    } else {
        g.rasterPlaneRow = RasterPlaneRow(width, g.bits);
    }
    g.storedPlaneRow = (std::uint32_t{width} * g.bits + 7) / 8;
    g.rasterRow = g.planes * g.rasterPlaneRow;
    g.storedRow = g.planes * g.storedPlaneRow;
    if (!g.bilevel && rasterSize < std::uint64_t{g.rasterRow} * height) {
        return StatusEncodeShortRaster;
    }

    *segmentCount = 0;
    *patternCount = 0;
    std::uint32_t position = 0;
    if (const Status s = internal::Position(output, &position); s != 0) return s;
    internal::NoteRowsEncoded(0, height);
    if (width != 0 && height != 0) {
        SegmentWriter writer(output, g, position);
        if (const Status s = EncodeRows(raster, &writer, g); s != 0) return s;
        *segmentCount = writer.Count();
    }

    // The tables come last, so that a failure above leaves nothing to free.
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
    internal::NoteRowsEncoded(height, height);
    return 0;
}

}  // namespace hostcore
