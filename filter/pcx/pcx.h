// PCX reading: the header, the run-length decoder, the row converters and the
// module-wide state they share.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "host/layout.h"

// Bytes 0 to 69 of the file header, field by field; the rest of the 128 bytes
// is read and dropped.
struct PcxHeader {
    std::uint8_t manufacturer;
    std::uint8_t version;
    std::uint8_t encoding;
    std::uint8_t bitsPerPixel;
    std::uint16_t xMin;
    std::uint16_t yMin;
    std::uint16_t xMax;
    std::uint16_t yMax;
    std::uint16_t hDpi;
    std::uint16_t vDpi;
    std::uint8_t colorMap[48];
    std::uint8_t reserved;
    std::uint8_t planes;
    std::uint16_t bytesPerLine;
    std::uint16_t paletteInfo;
};

inline constexpr std::uint32_t PcxHeaderSize = 128;  // image data starts here

// Where the run-length decoder stands in the input. Between decoder calls the
// input is positioned at filePos, and filePos + bytesLeft is the input's size.
struct InputCursor {
    std::uint32_t bytesLeft;
    std::uint32_t filePos;
};

// The image's colour table: 3 bytes an entry (red, green, blue) in one block.
struct ColorTableBlock {
    HostMem handle;           // 0 when the image has none
    std::uint16_t count;      // entries
    std::uint8_t* entries;    // only while DecodePcxToRaster holds it locked
};

// Module-wide; one import at a time. Tests reset them between cases.
extern InputCursor DecodeCursor;
extern ColorTableBlock ColorTable;  // the bitmap encoder may replace its block

// The part of a run that did not fit into the previous row.
struct RunCarry {
    std::uint8_t count;  // bytes still owed; 0: nothing pending
    std::uint8_t value;  // meaningful only while count is not 0
};

// Image measures. They wrap modulo 65536 on purpose, the same at every use.
inline std::uint16_t ImageWidth(const PcxHeader& header) {
    return static_cast<std::uint16_t>(header.xMax - header.xMin + 1);
}
inline std::uint16_t ImageHeight(const PcxHeader& header) {
    return static_cast<std::uint16_t>(header.yMax - header.yMin + 1);
}
inline std::uint32_t BilevelRowSize(std::uint16_t width) { return (EvenWidth(width) + 7u) / 8u; }
inline std::uint32_t PlaneRowSize(std::uint16_t width, std::uint8_t bitsPerPixel) {
    return (EvenWidth(width) * bitsPerPixel + 7u) / 8u;
}

// How an accepted header's image lies in the raster file; the record stream
// describes the image to the encoder by the same rule, so the two always agree.
enum class RasterLayout : std::uint8_t {
    Bilevel,  // CopyBilevelRows
    Packed,   // ConvertPackedRows: one byte per pixel
    Planes,   // CopyPlaneRows
};
// Only versions 2 and 5 carry colour; one plane of one bit is bilevel there too.
inline bool IsColorImage(const PcxHeader& header) {
    const bool colorVersion = header.version == 2 || header.version == 5;
    return colorVersion && !(header.planes == 1 && header.bitsPerPixel == 1);
}
inline RasterLayout LayoutOf(const PcxHeader& header) {
    if (header.planes > 1) return RasterLayout::Planes;
    return IsColorImage(header) ? RasterLayout::Packed : RasterLayout::Bilevel;
}

// Reads the 128-byte header at the input's position into *header.
[[nodiscard]] Status ReadPcxHeader(HostFile input, PcxHeader* header);

// Checks the header, loads the colour table, decodes the image into the raster.
[[nodiscard]] Status DecodePcxToRaster(HostFile input, HostFile raster, PcxHeader* header);

// Decodes one encoded row of len bytes at DecodeCursor into row.
[[nodiscard]] Status DecodeRleRow(HostFile input, std::uint8_t* row, std::uint16_t len,
                                  std::uint8_t& count, std::uint8_t& value);

// The row converters; each appends one raster row per encoded row.
[[nodiscard]] Status CopyBilevelRows(HostFile input, HostFile raster, const PcxHeader* header);
[[nodiscard]] Status ConvertPackedRows(HostFile input, HostFile raster, const PcxHeader* header);
[[nodiscard]] Status CopyPlaneRows(HostFile input, HostFile raster, const PcxHeader* header);
