// Files: a table of open files indexed by handle, each with a read cache and
// a write buffer. The decoder reads up to two rows ahead and seeks back to the
// first byte it did not use; with the cache that pattern costs no system call
// until it leaves the cached range. Every operation sees the file as it would
// be without the buffers: a read or a size query takes the pending writes into
// account, and a write updates whatever part of the cache it covers.
//
// A full write buffer goes to disk from a thread of its own while the caller
// fills the other one; so do the encoder's segments. A file waits for its
// write in flight before anything that depends on what is on disk, and a
// failure of that write is the status of the call that waits.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {
namespace {

using hosttest::Op;

constexpr std::uint32_t ReadCacheSize = 256 * 1024;
// Larger than any one host read: only the core library's own large reads (a
// scripted encoder's copy of the raster) go past the cache, straight into
// their buffer. The real encoder reads the raster through ReadView.
constexpr std::uint32_t DirectReadSize = 128 * 1024;
constexpr std::uint32_t WriteBufferSize = 256 * 1024;
// A write this large (a whole segment of the encoder) goes out as it is
// rather than through the buffer.
constexpr std::uint32_t DirectWriteSize = 32 * 1024;
constexpr std::uint64_t LargestSize = 0xFFFFFFFFull;  // sizes and offsets are 32-bit
constexpr std::size_t MaxFiles = 0xFFFF;              // the low half of a handle

// A write made from the writer thread. Its address stays put while the
// file table grows.
struct Job {
    int fd = -1;
    const std::uint8_t* data = nullptr;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    bool busy = false;  // guarded by the writer's mutex
    int error = 0;      // errno of a failed write
};

struct File {
    int fd = -1;
    std::uint16_t generation = 0;
    bool open = false;
    bool canRead = false;
    bool canWrite = false;
    bool temp = false;  // made by HostCreateTempFile: bound by the temp-file limit
    // Another open handle names the same file: this one then reads and writes
    // straight through, so neither sees stale bytes of the other.
    bool shared = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t pos = 0;
    std::uint64_t diskSize = 0;  // as the file stands on disk (writes made through pwrite)
    std::unique_ptr<std::uint8_t[]> cache;
    std::uint64_t cacheStart = 0;
    std::uint32_t cacheLength = 0;
    std::unique_ptr<std::uint8_t[]> pending;
    std::uint64_t pendingStart = 0;
    std::uint32_t pendingLength = 0;
    std::unique_ptr<std::uint8_t[]> spare;  // the buffer in flight, or free
    std::unique_ptr<Job> job;
    bool inFlight = false;  // job submitted and not yet waited for
};

struct Files {
    std::vector<File> table;
    std::vector<std::size_t> freeSlots;
    std::uint32_t openCount = 0;
    std::vector<std::string> temps;  // temporary files made and not deleted through the host
    bool limitSet = false;
    std::uint64_t limit = DefaultTempFileLimit;
};

// Constant-initialised: reaching it costs no guard, on every call.
constinit Files filesState;
Files& State() { return filesState; }

// Progress may be read from another thread than the one importing.
std::atomic<HostFile> progressFile{0};
std::atomic<std::uint64_t> progressRead{0};
std::atomic<std::uint64_t> progressSize{0};
std::atomic<std::uint32_t> rowsDone{0};
std::atomic<std::uint32_t> rowsTotal{0};

HostFile HandleOf(std::size_t index, std::uint16_t generation) {
    return static_cast<HostFile>(static_cast<std::uint32_t>(generation) << 16 |
                                 static_cast<std::uint32_t>(index + 1));
}

// On the way of every call that names one: kept inline, one compare for the
// index (slot 0, handle 0, wraps past the end).
[[gnu::always_inline]] inline File* Find(HostFile handle) {
    Files& s = State();
    const std::size_t slot = (handle & 0xFFFFu) - std::size_t{1};
    if (slot >= s.table.size()) return nullptr;
    File& f = s.table[slot];
    if (!f.open || f.generation != (handle >> 16)) return nullptr;
    return &f;
}

// A bad or closed handle is the caller's fault: counted, and a status.
File* FindOrMisuse(HostFile handle) {
    File* f = Find(handle);
    if (f == nullptr) detail::NoteMisuse();
    return f;
}

Status StatusFromErrno(int error, Status otherwise) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return StatusFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY:
            return StatusFileAccess;
        case EISDIR:
            return StatusFileIsDirectory;
        case ENAMETOOLONG:
            return StatusPathTooLong;
        case EMFILE:
        case ENFILE:
            return StatusTooManyFiles;
        case EFBIG:
        case EOVERFLOW:
            return StatusFileTooLarge;
        case ENOMEM:
            return StatusOutOfMemory;
        default:
            return otherwise;
    }
}

