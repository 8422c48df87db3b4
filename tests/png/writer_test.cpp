// The PNG writer on its own: the layout chosen from the colours used, the
// parallel deflate stream read back by zlib's own inflate, the same bytes
// whoever compresses, and its failures in its own words.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "pcxtest.h"
#include "png/effort.h"
#include "png/writer.h"
#include "png_chunks.h"

namespace pngtest {
namespace {

using pcxtest::Pattern;
using pngwriter::ChooseLayout;
using pngwriter::FilterRule;
using pngwriter::PngLayout;
using pngwriter::PngStatus;
using pngwriter::PngWriter;
using pngwriter::PngWriterOptions;
using Kind = PngLayout::Kind;

struct ByName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

class MemorySink final : public pngwriter::ByteSink {
public:
    bool Write(const void* data, std::size_t size) override {
        const auto* b = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), b, b + size);
        return true;
    }
    Bytes bytes;
};

using pngtest::FullSink;

struct LayoutCase {
    const char* name;
    std::vector<std::uint32_t> colors;
    Kind kind;
    int depth;
    std::vector<std::uint8_t> samples;  // empty: not checked
};

class ChooseLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChooseLayoutTest, TheLeastDepthThatHoldsTheColours) {
    const LayoutCase& c = GetParam();
    PngLayout layout;
    std::vector<std::uint8_t> samples;
    ChooseLayout(c.colors, &layout, &samples);
    EXPECT_EQ(layout.kind, c.kind);
    EXPECT_EQ(layout.depth, c.depth);
    ASSERT_EQ(samples.size(), c.colors.size());
    if (!c.samples.empty()) {
        EXPECT_EQ(samples, c.samples);
    }
    if (c.kind == Kind::Palette) {
        // The palette is the colours, in order, and nothing else.
        ASSERT_EQ(layout.palette.size(), 3 * c.colors.size());
        for (std::size_t i = 0; i < c.colors.size(); ++i) {
            EXPECT_EQ(layout.palette[3 * i], c.colors[i] >> 16 & 0xFF);
            EXPECT_EQ(layout.palette[3 * i + 2], c.colors[i] & 0xFF);
            EXPECT_EQ(samples[i], i);
        }
    } else {
        EXPECT_TRUE(layout.palette.empty());
    }
}

std::vector<std::uint32_t> Greys(unsigned count, unsigned step) {
    std::vector<std::uint32_t> g;
    for (unsigned i = 0; i < count; ++i) g.push_back((i * step) * 0x010101u);
    return g;
}

std::vector<std::uint32_t> Hues(unsigned count) {
    std::vector<std::uint32_t> c;
    for (unsigned i = 0; i < count; ++i) c.push_back(0x100000u * (i % 16) + 0x0100u * (i / 16) + 7);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Colours, ChooseLayoutTest,
    ::testing::Values(
        LayoutCase{"BlackAndWhite", {0xFFFFFF, 0x000000}, Kind::Gray, 1, {1, 0}},
        LayoutCase{"OneGrey", {0x000000}, Kind::Gray, 1, {0}},
        LayoutCase{"FourEvenGreys", {0x000000, 0xAAAAAA, 0x555555, 0xFFFFFF}, Kind::Gray, 2, {0, 2, 1, 3}},
        LayoutCase{"SixteenEvenGreys", Greys(16, 17), Kind::Gray, 4, {}},
        // Three greys off the 2-bit levels: a 2-bit palette beats 8-bit grey.
        LayoutCase{"ThreeUnevenGreys", {0x000000, 0x808080, 0xFFFFFF}, Kind::Palette, 2, {}},
        LayoutCase{"FiveGreysOnTheFourBitLevels", {0x000000, 0x111111, 0x222222, 0xEEEEEE, 0xFFFFFF},
                   Kind::Gray, 4, {0, 1, 2, 14, 15}},
        LayoutCase{"EveryGrey", Greys(256, 1), Kind::Gray, 8, {}},
        LayoutCase{"TwoColours", {0xFF0000, 0x0000FF}, Kind::Palette, 1, {}},
        LayoutCase{"ThreeColours", Hues(3), Kind::Palette, 2, {}},
        LayoutCase{"FiveColours", Hues(5), Kind::Palette, 4, {}},
        LayoutCase{"SeventeenColours", Hues(17), Kind::Palette, 8, {}},
        LayoutCase{"AllButOneGrey", {0x000000, 0xFFFFFF, 0x00FF00}, Kind::Palette, 2, {}},
        LayoutCase{"MoreThanAPalette", Hues(257), Kind::Rgb, 8, {}}),
    ByName());

// A picture whose rows differ in kind: smooth, noisy, flat, so that every
// filter wins somewhere.
Bytes TestRows(std::size_t rowBytes, std::uint32_t height) {
    Bytes rows(rowBytes * height);
    const Bytes noise = Pattern(rows.size(), 77);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < rowBytes; ++x) {
            std::uint8_t v = static_cast<std::uint8_t>(x / 3 + y);
            if (y % 5 == 1) v = noise[y * rowBytes + x];
            if (y % 7 == 3) v = 0x40;
            if (y % 11 == 4) v = static_cast<std::uint8_t>(v + (noise[y * rowBytes + x] & 3));
            rows[y * rowBytes + x] = v;
        }
    }
    return rows;
}

// A layout of that kind, depth and size.
PngLayout LayoutOf(Kind kind, int depth, std::uint32_t width, std::uint32_t height) {
    PngLayout layout;
    layout.kind = kind;
    layout.depth = depth;
    layout.width = width;
    layout.height = height;
    return layout;
}

// The PNG the writer makes of these rows with these options.
Bytes WritePng(const PngLayout& layout, const Bytes& rows, const PngWriterOptions& options) {
    MemorySink sink;
    PngWriter writer(&sink, options);
    EXPECT_TRUE(writer.Begin(layout));
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        EXPECT_TRUE(writer.Row(rows.data() + std::size_t{y} * layout.RowBytes()));
    }
    EXPECT_TRUE(writer.End()) << writer.Error().Text();
    return sink.bytes;
}

struct StreamCase {
    const char* name;
    Kind kind;
    int depth;
    std::uint32_t width;
    FilterRule rule;
    std::vector<int> strategies;
    double retryBelow;
    int effort = 0;  // past 1: the options of that effort, each chunk choosing its filtering
    std::size_t chunkBytes = 16 * 1024;  // many chunks, each with a window of rows before it
};

