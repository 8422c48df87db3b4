// The bitmap encoder, run on raster files of bytes and read back through the
// record reader.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <optional>
#include <thread>

#include "hostcore/hostcore.h"
#include "hostcore/testing.h"
#include "record_case.h"

namespace {

// Threads started by anyone in this process: the encoder's workers are
// counted where the C library starts them.
std::atomic<unsigned> threadsStarted{0};

}  // namespace

// Being defined in the test program, this function is found before the C library's own when the
// dynamic linker resolves the name, so std::thread in this process gets here as well. The name,
// the C linkage and the signature must match the library's exactly, or calls would go past it
// uncounted.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT looks for the symbol after this object in the search order; calling pthread_create
    // by name would come back here and recurse without end. The static is initialised once, and
    // the language makes that safe when several threads arrive together.
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    // Counted before the real call, so a creation that then fails is counted too. The counter
    // never goes down, which is why tests compare two readings of it and not its value.
    ++threadsStarted;
    return next(thread, attr, start, arg);
}

namespace hctest {
namespace {

using namespace pcxtest;
using pcxtest::PrintTo;

using namespace hostcore::records;

// Two ways back from an encode: RoundTrip goes through a whole record file and yields pixel
// indices, while Segments looks at the encoder's bare output and yields the segments as they lie
// in it.
class EncoderTest : public RecordCase {
protected:
    // Encodes the raster as the only picture of a record file and reads every
    // pixel's index back.
    Decoded RoundTrip(const Format& format, const Bytes& raster) {
        const std::string path = Put("picture.rec", RecordFile({{format, raster}}));
        return DecodePicture(path, 0);
    }

    // The raw output is put in a file and listed by the record reader, and items of another kind
    // than records are left out. A read error is reported with EXPECT, so the caller still gets
    // the items listed up to then and its own checks run as well.
    std::vector<Item> Segments(const Encoded& e) {
        ReadError error;
        const std::vector<Item> items = ItemsOf(Put("segments.rec", e.output), &error);
        EXPECT_EQ(error.status, 0) << error.text;
        std::vector<Item> segments;
        for (const Item& item : items) {
            if (item.kind == ItemKind::Record) segments.push_back(item);
        }
        return segments;
    }
};

// ---- The three raster layouts ----------------------------------------------

struct LayoutCase {
    // Used for the test's name, so it must be unique within the suite and made of letters and
    // digits.
    const char* name;
    Format format;
    Bytes raster;
    // The depth expected in the stored picture, which the encoder derives for planar rasters: 256
    // colours over two planes are 8 index bits, so 4 in each plane.
    std::uint8_t planes;  // as stored
    std::uint8_t bits;
    // One index for each pixel, row after row from the top, without any padding.
    std::vector<std::uint32_t> indices;
};

class LayoutTest : public EncoderTest, public ::testing::WithParamInterface<LayoutCase> {};

// In a planar raster all the planes of one row come before the next row. In TwoPlanesOfFourBits,
// row 0 has 01 02 03 in plane 0 and 05 06 07 in plane 1; taken as nibbles these are 0 1 0 2 0 and
// 0 5 0 6 0, and with plane 1 as the high part the indices are 0, 0x51, 0, 0x62, 0.
TEST_P(LayoutTest, PixelsComeBackWithTheirIndices) {
    const LayoutCase& c = GetParam();
    const Decoded d = RoundTrip(c.format, c.raster);
    // Stops here on a failed decode, since the comparisons below would then only add noise to the
    // error text.
    ASSERT_TRUE(d.ok) << d.error.text;
    EXPECT_EQ(d.planes, c.planes);
    EXPECT_EQ(d.bits, c.bits);
    EXPECT_EQ(d.indices, c.indices);
}

// Plane 0 holds the lowest bits of an index.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(
        LayoutCase{"ChunkyBytes", Chunky(5, 2, Colors(4)),
                   {0, 1, 2, 3, 3, 3, 2, 1, 0, 1}, 1, 8,
                   {0, 1, 2, 3, 3, 3, 2, 1, 0, 1}},
        LayoutCase{"BilevelBitsFromTheTop", Bilevel(5, 2), {0xA8, 0x5F}, 1, 1,
                   {1, 0, 1, 0, 1, 0, 1, 0, 1, 1}},
        LayoutCase{"FourPlanesOfOneBit", Planar(5, 2, 4, Colors(16)),
                   {0x80, 0x40, 0x20, 0x10, 0xF8, 0x00, 0x00, 0x88}, 4, 1,
                   {1, 2, 4, 8, 0, 9, 1, 1, 1, 9}},
        // Plane rows of ceil(6 * 4 / 8) = 3 bytes.
        LayoutCase{"TwoPlanesOfFourBits", Planar(5, 2, 2, Colors(256)),
                   {0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F}, 2, 4,
                   {0, 0x51, 0, 0x62, 0, 0, 0xD9, 0, 0xEA, 0}},
        LayoutCase{"SevenPlanesOfTwoBits", Planar(3, 1, 7, Colors(16384)),
                   {0xE4, 0, 0, 0, 0, 0, 0x4C}, 7, 2, {3 + (1u << 12), 2, 1 + (3u << 12)}},
        LayoutCase{"FourteenPlanesOfOneBit", Planar(2, 1, 14, Colors(16384)),
                   {0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80},
                   14, 1, {0x2AAA, 0x1555}},
        // Plane rows of ceil(10 / 8) = 2 bytes; the depth comes from the size.
        LayoutCase{"ThreePlanesWithoutTable", Planar(9, 1, 3, {}),
                   {0xFF, 0x80, 0x00, 0x00, 0x80, 0x00}, 3, 1, {5, 1, 1, 1, 1, 1, 1, 1, 1}},
        // Rows of 1 byte would fit 1 bit as well; rows of 2 bytes only 2 bits.
        LayoutCase{"TwoPlanesOfTwoBitsWithoutTable", Planar(5, 1, 2, {}), {0x1B, 0xC0, 0xE4, 0x40}, 2, 2,
                   {0 + (3 << 2), 1 + (2 << 2), 2 + (1 << 2), 3 + (0 << 2), 3 + (1 << 2)}},
        // Plane rows of an odd width of bytes: each carries the even width's
        // pad byte in the raster, dropped in the stored row.
        LayoutCase{"TwoPlanesOfEightBitsOddWidth", Planar(3, 2, 2, {}),
                   {0x01, 0x02, 0x03, 0xEE, 0x10, 0x20, 0x30, 0xDD,
                    0xFF, 0x00, 0x80, 0x77, 0x01, 0xFE, 0x00, 0x99}, 2, 8,
                   {0x1001, 0x2002, 0x3003, 0x01FF, 0xFE00, 0x0080}}),
    ByName());

