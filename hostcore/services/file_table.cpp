// Files: a table of open files indexed by handle, each with a read cache and
// a write buffer. The decoder reads up to two rows ahead and seeks back to the
// first byte it did not use; with the cache that pattern costs no system call
// until it leaves the cached range. Every operation sees the file as it would
// be without the buffers: a read or a size query takes the pending writes into
// account, and a write updates whatever part of the cache it covers.
//
// A full write buffer goes to disk behind the caller (write_behind.cpp).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_table.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {

constinit Files filesState;

namespace {

void DropCache(File& f) { f.cacheLength = 0; }

// Room kept past a file in memory's last byte: the encoder's copies of a
// row's literals read a little past its end.
constexpr std::uint64_t MemorySlack = 64;
constexpr std::uint64_t SmallestMemory = 1u << 20;

std::uint64_t PageSize() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// The bytes of a file in memory that can be read: its mapping's whole pages.
std::uint64_t Mapped(const File& f) { return (f.mapCapacity + PageSize() - 1) / PageSize() * PageSize(); }

// The process's bound on a file's size (ulimit -f), which holds for a file
// in memory too: past it, it fails as one on disk would.
std::uint64_t SizeLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

struct Populate {
    void* at;
    std::size_t bytes;
};

void* RunPopulate(void* job) {
    const auto* p = static_cast<const Populate*>(job);
    (void)::madvise(p->at, p->bytes, MADV_POPULATE_WRITE);
    return job;
}

void JoinPopulate(File& f) {
    if (!f.populateRunning) return;
    void* job = nullptr;
    (void)::pthread_join(f.populating, &job);
    delete static_cast<Populate*>(job);
    f.populateRunning = false;
}

}  // namespace

// A new page costs about 2.4 us on this machine, a picture's raster of
// 786 KB 0.45 ms and one of 2 MB 1.2 ms, on the decoder's way as it writes
// the rows. Their pages are made ahead by a thread of their own instead,
// which keeps ahead of the decoder from its start (2.2 us a page against
// the decoder's 2.7 us or more).
void PrepareMemory(File& f, std::uint64_t expected) {
    if (expected == 0 || expected + MemorySlack > SizeLimit() || GrowMemory(f, expected + MemorySlack) != 0) return;
    const std::uint64_t page = PageSize();
    auto* job = new (std::nothrow) Populate{f.map, static_cast<std::size_t>((expected + page - 1) / page * page)};
    if (job == nullptr) return;
    if (::pthread_create(&f.populating, nullptr, &RunPopulate, job) != 0) {
        delete job;
        return;
    }
    f.populateRunning = true;
}

Status GrowMemory(File& f, std::uint64_t end) {
    if (end <= f.mapCapacity) return 0;
    JoinPopulate(f);
    std::uint64_t capacity = std::bit_ceil(std::max(end, SmallestMemory));
    if (const std::uint64_t limit = SizeLimit(); capacity > limit) capacity = std::max(end, limit);
    if (::ftruncate(f.fd, static_cast<off_t>(capacity)) != 0) return StatusFromErrno(errno, StatusFileWrite);
    void* at = f.map == nullptr
                   ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0)
                   : ::mremap(f.map, f.mapCapacity, capacity, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) return StatusOutOfMemory;
    f.map = static_cast<std::uint8_t*>(at);
    f.mapCapacity = capacity;
    return 0;
}

// A raster of a small picture costs its memory file made, mapped, its pages
// faulted in, freed and unmapped: a batch worker pays that for every file.
// The last one closed is kept instead, up to this size, and the bytes it was
// written are zeroed for the next, which sees a new empty file.
constexpr std::uint64_t LargestSpare = 4u << 20;

int TakeSpareMemory() {
    Files& s = State();
    const int fd = s.spareFd;
    s.spareFd = -1;
    return fd;
}

void UseSpareMemory(File& f) {
    Files& s = State();
    std::memset(s.spareMap, 0, static_cast<std::size_t>(s.spareDirty));
    f.inMemory = true;
    f.map = s.spareMap;
    f.mapCapacity = s.spareCapacity;
    f.diskSize = 0;
    s.spareMap = nullptr;
    s.spareCapacity = 0;
    s.spareDirty = 0;
}

void DropSpareMemory() {
    Files& s = State();
    if (s.spareFd >= 0) ::close(s.spareFd);
    s.spareFd = -1;
    if (s.spareMap != nullptr) ::munmap(s.spareMap, s.spareCapacity);
    s.spareMap = nullptr;
    s.spareCapacity = 0;
    s.spareDirty = 0;
}

namespace {

// Keeps a closed temporary's memory file for the next one; false where it
// is let go of as any other.
bool KeepAsSpare(File& f) {
    Files& s = State();
    if (!s.reuseTempMemory || !f.temp || !f.inMemory || f.map == nullptr || f.mapCapacity > LargestSpare || s.spareFd >= 0 ||
        s.spareMap != nullptr || s.releaseAtExit)
        return false;
    JoinPopulate(f);
    s.spareFd = f.fd;
    s.spareMap = f.map;
    s.spareCapacity = f.mapCapacity;
    s.spareDirty = std::min(f.mapCapacity, f.diskSize + MemorySlack);
    f.map = nullptr;
    f.mapCapacity = 0;
    f.inMemory = false;
    return true;
}

}  // namespace

