// The row converters: what each writes into the raster file, row by row, and
// how each ends at a failure or at the end of the input.
#include "support.h"

namespace ftest {
namespace {

using hosttest::Op;
using Converter = Status (*)(HostFile, HostFile, const PcxHeader*);

enum class Kind { Bilevel, Packed, Planes };

Converter ConverterOf(Kind kind) {
    switch (kind) {
    case Kind::Bilevel: return &CopyBilevelRows;
    case Kind::Packed: return &ConvertPackedRows;
    case Kind::Planes: return &CopyPlaneRows;
    }
    return nullptr;
}

const char* NameOf(Kind kind) {
    switch (kind) {
    case Kind::Bilevel: return "Bilevel";
    case Kind::Packed: return "Packed";
    case Kind::Planes: return "Planes";
    }
    return "?";
}

// Stands in for a locked colour table; the converters only test its presence.
std::uint8_t someTable[3];

struct Fault {
    Op op;
    std::uint32_t nth;
    Status status;
};

class ConvertTest : public FilterTest {
protected:
    // Runs one converter over the image data behind a header, as
    // DecodePcxToRaster would, with the call log on and the fault armed; the
    // raster comes back in raster.
    Status Convert(Kind kind, const PcxFields& pcx, const Bytes& data,
                   const Fault* fault = nullptr) {
        const PcxHeader header = HeaderOf(pcx);
        const HostFile input = OpenInput(Concat({HeaderBytes(pcx), data}));
        const HostFile rasterFile = OpenRaster();
        if (kind == Kind::Packed) ColorTable.entries = someTable;
        if (fault != nullptr) hosttest::FailCall(fault->op, fault->nth, fault->status);
        hosttest::StartLog();
        const Status status = ConverterOf(kind)(input, rasterFile, &header);
        hosttest::StopLog();
        if (fault != nullptr) {
            EXPECT_TRUE(hosttest::FaultFired());
        }
        hosttest::ClearFaults();
        raster = HostFileBytes(rasterFile);
        return status;
    }
    // Counts the decoder calls by their window reads.
    static std::size_t Decodes() { return hosttest::LogOf(Op::ReadFile).size(); }

