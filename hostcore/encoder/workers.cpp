// The workers: the raster read and coded in batches on threads of the
// encoder's own, handed back in row order to the thread that writes the
// segments.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "encoder.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore::encoder {

constinit KeptBuffer keptBatches;

namespace {

// The raster is read and coded in batches of about this many bytes, on
// worker threads where the machine has cores to spare; the calling thread
// puts the coded rows into segments in row order. Memory is bounded by the
// batches in flight, whatever the image's size.
constexpr std::uint32_t BatchBytes = 128 * 1024;
// Beyond this, one thread putting segments together keeps up with no more.
constexpr unsigned AutomaticWorkers = 4;
// Per worker: a batch being coded and one waiting to be taken.
constexpr unsigned SlotsPerWorker = 2;

constexpr std::size_t CacheLine = 64;
std::size_t Lines(std::size_t bytes) { return (bytes + CacheLine - 1) / CacheLine * CacheLine; }

struct RasterView {
    int fd = -1;
    const std::uint8_t* data = nullptr;  // a raster in memory, read where it lies
    std::uint64_t start = 0;  // of the first row
    std::uint64_t end = 0;    // the file's size
};

struct Batch {
    std::uint32_t rows = 0;
    std::uint8_t* raster = nullptr;  // the slot's room for rows read
    std::uint8_t* coded = nullptr;
    std::uint32_t* ends = nullptr;  // where each row's coding ends in coded
    Status status = 0;
    bool ready = false;  // guarded by the queue's mutex
};

// Hands out the batches in row order, coded by its workers or, without
// workers, by the caller as it asks.
class BatchQueue {
public:
    BatchQueue(const RasterView& view, const Geometry& g, unsigned workers)
        : view_(view),
          g_(g),
          rowsPerBatch_(std::clamp<std::uint32_t>(BatchBytes / g.rasterRow, 1, g.height)),
          total_((std::uint32_t{g.height} + rowsPerBatch_ - 1) / rowsPerBatch_),
          inlineCoder_(g.storedRow) {
        workers = std::min<unsigned>(workers, total_ > 1 ? total_ - 1 : 0);
        // No more slots than batches, and all of them in one piece of the
        // kept memory, each part of a slot on a cache line of its own.
        slots_.resize(workers == 0 ? 1 : std::min<std::size_t>(std::size_t{workers} * SlotsPerWorker, total_));
        const std::size_t rasterBytes = Lines(std::size_t{rowsPerBatch_} * g.rasterRow + CopySlack);
        const std::size_t codedBytes = Lines(std::size_t{rowsPerBatch_} * (1 + g.storedRow) + CopySlack);
        const std::size_t endsBytes = Lines(std::size_t{rowsPerBatch_} * sizeof(std::uint32_t));
        const std::size_t slotBytes = rasterBytes + codedBytes + endsBytes;
        std::uint8_t* room = keptBatches.Room(slots_.size() * slotBytes);
        for (Batch& b : slots_) {
            b.raster = room;
            b.coded = room + rasterBytes;
            b.ends = reinterpret_cast<std::uint32_t*>(room + rasterBytes + codedBytes);
            room += slotBytes;
        }
        // Whatever a worker uses is made and freed here, and the threads
        // are plain ones: a thread that frees memory itself (a coder's, or
        // std::thread's own record of it) gets an allocator arena of its
        // own, mapped and unmapped at every import.
        // The first batch is the caller's own: it codes it while its workers
        // start (about 50 us each here) on the ones after.
        claimed_ = workers > 0 ? 1 : 0;
        workers_.reserve(workers);
        threads_.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                Worker& worker = workers_.emplace_back(this, g_.storedRow);
                pthread_t thread;
                if (::pthread_create(&thread, nullptr, &BatchQueue::RunWorker, &worker) != 0) {
                    workers_.pop_back();
                    break;  // no thread to be had: those there are do the work
                }
                threads_.push_back(thread);
            } catch (const std::exception&) {
                break;  // no memory for one
            }
        }
        if (threads_.empty()) slots_.resize(1);
    }

    ~BatchQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        free_.notify_all();
        for (const pthread_t t : threads_) (void)::pthread_join(t, nullptr);
    }
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    // The next batch in row order, coded; null after the last. It stays the
    // caller's until Done.
    Batch* Next() {
        if (taken_ == total_) return nullptr;
        Batch& b = slots_[taken_ % slots_.size()];
        if (threads_.empty() || taken_ == 0) {
            Code(taken_, b, inlineCoder_);
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&b] { return b.ready; });
        }
        return &b;
    }

    void Done(Batch* b) {
        ++taken_;
        if (threads_.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            b->ready = false;
            released_ = taken_;
        }
        free_.notify_one();
    }