void DropMemory(File& f) {
    JoinPopulate(f);
    if (f.map != nullptr) ::munmap(f.map, f.mapCapacity);
    f.map = nullptr;
    f.mapCapacity = 0;
    f.inMemory = false;
}

// Reads up to count bytes at the position; *got tells how many came.
Status ReadAt(File& f, void* buffer, std::uint64_t count, std::uint64_t* got) {
    *got = 0;
    if (!f.canRead) return StatusFileAccess;
    if (count == 0) return 0;
    if (buffer == nullptr) return StatusBadArgument;
    if (f.inMemory) {
        const std::uint64_t want = f.pos < f.diskSize ? std::min(count, f.diskSize - f.pos) : 0;
        if (want > 0) std::memcpy(buffer, f.map + f.pos, want);
        *got = want;
        f.pos += want;
        return 0;
    }
    if (ReadCached(f, buffer, count)) {
        *got = count;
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
        // Room for the rest of the file, up to the cache's full size.
        const std::uint64_t rest = std::max<std::uint64_t>(size - f.pos, SmallestBuffer);
        const auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::bit_ceil(rest), ReadCacheSize));
        if (f.cacheCapacity < room) {
            f.cache = std::make_unique_for_overwrite<std::uint8_t[]>(room);
            f.cacheCapacity = room;
        }
        std::uint64_t filled = 0;
        f.cacheLength = 0;
        if (!ReadAll(f.fd, f.cache.get(), f.cacheCapacity, f.pos, &filled))
            return StatusFromErrno(errno, StatusFileRead);
        f.cacheStart = f.pos;
        f.cacheLength = static_cast<std::uint32_t>(filled);
        *got = std::min(want, filled);
        std::memcpy(out, f.cache.get(), *got);
    }
    f.pos += *got;
    return 0;
}