// The rows of a stream of filtered rows, each undone by its own filter
// type; empty where a type is not one of the five.
Bytes Unfilter(const Bytes& filtered, std::size_t rowBytes, std::size_t stride) {
    Bytes rows;
    Bytes prev(rowBytes, 0);
    Bytes row(rowBytes);
    for (std::size_t at = 0; at + rowBytes + 1 <= filtered.size(); at += rowBytes + 1) {
        const std::uint8_t type = filtered[at];
        if (type > 4) return {};
        for (std::size_t x = 0; x < rowBytes; ++x) {
            const int a = x >= stride ? row[x - stride] : 0;
            const int b = prev[x];
            const int c = x >= stride ? prev[x - stride] : 0;
            int predicted = 0;
            switch (type) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default: break;
            }
            row[x] = static_cast<std::uint8_t>(filtered[at + 1 + x] + predicted);
        }
        rows.insert(rows.end(), row.begin(), row.end());
        prev = row;
    }
    return rows;
}

class ParallelStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ParallelStreamTest, InflatesToExactlyTheFilteredRows) {
    const StreamCase& c = GetParam();
    PngLayout layout = LayoutOf(c.kind, c.depth, c.width, 300);
    if (c.kind == Kind::Palette) layout.palette.assign(3u << c.depth, 9);
    const std::size_t rowBytes = layout.RowBytes();
    const Bytes rows = TestRows(rowBytes, layout.height);

    // What the rows are filtered to, one by one.
    Bytes expected;
    Bytes filtered(rowBytes + 1);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint8_t* row = rows.data() + y * rowBytes;
        pngwriter::FilterRow(c.rule, row, y == 0 ? nullptr : row - rowBytes, rowBytes, layout.FilterStride(),
                          filtered.data());
        expected.insert(expected.end(), filtered.begin(), filtered.end());
    }

    auto write = [&](unsigned workers, pngwriter::ThreadStarter starter, unsigned* started) {
        PngWriterOptions options;
        if (c.effort >= 2) {
            options = pngwriter::WriterOptionsFor(layout, pngwriter::Scale::Large, c.effort);
        } else {
            options.filter = c.rule;
            options.deflate.level = 9;
            options.deflate.strategies = c.strategies;
            options.deflate.retryBelow = c.retryBelow;
        }
        options.workers = workers;
        options.chunkBytes = c.chunkBytes;
        options.startThread = std::move(starter);
        MemorySink sink;
        PngWriter writer(&sink, options);
        EXPECT_TRUE(writer.Begin(layout));
        for (std::uint32_t y = 0; y < layout.height; ++y) EXPECT_TRUE(writer.Row(rows.data() + y * rowBytes));
        *started = writer.WorkersStarted();
        EXPECT_TRUE(writer.End()) << writer.Error().Text();
        return sink.bytes;
    };
    unsigned started = 0;
    const Bytes png = write(3, {}, &started);
    EXPECT_EQ(started, 3u);
    const Chunks chunks = ParseChunks(png);
    ASSERT_TRUE(chunks.ok);
    if (chunks.idat.size() < 256 * 1024) {
        EXPECT_EQ(chunks.idatCount, 1u) << "the chunks' data and the check gathered into one IDAT";
    }
    Bytes inflated;
    ASSERT_TRUE(Inflate(chunks.idat, &inflated));
    if (c.effort >= 2) {
        EXPECT_EQ(Unfilter(inflated, rowBytes, layout.FilterStride()), rows);
    } else {
        EXPECT_EQ(inflated, expected);
    }

    // The same bytes whoever compresses: no worker, or workers that could
    // not start, leave their chunks to the others or to the caller.
    EXPECT_EQ(write(0, {}, &started), png);
    EXPECT_EQ(started, 0u);
    unsigned calls = 0;
    auto everyOther = [&calls](std::function<void()> body) {
        if (calls++ % 2 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    EXPECT_EQ(write(4, everyOther, &started), png);
    EXPECT_EQ(started, 2u);
    auto none = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_EQ(write(3, none, &started), png);
    EXPECT_EQ(started, 0u);
}

// Chunks shorter than the window: the window reaches back over several
// chunks, and each of its rows must be filtered as its own chunk chose.
// Bands of six rows alternate between a column pattern (Up wins) and a
// ramp from a new start on each row (Sub wins), one band to a chunk.
TEST(ParallelStream, AWindowOverChunksThatChoseDifferently) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 600, 240);
    const Bytes noise = Pattern(std::size_t{layout.width} * layout.height, 31);
    Bytes rows(std::size_t{layout.width} * layout.height);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            const bool columns = (y / 6) % 2 == 0;
            rows[std::size_t{y} * layout.width + x] =
                columns ? noise[x] : static_cast<std::uint8_t>(x + noise[std::size_t{y} * layout.width]);
        }
    }
    for (const unsigned workers : {0u, 3u}) {
        PngWriterOptions options;
        options.chunkTrials.candidates = {FilterRule::Sub, FilterRule::Up};
        options.chunkTrials.judgeLevel = 4;
        options.deflate.level = 9;
        options.deflate.strategies = {Z_DEFAULT_STRATEGY};
        options.chunkBytes = 6 * (layout.width + 1);
        options.workers = workers;
        const Chunks chunks = ParseChunks(WritePng(layout, rows, options));
        ASSERT_TRUE(chunks.ok);
        Bytes inflated;
        ASSERT_TRUE(Inflate(chunks.idat, &inflated)) << workers << " workers";
        // Both filterings were chosen, or the window never mixed them.
        bool sub = false, up = false;
        for (std::uint32_t y = 0; y < layout.height; ++y) {
            const std::uint8_t type = inflated[std::size_t{y} * (layout.width + 1)];
            sub = sub || type == 1;
            up = up || type == 2;
        }
        EXPECT_TRUE(sub && up);
        EXPECT_EQ(Unfilter(inflated, layout.width, 1), rows) << workers << " workers";
    }
}

