#include "pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "chunks.h"
#include "trials.h"

namespace pngwriter {
namespace {

// Head room of a chunk's output: its IDAT's length and type, and the zlib
// header's two bytes, written only before the first chunk's data.
constexpr std::size_t ChunkHead = IdatHead + 2;

// The stream is written in IDATs of about this much, the last with the
// Adler-32: each IDAT costs 12 bytes, and most pictures' streams are less.
constexpr std::size_t IdatBytes = 256 * 1024;

// A chunk's decision not yet made; and one that failed before it decided,
// which fails the chunks whose window it holds rather than keep them waiting.
constexpr std::int8_t Undecided = -1;
constexpr std::int8_t FailedUndecided = -2;

}  // namespace

ChunkPool::WorkerState::WorkerState(const PngWriterOptions& options, std::size_t rowBytes, std::size_t stride)
    : filter(options.filter, rowBytes, stride) {
    if (options.chunkTrials.candidates.size() < 2) return;
    candidates.reserve(options.chunkTrials.candidates.size());
    for (const FilterRule rule : options.chunkTrials.candidates) candidates.emplace_back(rule, rowBytes, stride);
}

ChunkPool::ChunkPool(ByteSink* sink, const PngWriterOptions& options, const PngLayout& layout)
    : sink_(sink), options_(options), layout_(layout), rowBytes_(layout.RowBytes()) {
    trials_ = options_.chunkTrials.candidates.size() >= 2;
    // Whole rows: as many as make the chunk size, and enough before them
    // for a window.
    const std::size_t filteredRow = rowBytes_ + 1;
    rowsPerChunk_ = static_cast<std::uint32_t>(std::max<std::size_t>(1, options_.chunkBytes / filteredRow));
    contextRows_ = static_cast<std::uint32_t>((Window + filteredRow - 1) / filteredRow + 1);
    const std::uint64_t chunks = (std::uint64_t{layout.height} + rowsPerChunk_ - 1) / rowsPerChunk_;
    if (trials_) decisions_.assign(static_cast<std::size_t>(chunks), Undecided);
    own_ = std::make_unique<WorkerState>(options_, rowBytes_, layout.FilterStride());
    // A worker for every chunk but the one the caller fills; with parallel
    // trials, for every candidate of every chunk, the caller left to wait.
    const std::uint64_t busy = trials_ && options_.chunkTrials.parallel
                                   ? chunks * options_.chunkTrials.candidates.size()
                                   : chunks - 1;
    StartWorkers(static_cast<unsigned>(std::min<std::uint64_t>(options_.workers, busy)));
    // Enough chunks in flight to keep every worker busy while the caller
    // fills the next one and writes the oldest.
    slots_.resize(threads_.size() + 2);
    current_ = &slots_[0];
    current_->first = true;
    // The first chunk has no rows before it; a picture of one chunk takes
    // no more than its rows.
    current_->rows.reserve(std::size_t{std::min(rowsPerChunk_, layout.height)} * rowBytes_);
}

ChunkPool::~ChunkPool() { StopWorkers(); }

PngStatus ChunkPool::Row(const std::uint8_t* row) {
    AppendBytes(&current_->rows, row, rowBytes_);
    ++current_->ownRows;
    ++rows_;
    if (current_->ownRows == rowsPerChunk_ && rows_ < layout_.height) return Dispatch(false);
    return PngStatus::Ok;
}

PngStatus ChunkPool::End() {
    if (rows_ != layout_.height) return PngStatus::RowsMissing;
    if (const PngStatus status = Dispatch(true); status != PngStatus::Ok) return status;
    // Everything still in flight, in order.
    for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (const PngStatus status = Retire(&slots_[(next_ + k) % slots_.size()]); status != PngStatus::Ok) {
            return status;
        }
    }
    if (!WriteEnd(sink_)) return PngStatus::SinkFailed;
    StopWorkers();
    return PngStatus::Ok;
}

