// PCX reading through the host: the header, the run-length decoder, the row
// converters and the module-wide state they share. What needs no host call
// (the header's rules and measures, the run-length code) is format.h's and
// runlength.h's.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "host/layout.h"
#include "pcx/format.h"
#include "pcx/runlength.h"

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