    Bytes raster;
};

// ---- Worked examples: 5 pixels wide, two scan lines ----------------------------

struct Example {
    const char* name;
    Kind kind;
    std::uint8_t bitsPerPixel;
    std::uint8_t planes;
    std::uint16_t bytesPerLine;
    Bytes decoded;  // the rows as the decoder delivers them, one after another
    Bytes raster;
};

class ConvertExampleTest : public ConvertTest, public ::testing::WithParamInterface<Example> {};

TEST_P(ConvertExampleTest, WritesRasterRows) {
    const Example& c = GetParam();
    const PcxFields pcx = Image(5, c.bitsPerPixel, c.planes, 5, 2, c.bytesPerLine);
    ASSERT_EQ(Convert(c.kind, pcx, Literal(c.decoded)), 0);
    EXPECT_EQ(raster, c.raster);
}

const Example Examples[] = {
    {"PackedTwoBits", Kind::Packed, 2, 1, 2, {0x1B, 0xC0, 0xE4, 0x40},
     {0, 1, 2, 3, 3, 3, 2, 1, 0, 1}},
    {"Bilevel", Kind::Bilevel, 1, 1, 2, {0x81, 0x02, 0x83, 0x04}, {0x81, 0x83}},
    {"FourPlanesOneBit", Kind::Planes, 1, 4, 2,
     {0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
     {0x81, 0x83, 0x85, 0x87, 0x11, 0x13, 0x15, 0x17}},
    {"TwoPlanesFourBits", Kind::Planes, 4, 2, 4,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}},
};

INSTANTIATE_TEST_SUITE_P(Worked, ConvertExampleTest, ::testing::ValuesIn(Examples),
                         ByName{});

// ---- Unpacking of packed rows ----------------------------------------------------

struct Unpack {
    const char* name;
    std::uint8_t bitsPerPixel;
    std::uint16_t width;
    std::uint16_t bytesPerLine;
    Bytes decoded;  // height = decoded.size() / bytesPerLine
    Bytes raster;
};

class UnpackTest : public ConvertTest, public ::testing::WithParamInterface<Unpack> {};

TEST_P(UnpackTest, OneBytePerPixel) {
    const Unpack& c = GetParam();
    const auto height = static_cast<std::uint16_t>(c.decoded.size() / c.bytesPerLine);
    ASSERT_EQ(Convert(Kind::Packed, Image(5, c.bitsPerPixel, 1, c.width, height, c.bytesPerLine),
                      Literal(c.decoded)),
              0);
    EXPECT_EQ(raster, c.raster);
}

const Unpack Unpacks[] = {
    {"OneBit", 1, 10, 2, {0xA5, 0xC0}, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1}},
    {"FourBits", 4, 3, 2, {0x12, 0x34}, {1, 2, 3}},
    {"EightBits", 8, 3, 4, {0x10, 0x20, 0x30, 0x40}, {0x10, 0x20, 0x30}},
    // Two bytes hold four pixels of six: the last two keep what the output
    // row held, zero at first and the previous row's after.
    {"RowLongerThanInput", 4, 6, 2, {0x12, 0x34, 0x56, 0x78},
     {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0}},
    {"OddWidthEightBits", 8, 3, 3, {0xC1, 0x02, 0xFF, 0x04, 0x05, 0x06},
     {0xC1, 0x02, 0xFF, 0x04, 0x05, 0x06}},
    // The width ends inside the last byte: whole bytes, then part of one.
    {"TwoBitsPartOfLastByte", 2, 7, 2, {0x1B, 0xE4}, {0, 1, 2, 3, 3, 2, 1}},
    {"OneBitPartOfLastByte", 1, 13, 2, {0xA5, 0xC8}, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Packed, UnpackTest, ::testing::ValuesIn(Unpacks),
                         ByName{});

// Packed rows ending short of the width keep the previous row's pixels there.
TEST_F(ConvertTest, PackedShortRowKeepsPreviousPixels) {
    // Width 6 at 4 bits wants 3 bytes; bytesPerLine 3 but the second row is
    // cut by the end of the input after one byte.
    ASSERT_EQ(Convert(Kind::Packed, Image(5, 4, 1, 6, 2, 3), Literal({0x12, 0x34, 0x56, 0x78})), 0);
    // The input row keeps 34 56 from the first row.
    EXPECT_EQ(raster, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 3, 4, 5, 6}));
}

// ---- Runs across rows and planes ---------------------------------------------------

TEST_F(ConvertTest, RunCarriesAcrossScanLines) {
    ASSERT_EQ(Convert(Kind::Packed, Image(5, 8, 1, 2, 2, 2), {0xC3, 0x05, 0x07}), 0);
    EXPECT_EQ(raster, (Bytes{0x05, 0x05, 0x05, 0x07}));
}

TEST_F(ConvertTest, RunCarriesAcrossPlanes) {
    ASSERT_EQ(Convert(Kind::Planes, Image(5, 1, 4, 16, 1, 2),
                      {0xC3, 0xAA, 0x11, 0x21, 0x22, 0x31, 0x32}),
              0);
    EXPECT_EQ(raster, (Bytes{0xAA, 0xAA, 0xAA, 0x11, 0x21, 0x22, 0x31, 0x32}));
}

// ---- Empty images --------------------------------------------------------------

struct Empty {
    Kind kind;
    std::uint8_t bitsPerPixel;
    std::uint8_t planes;
    std::size_t rowBuffers;
};

class EmptyImageTest : public ConvertTest, public ::testing::WithParamInterface<Empty> {};