bool WriteAll(int fd, const std::uint8_t* data, std::uint64_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        const auto done = static_cast<std::uint64_t>(n);
        data += done;
        count -= done;
        offset += done;
    }
    return true;
}

// Reads up to count bytes at offset; false on an error, with *got what came.
bool ReadAll(int fd, std::uint8_t* data, std::uint64_t count, std::uint64_t offset,
             std::uint64_t* got) {
    *got = 0;
    while (count > 0) {
        const ssize_t n = ::pread(fd, data, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        const auto done = static_cast<std::uint64_t>(n);
        data += done;
        count -= done;
        offset += done;
        *got += done;
    }
    return true;
}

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

// Waits for the file's write in flight; its failure is this call's status.
Status Settle(File& f) {
    if (!f.inFlight) return 0;
    f.inFlight = false;
    const int error = TheWriter().Wait(f.job.get());
    if (error == 0) return 0;
    // The size counted the write in when it started; the disk has the truth.
    struct stat st {};
    if (::fstat(f.fd, &st) == 0) f.diskSize = static_cast<std::uint64_t>(st.st_size);
    return StatusFromErrno(error, StatusFileWrite);
}

// Starts writing count bytes at offset and returns; data stays untouched
// until the file's next Settle. The previous write is waited for first.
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

std::uint64_t LogicalSize(const File& f) {
    if (f.shared) {
        struct stat st {};
        if (::fstat(f.fd, &st) == 0) return static_cast<std::uint64_t>(st.st_size);
        return f.diskSize;
    }
    const std::uint64_t pendingEnd = f.pendingStart + f.pendingLength;
    return f.pendingLength > 0 ? std::max(f.diskSize, pendingEnd) : f.diskSize;
}

Status Flush(File& f) {
    const Status settled = Settle(f);
    if (f.pendingLength == 0) return settled;
    const bool ok = WriteAll(f.fd, f.pending.get(), f.pendingLength, f.pendingStart);
    const std::uint64_t end = f.pendingStart + f.pendingLength;
    f.pendingLength = 0;
    if (settled != 0) return settled;
    if (!ok) return StatusFromErrno(errno, StatusFileWrite);
    f.diskSize = std::max(f.diskSize, end);
    return 0;
}

void DropCache(File& f) { f.cacheLength = 0; }

std::uint64_t Limit() {
    Files& s = State();
    if (!s.limitSet) {
        s.limitSet = true;
        s.limit = DefaultTempFileLimit;
        std::uint64_t bytes = 0;
        if (const char* text = std::getenv(TempFileLimitVariable);
            text != nullptr && ParseByteCount(text, &bytes))
            s.limit = bytes;
    }
    return s.limit;
}

Status WriteAt(File& f, const void* buffer, std::uint32_t count) {
    if (!f.canWrite) return StatusFileAccess;
    if (count == 0) return 0;
    if (buffer == nullptr) return StatusBadArgument;
    const std::uint64_t end = f.pos + count;
    if (end > LargestSize) return StatusFileTooLarge;
    if (f.temp) {
        const std::uint64_t limit = Limit();
        if (limit != 0 && end > limit) return StatusRasterLimit;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);

    if (f.shared) {
        if (!WriteAll(f.fd, bytes, count, f.pos)) return StatusFromErrno(errno, StatusFileWrite);
        f.diskSize = std::max(f.diskSize, end);
        f.pos = end;
        return 0;
    }

    // Keep the cache true to the file rather than dropping it.
    if (f.cacheLength > 0) {
        const std::uint64_t from = std::max(f.pos, f.cacheStart);
        const std::uint64_t to = std::min(end, f.cacheStart + f.cacheLength);
        if (from < to)
            std::memcpy(f.cache.get() + (from - f.cacheStart), bytes + (from - f.pos), to - from);
    }

    if (f.pendingLength > 0 && f.pos != f.pendingStart + f.pendingLength) {
        if (const Status s = Flush(f); s != 0) return s;
    }
    if (count >= DirectWriteSize) {
        if (const Status s = Flush(f); s != 0) return s;
        if (!WriteAll(f.fd, bytes, count, f.pos)) return StatusFromErrno(errno, StatusFileWrite);
        f.diskSize = std::max(f.diskSize, end);
        f.pos = end;
        return 0;
    }
    if (!f.pending) f.pending = std::make_unique_for_overwrite<std::uint8_t[]>(WriteBufferSize);
    if (f.pendingLength == 0) f.pendingStart = f.pos;
    std::uint32_t left = count;
    while (left > 0) {
        const std::uint32_t room = WriteBufferSize - f.pendingLength;
        const std::uint32_t n = std::min(room, left);
        std::memcpy(f.pending.get() + f.pendingLength, bytes, n);
        f.pendingLength += n;
        bytes += n;
        left -= n;
        if (f.pendingLength == WriteBufferSize) {
            // The full buffer goes out behind the caller; the other one,
            // once its own write is done, takes the next bytes.
            const std::uint64_t start = f.pendingStart;
            if (!f.spare) f.spare = std::make_unique_for_overwrite<std::uint8_t[]>(WriteBufferSize);
            const Status settled = Settle(f);
            f.pendingLength = 0;
            f.pendingStart = start + WriteBufferSize;
            if (settled != 0) return settled;
            std::swap(f.pending, f.spare);
            if (const Status s = WriteBehind(f, f.spare.get(), WriteBufferSize, start); s != 0) return s;
        }
    }
    f.pos = end;
    return 0;
}

// Reads up to count bytes at the position; *got tells how many came.
Status ReadAt(File& f, void* buffer, std::uint64_t count, std::uint64_t* got) {
    *got = 0;
    if (!f.canRead) return StatusFileAccess;
    if (count == 0) return 0;
    if (buffer == nullptr) return StatusBadArgument;
    // The decoder's reads: inside the cache, nothing waiting to be written.
    if (!f.shared && f.pendingLength == 0 && !f.inFlight && f.cacheLength > 0 &&
        f.pos >= f.cacheStart && f.pos + count <= f.cacheStart + f.cacheLength) {
        std::memcpy(buffer, f.cache.get() + (f.pos - f.cacheStart), count);
        *got = count;
        f.pos += count;
        return 0;
    }
    if (const Status s = Flush(f); s != 0) return s;
    const std::uint64_t size = LogicalSize(f);
    const std::uint64_t want = f.pos < size ? std::min(count, size - f.pos) : 0;
    if (want == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);

    if (f.cacheLength > 0 && f.pos >= f.cacheStart &&
        f.pos + want <= f.cacheStart + f.cacheLength) {
        std::memcpy(out, f.cache.get() + (f.pos - f.cacheStart), want);
        *got = want;
    } else if (f.shared || want >= DirectReadSize) {
        if (!ReadAll(f.fd, out, want, f.pos, got)) return StatusFromErrno(errno, StatusFileRead);
    } else {
        if (!f.cache) f.cache = std::make_unique_for_overwrite<std::uint8_t[]>(ReadCacheSize);
        std::uint64_t filled = 0;
        f.cacheLength = 0;
        if (!ReadAll(f.fd, f.cache.get(), ReadCacheSize, f.pos, &filled))
            return StatusFromErrno(errno, StatusFileRead);
        f.cacheStart = f.pos;
        f.cacheLength = static_cast<std::uint32_t>(filled);
        *got = std::min(want, filled);
        std::memcpy(out, f.cache.get(), *got);
    }
    f.pos += *got;
    return 0;
}

void NoteRead(HostFile handle, const File& f) {
    if (progressFile.load(std::memory_order_relaxed) != handle) return;
    if (f.pos > progressRead.load(std::memory_order_relaxed))
        progressRead.store(f.pos, std::memory_order_relaxed);
}

// Takes a slot for a newly opened descriptor; closes it when the table is full.
Status Adopt(int fd, bool canRead, bool canWrite, bool temp, HostFile* handle) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return StatusFromErrno(error, StatusFileAccess);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return StatusFileIsDirectory;
    }
    if (static_cast<std::uint64_t>(st.st_size) > LargestSize) {
        ::close(fd);
        return StatusFileTooLarge;
    }
    Files& s = State();
    std::size_t index = 0;
    if (!s.freeSlots.empty()) {
        index = s.freeSlots.back();
        s.freeSlots.pop_back();
    } else if (s.table.size() < MaxFiles) {
        index = s.table.size();
        s.table.emplace_back();
    } else {
        ::close(fd);
        return StatusTooManyFiles;
    }
    File& f = s.table[index];
    f.fd = fd;
    f.open = true;
    f.canRead = canRead;
    f.canWrite = canWrite;
    f.temp = temp;
    f.shared = false;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.pos = 0;
    f.diskSize = static_cast<std::uint64_t>(st.st_size);
    f.cacheLength = 0;
    f.pendingLength = 0;
    for (File& other : s.table) {
        if (&other == &f || !other.open || other.device != f.device || other.inode != f.inode)
            continue;
        (void)Flush(other);
        DropCache(other);
        other.shared = true;
        f.shared = true;
    }
    ++s.openCount;
    *handle = HandleOf(index, f.generation);
    return 0;
}

