/*
 * Builds PCX input for the filter's tests from one table of layouts and gives them a fixture that
 * tracks what they open. A LayoutCase supplies header fields, encoded lines and an optional end
 * table, which LayoutFile joins into one file; the expected results sit in the same row.
 * FilterTest empties the module-wide decode cursor and colour table before each test. Its TearDown
 * closes the files the fixture owns first, and only then requires the host's counters to be zero.
 */
#include "support.h"

#include <algorithm>

namespace ftest {

// Goes through the encoded bytes, so the struct and a file made from the same fields agree. The
// colour map is bytes 16 to 63; byte 64 is skipped, and members not assigned here stay zero from
// h{}.
PcxHeader HeaderOf(const PcxFields& pcx) {
    const Bytes b = HeaderBytes(pcx);
    PcxHeader h{};
    h.manufacturer = b[0];
    h.version = b[1];
    h.encoding = b[2];
    h.bitsPerPixel = b[3];
    h.xMin = U16(b, 4);
    h.yMin = U16(b, 6);
    h.xMax = U16(b, 8);
    h.yMax = U16(b, 10);
    for (std::size_t i = 0; i < 48; ++i) h.colorMap[i] = b[16 + i];
    h.planes = b[65];
    h.bytesPerLine = U16(b, 66);
    return h;
}

namespace {
constexpr auto None = TableSource::None;
constexpr auto Header = TableSource::Header;
constexpr auto End = TableSource::End;
constexpr std::uint16_t Bilevel = HostKindBilevel;
constexpr std::uint16_t Color = HostKindColor;
constexpr std::uint16_t Chunky = HostLayoutChunky;
constexpr std::uint16_t Planar = HostLayoutPlanar;
}  // namespace

// Except for bilevel and version 0 or 3 rows, colorCount is 2 to the power bits * planesAfter: 3
// planes of 2 bits give 64. Up to 16 colours come from the header, more from the end of the file.
// The bound is fixed, so a missing row would still compile and leave a last case with a null name.
const LayoutCase LayoutCases[23] = {
    // name, version, bits, planes in the file -> planes after, raster bytes,
    // colours and their source; encoder arguments 7, 8, 9, 15; bits per pixel.
    // Bilevel rows: ceil(12 / 8) = 2 bytes.
    {"V0BitsZeroAnyPlanes", 0, 0, 4, 1, 4, 0, None, 1, 1, Bilevel, Chunky, 1},
    {"V0OneBit", 0, 1, 1, 1, 4, 0, None, 1, 1, Bilevel, Chunky, 1},
    {"V2Bilevel", 2, 1, 1, 1, 4, 0, None, 1, 1, Bilevel, Chunky, 1},
    {"V5BilevelIgnoresColorMap", 5, 1, 1, 1, 4, 0, None, 1, 1, Bilevel, Chunky, 1},
    {"V3Bilevel", 3, 1, 1, 1, 4, 0, None, 1, 1, Bilevel, Chunky, 1},
    // Packed rows: one byte per pixel.
    {"V2TwoBits", 2, 2, 1, 1, 22, 4, Header, 8, 1, Color, Chunky, 8},
    {"V5FourBits", 5, 4, 1, 1, 22, 16, Header, 8, 1, Color, Chunky, 8},
    {"V5EightBits", 5, 8, 1, 1, 22, 256, End, 8, 1, Color, Chunky, 8},
    // No planes: converted to one byte per pixel, so described as one plane.
    {"V2NoPlanesOneBit", 2, 1, 0, 0, 22, 1, Header, 8, 1, Color, Chunky, 8},
    {"V5NoPlanesTwoBits", 5, 2, 0, 0, 22, 1, Header, 8, 1, Color, Chunky, 8},
    {"V5NoPlanesFourBits", 5, 4, 0, 0, 22, 1, Header, 8, 1, Color, Chunky, 8},
    {"V5NoPlanesEightBits", 5, 8, 0, 0, 22, 1, Header, 8, 1, Color, Chunky, 8},
    // Plane rows: ceil(12 * bits / 8) bytes, planes one after another.
    {"V5TwoPlanesOneBit", 5, 1, 2, 2, 8, 4, Header, 1, 2, Color, Planar, 8},
    {"V5FourPlanesOneBit", 5, 1, 4, 4, 16, 16, Header, 1, 4, Color, Planar, 8},
    {"V2FivePlanesOneBit", 2, 1, 5, 5, 20, 32, End, 1, 5, Color, Planar, 8},
    {"V5FourteenPlanesOneBit", 5, 1, 14, 14, 56, 16384, End, 1, 14, Color, Planar, 8},
    {"V2TwoPlanesTwoBits", 2, 2, 2, 2, 12, 16, Header, 1, 2, Color, Planar, 8},
    {"V5ThreePlanesTwoBits", 5, 2, 3, 3, 18, 64, End, 1, 3, Color, Planar, 8},
    {"V5SevenPlanesTwoBits", 5, 2, 7, 7, 42, 16384, End, 1, 7, Color, Planar, 8},
    {"V5TwoPlanesFourBits", 5, 4, 2, 2, 24, 256, End, 1, 2, Color, Planar, 8},
    {"V2ThreePlanesFourBits", 2, 4, 3, 3, 36, 4096, End, 1, 3, Color, Planar, 8},
    // Version 3 planes carry no table: the encoder's standard colours stand in.
    {"V3ThreePlanes", 3, 1, 3, 3, 12, 0, None, 1, 3, Color, Planar, 8},
    {"V3FourPlanes", 3, 1, 4, 4, 16, 0, None, 1, 4, Color, Planar, 8},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

PcxFields LayoutFields(const LayoutCase& c) {
    return Image(c.version, c.bitsPerPixel, c.planesInFile, LayoutWidth, LayoutHeight, LayoutBytesPerLine);
}

// Zero planes still means one set of lines. Three planes give 6 lines, 48 bytes; fourteen give
// 224, where the values wrap to 0 after 0xBF.
Bytes LayoutLines(const LayoutCase& c) {
    // The 1u makes the conditional unsigned; a plain 1 would make it int, which the braces reject
    // as narrowing.
    const std::size_t lines = std::size_t{c.planesAfter > 1 ? c.planesAfter : 1u} * LayoutHeight;
    Bytes data(lines * LayoutBytesPerLine);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 0xC0);
    return data;
}

// Three bytes per colour, starting 5, 18, 31. As 13 is odd, a value returns only after 256 bytes,
// so a shifted table shows up. Values may exceed 0xBF here.
Bytes LayoutEndTable(const LayoutCase& c) {
    if (c.source != TableSource::End) return {};
    Bytes table(3u * c.colorCount);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return table;
}

// The 0x0C byte is written even when no table follows, so such files end with one spare byte.
Bytes LayoutFile(const LayoutCase& c) {
    return Concat({HeaderBytes(LayoutFields(c)), LayoutLines(c), {0x0C}, LayoutEndTable(c)});
}

// Seeks to the start first, since the position may be anywhere, then reads in pieces of at most
// HostMaxTransfer. An empty file skips the loop.
Bytes HostFileBytes(HostFile file) {
    std::uint32_t size = 0;
    EXPECT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(HostSeekFile(file, 0), 0);
    Bytes bytes(size);
    for (std::uint32_t at = 0; at < size;) {
        const std::uint32_t n = std::min(size - at, HostMaxTransfer);
        EXPECT_EQ(HostReadFile(file, bytes.data() + at, n), 0);
        at += n;
    }
    return bytes;
}

void FilterTest::SetUp() {
    HostCase::SetUp();
    DecodeCursor = InputCursor{};
    ColorTable = ColorTableBlock{};
}

// The checks come after CloseOwned, or the fixture's own files would count as leaks. Colour table
// blocks are not freed here: a test that calls GiveColorTable must see that the block is freed.
void FilterTest::TearDown() {
    CloseOwned();
    EXPECT_EQ(hosttest::OpenFiles(), 0u);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    EXPECT_EQ(hosttest::LockedBlocks(), 0u);
    EXPECT_EQ(hosttest::Misuses(), 0u);
    EXPECT_EQ(hosttest::TempFilesOnDisk(), 0u);
    HostCase::TearDown();
}

HostFile FilterTest::OpenInput(const Bytes& bytes) {
    HostFile file = 0;
    EXPECT_EQ(HostOpenFileRead(Put("input.pcx", bytes).c_str(), &file), 0);
    Own(file);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t start = size >= PcxHeaderSize ? PcxHeaderSize : 0;
    // Bytes left, then position: 200 bytes give {72, 128} and 100 give {100, 0}. Exactly 128 bytes
    // count as a full header, with nothing left.
    DecodeCursor = InputCursor{size - start, start};
    EXPECT_EQ(HostSeekFile(file, start), 0);
    return file;
}

HostFile FilterTest::OpenRaster() {
    char path[256] = "";
    HostFile file = 0;
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), 0);
    Own(file);
    rasterPaths_.push_back(path);
    return file;
}

