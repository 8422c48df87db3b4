#include "effort.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

namespace pngwriter {
namespace {

// Pictures of at most this many filtered bytes (the test fixtures, the
// smallest icons) cost little enough to be written every way. On 1000
// drawings of 64 x 48, every way up to 4096 pixels made the batch 0.7 s at
// 306 KB, up to 2 KiB 0.19 s at 318 KB, up to 1 KiB 0.10 s at 324 KB.
constexpr std::uint64_t TinyBytes = 1024;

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
    std::string item;
    std::istringstream list(text);
    bool good = true;
    while (good && std::getline(list, item, ',')) {
        char* end = nullptr;
        v.push_back(std::strtol(item.c_str(), &end, 10));
        good = !item.empty() && *end == '\0';
    }
    good = good && v.size() >= 4 && v[0] >= 0 && v[0] <= 5 && v[1] >= -1 && v[1] <= 9 && v[2] >= 0 &&
           std::all_of(v.begin() + 3, v.end(), [](long k) { return k >= 0 && k <= 3; });
    if (!good) return false;
    t->filter = static_cast<FilterRule>(v[0]);
    t->deflate.level = static_cast<int>(v[1]);
    t->deflate.retryBelow = static_cast<double>(v[2]) / 100.0;
    t->deflate.strategies.assign(v.begin() + 3, v.end());
    t->deflate.search = {};
    return true;
}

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

}  // namespace

Scale ScaleOf(const PngLayout& layout) {
    const std::uint64_t filtered = std::uint64_t{layout.RowBytes() + 1} * layout.height;
    if (filtered <= TinyBytes) return Scale::Tiny;
    return filtered <= PngWriterOptions{}.chunkBytes ? Scale::Small : Scale::Large;
}

std::vector<PaletteOrder> PaletteOrdersFor(Scale scale) {
    switch (scale) {
    case Scale::Tiny: return {PaletteOrder::FirstIndex, PaletteOrder::Frequency, PaletteOrder::Rgb};
    case Scale::Small: return {PaletteOrder::Frequency};
    case Scale::Large: break;
    }
    return {PaletteOrder::FirstIndex};
}

PngWriterOptions WriterOptionsFor(const PngLayout& layout, Scale scale) {
    PngWriterOptions options;
    const Tuning tuning = TuningFor(layout, scale);
    options.filter = tuning.filter;
    options.deflate = tuning.deflate;
    options.trials = scale == Scale::Tiny;
    // The trials ranked by a short search, only the winner at the longest:
    // a sixth of the time on 64 x 64 drawings, and not a byte more on any
    // test fixture.
    options.trialSearch = {8, 16, 32, 32};
    return options;
}

}  // namespace pngwriter
