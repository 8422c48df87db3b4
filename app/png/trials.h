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

// The ways the chunk trials' judge compresses each filtering: by libdeflate
// (its size first) and zlib's strategies of alsoJudgedBy, or zlib's
// strategies of trials.strategies alone. The strategy of each, libdeflate's
// the final settings' first.
std::vector<int> JudgeStrategies(const ChunkTrials& trials, const DeflateSettings& deflate);

// What the judge makes of `bytes` filtered bytes: one size a way of
// JudgeStrategies, into sizes. False when memory ran out.
bool JudgeFiltered(const ChunkTrials& trials, const std::uint8_t* data, std::size_t bytes, Deflater* deflater,
                   RawBytes* scratch, std::size_t* sizes);

// The final settings of a finalist written without a window by libdeflate
// (`settings`, the writer's with the judged strategy first), from the judge's
// sizes of its filtering (a way of JudgeStrategies each) on judgedBytes: the
// flattest at flatLevel, the noisiest by zlib's strategies alone.
DeflateSettings FinalistSettings(const ChunkTrials& trials, DeflateSettings settings, const std::size_t* sizes,
                                 std::size_t judgedBytes);

}  // namespace pngwriter
