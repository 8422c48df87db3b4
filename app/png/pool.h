// The parallel deflate: rows gathered into chunks, each filtered and
// compressed on a worker thread behind the last window of the rows before
// it, so that no chunk waits for another; the caller writes the chunks'
// data in order, gathered into IDATs, and joins their checks into the
// stream's Adler-32.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deflater.h"
#include "errors.h"
#include "filters.h"
#include "layout.h"
#include "sinks.h"
#include "writer.h"

namespace pngwriter {

class ChunkPool {
public:
    // Starts the workers (as many as options.workers, fewer where the
    // picture has fewer chunks or a thread cannot start).
    ChunkPool(ByteSink* sink, const PngWriterOptions& options, const PngLayout& layout);
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    PngStatus Row(const std::uint8_t* row);
    // The last chunk, the check and IEND.
    PngStatus End();
    unsigned WorkersStarted() const { return static_cast<unsigned>(threads_.size()); }

private:
    // One chunk of rows on its way through deflate. It holds the rows
    // before its own that its dictionary is made of: the last window of
    // filtered bytes before it, which the worker filters again from them.
    struct Chunk {
        RawBytes rows;                // unfiltered: the context rows, then its own
        std::uint32_t contextRows = 0;
        std::uint32_t ownRows = 0;
        bool first = false;           // its first own row is the picture's first
        bool last = false;
        RawBytes output;              // IDAT head room, then the deflate data
        std::uint32_t adler = 1;
        std::size_t filteredBytes = 0;
        std::size_t index = 0;        // in the picture, from 0
        enum class State : std::uint8_t { Free, Queued, Busy, Done, Failed } state = State::Free;
    };

    // What one thread needs to filter and compress chunks.
    struct WorkerState {
        WorkerState(const PngWriterOptions& options, std::size_t rowBytes, std::size_t stride);
        RowFilter filter;
        std::vector<RowFilter> candidates;  // one for each of the chunk trials' rules
        Deflater deflater;
        RawBytes filtered;
        // The chunk trials': the chosen filtering, the one tried, the
        // context rows' and the judge's output.
        RawBytes best;
        RawBytes trial;
        RawBytes context;
        RawBytes judged;
    };

    // A piece of a chunk's trials that any thread may do with its own state.
    using Job = std::function<bool(WorkerState*)>;
    struct Batch {
        std::size_t left = 0;  // jobs not yet done
        bool failed = false;
    };
    struct Task {
        const Job* job;
        Batch* batch;
    };

    PngStatus Dispatch(bool last);
    // Does the jobs, on the workers as well where the chunk trials ask for
    // it; this thread does its share and waits for the rest. False when one
    // ran out of memory.
    bool RunJobs(const std::vector<Job>& jobs, WorkerState* state);
    // One job of a batch done; the batch told how it went (without a
    // state, failed).
    void RunTask(const Task& task, WorkerState* state);
    PngStatus Retire(Chunk* chunk);
    bool Process(Chunk* chunk, WorkerState* state);
    bool ProcessByTrial(Chunk* chunk, WorkerState* state);
    DeflateSettings FinalSettings(int judged) const;
    // The rule chosen for a chunk, once its worker has judged it.
    void Decide(std::size_t index, int candidate);
    int DecisionOf(std::size_t index);
    void StartWorkers(unsigned count);
    void StopWorkers();
    void Work();

    ByteSink* sink_;
    const PngWriterOptions& options_;
    const PngLayout& layout_;
    std::size_t rowBytes_ = 0;
    std::uint32_t rowsPerChunk_ = 0;
    std::uint32_t contextRows_ = 0;
    std::uint32_t rows_ = 0;
    std::unique_ptr<WorkerState> own_;
    std::vector<Chunk> slots_;
    Chunk* current_ = nullptr;
    std::size_t next_ = 0;  // the slot that is filled now
    std::uint32_t adler_ = 1;
    RawBytes idat_;  // IDAT head room, then the stream not yet written
    std::size_t dispatched_ = 0;
    bool trials_ = false;
    std::vector<std::int8_t> decisions_;  // per chunk, the candidate chosen; -1: not yet; -2: failed
    std::condition_variable decided_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<std::size_t> queue_;
    std::deque<Task> tasks_;  // taken before chunks: they finish the chunks begun
    std::condition_variable jobsDone_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace pngwriter
