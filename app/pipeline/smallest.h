// The smallest of several PNGs of one picture, each made in memory: the
// best effort's ways, and the default's among them, so that the best effort
// is never larger than the default.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "messages/failure.h"
#include "pipeline/render.h"

namespace pcxapp {

// How the best effort makes its PNG: its ways at once on the workers, each
// reading the picture on its own; past the tiny, the default's PNG made
// beside it, the smaller kept, so that it is never larger than the default.
struct BestPass {
    bool parallel = false;
    bool besideDefault = false;
};

// Runs job(k) for every k below n, on this thread and on up to `threads`
// more (fewer where a thread cannot start), each taking the next k in turn.
// The jobs keep their own failures: one must not throw.
void RunEach(std::size_t n, unsigned threads, const ThreadStarter& startThread,
             const std::function<void(std::size_t)>& job);

// One way of making the PNG into a sink, with `workers` deflate threads of
// its own, its progress through `progress` (empty: none).
using PngWay = std::function<bool(ByteSink* sink, const ProgressFunction& progress, unsigned workers, Failure* failure)>;

// Makes every way, as many at once as there are workers besides this thread
// (fewer where a thread cannot start), each given its share of them (two ways all of them), and
// writes the smallest, the first of equals, to the sink: the same bytes
// whatever the workers. The progress rises over all of them, one call at a
// time. A failure is that of the first way, in order, that failed.
bool WriteSmallestPng(const std::vector<PngWay>& ways, unsigned workers, const ThreadStarter& startThread,
                      const ProgressFunction& progress, ByteSink* sink, const std::string& output, Failure* failure);

// One pass over the picture with these options into a sink.
using PngPass = std::function<bool(ByteSink* sink, const RenderOptions& options, Failure* failure)>;

// The picture by `pass` at the options' effort and at the default, each on
// its own (sharing the workers where `share`), the smaller kept.
bool WriteBesideDefault(const PngPass& pass, const RenderOptions& options, bool share, ByteSink* sink,
                        const std::string& output, Failure* failure);

}  // namespace pcxapp