// Height 0: nothing decoded or written, the buffers still taken and given back.
TEST_P(EmptyImageTest, HeightZero) {
    const Empty& c = GetParam();
    PcxFields pcx = Image(5, c.bitsPerPixel, c.planes, 16, 1, 2);
    pcx.yMin = 1;
    pcx.yMax = 0;
    ASSERT_EQ(Convert(c.kind, pcx, {0x01, 0x02, 0x03, 0x04}), 0);
    EXPECT_EQ(Decodes(), 0u);
    EXPECT_EQ(hosttest::LogOf(Op::AllocMem).size(), c.rowBuffers);
    EXPECT_EQ(hosttest::LogOf(Op::FreeMem).size(), c.rowBuffers);
    EXPECT_TRUE(raster.empty());
}

// Width 0: every encoded row is still decoded and every write is of 0 bytes.
TEST_P(EmptyImageTest, WidthZero) {
    const Empty& c = GetParam();
    PcxFields pcx = Image(5, c.bitsPerPixel, c.planes, 0, 3, 2);
    pcx.xMin = 1;
    pcx.xMax = 0;
    const std::size_t rows = c.kind == Kind::Planes ? 3u * c.planes : 3u;
    ASSERT_EQ(Convert(c.kind, pcx, Bytes(2 * rows + 1, 0x01)), 0);
    EXPECT_EQ(Decodes(), rows);
    EXPECT_EQ(DecodeCursor.filePos, 128 + 2 * rows);
    const auto writes = hosttest::LogOf(Op::WriteFile);
    ASSERT_EQ(writes.size(), rows);
    for (const auto& write : writes) EXPECT_EQ(write.args[2], 0u);
    EXPECT_TRUE(raster.empty());
}

INSTANTIATE_TEST_SUITE_P(Converters, EmptyImageTest,
                         ::testing::Values(Empty{Kind::Bilevel, 1, 1, 1}, Empty{Kind::Packed, 8, 1, 2},
                                           Empty{Kind::Planes, 1, 3, 1}),
                         [](const auto& p) { return std::string(NameOf(p.param.kind)); });

// ---- Wrapped and short measures -------------------------------------------------

struct Measure {
    std::uint16_t width;
    std::uint32_t even, bilevel, plane1, plane2, plane4;
};

TEST(RowSizeTest, FollowsEvenWidth) {
    const Measure measures[] = {
        {1, 2, 1, 1, 1, 1},       {5, 6, 1, 1, 2, 3},       {8, 8, 1, 1, 2, 4},
        {9, 10, 2, 2, 3, 5},      {17, 18, 3, 3, 5, 9},     {640, 640, 80, 80, 160, 320},
        {65535, 65536, 8192, 8192, 16384, 32768},
    };
    for (const Measure& m : measures) {
        SCOPED_TRACE(m.width);
        EXPECT_EQ(EvenWidth(m.width), m.even);
        EXPECT_EQ(BilevelRowSize(m.width), m.bilevel);
        EXPECT_EQ(PlaneRowSize(m.width, 1), m.plane1);
        EXPECT_EQ(PlaneRowSize(m.width, 2), m.plane2);
        EXPECT_EQ(PlaneRowSize(m.width, 4), m.plane4);
    }
    PcxFields pcx;
    pcx.xMin = 2;
    pcx.xMax = 0;
    pcx.yMin = 0x8000;
    pcx.yMax = 0x7FFF;
    EXPECT_EQ(ImageWidth(HeaderOf(pcx)), 65535);
    EXPECT_EQ(ImageHeight(HeaderOf(pcx)), 0);
}

// xMax below xMin wraps to a width of 65535: bilevel rows of 8192 bytes and
// packed rows of 65535, wider than bytesPerLine; the bytes that the decoder
// cannot reach are zero, never what memory held.
TEST_F(ConvertTest, WrappedWidthWritesFullRowsPastBytesPerLine) {
    PcxFields pcx = Image(5, 1, 1, 0, 2, 2);
    pcx.xMin = 2;
    pcx.xMax = 0;
    ASSERT_EQ(Convert(Kind::Bilevel, pcx, {0x81, 0x82, 0x83, 0x84, 0x00}), 0);
    ASSERT_EQ(raster.size(), 2u * 8192);
    Bytes expected(2 * 8192, 0);
    expected[0] = 0x81;
    expected[1] = 0x82;
    expected[8192] = 0x83;
    expected[8193] = 0x84;
    EXPECT_EQ(raster, expected);
}