// The encoded bytes are compared, not the decoded pixels: a decoder ignores bits past the width,
// so a round trip would not notice that they had been stored.
TEST_F(EncoderTest, BitsPastTheWidthAndPaddingAreNotKept) {
    struct Pair {
        Format format;
        Bytes dirty;
        Bytes clean;
    };
    // Each clean raster is the dirty one with the unused low bits cleared. Five pixels of one bit
    // use the top five bits of a byte, so 0xFF becomes 0xF8; three pixels of four bits use a byte
    // and a half, so 0x34 becomes 0x30.
    const Pair pairs[] = {
        {Bilevel(5, 1), {0xFF}, {0xF8}},
        {Bilevel(9, 1), {0xFF, 0xFF}, {0xFF, 0x80}},
        {Planar(9, 1, 4, Colors(16)), Bytes(8, 0xFF), {0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80}},
        {Planar(3, 1, 2, Colors(256)), {0x12, 0x34, 0x56, 0x78}, {0x12, 0x30, 0x56, 0x70}},
    };
    for (const Pair& p : pairs) {
        const Encoded dirty = Encode(p.format, p.dirty);
        const Encoded clean = Encode(p.format, p.clean);
        ASSERT_EQ(dirty.status, 0);
        EXPECT_EQ(dirty.output, clean.output) << "width " << p.format.width;
    }
}

// ---- Short rasters and values that make no sense ---------------------------------

struct ShortBilevelCase {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
    Bytes raster;
    Bytes rows;  // every stored row, one after another
};

class ShortBilevelTest : public EncoderTest, public ::testing::WithParamInterface<ShortBilevelCase> {};

// A bilevel raster that ends early is still encoded, with zeros for what is absent. In
// EndsInsideARow, two rows of 2 bytes need 4 and the raster has 3: the 0xF0 that is there must be
// kept and just the last byte filled in.
TEST_P(ShortBilevelTest, MissingRowsAreZeroRows) {
    const ShortBilevelCase& c = GetParam();
    const Decoded d = RoundTrip(Bilevel(c.width, c.height), c.raster);
    ASSERT_TRUE(d.ok) << d.error.text;
    ASSERT_EQ(d.height, c.height);
    std::vector<std::uint32_t> expected;
    // Rounded up to whole bytes: a width of 8 gives 1 and a width of 16 gives 2.
    const std::size_t rowBytes = (c.width + 7u) / 8;
    for (std::size_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
            // The expected index is read out of the case's own row bytes, as one plane of one bit,
            // so the rows can be written down as bytes and still be compared with the decoder's
            // indices.
            expected.push_back(IndexAt(Bytes(c.rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                                             c.rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes)),
                                       c.width, 1, 1, x));
        }
    }
    EXPECT_EQ(d.indices, expected);
}

INSTANTIATE_TEST_SUITE_P(
    ShortRasters, ShortBilevelTest,
    ::testing::Values(ShortBilevelCase{"TwoRowsOfFour", 8, 4, {0xFF, 0x0F}, {0xFF, 0x0F, 0, 0}},
                      ShortBilevelCase{"EndsInsideARow", 16, 2, {0xFF, 0xFF, 0xF0}, {0xFF, 0xFF, 0xF0, 0x00}},
                      ShortBilevelCase{"Empty", 8, 3, {}, {0, 0, 0}}),
    ByName());

// Unlike bilevel rasters, these are not filled up with zero rows. The output has to stay empty, so
// the shortage must be noticed before the first segment is written.
TEST_F(EncoderTest, ShortRasterOfOtherLayoutsFailsAndWritesNothing) {
    // The first three rasters are one byte short: 4 by 2 bytes need 8, two rows of four one-byte
    // planes need 8, and two rows of three one-byte planes need 6. The last one has nothing at
    // all.
    const std::pair<Format, Bytes> cases[] = {
        {Chunky(4, 2, Colors(4)), Bytes(7, 1)},
        {Planar(8, 2, 4, Colors(16)), Bytes(7, 1)},
        {Planar(8, 2, 3, {}), Bytes(5, 1)},
        {Chunky(4, 2, Colors(4)), {}},
    };
    for (const auto& [format, raster] : cases) {
        const Encoded e = Encode(format, raster);
        EXPECT_EQ(e.status, hostcore::StatusEncodeShortRaster) << raster.size() << " bytes";
        EXPECT_TRUE(e.output.empty());
    }
}

struct BadFormatCase {
    const char* name;
    Format format;
    Bytes raster;
    // The exact status matters, because a bad format and an absent colour table are told apart by
    // it.
    Status status;
};

class BadFormatTest : public EncoderTest, public ::testing::WithParamInterface<BadFormatCase> {};

