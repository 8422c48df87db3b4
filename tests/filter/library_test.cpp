// The real libpcxfilter.so, loaded by the host: what it exports, and whole
// imports through it, checked against an independent PCX reader's pixels.
#include <algorithm>
#include <sstream>

#include "hostcore/records.h"
#include "support.h"

namespace ftest {
namespace {

using ImportFunction = Status (*)(const char*, std::uint32_t, HostModule, std::uint32_t, const char*);

// Loaded once: module handles are never reused, and the host keeps loaded
// modules across resets.
HostModule Filter() {
    static const HostModule module = [] {
        HostModule m = 0;
        EXPECT_EQ(hostcore::LoadModule(PCX_FILTER_PATH, &m), 0);
        return m;
    }();
    return module;
}

ImportFunction ImportOf(HostModule module) {
    return reinterpret_cast<ImportFunction>(hostcore::FindModuleSymbol(module, "ImportPCX"));
}

class LibraryTest : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        ASSERT_NE(Filter(), 0u);
        import_ = ImportOf(Filter());
        ASSERT_NE(import_, nullptr);
        hosttest::CaptureDisplay();
    }
    Status Import(const std::string& input, std::uint32_t flags = 1) {
        return import_(Path("out.rec").c_str(), flags, Filter(), 0, input.c_str());
    }
    Bytes Output() const { return ReadWhole(Path("out.rec")); }

private:
    ImportFunction import_ = nullptr;
};

TEST_F(LibraryTest, LoadsWithItsMessagesAndEntryPoint) {
    const auto* table =
        static_cast<const HostStringTable*>(hostcore::FindModuleSymbol(Filter(), HOST_STRING_TABLE_SYMBOL));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 5u);
    // The entry point ran at load, with the module's own handle.
    const auto disabled = hosttest::ThreadCallsDisabled();
    EXPECT_NE(std::find(disabled.begin(), disabled.end(), Filter()), disabled.end());
}

TEST_F(LibraryTest, RefusalIsShownFromTheLibrarysOwnTable) {
    Bytes image = Concat({HeaderBytes(Image(5, 1, 1, 8, 1, 1)), {0x00}});
    image[1] = 4;
    EXPECT_EQ(Import(Put("v4.pcx", image)), 0x9D01);
    ASSERT_EQ(hosttest::Displayed().size(), 2u);
    EXPECT_EQ(hosttest::Displayed()[1].text, "Unsupported PCX Version");
    EXPECT_EQ(hosttest::Displayed()[1].level, 0);
    image[1] = 5;
    image[2] = 0;
    EXPECT_EQ(Import(Put("enc0.pcx", image)), 0x9D05);
    EXPECT_EQ(hosttest::Displayed().back().text, "Invalid PCX File Format");
}

// ---- Accepted images, one of each kind --------------------------------------------

// The raster of a case as the format lays it out: bilevel and plane rows are
// the first bytes of each decoded line, an even width's worth; packed pixels
// are spread one to a byte, leftmost from the high bits, and those past a
// short line keep the row before's (0 in the first).
Bytes ExpectedRaster(const LayoutCase& c) {
    const Bytes lines = LayoutLines(c);
    const bool packed = c.layout == HostLayoutChunky && c.sampleBits == 8;
    const unsigned bits = c.colorKind == HostKindBilevel ? 1 : c.bitsPerPixel;
    const std::size_t evenWidth = LayoutWidth + LayoutWidth % 2;
    Bytes raster;
    Bytes pixels(LayoutWidth, 0);
    for (std::size_t at = 0; at < lines.size(); at += LayoutBytesPerLine) {
        const std::uint8_t* line = lines.data() + at;
        if (!packed) {
            raster.insert(raster.end(), line, line + (evenWidth * bits + 7) / 8);
            continue;
        }
        for (std::size_t x = 0; x < LayoutWidth && x * bits / 8 < LayoutBytesPerLine; ++x) {
            const std::size_t bit = x * bits;
            pixels[x] = static_cast<std::uint8_t>(line[bit / 8] >> (8 - bits - bit % 8) & ((1u << bits) - 1));
        }
        raster.insert(raster.end(), pixels.begin(), pixels.end());
    }
    return raster;
}

class AcceptedThroughLibraryTest : public LibraryTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AcceptedThroughLibraryTest, ImportsWithTheRightRasterAndRecords) {
    const LayoutCase& c = GetParam();
    hosttest::EncoderScript script;
    script.segmentCount = 2;
    hosttest::ScriptEncoder(script);
    ASSERT_EQ(Import(Put("in.pcx", LayoutFile(c))), 0);