TEST_F(ConvertTest, WrappedWidthPackedRows) {
    PcxFields pcx = Image(5, 8, 1, 0, 1, 4);
    pcx.xMin = 2;
    pcx.xMax = 0;
    ASSERT_EQ(Convert(Kind::Packed, pcx, {0x01, 0x02, 0x03, 0x04}), 0);
    Bytes expected(65535, 0);
    expected[0] = 1;
    expected[1] = 2;
    expected[2] = 3;
    expected[3] = 4;
    EXPECT_EQ(raster, expected);
}

struct ShortLine {
    const char* name;
    Kind kind;
    std::uint8_t bitsPerPixel;
    std::uint8_t planes;
    std::uint16_t width;
    std::uint16_t bytesPerLine;
    std::uint32_t bufferSize;
    Bytes data;
    Bytes raster;
};

class ShortLineTest : public ConvertTest, public ::testing::WithParamInterface<ShortLine> {};

// bytesPerLine below the row size, 0 included: rows keep their size, the part
// the decoder does not fill is zero, and nothing is read past a buffer.
TEST_P(ShortLineTest, RowsKeepTheirSize) {
    const ShortLine& c = GetParam();
    ASSERT_EQ(Convert(c.kind, Image(5, c.bitsPerPixel, c.planes, c.width, 2, c.bytesPerLine), c.data),
              0);
    EXPECT_EQ(raster, c.raster);
    // The buffer is cleared by the converter itself, whatever the host hands out.
    const auto fills = hosttest::LogOf(Op::FillMem);
    ASSERT_FALSE(fills.empty());
    EXPECT_EQ(fills[0].args[1], c.bufferSize);
    EXPECT_EQ(fills[0].args[2], 0u);
}

const ShortLine ShortLines[] = {
    {"BilevelOneByte", Kind::Bilevel, 1, 1, 17, 1, 3, {0xAB, 0x5D, 0x00}, {0xAB, 0, 0, 0x5D, 0, 0}},
    {"BilevelNone", Kind::Bilevel, 1, 1, 9, 0, 2, {0xAB}, {0, 0, 0, 0}},
    {"PlanesOneByte", Kind::Planes, 2, 2, 5, 1, 2, {0x11, 0x22, 0x33, 0x44},
     {0x11, 0, 0x22, 0, 0x33, 0, 0x44, 0}},
    {"PlanesNone", Kind::Planes, 1, 2, 9, 0, 2, {0x11}, Bytes(8, 0)},
};

INSTANTIATE_TEST_SUITE_P(Converters, ShortLineTest, ::testing::ValuesIn(ShortLines),
                         ByName{});

// ---- The end of the input ----------------------------------------------------

struct EarlyEnd {
    const char* name;
    Bytes data;
    Bytes raster;
};

class BilevelEndTest : public ConvertTest, public ::testing::WithParamInterface<EarlyEnd> {};

// The bilevel converter stops after the row that used up the input, even
// when the run carried out of it would have filled the rows after.
TEST_P(BilevelEndTest, StopsWhenInputIsUsedUp) {
    const EarlyEnd& c = GetParam();
    ASSERT_EQ(Convert(Kind::Bilevel, Image(5, 1, 1, 16, 4, 2), c.data), 0);
    EXPECT_EQ(raster, c.raster);
}

INSTANTIATE_TEST_SUITE_P(
    Data, BilevelEndTest,
    ::testing::Values(EarlyEnd{"TwoLinesOfFour", {0x11, 0x22, 0xC2, 0x33}, {0x11, 0x22, 0x33, 0x33}},
                      EarlyEnd{"OneRunForAll", {0xC8, 0xFF}, {0xFF, 0xFF}},
                      EarlyEnd{"RunThenMore", {0xC8, 0xFF, 0x00}, Bytes(8, 0xFF)},
                      // With nothing to decode the first row is written all the same.
                      EarlyEnd{"NoData", {}, {0x00, 0x00}}),
    ByName{});