// Closes before deleting, and clears both lists, so a test may call it early and TearDown can
// repeat it.
void FilterTest::CloseOwned() {
    for (HostFile file : owned_) (void)HostCloseFile(file);
    owned_.clear();
    for (const std::string& path : rasterPaths_) (void)HostDeleteFile(path.c_str());
    rasterPaths_.clear();
}

// Overwrites the old handle without freeing it, so free any earlier table first. The count is set
// last and stays 0 if an assertion returns early; 48 bytes give 16 colours.
void FilterTest::GiveColorTable(const Bytes& entries) {
    ColorTable = ColorTableBlock{};
    ASSERT_EQ(HostAllocMem(0x1D01, static_cast<std::uint32_t>(entries.size()), &ColorTable.handle), 0);
    auto* address = static_cast<std::uint8_t*>(HostLockMem(ColorTable.handle));
    ASSERT_NE(address, nullptr);
    std::copy(entries.begin(), entries.end(), address);
    ASSERT_EQ(HostUnlockMem(ColorTable.handle), 0);
    ColorTable.count = static_cast<std::uint16_t>(entries.size() / 3);
}

void FilterTest::FreeColorTable() {
    // Freeing handle 0 would be counted as a misuse, so an empty table is skipped.
    if (ColorTable.handle != 0) {
        EXPECT_EQ(HostFreeMem(ColorTable.handle), 0);
    }
    ColorTable = ColorTableBlock{};
}

// Copies the bytes before unlocking. A failed lock gives an empty result and needs no unlock; size
// must not exceed the block.
Bytes FilterTest::BlockBytes(HostMem handle, std::size_t size) {
    const auto* address = static_cast<const std::uint8_t*>(HostLockMem(handle));
    if (address == nullptr) return {};
    Bytes bytes(address, address + size);
    (void)HostUnlockMem(handle);
    return bytes;
}

}  // namespace ftest