// The planar cases turn on the depth per plane. 8 colours are 3 index bits, which two planes
// cannot share evenly; 64 colours do share as 3 bits each, but rows of that depth cannot be
// stored. Without a table, 5 bytes for three planes of 8 pixels lie between the 3 that one bit
// needs and the 6 that two bits need, so no depth fits.
TEST_P(BadFormatTest, FailsInTheEncodersPackageAndWritesNothing) {
    const BadFormatCase& c = GetParam();
    const Encoded e = Encode(c.format, c.raster);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(hostcore::StatusPackage(e.status), 0x1E);
    EXPECT_TRUE(e.output.empty());
}

// The format is taken by value, so the change is made to a copy and the result can differ from a
// valid format in a single field. A plain function pointer is enough for the lambdas passed here,
// as long as they capture nothing.
Format With(Format f, void (*change)(Format&)) {
    change(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadFormatTest,
    ::testing::Values(
        BadFormatCase{"UnknownLayout", With(Chunky(4, 1, Colors(4)), [](Format& f) { f.layout = 3; }),
                      Bytes(4), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"ChunkyOfTwoPlanes", With(Chunky(4, 1, Colors(4)), [](Format& f) { f.planeCount = 2; }),
                      Bytes(8), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"BilevelOfBytes", With(Bilevel(4, 1), [](Format& f) { f.sampleBits = 8; }),
                      Bytes(4), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"ColourOfBits", With(Chunky(4, 1, Colors(4)), [](Format& f) { f.sampleBits = 1; }),
                      Bytes(4), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"NoPlanes", Planar(4, 1, 0, Colors(1)), Bytes(4), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"PlanesOfBytes", With(Planar(4, 1, 2, Colors(16)), [](Format& f) { f.sampleBits = 8; }),
                      Bytes(8), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"BilevelPlanes", With(Planar(4, 1, 2, Colors(4)), [](Format& f) { f.colorKind = 1; }),
                      Bytes(2), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"UnknownColourKind", With(Chunky(4, 1, Colors(4)), [](Format& f) { f.colorKind = 0; }),
                      Bytes(4), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"CountNotAPowerOfTwo", Planar(8, 1, 2, Colors(12)), Bytes(2),
                      hostcore::StatusEncodeBadFormat},
        BadFormatCase{"CountNotSharedByThePlanes", Planar(8, 1, 2, Colors(8)), Bytes(2),
                      hostcore::StatusEncodeBadFormat},
        BadFormatCase{"RasterOfNoDepth", Planar(8, 1, 3, {}), Bytes(5), hostcore::StatusEncodeBadFormat},
        // Tables whose size gives each plane a depth a row cannot be stored
        // in; each raster has the rows that depth would need.
        BadFormatCase{"PlaneOfThreeBits", Planar(8, 2, 1, Colors(8)), Bytes(2 * 3), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"PlaneOfFiveBits", Planar(8, 2, 1, Colors(32)), Bytes(2 * 5), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"PlaneOfSixBits", Planar(8, 2, 1, Colors(64)), Bytes(2 * 6), hostcore::StatusEncodeBadFormat},
        BadFormatCase{"PlaneOfSevenBits", Planar(8, 2, 1, Colors(128)), Bytes(2 * 7),
                      hostcore::StatusEncodeBadFormat},
        BadFormatCase{"TwoPlanesOfThreeBits", Planar(8, 2, 2, Colors(64)), Bytes(2 * 2 * 3),
                      hostcore::StatusEncodeBadFormat},
        BadFormatCase{"ColourWithoutTable", Chunky(4, 1, {}), Bytes(4), hostcore::StatusEncodeNoColorTable},
        BadFormatCase{"CountWithoutBlock", With(Chunky(4, 1, {}), [](Format& f) { f.colorCount = 4; }),
                      Bytes(4), hostcore::StatusEncodeNoColorTable},
        BadFormatCase{"BlockSmallerThanCount", With(Chunky(4, 1, Colors(2)), [](Format& f) { f.colorCount = 4; }),
                      Bytes(4), hostcore::StatusEncodeNoColorTable},
        BadFormatCase{"BlockWithoutCount", With(Planar(8, 1, 4, Colors(16)), [](Format& f) { f.colorCount = 0; }),
                      Bytes(4), hostcore::StatusEncodeNoColorTable}),
    ByName());

// ---- Tables ----------------------------------------------------------------

constexpr std::uint8_t Standard[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

TEST_F(EncoderTest, ColourImagesKeepTheirOwnTable) {
    // The smallest table, a small one and the largest that a byte index can address; the raster of
    // zeros stays within even the table of one colour.
    for (const std::size_t n : {1u, 4u, 256u}) {
        const Encoded e = Encode(Chunky(2, 1, Colors(n)), {0, 0});
        ASSERT_EQ(e.status, 0);
        // Both are checked: the caller's handle must come back, and the colours behind it must be
        // unchanged.
        EXPECT_TRUE(e.colorHandleKept);
        EXPECT_EQ(e.colorCount, n);
        EXPECT_EQ(e.colors, Colors(n));
    }
    const Encoded planar = Encode(Planar(8, 1, 4, Colors(16)), Bytes(4));
    EXPECT_TRUE(planar.colorHandleKept);
    EXPECT_EQ(planar.colors, Colors(16));
}

TEST_F(EncoderTest, PlanesWithoutTableGetTheStandardColours) {
    for (const std::uint16_t planes : {std::uint16_t{3}, std::uint16_t{4}}) {
        const Encoded e = Encode(Planar(8, 1, planes, {}), Bytes(planes));
        // With 8 pixels and one byte per plane the raster's size gives one bit per plane, so the
        // colour count is 2 to the number of planes: 8 for three planes, 16 for four.
        ASSERT_EQ(e.status, 0);
        EXPECT_TRUE(e.colorHandleNew);
        const std::size_t n = std::size_t{1} << planes;
        ASSERT_EQ(e.colorCount, n);
        // Three bytes to a colour, so three planes are compared with the first 24 bytes of the
        // table: its first 8 entries as they stand, not a table made specially for 8 colours.
        EXPECT_EQ(e.colors, Bytes(&Standard[0][0], &Standard[0][0] + 3 * n));
    }
}

TEST_F(EncoderTest, BilevelImagesHaveNoTables) {
    const Encoded e = Encode(Bilevel(8, 1), {0x0F});
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.colorCount, 0);
    EXPECT_EQ(e.patternCount, 0);
    EXPECT_FALSE(e.patternHandle);
}

// The limit is on the number of colours, not on the layout: 16 entries get patterns and 17 get
// none. Three planes without a table still get 8, made from the standard colours that the encoder
// supplies.
TEST_F(EncoderTest, PatternsOnlyUpToSixteenColours) {
    const std::pair<Format, std::uint16_t> cases[] = {
        {Chunky(1, 1, Colors(16)), 16}, {Chunky(1, 1, Colors(17)), 0},
        {Chunky(1, 1, Colors(256)), 0}, {Planar(8, 1, 3, {}), 8},
        {Planar(8, 1, 8, Colors(256)), 0},
    };
    for (const auto& [format, patterns] : cases) {
        // The planar formats here are 8 pixels wide at one bit, so each plane takes one byte; the
        // others are a single pixel of one byte.
        const Bytes raster(format.layout == 5 ? format.planeCount : 1, 0);
        const Encoded e = Encode(format, raster);
        ASSERT_EQ(e.status, 0);
        EXPECT_EQ(e.patternCount, patterns);
        // The handle must agree with the count, so that a caller who sees no patterns has no block
        // to free.
        EXPECT_EQ(e.patternHandle, patterns != 0);
    }
}

// A pattern entry is 24 bytes: 8 rows of 8 one-bit cells, the 3 bytes of the colour itself, then
// 13 zero bytes.
TEST_F(EncoderTest, PatternDithersTheLuminanceThenHoldsTheColour) {
    const Bytes colors = {0, 0, 0, 255, 255, 255, 128, 128, 128, 255, 0, 0, 64, 64, 64};
    const Encoded e = Encode(Chunky(1, 1, colors), {0});
    ASSERT_EQ(e.status, 0);
    ASSERT_EQ(e.patternCount, 5);
    // Counts the set bits in the first 8 bytes of an entry, which are its 8 by 8 cells.
    auto lit = [&](std::size_t entry) {
        int n = 0;
        for (int y = 0; y < 8; ++y) n += std::popcount(e.patterns[entry * 24 + static_cast<std::size_t>(y)]);
        return n;
    };
    // Of 64 cells, as many lit as the luminance's share of 255.
    EXPECT_EQ(lit(0), 0);
    // The share is luminance * 64 / 255, cut to a whole number: 128 gives 32.1 and so 32 cells, 76
    // gives 19.07 and so 19, and 64 gives 16.06 and so 16.
    EXPECT_EQ(lit(1), 64);
    EXPECT_EQ(lit(2), 32);
    EXPECT_EQ(lit(3), 19);  // red: luminance 76
    EXPECT_EQ(lit(4), 16);
    for (std::size_t c = 0; c < 5; ++c) {
        const auto* entry = e.patterns.data() + c * 24;
        EXPECT_EQ(Bytes(entry + 8, entry + 11), Bytes(colors.begin() + 3 * static_cast<std::ptrdiff_t>(c),
                                                     colors.begin() + 3 * static_cast<std::ptrdiff_t>(c) + 3));
        EXPECT_EQ(Bytes(entry + 11, entry + 24), Bytes(13, 0));
    }
    // An ordered dither: half grey lights four cells of every row, and a
    // darker grey's cells are among a lighter one's.
    for (int y = 0; y < 8; ++y) {
        // 32 lit cells spread evenly over 8 rows are 4 in each; a dither that filled the rows one
        // by one would pass the count above but not this.
        EXPECT_EQ(std::popcount(e.patterns[2 * 24 + static_cast<std::size_t>(y)]), 4);
        const std::uint8_t dark = e.patterns[4 * 24 + static_cast<std::size_t>(y)];
        // Masking the darker row with the lighter one leaves it unchanged exactly when its lit
        // cells are all lit in the lighter one too.
        EXPECT_EQ(dark & e.patterns[2 * 24 + static_cast<std::size_t>(y)], dark);
    }
}

// ---- Segments and their coding ---------------------------------------------------

TEST_F(EncoderTest, SegmentsAreBoundedAndCoverEveryRowInOrder) {
    const Format format = Chunky(3000, 100, Colors(256));
    const Bytes raster = Pattern(3000 * 100, 7);
    const Encoded e = Encode(format, raster);
    ASSERT_EQ(e.status, 0);
    const std::vector<Item> segments = Segments(e);
    ASSERT_EQ(segments.size(), e.segmentCount);
    EXPECT_GT(segments.size(), 4u);
    std::uint32_t next = 0;
    for (const Item& s : segments) {
        // The bound can be asked of each segment because a row of 3000 bytes is well below it; a
        // row that exceeds it by itself is the case of the next test.
        EXPECT_LE(s.length, SegmentTargetSize);
        // Each segment must begin at the row where the one before ended, which rules out gaps,
        // overlaps and a changed order; the sum after the loop then shows that the last row was
        // reached.
        EXPECT_EQ(s.segment.firstRow, next);
        next += s.segment.rowCount;
    }
    EXPECT_EQ(next, 100u);

    const Decoded d = RoundTrip(format, raster);
    ASSERT_TRUE(d.ok) << d.error.text;
    // With one byte to a pixel and unpadded rows, the raster's bytes are themselves the expected
    // indices.
    EXPECT_EQ(d.indices, std::vector<std::uint32_t>(raster.begin(), raster.end()));
}

TEST_F(EncoderTest, ARowLargerThanASegmentStandsAlone) {
    const Format format = Chunky(65535, 2, Colors(256));
    const Encoded e = Encode(format, Pattern(2 * 65535, 3));
    ASSERT_EQ(e.status, 0);
    const std::vector<Item> segments = Segments(e);
    ASSERT_EQ(segments.size(), 2u);
    for (const Item& s : segments) {
        EXPECT_EQ(s.segment.rowCount, 1);
        // The extra 1 is the byte in front of every row that names its coding; the 65535 bytes of
        // noise follow it raw.
        EXPECT_EQ(s.length, SegmentHeaderSize + 1 + 65535);
    }
}

TEST_F(EncoderTest, RowsTakeTheShorterCoding) {
    // A flat row: one run code of 130 bytes or fewer at a time; noise: raw.
    const Encoded flat = Encode(Chunky(1000, 1, Colors(256)), Bytes(1000, 0x55));
    ASSERT_EQ(flat.status, 0);
    // 1000 equal bytes make seven runs of 130 and one of 90, thus 8 codes of 2 bytes each, after
    // the one byte that names the row's coding.
    EXPECT_EQ(flat.output.size(), SegmentHeaderSize + 1 + 2 * 8);
    EXPECT_EQ(flat.output[SegmentHeaderSize], RowRunLength);
    const Encoded noise = Encode(Chunky(1000, 1, Colors(256)), Pattern(1000, 5));
    ASSERT_EQ(noise.status, 0);
    // Run codes would make noise longer, so the row falls back to raw and costs just the one
    // coding byte above its width.
    EXPECT_EQ(noise.output.size(), SegmentHeaderSize + 1 + 1000);
    EXPECT_EQ(noise.output[SegmentHeaderSize], RowRaw);
}

TEST_F(EncoderTest, RunsOfEveryLengthAndValueComeBackWhole) {
    // Rows made of runs around the coding's limits, of values on both sides
    // of 0x80, with literals between them; then rows of random mixtures.
    std::vector<Bytes> rows;
    // The lengths lie close around 128 and 130, where a code has to change or split, and around
    // 260, which is two full runs.
    const std::uint32_t lengths[] = {1, 2, 3, 4, 127, 128, 129, 130, 131, 132, 133, 260, 261, 400};
    std::uint8_t value = 0x7E;
    for (const std::uint32_t n : lengths) {
        Bytes row(n, value);
        // A different byte ends the run, so its length is fixed by the data and not by the end of
        // the row, and one literal has to be coded after it.
        row.push_back(static_cast<std::uint8_t>(value + 1));
        rows.push_back(row);
        // The step wraps round in a byte, so the values move back and forth across 0x80: 0x7E,
        // 0xC1, 0x04, 0x47, 0x8A and so on.
        value = static_cast<std::uint8_t>(value + 0x43);
    }
    std::uint32_t seed = 11;
    for (int r = 0; r < 60; ++r) {
        Bytes row;
        const Bytes noise = Pattern(2000, ++seed);
        std::size_t at = 0;
        // The wanted length is between 1 and 1021 bytes, from two noise bytes. The last stretch
        // may run past it by up to 255, which still fits the 16-bit width.
        while (row.size() < 1 + noise[0] % 500u + noise[1] * 3u) {
            const std::uint8_t pick = noise[at++ % noise.size()];
            // One more than n bytes are inserted, so each turn adds at least one and the loop
            // ends. A pick of 9 gives 10 equal bytes, 7 gives 3, and 5 gives a single literal.
            const std::uint32_t n = pick % 3 == 0 ? pick : pick % 5;  // long runs, short runs, literals
            row.insert(row.end(), n + 1, noise[at++ % noise.size()]);
        }
        rows.push_back(row);
    }
    for (const Bytes& row : rows) {
        const auto width = static_cast<std::uint16_t>(row.size());
        const Decoded d = RoundTrip(Chunky(width, 1, Colors(256)), row);
        ASSERT_TRUE(d.ok) << d.error.text;
        ASSERT_EQ(d.indices, std::vector<std::uint32_t>(row.begin(), row.end())) << "width " << width;
    }
}

// A row like the one before it is stored as that one was: the segment holds
// each row's own coding, raw or run-length, one after another.
TEST_F(EncoderTest, RepeatedRowsAreStoredLikeTheirFirst) {
    constexpr std::uint16_t Width = 300;
    const Bytes noise = Pattern(Width, 31);
    const Bytes flat(Width, 0x42);
    const Bytes other = Pattern(Width, 32);
    // Repeats come after a raw row and after a run-length row, and the first noise row returns
    // after a different one, so it has to be coded correctly when its twin is no longer the row
    // just before.
    const std::vector<const Bytes*> rows = {&noise, &noise, &flat, &flat, &flat, &other, &noise, &noise};
    Bytes raster;
    Bytes expected;
    for (const Bytes* row : rows) {
        raster.insert(raster.end(), row->begin(), row->end());
        const Encoded alone = Encode(Chunky(Width, 1, Colors(256)), *row);
        ASSERT_EQ(alone.status, 0);
        // Each row is encoded by itself and the segment header cut off, which leaves its coding
        // byte and its data; joined together these are what the tall picture's segment must
        // contain.
        expected.insert(expected.end(), alone.output.begin() + SegmentHeaderSize, alone.output.end());
    }
    const auto height = static_cast<std::uint16_t>(rows.size());
    const Encoded e = Encode(Chunky(Width, height, Colors(256)), raster);
    ASSERT_EQ(e.status, 0);
    // The comparison below skips one header, so it holds only while all eight rows are in a single
    // segment.
    ASSERT_EQ(e.segmentCount, 1);
    EXPECT_EQ(Bytes(e.output.begin() + SegmentHeaderSize, e.output.end()), expected);
    const Decoded d = RoundTrip(Chunky(Width, height, Colors(256)), raster);
    ASSERT_TRUE(d.ok) << d.error.text;
    EXPECT_EQ(d.indices, std::vector<std::uint32_t>(raster.begin(), raster.end()));
}

// Stretches of noise, runs and single repeats, so that rows of both codings
// meet at batch and segment boundaries.
Bytes Mixed(std::size_t n, std::uint32_t seed) {
    const Bytes noise = Pattern(n, seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n;) {
        // Between 1 and 1786 bytes, cut at the end of the buffer; many stretches therefore span
        // several short rows and others end inside one.
        const std::size_t len = std::min<std::size_t>(n - i, 1 + noise[i] * 7u);
        // Roughly two stretches in three are runs of one value and the rest are copied noise. The
        // index wraps, as a stretch may start on the last byte.
        const bool run = noise[(i + 1) % n] % 3 != 0;
        for (std::size_t k = 0; k < len; ++k) b[i + k] = run ? noise[i] : noise[i + k];
        i += len;
    }
    return b;
}

// Large rasters are coded on worker threads in batches of rows: whatever the
// number of workers, every byte written is the same as when the calling
// thread codes them all.
TEST_F(EncoderTest, WorkersWriteWhatTheCallingThreadWrites) {
    const auto mixed = Mixed;
    // Raster sizes are row bytes times rows, with the row bytes rounded up: 4001 pixels of one bit
    // take 501 bytes, 3001 take 376 in each plane. The raster of 375 * 1500 + 100 bytes stops 100
    // bytes into row 1500 of 2000.
    const std::pair<Format, Bytes> cases[] = {
        {Chunky(1000, 700, Colors(256)), mixed(1000 * 700, 21)},
        {Bilevel(4001, 1300), mixed(501 * 1300, 22)},
        // A bilevel raster that ends inside a batch: the rest are zero rows.
        {Bilevel(3000, 2000), mixed(375 * 1500 + 100, 23)},
        {Planar(3001, 900, 4, Colors(16)), mixed(4 * 376 * 900, 24)},
        {Planar(2000, 800, 3, {}), mixed(3 * 250 * 800, 25)},
        // Rows larger than a batch.
        {Chunky(65535, 12, Colors(256)), mixed(65535 * 12, 26)},
        // Short rows, thousands to a batch; and a bilevel raster of them
        // that ends inside its first batch.
        {Chunky(64, 9000, Colors(256)), mixed(64 * 9000, 28)},
        {Bilevel(1000, 5000), mixed(125 * 300 + 10, 29)},
    };
    for (const auto& [format, raster] : cases) {
        SCOPED_TRACE(testing::Message() << format.width << " x " << format.height << ", "
                                        << format.planeCount << " planes");
        // Zero workers leaves all the coding to the calling thread, which gives the reference for
        // the other counts.
        hostcore::SetEncoderWorkers(0);
        const Encoded alone = Encode(format, raster);
        ASSERT_EQ(alone.status, 0);
        for (const unsigned workers : {1u, 3u, 16u}) {
            hostcore::SetEncoderWorkers(workers);
            const Encoded shared = Encode(format, raster);
            ASSERT_EQ(shared.status, 0);
            EXPECT_EQ(shared.segmentCount, alone.segmentCount);
            // Compared inside EXPECT_TRUE so that a mismatch names the number of workers and does
            // not print the contents of large buffers.
            EXPECT_TRUE(shared.output == alone.output) << workers << " workers";
        }
    }

    // The comparisons above would not notice an error common to every worker count, so one picture
    // coded by workers is also decoded and checked against its raster.
    hostcore::SetEncoderWorkers(4);
    const Format format = Chunky(1000, 700, Colors(256));
    const Bytes raster = mixed(1000 * 700, 27);
    const Decoded d = RoundTrip(format, raster);
    ASSERT_TRUE(d.ok) << d.error.text;
    EXPECT_TRUE(d.indices == std::vector<std::uint32_t>(raster.begin(), raster.end()));
}

// A raster in memory is coded where it lies where its rows are stored as
// they are (one plane, whole bytes), else from copies turned into stored
// rows: either way, and with workers or without, what is written is what a
// raster on disk gives.
TEST_F(EncoderTest, ARasterInMemoryIsCodedAsOneOnDisk) {
    const std::pair<Format, Bytes> cases[] = {
        {Chunky(1000, 700, Colors(256)), Mixed(1000 * 700, 51)},
        {Chunky(64, 9000, Colors(256)), Mixed(64 * 9000, 52)},
        {Chunky(7, 3, Colors(256)), Mixed(8 * 3, 53)},
        {Bilevel(4001, 1300), Mixed(501 * 1300, 54)},
        {Bilevel(3000, 2000), Mixed(375 * 1500 + 100, 55)},
        {Planar(3001, 900, 4, Colors(16)), Mixed(4 * 376 * 900, 56)},
    };
    for (const auto& [format, raster] : cases) {
        SCOPED_TRACE(testing::Message() << format.width << " x " << format.height << ", "
                                        << format.planeCount << " planes");
        for (const unsigned workers : {0u, 3u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            hostcore::SetEncoderWorkers(workers);
            hostcore::SetTempFilesInMemory(false);
            // The reference is made anew for each worker count, so the two runs compared differ in
            // where the raster lies and not in how many threads code it.
            const Encoded onDisk = Encode(format, raster);
            ASSERT_EQ(onDisk.status, 0);
            hostcore::SetTempFilesInMemory(true);
            // Tried with no expected size and with the exact one: the figure given in advance must
            // have no effect on the bytes written.
            for (const std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{raster.size()}}) {
                hostcore::ExpectTempFileSize(expected);
                const Encoded inMemory = Encode(format, raster);
                ASSERT_EQ(inMemory.status, 0);
                EXPECT_EQ(inMemory.segmentCount, onDisk.segmentCount);
                EXPECT_TRUE(inMemory.output == onDisk.output) << "expected size " << expected;
            }
        }
    }
}

// The number of workers comes from PCX_HOST_ENCODER_WORKERS where that is a
// count (at most 16), else from the machine's cores (at most 4); a raster
// large enough for workers is coded on that many threads besides the
// caller's, and what is written is the same whatever their number.
TEST_F(EncoderTest, WorkersComeFromTheEnvironment) {
    // The destructor puts the variable back on every way out, including the early return of a
    // failed ASSERT. The optional keeps a variable that was not set apart from one set to an empty
    // string.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value)
                ::setenv(hostcore::EncoderWorkersVariable, value->c_str(), 1);
            else
                ::unsetenv(hostcore::EncoderWorkersVariable);
        }
    } restore;
    // Copied into a string at once, as a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* v = std::getenv(hostcore::EncoderWorkersVariable)) restore.value = v;

    const unsigned before = threadsStarted;
    // A control: one thread started here must raise the counter by one. Were pthread_create not
    // reached through the function above, the cases that expect no workers would pass without
    // testing anything.
    std::thread([] {}).join();
    ASSERT_EQ(threadsStarted - before, 1u) << "threads are not counted here";

    const unsigned cores = std::thread::hardware_concurrency();
    // One core is left for the calling thread: 8 cores give 4 workers, 3 give 2, and 1 gives none.
    // hardware_concurrency may also return 0 when it does not know, which gives none as well.
    const unsigned automatic = cores > 1 ? std::min(4u, cores - 1) : 0;
    struct Case {
        const char* value;  // null: not set
        unsigned workers;
    };
    // An empty value and "2x" are not counts and fall back to the automatic number, while "99" is
    // a count and is cut to 16.
    const Case cases[] = {{nullptr, automatic}, {"", automatic}, {"0", 0},
                          {"2", 2},             {"99", 16},      {"2x", automatic}};
    // 19 batches of rows: work for more than 16 workers.
    const Format format = Chunky(2000, 1200, Colors(256));
    const Bytes raster = Pattern(std::size_t{2000} * 1200, 41);
    hostcore::SetEncoderWorkers(0);
    const Encoded alone = Encode(format, raster);  // the file writer's thread starts here, once
    ASSERT_EQ(alone.status, 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? std::string("unset") : "'" + std::string(c.value) + "'");
        // Without the reset, the zero set for the reference would still hold. The variable is
        // changed after it and before Encode, so the encoder has to read it when it next needs the
        // number.
        hosttest::Reset();  // back to the count the environment gives
        if (c.value != nullptr)
            ::setenv(hostcore::EncoderWorkersVariable, c.value, 1);
        else
            ::unsetenv(hostcore::EncoderWorkersVariable);
        const unsigned started = threadsStarted;
        const Encoded e = Encode(format, raster);
        // The difference must be exact: more would mean extra threads, fewer that the count is
        // reported below but not used.
        EXPECT_EQ(threadsStarted - started, c.workers);
        EXPECT_EQ(hostcore::EncoderWorkers(), c.workers);
        ASSERT_EQ(e.status, 0);
        EXPECT_EQ(e.segmentCount, alone.segmentCount);
        EXPECT_TRUE(e.output == alone.output);
    }
}

