// The bitmap encoder: raw rows of the raster file in, bitmap segment records
// out. A few batches of rows and two blocks of segments are in memory at a
// time, whatever the image's size. The layout of what it writes is in docs/records.md.
#include <bit>
#include <cstdint>

#include "encoder.h"
#include "host/layout.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {
namespace {

using namespace records;
using encoder::Geometry;

std::uint32_t RasterPlaneRow(std::uint16_t width, std::uint8_t bits) {
    return (EvenWidth(width) * bits + 7) / 8;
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
    if (layout == HostLayoutChunky && planeCount == 1 && sampleBits == 1 && colorKind == HostKindBilevel) {
        g.bilevel = true;
        g.planes = 1;
        g.bits = 1;
    } else if (layout == HostLayoutChunky && planeCount == 1 && sampleBits == 8 &&
               colorKind == HostKindColor) {
        g.planes = 1;
        g.bits = 8;
    } else if (!(layout == HostLayoutPlanar && planeCount >= 1 && planeCount <= 16 &&
                 sampleBits == 1 && colorKind == HostKindColor)) {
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
    } else if (!g.bilevel && (layout != HostLayoutPlanar || *colorTable != 0)) {
        return StatusEncodeNoColorTable;
    }

    if (layout == HostLayoutPlanar) {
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
        encoder::SegmentWriter writer(output, g, position);
        if (const Status s = encoder::EncodeRows(raster, &writer, g); s != 0) return s;
        *segmentCount = writer.Count();
    }

    // The tables come last, so that a failure above leaves nothing to free.
    if (const Status s = encoder::MakeTables(g, tableCount, table, colorTable, colorCount,
                                             patternTable, patternCount);
        s != 0) {
        return s;
    }
    internal::NoteRowsEncoded(height, height);
    return 0;
}

}  // namespace hostcore
