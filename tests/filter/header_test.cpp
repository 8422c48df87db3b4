// The header, the acceptance rules, the colour table and the choice of
// converter, through DecodePcxToRaster.
#include <cstring>

#include "support.h"

namespace ftest {
namespace {

using hosttest::Op;

struct Fault {
    Op op;
    std::uint32_t nth;
    Status status;
};

class DecodeTest : public FilterTest {
protected:
    void TearDown() override {
        FreeColorTable();
        FilterTest::TearDown();
    }
    // Runs DecodePcxToRaster over a file, with the call log on.
    Status Decode(const Bytes& file, const Fault* fault = nullptr) {
        HostFile input = 0;
        EXPECT_EQ(HostOpenFileRead(Put("image.pcx", file).c_str(), &input), 0);
        Own(input);
        const HostFile rasterFile = OpenRaster();
        if (fault != nullptr) hosttest::FailCall(fault->op, fault->nth, fault->status);
        hosttest::StartLog();
        const Status status = DecodePcxToRaster(input, rasterFile, &header);
        hosttest::StopLog();
        if (fault != nullptr) {
            EXPECT_TRUE(hosttest::FaultFired());
        }
        hosttest::ClearFaults();
        raster = HostFileBytes(rasterFile);
        return status;
    }
    PcxHeader header{};
    Bytes raster;
};

// ---- The header record ---------------------------------------------------------

TEST_F(DecodeTest, ReadPcxHeaderCopiesFieldsLittleEndianFromThePosition) {
    Bytes file(10, 0xEE);
    for (int i = 0; i < 128; ++i) file.push_back(static_cast<std::uint8_t>(i + 1));
    HostFile input = 0;
    ASSERT_EQ(HostOpenFileRead(Put("h.pcx", file).c_str(), &input), 0);
    Own(input);
    ASSERT_EQ(HostSeekFile(input, 10), 0);
    ASSERT_EQ(ReadPcxHeader(input, &header), 0);
    EXPECT_EQ(header.manufacturer, 1);
    EXPECT_EQ(header.version, 2);
    EXPECT_EQ(header.encoding, 3);
    EXPECT_EQ(header.bitsPerPixel, 4);
    EXPECT_EQ(header.xMin, 0x0605);
    EXPECT_EQ(header.yMin, 0x0807);
    EXPECT_EQ(header.xMax, 0x0A09);
    EXPECT_EQ(header.yMax, 0x0C0B);
    EXPECT_EQ(header.hDpi, 0x0E0D);
    EXPECT_EQ(header.vDpi, 0x100F);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(header.colorMap[i], 17 + i) << i;
    EXPECT_EQ(header.reserved, 65);
    EXPECT_EQ(header.planes, 66);
    EXPECT_EQ(header.bytesPerLine, 0x4443);
    EXPECT_EQ(header.paletteInfo, 0x4645);
}

// ---- Accepted images ---------------------------------------------------------

class AcceptedImageTest : public DecodeTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AcceptedImageTest, TakesConverterAndColorTable) {
    const LayoutCase& c = GetParam();
    const PcxFields pcx = LayoutFields(c);
    const Bytes data = LayoutLines(c);
    const Bytes tail = LayoutEndTable(c);
    // The byte in front of a table at the end is not looked at.
    const Bytes file = LayoutFile(c);

    ASSERT_EQ(Decode(file), 0);
    EXPECT_EQ(header.planes, c.planesAfter);
    EXPECT_EQ(raster.size(), c.rasterBytes);
    // The converter started at offset 128 with the rest of the file ahead.
    EXPECT_EQ(DecodeCursor.filePos, 128 + data.size());
    EXPECT_EQ(DecodeCursor.filePos + DecodeCursor.bytesLeft, file.size());

