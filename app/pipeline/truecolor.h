// True-colour PCX files (3 planes of 8 bits, or 4 with alpha) straight to
// PNG, without the filter, which refuses them: the header's rules and the
// run-length code are pcx_format's, the PNG the same writer's as a
// picture's. Two passes over the file, the first for the colours used, so
// that few colours become a palette and greys grey; a few buffers of rows in
// memory, whatever the picture's size.
#pragma once

#include <cstdint>
#include <string>

#include "pcx/format.h"
#include "pipeline/render.h"

namespace pcxapp {

// What convert takes from a PCX header before it converts: which way the
// file goes, and the resolution it writes as pHYs (0: none).
struct ConvertPlan {
    bool trueColor = false;
    std::uint16_t dpiX = 0;
    std::uint16_t dpiY = 0;
};
ConvertPlan PlanConversion(const PcxHeader& header);
// Whether the header's resolution is one to print by: set, square, of 50 to
// 600 dots per inch, and not the picture's own size; screen modes and sizes
// stored there are not written as pHYs.
bool PrintedResolution(const PcxHeader& header);

// Converts a file that PlanConversion sends the true-colour way into the
// sink; `input` and `output` name them in failures. After a failure the
// sink may hold part of a PNG.
bool ConvertTrueColorTo(const std::string& input, ByteSink* sink, const std::string& output,
                        const RenderOptions& options, Failure* failure);

// The same into the PNG file `png` ("-": standard output), whole or not at
// all.
bool ConvertTrueColor(const std::string& input, const std::string& png, Failure* failure,
                      const RenderOptions& options = {});

}  // namespace pcxapp
