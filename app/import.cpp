/*
 * Runs the filter over a list of inputs, one after another, into a single record file. LoadFilter
 * has to fill a Filter first, because ImportAll calls straight through its function pointer.
 * During a call the host's texts reach ShowText on the importing thread while a ProgressLine
 * thread polls the host's progress, so the two share a mutex and a flag for a line left standing.
 * The text of a failure is held back and ends up in the Failure that ImportAll fills.
 */
#include "import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "files.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"

namespace pcxapp {
namespace {

constexpr std::uint32_t FlagCreate = 1;

// What the display hook needs: it is a plain function, called on the
// importing thread.
struct Display {
    bool quiet = false;
    const char* input = "";
    std::string failureText;  // the last text shown at level 0
} display;

// The progress line and the texts share the terminal: whoever writes clears
// a progress line that stands there first.
std::mutex screen;
bool progressShown = false;  // guarded by screen

// Call with screen held. The carriage return and the erase sequence leave an empty line for the
// next text.
void ClearProgress() {
    if (progressShown) std::fputs("\r\033[K", stderr);
    progressShown = false;
}

// A level 0 text is stored even when quiet, since the final error may need it; a later one
// replaces it.
std::int32_t ShowText(const char* text, std::uint16_t level) {
    if (text == nullptr) return 0;
    if (level == 0) {
        display.failureText = text;
    } else if (!display.quiet) {
        std::lock_guard<std::mutex> lock(screen);
        ClearProgress();
        std::fprintf(stderr, "%s: %s\n", display.input, text);
    }
    return 1;
}

std::string ProgramDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Shows, on a terminal, how far an import that takes more than a moment has
// got, from a thread of its own that only reads the host's progress.
class ProgressLine {
public:
    ProgressLine(const std::string& input, bool enabled) : input_(input) {
        if (enabled) thread_ = std::thread([this] { Run(); });
    }
    // The order matters: the flag is set under the mutex so that the waiting thread cannot miss
    // it, and the line is cleared only after the join, as a running thread could draw it again.
    ~ProgressLine() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        std::lock_guard<std::mutex> lock(screen);
        ClearProgress();
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    void Run() {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(mutex_);
        // An import that ends within 400 ms shows no line at all.
        if (wake_.wait_for(lock, 400ms, [this] { return stop_; })) return;
        do {
            const hostcore::Progress p = hostcore::CurrentProgress();
            const unsigned read = p.inputSize != 0 ? static_cast<unsigned>(p.inputRead * 100 / p.inputSize) : 0;
            // Widened to 64 bits before the multiplication, so that large row counts do not
            // overflow; 300 of 1200 rows gives 25. An unknown total (0) shows as 0%.
            const unsigned rows = p.rowsTotal != 0 ? static_cast<unsigned>(std::uint64_t{p.rowsEncoded} * 100 / p.rowsTotal) : 0;
            // Released at the end of each round, before the wait in the loop condition, so
            // ShowText is not held up between two updates.
            std::lock_guard<std::mutex> shown(screen);
            std::fprintf(stderr, "\r\033[K%s: read %u%%, encoded %u%%", input_.c_str(),
                         std::min(read, 100u), std::min(rows, 100u));
            std::fflush(stderr);
            progressShown = true;
        } while (!wake_.wait_for(lock, 100ms, [this] { return stop_; }));
    }