Status OpenPath(const char* path, int flags, bool canRead, bool canWrite, HostFile* handle) {
    if (path == nullptr || *path == '\0' || handle == nullptr) return StatusBadArgument;
    const int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        const Status otherwise = (flags & O_CREAT) != 0 ? StatusFileCreate : StatusFileAccess;
        return StatusFromErrno(errno, otherwise);
    }
    return Adopt(fd, canRead, canWrite, false, handle);
}

Status CloseHandle(HostFile handle) {
    File* f = FindOrMisuse(handle);
    if (f == nullptr) return StatusBadHandle;
    Status s = Flush(*f);
    if (::close(f->fd) != 0 && s == 0) s = StatusFileWrite;
    f->fd = -1;
    f->open = false;
    f->cache.reset();
    f->pending.reset();
    f->spare.reset();
    f->cacheLength = 0;
    f->pendingLength = 0;
    // A stale handle must never name the file that takes this slot next.
    ++f->generation;
    Files& files = State();
    files.freeSlots.push_back(static_cast<std::size_t>(f - files.table.data()));
    --files.openCount;
    // Other handles on the same file may go back to buffering.
    std::size_t sharing = 0;
    File* last = nullptr;
    for (File& other : files.table)
        if (other.open && other.shared && other.device == f->device && other.inode == f->inode) {
            ++sharing;
            last = &other;
        }
    if (sharing == 1) {
        last->shared = false;
        struct stat st {};
        if (::fstat(last->fd, &st) == 0) last->diskSize = static_cast<std::uint64_t>(st.st_size);
    }
    return s;
}

