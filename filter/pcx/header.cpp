// The PCX header, the acceptance rules and the colour table.
#include "entry/status.h"
#include "pcx/pcx.h"

// Set up here for each image, advanced by DecodeRleRow; nothing to free.
InputCursor DecodeCursor;
// Emptied by ImportPCX, allocated and filled here, freed by ImportPCX.
ColorTableBlock ColorTable;

namespace {

std::uint16_t ReadU16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The acceptance rules of each version; 0 when the image is taken.
Status CheckVersion(PcxHeader* header) {
    const std::uint8_t bits = header->bitsPerPixel;
    switch (header->version) {
    case 0:
        // Version 0 files are bilevel whatever they declare.
        header->planes = 1;
        return bits > 1 ? StatusUnsupportedFormat : 0;
    case 2:
    case 5: {
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return StatusUnsupportedFormat;
        // A table of 2^15 entries would no longer fit in 65535 bytes.
        const std::uint32_t tableBits = static_cast<std::uint32_t>(header->planes) * bits;
        if (IsColorImage(*header) && tableBits > 14) return StatusUnsupportedFormat;
        return 0;
    }
    case 3:
        if (bits != 1) return StatusUnsupportedFormat;
        if (header->planes != 1 && header->planes != 3 && header->planes != 4) {
            return StatusUnsupportedFormat;
        }
        return 0;
    default:
        return StatusUnsupportedVersion;
    }
}

// Allocates the table and fills it, from the header up to 16 entries, else from
// the end of the file. Leaves it locked when the lock gave an address.
Status LoadColorTable(HostFile input, const PcxHeader& header) {
    const std::uint32_t tableBits = static_cast<std::uint32_t>(header.planes) * header.bitsPerPixel;
    ColorTable.count = static_cast<std::uint16_t>(1u << tableBits);
    const std::uint32_t bytes = 3u * ColorTable.count;
    const Status status = HostAllocMem(TagColorTable, bytes, &ColorTable.handle);
    if (status != 0) return status;
    ColorTable.entries = static_cast<std::uint8_t*>(HostLockMem(ColorTable.handle));
    if (ColorTable.entries == nullptr) return StatusMissingColorMap;

    if (ColorTable.count <= 16) {
        HostCopyMem(header.colorMap, ColorTable.entries, bytes);
        return 0;
    }
    std::uint32_t size = 0;
    (void)HostGetFileSize(input, &size);
    // A file shorter than its table has no table at its end.
    if (size < bytes) return StatusMissingColorMap;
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

    if (header->manufacturer != 10) return StatusInvalidFile;
    if (header->encoding != 1) return StatusInvalidFile;
    status = CheckVersion(header);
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
    header->manufacturer = bytes[0];
    header->version = bytes[1];
    header->encoding = bytes[2];
    header->bitsPerPixel = bytes[3];
    header->xMin = ReadU16(bytes + 4);
    header->yMin = ReadU16(bytes + 6);
    header->xMax = ReadU16(bytes + 8);
    header->yMax = ReadU16(bytes + 10);
    header->hDpi = ReadU16(bytes + 12);
    header->vDpi = ReadU16(bytes + 14);
    HostCopyMem(bytes + 16, header->colorMap, sizeof header->colorMap);
    header->reserved = bytes[64];
    header->planes = bytes[65];
    header->bytesPerLine = ReadU16(bytes + 66);
    header->paletteInfo = ReadU16(bytes + 68);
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
