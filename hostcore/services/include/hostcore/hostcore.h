// What a host application does with the core library beyond the operations a
// filter calls: load modules, install the display hook, set limits, watch
// progress.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace hostcore {

// Loads a filter by path and names it by a module handle; its entry point
// runs during the load. The module's string table is found through its
// exported table symbol.
Status LoadModule(const char* path, HostModule* module);
// The address of an exported function or data symbol, or null.
void* FindModuleSymbol(HostModule module, const char* name);
void UnloadModule(HostModule module);
// Registers a string table that belongs to no loaded library (a message
// module for tests, or the host application's own texts).
HostModule RegisterStringModule(const HostStringTable* table);

// Installs the display hook returned for hook 3; null removes it.
void SetDisplayHook(DisplayHook hook);

// ---- Files the application owns ----------------------------------------------
//
// From AdoptFile on, whenever a filter names path (HostCreateFile,
// HostOpenFileWrite, HostOpenFileRead), the host works on the file fd is open
// on, never on whatever the name leads to by then: mode 1 of HostCreateFile
// empties that very file. The host keeps a duplicate of fd until
// ReleaseAdoptedFile(path) and the caller keeps fd. fd must be open for what
// the filter does with the file and not in append mode. Adopting a path also
// clears its write failure (below). StatusBadArgument for a bad path or fd.
Status AdoptFile(const char* path, int fd);
// Files the host still has open on it are not affected.
void ReleaseAdoptedFile(const char* path);

// Every file keeps the first failure of a write, a flush or its close: later
// writes, flushes and the close return it, so nothing that follows turns it
// into success. FileWriteFailure gives, for files the host opened under
// path (by name or adopted), the first such failure since the path was last
// adopted or cleared, or 0; ask it after ImportPCX returns, before trusting
// what the filter wrote.
Status FileWriteFailure(const char* path);
void ClearFileWriteFailure(const char* path);

// Bounds the size of every temporary file (HostCreateTempFile); a write past
// it fails with StatusRasterLimit. 0 means no bound. The default comes from
// the environment variable below, else DefaultTempFileLimit.
inline constexpr const char* TempFileLimitVariable = "PCX_HOST_RASTER_LIMIT";
inline constexpr std::uint64_t DefaultTempFileLimit = 1ull << 30;
void SetTempFileLimit(std::uint64_t bytes);
std::uint64_t TempFileLimit();
// Where HostCreateTempFile makes its files: in TMPDIR (the default), or in
// memory, for an import the application knows to be small (a raster never
// much larger than its picture). Either way the file has no name on disk and
// the bound above holds; memory that cannot be had falls back to TMPDIR.
void SetTempFilesInMemory(bool inMemory);
// The size a temporary file in memory is expected to reach (the raster the
// picture's header declares): its memory is made ready ahead, on a thread of
// its own, while the filter writes it. 0 (the default): not known.
void ExpectTempFileSize(std::uint64_t bytes);
// For an application that syncs the files it has the filter write (a record
// file that replaces another): their writes start going to disk as they are
// made, not all at its sync, which then waits for less. Temporary files are
// never written back. Off by default; what is written is the same either way.
void SetEarlyWriteBack(bool early);
// For a process that ends right after its import: the inputs and temporary
// files the filter closes are let go by the process's end, not at their
// close (their handles go at once). Off lets go of what was kept so far.
void SetReleaseAtExit(bool atExit);
// For a process that imports many small pictures one after another (a batch
// worker): the memory file of a temporary in memory is kept when it is
// closed, and the next one is made on it, every byte zero again, instead of
// a memory file made, mapped and let go of for each. Off by default; off
// lets go of the one kept.
void SetReuseTempMemory(bool reuse);

// Reads a byte count as the variable and the application's option take it:
// decimal digits with an optional K, M or G suffix (powers of 1024, either
// case). False for anything else, or for a count above 2^64 - 1.
bool ParseByteCount(const char* text, std::uint64_t* bytes);

// How many threads the bitmap encoder may code rows on besides the caller's:
// 0 codes them on the calling thread. The default comes from the environment
// variable below, else from the machine's cores (at most MaxEncoderWorkers).
// Small images are always coded on the calling thread. What is written is
// the same whatever the count.
inline constexpr const char* EncoderWorkersVariable = "PCX_HOST_ENCODER_WORKERS";
inline constexpr unsigned MaxEncoderWorkers = 16;
void SetEncoderWorkers(unsigned workers);
unsigned EncoderWorkers();

// Where the work of an import stands, for a progress display: bytes read from
// the file being imported and rows the encoder has done.
struct Progress {
    std::uint64_t inputRead;
    std::uint64_t inputSize;
    std::uint32_t rowsEncoded;
    std::uint32_t rowsTotal;
};
Progress CurrentProgress();

}  // namespace hostcore