    EXPECT_EQ(ColorTable.count, c.colorCount);
    EXPECT_EQ(ColorTable.entries, nullptr);  // unlocked on return
    switch (c.source) {
    case TableSource::None:
        EXPECT_EQ(ColorTable.handle, 0u);
        EXPECT_EQ(hosttest::LiveBlocks(), 0u);
        break;
    case TableSource::Header: {
        const Bytes bytes = HeaderBytes(pcx);
        const Bytes expected(bytes.begin() + 16, bytes.begin() + 16 + 3 * c.colorCount);
        EXPECT_EQ(BlockBytes(ColorTable.handle, 3u * c.colorCount), expected);
        break;
    }
    case TableSource::End:
        EXPECT_EQ(BlockBytes(ColorTable.handle, tail.size()), tail);
        break;
    }
    if (c.source != TableSource::None) {
        const auto allocs = hosttest::LogOf(Op::AllocMem);
        ASSERT_FALSE(allocs.empty());
        EXPECT_EQ(allocs[0].args[0], 0x1D01u);
        EXPECT_EQ(allocs[0].args[1], 3u * c.colorCount);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedImageTest, ::testing::ValuesIn(LayoutCases), ByName{});

// ---- Refused images ------------------------------------------------------------

struct Refused {
    const char* name;
    std::uint8_t manufacturer;
    std::uint8_t encoding;
    std::uint8_t version;
    std::uint8_t bitsPerPixel;
    std::uint8_t planes;
    Status expected;
};

class RefusedImageTest : public DecodeTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedImageTest, RefusedBeforeAnythingIsAllocated) {
    const Refused& c = GetParam();
    PcxFields pcx = Image(c.version, c.bitsPerPixel, c.planes, LayoutWidth, LayoutHeight, LayoutBytesPerLine);
    pcx.manufacturer = c.manufacturer;
    pcx.encoding = c.encoding;
    EXPECT_EQ(Decode(Concat({HeaderBytes(pcx), Bytes(64, 0x01)})), c.expected);
    EXPECT_EQ(ColorTable.handle, 0u);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    EXPECT_TRUE(hosttest::LogOf(Op::AllocMem).empty());
    EXPECT_TRUE(raster.empty());
}

constexpr Status Invalid = 0x1D05;
constexpr Status Version = 0x1D01;
constexpr Status Format = 0x1D02;

const Refused RefusedImages[] = {
    // The first byte and the encoding are tested before the version.
    {"Manufacturer9", 9, 1, 5, 1, 1, Invalid},
    {"Manufacturer9BadVersion", 9, 1, 1, 1, 1, Invalid},
    {"Manufacturer0", 0, 1, 5, 8, 1, Invalid},
    {"Encoding0", 10, 0, 5, 1, 1, Invalid},
    {"Encoding2BadVersion", 10, 2, 7, 1, 1, Invalid},
    {"Version1", 10, 1, 1, 1, 1, Version},
    {"Version4", 10, 1, 4, 1, 1, Version},
    {"Version6", 10, 1, 6, 1, 1, Version},
    {"Version255", 10, 1, 255, 8, 1, Version},
    {"V0TwoBits", 10, 1, 0, 2, 1, Format},
    {"V2ThreeBits", 10, 1, 2, 3, 1, Format},
    {"V5ThreeBits", 10, 1, 5, 3, 1, Format},
    {"V5ZeroBits", 10, 1, 5, 0, 1, Format},
    {"V5TwoPlanesEightBits", 10, 1, 5, 8, 2, Format},
    {"V5ThreePlanesEightBits", 10, 1, 5, 8, 3, Format},
    {"V5FourPlanesEightBits", 10, 1, 5, 8, 4, Format},
    {"V5FifteenPlanesOneBit", 10, 1, 5, 1, 15, Format},
    {"V5EightPlanesTwoBits", 10, 1, 5, 2, 8, Format},
    {"V2FourPlanesFourBits", 10, 1, 2, 4, 4, Format},
    {"V5ManyPlanes", 10, 1, 5, 1, 255, Format},
    {"V3TwoBits", 10, 1, 3, 2, 1, Format},
    {"V3TwoPlanes", 10, 1, 3, 1, 2, Format},
    {"V3NoPlanes", 10, 1, 3, 1, 0, Format},
    {"V3FivePlanes", 10, 1, 3, 1, 5, Format},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedImageTest, ::testing::ValuesIn(RefusedImages),
                         ByName{});

// ---- The colour table at the end of the file -------------------------------------

// After the table has been read from the end, the converter still starts at
// offset 128, and the byte in front of the table changes nothing.
TEST_F(DecodeTest, ImageDataIsReadFromOffset128AfterTheTable) {
    const PcxFields pcx = Image(5, 8, 1, 4, 1, 4);
    const Bytes table(768, 0x42);
    Bytes rasters[2];
    int i = 0;
    for (const std::uint8_t before : {std::uint8_t{0x0C}, std::uint8_t{0x00}}) {
        ASSERT_EQ(Decode(Concat({HeaderBytes(pcx), {0x01, 0x02, 0xC2, 0x03}, {before}, table})), 0);
        rasters[i++] = raster;
        const auto seeks = hosttest::LogOf(Op::SeekFile);
        ASSERT_GE(seeks.size(), 3u);
        EXPECT_EQ(seeks[0].args[1], 0u);
        EXPECT_EQ(seeks[1].args[1], 128u + 5);  // the table: the last 768 bytes
        EXPECT_EQ(seeks[2].args[1], 128u);
        FreeColorTable();
        CloseOwned();
    }
    EXPECT_EQ(rasters[0], (Bytes{1, 2, 3, 3}));
    EXPECT_EQ(rasters[1], rasters[0]);
}

// ---- Failures --------------------------------------------------------------------

TEST_F(DecodeTest, FailedHeaderReadLeavesTheRecordUntouched) {
    std::memset(&header, 0xAB, sizeof header);
    PcxHeader before;
    std::memcpy(&before, &header, sizeof header);
    const Fault fault{Op::ReadFile, 1, 0x0204};
    EXPECT_EQ(Decode(HeaderBytes(Image(5, 8, 1, 4, 1, 4)), &fault), 0x0204);
    EXPECT_EQ(std::memcmp(&before, &header, sizeof header), 0);
    EXPECT_EQ(ColorTable.handle, 0u);
}

TEST_F(DecodeTest, FileShorterThanHeaderFailsWithTheReadStatus) {
    const Status status = Decode(Bytes(100, 10));
    EXPECT_EQ(status, hostcore::StatusFileShortRead);
    // The status of the header's read, passed on as it came.
    const auto reads = hosttest::LogOf(Op::ReadFile);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args[2], 128u);
    EXPECT_EQ(reads[0].result, status);
    EXPECT_TRUE(raster.empty());
}