// An encode that fails past its first block of segments (the output
// reaches the 4 GiB the format's offsets allow): the block written before
// the failure stays as it was coded, nothing is left open or allocated, and
// the next encode, at once, into a file of its own, succeeds in the same
// kept memory.
TEST_F(EncoderTest, AFailurePastTheFirstBlockKeepsThatBlockAndTheNextEncodeWhole) {
    constexpr std::uint16_t Width = 1000;
    constexpr std::uint16_t Height = 700;
    const Bytes first = Pattern(std::size_t{Width} * Height, 11);
    const Bytes second = Pattern(std::size_t{Width} * Height, 12);
    // The two rasters must differ, or a first block overwritten by the second encode would look
    // the same in the file.
    ASSERT_NE(first, second);
    const Encoded whole = Encode(Chunky(Width, Height, Colors(256)), first);
    ASSERT_EQ(whole.status, 0);
    ASSERT_GT(whole.output.size(), 2u * 256 * 1024) << "the picture needs more than two blocks";
    // Room for the first block only, as a sparse file.
    constexpr std::uint32_t Start = 0xFFFFFFFFu - 300 * 1024 - 1;
    // An odd start would put a pad byte before the first segment and shift everything against the
    // reference. From this offset 307201 bytes remain up to 0xFFFFFFFF: more than one block of 256
    // KiB, fewer than two.
    static_assert(Start % 2 == 0, "the segments lie as they do from offset 0");

    hostcore::SetEncoderWorkers(0);
    // EXPECT is used because ASSERT can only appear in functions that return void. The file is
    // wound back to its start after writing, and the caller has to close it.
    auto rasterOf = [&](const Bytes& bytes) {
        char path[256] = {};
        HostFile file = 0;
        EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), 0);
        EXPECT_EQ(HostWriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
        EXPECT_EQ(HostSeekFile(file, 0), 0);
        return file;
    };
    const HostFile firstRaster = rasterOf(first);
    const HostFile secondRaster = rasterOf(second);
    HostMem table = 0;
    ASSERT_EQ(HostAllocMem(0x1D01, 768, &table), 0);
    // Both counts are taken with the rasters and the table in place but before the outputs are
    // opened, so they must be the same again once the outputs are closed.
    const std::uint32_t openBefore = hosttest::OpenFiles();
    const std::uint32_t blocksBefore = hosttest::LiveBlocks();

    const std::string outputPath = Path("far.rec");
    HostFile output = 0;
    ASSERT_EQ(HostCreateFile(outputPath.c_str(), 1, &output), 0);
    ASSERT_EQ(HostSeekFile(output, Start), 0);
    HostFile next = 0;
    // Created before the first encode, so that nothing comes between the failure and the next call
    // that could give the first block time to reach the disk.
    ASSERT_EQ(HostCreateFile(Path("next.rec").c_str(), 1, &next), 0);
    std::uint16_t segments = 0, colors = 256, patterns = 0;
    HostMem patternTable = 0;
    EXPECT_EQ(HostEncodeBitmap(firstRaster, output, 0, Width, Height, 1, 8, 1, 2, &segments, &table,
                               &patternTable, &colors, &patterns, 1),
              hostcore::StatusFileTooLarge);
    // The count is passed by address and may have been changed by the failed call, so it is set
    // again for the 256 colours of the table.
    colors = 256;
    EXPECT_EQ(HostEncodeBitmap(secondRaster, next, 0, Width, Height, 1, 8, 1, 2, &segments, &table,
                               &patternTable, &colors, &patterns, 1),
              0);
    (void)HostCloseFile(next);
    (void)HostCloseFile(output);
    // Equal block counts also show that neither call left a pattern table behind; nothing here
    // frees one.
    EXPECT_EQ(hosttest::OpenFiles(), openBefore);
    EXPECT_EQ(hosttest::LiveBlocks(), blocksBefore);

    // The first file holds its first block as it was coded: a prefix of the
    // whole picture's segments.
    struct stat st {};
    ASSERT_EQ(::stat(outputPath.c_str(), &st), 0);
    ASSERT_GT(st.st_size, off_t{Start});
    Bytes written(static_cast<std::size_t>(st.st_size - Start));
    const int fd = ::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC);
    // Reads from Start, as the file before it is a hole. A short read does not match the size and
    // fails the test.
    ASSERT_EQ(::pread(fd, written.data(), written.size(), Start), static_cast<ssize_t>(written.size()));
    ::close(fd);
    ::unlink(outputPath.c_str());
    // Guards the comparison below, which would hold trivially for an empty or tiny output.
    EXPECT_GT(written.size(), 64u * 1024);
    // Looked at after the second encode, since damage from its reuse of the memory would show only
    // then. What was written is shorter than the reference, which has more than two blocks, so the
    // comparison stays inside it.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), whole.output.begin()))
        << "the first block was overwritten on its way to the disk";
    (void)HostFreeMem(table);
    (void)HostCloseFile(firstRaster);
    (void)HostCloseFile(secondRaster);
}