// Hands the current chunk on and starts the next one with the rows its
// dictionary comes from.
PngStatus ChunkPool::Dispatch(bool last) {
    Chunk* chunk = current_;
    chunk->last = last;
    chunk->index = dispatched_++;
    const std::size_t index = next_;
    next_ = (next_ + 1) % slots_.size();
    if (threads_.empty()) {
        if (!Process(chunk, own_.get())) return PngStatus::OutOfMemory;
        chunk->state = Chunk::State::Done;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        chunk->state = Chunk::State::Queued;
        queue_.push_back(index);
        work_.notify_one();
    }
    if (last) return PngStatus::Ok;
    Chunk* fresh = &slots_[next_];
    if (const PngStatus status = Retire(fresh); status != PngStatus::Ok) return status;
    const std::uint32_t have = chunk->contextRows + chunk->ownRows;
    const std::uint32_t keep = std::min(contextRows_, have);
    fresh->rows.clear();
    fresh->rows.reserve((std::size_t{std::min(rowsPerChunk_, layout_.height - rows_)} + keep) * rowBytes_);
    fresh->rows.insert(fresh->rows.end(), chunk->rows.end() - static_cast<std::ptrdiff_t>(std::size_t{keep} * rowBytes_),
                       chunk->rows.end());
    fresh->contextRows = keep;
    fresh->ownRows = 0;
    fresh->first = false;
    current_ = fresh;
    return PngStatus::Ok;
}

// Waits for a chunk in flight and writes what deflate made of it.
PngStatus ChunkPool::Retire(Chunk* chunk) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (chunk->state == Chunk::State::Free) return PngStatus::Ok;
        done_.wait(lock, [&] {
            return chunk->state == Chunk::State::Done || chunk->state == Chunk::State::Failed;
        });
    }
    if (chunk->state == Chunk::State::Failed) return PngStatus::OutOfMemory;
    chunk->state = Chunk::State::Free;
    RawBytes& out = chunk->output;
    std::size_t from = 2;  // past the zlib header's room
    if (chunk->first) {
        out[IdatHead] = 0x78;
        out[IdatHead + 1] = ZlibHeader(options_.deflate.level);
        from = 0;
    }
    adler_ = static_cast<std::uint32_t>(
        adler32_combine(adler_, chunk->adler, static_cast<z_off_t>(chunk->filteredBytes)));
    if (idat_.empty()) idat_.resize(IdatHead);
    idat_.insert(idat_.end(), out.begin() + static_cast<std::ptrdiff_t>(IdatHead + from), out.end());
    if (chunk->last) {
        idat_.resize(idat_.size() + 4);
        PutU32(idat_.data() + idat_.size() - 4, adler_);
    } else if (idat_.size() - IdatHead < IdatBytes) {
        return PngStatus::Ok;
    }
    if (!WriteIdatInPlace(sink_, idat_.data() + IdatHead, idat_.size() - IdatHead)) return PngStatus::SinkFailed;
    idat_.resize(IdatHead);
    return PngStatus::Ok;
}

// Filters the context rows and the chunk's own, and compresses its own
// behind the last window of the others.
bool ChunkPool::Process(Chunk* chunk, WorkerState* state) {
    if (trials_) return ProcessByTrial(chunk, state);
    const std::size_t filteredRow = rowBytes_ + 1;
    const std::uint32_t rows = chunk->contextRows + chunk->ownRows;
    state->filtered.resize(std::size_t{rows} * filteredRow);
    // The first context row is only the row above the next.
    const std::uint32_t from = chunk->first ? 0 : 1;
    for (std::uint32_t r = from; r < rows; ++r) {
        const std::uint8_t* row = chunk->rows.data() + std::size_t{r} * rowBytes_;
        state->filter.Apply(row, r == 0 ? nullptr : row - rowBytes_, state->filtered.data() + std::size_t{r} * filteredRow);
    }
    const std::uint8_t* data = state->filtered.data() + std::size_t{chunk->contextRows} * filteredRow;
    const std::size_t bytes = std::size_t{chunk->ownRows} * filteredRow;
    const std::size_t context = chunk->contextRows > from ? std::size_t{chunk->contextRows - from} * filteredRow : 0;
    const std::size_t dictionary = std::min(Window, context);
    chunk->filteredBytes = bytes;
    chunk->adler = Adler32(data, bytes);
    return state->deflater.CompressBest(options_.deflate, data - dictionary, dictionary, data, bytes,
                                        chunk->last, &chunk->output, ChunkHead);
}

void ChunkPool::Decide(std::size_t index, int candidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    decisions_[index] = static_cast<std::int8_t>(candidate);
    decided_.notify_all();
}