// A photograph's chunks at the default effort: where the judge shrank the
// sample well, libdeflate without a window, the others zlib's judged
// strategy behind the window, which reaches into a chunk coded the other
// way. Bands of a smooth ramp (dense) and of four-bit noise alternate, a
// band to a chunk; the mix is neither all of one kind nor all of the other,
// and the bytes are the same whatever the workers.
TEST(ParallelStream, ChunksOfLibdeflateBesideChunksOfZlib) {
    PngLayout layout = LayoutOf(Kind::Rgb, 8, 200, 240);
    const std::size_t rowBytes = layout.RowBytes();
    const Bytes noise = Pattern(rowBytes * layout.height, 5);
    Bytes rows(rowBytes * layout.height);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::size_t x = 0; x < rowBytes; ++x) {
            const bool dense = (y / 40) % 2 == 0;
            rows[y * rowBytes + x] = static_cast<std::uint8_t>(dense ? x / 3 + y / 8 : noise[y * rowBytes + x] & 0x0F);
        }
    }
    auto write = [&](double denseBelow, unsigned workers) {
        PngWriterOptions options = pngwriter::WriterOptionsFor(layout, pngwriter::Scale::Large, pngwriter::DefaultEffort);
        EXPECT_GT(options.chunkTrials.denseLevel, 0);
        options.chunkTrials.denseBelow = denseBelow;
        options.chunkBytes = 40 * (rowBytes + 1);
        options.workers = workers;
        return WritePng(layout, rows, options);
    };
    const Bytes png = write(0.35, 0);
    for (const double below : {0.0, 0.35, 1.0}) {
        const Bytes made = write(below, 0);
        const Chunks chunks = ParseChunks(made);
        ASSERT_TRUE(chunks.ok) << below;
        Bytes inflated;
        ASSERT_TRUE(Inflate(chunks.idat, &inflated)) << below;
        EXPECT_EQ(Unfilter(inflated, rowBytes, layout.FilterStride()), rows) << below;
        EXPECT_EQ(write(below, 3), made) << below;
        if (pngwriter::LibdeflateBuilt() && below != 0.35) {
            EXPECT_NE(made, png) << below;
        }
    }
}

// A stream longer than an IDAT is worth: IDATs of a quarter MiB or more,
// whatever the chunks, the last with the data's end and the check.
TEST(ParallelStream, LongStreamsInFewLargeIdats) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 1024, 1024);
    const Bytes rows = Pattern(std::size_t{layout.width} * layout.height, 17);
    PngWriterOptions options;
    options.filter = FilterRule::None;
    options.deflate.level = 1;
    options.workers = 2;
    options.chunkBytes = 40 * 1024;
    const Chunks chunks = ParseChunks(WritePng(layout, rows, options));
    ASSERT_TRUE(chunks.ok);
    std::vector<std::size_t> sizes;
    for (const auto& [type, data] : chunks.list) {
        if (type == "IDAT") sizes.push_back(data.size());
    }
    ASSERT_GE(sizes.size(), 3u);
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_GE(sizes[k], 256u * 1024) << "IDAT " << k;
    EXPECT_GT(sizes.back(), 4u);
    Bytes inflated;
    ASSERT_TRUE(Inflate(chunks.idat, &inflated));
    ASSERT_EQ(inflated.size(), std::size_t{layout.width + 1} * layout.height);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        ASSERT_EQ(0, std::memcmp(inflated.data() + std::size_t{y} * (layout.width + 1) + 1,
                                 rows.data() + std::size_t{y} * layout.width, layout.width))
            << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ParallelStreamTest,
    ::testing::Values(
        StreamCase{"GreyAdaptiveRunsThenMatches", Kind::Gray, 8, 700, FilterRule::Adaptive, {Z_RLE, Z_DEFAULT_STRATEGY}, 0.25},
        StreamCase{"RgbAdaptive", Kind::Rgb, 8, 301, FilterRule::Adaptive, {Z_RLE, Z_DEFAULT_STRATEGY}, 1.0},
        StreamCase{"PaletteFourBitsAdaptive", Kind::Palette, 4, 999, FilterRule::Adaptive, {Z_RLE, Z_DEFAULT_STRATEGY}, 0.25},
        StreamCase{"OneBitNone", Kind::Gray, 1, 4001, FilterRule::None, {Z_FILTERED}, 1.0},
        StreamCase{"PaethRows", Kind::Gray, 8, 500, FilterRule::Paeth, {Z_DEFAULT_STRATEGY}, 1.0},
        // Rows wider than a chunk and than the window.
        StreamCase{"RowsWiderThanTheWindow", Kind::Rgb, 8, 15000, FilterRule::Sub, {Z_DEFAULT_STRATEGY}, 1.0},
        // Each chunk choosing its filtering: the chunk after filters its
        // window as the chunk before chose, whoever compressed that one.
        StreamCase{"GreyEachChunkChooses", Kind::Gray, 8, 700, FilterRule::Adaptive, {}, 1.0, 2},
        StreamCase{"PaletteEachChunkChoosesFromAll", Kind::Palette, 4, 999, FilterRule::Adaptive, {}, 1.0, 3},
        StreamCase{"RgbEachChunkWithFinalists", Kind::Rgb, 8, 301, FilterRule::Adaptive, {}, 1.0, 4},
        // The best effort's chunks, joined without a window where the build
        // has libdeflate: each ends on a byte boundary, none but the last
        // ends the stream.
        StreamCase{"PaletteBestEffort", Kind::Palette, 4, 999, FilterRule::Adaptive, {}, 1.0, 4},
        StreamCase{"OneBitBestEffort", Kind::Gray, 1, 4001, FilterRule::None, {}, 1.0, 4},
        StreamCase{"WideRowsBestEffort", Kind::Rgb, 8, 15000, FilterRule::Sub, {}, 1.0, 4},
        // One chunk, whose candidates and finalists the workers share.
        StreamCase{"BestEffortInOneChunk", Kind::Palette, 8, 999, FilterRule::Adaptive, {}, 1.0, 4, 1u << 20},
        StreamCase{"OneBitEachChunkChooses", Kind::Gray, 1, 4001, FilterRule::None, {}, 1.0, 2},
        StreamCase{"WideRowsEachChunkChooses", Kind::Rgb, 8, 15000, FilterRule::Sub, {}, 1.0, 2},
        // Bytes of indices past four chunks at the default, in the chunks of
        // their own rule: judged on a sample of a piece of each, matches
        // ending the search early.
        StreamCase{"BytePalettePastFourChunks", Kind::Palette, 8, 2000, FilterRule::Adaptive, {}, 1.0, 2, 64 * 1024}),
    ByName());

TEST(PngWriterTest, AFullSinkIsAFailureWithItsReason) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 2000, 400);
    const Bytes rows = TestRows(layout.RowBytes(), layout.height);
    for (const std::size_t room : {std::size_t{0}, std::size_t{20}, std::size_t{100000}}) {
        for (const unsigned workers : {0u, 3u}) {
            FullSink sink(room);
            PngWriterOptions options;
            options.workers = workers;
            PngWriter writer(&sink, options);
            bool ok = writer.Begin(layout);
            for (std::uint32_t y = 0; ok && y < layout.height; ++y) ok = writer.Row(rows.data() + y * layout.RowBytes());
            if (ok) ok = writer.End();
            EXPECT_FALSE(ok) << room;
            EXPECT_EQ(writer.Error().status, PngStatus::SinkFailed) << room;
            EXPECT_EQ(writer.Error().Text(), std::strerror(ENOSPC)) << room;
        }
    }
}