private:
    struct Worker {
        Worker(BatchQueue* q, std::uint32_t rowBytes) : queue(q), coder(rowBytes) {}
        BatchQueue* queue;
        RowCoder coder;
    };

    static void* RunWorker(void* worker) {
        auto* w = static_cast<Worker*>(worker);
        w->queue->Work(w->coder);
        return nullptr;
    }

    void Work(RowCoder& coder) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Batch k goes into slot k mod slots, free once batch k - slots is done.
            free_.wait(lock, [this] {
                return stop_ || claimed_ == total_ || claimed_ < released_ + slots_.size();
            });
            if (stop_ || claimed_ == total_) return;
            const std::uint32_t index = claimed_++;
            Batch& b = slots_[index % slots_.size()];
            lock.unlock();
            Code(index, b, coder);
            lock.lock();
            b.ready = true;
            ready_.notify_one();
        }
    }

    // Reads the batch's rows, zero rows where a bilevel raster ends early,
    // and codes them. Whole rows of a raster in memory that are stored as
    // they are read are coded where they lie: no copy, and no page of the
    // slot touched for them (on this machine a new page costs about 2.4 us,
    // a 128 KiB batch 75 us).
    void Code(std::uint32_t index, Batch& b, RowCoder& coder) const {
        const std::uint32_t first = index * rowsPerBatch_;
        b.rows = std::min<std::uint32_t>(rowsPerBatch_, g_.height - first);
        b.status = 0;
        const std::uint64_t offset = view_.start + std::uint64_t{first} * g_.rasterRow;
        const std::uint32_t want = b.rows * g_.rasterRow;
        const std::uint64_t there = offset < view_.end ? std::min<std::uint64_t>(want, view_.end - offset) : 0;
        if (view_.data != nullptr && there == want && StoredAsRead(g_)) {
            coder.CodeRows(view_.data + offset, b.rows, g_, b.coded, b.ends);
            return;
        }
        std::uint32_t got = 0;
        if (there > 0 && view_.data != nullptr) {
            std::memcpy(b.raster, view_.data + offset, there);
            got = static_cast<std::uint32_t>(there);
        } else if (there > 0) {
            b.status = internal::ReadAtOffset(view_.fd, b.raster, static_cast<std::uint32_t>(there),
                                              offset, &got);
            if (b.status != 0) return;
        }
        if (got < want) {
            if (!g_.bilevel) {
                b.status = StatusEncodeShortRaster;
                return;
            }
            std::memset(b.raster + got, 0, want - got);
        }
        StoreRows(b.raster, b.rows, g_);
        coder.CodeRows(b.raster, b.rows, g_, b.coded, b.ends);
    }

    const RasterView view_;
    const Geometry g_;
    const std::uint32_t rowsPerBatch_;
    const std::uint32_t total_;
    std::vector<Batch> slots_;
    std::vector<Worker> workers_;
    std::vector<pthread_t> threads_;
    RowCoder inlineCoder_;
    std::uint32_t taken_ = 0;  // the caller's own count
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable free_;
    std::uint32_t claimed_ = 0;   // batches a worker took
    std::uint32_t released_ = 0;  // batches the caller is done with
    bool stop_ = false;
};

bool workersSet = false;
unsigned workersChosen = 0;

unsigned AutomaticWorkerCount() {
    if (const char* text = std::getenv(EncoderWorkersVariable);
        text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        if (*end == '\0') return static_cast<unsigned>(std::min<unsigned long>(n, MaxEncoderWorkers));
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(AutomaticWorkers, cores - 1) : 0;
}

// Workers for an image of rasterBytes: none for a small one, which would
// spend more on starting threads than it gains.
unsigned WorkersFor(std::uint64_t rasterBytes) {
    return rasterBytes < 4 * std::uint64_t{BatchBytes} ? 0 : EncoderWorkers();
}

}  // namespace

Status EncodeRows(HostFile raster, SegmentWriter* writer, const Geometry& g) {
    RasterView view;
    if (const Status s = internal::ReadView(raster, &view.fd, &view.end); s != 0) return s;
    if (const Status s = internal::MemoryView(raster, &view.data, &view.end); s != 0) return s;
    std::uint32_t start = 0;
    if (const Status s = internal::Position(raster, &start); s != 0) return s;
    view.start = start;
    const std::uint64_t bytes = std::uint64_t{g.height} * g.rasterRow;
    BatchQueue queue(view, g, WorkersFor(bytes));
    while (Batch* b = queue.Next()) {
        if (b->status != 0) return b->status;
        std::uint32_t from = 0;
        for (std::uint32_t r = 0; r < b->rows; ++r) {
            if (const Status s = writer->Add(b->coded + from, b->ends[r] - from); s != 0) return s;
            from = b->ends[r];
        }
        queue.Done(b);
    }
    // As reading the rows in turn would have left it.
    const std::uint64_t there = view.end > view.start ? std::min(bytes, view.end - view.start) : 0;
    (void)internal::Seek(raster, static_cast<std::uint32_t>(view.start + there));
    return writer->Finish();
}

}  // namespace hostcore::encoder

namespace hostcore {

void SetEncoderWorkers(unsigned workers) {
    encoder::workersChosen = std::min(workers, MaxEncoderWorkers);
    encoder::workersSet = true;
}

unsigned EncoderWorkers() {
    if (!encoder::workersSet) SetEncoderWorkers(encoder::AutomaticWorkerCount());
    return encoder::workersChosen;
}

namespace detail {
void ResetEncoderWorkers() { encoder::workersSet = false; }
void ReleaseEncoderBuffers() {
    encoder::keptBlocks.Release();
    encoder::keptBatches.Release();
}
}  // namespace detail

}  // namespace hostcore
