// How far the import has got, for the application's progress display: the
// bytes read of the PCX file the filter opened last and the rows the encoder
// has done. Read from another thread than the one importing.
#include <atomic>

#include "file_table.h"
#include "hostcore/hostcore.h"
#include "internal.h"
#include "state.h"

namespace hostcore {

std::atomic<HostFile> progressFile{0};
std::atomic<std::uint64_t> progressRead{0};

namespace {

std::atomic<std::uint64_t> progressSize{0};
std::atomic<std::uint32_t> rowsDone{0};
std::atomic<std::uint32_t> rowsTotal{0};

}  // namespace

void WatchProgress(HostFile file, std::uint64_t size) {
    progressFile = file;
    progressRead = 0;
    progressSize = size;
}

Progress CurrentProgress() {
    return {progressRead.load(std::memory_order_relaxed),
            progressSize.load(std::memory_order_relaxed),
            rowsDone.load(std::memory_order_relaxed), rowsTotal.load(std::memory_order_relaxed)};
}

namespace detail {

void ResetProgress() {
    progressFile = 0;
    progressRead = 0;
    progressSize = 0;
    rowsDone = 0;
    rowsTotal = 0;
}

}  // namespace detail

namespace internal {

void NoteRowsEncoded(std::uint32_t done, std::uint32_t total) {
    rowsDone.store(done, std::memory_order_relaxed);
    rowsTotal.store(total, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace hostcore
