// Pictures of a record file written as PNG: a failed write named against
// the output, the fixtures in their new depths against the references, and
// large and small pictures read by two decoders.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "pipeline/import.h"
#include "pipeline/render.h"
#include "png_chunks.h"
#include "support.h"

namespace apptest {
namespace {

using apptest::PrintTo;
using pcxapp::Failure;
using pcxapp::RenderOptions;
using pngtest::ParseChunks;

using pngtest::FullSink;

class PngRenderTest : public AppTest {};

TEST_F(PngRenderTest, AFailedWriteNamesTheOutput) {
    const std::string records = Put("p.rec", RecordFile({{Chunky(300, 200, Colors(256)), Pattern(300 * 200, 4)}}));
    // No room at all fails the writer's start, before any row.
    for (const std::size_t room : {std::size_t{0}, std::size_t{1000}}) {
        for (const bool fast : {false, true}) {
            FullSink sink(room);
            RenderOptions options;
            options.effort = fast ? 0 : pngwriter::DefaultEffort;
            Failure failure;
            EXPECT_FALSE(pcxapp::RenderPictureTo(records, 1, &sink, "out.png", options, &failure));
            EXPECT_EQ(failure.file, "out.png");
            EXPECT_EQ(failure.status, hostcore::StatusFileWrite);
            EXPECT_EQ(failure.text, std::string("cannot write the PNG: ") + std::strerror(ENOSPC))
                << room << (fast ? " fast" : "");
        }
    }
}

// A caller's own descriptor or stream gets the same PNG as a path does.
TEST_F(PngRenderTest, ADescriptorOrAStreamGetsTheSamePng) {
    const std::string records = Put("p.rec", RecordFile({{Chunky(700, 900, Colors(256)), Pattern(700 * 900, 3)}}));
    Failure failure;
    ASSERT_TRUE(pcxapp::RenderPicture(records, 1, Path("path.png"), &failure)) << failure.text;
    const Bytes expected = ReadWhole(Path("path.png"));
    ASSERT_GT(expected.size(), 512u * 1024) << "larger than the descriptor's buffer";
    {
        const int fd = ::open(Path("fd.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        pcxapp::FdSink sink(fd);
        EXPECT_TRUE(pcxapp::RenderPictureTo(records, 1, &sink, "fd.png", {}, &failure)) << failure.text;
        EXPECT_TRUE(sink.Flush());
        ::close(fd);
    }
    EXPECT_EQ(ReadWhole(Path("fd.png")), expected);
    std::FILE* stream = std::fopen(Path("stream.png").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    pcxapp::StdioSink sink(stream);
    EXPECT_TRUE(pcxapp::RenderPictureTo(records, 1, &sink, "stream.png", {}, &failure)) << failure.text;
    std::fclose(stream);
    EXPECT_EQ(ReadWhole(Path("stream.png")), expected);
}

// A picture that shows every colour in its first rows, so that the first
// pass stops there, and is damaged in its last segment: the second pass
// finds the damage, and no PNG is left.
TEST_F(PngRenderTest, DamageAfterTheFirstPassStoppedIsTheReadersError) {
    // Several segments each; the rows of the first are kept from pass to
    // pass, those of the second (past 2 MiB) read again from the file.
    const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{256, 1200}, {2400, 1000}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Bytes raster(std::size_t{width} * height);
        for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<std::uint8_t>(i % 251 + i / 997);
        const Bytes table = Colors(256);
        Bytes file = RecordFile({{Chunky(width, height, table), raster}});
        std::vector<hostcore::records::Item> items;
        {
            const std::string clean = Put("clean.rec", file);
            hostcore::records::ReadError error;
            items = ItemsOf(clean, &error);
            // Undamaged, every pixel comes out whichever way its rows came.
            Failure failure;
            ASSERT_TRUE(pcxapp::RenderPicture(clean, 1, Path("clean.png"), &failure, RenderOptions{})) << failure.text;
            const Png png = ReadPng(Path("clean.png"));
            ASSERT_TRUE(png.ok);
            Bytes expected;
            for (const std::uint8_t v : raster) expected.insert(expected.end(), table.begin() + 3 * v, table.begin() + 3 * v + 3);
            EXPECT_TRUE(png.rgb == expected);
            std::filesystem::remove(Path("clean.png"));
        }
        std::size_t lastSegment = 0;
        for (const auto& item : items) {
            if (item.kind == hostcore::records::ItemKind::Record && item.signature == hostcore::records::SignatureSegment) {
                lastSegment = static_cast<std::size_t>(item.offset);
            }
        }
        ASSERT_GT(lastSegment, 0u);
        // The coding byte of the segment's first row.
        file[lastSegment + hostcore::records::SegmentHeaderSize] = 9;
        const std::string records = Put("damaged.rec", file);
        for (const bool fast : {false, true}) {
            RenderOptions options;
            options.effort = fast ? 0 : pngwriter::DefaultEffort;
            Failure failure;
            EXPECT_FALSE(pcxapp::RenderPicture(records, 1, Path("out.png"), &failure, options));
            EXPECT_EQ(failure.status, hostcore::StatusRecordCorrupt) << failure.text;
            EXPECT_EQ(failure.file, records);
            EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
        }
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
        EXPECT_EQ(files, 2u);  // clean.rec, damaged.rec
    }
}

TEST_F(PngRenderTest, APicturesPaletteOrdersAreJudgedTheSameOnAnyThreads) {
    // Past four chunks of deflate (fewer are written whole, by luminance):
    // its palette orders are judged on a sample, the orders after the first
    // on threads where there are workers.
    const std::uint16_t width = 1000;
    const std::uint16_t height = 600;
    Bytes raster(std::size_t{width} * height);
    const Bytes grain = Pattern(raster.size(), 3);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        raster[i] = static_cast<std::uint8_t>((i % width) / 9 + (i / width) / 7 + (grain[i] & 7));
    }
    const std::string records = Put("picture.rec", RecordFile({{Chunky(width, height, Colors(256)), raster}}));
    auto render = [&](unsigned workers, pcxapp::ThreadStarter starter) {
        RenderOptions options;
        options.workers = workers;
        options.startThread = std::move(starter);
        Failure failure;
        EXPECT_TRUE(pcxapp::RenderPicture(records, 1, Path("out.png"), &failure, options)) << failure.text;
        return ReadWhole(Path("out.png"));
    };
    const Bytes png = render(0, {});
    EXPECT_EQ(render(3, {}), png);
    unsigned calls = 0;
    auto everyOther = [&calls](std::function<void()> body) {
        if (calls++ % 2 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    EXPECT_EQ(render(4, everyOther), png);
    EXPECT_GT(calls, 0u);
}

TEST_F(PngRenderTest, ProgressRisesToTheLastRow) {
    const std::string records = Put("p.rec", RecordFile({{Chunky(64, 2000, Colors(16)), Pattern(64 * 2000, 8)}}));
    for (const bool fast : {false, true}) {
        std::vector<std::uint64_t> seen;
        RenderOptions options;
        options.effort = fast ? 0 : pngwriter::DefaultEffort;
        options.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (done < total) {
                EXPECT_EQ(total, 2000u);
            }
            seen.push_back(done * 2000 / total);
        };
        Failure failure;
        ASSERT_TRUE(pcxapp::RenderPicture(records, 1, Path("out.png"), &failure, options)) << failure.text;
        ASSERT_GT(seen.size(), 10u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(seen.back(), 2000u);
    }
}

// What a progress line writes on standard error, caught in a file.
std::string ProgressShown(const std::function<void(const pcxapp::ProgressFunction&)>& calls,
                          std::chrono::milliseconds glimpse, const std::string& file) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(into, 0);
    ::dup2(into, STDERR_FILENO);
    ::close(into);
    calls(pcxapp::PngProgressLine("out.png", glimpse));
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    const Bytes shown = ReadWhole(file);
    return std::string(shown.begin(), shown.end());
}

TEST_F(PngRenderTest, TheProgressLineShowsAfterAGlimpseAndIsClearedAtTheEnd) {
    auto calls = [](const pcxapp::ProgressFunction& progress) {
        progress(3, 10);
        progress(4, 10);  // too soon after the last
        progress(10, 10);
    };
    EXPECT_EQ(ProgressShown(calls, std::chrono::milliseconds(0), Path("shown")),
              "\r\033[Kout.png: writing PNG 30%\r\033[K");
    // Writing that ends within the glimpse shows nothing, and clears nothing.
    EXPECT_EQ(ProgressShown(calls, std::chrono::hours(1), Path("shown")), "");
}

// The fixtures whose colours call for each new layout, written as the
// colours call for (not whichever layout a small picture comes out smallest
// in), against the references.
struct FixtureCase {
    const char* name;
    const char* file;
    std::vector<const char*> refs;
    int colorType;
    int bitDepth;
};

class FixtureDepthTest : public AppTest, public ::testing::WithParamInterface<FixtureCase> {};

const pcxapp::Filter& TheFilter() {
    static pcxapp::Filter filter = [] {
        ::setenv(pcxapp::FilterPathVariable, PCX_FILTER_FILE, 1);
        pcxapp::Filter f;
        Failure failure;
        EXPECT_TRUE(pcxapp::LoadFilter(&f, &failure)) << failure.file << ": " << failure.text;
        return f;
    }();
    return filter;
}

std::string FixturePath(const std::string& name) { return std::string(PCX_FIXTURES_DIR) + "/" + name; }

TEST_P(FixtureDepthTest, HasTheLayoutAndThePixelsOfTheReferences) {
    const FixtureCase& c = GetParam();
    pcxapp::ImportRequest request;
    request.inputs = {FixturePath(c.file)};
    request.output = Path("in.rec");
    request.quiet = true;
    Failure failure;
    ASSERT_TRUE(pcxapp::ImportAll(TheFilter(), request, &failure)) << failure.text;
    for (const bool tryLayouts : {false, true}) {
        RenderOptions options;
        options.tryLayouts = tryLayouts;
        ASSERT_TRUE(pcxapp::RenderPicture(Path("in.rec"), 1, Path("out.png"), &failure, options)) << failure.text;
        const Png png = ReadPng(Path("out.png"));
        ASSERT_TRUE(png.ok);
        if (!tryLayouts) {
            EXPECT_EQ(png.colorType, c.colorType);
            EXPECT_EQ(png.bitDepth, c.bitDepth);
        }
        for (const char* ref : c.refs) {
            const Pnm expected = ReadPnm(FixturePath(ref));
            ASSERT_TRUE(expected.ok) << ref;
            EXPECT_EQ(png.rgb, expected.rgb) << ref << (tryLayouts ? ", smallest layout" : "");
        }
    }
}

constexpr int Gray = 0;
constexpr int Rgb = 2;
constexpr int Palette = 3;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureDepthTest,
    ::testing::Values(
        FixtureCase{"TwoColours", "hand-v5-planes0-bits8-9x4.pcx", {"hand-v5-planes0-bits8-9x4.expected.ppm"}, Palette, 1},
        FixtureCase{"FourColours", "netpbm-packed2-13x7.pcx", {"netpbm-packed2-13x7.pcxtoppm.ppm"}, Palette, 2},
        FixtureCase{"FourColoursInTwoPlanes", "netpbm-planes2-13x7.pcx",
                    {"netpbm-planes2-13x7.pcxtoppm.ppm", "netpbm-planes2-13x7.pillow.ppm"}, Palette, 2},
        FixtureCase{"SixteenColours", "netpbm-planes4-33x9.pcx",
                    {"netpbm-planes4-33x9.pcxtoppm.ppm", "netpbm-planes4-33x9.pillow.ppm"}, Palette, 4},
        FixtureCase{"FiveOf256", "netpbm-8bit-few-13x7.pcx",
                    {"netpbm-8bit-few-13x7.pcxtoppm.ppm", "netpbm-8bit-few-13x7.pillow.ppm"}, Palette, 4},
        FixtureCase{"EightBitsThreeColours", "netpbm-8bit-three-13x7.pcx",
                    {"netpbm-8bit-three-13x7.pcxtoppm.ppm", "netpbm-8bit-three-13x7.pillow.ppm"}, Palette, 2},
        FixtureCase{"All256", "netpbm-8bit-70x12.pcx",
                    {"netpbm-8bit-70x12.pcxtoppm.ppm", "netpbm-8bit-70x12.pillow.ppm"}, Palette, 8},
        FixtureCase{"Bilevel", "netpbm-bilevel-pbm-33x9.pcx",
                    {"netpbm-bilevel-pbm-33x9.pcxtoppm.ppm", "netpbm-bilevel-pbm-33x9.pillow.ppm"}, Gray, 1},
        FixtureCase{"AllGreyTable", "pillow-grey-16x5.pcx",
                    {"pillow-grey-16x5.pcxtoppm.ppm", "pillow-grey-16x5.pillow.ppm"}, Gray, 8},
        FixtureCase{"FourteenPlanes", "hand-v5-planes14x1-16x4.pcx", {"hand-v5-planes14x1-16x4.expected.ppm"}, Palette, 8}),
    ByName());

// An interpreter that has Pillow, or "".
std::string PillowPython() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import PIL' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return "";
}

struct ReadCase {
    const char* name;
    Format format;
    Bytes raster;
    int colorType = -1;  // above effort 0; -1: not checked
    int bitDepth = 0;
};

// Each picture at every effort: libpng and Pillow read the same pixels,
// which are the picture's, and the bytes are those of one thread alone.
// folder ends in a slash.
void ExpectTheSameInLibpngAndPillow(const std::string& python, const ReadCase& c, const std::string& folder,
                                    bool severalIdats) {
    SCOPED_TRACE(c.name);
    auto path = [&](const char* name) { return folder + name; };
    const std::string records = path("pictures.rec");
    {
        const Bytes file = RecordFile({{c.format, c.raster}});
        std::FILE* f = std::fopen(records.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    const Decoded d = DecodePicture(records, 0);
    ASSERT_TRUE(d.ok);
    Bytes rgb;
    for (const std::uint32_t i : d.indices) {
        if (c.format.colorKind == 1) {
            rgb.insert(rgb.end(), 3, i != 0 ? 255 : 0);
        } else {
            rgb.insert(rgb.end(), d.colors.begin() + 3 * i, d.colors.begin() + 3 * i + 3);
        }
    }
    std::size_t defaultBytes = 0;
    for (int effort = 0; effort <= pngwriter::MaxEffort; ++effort) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        Failure failure;
        RenderOptions options;
        options.effort = effort;
        options.workers = 4;
        ASSERT_TRUE(pcxapp::RenderPicture(records, 1, path("picture.png"), &failure, options)) << failure.text;
        const Png png = ReadPng(path("picture.png"));
        ASSERT_TRUE(png.ok);
        if (effort > 0 && c.colorType >= 0) {
            EXPECT_EQ(png.colorType, c.colorType);
            EXPECT_EQ(png.bitDepth, c.bitDepth);
        }
        if (severalIdats) {
            // The noise's stream takes several IDATs, which the readers join.
            ASSERT_GT(ParseChunks(ReadWhole(path("picture.png"))).idatCount, 3u);
        }
        const std::string command = python +
                                    " -c 'import sys; from PIL import Image; "
                                    "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' '" +
                                    path("picture.png") + "' '" + path("pillow.rgb") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(ReadWhole(path("pillow.rgb")), png.rgb);
        // And both are the picture.
        EXPECT_EQ(png.rgb, rgb);
        // The best effort is never larger than the default.
        const std::size_t bytes = ReadWhole(path("picture.png")).size();
        if (effort == pngwriter::DefaultEffort) defaultBytes = bytes;
        if (effort == pngwriter::MaxEffort) {
            EXPECT_LE(bytes, defaultBytes);
        }
        if (effort != pngwriter::DefaultEffort && effort != pngwriter::MaxEffort) continue;
        // The same bytes on the calling thread alone.
        options.workers = 0;
        ASSERT_TRUE(pcxapp::RenderPicture(records, 1, path("alone.png"), &failure, options)) << failure.text;
        EXPECT_EQ(ReadWhole(path("alone.png")), ReadWhole(path("picture.png")));
        if (effort != pngwriter::MaxEffort) continue;
        // And on three workers of which every other fails to start, at every
        // level: the ways made at once and the chunks' trials.
        std::atomic<unsigned> calls{0};
        options.workers = 3;
        options.startThread = [&calls](std::function<void()> body) {
            if (calls++ % 2 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        ASSERT_TRUE(pcxapp::RenderPicture(records, 1, path("some.png"), &failure, options)) << failure.text;
        EXPECT_EQ(ReadWhole(path("some.png")), ReadWhole(path("picture.png")));
    }
}

// Large pictures, in several chunks on several workers.
TEST_F(PngRenderTest, LargePicturesReadTheSameInLibpngAndPillow) {
    const std::string python = PillowPython();
    if (python.empty()) GTEST_SKIP() << "no Python with Pillow (apt-get install python3-pil)";
    const std::uint16_t w = 1500;
    const std::uint16_t h = 900;
    Bytes smooth(std::size_t{w} * h);
    const Bytes grain = Pattern(smooth.size(), 5);
    for (std::size_t i = 0; i < smooth.size(); ++i) {
        smooth[i] = static_cast<std::uint8_t>((i % w) / 7 + (i / w) / 5 + (grain[i] & 3));
    }
    Bytes greys;
    for (unsigned i = 0; i < 256; ++i) greys.insert(greys.end(), 3, static_cast<std::uint8_t>(i));
    const std::uint16_t textWidth = 6000;  // wide enough for several chunks
    Bytes text(std::size_t{textWidth} / 8 * h);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = (i / 190) % 3 == 0 ? grain[i] : 0;
    const ReadCase cases[] = {
        {"palette", Chunky(w, h, Colors(256)), smooth},
        {"grey", Chunky(w, h, greys), smooth},
        {"bilevel", Bilevel(textWidth, h), text},
        {"rgb", Planar(w / 2, h, 14, Colors(16384)), Pattern(std::size_t{14} * ((w / 2 + 15) / 16 * 2) * h, 6)},
        // Of a few chunks, with rules of their own at the default effort.
        {"palette-few-chunks", Chunky(500, 400, Colors(256)), Bytes(smooth.begin(), smooth.begin() + 500 * 400)},
        {"planes-few-chunks", Planar(872, 436, 4, Colors(16)), Pattern(std::size_t{4} * 110 * 436, 7)},
    };
    for (const ReadCase& c : cases) ExpectTheSameInLibpngAndPillow(python, c, Path(""), std::string(c.name) == "rgb");
}

// Pictures of one chunk, each of the layouts and depths the colours allow,
// drawings that keep the fixed rule and photographs the small-picture
// search writes several ways (palette orders, filters).
TEST_F(PngRenderTest, SmallPicturesReadTheSameInLibpngAndPillow) {
    const std::string python = PillowPython();
    if (python.empty()) GTEST_SKIP() << "no Python with Pillow (apt-get install python3-pil)";
    const std::uint16_t w = 160;
    const std::uint16_t h = 100;
    const Bytes grain = Pattern(std::size_t{w} * h, 9);
    auto photo = [&](unsigned levels) {
        Bytes b(grain.size());
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(((i % w) / 3 + (i / w) / 2 + (grain[i] & 7)) % levels);
        }
        return b;
    };
    Bytes drawing(grain.size());
    for (std::size_t i = 0; i < drawing.size(); ++i) {
        drawing[i] = static_cast<std::uint8_t>((i % w) / 40 * 3 + (i / w) / 25);
    }
    Bytes greys;
    for (unsigned i = 0; i < 256; ++i) greys.insert(greys.end(), 3, static_cast<std::uint8_t>(i));
    const std::size_t planeRow = (w + 15) / 16 * 2;
    const ReadCase cases[] = {
        {"photo-palette-8", Chunky(w, h, Colors(256)), photo(256), Palette, 8},
        {"photo-palette-4", Chunky(w, h, Colors(256)), photo(16), Palette, 4},
        {"photo-palette-2", Chunky(w, h, Colors(256)), photo(4), Palette, 2},
        {"photo-palette-1", Chunky(w, h, Colors(256)), photo(2), Palette, 1},
        {"photo-grey", Chunky(w, h, greys), photo(256), Gray, 8},
        {"photo-grey-4", Chunky(w, h, greys), [&] {
             Bytes b = photo(16);
             for (std::uint8_t& v : b) v = static_cast<std::uint8_t>(v * 17);
             return b;
         }(), Gray, 4},
        {"photo-planes", Planar(w, h, 4, Colors(16)), Pattern(4 * planeRow * h, 3), Palette, 4},
        {"photo-rgb", Planar(w / 2, h, 14, Colors(16384)), Pattern(std::size_t{14} * ((w / 2 + 15) / 16 * 2) * h, 4),
         Rgb, 8},
        {"drawing-palette", Chunky(w, h, Colors(256)), drawing, Palette, 4},
    };
    for (const ReadCase& c : cases) ExpectTheSameInLibpngAndPillow(python, c, Path(""), false);
}

// A private record file handed over open (a batch worker's file in memory)
// is the file written and read, never whatever its name leads to; used again
// for a smaller picture it holds only that one.
TEST_F(PngRenderTest, AnOpenPrivateRecordFileIsWrittenAndReadThroughItsDescriptor) {
    const int memory = ::memfd_create("records", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    const std::string decoy = Put("decoy.rec", Bytes{'n', 'o', 't', ' ', 'r', 'e', 'c', 'o', 'r', 'd', 's'});
    const Bytes decoyBytes = ReadWhole(decoy);
    for (const char* file : {"netpbm-8bit-70x12.pcx", "hand-v0-bilevel-13x7.pcx"}) {
        Failure failure;
        pcxapp::ImportRequest byName;
        byName.inputs = {FixturePath(file)};
        byName.output = Path("named.rec");
        byName.quiet = true;
        ASSERT_TRUE(pcxapp::ImportAll(TheFilter(), byName, &failure)) << failure.text;
        ASSERT_TRUE(pcxapp::RenderPicture(Path("named.rec"), 1, Path("named.png"), &failure)) << failure.text;

        pcxapp::ImportRequest open = byName;
        open.output = decoy;
        open.privateOutput = true;
        open.outputFd = memory;
        ASSERT_TRUE(pcxapp::ImportAll(TheFilter(), open, &failure)) << failure.text;
        EXPECT_EQ(ReadWhole(decoy), decoyBytes) << file;
        const Bytes records = ReadWhole(Path("named.rec"));
        Bytes held(records.size() + 1);
        EXPECT_EQ(::pread(memory, held.data(), held.size(), 0), static_cast<ssize_t>(records.size())) << file;
        held.resize(records.size());
        EXPECT_EQ(held, records) << file;

        RenderOptions options;
        options.recordsFd = memory;
        const int png = ::open(Path("open.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(png, 0);
        pcxapp::FdSink sink(png);
        EXPECT_TRUE(pcxapp::RenderPictureTo(decoy, 1, &sink, "open.png", options, &failure)) << failure.text;
        EXPECT_TRUE(sink.Flush());
        ::close(png);
        EXPECT_EQ(ReadWhole(Path("open.png")), ReadWhole(Path("named.png"))) << file;
    }
    EXPECT_EQ(::fcntl(memory, F_GETFD), FD_CLOEXEC) << "the descriptor stays the caller's";
    ::close(memory);
}

}  // namespace
}  // namespace apptest