// Plane rows go on to the last one; rows past the input repeat the buffer.
TEST_F(ConvertTest, PlanesGoOnPastTheInput) {
    ASSERT_EQ(Convert(Kind::Planes, Image(5, 1, 2, 16, 2, 2), {0x11, 0x22, 0xC3, 0x33}), 0);
    EXPECT_EQ(raster, (Bytes{0x11, 0x22, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}));
}

TEST_F(ConvertTest, PlaneRowCountIsNotSixteenBits) {
    // 4 planes of 16385 lines: 65540 rows of one byte.
    ASSERT_EQ(Convert(Kind::Planes, Image(5, 1, 4, 1, 16385, 1), {0x5A}), 0);
    ASSERT_EQ(raster.size(), 65540u);
    EXPECT_EQ(raster.front(), 0x5A);
    EXPECT_EQ(raster.back(), 0x5A);
}

TEST_F(ConvertTest, PackedGoesOnPastTheInput) {
    ASSERT_EQ(Convert(Kind::Packed, Image(5, 8, 1, 2, 3, 2), {0x07, 0x08}), 0);
    EXPECT_EQ(raster, (Bytes{7, 8, 7, 8, 7, 8}));
}

// ---- Failures --------------------------------------------------------------------

struct PackedFailure {
    const char* name;
    std::uint32_t failingLine;  // 1-based
    Bytes raster;
};

class PackedDecodeFailureTest : public ConvertTest,
                                public ::testing::WithParamInterface<PackedFailure> {};

// After a failed decode the packed converter reads no more and writes the
// rest of the image as pixels of 0, and succeeds.
TEST_P(PackedDecodeFailureTest, WritesZeroRows) {
    const PackedFailure& c = GetParam();
    const Fault fault{Op::ReadFile, c.failingLine, 0x0204};
    ASSERT_EQ(Convert(Kind::Packed, Image(5, 4, 1, 3, 4, 2), Literal({0x12, 0x34, 0x56, 0x78}), &fault),
              0);
    EXPECT_EQ(Decodes(), c.failingLine);
    EXPECT_EQ(raster, c.raster);
}