constexpr char NameCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RandomLength = 12;

std::string TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

Status CreateTemp(const char* prefix, char* path, std::uint32_t capacity, HostFile* handle) {
    if (prefix == nullptr || path == nullptr || handle == nullptr) return StatusBadArgument;
    if (std::strchr(prefix, '/') != nullptr) return StatusBadArgument;
    const std::string folder = TempFolder();
    const std::size_t length = folder.size() + 1 + std::strlen(prefix) + RandomLength;
    if (length > capacity) return StatusPathTooLong;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[RandomLength];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) continue;
            return StatusFileCreate;
        }
        std::string name = folder + "/" + prefix;
        for (unsigned char r : random) name += NameCharacters[r % (sizeof NameCharacters - 1)];
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return StatusFromErrno(errno, StatusFileCreate);
        }
        if (::fchmod(fd, 0600) != 0) {
            ::close(fd);
            ::unlink(name.c_str());
            return StatusFileCreate;
        }
        if (const Status s = Adopt(fd, true, true, true, handle); s != 0) {
            ::unlink(name.c_str());
            return s;
        }
        std::memcpy(path, name.c_str(), name.size() + 1);
        State().temps.push_back(std::move(name));
        return 0;
    }
    return StatusFileCreate;
}

Status Delete(const char* path) {
    if (path == nullptr || *path == '\0') return StatusBadArgument;
    if (::unlink(path) != 0) return StatusFromErrno(errno, StatusFileDelete);
    auto& temps = State().temps;
    temps.erase(std::remove(temps.begin(), temps.end(), std::string(path)), temps.end());
    return 0;
}

}  // namespace

// ---- Settings and progress ---------------------------------------------------

bool ParseByteCount(const char* text, std::uint64_t* bytes) {
    if (text == nullptr || bytes == nullptr || *text < '0' || *text > '9') return false;
    std::uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    unsigned shift = 0;
    switch (*p) {
        case '\0': break;
        case 'k': case 'K': shift = 10; ++p; break;
        case 'm': case 'M': shift = 20; ++p; break;
        case 'g': case 'G': shift = 30; ++p; break;
        default: return false;
    }
    if (*p != '\0') return false;
    if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
    *bytes = value << shift;
    return true;
}

