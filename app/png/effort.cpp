#include "effort.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "deflater.h"
#include "trials.h"

namespace pngwriter {
namespace {

// Pictures of at most this many filtered bytes (the test fixtures, the
// smallest icons) cost little enough to be written every way. On 1000
// drawings of 64 x 48, every way up to 4096 pixels made the batch 0.7 s at
// 306 KB, up to 2 KiB 0.19 s at 318 KB, up to 1 KiB 0.10 s at 324 KB.
constexpr std::uint64_t TinyBytes = 1024;

// Pictures of at most this many filtered bytes take zlib's ways after
// libdeflate's whatever libdeflate made: there they cost next to nothing.
constexpr std::uint64_t ZlibTooUpTo = 4096;

// Past this many filtered bytes a small palette picture that libdeflate's
// first level leaves large takes its level 8 again, not zlib's longest
// search: lena7 of the real files (66,048 bytes of 2-bit rows) 21,966
// bytes by zlib in 15.1 ms of CPU, 21,712 by libdeflate's 8 in 6.7 ms;
// parrot (30,200 bytes) keeps zlib, 7,736 bytes against 7,818 by
// libdeflate's 8 (pnmtopng 7,811).
constexpr std::uint64_t ZlibFallbackUpTo = 32 * 1024;

// Deflate and filters as measured on the bench inputs.
struct Tuning {
    FilterRule filter;
    DeflateSettings deflate;
};

// PCX_PNG_TRY read into the tuning; false where it is unset or malformed.
bool TryFromEnvironment(Tuning* t) {
    const char* text = std::getenv("PCX_PNG_TRY");
    if (text == nullptr) return false;
    std::vector<long> v;
    bool good = true;
    // Comma-separated numbers, split by hand: a string stream would bring
    // the C++ locales into the program, and their set-up into every start.
    for (const char* at = text; good && *at != '\0';) {
        const char* comma = std::strchr(at, ',');
        const std::string item(at, comma != nullptr ? comma : at + std::strlen(at));
        at = comma != nullptr ? comma + 1 : at + item.size();
        char* end = nullptr;
        v.push_back(std::strtol(item.c_str(), &end, 10));
        good = !item.empty() && *end == '\0';
    }
    good = good && v.size() >= 4 && v[0] >= 0 && v[0] <= 6 && v[1] >= -1 && v[1] <= 9 && v[2] >= 0 &&
           std::all_of(v.begin() + 3, v.end(), [](long k) { return k >= 0 && k <= 3; });
    if (!good) return false;
    t->filter = static_cast<FilterRule>(v[0]);
    t->deflate.level = static_cast<int>(v[1]);
    t->deflate.retryBelow = static_cast<double>(v[2]) / 100.0;
    t->deflate.strategies.assign(v.begin() + 3, v.end());
    t->deflate.search = {};
    t->deflate.libdeflateLevel = 0;
    t->deflate.strategiesAbove = 0;
    t->deflate.libdeflateAgain = 0;
    return true;
}

// Effort 1: one rule per layout.
Tuning TuningFor(const PngLayout& layout, Scale scale) {
    Tuning t;
    if (scale == Scale::Small && layout.kind == PngLayout::Kind::Palette) {
        // Measured on a thousand small drawings (skies, hills, sprites,
        // text): behind a palette by frequency, the unfiltered indices at
        // level 9 came within 0.2 % of the smallest of every filter, order
        // and strategy, in one pass; a chain of 512 and matches of 130
        // halve the search for 0.5 % more.
        t.filter = FilterRule::None;
        t.deflate.level = 9;
        t.deflate.strategies = {Z_DEFAULT_STRATEGY};
        t.deflate.search = {32, 258, 130, 512};
        if (LibdeflateBuilt()) {
            // libdeflate's level 6 first: on the thousand drawings level 7
            // made the streams 2.9 % smaller for 1.5 times the deflate time
            // (about 640 bytes a millisecond), level 8 4.3 % more for 2.4
            // times level 7's (230 bytes a millisecond), where the deflate
            // was most of a one-worker batch (bench/README.md). zlib too
            // where libdeflate leaves an eighth of the rows or more (parrot
            // of the real files: zlib 7,535 bytes of stream, libdeflate
            // 7,721) and on pictures of at most 4 KiB (bpp8-indexed: 59
            // against 76), where it costs next to nothing.
            t.deflate.libdeflateLevel = 6;
            t.deflate.strategiesAbove = layout.FilteredBytes() <= ZlibTooUpTo ? 0.0 : 0.125;
        }
    } else if (layout.kind != PngLayout::Kind::Rgb && layout.depth == 1) {
        // Text and line art: the rows themselves, and matches of at least
        // five bytes, at the closest search.
        t.filter = FilterRule::None;
        t.deflate.level = 9;
        t.deflate.strategies = {Z_FILTERED};
    } else {
        // Runs first, which the filters make of smooth pictures; matches
        // too where runs already shrank the chunk well (flat areas, charts).
        t.filter = FilterRule::Adaptive;
        t.deflate.level = Z_DEFAULT_COMPRESSION;
        t.deflate.strategies = {Z_RLE, Z_DEFAULT_STRATEGY};
        t.deflate.retryBelow = 0.25;
    }
    TryFromEnvironment(&t);
    return t;
}

// Efforts 2 and up: the chunk judges its candidates.
void ChunkTrialsFor(const PngLayout& layout, Scale scale, int effort, PngWriterOptions* options) {
    ChunkTrials& trials = options->chunkTrials;
    const bool bilevel = layout.kind != PngLayout::Kind::Rgb && layout.depth == 1;
    if (effort == 2) {
        trials.candidates = {FilterRule::None, FilterRule::Adaptive, FilterRule::Entropy};
    } else {
        trials.candidates.assign(std::begin(AllFilterRules), std::end(AllFilterRules));
    }
    // A quick deflate ranks the filterings; run-length is the same at every
    // level. The winner gets the fixed rules' strategies at the final
    // level, the one that judged best first.
    trials.strategies = {Z_DEFAULT_STRATEGY, Z_RLE};
    // The judge runs at zlib's level 4 (on a sample at effort 2): level 1's
    // greedy matching took run-length for the better on dithered palette
    // pictures, where matching at the final level wins (lena3 of the real
    // files: 53,377 bytes judged at level 1, 48,801 at level 4, for 10 %
    // more CPU time on photo8).
    trials.judgeLevel = 4;
    trials.judgeBytes = effort == 2 ? 32 * 1024 : 0;

    trials.finalists = effort >= 4 ? 2 : 1;
    trials.parallel = effort >= 4 && WorthSharing(layout);
    trials.keepFixed = effort >= 3;
    DeflateSettings& deflate = options->deflate;
    if (bilevel) {
        deflate.strategies = {Z_FILTERED};
    } else if (scale == Scale::Small && layout.kind == PngLayout::Kind::Palette) {
        deflate.strategies = {Z_DEFAULT_STRATEGY, Z_RLE};
    } else {
        deflate.strategies = {Z_RLE, Z_DEFAULT_STRATEGY};
        deflate.retryBelow = 0.25;
    }
    if (effort >= 3) {
        deflate.level = 9;
        deflate.search = {};
        deflate.retryBelow = 1.0;
        if (!bilevel) deflate.strategies.push_back(Z_FILTERED);
    }
    if (effort >= 4 && LibdeflateBuilt()) {
        // libdeflate's near-optimal parsing: 3 to 14 % below zlib's 9 on
        // the same filtered rows, in about its time (bench/README.md), each
        // chunk written without a window. Its level 6 judges; where the
        // winner's stream is over a tenth of the chunk (photographs,
        // dithering) the judge is least sure and the best two are written
        // (lena2: 166,359 bytes with one, 163,609 with two); on the
        // flattest chunks level 12 is 11 % smaller than 11 (flat8), for
        // three times the time.
        trials.candidates.assign(std::begin(AllFilterRules), std::end(AllFilterRules));
        trials.judgeLibdeflate = 6;
        // zlib's run-length as a judge too, which is what that strategy
        // makes at every level: libdeflate's 6 ranked Average last on
        // tall8-64x32767, which Average and run-length made 756,047 bytes
        // against 761,067 (optipng -o2 759,649); Average won no other input.
        trials.alsoJudgedBy = {Z_RLE};
        // Judged on four pieces of 32 KiB where the chunk is larger: the
        // same bytes on dither8 and dither4 in 0.84 and 0.76 x the time,
        // planes4 0.14 % larger in 0.87 x.
        trials.judgeBytes = 128 * 1024;
        trials.keepFixed = false;
        trials.flatBelow = 0.01;
        trials.flatLevel = 12;
        // Where runs judged under 0.96 of libdeflate's 6 on a dense stream
        // (over 0.35 of the judged bytes: noisy photographs), libdeflate's
        // final level never won on the real files and the bench inputs: zlib's
        // runs alone. That skips 33 of 298 finals (lena 9 of 13, lena2 5 of
        // 5, tall8-64x32767 16 of 17) for 2 bytes (lena2); at 0.98 clown
        // (0.973) lost 1,128 bytes, at 0.3 of the bytes lena7 (0.315) 1,169.
        trials.runsBelow = 0.96;
        trials.runsDenseAbove = 0.35;
        // One finalist: with the run-length judge, a second where the
        // judge's winner was over a tenth of the chunk saved 91 bytes over
        // the real files and the bench inputs (Oregon 50, 24bit 41) for 22 %
        // more CPU time on the pictures of up to 1 MiB (24bit 95 ms against
        // 63); on every chunk it made dither8 1.6 times the time for not a
        // byte less, flat8 and planes4 twice for 0.19 and 0.26 % less.
        trials.finalists = 1;
        // Level 12 on a picture of one chunk (up to 128 KiB), for 5 to 20 %
        // more of the final's time: lena7 and lena8 of the real files
        // 396 bytes smaller, clown 59, lena9 60, parrot 15, CGA_BW 13.
        deflate.libdeflateLevel = scale == Scale::Large ? 11 : 12;
        // zlib's run-length as well, which libdeflate does not beat on
        // some photographs (marbles); on the smallest pictures its other
        // strategies too (bpp8-indexed: 196 bytes against 202), which were
        // 80 % of the time on lena7 (66 KB) and two thirds on CGA_TST1
        // (8 KB: 130 ms against 40, not a byte less).
        deflate.strategies = {Z_RLE};
        if (layout.FilteredBytes() <= ZlibTooUpTo) deflate.strategies = {Z_RLE, Z_DEFAULT_STRATEGY, Z_FILTERED};
    }
}

// The default effort's deflates for a picture written whole, chosen by
// measured gain per millisecond of CPU: a step (a level, a way) is kept
// where it saved at least 100 bytes a millisecond on the real files
// (bench/README.md).

// libdeflate alone at `level` (its lazy parsing at 7: a tenth of zlib's 9
// in time, and within 1 % of it on the real files' indices); zlib's 9 at
// the fixed rule's chain where the build has no libdeflate.
DeflateSettings ByLibdeflate(int level) {
    DeflateSettings s;
    s.level = 9;
    s.strategies = {Z_DEFAULT_STRATEGY};
    s.search = {32, 258, 130, 512};
    s.libdeflateLevel = LibdeflateBuilt() ? level : 0;
    // zlib only where libdeflate could not shrink the rows at all.
    s.strategiesAbove = 1.0;
    return s;
}

// zlib's run-length: the cheapest deflate there is, and the smallest on
// photographs behind a filter (lena8 of the real files, least entropy per
// row: 20,807 bytes in 0.5 ms; zlib's 9 with matches of five or more
// 21,215 in 58 ms).
DeflateSettings ByRuns() {
    DeflateSettings s;
    s.level = 9;
    s.strategies = {Z_RLE};
    return s;
}

// Pictures of a few chunks at the default effort, where zlib's closest
// search costs tens of milliseconds rather than seconds (the real files of
// bench/README.md; every bench input is larger but ramp8).
constexpr std::uint64_t MiddleBytes = 2u << 20;

// The judged share of a photograph's sample under which its matches pay
// for libdeflate. At zlib's 4 on the whole picture: thimbleweed and 24bit
// of the real files 0.16 and 0.13; lena and Oregon_Scientific (noise,
// where runs or zlib's matches of five win) 0.60 and 0.71.
constexpr double DenseBelow = 0.35;

// The share of the rows that runs may leave of a palette picture written
// whole for libdeflate to be tried after them (PaletteWrittenWhole).
constexpr double RunsLeftFor7 = 0.2;

// A palette picture of two to four chunks at the default effort: written
// whole, two ways.
bool PaletteWrittenWhole(const PngLayout& layout, Scale scale) {
    return layout.kind == PngLayout::Kind::Palette && layout.depth > 1 && scale == Scale::Large &&
           layout.FilteredBytes() <= 4 * std::uint64_t{PngWriterOptions{}.chunkBytes};
}

void MiddleSizedRules(const PngLayout& layout, PngWriterOptions* options) {
    const std::uint64_t filtered = layout.FilteredBytes();
    if (filtered > MiddleBytes || (layout.kind != PngLayout::Kind::Rgb && layout.depth == 1)) return;
    DeflateSettings& deflate = options->deflate;
    if (layout.kind == PngLayout::Kind::Rgb) {
        // Photographs: the judge (on a sample, at zlib's 4) picks between
        // matches of five bytes or more, as libpng and Pillow deflate
        // filtered rows, behind a chain of 256, and runs, and only that is
        // written: on noisy photographs runs are the smaller and a sixth of
        // the time (lena: 473,723 bytes by runs in 7 ms, 474,208 by
        // matches in 42 ms; Oregon_Scientific: 143,508 and 142,290, judged
        // 143,508 and 143,104). Not grey: GMARBLES (1419 x 1001) came out
        // 2.4 % larger by matches.
        deflate.level = 9;
        deflate.search = {32, 258, 128, 256};
        deflate.strategies = {Z_FILTERED, Z_RLE};
        deflate.retryBelow = 0;
        options->chunkTrials.strategies = {Z_FILTERED, Z_RLE};
        // Judged on 16 KiB, not 32: the judge was a fifth to a third of the
        // CPU time of these pictures (lena 10 of 32 ms, Oregon_Scientific
        // 5 of 24); on 16 KiB the real files' instructions went from 736 M
        // to 648 M over thimbleweed, 24bit, lena and Oregon_Scientific,
        // at 24bit 50,937 bytes (50,389 judged on 32 KiB; GraphicsMagick
        // 53,406) and lena 473,829 (473,800; 474,475), the others the
        // same. On 8 KiB Oregon_Scientific came out 143,528 (142,367) and
        // thimbleweed 176,050 (174,762), above GraphicsMagick's 142,465
        // and 175,100.
        options->chunkTrials.judgeBytes = 16 * 1024;
        // Where the judge shrank the sample below DenseBelow (smooth
        // photographs and drawings, where long matches pay), libdeflate's
        // 8 instead, each chunk on its own: thimbleweed 173,338 bytes by
        // zlib in 0.12 s of CPU, 174,762 by libdeflate's 8 in 0.05 s; 24bit
        // 51,744 in 0.065 s, 50,389 in 0.036 s. Level 8 over 7 saved 3,621
        // and 2,374 bytes for 23 and 21 ms (157 and 113 bytes a ms), 9 over
        // 8 531 and 866 bytes for 24 and 26 ms (22 and 33 a ms). In chunks
        // of 512 KiB, which the chunk's restart costs less on (thimbleweed:
        // 176,035 bytes in chunks of 128 KiB).
        options->chunkTrials.denseBelow = DenseBelow;
        options->chunkTrials.denseLevel = 8;
        options->chunkBytes = 512 * 1024;
        return;
    }
    if (PaletteWrittenWhole(layout, Scale::Large)) {
        // Indices of up to four chunks written whole two ways, the smaller
        // kept, in place of the chunk trials and zlib's 9 (16col, 4 bits:
        // 8,081 bytes by zlib's longest search behind the trials in 37 ms
        // of CPU, the rows as they are at libdeflate's 7 8,816 in 2 ms).
        // Runs behind the least sum without Average win on photographs
        // (lena2: 163,140 bytes in 3 ms, libdeflate's 7 on the rows
        // 178,118), libdeflate's 7 on drawings (256-palette: 19,048 bytes,
        // at 8 19,424). Not past four chunks: ramp8's long matches want
        // zlib's search (46,807 bytes this way, 38,256 by the chunk trials).
        options->chunkTrials = {};
        // Runs first, and libdeflate only where they left less than
        // RunsLeftFor7 of the rows: the real files' photographs, where runs
        // won, they left 0.28 to 0.62 (streams: lena10 36,659 bytes of
        // 131,584, lena3 48,652, lena2 163,140 of 262,656), the drawings,
        // where libdeflate's 7 won, 0.14 and 0.06 (256-palette 21,517 of
        // 153,908, libdeflate 18,914; 16col 11,217 of 190,532, 8,838).
        // libdeflate's pass was 2 to 4 ms of each photograph's 5 to 10.
        options->filter = FilterRule::SumWithoutAverage;
        options->deflate = ByRuns();
        options->otherWays = {{FilterRule::None, ByLibdeflate(7), RunsLeftFor7}};
        return;
    }
    if (layout.depth < 8) {
        // Packed indices gain most from the longest search (16col, 4 bits:
        // 9,538 bytes, 8,204 at level 9 for 18 ms more).
        deflate.level = 9;
        deflate.search = {};
        return;
    }
    if (layout.kind == PngLayout::Kind::Palette) {
        // Bytes of indices past four chunks: chunks of 64 KiB, each judged
        // on 8 KiB. At 128 KiB ramp8's three chunks of hills took 6 to 8 ms
        // each at zlib's 6 against under 1 ms for the sky, and the convert
        // waited 12 ms for them after its last row; in thirteen chunks its
        // workers share them: 38,314 bytes against 38,256 (ImageMagick
        // 47,875) in 0.77 to 0.86 x the time. The smaller judge chose the
        // same filterings there (38,314 at 8, 16 and 32 KiB) for a quarter
        // of the judging (bench/README.md).
        options->chunkBytes = 64 * 1024;
        options->chunkTrials.judgeBytes = 8 * 1024;
        // zlib's 6, but a match of 20 bytes taken without searching on:
        // ramp8 39,484 bytes in 0.93 x the time and 0.90 x the CPU (at 16
        // 40,700 in 0.90 x, at 32 38,599 in 0.97 x; zlib's 5, a quarter of
        // the chain, 44,019 in 0.90 x); optipng -o2 makes 38,740. Dithered
        // pictures of the kind come out 0.01 % larger (bench/README.md).
        deflate.search = {8, 16, 20, 128};
    }
}

// Palette pictures of one chunk at the default effort: past
// ZlibFallbackUpTo, libdeflate's 8 where the fixed rule would take zlib.
void SmallPaletteRules(const PngLayout& layout, PngWriterOptions* options) {
    if (layout.kind != PngLayout::Kind::Palette || !LibdeflateBuilt()) return;
    if (layout.FilteredBytes() > ZlibFallbackUpTo) options->deflate.libdeflateAgain = 8;
}

// Rows of one bit in one chunk at the default effort: libdeflate on the
// rows as they are, and the least entropy per row by runs, the smaller
// kept (lena9 of the real files, dithered: 9,404 bytes by zlib's 9 with
// matches of five or more in 32 ms, 9,427 by libdeflate's 8 in 2 ms,
// 9,267 by runs in 0.3 ms and the filter's 2).
void SmallBilevelRules(const PngLayout& layout, PngWriterOptions* options) {
    if (layout.kind == PngLayout::Kind::Rgb || layout.depth != 1) return;
    options->filter = FilterRule::None;
    options->deflate = ByLibdeflate(8);
    options->otherWays = {{FilterRule::Entropy, ByRuns()}};
}

}  // namespace

bool WorthSharing(const PngLayout& layout) {
    return layout.FilteredBytes() >= ShareFrom;
}

Scale ScaleOf(const PngLayout& layout) {
    const std::uint64_t filtered = layout.FilteredBytes();
    if (filtered <= TinyBytes) return Scale::Tiny;
    return filtered <= PngWriterOptions{}.chunkBytes ? Scale::Small : Scale::Large;
}

std::vector<PaletteOrder> PaletteOrdersFor(Scale scale, int effort) {
    if (effort <= 1) {
        switch (scale) {
        case Scale::Tiny: return {PaletteOrder::FirstIndex, PaletteOrder::Frequency, PaletteOrder::Rgb};
        case Scale::Small: return {PaletteOrder::Frequency};
        case Scale::Large: return {PaletteOrder::FirstIndex};
        }
    }
    // A small picture's orders judged by a quick deflate lost to the
    // frequency order on the batch's drawings: only the best effort tries
    // them, each written whole.
    if (effort <= 3 && scale == Scale::Small) return {PaletteOrder::Frequency};
    std::vector<PaletteOrder> all = {PaletteOrder::FirstIndex, PaletteOrder::Frequency, PaletteOrder::Luminance,
                                     PaletteOrder::Adjacency};
    if (scale == Scale::Tiny) all.push_back(PaletteOrder::Rgb);
    return all;
}

std::vector<PaletteOrder> DefaultOrdersFor(const PngLayout& layout, Scale scale) {
    // By luminance alone where the picture is written whole: judging the
    // four orders on the sample cost 7 ms a picture and chose worse on the
    // real files (lena3: 49,477 bytes as judged, 48,721 by luminance;
    // lena10 37,520 and 36,726; 256-palette 19,912 and 19,778; lena2 the
    // same 163,739; 16col 8,942 and 8,961, 3 bytes a millisecond).
    if (PaletteWrittenWhole(layout, scale)) return {PaletteOrder::Luminance};
    return PaletteOrdersFor(scale, DefaultEffort);
}

std::uint32_t SampleRows(const PngLayout& layout) {
    const std::size_t filteredRow = layout.RowBytes() + 1;
    // A quarter of a chunk: what a chunk's judge sees at the default.
    const std::size_t rows = std::max<std::size_t>(1, PngWriterOptions{}.chunkBytes / 4 / filteredRow);
    return static_cast<std::uint32_t>(std::min<std::size_t>(rows, layout.height));
}

PngWriterOptions WriterOptionsFor(const PngLayout& layout, Scale scale, int effort) {
    PngWriterOptions options;
    const Tuning tuning = TuningFor(layout, scale);
    options.filter = tuning.filter;
    options.deflate = tuning.deflate;
    // A small picture at effort 2 keeps the fixed rule, the smallest of
    // every way on the batch's drawings to 0.2 % in one pass: trials of its
    // filterings and palette orders made the batch 7 times the CPU time and
    // no smaller (bench/README.md).
    if (effort >= 3 || (effort == 2 && scale == Scale::Large)) ChunkTrialsFor(layout, scale, effort, &options);
    if (effort == DefaultEffort && scale == Scale::Large) MiddleSizedRules(layout, &options);
    if (effort == DefaultEffort && scale == Scale::Small) {
        SmallPaletteRules(layout, &options);
        SmallBilevelRules(layout, &options);
    }
    options.trials = scale == Scale::Tiny;
    if (effort <= 1) {
        options.trialRules = {FilterRule::Adaptive, FilterRule::None, FilterRule::Sub,
                              FilterRule::Up,       FilterRule::Average, FilterRule::Paeth};
    }
    // The trials ranked by a short search, only the winner at the longest:
    // a sixth of the time on 64 x 64 drawings, and not a byte more on any
    // test fixture. The best effort too, since its winner goes through
    // libdeflate as well: rose (38 x 48) in 15.5 ms against 27, no real
    // file larger, two fixtures a byte smaller.
    options.trialSearch = {8, 16, 32, 32};
    // Run-length never won a tiny picture's trials at the default (the real
    // files and the test fixtures): a quarter of the trials' time.
    if (effort == DefaultEffort) options.trialStrategies = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_FIXED};
    if (effort >= 4 && scale == Scale::Large && LibdeflateBuilt()) {
        // Chunks without a window: few on large pictures (flat8: 93,257
        // bytes in chunks of 128 KiB, 86,135 in chunks of 512 KiB), 16 on
        // the others, for the workers (ramp8: 0.17 s in 6 chunks, 0.09 s in
        // 12, 1.7 % larger). The size is the picture's, whatever the
        // workers.
        const std::uint64_t filtered = layout.FilteredBytes();
        options.chunkBytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(filtered / 16, 64 * 1024, 512 * 1024));
    }
    return options;
}

