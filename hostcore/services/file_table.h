// The table of the core library's open files, shared by the parts that work
// on it: the slots and their buffers (file_table.cpp), the writes that go to
// disk behind the caller (write_behind.cpp), the temporary files
// (temp_files.cpp), the files the application owns (adopted_files.cpp), the
// progress of the read (progress.cpp) and the host operations on files
// (file_ops.cpp). Not exported.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "state.h"

#pragma GCC visibility push(hidden)
namespace hostcore {

constexpr std::uint32_t ReadCacheSize = 256 * 1024;
// Larger than any one host read: only the core library's own large reads (a
// scripted encoder's copy of the raster) go past the cache, straight into
// their buffer. The real encoder reads the raster through ReadView.
constexpr std::uint32_t DirectReadSize = 128 * 1024;
constexpr std::uint32_t WriteBufferSize = 256 * 1024;
constexpr std::uint32_t SmallestBuffer = 4 * 1024;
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
    // Both buffers start as small as the file needs and grow up to their
    // full size: a small file costs no large allocation.
    std::unique_ptr<std::uint8_t[]> cache;
    std::uint32_t cacheCapacity = 0;
    std::uint64_t cacheStart = 0;
    std::uint32_t cacheLength = 0;
    std::unique_ptr<std::uint8_t[]> pending;
    std::uint32_t pendingCapacity = 0;
    std::uint64_t pendingStart = 0;
    std::uint32_t pendingLength = 0;
    std::unique_ptr<std::uint8_t[]> spare;  // the buffer in flight, or free
    std::unique_ptr<Job> job;
    bool inFlight = false;  // job submitted and not yet waited for
    // The first failure of a write, a flush or the close; every later write,
    // flush and the close return it.
    Status failure = 0;
    std::string path;  // as the filter named it; empty for a temporary file
    // The early write-back (write_behind.cpp): its own descriptor, and the
    // range written and not yet started for the disk.
    int writeBackFd = -1;
    std::uint64_t backStart = 0;
    std::uint64_t backEnd = 0;
    // A temporary file in memory: its bytes are read and written through a
    // shared mapping of its memory file, with no buffer or system call
    // between, and the encoder reads its rows where they lie. The memory
    // file is kept mapCapacity long, its size as read is diskSize.
    bool inMemory = false;
    std::uint8_t* map = nullptr;
    std::uint64_t mapCapacity = 0;
    // The thread that makes the expected pages ready ahead of the writes.
    pthread_t populating{};
    bool populateRunning = false;
};

// A path the application handed an open file for, and the host's duplicate.
struct AdoptedFile {
    std::string path;
    int fd = -1;
};

// The first write failure of the files opened under a path.
struct PathFailure {
    std::string path;
    Status status = 0;
};

// What a closed file leaves for the end of the process (Files::releaseAtExit).
struct Released {
    int fd = -1;
    std::uint8_t* map = nullptr;
    std::uint64_t mapCapacity = 0;
    std::unique_ptr<std::uint8_t[]> cache;
    std::unique_ptr<std::uint8_t[]> pending;
    std::unique_ptr<std::uint8_t[]> spare;
};

struct Files {
    std::vector<File> table;
    std::size_t slots = 0;  // table.size(), kept for the lookup of every call
    std::vector<std::size_t> freeSlots;
    std::uint32_t openCount = 0;
    // The names of temporary files made and not yet deleted through the
    // host. Each is unlinked (or never linked) as soon as it is open, so no
    // name leads to it on disk.
    std::vector<std::string> temps;
    std::vector<AdoptedFile> adopted;
    std::vector<PathFailure> failures;
    bool limitSet = false;
    std::uint64_t limit = DefaultTempFileLimit;
    bool tempsInMemory = false;
    // What the next temporary file in memory is expected to reach, 0: unknown.
    std::uint64_t expectedTemp = 0;
    // The application syncs the files it keeps: their writes start going to
    // disk as they are made, so that its sync waits for little.
    bool earlyWriteBack = false;
    // A process that ends once the import has reported: the inputs and
    // temporary files it closes are let go by its end, after the report.
    bool releaseAtExit = false;
    std::vector<Released> released;
    // The memory file of the last temporary in memory closed, kept mapped
    // for the next one (memory.cpp's sparing of a batch worker's rasters):
    // its first `spareDirty` bytes are what was written, zeroed before use.
    bool reuseTempMemory = false;
    int spareFd = -1;
    std::uint8_t* spareMap = nullptr;
    std::uint64_t spareCapacity = 0;
    std::uint64_t spareDirty = 0;
};