INSTANTIATE_TEST_SUITE_P(Lines, PackedDecodeFailureTest,
                         ::testing::Values(PackedFailure{"First", 1, Bytes(12, 0)},
                                           PackedFailure{"Second", 2, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
                         ByName{});

// Lines of a byte per pixel that fit their raster row are decoded into it:
// what a row holds past a short line, past the end of the input and after a
// failed decode is what the copy from the line gave before; a line wider
// than the row still goes through the copy. The host calls stay those of
// the copy (a decoder window and a write for every row).
struct BytePerPixel {
    const char* name;
    std::uint16_t width;
    std::uint16_t bytesPerLine;
    std::uint32_t failingRead;  // 1-based; 0: none
    Bytes data;
    Bytes raster;
};

class BytePerPixelTest : public ConvertTest, public ::testing::WithParamInterface<BytePerPixel> {};

TEST_P(BytePerPixelTest, RowsAsThroughTheCopy) {
    const BytePerPixel& c = GetParam();
    const Fault fault{Op::ReadFile, c.failingRead, 0x0204};
    ASSERT_EQ(Convert(Kind::Packed, Image(5, 8, 1, c.width, 3, c.bytesPerLine), c.data,
                      c.failingRead != 0 ? &fault : nullptr),
              0);
    EXPECT_EQ(raster, c.raster);
    EXPECT_EQ(hosttest::LogOf(Op::WriteFile).size(), 3u);
    EXPECT_EQ(hosttest::LogOf(Op::AllocMem).size(), 2u + Decodes());
}

const BytePerPixel BytePerPixels[] = {
    {"ShortLine", 3, 2, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 0, 3, 4, 0, 5, 6, 0}},
    {"PaddedLine", 2, 3, 0, {1, 2, 9, 3, 4, 9, 5, 6, 9}, {1, 2, 3, 4, 5, 6}},
    {"CutByTheInput", 3, 3, 0, {1, 2, 3, 4}, {1, 2, 3, 4, 2, 3, 4, 2, 3}},
    {"RunAcrossLines", 3, 3, 0, {0xC4, 7, 1, 2, 0xC2, 5}, {7, 7, 7, 7, 1, 2, 5, 5, 2}},
    {"FailedSecondLine", 3, 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 0, 0, 0, 0, 0, 0}},
    {"FailedShortLine", 3, 2, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 0, 0, 0, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Lines, BytePerPixelTest, ::testing::ValuesIn(BytePerPixels), ByName{});

struct Failure {
    const char* name;
    Kind kind;
    Op op;
    std::uint32_t nth;
    Status expected;
    std::size_t rasterBytes;
};

class ConvertFailureTest : public ConvertTest, public ::testing::WithParamInterface<Failure> {};

// A host failure ends the conversion with its status, rows already written
// stay, and every buffer is given back (checked by the fixture).
TEST_P(ConvertFailureTest, EndsWithHostStatus) {
    const Failure& c = GetParam();
    const std::uint8_t planes = c.kind == Kind::Planes ? 2 : 1;
    const std::uint8_t bits = c.kind == Kind::Packed ? 8 : 1;
    const Fault fault{c.op, c.nth, 0x0206};
    EXPECT_EQ(Convert(c.kind, Image(5, bits, planes, 16, 2, 2), Bytes(8, 0x01), &fault), c.expected);
    EXPECT_EQ(raster.size(), c.rasterBytes);
}

const Failure Failures[] = {
    {"BilevelAlloc", Kind::Bilevel, Op::AllocMem, 1, 0x0206, 0},
    {"BilevelLock", Kind::Bilevel, Op::LockMem, 1, HostStatusNoAddress, 0},
    {"BilevelDecode", Kind::Bilevel, Op::ReadFile, 2, 0x0206, 2},
    {"BilevelWrite", Kind::Bilevel, Op::WriteFile, 1, 0x0206, 0},
    {"PlanesAlloc", Kind::Planes, Op::AllocMem, 1, 0x0206, 0},
    {"PlanesLock", Kind::Planes, Op::LockMem, 1, HostStatusNoAddress, 0},
    {"PlanesDecode", Kind::Planes, Op::ReadFile, 3, 0x0206, 4},
    {"PlanesWrite", Kind::Planes, Op::WriteFile, 2, 0x0206, 2},
    {"PackedOutputAlloc", Kind::Packed, Op::AllocMem, 1, 0x0206, 0},
    {"PackedInputAlloc", Kind::Packed, Op::AllocMem, 2, 0x0206, 0},
    {"PackedOutputLock", Kind::Packed, Op::LockMem, 1, HostStatusNoAddress, 0},
    {"PackedInputLock", Kind::Packed, Op::LockMem, 2, HostStatusNoAddress, 0},
    {"PackedWrite", Kind::Packed, Op::WriteFile, 1, 0x0206, 0},
    {"PackedSecondWrite", Kind::Packed, Op::WriteFile, 2, 0x0206, 16},
};

INSTANTIATE_TEST_SUITE_P(Host, ConvertFailureTest, ::testing::ValuesIn(Failures),
                         ByName{});

TEST_F(ConvertTest, PackedWithoutColorTableTouchesNothing) {
    const PcxHeader header = HeaderOf(Image(5, 8, 1, 4, 2, 4));
    const HostFile input = OpenInput(Concat({HeaderBytes(Image(5, 8, 1, 4, 2, 4)), Bytes(8, 1)}));
    const HostFile rasterFile = OpenRaster();
    ColorTable.entries = nullptr;
    hosttest::StartLog();
    EXPECT_EQ(ConvertPackedRows(input, rasterFile, &header), 0x1D03);
    EXPECT_TRUE(hosttest::Log().empty());
}

}  // namespace
}  // namespace ftest