bool SearchesSmall(Scale scale, int effort, double alikeShare) {
    return scale == Scale::Small && effort == DefaultEffort && alikeShare < SearchBelow;
}

std::vector<PaletteOrder> SearchOrders() {
    // Frequency first, the fixed rule's; the table's own order and the
    // luminance order keep a photograph's neighbours near in number (clown
    // of the real files: 46,968 bytes by frequency, 43,935 in the table's
    // order; lena7: 21,966, 21,302 by luminance).
    return {PaletteOrder::Frequency, PaletteOrder::FirstIndex, PaletteOrder::Luminance};
}

PngWriterOptions SearchOptionsFor(const PngLayout& layout, PaletteOrder order, bool onlyOrder) {
    PngWriterOptions options = WriterOptionsFor(layout, Scale::Small, DefaultEffort);
    // zlib's closest search with matches of five bytes or more, which keeps
    // deflate from coding the filtered noise as short matches.
    DeflateSettings filtered;
    filtered.level = 9;
    filtered.strategies = {Z_FILTERED};
    if (layout.kind == PngLayout::Kind::Palette) {
        // Runs behind the least sum without Average: the least entropy per
        // row, a tenth of the filter's speed, saved 556 bytes over the
        // seven palette photographs of the real files that take such a way
        // for 18 ms of CPU (31 bytes a ms).
        if (onlyOrder) {
            options.otherWays = {{FilterRule::SumWithoutAverage, ByRuns()}};
        } else if (order != PaletteOrder::Frequency) {
            options.filter = FilterRule::SumWithoutAverage;
            options.deflate = ByRuns();
        } else if (LibdeflateBuilt()) {
            // The fixed rule's order at libdeflate's 8, zlib after it only
            // on the smallest pictures, as the fixed rule does: zlib's 9 at
            // a chain of 512 was 40 % of lena8's time and never won past
            // 4 KiB of the real files. Level 8 over 7 saved 256 bytes in
            // 1.3 ms on lena8 (200 a ms), 9 over 8 62 bytes (50 a ms).
            options.deflate.libdeflateLevel = 8;
            options.deflate.libdeflateAgain = 0;
            if (layout.FilteredBytes() > ZlibTooUpTo) options.deflate.strategiesAbove = 1.0;
        }
        return options;
    }
    // Pillow's way for grey and RGB (the least sum without Average, zlib's
    // level 6 with matches of five or more): marbles of the real files,
    // 31,436 bytes by the fixed rule, 31,291 this way (31,270 without pHYs,
    // Pillow's size); at level 9, 31,294.
    filtered.level = 6;
    options.otherWays = {{FilterRule::SumWithoutAverage, filtered}};
    return options;
}

