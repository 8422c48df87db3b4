// PNG written from rows, as small as the colours allow: the layout chosen
// from the colours the picture uses (layout.h), a filter chosen per row
// (filters.h), and deflate spread over worker threads in chunks that join
// into one zlib stream (pool.h). How hard it tries on a picture is decided
// in one place, effort.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "errors.h"
#include "filters.h"
#include "layout.h"
#include "sinks.h"

namespace pngwriter {

struct DeflateSettings {
    int level = 9;
    // zlib strategies tried in turn on each chunk, the smallest result kept;
    // the filtered bytes are the same whichever wins.
    std::vector<int> strategies = {0};
    // The strategies after the first are tried only where the first made
    // the chunk smaller than this fraction of it.
    double retryBelow = 1.0;
    // zlib's search (deflateTune) in place of the level's own; chain 0: the
    // level's.
    struct Search {
        int good = 0;
        int lazy = 0;
        int nice = 0;
        int chain = 0;
    } search;
    // 1 to 12: libdeflate at that level first, where the build has it
    // (LibdeflateBuilt), then the strategies, each chunk without the window
    // of the one before; 0: zlib alone.
    int libdeflateLevel = 0;
    // With libdeflate: the strategies are tried too only where its stream
    // is at least this fraction of the data; 0: always.
    double strategiesAbove = 0;
    // 1 to 12: where they would be tried, libdeflate at this level in their
    // place, the smaller stream kept; 0: the strategies.
    int libdeflateAgain = 0;
};

// Whether this build has libdeflate: without it, libdeflateLevel is
// ignored.
bool LibdeflateBuilt();

// Starts a worker thread; throws (std::system_error, as std::thread does)
// when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Each chunk filtered by every candidate rule and each filtering judged
// by a cheap deflate (every strategy listed, at the judge's level, on a
// sample of judgeBytes spread over the chunk); the best `finalists` are
// compressed with the writer's deflate settings, the strategy that judged
// best first, and the smallest kept. The choice is the chunk's own: the
// bytes do not depend on the workers.
struct ChunkTrials {
    std::vector<FilterRule> candidates;  // fewer than two: no trials
    std::vector<int> strategies = {0};
    int judgeLevel = 1;
    // 1 to 12: the judge is libdeflate at that level (where the build has
    // it), with no strategies, and zlib at judgeLevel by each strategy of
    // alsoJudgedBy; 0: zlib at judgeLevel.
    int judgeLibdeflate = 0;
    std::vector<int> alsoJudgedBy;
    // Where the judged stream of the winner is under this fraction of the
    // chunk, libdeflate at flatLevel in place of the settings' level: on
    // the flattest pictures the longest matches pay for their time.
    double flatBelow = 0;
    int flatLevel = 0;
    // Where zlib's first strategy of alsoJudgedBy judged the winner under
    // runsBelow of libdeflate's size and the stream is over runsDenseAbove
    // of the chunk (noisy photographs, where runs beat matches), the
    // strategies alone, without libdeflate's final level; 0: never.
    double runsBelow = 0;
    double runsDenseAbove = 0;
    // Where the judged winner's stream is under this fraction of the chunk
    // (the matches pay), libdeflate at denseLevel alone, without the window,
    // in place of zlib's strategies behind it (where the build has it).
    double denseBelow = 0;
    int denseLevel = 0;
    std::size_t judgeBytes = 0;  // 0: the whole chunk
    unsigned finalists = 1;
    // The writer's own filter among the finalists whatever the judge says,
    // so that the trials never lose to the fixed rule by a misjudgement.
    bool keepFixed = false;
    // Each candidate's judging and each finalist's deflate a job of its own
    // for any worker, so that a picture of one chunk is spread over them as
    // well; the bytes are the same.
    bool parallel = false;
};

struct PngWriterOptions {
    FilterRule filter = FilterRule::Adaptive;  // without chunk trials
    DeflateSettings deflate;  // without chunk trials; with them, the final level and search
    ChunkTrials chunkTrials;
    unsigned workers = 0;              // deflate threads besides the caller; 0: none
    std::size_t chunkBytes = 128 * 1024;  // about this many filtered bytes per chunk of deflate
    // The whole picture kept in memory and compressed every way, the
    // smallest kept (trials.h): for pictures small enough that this costs
    // little, which effort.h decides.
    bool trials = false;
    // The search those trials are ranked by; the winner is then compressed
    // at zlib's longest. Chain 0: every trial at the longest.
    DeflateSettings::Search trialSearch;
    // The rules the trials try; empty: every rule.
    std::vector<FilterRule> trialRules;
    // The zlib strategies the trials try; empty: all four.
    std::vector<int> trialStrategies;
    // Other ways of writing the whole picture besides filter and deflate
    // above: with any (and no trials), the rows are kept, compressed each
    // way, and the smallest kept, in one IDAT (effort.h's small-picture
    // search).
    struct Way {
        FilterRule filter = FilterRule::Adaptive;
        DeflateSettings deflate;
        // Above 0: this way counts only where the smallest stream of the
        // ways before it is under this fraction of the filtered bytes (a
        // way that loses wherever they did less well), and is made only
        // there when they are made first; the bytes are the same either way.
        double madeBelow = 0;
    };
    std::vector<Way> otherWays;
    // Those ways made at once on the workers (the best effort's passes); the
    // bytes are the same.
    bool shareWays = false;
    ThreadStarter startThread;         // empty: std::thread
};

class ChunkPool;

// Streams rows into a PNG. Begin writes the header chunks; each Row is one
// PNG row of layout.RowBytes() bytes (pixels packed at the layout's depth,
// the bits past the width 0); End writes the rest. After a false return,
// Error() says why.
class PngWriter {
public:
    PngWriter(ByteSink* sink, PngWriterOptions options);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool Begin(const PngLayout& layout);
    bool Row(const std::uint8_t* row);
    bool End();
    const PngError& Error() const { return error_; }
    // Worker threads that started.
    unsigned WorkersStarted() const;

private:
    bool Fail(PngStatus status);

    ByteSink* sink_;
    PngWriterOptions options_;
    PngLayout layout_;
    std::size_t rowBytes_ = 0;
    std::vector<std::uint8_t> whole_;  // the rows of a picture written by trial or other ways
    std::unique_ptr<ChunkPool> pool_;
    PngError error_;
};

}  // namespace pngwriter
