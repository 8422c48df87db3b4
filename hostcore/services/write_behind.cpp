// The write-behind: a full write buffer goes to disk from a thread of its own
// while the caller fills the other one, and what an application syncs starts
// for the disk as it is written (below). A file
// waits for its write in flight before anything that depends on what is on
// disk, and a failure of that write is the status of the call that waits.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_table.h"
#include "hostcore/status.h"
#include "internal.h"

namespace hostcore {
namespace {

// Lives as long as the process (never destroyed, so that a file closed late
// in the exit still finds it); its thread waits for work until then.
class Writer {
public:
    void Submit(Job* job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!started_) Start();
            if (thread_.joinable()) {
                job->busy = true;
                queue_.push_back(job);
                work_.notify_one();
                return;
            }
        }
        // No thread to be had: the write is made now.
        job->error = WriteAll(job->fd, job->data, job->count, job->offset) ? 0 : errno;
    }

    // The job's errno, once it is done.
    int Wait(Job* job) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [job] { return !job->busy; });
        return job->error;
    }

private:
    void Start() {
        started_ = true;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
        }
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const int error = WriteAll(job->fd, job->data, job->count, job->offset) ? 0 : errno;
            lock.lock();
            job->error = error;
            job->busy = false;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
    bool started_ = false;
    std::thread thread_;
};

Writer& TheWriter() {
    static Writer* writer = new Writer;
    return *writer;
}

// Putting written pages on disk costs the kernel about as much as writing
// them did: on a thread of its own it keeps the writer's pace. A file it
// serves has a descriptor of its own here, closed after the file's last
// range, so no range ever lands on another file that took the number.
class WriteBacker {
public:
    // count 0: to the end of the file, and the descriptor is closed after.
    void Post(int fd, std::uint64_t offset, std::uint64_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!started_) Start();
            if (thread_.joinable()) {
                queue_.push_back({fd, offset, count});
                work_.notify_one();
                return;
            }
        }
        Run({fd, offset, count});
    }

private:
    struct Range {
        int fd;
        std::uint64_t offset;
        std::uint64_t count;
    };

    static void Run(const Range& r) {
        StartWriteBack(r.fd, r.offset, r.count);
        if (r.count == 0) ::close(r.fd);
    }

    void Start() {
        started_ = true;
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
        }
    }

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty(); });
            const Range r = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Run(r);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Range> queue_;
    bool started_ = false;
    std::thread thread_;
};

WriteBacker& TheWriteBacker() {
    static WriteBacker* backer = new WriteBacker;
    return *backer;
}

// Ranges are put together before they go, each start costing the file
// system an allocation of blocks. Over the first few megabytes they are
// small, so that the sync of a file of that size finds little left to
// write; past them, large, so that they do not slow a large file's writer.
constexpr std::uint64_t SmallWriteBack = 512u << 10;
constexpr std::uint64_t LargeWriteBack = 4u << 20;

std::uint64_t WriteBackBytes(std::uint64_t offset) {
    return offset < LargeWriteBack ? SmallWriteBack : LargeWriteBack;
}

}  // namespace

void StartWriteBack(int fd, std::uint64_t offset, std::uint64_t count) {
    // Only a head start: the application's sync still waits for it all, so
    // a failure here changes nothing.
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(count),
                            SYNC_FILE_RANGE_WRITE);
}

void NoteWritten(File& f, std::uint64_t offset, std::uint64_t count) {
    if (count == 0 || !WritesBackEarly(f)) return;
    // What does not follow the range gathered so far is left to the close.
    if (offset != f.backEnd) f.backStart = offset;
    f.backEnd = offset + count;
    if (f.backEnd - f.backStart < WriteBackBytes(f.backStart)) return;
    if (f.writeBackFd < 0) f.writeBackFd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    if (f.writeBackFd >= 0) TheWriteBacker().Post(f.writeBackFd, f.backStart, f.backEnd - f.backStart);
    f.backStart = f.backEnd;
}

void EndWriteBack(File& f) {
    const int fd = f.writeBackFd;
    f.writeBackFd = -1;
    f.backStart = f.backEnd = 0;
    if (fd >= 0) {
        // After the file's other ranges, on the same thread.
        TheWriteBacker().Post(fd, 0, 0);
    } else if (f.canWrite && WritesBackEarly(f)) {
        // A small file: the rest starts here, while the process ends and
        // the application gets to its sync.
        StartWriteBack(f.fd, 0, 0);
    }
}

Status Settle(File& f) {
    if (!f.inFlight) return 0;
    f.inFlight = false;
    const int error = TheWriter().Wait(f.job.get());
    if (error == 0) {
        NoteWritten(f, f.job->offset, f.job->count);
        return 0;
    }
    // The size counted the write in when it started; the disk has the truth.
    struct stat st {};
    if (::fstat(f.fd, &st) == 0) f.diskSize = static_cast<std::uint64_t>(st.st_size);
    return Failed(f, StatusFromErrno(error, StatusFileWrite));
}

Status WriteBehind(File& f, const std::uint8_t* data, std::uint64_t count, std::uint64_t offset) {
    if (const Status s = Settle(f); s != 0) return s;
    if (!f.job) f.job = std::make_unique<Job>();
    f.job->fd = f.fd;
    f.job->data = data;
    f.job->count = count;
    f.job->offset = offset;
    f.job->error = 0;
    f.inFlight = true;
    TheWriter().Submit(f.job.get());
    f.diskSize = std::max(f.diskSize, offset + count);
    return 0;
}


namespace internal {

Status WriteBehind(HostFile file, const void* buffer, std::uint32_t count) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    if (f->shared || f->inMemory || !f->canWrite || f->failure != 0 || count == 0 || buffer == nullptr)
        return WriteAt(*f, buffer, count);
    const std::uint64_t end = f->pos + count;
    if (end > LargestSize) return Failed(*f, StatusFileTooLarge);
    if (f->temp) {
        const std::uint64_t limit = Limit();
        if (limit != 0 && end > limit) return Failed(*f, StatusRasterLimit);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (f->cacheLength > 0) {
        const std::uint64_t from = std::max(f->pos, f->cacheStart);
        const std::uint64_t to = std::min(end, f->cacheStart + f->cacheLength);
        if (from < to)
            std::memcpy(f->cache.get() + (from - f->cacheStart), bytes + (from - f->pos), to - from);
    }
    if (const Status s = Flush(*f); s != 0) return s;
    if (const Status s = hostcore::WriteBehind(*f, bytes, count, f->pos); s != 0) return s;
    f->pos = end;
    return 0;
}

Status Settle(HostFile file) {
    File* f = Find(file);
    return f != nullptr ? hostcore::Settle(*f) : StatusBadHandle;
}

}  // namespace internal
}  // namespace hostcore