    ASSERT_EQ(hosttest::EncoderCalls().size(), 1u);
    const hosttest::EncodeArgs& a = hosttest::EncoderCalls()[0];
    EXPECT_EQ(a.raster_bytes.size(), c.rasterBytes);
    EXPECT_EQ(a.raster_bytes, ExpectedRaster(c));
    EXPECT_EQ(a.width, LayoutWidth);
    EXPECT_EQ(a.height, LayoutHeight);
    EXPECT_EQ(a.planes, c.planesAfter);
    EXPECT_EQ(a.sampleBits, c.sampleBits);
    EXPECT_EQ(a.planeCount, c.planeCount);
    EXPECT_EQ(a.colorKind, c.colorKind);
    EXPECT_EQ(a.layout, c.layout);
    EXPECT_EQ(a.colorCountIn, c.colorCount);

    // Leading word, graphic record, bitmap header, then the colour table.
    const Bytes out = Output();
    const std::size_t tableRecord = c.colorCount != 0 ? 6 + 3u * c.colorCount : 0;
    ASSERT_EQ(out.size(), 68 + tableRecord);
    EXPECT_EQ(U16(out, 30 + 22), LayoutWidth);
    EXPECT_EQ(U16(out, 30 + 24), LayoutHeight);
    EXPECT_EQ(U16(out, 30 + 26), c.pixelBits);
    EXPECT_EQ(U16(out, 30 + 30), c.pixelBits);
    EXPECT_EQ(U16(out, 30 + 32), 2);
    EXPECT_EQ(U16(out, 30 + 34), c.colorCount);
    if (c.colorCount == 0) return;
    EXPECT_EQ(U16(out, 68), 151);
    const Bytes entries(out.begin() + 74, out.end());
    if (c.source == TableSource::End) {
        EXPECT_EQ(entries, LayoutEndTable(c));
    } else {
        const Bytes header = HeaderBytes(LayoutFields(c));
        EXPECT_EQ(entries, Bytes(header.begin() + 16, header.begin() + 16 + 3 * c.colorCount));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedThroughLibraryTest, ::testing::ValuesIn(LayoutCases), ByName{});

// ---- Files made by an independent PCX writer ----------------------------------------

struct Ppm {
    std::size_t width = 0;
    std::size_t height = 0;
    Bytes rgb;
};

Ppm ReadPpm(const std::string& path) {
    const Bytes bytes = ReadWhole(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string magic;
    int maxValue = 0;
    Ppm ppm;
    in >> magic >> ppm.width >> ppm.height >> maxValue;
    in.get();
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(maxValue, 255);
    const auto start = static_cast<std::size_t>(in.tellg());
    ppm.rgb.assign(bytes.begin() + static_cast<long>(start), bytes.end());
    EXPECT_EQ(ppm.rgb.size(), ppm.width * ppm.height * 3);
    return ppm;
}

// The pixels of a raster file in one of the three layouts, as RGB; bits is
// the PCX file's bits per pixel.
Bytes RasterPixels(const hosttest::EncodeArgs& a, const Bytes& colors, std::size_t bits) {
    const bool bilevel = a.colorKind == 1;
    const bool packed = a.layout == 1 && a.sampleBits == 8;
    const std::size_t planes = packed ? 1 : a.planeCount;
    const std::size_t evenWidth = a.width + (a.width & 1u);
    const std::size_t planeRow = packed ? a.width : (evenWidth * (bilevel ? 1 : bits) + 7) / 8;
    if (bilevel) bits = 1;
    Bytes rgb;
    for (std::size_t y = 0; y < a.height; ++y) {
        for (std::size_t x = 0; x < a.width; ++x) {
            std::size_t index = 0;
            if (packed) {
                index = a.raster_bytes.at(y * a.width + x);
            } else {
                for (std::size_t p = 0; p < planes; ++p) {
                    const std::uint8_t byte = a.raster_bytes.at((y * planes + p) * planeRow + x * bits / 8);
                    index |= ((byte >> (8 - bits - (x * bits) % 8)) & ((1u << bits) - 1)) << (p * bits);
                }
            }
            if (bilevel) {
                rgb.insert(rgb.end(), 3, index != 0 ? 0xFF : 0x00);  // a set bit is white
                continue;
            }
            EXPECT_LT(3 * index + 2, colors.size());
            if (3 * index + 2 >= colors.size()) return rgb;
            rgb.insert(rgb.end(), colors.begin() + static_cast<long>(3 * index),
                       colors.begin() + static_cast<long>(3 * index + 3));
        }
    }
    return rgb;
}

// The pixels of the first picture in a record file, as RGB.
Bytes PicturePixels(const std::string& path) {
    using namespace hostcore::records;
    std::vector<Picture> pictures;
    ReadError error;
    EXPECT_TRUE(ReadPictures(path.c_str(), &pictures, &error)) << error.text;
    if (pictures.size() != 1) {
        ADD_FAILURE() << "pictures: " << pictures.size();
        return {};
    }
    PictureRows rows;
    EXPECT_TRUE(rows.Open(path.c_str(), pictures[0], &error)) << error.text;
    const BitmapHeader& h = pictures[0].header;
    const bool bilevel = h.pixelBits == 1;
    const std::size_t bits = rows.BitsPerPlane();
    const std::size_t planeRow = static_cast<std::size_t>(PlaneRowBytes(h.width, rows.BitsPerPlane()));
    Bytes row(static_cast<std::size_t>(rows.RowBytes()));
    Bytes rgb;
    for (std::size_t y = 0; y < h.height; ++y) {
        EXPECT_TRUE(rows.Next(row.data(), &error)) << error.text;
        for (std::size_t x = 0; x < h.width; ++x) {
            std::size_t index = 0;
            for (std::size_t p = 0; p < rows.Planes(); ++p) {
                const std::uint8_t byte = row[p * planeRow + x * bits / 8];
                index |= ((byte >> (8 - bits - (x * bits) % 8)) & ((1u << bits) - 1)) << (p * bits);
            }
            if (bilevel) {
                rgb.insert(rgb.end(), 3, index != 0 ? 0xFF : 0x00);
            } else {
                const Bytes& colors = rows.Colors();
                EXPECT_LT(3 * index + 2, colors.size());
                if (3 * index + 2 >= colors.size()) return rgb;
                rgb.insert(rgb.end(), colors.begin() + static_cast<long>(3 * index),
                           colors.begin() + static_cast<long>(3 * index + 3));
            }
        }
    }
    return rgb;
}

// Fixtures written by netpbm's ppmtopcx, with the pixels its pcxtoppm reads.
struct Reference {
    const char* name;
    const char* fixture;
};

class ReferenceTest : public LibraryTest, public ::testing::WithParamInterface<Reference> {
protected:
    std::string Fixture(const char* suffix) const {
        return pcxtest::FixturePath(std::string(GetParam().fixture) + suffix);
    }
};

// The raster that reaches the encoder, read through the colour table the
// record file carries, shows the reference reader's pixels.
TEST_P(ReferenceTest, RasterMatchesTheReferencePixels) {
    const Ppm expected = ReadPpm(Fixture(".pcxtoppm.ppm"));
    hosttest::ScriptEncoder({});
    ASSERT_EQ(Import(Fixture(".pcx")), 0);
    ASSERT_EQ(hosttest::EncoderCalls().size(), 1u);
    const hosttest::EncodeArgs& a = hosttest::EncoderCalls()[0];
    EXPECT_EQ(a.width, expected.width);
    EXPECT_EQ(a.height, expected.height);
    const Bytes out = Output();
    const Bytes colors = out.size() > 74 ? Bytes(out.begin() + 74, out.end()) : Bytes{};
    const Bytes pcx = ReadWhole(Fixture(".pcx"));
    EXPECT_EQ(RasterPixels(a, colors, pcx.at(3)), expected.rgb);
}

// The same through the host's own encoder: the record file it and the filter
// write together holds the reference reader's picture.
TEST_P(ReferenceTest, RecordFileHoldsTheReferencePicture) {
    const Ppm expected = ReadPpm(Fixture(".pcxtoppm.ppm"));
    ASSERT_EQ(Import(Fixture(".pcx")), 0);
    EXPECT_EQ(PicturePixels(Path("out.rec")), expected.rgb);
}

const Reference References[] = {
    {"bilevel", "netpbm-bilevel-pbm-33x9"}, {"packed2", "netpbm-packed2-13x7"},
    {"packed4", "netpbm-packed4-33x9"},     {"packed8", "netpbm-8bit-70x12"},
    {"planes3", "netpbm-planes3-17x6"},     {"planes4", "netpbm-planes4-16x5"},
};
INSTANTIATE_TEST_SUITE_P(Netpbm, ReferenceTest, ::testing::ValuesIn(References), ByName{});

}  // namespace
}  // namespace ftest
