// The host's file operations, each counted and logged as one host call.
#include <fcntl.h>

#include <cstdint>

#include "file_table.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "state.h"

// ---- Host operations ---------------------------------------------------------------

using hostcore::detail::Accounted;
using hostcore::detail::DoneLean;
using hosttest::Op;

extern "C" {

Status HostCreateFile(const char* path, std::uint32_t mode, HostFile* file) {
    return Accounted(Op::CreateFile, path, [&] {
        // Only mode 1 is accepted; any other value is refused before the path is opened, so an
        // existing file is not truncated.
        return mode == 1 ? hostcore::OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC, false, true, file)
                         : hostcore::StatusBadArgument;
    }, path, mode, file);
}

Status HostOpenFileRead(const char* path, HostFile* file) {
    return Accounted(Op::OpenFileRead, path, [&] {
        const Status s = hostcore::OpenPath(path, O_RDONLY, true, false, file);
        if (s == 0) {
            const hostcore::File* f = hostcore::Find(*file);
            // Progress follows this handle alone, and the size is the one fstat gave when the slot
            // was taken.
            hostcore::WatchProgress(*file, f != nullptr ? f->diskSize : 0);
        }
        return s;
    }, path, file);
}

Status HostOpenFileWrite(const char* path, HostFile* file) {
    // Neither O_CREAT nor O_TRUNC is passed, unlike in HostCreateFile, so writes start at offset 0
    // over what is there.
    return Accounted(Op::OpenFileWrite, path,
                     [&] { return hostcore::OpenPath(path, O_WRONLY, false, true, file); }, path, file);
}

Status HostCloseFile(HostFile file) {
    // The close flushes first and can return an earlier write's failure; the handle is dead even
    // then, as its slot's generation has moved on.
    return Accounted(Op::CloseFile, nullptr, [&] { return hostcore::CloseHandle(file); }, file);
}

Status HostGetFileSize(HostFile file, std::uint32_t* size) {
    return Accounted(Op::GetFileSize, nullptr, [&]() -> Status {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        if (f == nullptr) return hostcore::StatusBadHandle;
        // Pending writes count: 1000 bytes on disk and 200 buffered from offset 1000 give 1200.
        if (size == nullptr) return hostcore::StatusBadArgument;
        *size = static_cast<std::uint32_t>(hostcore::LogicalSize(*f));
        return 0;
    }, file, size);
}

namespace {

[[gnu::noinline]] Status SeekAccounted(HostFile file, std::uint32_t offset) {
    return Accounted(Op::SeekFile, nullptr, [&]() -> Status {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        if (f == nullptr) return hostcore::StatusBadHandle;
        // No bound is checked and nothing is flushed: a later read past the end comes up short,
        // and WriteAt flushes pending bytes that the new position does not continue.
        f->pos = offset;
        return 0;
    }, file, offset);
}

[[gnu::noinline]] Status ReadAccounted(HostFile file, void* buffer, std::uint32_t count) {
    return Accounted(Op::ReadFile, nullptr, [&]() -> Status {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        if (f == nullptr) return hostcore::StatusBadHandle;
        if (count > HostMaxTransfer) return hostcore::StatusTooLarge;
        std::uint64_t got = 0;
        Status s = hostcore::ReadAt(*f, buffer, count, &got);
        // With 10 bytes left and 20 asked for, the 10 are copied and the position advances, yet
        // the caller gets the short-read status.
        if (s == 0 && got < count) s = hostcore::StatusFileShortRead;
        hostcore::NoteRead(file, *f);
        return s;
    }, file, buffer, count);
}

[[gnu::noinline]] Status WriteAccounted(HostFile file, const void* buffer, std::uint32_t count) {
    return Accounted(Op::WriteFile, nullptr, [&]() -> Status {
        hostcore::File* f = hostcore::FindOrMisuse(file);
        // The first buffered write lands here, since AppendBuffered needs pending bytes to extend,
        // and so does one that would fill the buffer.
        return f == nullptr ? hostcore::StatusBadHandle : hostcore::WriteAt(*f, buffer, count);
    }, file, buffer, count);
}

}  // namespace

// Seeks, reads and writes are made for every row: each has a lean path.

Status HostSeekFile(HostFile file, std::uint32_t offset) {
    const bool done = DoneLean(Op::SeekFile, [&] {
        hostcore::File* f = hostcore::Find(file);
        // Find, not FindOrMisuse: the accounted path looks the handle up again and counts the
        // misuse once.
        if (f == nullptr) return false;
        f->pos = offset;
        return true;
    });
    return done ? 0 : SeekAccounted(file, offset);
}

Status HostReadFile(HostFile file, void* buffer, std::uint32_t count) {
    // The decoder's window: a read the cache holds.
    const bool done = DoneLean(Op::ReadFile, [&] {
        hostcore::File* f = hostcore::Find(file);
        // ReadCached must come last because it moves the position; refusing after it would make
        // ReadAccounted read from the wrong place.
        if (f == nullptr || count > HostMaxTransfer || !hostcore::ReadCached(*f, buffer, count))
            return false;
        hostcore::NoteRead(file, *f);
        return true;
    });
    return done ? 0 : ReadAccounted(file, buffer, count);
}

Status HostWriteFile(HostFile file, const void* buffer, std::uint32_t count) {
    // The converter's rows: an append to the write buffer.
    const bool done = DoneLean(Op::WriteFile, [&] {
        hostcore::File* f = hostcore::Find(file);
        // A refused append changes nothing, so WriteAccounted can redo the whole write. With 144
        // bytes of room, 143 are taken here and 144 are not.
        return f != nullptr && hostcore::AppendBuffered(*f, buffer, count);
    });
    return done ? 0 : WriteAccounted(file, buffer, count);
}

}  // extern "C"