int ChunkPool::DecisionOf(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The chunk before was taken from the queue before this one, by a worker
    // that decides before it waits for anything but the chunk before it.
    decided_.wait(lock, [&] { return decisions_[index] != Undecided; });
    return decisions_[index];
}

// The writer's deflate settings with the strategy that judged best first.
DeflateSettings ChunkPool::FinalSettings(int judged) const {
    DeflateSettings settings = options_.deflate;
    const auto at = std::find(settings.strategies.begin(), settings.strategies.end(), judged);
    if (at != settings.strategies.end()) std::rotate(settings.strategies.begin(), at, at + 1);
    return settings;
}

// The chunk trials: each candidate filtering judged by a cheap deflate, the
// best compressed at the final level behind the window of the chunk before,
// as that chunk's own choice filtered it.
bool ChunkPool::ProcessByTrial(Chunk* chunk, WorkerState* state) {
    const ChunkTrials& trials = options_.chunkTrials;
    const std::size_t filteredRow = rowBytes_ + 1;
    const std::uint32_t own = chunk->ownRows;
    const std::uint8_t* ownRows = chunk->rows.data() + std::size_t{chunk->contextRows} * rowBytes_;
    const std::uint8_t* above = chunk->contextRows > 0 ? ownRows - rowBytes_ : nullptr;
    const std::size_t bytes = std::size_t{own} * filteredRow;
    // Rows first to last of the chunk's own (cut at its end), filtered into
    // their places. Jobs filter with the filters of the state they run on,
    // whichever thread's that is.
    auto filterRows = [&](WorkerState* s, std::size_t candidate, std::uint32_t first, std::uint32_t last,
                          RawBytes* into) {
        RowFilter& filter = s->candidates[candidate];
        for (std::uint32_t r = first; r < std::min(last, own); ++r) {
            const std::uint8_t* row = ownRows + std::size_t{r} * rowBytes_;
            filter.Apply(row, r == 0 ? above : row - rowBytes_, into->data() + std::size_t{r} * filteredRow);
        }
    };
    auto filterOwn = [&](WorkerState* s, std::size_t candidate, RawBytes* into) {
        into->resize(bytes);
        filterRows(s, candidate, 0, own, into);
    };
    // (judged size, candidate, strategy), the best first.
    struct Judged {
        std::size_t size;
        int candidate;
        int strategy;
    };
    // The sample: four pieces spread over the chunk, so that a sky above a
    // text panel is judged as both.
    const bool sampled = trials.judgeBytes != 0 && bytes > trials.judgeBytes;
    const std::size_t piece = trials.judgeBytes / 4;
    const std::vector<int> judgeStrategies = JudgeStrategies(trials, options_.deflate);
    const std::size_t perCandidate = judgeStrategies.size();
    std::vector<std::size_t> judgedSizes(state->candidates.size() * perCandidate);
    std::vector<Job> jobs;
    for (std::size_t c = 0; c < state->candidates.size(); ++c) {
        jobs.push_back([&, c](WorkerState* s) {
            const std::uint8_t* judged = nullptr;
            std::size_t judgedBytes = bytes;
            if (!sampled) {
                filterOwn(s, c, &s->trial);
                judged = s->trial.data();
            } else {
                // Only the rows the pieces are cut from: a row's filtering
                // is its own and the row above's.
                s->trial.resize(bytes);
                s->context.resize(4 * piece);
                for (std::size_t k = 0; k < 4; ++k) {
                    const std::size_t from = k * (bytes - piece) / 3;
                    filterRows(s, c, static_cast<std::uint32_t>(from / filteredRow),
                               static_cast<std::uint32_t>((from + piece + filteredRow - 1) / filteredRow), &s->trial);
                    std::memcpy(s->context.data() + k * piece, s->trial.data() + from, piece);
                }
                judged = s->context.data();
                judgedBytes = 4 * piece;
            }
            if (!JudgeFiltered(trials, judged, judgedBytes, &s->deflater, &s->judged, &judgedSizes[c * perCandidate])) {
                return false;
            }
            return true;
        });
    }
    if (!RunJobs(jobs, state)) return false;
    std::vector<Judged> ranking;
    for (std::size_t c = 0; c < state->candidates.size(); ++c) {
        for (std::size_t k = 0; k < perCandidate; ++k) {
            ranking.push_back({judgedSizes[c * perCandidate + k], static_cast<int>(c), judgeStrategies[k]});
        }
    }
    std::stable_sort(ranking.begin(), ranking.end(), [](const Judged& a, const Judged& b) { return a.size < b.size; });
    // Finalists of distinct candidates: the one that wins decides the
    // chunk's filtering, which the chunk after must know for its window.
    std::vector<Judged> finalists;
    const std::size_t judgedBytes = sampled ? 4 * piece : bytes;
    const unsigned wanted = std::max(1u, trials.finalists);
    for (const Judged& j : ranking) {
        if (finalists.size() >= wanted) break;
        if (std::none_of(finalists.begin(), finalists.end(), [&](const Judged& f) { return f.candidate == j.candidate; })) {
            finalists.push_back(j);
        }
    }

    if (trials.keepFixed) {
        const auto fixed = std::find(trials.candidates.begin(), trials.candidates.end(), options_.filter);
        const int index = static_cast<int>(fixed - trials.candidates.begin());
        if (fixed != trials.candidates.end() &&
            std::none_of(finalists.begin(), finalists.end(), [&](const Judged& f) { return f.candidate == index; })) {
            const auto judged = std::find_if(ranking.begin(), ranking.end(), [&](const Judged& j) { return j.candidate == index; });
            finalists.push_back(*judged);
        }
    }
    // Several finalists: each at the final level, without the window, which
    // needs the decision of the chunk before; the decision is made before
    // waiting for that one, so that no worker waits for a chain of them.
    const bool windowed = options_.deflate.libdeflateLevel == 0 || !LibdeflateBuilt();
    if (windowed && finalists.size() < 2) {
        jobs.clear();
    } else {
        // Without a window each finalist's stream is the chunk's as it is;
        // with one, only its size counts.
        std::vector<RawBytes> outputs(finalists.size());
        std::vector<std::uint32_t> adlers(finalists.size(), 1);
        jobs.clear();
        for (std::size_t i = 0; i < finalists.size(); ++i) {
            jobs.push_back([&, i](WorkerState* s) {
                const Judged& f = finalists[i];
                filterOwn(s, static_cast<std::size_t>(f.candidate), &s->trial);
                DeflateSettings settings = FinalSettings(f.strategy);
                if (!windowed) {
                    settings = FinalistSettings(trials, settings,
                                                &judgedSizes[static_cast<std::size_t>(f.candidate) * perCandidate],
                                                judgedBytes);
                }
                if (!s->deflater.CompressBest(settings, nullptr, 0, s->trial.data(), bytes, chunk->last, &outputs[i],
                                              windowed ? 0 : ChunkHead)) {
                    return false;
                }
                if (!windowed) adlers[i] = Adler32(s->trial.data(), bytes);
                return true;
            });
        }
        if (!RunJobs(jobs, state)) return false;
        std::size_t least = 0;
        for (std::size_t i = 0; i < finalists.size(); ++i) {
            if (i == 0 || outputs[i].size() < outputs[least].size()) least = i;
        }
        if (!windowed) {
            chunk->output.swap(outputs[least]);
            chunk->adler = adlers[least];
            chunk->filteredBytes = bytes;
            return true;
        }
        std::rotate(finalists.begin(), finalists.begin() + static_cast<std::ptrdiff_t>(least),
                    finalists.begin() + static_cast<std::ptrdiff_t>(least) + 1);
    }
    const Judged chosen = finalists.front();
    if (chunk->index + 1 < decisions_.size()) Decide(chunk->index, chosen.candidate);
    if (trials.denseLevel != 0 && LibdeflateBuilt() &&
        static_cast<double>(chosen.size) < trials.denseBelow * static_cast<double>(judgedBytes)) {
        // The chunk stands alone: the one after takes its window from the
        // rows, whichever way this one was coded.
        filterOwn(state, static_cast<std::size_t>(chosen.candidate), &state->best);
        chunk->filteredBytes = bytes;
        chunk->adler = Adler32(state->best.data(), bytes);
        return state->deflater.CompressWhole(trials.denseLevel, state->best.data(), bytes, chunk->last, &chunk->output,
                                             ChunkHead);
    }

    // The window before the chunk, each row filtered as its own chunk chose:
    // where chunks are short, the window reaches past the chunk before.
    std::size_t dictionary = 0;
    const std::uint32_t from = chunk->first ? 0 : 1;
    if (!chunk->first && chunk->contextRows > from) {
        const std::uint32_t rows = chunk->contextRows - from;
        const std::uint64_t firstRow = std::uint64_t{chunk->index} * rowsPerChunk_ - chunk->contextRows + from;
        state->context.resize(std::size_t{rows} * filteredRow);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::size_t owner = static_cast<std::size_t>((firstRow + r) / rowsPerChunk_);
            const int decided = DecisionOf(owner);
            if (decided < 0) return false;
            RowFilter& filter = state->candidates[static_cast<std::size_t>(decided)];
            const std::uint8_t* row = chunk->rows.data() + std::size_t{r + from} * rowBytes_;
            filter.Apply(row, row - rowBytes_, state->context.data() + std::size_t{r} * filteredRow);
        }
        dictionary = std::min(Window, state->context.size());
    }
    const std::uint8_t* window = state->context.data() + state->context.size() - dictionary;
    filterOwn(state, static_cast<std::size_t>(chosen.candidate), &state->best);
    chunk->filteredBytes = bytes;
    chunk->adler = Adler32(state->best.data(), bytes);
    return state->deflater.CompressBest(FinalSettings(chosen.strategy), window, dictionary, state->best.data(), bytes,
                                        chunk->last, &chunk->output, ChunkHead);
}