bool OrdersJudgedFirst(Scale scale, int effort) {
    return scale == Scale::Small && effort >= 4 && LibdeflateBuilt();
}

std::vector<FilterRule> OrderJudgeRules(const PngLayout& layout) {
    // Up to 4 KiB every filtering, which costs next to nothing there
    // (bpp8-indexed of the real files: 196 bytes, 202 by these two).
    if (layout.FilteredBytes() <= ZlibTooUpTo) return {std::begin(AllFilterRules), std::end(AllFilterRules)};
    // On 205 of the batch's drawings and the small palette files of the
    // real files, None and the least entropy chose the same orders as all
    // seven filterings: the order written lost 184 bytes of 325,069 to the
    // smallest of the four written whole (None alone 2,043, the least
    // entropy alone 526), and none on the real files (lena7, lena8, clown,
    // CGA_RGBI, CGA_TST1). The seven judged on the order chosen picked one
    // of these two but on one drawing (Adaptive, 11 bytes of the judged
    // stream): these two are the chunk's trials. On larger pictures, whose
    // orders are judged on a sample before the chunks judge all seven,
    // they chose the orders the seven chose on every palette file of the
    // real files and the bench inputs past one chunk (256-palette, 16col,
    // lena2, lena3, lena6, lena10, ramp8, dither8, dither4, flat8, planes4)
    // for two sevenths of the judging (lena2: 17 to 23 ms of its best pass
    // of 38 to 48).
    return {FilterRule::None, FilterRule::Entropy};
}