    std::string input_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Brings the record file back to its size before a failed import.
void CutBack(const std::string& path, std::int64_t size) {
    // A negative size means that the earlier size could not be read, so there is nothing to cut
    // back to.
    if (size >= 0) (void)::truncate(path.c_str(), size);
}

}  // namespace

// The last candidate is returned unchecked, so when no filter is found the load error names the
// installed path.
std::string FilterPath() {
    const char* configured = std::getenv(FilterPathVariable);
    if (configured != nullptr && *configured != '\0') return configured;
    const std::string folder = ProgramDirectory();
    const std::string beside = folder + "/" + FilterFileName;
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return folder + "/" + InstalledFilterFolder + "/" + FilterFileName;
}

bool LoadFilter(Filter* filter, Failure* failure) {
    const std::string path = FilterPath();
    HostModule module = 0;
    if (const Status s = hostcore::LoadModule(path.c_str(), &module); s != 0) {
        *failure = {path, StatusText(s, ""), s};
        return false;
    }
    void* entry = hostcore::FindModuleSymbol(module, "ImportPCX");
    if (entry == nullptr) {
        hostcore::UnloadModule(module);
        *failure = {path, StatusText(hostcore::StatusModuleNoEntry, ""), hostcore::StatusModuleNoEntry};
        return false;
    }
    filter->module = module;
    // Copying the bytes avoids a cast from an object pointer to a function pointer, which C++
    // supports only conditionally.
    std::memcpy(&filter->import, &entry, sizeof entry);
    return true;
}

// Prefers the text caught by ShowText, but only when the status says that one was reported; then
// the host's text, then bare numbers: 0x0203 without a host text becomes "failure #2:3".
std::string StatusText(Status status, const std::string& shown) {
    if ((status & StatusReported) != 0 && !shown.empty()) return shown;
    if (const char* text = hostcore::HostText(status); text != nullptr) return text;
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "failure #%d:%d", (status & 0x7FFF) >> 8, status & 0xFF);
    return fallback;
}

// Stops at the first failure but keeps what was imported before it. If the second of three inputs
// fails in a fresh file, its partial output is cut off, the third is not tried, the first is still
// committed, and the result is false.
bool ImportAll(const Filter& filter, const ImportRequest& request, Failure* failure) {
    for (const std::string& input : request.inputs) {
        if (SameFile(input, request.output)) {
            *failure = {request.output, "the record file is also one of the inputs; nothing was written",
                        hostcore::StatusBadArgument};
            return false;
        }
    }
    if (request.append && !FileExists(request.output)) {
        *failure = {request.output, StatusText(hostcore::StatusFileNotFound, ""), hostcore::StatusFileNotFound};
        return false;
    }
    if (request.append && IsDirectory(request.output)) {
        *failure = {request.output, StatusText(hostcore::StatusFileIsDirectory, ""),
                    hostcore::StatusFileIsDirectory};
        return false;
    }

    // A file started afresh is written under another name and put in place
    // at the end, so that a failure of its first import loses nothing.
    OutputFile fresh;
    std::string target = request.output;
    if (!request.append) {
        if (!fresh.Create(request.output, failure)) return false;
        target = fresh.TemporaryPath();
    }

    display.quiet = request.quiet;
    hostcore::SetDisplayHook(ShowText);
    const bool terminal = !request.quiet && ::isatty(STDERR_FILENO) == 1;
    bool ok = true;
    bool firstFailed = false;
    for (std::size_t i = 0; i < request.inputs.size() && ok; ++i) {
        const std::string& input = request.inputs[i];
        const bool first = i == 0 && !request.append;
        // Taken anew for each input, so that a cut back removes only what the failing import
        // added.
        const std::int64_t before = first ? 0 : FileSize(target);
        display.input = i < request.shownNames.size() ? request.shownNames[i].c_str() : input.c_str();
        display.failureText.clear();
        Status status = 0;
        {
            // The inner scope ends the progress thread and clears its line before the status is
            // handled.
            ProgressLine progress(display.input, terminal);
            status = filter.import(target.c_str(), first ? FlagCreate : 0, filter.module, 0, input.c_str());
        }
        if (status != 0) {
            // The filter leaves the record file as far as it got.
            if (!first) CutBack(target, before);
            *failure = {input, StatusText(status, display.failureText), status};
            ok = false;
            firstFailed = first;
        }
    }
    hostcore::SetDisplayHook(nullptr);
    if (firstFailed) return false;  // the file to be started afresh stays as it was
    if (!request.append) {
        Failure commitFailure;
        if (!fresh.Commit(&commitFailure)) {
            // After a failed import *failure already holds the cause, which a failed commit must
            // not overwrite.
            if (ok) *failure = commitFailure;
            return false;
        }
    }
    return ok;
}

}  // namespace pcxapp