// Constant-initialised: reaching it costs no guard, on every call.
extern constinit Files filesState;
inline Files& State() { return filesState; }

inline HostFile HandleOf(std::size_t index, std::uint16_t generation) {
    return static_cast<HostFile>(static_cast<std::uint32_t>(generation) << 16 |
                                 static_cast<std::uint32_t>(index + 1));
}

// On the way of every call that names one: kept inline, one compare for the
// index (slot 0, handle 0, wraps past the end).
[[gnu::always_inline]] inline File* Find(HostFile handle) {
    Files& s = State();
    const std::size_t slot = (handle & 0xFFFFu) - std::size_t{1};
    if (slot >= s.slots) return nullptr;
    File& f = s.table[slot];
    if (!f.open || f.generation != (handle >> 16)) return nullptr;
    return &f;
}

// A bad or closed handle is the caller's fault: counted, and a status.
[[gnu::always_inline]] inline File* FindOrMisuse(HostFile handle) {
    File* f = Find(handle);
    if (f == nullptr) [[unlikely]] detail::NoteMisuse();
    return f;
}

Status StatusFromErrno(int error, Status otherwise);
// Keeps s as the file's failure unless it has one already; returns the one it keeps.
Status Failed(File& f, Status s);
bool WriteAll(int fd, const std::uint8_t* data, std::uint64_t count, std::uint64_t offset);
// Reads up to count bytes at offset; false on an error, with *got what came.
bool ReadAll(int fd, std::uint8_t* data, std::uint64_t count, std::uint64_t offset,
             std::uint64_t* got);

// ---- The table (file_table.cpp) ---------------------------------------------

// The decoder's reads: inside the cache, nothing waiting to be written (a
// file with a cache can be read and is not shared). Copies and advances, or
// leaves everything to ReadAt.
[[gnu::always_inline]] inline bool ReadCached(File& f, void* buffer, std::uint64_t count) {
    if (f.cacheLength == 0 || f.pendingLength != 0 || f.inFlight || buffer == nullptr ||
        f.pos < f.cacheStart || f.pos + count > f.cacheStart + f.cacheLength)
        return false;
    std::memcpy(buffer, f.cache.get() + (f.pos - f.cacheStart), count);
    f.pos += count;
    return true;
}

// Whether a temporary file may reach end bytes; false also when the bound
// is not known yet (WriteAt learns it).
inline bool WithinTempLimit(std::uint64_t end) {
    const Files& s = State();
    return s.limitSet && (s.limit == 0 || end <= s.limit);
}

// Makes room in a file in memory for end bytes and a little past them.
Status GrowMemory(File& f, std::uint64_t end);
// Unmaps a file in memory.
void DropMemory(File& f);
// Makes a new file in memory ready for the bytes it is expected to reach.
void PrepareMemory(File& f, std::uint64_t expected);
// A descriptor of the kept memory file, to be adopted as a new temporary and
// given to UseSpareMemory; -1 where none is kept.
int TakeSpareMemory();
// Makes the temporary just adopted on TakeSpareMemory's file an empty file
// in memory on the kept mapping, every byte of it zero.
void UseSpareMemory(File& f);
// Unmaps the kept memory file, and closes it unless its descriptor was
// taken.
void DropSpareMemory();

// The raster's writes to a file in memory with room for them.
[[gnu::always_inline]] inline bool AppendMemory(File& f, const void* buffer, std::uint32_t count) {
    const std::uint64_t end = f.pos + count;
    if (f.failure != 0 || buffer == nullptr || f.map == nullptr || end > f.mapCapacity ||
        (f.temp && !WithinTempLimit(end)))
        return false;
    std::memcpy(f.map + f.pos, buffer, count);
    f.pos = end;
    if (end > f.diskSize) f.diskSize = end;
    return true;
}

