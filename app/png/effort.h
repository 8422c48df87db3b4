// How hard the writer tries on a picture, decided here and nowhere else:
// by its size, which palette orders are written, whether every filter and
// strategy is tried, and which filter and deflate settings the rows get.
// The rules are those measured on the bench inputs (bench/README.md).
#pragma once

#include <cstdint>
#include <vector>

#include "layout.h"
#include "writer.h"

namespace pngwriter {

// How big a picture is, for how hard the writer tries.
enum class Scale : std::uint8_t {
    Tiny,   // every way tried, the smallest kept
    Small,  // fits one chunk of deflate: one pass at the closest search
    Large,
};

Scale ScaleOf(const PngLayout& layout);

// The palette in the order of first indices keeps what order the table had
// (a ramp filters well); by frequency, the commonest colours get the small
// numbers, which deflate codes best on small pictures. On a tiny picture, a
// table can cost more than it saves: Rgb writes the colours themselves.
enum class PaletteOrder : std::uint8_t { FirstIndex, Frequency, Rgb };

// The orders a palette picture is written in, the smallest kept where
// there are several.
std::vector<PaletteOrder> PaletteOrdersFor(Scale scale);

// The writer's options for a picture of this layout and scale, the workers
// and their starter left as they are. PCX_PNG_TRY, a knob for measuring
// others, replaces the filter and deflate settings of every picture past
// the tiny: "FILTER,LEVEL,RETRY,STRATEGY..." with the filter rule 0 to 5
// (Adaptive, None, Sub, Up, Average, Paeth), the zlib level -1 to 9, the
// percentage of the chunk under which the later strategies are tried, and
// zlib strategies 0 to 3; a malformed value is ignored.
PngWriterOptions WriterOptionsFor(const PngLayout& layout, Scale scale);

}  // namespace pngwriter