std::vector<std::size_t> JudgeFiltering(const std::uint8_t* rows, const PngLayout& layout,
                                        const PngWriterOptions& options, FilterRule rule) {
    const ChunkTrials& trials = options.chunkTrials;
    RawBytes filtered(layout.FilteredBytes());
    FilterRows(rule, rows, layout.height, layout.RowBytes(), layout.FilterStride(), filtered.data());
    std::vector<std::size_t> sizes(JudgeStrategies(trials, options.deflate).size());
    RawBytes out;
    // One a thread, as the chunks' workers keep theirs: zlib set up afresh
    // for each of the 28 judges of bpp8-indexed of the real files (1.2 KiB)
    // made its convert 6.3 ms, against 3.7 ms.
    thread_local Deflater deflater;
    if (!JudgeFiltered(trials, filtered.data(), filtered.size(), &deflater, &out, sizes.data())) throw std::bad_alloc();
    return sizes;
}

PngWriterOptions AsJudged(PngWriterOptions options, const PngLayout& layout, FilterRule rule,
                          const std::vector<std::size_t>& judged) {
    const ChunkTrials trials = options.chunkTrials;
    options.chunkTrials = {};
    options.filter = rule;
    if (options.deflate.libdeflateLevel != 0 && LibdeflateBuilt()) {
        options.deflate = FinalistSettings(trials, options.deflate, judged.data(), layout.FilteredBytes());
    }
    return options;
}

