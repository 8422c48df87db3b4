// The PCX header read through the host, the colour table, and the choice of
// converter; the rules themselves are format.h's.
#include "entry/status.h"
#include "pcx/pcx.h"

// Set up here for each image, advanced by DecodeRleRow; nothing to free.
InputCursor DecodeCursor;
// Emptied by ImportPCX, allocated and filled here, freed by ImportPCX.
ColorTableBlock ColorTable;

namespace {

// Allocates the table and fills it, from the header up to 16 entries, else from
// the end of the file. Leaves it locked when the lock gave an address.
Status LoadColorTable(HostFile input, const PcxHeader& header) {
    ColorTable.count = ColorTableEntries(header);
    const std::uint32_t bytes = ColorTableBytes(header);
    const Status status = HostAllocMem(TagColorTable, bytes, &ColorTable.handle);
    if (status != 0) return status;
    ColorTable.entries = static_cast<std::uint8_t*>(HostLockMem(ColorTable.handle));
    if (ColorTable.entries == nullptr) return StatusMissingColorMap;

    if (!ColorTableAtEnd(header)) {
        HostCopyMem(header.colorMap, ColorTable.entries, bytes);
        return 0;
    }
    std::uint32_t size = 0;
    (void)HostGetFileSize(input, &size);
    if (!ColorTableFits(header, size)) return StatusMissingColorMap;
    (void)HostSeekFile(input, size - bytes);
    return HostReadFile(input, ColorTable.entries, bytes);
}

Status DecodeImage(HostFile input, HostFile raster, PcxHeader* header) {
    std::uint32_t size = 0;
    (void)HostGetFileSize(input, &size);
    DecodeCursor.bytesLeft = size;
    (void)HostSeekFile(input, 0);
    Status status = ReadPcxHeader(input, header);
    if (status != 0) return status;
    DecodeCursor.bytesLeft -= PcxHeaderSize;

    status = CheckPcxHeader(header).status;
    if (status != 0) return status;
    if (IsColorImage(*header)) {
        status = LoadColorTable(input, *header);
        if (status != 0) return status;
    }

    DecodeCursor.filePos = PcxHeaderSize;
    (void)HostSeekFile(input, PcxHeaderSize);
    switch (LayoutOf(*header)) {
    case RasterLayout::Planes:
        return CopyPlaneRows(input, raster, header);
    case RasterLayout::Packed:
        return ConvertPackedRows(input, raster, header);
    case RasterLayout::Bilevel:
        break;
    }
    return CopyBilevelRows(input, raster, header);
}

}  // namespace

Status ReadPcxHeader(HostFile input, PcxHeader* header) {
    std::uint8_t bytes[PcxHeaderSize];
    const Status status = HostReadFile(input, bytes, PcxHeaderSize);
    if (status != 0) return status;
    ParsePcxHeader(bytes, header, HostCopyMem);
    return 0;
}

Status DecodePcxToRaster(HostFile input, HostFile raster, PcxHeader* header) {
    ColorTable.entries = nullptr;
    const Status status = DecodeImage(input, raster, header);
    // The table stays allocated for the encoder; only the lock ends here.
    if (ColorTable.entries != nullptr) {
        (void)HostUnlockMem(ColorTable.handle);
        ColorTable.entries = nullptr;
    }
    return status;
}
