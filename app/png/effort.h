// How hard the writer tries on a picture, decided here and nowhere else:
// from the effort asked for and the picture's size, which palette orders
// are tried, whether every filter and strategy is tried on the whole
// picture, which candidate filterings each chunk judges, and the deflate
// settings of the rows. The rules are those measured on the bench inputs
// and the real files of bench/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layout.h"
#include "writer.h"

namespace pngwriter {

// 0: one pass of libpng (the caller's --fast, not this writer); 1: the
// fixed rules, one filtering per layout; 2: each chunk judges None, the
// least sum and the least entropy, a palette picture its palette orders,
// pictures of up to 2 MiB cheaper ways measured on real pictures; 3: every
// filter and strategy judged on the whole chunk, the winner at zlib's
// level 9; 4: every palette order, and each chunk's
// filterings judged by libdeflate, the winner at its near-optimal levels
// (without a window: the chunks are larger) and at zlib's run-length, the
// smaller kept; without libdeflate in the build, as 3 with the best two
// filterings at level 9.
inline constexpr int MinEffort = 0;
inline constexpr int MaxEffort = 4;
inline constexpr int DefaultEffort = 2;

// Whether the best effort spreads its trials and ways over threads: on
// pictures of fewer filtered bytes than ShareFrom they cost less than the
// threads (a 32 x 32 palette picture: 7 ms on one thread, 9 ms on eight;
// CGA_RGBI of the real files, 16 KB: 48 ms, 18 ms).
inline constexpr std::uint64_t ShareFrom = 12 * 1024;
bool WorthSharing(const PngLayout& layout);

// How big a picture is, for how hard the writer tries.
enum class Scale : std::uint8_t {
    Tiny,   // every way tried, the smallest kept
    Small,  // fits one chunk of deflate
    Large,
};

Scale ScaleOf(const PngLayout& layout);

// The palette in the order of first indices keeps what order the table had
// (a ramp filters well); by frequency, the commonest colours get the small
// numbers, which deflate codes best on small pictures; by luminance, a
// photograph's neighbours get near numbers; by adjacency, each colour is
// followed by the one that most often stands beside it. On a tiny picture,
// a table can cost more than it saves: Rgb writes the colours themselves.
enum class PaletteOrder : std::uint8_t { FirstIndex, Frequency, Luminance, Adjacency, Rgb };

// The orders a palette picture is tried in. A tiny picture is written in
// each and the smallest kept; a larger one has each judged on a sample of
// its first rows (JudgeRows) and is written in the best.
std::vector<PaletteOrder> PaletteOrdersFor(Scale scale, int effort);

// The orders of a palette picture of this layout at the default effort:
// those of PaletteOrdersFor, but one where the picture is written whole.
std::vector<PaletteOrder> DefaultOrdersFor(const PngLayout& layout, Scale scale);

// Rows of the sample the palette orders are judged on: about a quarter of
// a chunk.
std::uint32_t SampleRows(const PngLayout& layout);

// The writer's options for a picture of this layout and scale, the workers
// and their starter left as they are. PCX_PNG_TRY, a knob for measuring
// others, replaces the filter and deflate settings of every picture past
// the tiny at effort 1: "FILTER,LEVEL,RETRY,STRATEGY..." with the filter
// rule 0 to 6 (Adaptive, None, Sub, Up, Average, Paeth, Entropy), the zlib
// level -1 to 9, the percentage of the chunk under which the later
// strategies are tried, and zlib strategies 0 to 3; a malformed value is
// ignored.
PngWriterOptions WriterOptionsFor(const PngLayout& layout, Scale scale, int effort);

// The small-picture search of the default effort. A drawing (most pixels
// like their left neighbours) keeps the fixed rule: on the batch's
// drawings every other way was larger or saved under 1.5 % for several
// times the CPU time. A photograph or a dithered picture of one chunk
// (fewer alike than SearchBelow) is written several ways, the smallest
// kept: up to 6.5 % less on the real files, for a few milliseconds each.
inline constexpr double SearchBelow = 0.9;
bool SearchesSmall(Scale scale, int effort, double alikeShare);

// Of the pixels looked at, how many are the colour of their left neighbour.
struct Alike {
    std::uint64_t alike = 0;
    std::uint64_t compared = 0;
    double Share() const { return compared == 0 ? 1.0 : static_cast<double>(alike) / static_cast<double>(compared); }
};

// The palette orders the search writes, each whole; the first is the fixed
// rule's.
std::vector<PaletteOrder> SearchOrders();

// The writer's options for the search: a palette in the fixed rule's order
// is written as that rule says (at libdeflate's 8 where the build has it),
// in another order by zlib's runs behind the least sum without Average,
// and both where the order is the only one tried (true colour of few
// colours, in the order of first use); grey and RGB rows the fixed rule's
// way and the others of otherWays, in one writer.
PngWriterOptions SearchOptionsFor(const PngLayout& layout, PaletteOrder order, bool onlyOrder = false);

// Whether a palette picture's orders are judged before any is written and
// only the best is written (the best effort's pictures of one chunk): each
// order by the chunk trials' judge of the filterings of OrderJudgeRules, the
// winner written as the chunk trials would write it, without judging again.
bool OrdersJudgedFirst(Scale scale, int effort);
// The filterings the best effort judges palette orders by, on pictures of
// one chunk and (with JudgeRows) on the sample of larger ones.
std::vector<FilterRule> OrderJudgeRules(const PngLayout& layout);

// What the chunk trials' judge makes of a picture of one chunk (its rows
// unfiltered, one after another) filtered by `rule`: a size for each of its
// ways.
std::vector<std::size_t> JudgeFiltering(const std::uint8_t* rows, const PngLayout& layout,
                                        const PngWriterOptions& options, FilterRule rule);

// The options of one chunk's trials that write the picture as they would
// where their judge chose `rule` at `judged` (its sizes of JudgeFiltering),
// without judging again: the same bytes.
PngWriterOptions AsJudged(PngWriterOptions options, const PngLayout& layout, FilterRule rule,
                          const std::vector<std::size_t>& judged);

// What the chunk trials' judge makes of `count` rows of the layout
// (unfiltered, one after another): the least bytes over their candidate
// filterings and strategies, as the chunks will judge them. For comparing
// palette orders.
std::size_t JudgeRows(const std::uint8_t* rows, std::uint32_t count, const PngLayout& layout,
                      const PngWriterOptions& options);

}  // namespace pngwriter