// End before the last row is a failure of its own, whether the rows go
// through the chunks or are kept whole for the trials.
TEST(PngWriterTest, MissingRowsAreAFailureOfTheirOwn) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 100, 50);
    const Bytes rows = TestRows(layout.RowBytes(), layout.height);
    for (const bool trials : {false, true}) {
        MemorySink sink;
        PngWriterOptions options;
        options.trials = trials;
        PngWriter writer(&sink, options);
        ASSERT_TRUE(writer.Begin(layout));
        for (std::uint32_t y = 0; y + 1 < layout.height; ++y) ASSERT_TRUE(writer.Row(rows.data() + y * layout.RowBytes()));
        EXPECT_FALSE(writer.End()) << trials;
        EXPECT_EQ(writer.Error().status, PngStatus::RowsMissing) << trials;
        EXPECT_EQ(writer.Error().Text(), pngwriter::PngStrerror(PngStatus::RowsMissing));
    }
}

TEST(PngWriterTest, EveryStatusHasItsOwnWords) {
    const PngStatus all[] = {PngStatus::Ok, PngStatus::OutOfMemory, PngStatus::RowsMissing, PngStatus::SinkFailed};
    for (const PngStatus a : all) {
        EXPECT_STRNE(pngwriter::PngStrerror(a), "unknown error");
        for (const PngStatus b : all) {
            if (a != b) {
                EXPECT_STRNE(pngwriter::PngStrerror(a), pngwriter::PngStrerror(b));
            }
        }
    }
    // A sink that failed without saying why still gets words.
    EXPECT_EQ((pngwriter::PngError{PngStatus::SinkFailed, 0}.Text()), pngwriter::PngStrerror(PngStatus::SinkFailed));
}

// The trial search: a small picture written every way, in one IDAT, whose
// stream inflates to the rows under one filter byte a row.
TEST(PngWriterTest, ATrialWritesOneStreamOfTheRows) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 40, 20);
    const std::size_t rowBytes = layout.RowBytes();
    const Bytes rows = TestRows(rowBytes, layout.height);
    PngWriterOptions options;
    options.trials = true;
    options.trialSearch = {8, 16, 32, 32};
    const Chunks chunks = ParseChunks(WritePng(layout, rows, options));
    ASSERT_TRUE(chunks.ok);
    EXPECT_EQ(chunks.idatCount, 1u);
    Bytes inflated;
    ASSERT_TRUE(Inflate(chunks.idat, &inflated));
    ASSERT_EQ(inflated.size(), (rowBytes + 1) * layout.height);
    // Undone row by row, the filters give back the rows.
    EXPECT_EQ(Unfilter(inflated, rowBytes, layout.FilterStride()), rows);
}