// The raster's writes: an append to the write buffer that leaves room in it,
// with no cache to keep true and no bound in reach. Copies and advances, or
// leaves everything to WriteAt.
[[gnu::always_inline]] inline bool AppendBuffered(File& f, const void* buffer, std::uint32_t count) {
    if (f.inMemory) return AppendMemory(f, buffer, count);
    if (f.failure != 0 || !f.canWrite || f.shared || f.cacheLength != 0 || buffer == nullptr ||
        f.pendingLength == 0 || f.pos != f.pendingStart + f.pendingLength ||
        count >= DirectWriteSize || f.pendingCapacity - f.pendingLength <= count)
        return false;
    const std::uint64_t end = f.pos + count;
    if (end > LargestSize || (f.temp && !WithinTempLimit(end))) return false;
    std::memcpy(f.pending.get() + f.pendingLength, buffer, count);
    f.pendingLength += count;
    f.pos = end;
    return true;
}

std::uint64_t LogicalSize(const File& f);
Status Flush(File& f);
// Reads up to count bytes at the position; *got tells how many came.
Status ReadAt(File& f, void* buffer, std::uint64_t count, std::uint64_t* got);
// Writes at the position, through the write buffer.
Status WriteAt(File& f, const void* buffer, std::uint32_t count);
// Takes a slot for a newly opened descriptor; closes it when the table is full.
Status Adopt(int fd, bool canRead, bool canWrite, bool temp, HostFile* handle);
// Puts the file's pending writes on disk, closes it and frees its slot.
Status CloseHandle(HostFile handle);
// Lets go of what closed files left for the end of the process.
void ReleaseClosed();

// ---- Files the application owns (adopted_files.cpp) -------------------------

// Opens path with open(2)'s flags, or the application's file adopted under
// it, and takes a slot for it.
Status OpenPath(const char* path, int flags, bool canRead, bool canWrite, HostFile* handle);

// ---- Progress (progress.cpp) ------------------------------------------------

extern std::atomic<HostFile> progressFile;
extern std::atomic<std::uint64_t> progressRead;

// The file the filter opened to read, of size bytes, is the one progress follows.
void WatchProgress(HostFile file, std::uint64_t size);
// After every read: how far into the watched file the reads have got.
inline void NoteRead(HostFile handle, const File& f) {
    if (progressFile.load(std::memory_order_relaxed) != handle) return;
    if (f.pos > progressRead.load(std::memory_order_relaxed))
        progressRead.store(f.pos, std::memory_order_relaxed);
}

// ---- The write-behind (write_behind.cpp) ------------------------------------

// Waits for the file's write in flight; its failure is this call's status.
Status Settle(File& f);
// Starts writing count bytes at offset and returns; data stays untouched
// until the file's next Settle. The previous write is waited for first.
Status WriteBehind(File& f, const std::uint8_t* data, std::uint64_t count, std::uint64_t offset);

// Whether the file's writes start going to disk as they are made: a file the
// application keeps and syncs, never a temporary one.
inline bool WritesBackEarly(const File& f) { return State().earlyWriteBack && !f.temp; }
// Starts putting what was written of the range on disk, and returns without
// waiting for it to get there (count 0: to the end of the file).
void StartWriteBack(int fd, std::uint64_t offset, std::uint64_t count);
// After a write of the file's reached it: where the file writes back early,
// its range starts for the disk, a few megabytes at a time, from a thread of
// the write-back's own.
void NoteWritten(File& f, std::uint64_t offset, std::uint64_t count);
// Before the file is closed: the rest of it starts for the disk, and its
// write-back descriptor goes.
void EndWriteBack(File& f);

// ---- Temporary files (temp_files.cpp) ---------------------------------------

// The bound of a temporary file's size, 0 for none.
std::uint64_t Limit();

}  // namespace hostcore
#pragma GCC visibility pop
