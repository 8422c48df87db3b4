/*
 * Makes several PNGs of one picture in memory, at once where threads allow, and passes the
 * smallest on to the sink. WriteBesideDefault turns one pass into two ways that differ in effort;
 * WriteSmallestPng runs its ways through RunEach and compares the buffers once the threads have
 * joined. Each job fills slots of its own in the shared vectors, so only the progress counts need
 * the mutex.
 */
#include "pipeline/smallest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "hostcore/status.h"
#include "png/effort.h"

namespace pcxapp {

void RunEach(std::size_t n, unsigned threads, const ThreadStarter& startThread,
             const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k = next++; k < n; k = next++) job(k);
    };
    std::vector<std::thread> started;
    for (unsigned i = 0; i < threads; ++i) {
        try {
            started.push_back(startThread ? startThread(work) : std::thread(work));
        } catch (const std::system_error&) {
            // Its jobs go to the threads that did start, or to this one.
        }
    }
    // With no thread started, this call alone does all the jobs.
    work();
    // The threads use this frame's locals by reference, so they must end before it does.
    for (std::thread& t : started) t.join();
}

bool WriteSmallestPng(const std::vector<PngWay>& ways, unsigned workers, const ThreadStarter& startThread,
                      const ProgressFunction& progress, ByteSink* sink, const std::string& output, Failure* failure) {
    const std::size_t n = ways.size();
    std::vector<pngwriter::MemorySink> pngs(n);
    std::vector<Failure> failures(n);
    // A vector of bool would pack its flags into shared words, which jobs on different threads
    // could not set at once.
    std::vector<char> made(n, 0);
    std::mutex mutex;
    std::vector<std::uint64_t> done(n, 0);
    auto progressOf = [&](std::size_t k) -> ProgressFunction {
        if (!progress) return {};
        return [&, k](std::uint64_t rows, std::uint64_t total) {
            std::lock_guard<std::mutex> lock(mutex);
            done[k] = std::min(rows, total);
            // The mean over the ways: with two ways of 100 rows at 100 and 50, 75 of 100 is
            // reported.
            std::uint64_t sum = 0;
            for (const std::uint64_t d : done) sum += d;
            // The end is the caller's to show, once every way is made.
            if (sum / n < total) progress(sum / n, total);
        };
    };
    // This thread makes a way too, hence n - 1, which would wrap for no ways. Three ways and 8
    // workers give 2 more threads and a share of 8 / 3 = 2.
    const unsigned threads = n == 0 ? 0 : static_cast<unsigned>(std::min<std::size_t>(workers, n - 1));
    // Each way's share of the workers, this thread counted among them; two
    // ways (the best effort's and the default's) keep them all, as the
    // default's is done long before the other on a large picture.
    const unsigned share = n <= 2 ? workers : std::max(1u, workers / (threads + 1));
    RunEach(n, threads, startThread, [&](std::size_t k) {
        try {
            made[k] = ways[k](&pngs[k], progressOf(k), share, &failures[k]) ? 1 : 0;
        } catch (const std::bad_alloc&) {
            failures[k] = {output, "cannot write the PNG: out of memory", hostcore::StatusOutOfMemory};
        }
    });
    std::size_t best = n;
    for (std::size_t k = 0; k < n; ++k) {
        if (!made[k]) {
            *failure = failures[k];
            return false;
        }
        if (best == n || pngs[k].bytes().size() < pngs[best].bytes().size()) best = k;
    }
    if (best == n) return true;
    const std::vector<std::uint8_t>& png = pngs[best].bytes();
    if (!sink->Write(png.data(), png.size())) {
        *failure = {output, std::string("cannot write the PNG: ") + std::strerror(errno), hostcore::StatusFileWrite};
        return false;
    }
    return true;
}

bool WriteBesideDefault(const PngPass& pass, const RenderOptions& options, bool share, ByteSink* sink,
                        const std::string& output, Failure* failure) {
    RenderOptions plain = options;
    plain.effort = pngwriter::DefaultEffort;
    auto way = [&pass](const RenderOptions& chosen) -> PngWay {
        return [&pass, chosen](ByteSink* into, const ProgressFunction& progress, unsigned workers, Failure* f) {
            RenderOptions o = chosen;
            o.progress = progress;
            o.workers = workers;
            return pass(into, o, f);
        };
    };
    // The options' own effort comes first, so it wins a tie. Without share, 0 workers start no
    // thread and the two are made one after the other here.
    return WriteSmallestPng({way(options), way(plain)}, share ? options.workers : 0, options.startThread,
                            options.progress, sink, output, failure);
}

}  // namespace pcxapp