// Other ways of writing the whole picture: the smallest of them and the
// writer's own, each byte for byte what that way alone writes, in one IDAT.
TEST(PngWriterTest, OtherWaysKeepTheSmallestOfThemAndTheWritersOwn) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 300, 60);
    const std::size_t rowBytes = layout.RowBytes();
    const Bytes rows = TestRows(rowBytes, layout.height);
    auto write = [&](FilterRule filter, int level, std::vector<PngWriterOptions::Way> others, unsigned workers = 0,
                     pngwriter::ThreadStarter starter = {}) {
        PngWriterOptions options;
        options.filter = filter;
        options.deflate.level = level;
        options.otherWays = std::move(others);
        options.shareWays = workers > 0;
        options.workers = workers;
        options.startThread = std::move(starter);
        return WritePng(layout, rows, options);
    };
    PngWriterOptions::Way better{FilterRule::Sub, {}};
    better.deflate.level = 9;
    PngWriterOptions::Way worse{FilterRule::None, {}};
    worse.deflate.level = 1;
    const Bytes alone = write(better.filter, 9, {});
    const Bytes poor = write(worse.filter, 1, {});
    ASSERT_LT(alone.size(), poor.size());
    // The other way smaller, then the writer's own.
    EXPECT_EQ(write(worse.filter, 1, {better}), alone);
    EXPECT_EQ(write(better.filter, 9, {worse}), alone);
    EXPECT_EQ(write(worse.filter, 1, {worse, better, worse}), alone);
    // Made at once on workers, some of which cannot start: the same.
    EXPECT_EQ(write(worse.filter, 1, {worse, better, worse}, 2), alone);
    unsigned calls = 0;
    auto everyOther = [&calls](std::function<void()> body) {
        if (calls++ % 2 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    EXPECT_EQ(write(worse.filter, 1, {better, worse, better}, 3, everyOther), alone);
    EXPECT_GT(calls, 0u);
    // A way that counts only below a share of the rows: where the ways
    // before it did better than that share, it is left out, whether made
    // here or on a worker; where they did worse, it counts.
    PngWriterOptions::Way betterBelow = better;
    betterBelow.madeBelow = 1e-6;
    EXPECT_EQ(write(worse.filter, 1, {betterBelow}), poor);
    EXPECT_EQ(write(worse.filter, 1, {worse, betterBelow}, 2), poor);
    EXPECT_EQ(write(worse.filter, 1, {betterBelow, better}, 1), alone);
    betterBelow.madeBelow = 1.0;
    EXPECT_EQ(write(worse.filter, 1, {betterBelow}), alone);
    EXPECT_EQ(write(worse.filter, 1, {worse, betterBelow}, 2), alone);
    const Chunks chunks = ParseChunks(write(worse.filter, 1, {better}));
    ASSERT_TRUE(chunks.ok);
    EXPECT_EQ(chunks.idatCount, 1u);
    Bytes inflated;
    ASSERT_TRUE(Inflate(chunks.idat, &inflated));
    EXPECT_EQ(Unfilter(inflated, rowBytes, layout.FilterStride()), rows);
}

// The least sum without Average takes the least of the other four, and
// only where the least sum would have taken Average does it differ.
TEST(FilterTest, TheSumWithoutAverageNeverTakesAverage) {
    const std::size_t n = 64;
    Bytes above(n);
    Bytes row(n);
    for (std::size_t x = 0; x < n; ++x) above[x] = static_cast<std::uint8_t>(x % 2 == 0 ? 0 : 200);
    // Each byte the mean of the one before and the one above: Average
    // leaves nothing, each other filter a lot.
    row[0] = 50;
    for (std::size_t x = 1; x < n; ++x) row[x] = static_cast<std::uint8_t>((row[x - 1] + above[x]) / 2);
    Bytes adaptive(n + 1);
    Bytes without(n + 1);
    pngwriter::FilterRow(FilterRule::Adaptive, row.data(), above.data(), n, 1, adaptive.data());
    pngwriter::FilterRow(FilterRule::SumWithoutAverage, row.data(), above.data(), n, 1, without.data());
    EXPECT_EQ(adaptive[0], 3);
    EXPECT_NE(without[0], 3);
    // A smooth row: Sub for both.
    for (std::size_t x = 0; x < n; ++x) row[x] = static_cast<std::uint8_t>(3 * x);
    pngwriter::FilterRow(FilterRule::Adaptive, row.data(), above.data(), n, 1, adaptive.data());
    pngwriter::FilterRow(FilterRule::SumWithoutAverage, row.data(), above.data(), n, 1, without.data());
    EXPECT_EQ(adaptive, without);
    EXPECT_EQ(without[0], 1);
}

// The small-picture search: at the default effort, pictures of one chunk
// that are not drawings; a palette in another order than the fixed rule's
// by runs behind the least sum without Average, grey and RGB the fixed way and
// Pillow's; one-bit rows as they are and by the least entropy per row.
TEST(EffortTest, TheSmallPictureSearchTakesPhotographsOfOneChunk) {
    using pngwriter::Scale;
    struct Case {
        Scale scale;
        int effort;
        double alike;
        bool searched;
    };
    const Case cases[] = {
        {Scale::Small, pngwriter::DefaultEffort, 0.24, true},  {Scale::Small, pngwriter::DefaultEffort, 0.89, true},
        {Scale::Small, pngwriter::DefaultEffort, 0.9, false},  {Scale::Small, pngwriter::DefaultEffort, 0.98, false},
        {Scale::Tiny, pngwriter::DefaultEffort, 0.1, false},   {Scale::Large, pngwriter::DefaultEffort, 0.1, false},
        {Scale::Small, 1, 0.1, false},                         {Scale::Small, pngwriter::MaxEffort, 0.1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pngwriter::SearchesSmall(c.scale, c.effort, c.alike), c.searched)
            << static_cast<int>(c.scale) << " " << c.effort << " " << c.alike;
    }
    PngLayout palette;
    palette.kind = Kind::Palette;
    palette.width = 200;
    palette.height = 100;
    const PngWriterOptions fixed = pngwriter::WriterOptionsFor(palette, Scale::Small, pngwriter::DefaultEffort);
    const std::vector<pngwriter::PaletteOrder> orders = pngwriter::SearchOrders();
    ASSERT_FALSE(orders.empty());
    const PngWriterOptions first = pngwriter::SearchOptionsFor(palette, orders[0]);
    EXPECT_EQ(first.filter, fixed.filter);
    EXPECT_EQ(first.deflate.strategies, fixed.deflate.strategies);
    EXPECT_TRUE(first.otherWays.empty());
    for (std::size_t k = 1; k < orders.size(); ++k) {
        const PngWriterOptions o = pngwriter::SearchOptionsFor(palette, orders[k]);
        EXPECT_EQ(o.filter, FilterRule::SumWithoutAverage);
        EXPECT_EQ(o.deflate.strategies, std::vector<int>{Z_RLE});
        EXPECT_TRUE(o.otherWays.empty());
    }
    // Rows of one bit in one chunk: as they are and by the least entropy
    // per row, at the default only.
    PngLayout bilevel = LayoutOf(Kind::Gray, 1, 512, 512);
    ASSERT_EQ(pngwriter::ScaleOf(bilevel), Scale::Small);
    const PngWriterOptions dithered = pngwriter::WriterOptionsFor(bilevel, Scale::Small, pngwriter::DefaultEffort);
    EXPECT_EQ(dithered.filter, FilterRule::None);
    ASSERT_EQ(dithered.otherWays.size(), 1u);
    EXPECT_EQ(dithered.otherWays[0].filter, FilterRule::Entropy);
    EXPECT_TRUE(pngwriter::WriterOptionsFor(bilevel, Scale::Small, 1).otherWays.empty());
    const PngWriterOptions only = pngwriter::SearchOptionsFor(palette, pngwriter::PaletteOrder::FirstIndex, true);
    EXPECT_EQ(only.filter, fixed.filter);
    ASSERT_EQ(only.otherWays.size(), 1u);
    EXPECT_EQ(only.otherWays[0].filter, FilterRule::SumWithoutAverage);
    for (const Kind kind : {Kind::Gray, Kind::Rgb}) {
        PngLayout layout = palette;
        layout.kind = kind;
        const PngWriterOptions o = pngwriter::SearchOptionsFor(layout, pngwriter::PaletteOrder::FirstIndex);
        EXPECT_EQ(o.filter, pngwriter::WriterOptionsFor(layout, Scale::Small, pngwriter::DefaultEffort).filter);
        ASSERT_EQ(o.otherWays.size(), 1u);
        EXPECT_EQ(o.otherWays[0].filter, FilterRule::SumWithoutAverage);
    }
}

// Pictures of a few chunks at the default effort: RGB photographs matched at a
// longer search with matches of five or more; palette pictures of up to four
// chunks written whole, the rows as they are and by the least sum without
// Average, without chunk trials; packed indices past that at zlib's longest,
// bytes of indices in smaller chunks on a smaller judge, at a shorter
// search; past 2 MiB of filtered rows, and at effort 1, nothing changes
// (bilevel rows keep their own rule).
TEST(EffortTest, MiddleSizedPicturesAtTheDefaultEffort) {
    using pngwriter::Scale;
    struct Case {
        const char* name;
        Kind kind;
        int depth;
        std::uint32_t width;
        std::uint32_t height;
        bool filteredMatches;  // Z_FILTERED or runs as judged, at level 9; libdeflate where dense
        bool longest;          // level 9, zlib's own search
        bool whole;            // written whole two ways
        bool shortChunks = false;  // chunks of half the size, judged on a sixteenth of the usual sample
    };
    const Case cases[] = {
        {"rgb-photo", Kind::Rgb, 8, 872, 436, true, false, false},
        {"grey-photo", Kind::Gray, 8, 1000, 600, false, false, false},
        {"four-bit-palette", Kind::Palette, 4, 872, 436, false, false, true},
        {"four-bit-palette-six-chunks", Kind::Palette, 4, 2048, 768, false, true, false},
        {"byte-palette", Kind::Palette, 8, 435, 353, false, false, true},
        {"byte-palette-six-chunks", Kind::Palette, 8, 1024, 768, false, false, false, true},
        {"byte-palette-at-the-bound", Kind::Palette, 8, 1447, 1448, false, false, false, true},
        {"byte-palette-past-the-bound", Kind::Palette, 8, 1447, 1450, false, false, false},
        {"rgb-past-the-bound", Kind::Rgb, 8, 1000, 800, false, false, false},
    };
    for (const Case& c : cases) {
        PngLayout layout = LayoutOf(c.kind, c.depth, c.width, c.height);
        ASSERT_EQ(pngwriter::ScaleOf(layout), Scale::Large) << c.name;
        const PngWriterOptions o = pngwriter::WriterOptionsFor(layout, Scale::Large, pngwriter::DefaultEffort);
        const std::vector<int> judged = {Z_FILTERED, Z_RLE};
        const bool filtered = o.deflate.strategies == judged && o.deflate.retryBelow == 0;
        EXPECT_EQ(filtered && o.deflate.level == 9 && o.deflate.search.chain == 256, c.filteredMatches) << c.name;
        EXPECT_EQ(filtered, o.chunkTrials.strategies == judged) << c.name;
        EXPECT_EQ(o.chunkTrials.denseLevel != 0 && o.chunkTrials.denseBelow > 0, c.filteredMatches) << c.name;
        if (!c.whole) {
            EXPECT_EQ(o.deflate.level == 9 && o.deflate.search.chain == 0, c.longest) << c.name;
        }
        // Runs first, the rows as they are only where runs did poorly.
        const bool whole = o.filter == FilterRule::SumWithoutAverage && o.chunkTrials.candidates.empty() &&
                           o.otherWays.size() == 1 && o.otherWays[0].filter == FilterRule::None &&
                           o.otherWays[0].madeBelow > 0;
        EXPECT_EQ(whole, c.whole) << c.name;
        EXPECT_EQ(o.chunkTrials.candidates.size() >= 2, !c.whole) << c.name;
        const PngWriterOptions usual;
        EXPECT_EQ(o.chunkBytes < usual.chunkBytes, c.shortChunks) << c.name;
        if (c.shortChunks) {
            EXPECT_LT(o.chunkTrials.judgeBytes, 32u * 1024) << c.name;
            EXPECT_LT(o.deflate.search.nice, 128) << c.name;
            EXPECT_GT(o.deflate.search.chain, 0) << c.name;
        }
        // Effort 3 has rules of its own; 1 none of these.
        const PngWriterOptions one = pngwriter::WriterOptionsFor(layout, Scale::Large, 1);
        EXPECT_EQ(one.chunkBytes, usual.chunkBytes) << c.name;
        EXPECT_NE(one.deflate.strategies, std::vector<int>{Z_FILTERED}) << c.name;
        EXPECT_TRUE(one.otherWays.empty()) << c.name;
    }
}

// How hard the writer tries follows the picture's size: every way up to
// 1 KiB of filtered rows, one pass past it.
// A small palette picture at the default: libdeflate first where the build
// has it, zlib as well on busy rows and on the smallest pictures, the
// smaller kept; the rows come back whichever way.
TEST(EffortTest, ASmallPaletteStreamIsTheSmallerOfItsDeflates) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        bool busy;
        bool zlibTried;  // where libdeflate is built
        int libdeflateLevel = 0;  // in place of the chosen one, to make zlib win
        bool words = false;       // short phrases over and over, where zlib's lazy search pays
        bool again = false;       // libdeflate's 8 made in place of zlib, where the build has it
    };
    const Case cases[] = {{"flat drawing", 320, 200, false, false},
                          {"busy rows", 150, 200, true, true},
                          {"busy rows past 32 KiB", 320, 200, true, false, 0, true, true},
                          {"of at most 4 KiB", 32, 32, false, true},
                          {"where zlib wins", 150, 200, true, true, 1, true}};
    for (const Case& c : cases) {
        PngLayout layout = LayoutOf(Kind::Palette, 8, c.width, c.height);
        layout.palette.assign(3 * 256, 7);
        const pngwriter::Scale scale = pngwriter::ScaleOf(layout);
        ASSERT_EQ(scale, pngwriter::Scale::Small) << c.name;
        Bytes rows(std::size_t{c.width} * c.height);
        const Bytes noise = Pattern(rows.size(), 5);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t x = i % c.width;
            const std::size_t y = i / c.width;
            rows[i] = c.busy ? static_cast<std::uint8_t>(noise[i] % 24) : static_cast<std::uint8_t>((x / 40 + y / 25) % 6);
        }
        if (c.words) {
            std::vector<Bytes> vocabulary;
            for (std::size_t k = 0; k < 40; ++k) {
                Bytes word = Pattern(3 + noise[k] % 6, static_cast<std::uint32_t>(k + 11));
                for (std::uint8_t& b : word) b = static_cast<std::uint8_t>(b % 24);
                vocabulary.push_back(word);
            }
            for (std::size_t i = 0, k = 0; i < rows.size(); ++k) {
                for (std::uint8_t b : vocabulary[noise[k % noise.size()] % vocabulary.size()]) {
                    if (i < rows.size()) rows[i++] = b;
                }
            }
        }
        auto write = [&](const PngWriterOptions& options) { return WritePng(layout, rows, options); };
        PngWriterOptions chosen = pngwriter::WriterOptionsFor(layout, scale, pngwriter::DefaultEffort);
        EXPECT_EQ(chosen.deflate.libdeflateLevel != 0, pngwriter::LibdeflateBuilt()) << c.name;
        if (c.libdeflateLevel != 0 && chosen.deflate.libdeflateLevel != 0) chosen.deflate.libdeflateLevel = c.libdeflateLevel;
        const Bytes png = write(chosen);
        PngWriterOptions zlibAlone = chosen;
        zlibAlone.deflate.libdeflateLevel = 0;
        PngWriterOptions libdeflateAlone = chosen;
        libdeflateAlone.deflate.strategies.clear();
        const std::size_t byZlib = write(zlibAlone).size();
        const std::size_t byLibdeflate = pngwriter::LibdeflateBuilt() ? write(libdeflateAlone).size() : byZlib;
        // Past 32 KiB of rows, libdeflate's 8 in place of zlib; at the
        // default effort only, where it was measured.
        EXPECT_EQ(chosen.deflate.libdeflateAgain != 0,
                  pngwriter::LibdeflateBuilt() && std::uint64_t{c.width + 1} * c.height > 32 * 1024)
            << c.name;
        for (const int effort : {1, 3, 4}) {
            EXPECT_EQ(pngwriter::WriterOptionsFor(layout, scale, effort).deflate.libdeflateAgain, 0) << c.name;
        }
        if (c.again && pngwriter::LibdeflateBuilt()) {
            // The smaller of libdeflate's two levels.
            PngWriterOptions first = libdeflateAlone;
            first.deflate.libdeflateAgain = 0;
            PngWriterOptions second = first;
            second.deflate.libdeflateLevel = chosen.deflate.libdeflateAgain;
            EXPECT_EQ(byLibdeflate, std::min(write(first).size(), write(second).size())) << c.name;
            EXPECT_NE(write(first).size(), write(second).size()) << c.name;
        }
        // Without a case that zlib wins, keeping libdeflate's stream always would pass.
        if (c.libdeflateLevel != 0 && pngwriter::LibdeflateBuilt()) {
            ASSERT_LT(byZlib, byLibdeflate) << c.name;
        }
        if (!pngwriter::LibdeflateBuilt() || c.zlibTried) {
            EXPECT_EQ(png.size(), std::min(byZlib, byLibdeflate)) << c.name;
        } else {
            EXPECT_EQ(png.size(), byLibdeflate) << c.name;
        }
        const Chunks chunks = ParseChunks(png);
        ASSERT_TRUE(chunks.ok) << c.name;
        Bytes inflated;
        ASSERT_TRUE(Inflate(chunks.idat, &inflated)) << c.name;
        ASSERT_EQ(inflated.size(), std::size_t{c.width + 1} * c.height) << c.name;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            ASSERT_EQ(0, std::memcmp(inflated.data() + std::size_t{y} * (c.width + 1) + 1,
                                     rows.data() + std::size_t{y} * c.width, c.width))
                << c.name << ", row " << y;
        }
    }
}