std::size_t JudgeRows(const std::uint8_t* rows, std::uint32_t count, const PngLayout& layout,
                      const PngWriterOptions& options) {
    const std::size_t rowBytes = layout.RowBytes();
    if (!options.otherWays.empty()) {
        // Judged as the picture will be written: each way, the least kept.
        std::vector<PngWriterOptions::Way> ways = {{options.filter, options.deflate}};
        ways.insert(ways.end(), options.otherWays.begin(), options.otherWays.end());
        RawBytes filtered((rowBytes + 1) * count);
        RawBytes out;
        Deflater deflater;
        std::size_t least = 0;
        for (const PngWriterOptions::Way& way : ways) {
            if (way.madeBelow > 0 && least != 0 &&
                static_cast<double>(least) >= way.madeBelow * static_cast<double>(filtered.size())) {
                continue;
            }
            FilterRows(way.filter, rows, count, rowBytes, layout.FilterStride(), filtered.data());
            if (!deflater.CompressBest(way.deflate, nullptr, 0, filtered.data(), filtered.size(), true, &out, 0)) {
                throw std::bad_alloc();
            }
            if (least == 0 || out.size() < least) least = out.size();
        }
        return least;
    }
    // Judged as the chunks will judge their filterings.
    std::vector<FilterRule> rules = options.chunkTrials.candidates;
    std::vector<int> strategies = options.chunkTrials.strategies;
    int level = options.chunkTrials.judgeLevel;
    if (rules.size() < 2) {
        rules = {FilterRule::None, FilterRule::Adaptive};
        strategies = {Z_DEFAULT_STRATEGY};
        level = 1;
    }
    RawBytes filtered((rowBytes + 1) * count);
    RawBytes out;
    Deflater deflater;
    std::size_t least = 0;
    for (const FilterRule rule : rules) {
        FilterRows(rule, rows, count, rowBytes, layout.FilterStride(), filtered.data());
        for (const int strategy : strategies) {
            if (!deflater.Compress(level, strategy, {}, nullptr, 0, filtered.data(), filtered.size(), true, &out, 0)) {
                throw std::bad_alloc();
            }
            if (least == 0 || out.size() < least) least = out.size();
        }
    }
    return least;
}

}  // namespace pngwriter