struct TableFailure {
    const char* name;
    std::uint8_t bitsPerPixel;
    std::uint8_t planes;
    std::size_t tableBytesInFile;  // bytes after the image data
    Op op;                         // the failing host call, Count for none
    std::uint32_t nth;
    Status expected;
    bool tableKept;                // allocated (and unlocked) when the call returns
};

class TableFailureTest : public DecodeTest, public ::testing::WithParamInterface<TableFailure> {};

TEST_P(TableFailureTest, EndsTheDecodeWithTheTableUnlocked) {
    const TableFailure& c = GetParam();
    const PcxFields pcx = Image(5, c.bitsPerPixel, c.planes, 4, 1, 4);
    const Bytes file = Concat({HeaderBytes(pcx), Bytes(c.tableBytesInFile, 0x07)});
    const Fault fault{c.op, c.nth, 0x0301};
    EXPECT_EQ(Decode(file, c.op == Op::Count ? nullptr : &fault), c.expected);
    EXPECT_EQ(hosttest::LockedBlocks(), 0u);
    EXPECT_EQ(hosttest::LiveBlocks(0x1D01), c.tableKept ? 1u : 0u);
    EXPECT_EQ(ColorTable.handle != 0, c.tableKept);
    // No converter ran, and no seek went past the end of the file.
    EXPECT_TRUE(raster.empty());
    for (const auto& seek : hosttest::LogOf(Op::SeekFile)) EXPECT_LE(seek.args[1], file.size());
    // Nothing was written into the table when the lock gave no address.
    if (c.op == Op::LockMem) {
        EXPECT_EQ(hosttest::LogOf(Op::CopyMem).size(), 1u);  // the header's colour map only
        EXPECT_EQ(hosttest::LogOf(Op::ReadFile).size(), 1u);     // the header only
    }
}

const TableFailure TableFailures[] = {
    {"Alloc", 8, 1, 800, Op::AllocMem, 1, 0x0301, false},
    {"ReadAtEnd", 8, 1, 800, Op::ReadFile, 2, 0x0301, true},
    // A file shorter than its table has no table at its end.
    {"FileShorterThanTable", 8, 1, 500, Op::Count, 0, 0x1D03, true},
    {"FileShorterThanPlaneTable", 1, 6, 40, Op::Count, 0, 0x1D03, true},
    // A lock without an address: the table is never filled.
    {"LockPackedFromHeader", 4, 1, 0, Op::LockMem, 1, 0x1D03, true},
    {"LockPackedFromEnd", 8, 1, 800, Op::LockMem, 1, 0x1D03, true},
    {"LockPlanesFromHeader", 1, 4, 0, Op::LockMem, 1, 0x1D03, true},
    {"LockPlanesFromEnd", 1, 6, 200, Op::LockMem, 1, 0x1D03, true},
};

INSTANTIATE_TEST_SUITE_P(Table, TableFailureTest, ::testing::ValuesIn(TableFailures),
                         ByName{});

TEST_F(DecodeTest, ConverterFailureComesBackWithTheTableUnlocked) {
    const PcxFields pcx = Image(5, 8, 1, 4, 2, 4);
    const Fault fault{Op::WriteFile, 1, 0x0206};
    EXPECT_EQ(Decode(Concat({HeaderBytes(pcx), Bytes(8, 1), Bytes(768, 9)}), &fault), 0x0206);
    EXPECT_EQ(hosttest::LockedBlocks(), 0u);
    EXPECT_EQ(hosttest::LiveBlocks(0x1D01), 1u);
    EXPECT_EQ(ColorTable.count, 256);
}

}  // namespace
}  // namespace ftest
