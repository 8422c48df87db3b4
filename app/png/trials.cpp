/*
 * Compresses whole pictures in several ways and keeps the smallest raw deflate stream, and
 * supplies the sizes and settings by which chunk trials pick their finalists. The two
 * whole-picture searches filter the rows into one buffer, deflate that, and hand back the stream
 * with the Adler-32 of the filtered bytes, which the zlib trailer needs. The judging functions
 * share one order of ways, libdeflate's size first when it judges, so their arrays line up by
 * index. Memory failure is reported as false.
 */
#include "trials.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>

#include "chunks.h"

namespace pngwriter {

// The search runs in stages that share the filtered buffer: each rule with each strategy, then
// libdeflate on the winner, then zlib's longest search on the winner. The loop leaves the last
// rule's bytes in the buffer, so each later stage filters again with bestRule before it
// compresses.
bool CompressByTrial(const std::uint8_t* rows, const PngLayout& layout, const DeflateSettings::Search& ranking,
                     const std::vector<FilterRule>& rules, const std::vector<int>& strategies, bool libdeflate,
                     RawBytes* stream, std::uint32_t* adler) {
    const std::size_t rowBytes = layout.RowBytes();
    RawBytes filtered;
    RawBytes& best = *stream;
    best.clear();
    RawBytes out;
    std::uint32_t bestAdler = 1;
    const std::vector<FilterRule> every(std::begin(AllFilterRules), std::end(AllFilterRules));
    const std::vector<int> all = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, Z_FIXED};
    Deflater deflater;
    FilterRule bestRule = FilterRule::None;
    int bestStrategy = Z_DEFAULT_STRATEGY;
    auto filterAll = [&](FilterRule rule) {
        // One byte more than the row for each row, for its filter type.
        filtered.resize((rowBytes + 1) * layout.height);
        FilterRows(rule, rows, layout.height, rowBytes, layout.FilterStride(), filtered.data());
    };
    for (const FilterRule rule : rules.empty() ? every : rules) {
        filterAll(rule);
        for (const int strategy : strategies.empty() ? all : strategies) {
            if (!deflater.Compress(9, strategy, ranking, nullptr, 0, filtered.data(), filtered.size(), true, &out, 0)) {
                return false;
            }
            // Empty means that nothing is kept yet, since a finished deflate stream has at least
            // one byte. The strict comparison lets the earlier of two equal sizes stand, and the
            // swap leaves the beaten buffer in out for the next trial.
            if (best.empty() || out.size() < best.size()) {
                best.swap(out);
                bestAdler = static_cast<std::uint32_t>(adler32_z(1, filtered.data(), filtered.size()));
                bestRule = rule;
                bestStrategy = strategy;
            }
        }
    }
    if (libdeflate && LibdeflateBuilt()) {
        // The winner's filtering alone: each call costs libdeflate's tables
        // afresh, a third of a millisecond, which seven rules made most of
        // a tiny picture's time.
        filterAll(bestRule);
        if (!deflater.CompressWhole(12, filtered.data(), filtered.size(), true, &out, 0)) return false;
        if (out.size() < best.size()) {
            best.swap(out);
            bestAdler = static_cast<std::uint32_t>(adler32_z(1, filtered.data(), filtered.size()));
        }
    }
    // With chain 0 the loop has already used the longest search, so a second pass would only
    // repeat the winner.
    if (ranking.chain != 0) {
        // Ranked by a short search: the winner again with zlib's longest.
        filterAll(bestRule);
        if (!deflater.Compress(9, bestStrategy, {}, nullptr, 0, filtered.data(), filtered.size(), true, &out, 0)) {
            return false;
        }
        // The Adler-32 stays as it is: it covers the filtered bytes, and those come from the same
        // rule.
        if (out.size() < best.size()) best.swap(out);
    }
    *adler = bestAdler;
    return true;
}

