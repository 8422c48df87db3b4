// Pictures of record files rendered as PNG and read back with libpng.
#include <filesystem>

#include "pipeline/render.h"
#include "support.h"

namespace apptest {
namespace {

using apptest::PrintTo;

using pcxapp::Failure;
using pcxapp::RenderPicture;

// Colour type numbers as a PNG header holds them: 0 greyscale, 2 truecolour, 3 palette. They are
// compared with the type that ReadPng reports.
constexpr int PngGray = 0;
constexpr int PngRgb = 2;
constexpr int PngPalette = 3;

// Works out the expected pixels from the decoded records, so the rendering tests need no stored
// reference pictures.
class RenderTest : public AppTest {
protected:
    // The RGB every pixel should have: its table entry, black past the table.
    static Bytes ExpectedRgb(const Decoded& d, bool bilevel) {
        Bytes rgb;
        for (const std::uint32_t i : d.indices) {
            // A bilevel picture takes no colours from the table: index 0 is black and any other
            // index is white.
            if (bilevel) {
                rgb.insert(rgb.end(), 3, i != 0 ? 255 : 0);
            } else if (3 * std::size_t{i} + 2 < d.colors.size()) {
                // Entry i takes bytes 3i to 3i + 2, and the last of them must lie inside the
                // table. With 16 colours (48 bytes), index 15 ends at byte 47 and is copied; index
                // 16 would end at byte 50, so it falls to black.
                rgb.insert(rgb.end(), d.colors.begin() + 3 * i, d.colors.begin() + 3 * i + 3);
            } else {
                rgb.insert(rgb.end(), 3, 0);
            }
        }
        return rgb;
    }
};

// One picture with the two layouts expected of it. They differ where few of the table's colours
// occur: ThreePlanesOfFourBits has 7 x 2 = 14 pixels, so 4 bits of palette are enough, while its
// table of 4096 colours is past the 256 a PNG palette can hold and calls for RGB.
struct RenderCase {
    const char* name;
    Format format;
    Bytes raster;
    int colorType;  // as the colours used call for
    int bitDepth;
    int fastColorType;  // --fast: as the table calls for
    int fastBitDepth;
};

class RenderKindTest : public RenderTest, public ::testing::WithParamInterface<RenderCase> {};

// The record file is decoded once to get the expected pixels, then rendered in several ways. The
// layout may change from way to way, but the pixels must not.
TEST_P(RenderKindTest, EveryPixelHasItsColour) {
    const RenderCase& c = GetParam();
    const std::string records = Put("picture.rec", RecordFile({{c.format, c.raster}}));
    const Decoded d = DecodePicture(records, 0);
    ASSERT_TRUE(d.ok) << d.error.text;
    struct Way {
        std::string name;
        int effort;
        bool tryLayouts;
        int colorType;  // -1: whichever came out smallest
        int bitDepth;
    };
    // The two ways whose layout can be foretold. TwoPlanesOfFourBits shows at most 5 x 2 = 10
    // colours, so the first expects 4 bits, while effort 0 goes by the table of 256 and expects 8.
    std::vector<Way> ways = {{"chosen", pngwriter::DefaultEffort, false, c.colorType, c.bitDepth},
                             {"fast", 0, false, c.fastColorType, c.fastBitDepth}};
    // Starts at 1 because effort 0 is already covered by the fast way above.
    for (int effort = 1; effort <= pngwriter::MaxEffort; ++effort) {
        ways.push_back({"smallest at effort " + std::to_string(effort), effort, true, -1, -1});
    }
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        pcxapp::RenderOptions options;
        options.effort = way.effort;
        options.tryLayouts = way.tryLayouts;
        Failure failure;
        // Each way writes over the same out.png, so it has to be read back before the next way
        // runs.
        ASSERT_TRUE(RenderPicture(records, 1, Path("out.png"), &failure, options)) << failure.text;
        const Png png = ReadPng(Path("out.png"));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, c.format.width);
        EXPECT_EQ(png.height, c.format.height);
        if (way.colorType >= 0) {
            EXPECT_EQ(png.colorType, way.colorType);
            EXPECT_EQ(png.bitDepth, way.bitDepth);
        }
        EXPECT_EQ(png.rgb, ExpectedRgb(d, c.format.colorKind == 1));
    }
}

// Widths that leave part of the last byte of a row over; few pixels, so
// that the colours used are fewer than the table's.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RenderKindTest,
    ::testing::Values(
        RenderCase{"Bilevel", Bilevel(13, 5), Pattern(5 * 2, 1), PngGray, 1, PngGray, 1},
        RenderCase{"EightBits", Chunky(19, 4, Colors(256)), Pattern(19 * 4, 2), PngPalette, 8, PngPalette, 8},
        RenderCase{"FourBitsPacked", Chunky(7, 3, Colors(16)), [] {
                       // One byte for each of the 7 x 3 pixels. The mask keeps the values within 0
                       // to 15, inside the table of 16 colours; larger ones would come out black.
                       Bytes b = Pattern(21, 3);
                       for (auto& v : b) v &= 0x0F;
                       return b;
                   }(), PngPalette, 4, PngPalette, 8},
        RenderCase{"TwoPlanesOfOneBit", Planar(11, 3, 2, Colors(4)), Pattern(2 * 3 * 2, 4), PngPalette, 2, PngPalette, 2},
        RenderCase{"ThreePlanesStandard", Planar(11, 3, 3, {}), Pattern(3 * 3 * 2, 5), PngPalette, 4, PngPalette, 4},
        RenderCase{"FourPlanesOfOneBit", Planar(17, 6, 4, Colors(16)), Pattern(4 * 6 * 3, 6), PngPalette, 4, PngPalette, 4},
        RenderCase{"EightPlanesOfOneBit", Planar(9, 2, 8, Colors(256)), Pattern(8 * 2 * 2, 7), PngPalette, 8, PngPalette, 8},
        RenderCase{"TwoPlanesOfFourBits", Planar(5, 2, 2, Colors(256)), Pattern(2 * 2 * 3, 8), PngPalette, 4, PngPalette, 8},
        RenderCase{"ThreePlanesOfTwoBits", Planar(6, 2, 3, Colors(64)), Pattern(3 * 2 * 2, 9), PngPalette, 4, PngPalette, 8},
        RenderCase{"ThreePlanesOfFourBits", Planar(7, 2, 3, Colors(4096)), Pattern(3 * 2 * 4, 10), PngPalette, 4, PngRgb, 8},
        RenderCase{"FourteenPlanesOfOneBit", Planar(10, 3, 14, Colors(16384)), Pattern(14 * 3 * 2, 11), PngPalette, 8, PngRgb, 8},
        RenderCase{"FourteenPlanesManyColours", Planar(40, 30, 14, Colors(16384)), Pattern(14 * 30 * 5, 12), PngRgb, 8, PngRgb, 8}),
    ByName());

