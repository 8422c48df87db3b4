// The trial search for small pictures: every filter rule and zlib strategy
// on the whole picture, the smallest stream kept.
#pragma once

#include <cstdint>

#include "deflater.h"
#include "layout.h"
#include "writer.h"

namespace pngwriter {

// Compresses the picture's rows (layout.height rows of layout.RowBytes(),
// unfiltered, one after another) with every rule and strategy (empty: all
// of them) into one raw deflate stream,
// ranked by `ranking` (chain 0: zlib's longest search) and the winner
// compressed again at the longest; with `libdeflate` (the writer's
// libdeflateLevel, where the build has it), the winner's filtering through
// libdeflate's highest level as well. Its Adler-32 of the filtered bytes in *adler.
// False when memory ran out.
bool CompressByTrial(const std::uint8_t* rows, const PngLayout& layout, const DeflateSettings::Search& ranking,
                     const std::vector<FilterRule>& rules, const std::vector<int>& strategies, bool libdeflate,
                     RawBytes* stream, std::uint32_t* adler);

// The rows compressed each way into one raw deflate stream, the smallest
// kept (the first of equals): its Adler-32 in *adler and the zlib header
// byte of its level in *header. With workers, the ways after the first on
// threads of their own (fewer where one cannot start). False when memory
// ran out.
bool CompressEachWay(const std::uint8_t* rows, const PngLayout& layout, const std::vector<PngWriterOptions::Way>& ways,
                     unsigned workers, const ThreadStarter& startThread, RawBytes* stream, std::uint32_t* adler,
                     std::uint8_t* header);

}  // namespace pngwriter