// The best effort judges a picture of one chunk once (its palette orders)
// and writes the winner without its chunk trials: the same bytes as those
// trials make, on pictures whose finalist goes to each of the final levels.
TEST(EffortTest, APictureJudgedOnceIsWrittenAsItsChunkTrialsWriteIt) {
    if (!pngwriter::LibdeflateBuilt()) GTEST_SKIP() << "the best effort without libdeflate judges no orders first";
    struct Case {
        const char* name;
        Kind kind;
        std::uint32_t width;
        std::uint32_t height;
        std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, std::uint8_t noise)> pixel;
        double runsBelow = 0;  // in place of the tuned one: runs taken wherever the stream is dense
    };
    const Case cases[] = {
        {"photo", Kind::Palette, 200, 150, [](auto x, auto y, auto n) { return static_cast<std::uint8_t>(x / 3 + y / 2 + (n & 7)); }},
        {"noisy photo", Kind::Rgb, 120, 100, [](auto x, auto y, auto n) { return static_cast<std::uint8_t>(x / 2 + y + n % 29); },
         2.0},
        {"flat drawing", Kind::Palette, 320, 200, [](auto x, auto y, auto) { return static_cast<std::uint8_t>((x / 40 + y / 25) % 6); }},
        {"of at most 4 KiB", Kind::Palette, 40, 40, [](auto x, auto y, auto n) { return static_cast<std::uint8_t>(x + y + (n & 3)); }},
    };
    std::vector<int> levels;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngLayout layout = LayoutOf(c.kind, 8, c.width, c.height);
        if (c.kind == Kind::Palette) layout.palette.assign(3 * 256, 7);
        const pngwriter::Scale scale = pngwriter::ScaleOf(layout);
        ASSERT_EQ(scale, pngwriter::Scale::Small);
        ASSERT_TRUE(pngwriter::OrdersJudgedFirst(scale, pngwriter::MaxEffort));
        const std::size_t rowBytes = layout.RowBytes();
        Bytes rows(rowBytes * c.height);
        const Bytes noise = Pattern(rows.size(), 21);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = c.pixel(static_cast<std::uint32_t>(i % rowBytes), static_cast<std::uint32_t>(i / rowBytes), noise[i]);
        }
        PngWriterOptions trials = pngwriter::WriterOptionsFor(layout, scale, pngwriter::MaxEffort);
        if (c.runsBelow != 0) trials.chunkTrials.runsBelow = c.runsBelow;
        // The judge's choice over every filtering, as the chunk's ranking
        // takes it.
        FilterRule best = FilterRule::None;
        std::vector<std::size_t> bestSizes;
        for (const FilterRule rule : trials.chunkTrials.candidates) {
            const std::vector<std::size_t> sizes = pngwriter::JudgeFiltering(rows.data(), layout, trials, rule);
            ASSERT_FALSE(sizes.empty());
            if (bestSizes.empty() || *std::min_element(sizes.begin(), sizes.end()) <
                                         *std::min_element(bestSizes.begin(), bestSizes.end())) {
                best = rule;
                bestSizes = sizes;
            }
        }
        const PngWriterOptions judged = pngwriter::AsJudged(trials, layout, best, bestSizes);
        EXPECT_LT(judged.chunkTrials.candidates.size(), 2u) << "no trials left";
        levels.push_back(judged.deflate.libdeflateLevel);
        EXPECT_EQ(WritePng(layout, rows, judged), WritePng(layout, rows, trials));
    }
    // By zlib's runs alone and by libdeflate: each way of writing the
    // finalist seen.
    for (const int level : {0, 12}) {
        EXPECT_NE(std::find(levels.begin(), levels.end(), level), levels.end()) << "level " << level;
    }
}

