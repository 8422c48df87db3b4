// The record stream: leading word, graphic record, bitmap header, the
// encoder's records, then the colour and pattern tables.
#include "records/records.h"

#include "entry/status.h"

namespace {

// How the raster is described to the encoder and in the bitmap header.
struct ImageCase {
    std::uint16_t pixelBits;
    std::uint16_t sampleBits;  // encoder argument 7
    std::uint16_t planeCount;  // encoder argument 8
    std::uint16_t colorKind;   // encoder argument 9
    std::uint16_t layout;      // encoder argument 15
};

ImageCase CaseOf(const PcxHeader& header) {
    switch (LayoutOf(header)) {
    case RasterLayout::Bilevel:
        return {1, 1, 1, HostKindBilevel, HostLayoutChunky};
    case RasterLayout::Packed:
        return {8, 8, 1, HostKindColor, HostLayoutChunky};
    case RasterLayout::Planes:
        break;
    }
    return {8, 1, header.planes, HostKindColor, HostLayoutPlanar};
}

[[nodiscard]] Status Pad(HostFile record) { return HostWriteFile(record, &PadByte, 1); }

// Writes a table record (header, then the entries as bytes) at an even offset;
// a table without a block is left out. A header whose entries could not follow
// would make the reader take what comes next for them, so every step counts.
[[nodiscard]] Status WriteTable(HostFile record, std::uint16_t typeCode, std::uint16_t signature,
                                std::uint32_t entryBytes, HostMem table, std::uint32_t& endPos) {
    if (table == 0) return 0;
    if (endPos % 2 != 0) {
        if (const Status status = Pad(record); status != 0) return status;
        ++endPos;
    }
    RecordHeader tableHeader{signature,
                             static_cast<std::uint32_t>(entryBytes + sizeof(RecordHeader))};
    Status status = HostWriteRecord(record, typeCode, &tableHeader, 1);
    if (status != 0) return status;
    const void* entries = HostLockMem(table);
    if (entries == nullptr) return HostStatusNoAddress;
    status = HostWriteFile(record, entries, entryBytes);
    (void)HostUnlockMem(table);
    endPos += tableHeader.length;
    return status;
}

}  // namespace

Status WriteRecordStream(HostFile record, bool newFile, HostFile raster, const PcxHeader* header,
                         HostMem* patternTable) {
    BitmapHeaderRecord bitmap{};
    bitmap.header = {SignatureBitmapHeader, sizeof(BitmapHeaderRecord)};
    bitmap.colorCount = ColorTable.count;

    // Where this picture starts: 0 in a new file, the end of an existing one;
    // lead counts the leading word or the pad byte written before it.
    std::uint32_t start = 0;
    std::uint32_t lead = 0;
    Status status = 0;
    if (newFile) {
        const std::uint8_t word[2] = {LeadingWordValue & 0xFF, LeadingWordValue >> 8};
        status = HostWriteFile(record, word, sizeof word);
        if (status != 0) return status;
        lead = sizeof word;
    } else {
        // An existing file is the user's document: without its size, or at
        // any position but its end, the records would land over its first bytes.
        status = HostGetFileSize(record, &start);
        if (status == 0) status = HostSeekFile(record, start);
        if (status != 0) return status;
        if (start % 2 != 0) {
            status = Pad(record);
            if (status != 0) return status;
            lead = 1;
        }
    }

    GraphicRecord graphic;
    HostFillMem(&graphic, sizeof graphic, 0);
    graphic.header = {SignatureGraphic, sizeof(GraphicRecord)};
    status = HostWriteRecord(record, HostRecordGraphic, &graphic, 1);
    if (status != 0) return status;

    std::uint32_t headerPos = 0;
    if (HostGetFileSize(record, &headerPos) != 0) {
        // What the stream itself wrote says where the placeholder goes.
        headerPos = start + lead + static_cast<std::uint32_t>(sizeof graphic);
    }
    if (headerPos % 2 != 0) {
        status = Pad(record);
        if (status != 0) return status;
        ++headerPos;
    }
    status = HostWriteRecord(record, HostRecordBitmapHeader, &bitmap, 1);
    if (status != 0) return status;

    const ImageCase image = CaseOf(*header);
    if (LayoutOf(*header) == RasterLayout::Bilevel && ColorTable.handle != 0) {
        (void)HostFreeMem(ColorTable.handle);
        ColorTable.handle = 0;
    }
    const std::uint16_t width = ImageWidth(*header);
    const std::uint16_t height = ImageHeight(*header);

    std::uint16_t segmentCount = 0;
    std::uint16_t colorCount = bitmap.colorCount;
    std::uint16_t patternCount = 0;
    status = HostEncodeBitmap(raster, record, 0, width, height, header->planes, image.sampleBits,
                              image.planeCount, image.colorKind, &segmentCount, &ColorTable.handle,
                              patternTable, &colorCount, &patternCount, image.layout);
    if (status != 0) return status;
    ShowProgress(TextWritingPicture);

    // The encoder's records are in the file; what follows completes the
    // picture, and a picture without its tables is not one to report as written.
    bitmap.reserved1 = 0;
    bitmap.reserved2 = 0;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixelBits = image.pixelBits;
    bitmap.samplesPerPixel = 1;
    bitmap.sampleBits = image.pixelBits;
    bitmap.segmentCount = segmentCount;
    bitmap.colorCount = colorCount;
    bitmap.patternCount = patternCount;
    // Written only where the placeholder is: anywhere else it would land on
    // the encoder's records.
    if (HostSeekFile(record, headerPos) == 0) {
        (void)HostWriteRecord(record, HostRecordBitmapHeader, &bitmap, 1);
    }

    // Without the end of the encoder's records the tables have no place that
    // is safe to write; the picture stands without them.
    std::uint32_t endPos = 0;
    if (HostGetFileSize(record, &endPos) != 0 || HostSeekFile(record, endPos) != 0) return 0;
    if (colorCount != 0) {
        status = WriteTable(record, HostRecordColorTable, SignatureColorTable,
                            ColorEntrySize * colorCount, ColorTable.handle, endPos);
        if (status != 0) return status;
    }
    if (patternCount != 0) {
        status = WriteTable(record, HostRecordPatternTable, SignaturePatternTable,
                            PatternEntrySize * patternCount, *patternTable, endPos);
        if (status != 0) return status;
    }
    return 0;
}