// A picture without pixels is a success, not a short raster, even in the layouts that reject an
// empty raster when they expect data.
TEST_F(EncoderTest, ZeroWidthOrHeightWritesNoSegments) {
    const std::pair<Format, Bytes> cases[] = {
        {Chunky(0, 5, Colors(4)), {}},
        {Bilevel(7, 0), {}},
        {Planar(0, 3, 4, Colors(16)), {}},
    };
    for (const auto& [format, raster] : cases) {
        const Encoded e = Encode(format, raster);
        ASSERT_EQ(e.status, 0);
        EXPECT_EQ(e.segmentCount, 0);
        EXPECT_TRUE(e.output.empty());
    }
}

TEST_F(EncoderTest, SegmentAtAnOddOffsetFollowsAPadByte) {
    // The last argument is the offset at which the output starts. From 3, one pad byte brings the
    // segment to 4, so its signature is found at index 1 of what was written.
    const Encoded e = Encode(Chunky(2, 1, Colors(4)), {1, 2}, 3);
    ASSERT_EQ(e.status, 0);
    ASSERT_FALSE(e.output.empty());
    EXPECT_EQ(e.output[0], PadByte);
    EXPECT_EQ(U16(e.output, 1), SignatureSegment);
}

TEST_F(EncoderTest, ReportsRowsAsItGoesAndMakesNoHostCalls) {
    char rasterPath[256] = {};
    HostFile raster = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, rasterPath, 255, &raster), 0);
    const Bytes rows = Pattern(40 * 600, 9);
    ASSERT_EQ(HostWriteFile(raster, rows.data(), static_cast<std::uint32_t>(rows.size())), 0);
    (void)HostSeekFile(raster, 0);
    HostFile output = 0;
    ASSERT_EQ(HostCreateFile(Path("out.rec").c_str(), 1, &output), 0);
    HostMem table = 0;
    ASSERT_EQ(HostAllocMem(0x1D01, 768, &table), 0);
    std::uint16_t segments = 0, colors = 256, patterns = 0;
    HostMem patternTable = 0;

    // Logging starts after the files and the table are made and stops before they are released,
    // because those steps are host calls themselves and would be counted.
    hosttest::StartLog();
    const Status s = HostEncodeBitmap(raster, output, 0, 600, 40, 1, 8, 1, 2, &segments, &table,
                                      &patternTable, &colors, &patterns, 1);
    hosttest::StopLog();
    EXPECT_EQ(s, 0);
    // The single entry is the encode call itself; the reads, writes and allocations it makes
    // inside must not appear as host calls of their own.
    ASSERT_EQ(hosttest::Log().size(), 1u);
    EXPECT_EQ(hosttest::Log()[0].op, hosttest::Op::EncodeBitmap);
    const hostcore::Progress p = hostcore::CurrentProgress();
    // Both figures are the picture's height of 40 rows, and they can still be read after the call
    // has returned.
    EXPECT_EQ(p.rowsEncoded, 40u);
    EXPECT_EQ(p.rowsTotal, 40u);

    (void)HostFreeMem(table);
    (void)HostCloseFile(output);
    (void)HostCloseFile(raster);
    (void)HostDeleteFile(rasterPath);
}

}  // namespace
}  // namespace hctest