// The caller's thread makes way 0 and whatever found no thread; the others get a thread each. The
// choice is made only after the join, in list order, so thread timing cannot change which stream
// wins.
bool CompressEachWay(const std::uint8_t* rows, const PngLayout& layout, const std::vector<PngWriterOptions::Way>& ways,
                     unsigned workers, const ThreadStarter& startThread, RawBytes* stream, std::uint32_t* adler,
                     std::uint8_t* header) {
    const std::size_t rowBytes = layout.RowBytes();
    struct Made {
        RawBytes stream;
        std::uint32_t adler = 1;
        // Stays false if the thread runs out of memory before it gets as far as make, so that the
        // way counts as failed.
        bool ok = false;
        bool skipped = false;
    };
    // Sized before a thread starts and never resized, so each thread can write its own element
    // without a lock.
    std::vector<Made> made(ways.size());
    const double filteredBytes = static_cast<double>(layout.FilteredBytes());
    // Of each way, whether it counts: decided in order, each from the ways
    // before it that count; unknown (true, *known false) while one of them
    // is still being made on another thread.
    std::vector<char> counted(ways.size(), 1);
    auto counts = [&](std::size_t k, bool* known) {
        *known = true;
        // With madeBelow 0.5 and 1000 filtered bytes, a way counts if the least earlier stream has
        // 400 bytes, and not if it has 600. With no earlier way that counts, it counts too.
        if (ways[k].madeBelow <= 0) return true;
        bool any = false;
        std::size_t least = 0;
        for (std::size_t w = 0; w < k; ++w) {
            if (counted[w] == 0) continue;
            if (!made[w].ok) {
                *known = false;
                return true;
            }
            if (!any || made[w].stream.size() < least) least = made[w].stream.size();
            any = true;
        }
        return !any || static_cast<double>(least) < ways[k].madeBelow * filteredBytes;
    };
    // Each thread with its own deflater and filtered rows.
    auto make = [&](std::size_t k, Deflater* deflater, RawBytes* filtered) {
        // An exception that left a thread's body would end the process, so running out of memory
        // becomes a failed way here.
        try {
            const PngWriterOptions::Way& way = ways[k];
            filtered->resize((rowBytes + 1) * layout.height);
            FilterRows(way.filter, rows, layout.height, rowBytes, layout.FilterStride(), filtered->data());
            made[k].ok = deflater->CompressBest(way.deflate, nullptr, 0, filtered->data(), filtered->size(), true,
                                                &made[k].stream, 0);
            made[k].adler = Adler32(filtered->data(), filtered->size());
        } catch (const std::bad_alloc&) {
            made[k].ok = false;
        }
    };
    std::vector<std::thread> threads;
    // Way 0 is left for this thread. With five ways and two workers, ways 1 and 2 get threads, and
    // 0, 3 and 4 are made here.
    std::size_t k = 1;
    for (; k < ways.size() && threads.size() < workers; ++k) {
        try {
            // The index is captured by value, as the loop goes on changing k; make is captured by
            // reference and lives until the threads are joined.
            auto body = [&make, k] {
                try {
                    Deflater deflater;
                    RawBytes filtered;
                    make(k, &deflater, &filtered);
                } catch (const std::bad_alloc&) {
                }
            };
            threads.push_back(startThread ? startThread(body) : std::thread(body));
        } catch (const std::system_error&) {
            break;  // this way and the rest are made here
        }
    }
    Deflater deflater;
    RawBytes filtered;
    // This thread's ways in order: one that would not count is not made,
    // where no way before it is still being made elsewhere.
    auto makeHere = [&](std::size_t w) {
        bool known = true;
        // The test for no threads comes first because counts reads entries of made that another
        // thread could be writing.
        if (threads.empty() && !counts(w, &known) && known) {
            counted[w] = 0;
            made[w].skipped = true;
            return;
        }
        make(w, &deflater, &filtered);
    };
    if (!ways.empty()) makeHere(0);
    for (; k < ways.size(); ++k) makeHere(k);
    // After the joins nothing else writes to made, so it can be read freely.
    for (std::thread& t : threads) t.join();
    std::size_t chosen = ways.size();
    for (std::size_t w = 0; w < ways.size(); ++w) {
        if (!made[w].skipped && !made[w].ok) return false;
        bool known = true;
        // Filled in from first to last, as counts looks at the entries before w. A way made on a
        // thread ahead of its turn can still be ruled out here.
        counted[w] = made[w].skipped || !counts(w, &known) ? 0 : 1;
        if (counted[w] != 0 && (chosen == ways.size() || made[w].stream.size() < made[chosen].stream.size())) {
            chosen = w;
        }
    }
    stream->clear();
    // This happens only for an empty list of ways; the stream is then empty, and adler and header
    // keep the caller's values.
    if (chosen == ways.size()) return true;
    stream->swap(made[chosen].stream);
    *adler = made[chosen].adler;
    *header = ZlibHeader(ways[chosen].deflate.level);
    return true;
}