// The expected pixels are written out by hand here, so the rule for black does not rest on
// ExpectedRgb alone.
TEST_F(RenderTest, IndicesPastTheTableAreBlack) {
    struct Case {
        Format format;
        Bytes raster;
        Bytes rgb;
    };
    const Bytes c1 = Colors(1);
    // The 17 entries end at byte 50: index 16 is the last with a colour, at bytes 48 to 50, and
    // index 17 is the first past the table.
    const Bytes c17 = Colors(17);
    const Case cases[] = {
        // A table of one entry, as a header without planes gets.
        {Chunky(4, 1, c1), {0, 1, 200, 0}, {c1[0], c1[1], c1[2], 0, 0, 0, 0, 0, 0, c1[0], c1[1], c1[2]}},
        {Chunky(2, 1, c17), {16, 17}, {c17[48], c17[49], c17[50], 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::string records = Put("picture.rec", RecordFile({{c.format, c.raster}}));
        Failure failure;
        ASSERT_TRUE(RenderPicture(records, 1, Path("out.png"), &failure)) << failure.text;
        const Png png = ReadPng(Path("out.png"));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.rgb, c.rgb);
    }
}

// Pictures are numbered from 1. The three widths differ (3, 2 and 5), so a width of 2 shows that
// the middle one was taken.
TEST_F(RenderTest, PicksThePictureByNumber) {
    const std::string records = Put("three.rec", RecordFile({{Bilevel(3, 1), {0xE0}},
                                                             {Chunky(2, 2, Colors(4)), {0, 1, 2, 3}},
                                                             {Bilevel(5, 1), {0x00}}}));
    Failure failure;
    ASSERT_TRUE(RenderPicture(records, 2, Path("second.png"), &failure)) << failure.text;
    const Png png = ReadPng(Path("second.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 2u);
    // The raster is 0, 1, 2, 3, so the pixels in order are the table itself.
    EXPECT_EQ(png.rgb, Colors(4));
}

// Picture 1 has no width and picture 2 is sound, so numbers 0 and 3 lie just outside the valid
// range on either side.
TEST_F(RenderTest, FailuresLeaveNoPngAndKeepAnOldOne) {
    const std::string records = Put("pictures.rec", RecordFile({{Chunky(0, 3, Colors(4)), {}},
                                                                {Bilevel(8, 2), {1, 2}}}));
    Put("old.png", {'o', 'l', 'd'});
    struct Case {
        unsigned picture;
        Status status;
        const char* words;
    };
    const Case cases[] = {
        {1, hostcore::StatusPictureEmpty, "0 x 3 pixels"},
        {3, hostcore::StatusNoSuchPicture, "no picture 3"},
        {0, hostcore::StatusNoSuchPicture, "no picture 0"},
    };
    for (const Case& c : cases) {
        // Each failure is tried against a path that does not exist and one that does: the first
        // must not appear, and the second must keep its bytes.
        for (const char* out : {"new.png", "old.png"}) {
            Failure failure;
            EXPECT_FALSE(RenderPicture(records, c.picture, Path(out), &failure));
            EXPECT_EQ(failure.status, c.status);
            EXPECT_NE(failure.text.find(c.words), std::string::npos) << failure.text;
            // The error names the record file, since the fault lies in the input and not in the
            // PNG.
            EXPECT_EQ(failure.file, records);
        }
    }
    // A row that cannot be decoded fails after the PNG was begun.
    Bytes corrupt = ReadWhole(records);
    // Each of the two rows is a coding byte and one byte of pixels, so the first row's coding is
    // four bytes from the end.
    corrupt[corrupt.size() - 4] = 9;  // the coding of the bilevel picture's first row
    Put("corrupt.rec", corrupt);
    Failure failure;
    EXPECT_FALSE(RenderPicture(Path("corrupt.rec"), 2, Path("old.png"), &failure));
    EXPECT_EQ(failure.status, hostcore::StatusRecordCorrupt) << failure.text;

    EXPECT_FALSE(std::filesystem::exists(Path("new.png")));
    EXPECT_EQ(ReadWhole(Path("old.png")), (Bytes{'o', 'l', 'd'}));
    std::size_t files = 0;
    // Counting the whole directory also catches a partly written file left under some other name.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 3u);  // pictures.rec, corrupt.rec, old.png
}

}  // namespace
}  // namespace apptest