// Which final level a finalist gets from what the judge made of it:
// libdeflate's size first, zlib's runs second, on 100,000 bytes.
TEST(EffortTest, AFinalistsLevelFollowsItsJudgedSizes) {
    if (!pngwriter::LibdeflateBuilt()) GTEST_SKIP() << "the best effort's finalists are libdeflate's";
    const PngLayout layout = LayoutOf(Kind::Gray, 8, 999, 100);
    ASSERT_EQ(layout.FilteredBytes(), 100000u);
    const PngWriterOptions options = pngwriter::WriterOptionsFor(layout, pngwriter::Scale::Large, pngwriter::MaxEffort);
    const int level = options.deflate.libdeflateLevel;
    struct Case {
        const char* name;
        std::size_t byLibdeflate;
        std::size_t byRuns;
        int level;
    };
    const Case cases[] = {
        {"flat", 600, 800, options.chunkTrials.flatLevel},
        {"flat, runs the smaller", 800, 600, options.chunkTrials.flatLevel},
        {"a drawing", 20000, 30000, level},
        {"a noisy photograph, runs well ahead", 60000, 54000, 0},
        {"a noisy photograph, runs a little ahead", 60000, 59000, level},
        {"runs well ahead, not dense", 30000, 27000, level},
    };
    for (const Case& c : cases) {
        const PngWriterOptions o = pngwriter::AsJudged(options, layout, FilterRule::Sub, {c.byLibdeflate, c.byRuns});
        EXPECT_EQ(o.deflate.libdeflateLevel, c.level) << c.name;
        EXPECT_EQ(o.filter, FilterRule::Sub) << c.name;
    }
}