namespace {

// Whether the judge's first size is libdeflate's, the others zlib's of
// alsoJudgedBy; else each is zlib's of trials.strategies.
bool JudgedByLibdeflate(const ChunkTrials& trials) { return trials.judgeLibdeflate != 0 && LibdeflateBuilt(); }

}  // namespace

// The result must keep the order in which JudgeFiltered writes its sizes. When libdeflate judges,
// deflate.strategies must not be empty.
std::vector<int> JudgeStrategies(const ChunkTrials& trials, const DeflateSettings& deflate) {
    if (!JudgedByLibdeflate(trials)) return trials.strategies;
    std::vector<int> strategies = {deflate.strategies.front()};
    strategies.insert(strategies.end(), trials.alsoJudgedBy.begin(), trials.alsoJudgedBy.end());
    return strategies;
}

// The caller provides room in sizes for as many entries as JudgeStrategies returns. After a false
// return only the first of them may be filled.
bool JudgeFiltered(const ChunkTrials& trials, const std::uint8_t* data, std::size_t bytes, Deflater* deflater,
                   RawBytes* scratch, std::size_t* sizes) {
    const bool byLibdeflate = JudgedByLibdeflate(trials);
    const std::vector<int>& zlibWays = byLibdeflate ? trials.alsoJudgedBy : trials.strategies;
    if (byLibdeflate) {
        if (!deflater->CompressWhole(trials.judgeLibdeflate, data, bytes, true, scratch, 0)) return false;
        *sizes++ = scratch->size();
    }
    for (const int strategy : zlibWays) {
        if (!deflater->Compress(trials.judgeLevel, strategy, {}, nullptr, 0, data, bytes, false, scratch, 0)) {
            return false;
        }
        *sizes++ = scratch->size();
    }
    return true;
}

// Needs at least one way, as it takes the least of the sizes. With 1000 judged bytes and flatBelow
// 0.05, a least size of 40 selects flatLevel.
DeflateSettings FinalistSettings(const ChunkTrials& trials, DeflateSettings settings, const std::size_t* sizes,
                                 std::size_t judgedBytes) {
    const bool byLibdeflate = JudgedByLibdeflate(trials);
    const std::size_t ways = byLibdeflate ? 1 + trials.alsoJudgedBy.size() : trials.strategies.size();
    const std::size_t least = *std::min_element(sizes, sizes + ways);
    const double bytes = static_cast<double>(judgedBytes);
    if (static_cast<double>(least) < trials.flatBelow * bytes) settings.libdeflateLevel = trials.flatLevel;
    // With sizes 500 and 450, runsBelow 0.95 and runsDenseAbove 0.4 on 1000 bytes, 450 is under
    // 475 and over 400, so libdeflate is dropped. Coming second, this overrides flatLevel.
    if (byLibdeflate && ways > 1 && static_cast<double>(sizes[1]) < trials.runsBelow * static_cast<double>(sizes[0]) &&
        static_cast<double>(sizes[1]) > trials.runsDenseAbove * bytes) {
        settings.libdeflateLevel = 0;
    }
    return settings;
}

}  // namespace pngwriter