void SetTempFileLimit(std::uint64_t bytes) {
    State().limitSet = true;
    State().limit = bytes;
}

std::uint64_t TempFileLimit() { return Limit(); }

Progress CurrentProgress() {
    return {progressRead.load(std::memory_order_relaxed),
            progressSize.load(std::memory_order_relaxed),
            rowsDone.load(std::memory_order_relaxed), rowsTotal.load(std::memory_order_relaxed)};
}

// ---- What the test controls see ------------------------------------------------

namespace detail {

std::uint32_t OpenFileCount() { return State().openCount; }

std::uint32_t TempFilesLeft() {
    std::uint32_t n = 0;
    struct stat st {};
    for (const std::string& path : State().temps)
        if (::lstat(path.c_str(), &st) == 0) ++n;
    return n;
}

void ResetFiles() {
    Files& s = State();
    for (std::size_t i = 0; i < s.table.size(); ++i)
        if (s.table[i].open) (void)CloseHandle(HandleOf(i, s.table[i].generation));
    for (const std::string& path : s.temps) ::unlink(path.c_str());
    s.temps.clear();
    s.limitSet = false;
}

bool FileIsOpen(HostFile file) { return Find(file) != nullptr; }

Status FlushFile(HostFile file) {
    File* f = Find(file);
    return f != nullptr ? Flush(*f) : StatusBadHandle;
}

void ResetProgress() {
    progressFile = 0;
    progressRead = 0;
    progressSize = 0;
    rowsDone = 0;
    rowsTotal = 0;
}

}  // namespace detail

// ---- The core library's own access -------------------------------------------------

namespace internal {

Status ReadSome(HostFile file, void* buffer, std::uint32_t count, std::uint32_t* got) {
    if (got == nullptr) return StatusBadArgument;
    *got = 0;
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    std::uint64_t n = 0;
    const Status s = ReadAt(*f, buffer, count, &n);
    *got = static_cast<std::uint32_t>(n);
    NoteRead(file, *f);
    return s;
}

Status Write(HostFile file, const void* buffer, std::uint32_t count) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    return WriteAt(*f, buffer, count);
}

Status WriteBehind(HostFile file, const void* buffer, std::uint32_t count) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    if (f->shared || !f->canWrite || count == 0 || buffer == nullptr) return WriteAt(*f, buffer, count);
    const std::uint64_t end = f->pos + count;
    if (end > LargestSize) return StatusFileTooLarge;
    if (f->temp) {
        const std::uint64_t limit = Limit();
        if (limit != 0 && end > limit) return StatusRasterLimit;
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

Status Seek(HostFile file, std::uint32_t offset) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    f->pos = offset;
    return 0;
}

Status Position(HostFile file, std::uint32_t* offset) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    if (offset == nullptr) return StatusBadArgument;
    *offset = static_cast<std::uint32_t>(f->pos);
    return 0;
}

Status Size(HostFile file, std::uint32_t* size) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    if (size == nullptr) return StatusBadArgument;
    *size = static_cast<std::uint32_t>(LogicalSize(*f));
    return 0;
}

Status ReadView(HostFile file, int* fd, std::uint64_t* size) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    if (fd == nullptr || size == nullptr) return StatusBadArgument;
    if (!f->canRead) return StatusFileAccess;
    if (const Status s = Flush(*f); s != 0) return s;
    *fd = f->fd;
    *size = LogicalSize(*f);
    return 0;
}

Status ReadAtOffset(int fd, void* buffer, std::uint32_t count, std::uint64_t offset,
                    std::uint32_t* got) {
    std::uint64_t n = 0;
    const bool ok = hostcore::ReadAll(fd, static_cast<std::uint8_t*>(buffer), count, offset, &n);
    *got = static_cast<std::uint32_t>(n);
    return ok ? 0 : StatusFromErrno(errno, StatusFileRead);
}