TEST(EffortTest, TheScaleDecidesTheTrialsAndThePaletteOrders) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        pngwriter::Scale scale;
    };
    // 8-bit palette rows: width + 1 filtered bytes a row.
    const Case cases[] = {{31, 32, pngwriter::Scale::Tiny},   {32, 32, pngwriter::Scale::Small},
                          {1023, 128, pngwriter::Scale::Small}, {1024, 128, pngwriter::Scale::Large},
                          {1024, 768, pngwriter::Scale::Large}};
    for (const Case& c : cases) {
        PngLayout layout = LayoutOf(Kind::Palette, 8, c.width, c.height);
        const pngwriter::Scale scale = pngwriter::ScaleOf(layout);
        EXPECT_EQ(scale, c.scale) << c.width << " x " << c.height;
        const bool tiny = scale == pngwriter::Scale::Tiny;
        for (int effort = 1; effort <= pngwriter::MaxEffort; ++effort) {
            const PngWriterOptions options = pngwriter::WriterOptionsFor(layout, scale, effort);
            const bool large = scale == pngwriter::Scale::Large;
            EXPECT_EQ(options.trials, tiny) << effort;
            // The default's trials without run-length, which never won them.
            EXPECT_EQ(std::find(options.trialStrategies.begin(), options.trialStrategies.end(), Z_RLE) ==
                          options.trialStrategies.end(),
                      effort == pngwriter::DefaultEffort || options.trialStrategies.empty())
                << effort;
            // The default keeps the fixed rule on a small picture.
            // (A large one of up to four chunks is written whole two ways.)
            const bool whole = large && effort == 2 && std::uint64_t{c.width + 1} * c.height <= 4 * options.chunkBytes;
            EXPECT_EQ(options.chunkTrials.candidates.size() >= 2, effort >= 3 || (effort == 2 && large && !whole))
                << effort;
            EXPECT_EQ(!options.otherWays.empty(), whole) << effort;
            // Written whole, by luminance alone at the default; else the
            // default's orders are the ones below.
            if (effort == pngwriter::DefaultEffort) {
                const std::vector<pngwriter::PaletteOrder> byDefault = pngwriter::DefaultOrdersFor(layout, scale);
                if (whole) {
                    EXPECT_EQ(byDefault, std::vector<pngwriter::PaletteOrder>{pngwriter::PaletteOrder::Luminance});
                } else {
                    EXPECT_EQ(byDefault, pngwriter::PaletteOrdersFor(scale, effort));
                }
            }
            // The fixed rules write a small picture's palette by frequency
            // and a large one's as the table has it; past them, each order
            // is tried, on a small picture at the best effort only.
            std::size_t orders = tiny ? 3 : 1;
            if (effort >= 2 && (tiny || large || effort == pngwriter::MaxEffort)) orders = tiny ? 5 : 4;
            EXPECT_EQ(pngwriter::PaletteOrdersFor(scale, effort).size(), orders) << effort;
        }
    }
}

// PCX_PNG_TRY, the knob for measuring other settings, replaces the filter
// rule and the deflate settings of the fixed rules (effort 1) of a picture
// past the tiny: each field where
// it belongs, and a malformed value changes nothing.
TEST(EffortTest, TheTuningVariableReplacesTheFilterAndDeflateSettings) {
    PngLayout layout = LayoutOf(Kind::Gray, 8, 1000, 1000);
    const pngwriter::Scale scale = pngwriter::ScaleOf(layout);
    ASSERT_EQ(scale, pngwriter::Scale::Large);
    ::unsetenv("PCX_PNG_TRY");
    const PngWriterOptions fixed = pngwriter::WriterOptionsFor(layout, scale, 1);

    struct Case {
        const char* value;
        FilterRule filter;
        int level;
        double retryBelow;
        std::vector<int> strategies;
    };
    const Case taken[] = {
        {"3,6,40,1,2", FilterRule::Up, 6, 0.40, {1, 2}},
        {"0,-1,0,3", FilterRule::Adaptive, -1, 0.0, {3}},
        {"5,9,100,0,1,2,3", FilterRule::Paeth, 9, 1.0, {0, 1, 2, 3}},
    };
    for (const Case& c : taken) {
        ::setenv("PCX_PNG_TRY", c.value, 1);
        const PngWriterOptions o = pngwriter::WriterOptionsFor(layout, scale, 1);
        EXPECT_EQ(o.filter, c.filter) << c.value;
        EXPECT_EQ(o.deflate.level, c.level) << c.value;
        EXPECT_DOUBLE_EQ(o.deflate.retryBelow, c.retryBelow) << c.value;
        EXPECT_EQ(o.deflate.strategies, c.strategies) << c.value;
        EXPECT_EQ(o.deflate.search.chain, 0) << c.value;  // the level's own search
    }
    for (const char* malformed : {"", "3,6,40", "9,6,40,1", "3,10,40,1", "3,-2,40,1", "3,6,-1,1", "3,6,40,4",
                                  "3,6,40,-1", "3,6,x,1", "3,,40,1"}) {
        ::setenv("PCX_PNG_TRY", malformed, 1);
        const PngWriterOptions o = pngwriter::WriterOptionsFor(layout, scale, 1);
        EXPECT_EQ(o.filter, fixed.filter) << '"' << malformed << '"';
        EXPECT_EQ(o.deflate.level, fixed.deflate.level) << '"' << malformed << '"';
        EXPECT_EQ(o.deflate.strategies, fixed.deflate.strategies) << '"' << malformed << '"';
        EXPECT_DOUBLE_EQ(o.deflate.retryBelow, fixed.deflate.retryBelow) << '"' << malformed << '"';
    }
    ::unsetenv("PCX_PNG_TRY");
}

}  // namespace
}  // namespace pngtest