bool ChunkPool::RunJobs(const std::vector<Job>& jobs, WorkerState* state) {
    if (!options_.chunkTrials.parallel || threads_.empty() || jobs.size() < 2) {
        for (const Job& job : jobs) {
            if (!job(state)) return false;
        }
        return true;
    }
    Batch batch;
    batch.left = jobs.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t k = 1; k < jobs.size(); ++k) tasks_.push_back({&jobs[k], &batch});
    }
    work_.notify_all();
    RunTask({&jobs[0], &batch}, state);
    // This batch's jobs not yet taken, then the ones other threads took:
    // another batch's would keep this chunk waiting behind them.
    std::unique_lock<std::mutex> lock(mutex_);
    while (batch.left > 0) {
        const auto mine = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.batch == &batch; });
        if (mine == tasks_.end()) {
            jobsDone_.wait(lock);
            continue;
        }
        const Task task = *mine;
        tasks_.erase(mine);
        lock.unlock();
        RunTask(task, state);
        lock.lock();
    }
    return !batch.failed;
}

void ChunkPool::RunTask(const Task& task, WorkerState* state) {
    bool ok = false;
    try {
        ok = state != nullptr && (*task.job)(state);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) task.batch->failed = true;
    if (--task.batch->left == 0) jobsDone_.notify_all();
}