void NoteRowsEncoded(std::uint32_t done, std::uint32_t total) {
    rowsDone.store(done, std::memory_order_relaxed);
    rowsTotal.store(total, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace hostcore

// ---- Host operations ---------------------------------------------------------------

using hostcore::detail::Enter;
using hostcore::detail::Logging;
using hostcore::detail::Ptr;
using hostcore::detail::Record;
using hosttest::Op;

extern "C" {

Status HostCreateTempFile(std::uint32_t reserved1, const char* prefix, std::uint32_t reserved2,
                          char* path, std::uint32_t capacity, HostFile* file) {
    Status s = Enter(Op::CreateTempFile);
    if (s == 0) s = hostcore::CreateTemp(prefix, path, capacity, file);
    if (Logging())
        Record(Op::CreateTempFile, {reserved1, Ptr(prefix), reserved2, Ptr(path), capacity, Ptr(file)},
               prefix, s);
    return s;
}

Status HostCreateFile(const char* path, std::uint32_t mode, HostFile* file) {
    Status s = Enter(Op::CreateFile);
    if (s == 0) {
        s = mode == 1 ? hostcore::OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC, false, true, file)
                      : hostcore::StatusBadArgument;
    }
    if (Logging()) Record(Op::CreateFile, {Ptr(path), mode, Ptr(file)}, path, s);
    return s;
}

Status HostOpenFileRead(const char* path, HostFile* file) {
    Status s = Enter(Op::OpenFileRead);
    if (s == 0) {
        s = hostcore::OpenPath(path, O_RDONLY, true, false, file);
        if (s == 0) {
            const hostcore::File* f = hostcore::Find(*file);
            hostcore::progressFile = *file;
            hostcore::progressRead = 0;
            hostcore::progressSize = f != nullptr ? f->diskSize : 0;
        }
    }
    if (Logging()) Record(Op::OpenFileRead, {Ptr(path), Ptr(file)}, path, s);
    return s;
}

Status HostOpenFileWrite(const char* path, HostFile* file) {
    Status s = Enter(Op::OpenFileWrite);
    if (s == 0) s = hostcore::OpenPath(path, O_WRONLY, false, true, file);
    if (Logging()) Record(Op::OpenFileWrite, {Ptr(path), Ptr(file)}, path, s);
    return s;
}

Status HostCloseFile(HostFile file) {
    Status s = Enter(Op::CloseFile);
    if (s == 0) s = hostcore::CloseHandle(file);
    if (Logging()) Record(Op::CloseFile, {file}, nullptr, s);
    return s;
}

Status HostDeleteFile(const char* path) {
    Status s = Enter(Op::DeleteFile);
    if (s == 0) s = hostcore::Delete(path);
    if (Logging()) Record(Op::DeleteFile, {Ptr(path)}, path, s);
    return s;
}

Status HostGetFileSize(HostFile file, std::uint32_t* size) {
    Status s = Enter(Op::GetFileSize);
    if (s == 0) {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        if (f == nullptr) {
            s = hostcore::StatusBadHandle;
        } else if (size == nullptr) {
            s = hostcore::StatusBadArgument;
        } else {
            *size = static_cast<std::uint32_t>(hostcore::LogicalSize(*f));
        }
    }
    if (Logging()) Record(Op::GetFileSize, {file, Ptr(size)}, nullptr, s);
    return s;
}

Status HostSeekFile(HostFile file, std::uint32_t offset) {
    Status s = Enter(Op::SeekFile);
    if (s == 0) {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        if (f == nullptr)
            s = hostcore::StatusBadHandle;
        else
            f->pos = offset;
    }
    if (Logging()) Record(Op::SeekFile, {file, offset}, nullptr, s);
    return s;
}

Status HostReadFile(HostFile file, void* buffer, std::uint32_t count) {
    Status s = Enter(Op::ReadFile);
    if (s == 0) {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        if (f == nullptr) {
            s = hostcore::StatusBadHandle;
        } else if (count > HostMaxTransfer) {
            s = hostcore::StatusTooLarge;
        } else {
            std::uint64_t got = 0;
            s = hostcore::ReadAt(*f, buffer, count, &got);
            if (s == 0 && got < count) s = hostcore::StatusFileShortRead;
            hostcore::NoteRead(file, *f);
        }
    }
    if (Logging()) Record(Op::ReadFile, {file, Ptr(buffer), count}, nullptr, s);
    return s;
}

Status HostWriteFile(HostFile file, const void* buffer, std::uint32_t count) {
    Status s = Enter(Op::WriteFile);
    if (s == 0) {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        s = f == nullptr ? hostcore::StatusBadHandle : hostcore::WriteAt(*f, buffer, count);
    }
    if (Logging()) Record(Op::WriteFile, {file, Ptr(buffer), count}, nullptr, s);
    return s;
}

}  // extern "C"