namespace {

// Letting go of a raster costs 0.2 to 0.4 ms here (its pages freed, its
// mapping or the file's cache dropped), and an input's read cache 0.05: a
// process that ends right after the import has them go at its end, after its
// report, while the application syncs the record file. Only what cannot
// fail to close: a file read, or a temporary one.
bool KeepForExit(File& f) {
    Files& s = State();
    if (!s.releaseAtExit || (!f.temp && f.canWrite)) return false;
    JoinPopulate(f);
    try {
        s.released.push_back({f.fd, f.map, f.mapCapacity, std::move(f.cache), std::move(f.pending),
                              std::move(f.spare)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    f.map = nullptr;
    f.mapCapacity = 0;
    f.inMemory = false;
    return true;
}

}  // namespace

void ReleaseClosed() {
    for (Released& r : State().released) {
        if (r.map != nullptr) ::munmap(r.map, r.mapCapacity);
        ::close(r.fd);
    }
    State().released.clear();
}

Status CloseHandle(HostFile handle) {
    File* f = FindOrMisuse(handle);
    if (f == nullptr) return StatusBadHandle;
    Status s = Flush(*f);
    // The rest of what was written starts for the disk while the process
    // ends and the application gets to its sync.
    EndWriteBack(*f);
    if (!KeepAsSpare(*f) && !KeepForExit(*f)) {
        DropMemory(*f);
        if (::close(f->fd) != 0) s = Failed(*f, StatusFromErrno(errno, StatusFileWrite));
    }
    f->fd = -1;
    f->open = false;
    f->failure = 0;
    f->path.clear();
    f->cache.reset();
    f->pending.reset();
    f->spare.reset();
    f->cacheCapacity = 0;
    f->pendingCapacity = 0;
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

Status StatusFromErrno(int error, Status otherwise) { return StatusOfErrno(error, otherwise); }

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

std::uint64_t LogicalSize(const File& f) {
    if (f.shared) {
        struct stat st {};
        if (::fstat(f.fd, &st) == 0) return static_cast<std::uint64_t>(st.st_size);
        return f.diskSize;
    }
    const std::uint64_t pendingEnd = f.pendingStart + f.pendingLength;
    return f.pendingLength > 0 ? std::max(f.diskSize, pendingEnd) : f.diskSize;
}

Status Failed(File& f, Status s) {
    if (f.failure != 0) return f.failure;
    f.failure = s;
    if (!f.path.empty()) {
        std::vector<PathFailure>& failures = State().failures;
        const bool known = std::any_of(failures.begin(), failures.end(),
                                       [&](const PathFailure& p) { return p.path == f.path; });
        if (!known) failures.push_back({f.path, s});
    }
    return s;
}

// What was accepted before a failure still goes to disk; the file keeps
// the failure all the same.
Status Flush(File& f) {
    (void)Settle(f);
    if (f.pendingLength == 0) return f.failure;
    const bool ok = WriteAll(f.fd, f.pending.get(), f.pendingLength, f.pendingStart);
    const std::uint64_t end = f.pendingStart + f.pendingLength;
    f.pendingLength = 0;
    if (!ok) return Failed(f, StatusFromErrno(errno, StatusFileWrite));
    NoteWritten(f, f.pendingStart, end - f.pendingStart);
    f.diskSize = std::max(f.diskSize, end);
    return f.failure;
}

Status WriteAt(File& f, const void* buffer, std::uint32_t count) {
    if (!f.canWrite) return StatusFileAccess;
    if (f.failure != 0) return f.failure;
    if (count == 0) return 0;
    if (buffer == nullptr) return StatusBadArgument;
    const std::uint64_t end = f.pos + count;
    if (end > LargestSize) return Failed(f, StatusFileTooLarge);
    if (f.temp) {
        const std::uint64_t limit = Limit();
        if (limit != 0 && end > limit) return Failed(f, StatusRasterLimit);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);

    if (f.inMemory) {
        if (const Status s = GrowMemory(f, end); s != 0) return Failed(f, s);
        std::memcpy(f.map + f.pos, bytes, count);
        f.diskSize = std::max(f.diskSize, end);
        f.pos = end;
        return 0;
    }

    if (f.shared) {
        if (!WriteAll(f.fd, bytes, count, f.pos))
            return Failed(f, StatusFromErrno(errno, StatusFileWrite));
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
        if (!WriteAll(f.fd, bytes, count, f.pos))
            return Failed(f, StatusFromErrno(errno, StatusFileWrite));
        NoteWritten(f, f.pos, count);
        f.diskSize = std::max(f.diskSize, end);
        f.pos = end;
        return 0;
    }
    if (f.pendingLength == 0) f.pendingStart = f.pos;
    std::uint32_t left = count;
    while (left > 0) {
        if (f.pendingCapacity < WriteBufferSize && f.pendingCapacity - f.pendingLength < left) {
            // Grown by doubling, so the copies cost no more than the bytes.
            // A temporary file (a raster too large to be kept in memory)
            // takes the whole buffer at once: its steps from 4 KiB would
            // touch 63 more pages and copy 252 KiB.
            const std::uint32_t need = f.pendingLength + left;
            const std::uint32_t grown =
                f.temp ? WriteBufferSize
                       : std::min(WriteBufferSize, std::bit_ceil(std::max({need, SmallestBuffer, 2 * f.pendingCapacity})));
            auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            if (f.pendingLength > 0) std::memcpy(larger.get(), f.pending.get(), f.pendingLength);
            f.pending = std::move(larger);
            f.pendingCapacity = grown;
        }
        const std::uint32_t room = f.pendingCapacity - f.pendingLength;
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
        s.slots = s.table.size();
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
    f.failure = 0;
    f.path.clear();
    f.writeBackFd = -1;
    f.backStart = f.backEnd = 0;
    f.inMemory = false;
    f.map = nullptr;
    f.mapCapacity = 0;
    f.populateRunning = false;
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

// ---- What the test controls see ------------------------------------------------

namespace detail {

std::uint32_t OpenFileCount() { return State().openCount; }

void ResetFiles() {
    Files& s = State();
    for (std::size_t i = 0; i < s.table.size(); ++i)
        if (s.table[i].open) (void)CloseHandle(HandleOf(i, s.table[i].generation));
    s.temps.clear();
    for (const AdoptedFile& a : s.adopted) ::close(a.fd);
    s.adopted.clear();
    s.failures.clear();
    s.limitSet = false;
    s.tempsInMemory = false;
    s.expectedTemp = 0;
    s.earlyWriteBack = false;
    s.releaseAtExit = false;
    ReleaseClosed();
    s.reuseTempMemory = false;
    DropSpareMemory();
}

bool FileIsOpen(HostFile file) { return Find(file) != nullptr; }

Status FlushFile(HostFile file) {
    File* f = Find(file);
    return f != nullptr ? Flush(*f) : StatusBadHandle;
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

Status MemoryView(HostFile file, const std::uint8_t** data, std::uint64_t* size) {
    File* f = Find(file);
    if (f == nullptr) return StatusBadHandle;
    if (data == nullptr || size == nullptr) return StatusBadArgument;
    *data = nullptr;
    *size = LogicalSize(*f);
    // Without the slack past its end (a file that reached the size bound),
    // the file is read through its descriptor instead.
    if (f->inMemory && f->canRead && *size != 0 && *size + MemorySlack <= Mapped(*f)) *data = f->map;
    return 0;
}

Status ReadAtOffset(int fd, void* buffer, std::uint32_t count, std::uint64_t offset,
                    std::uint32_t* got) {
    std::uint64_t n = 0;
    const bool ok = hostcore::ReadAll(fd, static_cast<std::uint8_t*>(buffer), count, offset, &n);
    *got = static_cast<std::uint32_t>(n);
    return ok ? 0 : StatusFromErrno(errno, StatusFileRead);
}

}  // namespace internal
}  // namespace hostcore