void ChunkPool::StartWorkers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        try {
            auto body = [this] { Work(); };
            threads_.push_back(options_.startThread ? options_.startThread(body) : std::thread(body));
        } catch (const std::system_error&) {
            // Its chunks go to the workers that did start, or to the caller.
        }
    }
}

void ChunkPool::StopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void ChunkPool::Work() {
    std::unique_ptr<WorkerState> state;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !tasks_.empty() || !queue_.empty(); });
        if (stop_) return;
        if (!tasks_.empty()) {
            const Task task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            try {
                if (!state) state = std::make_unique<WorkerState>(options_, rowBytes_, layout_.FilterStride());
            } catch (const std::bad_alloc&) {
                // The task fails for want of a state.
            }
            RunTask(task, state.get());
            lock.lock();
            continue;
        }
        Chunk* chunk = &slots_[queue_.front()];
        queue_.pop_front();
        chunk->state = Chunk::State::Busy;
        lock.unlock();
        bool ok = false;
        try {
            if (!state) state = std::make_unique<WorkerState>(options_, rowBytes_, layout_.FilterStride());
            ok = Process(chunk, state.get());
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        lock.lock();
        chunk->state = ok ? Chunk::State::Done : Chunk::State::Failed;
        done_.notify_all();
        if (!ok && chunk->index < decisions_.size() && decisions_[chunk->index] == Undecided) {
            decisions_[chunk->index] = FailedUndecided;
            decided_.notify_all();
        }
    }
}

}  // namespace pngwriter
