#include "pipeline/import.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "messages/report.h"
#include "messages/terminal.h"
#include "os/journal.h"
#include "os/lock.h"
#include "os/output.h"
#include "os/paths.h"
#include "os/signals.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "pcx/format.h"

namespace pcxapp {
namespace {

constexpr std::uint32_t FlagCreate = 1;

// What the display hook needs: it is a plain function, called on the
// importing thread.
struct Display {
    bool quiet = false;
    std::string input;        // quoted for messages
    std::string failureText;  // the last text shown at level 0
    int stage = 0;            // progress texts shown so far
} display;

ImportHook importHook = nullptr;
bool namedTemporaries = false;

void CallHook(const char* point, const char* detail) {
    if (importHook != nullptr) importHook(point, detail);
}

std::int32_t ShowText(const char* text, std::uint16_t level) {
    if (text == nullptr) return 0;
    if (level == 0) {
        display.failureText = text;
        return 1;
    }
    ++display.stage;
    if (!display.quiet) terminal::PrintLine(display.input + ": " + text);
    CallHook("progress", text);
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
    ~ProgressLine() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        terminal::Clear();
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    void Run() {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, 400ms, [this] { return stop_; })) return;
        do {
            const hostcore::Progress p = hostcore::CurrentProgress();
            const unsigned read = p.inputSize != 0 ? static_cast<unsigned>(p.inputRead * 100 / p.inputSize) : 0;
            const unsigned rows = p.rowsTotal != 0 ? static_cast<unsigned>(std::uint64_t{p.rowsEncoded} * 100 / p.rowsTotal) : 0;
            terminal::Draw(input_ + ": read " + std::to_string(std::min(read, 100u)) + "%, encoded " +
                           std::to_string(std::min(rows, 100u)) + "%");
        } while (!wake_.wait_for(lock, 100ms, [this] { return stop_; }));
    }

    std::string input_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// What one import in its child process came to.
struct ImportResult {
    Status status = 0;
    int stage = 0;              // progress texts shown before the end
    bool recordFailed = false;  // the host saw a write failure on the record file
    int signal = 0;             // the child was ended by it
    std::string shown;          // the text shown for a failure
};

std::int64_t SizeOf(int fd, const std::string& path) {
    struct stat st {};
    if (fd >= 0) return ::fstat(fd, &st) == 0 ? st.st_size : -1;
    return FileSize(path);
}

// Brings the record file back to its size before a failed import, never
// below it: what others wrote before is not ours to take.
void CutBack(int fd, const std::string& path, std::int64_t size) {
    if (size < 0 || SizeOf(fd, path) <= size) return;
    if (fd >= 0) {
        (void)::ftruncate(fd, size);
    } else {
        (void)::truncate(path.c_str(), size);
    }
}

// The raster the header of the input open on fd declares; 0 where it
// cannot tell (a header cut short, or refused).
std::uint64_t HeaderRaster(int fd) {
    std::uint8_t head[PcxHeaderSize];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return 0;
    PcxHeader header = ParsePcxHeader(head);
    if (CheckPcxHeader(&header).status != 0) return 0;
    return std::uint64_t{RasterRowSize(header)} * ImageHeight(header);
}

// One import as the filter is to run it.
struct FilterCall {
    std::string record;  // the record file's name as the filter gets it
    int recordFd = -1;   // the file itself, when it is open here
    std::uint32_t flags = 0;
    std::string shown;  // the input as messages name it
    std::string input;  // the input's name as the filter gets it
    int inputFd = -1;
    bool quiet = false;
    // Run once the child has reported a success, while it ends.
    std::function<void()> whileChildEnds;
    // The file that the fresh one replaces, or -1.
    int replacedFd = -1;
};

// The name under which the filter reaches the file open on fd: the host
// is told to use that very file for name; where it cannot be, the file's
// descriptor path. Either way nobody can put another file under the name.
std::string HandOver(const std::string& name, int fd, bool* adopted) {
    *adopted = fd >= 0 && hostcore::AdoptFile(name.c_str(), fd) == 0;
    if (*adopted || fd < 0 || !CanReopenDescriptors()) return name;
    return DescriptorPath(fd);
}

ImportResult RunHere(const Filter& filter, const FilterCall& job) {
    const bool terminal = !job.quiet && ::isatty(STDERR_FILENO) == 1;
    display.quiet = job.quiet;
    display.input = ShownName(job.shown);
    display.failureText.clear();
    display.stage = 0;
    bool recordAdopted = false;
    bool inputAdopted = false;
    const std::string record = HandOver(job.record, job.recordFd, &recordAdopted);
    const std::string input = HandOver(job.input, job.inputFd, &inputAdopted);
    if (!recordAdopted) hostcore::ClearFileWriteFailure(record.c_str());
    hostcore::SetDisplayHook(ShowText);
    ImportResult outcome;
    {
        ProgressLine progress(display.input, terminal);
        outcome.status = filter.import(record.c_str(), job.flags, filter.module, 0, input.c_str());
    }
    hostcore::SetDisplayHook(nullptr);
    // A failed write the filter did not see still fails the import.
    const Status written = hostcore::FileWriteFailure(record.c_str());
    outcome.recordFailed = written != 0;
    if (outcome.status == 0) outcome.status = written;
    if (recordAdopted) hostcore::ReleaseAdoptedFile(record.c_str());
    if (inputAdopted) hostcore::ReleaseAdoptedFile(input.c_str());
    outcome.stage = display.stage;
    outcome.shown = display.failureText;
    return outcome;
}

// Reads the child's report to the end of the pipe, which comes when the
// child has ended; once a whole report of a success is in, whileEnding
// runs: a child takes a while to end (0.2 to 0.5 ms here), time the
// parent's own next step can use.
bool ReadAllFrom(int fd, std::string* out, const std::function<void()>& whileEnding) {
    char buffer[512];
    bool ran = !whileEnding;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buffer, static_cast<std::size_t>(n));
        ChildReport report;
        std::size_t used = 0;
        if (!ran && DecodeReport(*out, &report, &used) && used == out->size() && report.status == 0 &&
            !report.recordFailed) {
            ran = true;
            whileEnding();
        }
    }
}

// Runs one import in a child process. Whatever stops it, the child is gone
// before the parent touches the record file again: a signal's handler ends
// it first, so no write of the host's can land after a roll-back.
ImportResult RunFilter(const Filter& filter, const FilterCall& job) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return RunHere(filter, job);
    std::fflush(nullptr);
    // Stop signals wait until the child is on the undo list: one that came
    // in between would end the parent and leave the child running on.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    const pid_t child = ::fork();
    if (child < 0) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(channel[0]);
        ::close(channel[1]);
        return RunHere(filter, job);
    }
    if (child == 0) {
        RestoreSignalDefaults();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(channel[0]);
        // Its end frees the raster, after the report, while the parent syncs.
        hostcore::SetReleaseAtExit(true);
        const ImportResult o = RunHere(filter, job);
        ChildReport report;
        report.status = o.status;
        report.stage = static_cast<std::int32_t>(o.stage);
        report.recordFailed = o.recordFailed;
        report.text = o.shown;
        const std::string message = EncodeReport(report);
        ::_exit(WriteAll(channel[1], message.data(), message.size()) ? 0 : 1);
    }
    CallHook("forked", "");
    Undo end;
    end.EndChild(child);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(channel[1]);
    // The file to be replaced leaves the page cache while the child works,
    // its bytes as they are: else its pages are freed by the last close,
    // after the rename, on the import's way out (4 MiB of them: 0.45 ms here).
    if (job.replacedFd >= 0) (void)::posix_fadvise(job.replacedFd, 0, 0, POSIX_FADV_DONTNEED);
    std::string message;
    (void)ReadAllFrom(channel[0], &message, job.whileChildEnds);
    ::close(channel[0]);
    // Known to have ended, not yet reaped: its pid cannot be reused while the
    // handler may still end it.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    end.Drop();
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ImportResult outcome;
    ChildReport report;
    std::size_t used = 0;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && DecodeReport(message, &report, &used) &&
        used == message.size()) {
        outcome.status = report.status;
        outcome.stage = report.stage;
        outcome.recordFailed = report.recordFailed;
        outcome.shown = report.text;
        return outcome;
    }
    outcome.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : SIGABRT;
    outcome.status = outcome.signal == SIGXFSZ ? hostcore::StatusFileTooLarge : hostcore::StatusFileWrite;
    return outcome;
}

bool IsFilterStatus(Status status) {
    const std::uint8_t package = PackageOf(status);
    return package == PackageFilter || package == PackageEncoder;
}

bool IsOutputStatus(Status plain) {
    using namespace hostcore;
    return plain == StatusFileWrite || plain == StatusFileTooLarge || plain == StatusFileCreate ||
           plain == StatusFileAccess || plain == StatusPathTooLong || plain == StatusFileNotFound ||
           plain == StatusFileIsDirectory || plain == StatusTooManyFiles;
}

// Whose fault a failed import was: the input's, the record file's, or the
// folder of the temporary raster's. The host's status does not name its
// file; the host's record of the record file's writes and the stage it came
// at do (before the first progress text the raster is made and the input
// opened, which was already opened here once).
Failure Blame(const ImportResult& o, const std::string& input, const std::string& output) {
    const auto plain = static_cast<Status>(o.status & ~StatusReported);
    const std::string text = StatusText(o.status, o.shown);
    if (o.signal != 0 && o.signal != SIGXFSZ) {
        const char* name = ::strsignal(o.signal);
        return {input, std::string("the import was ended by signal ") + std::to_string(o.signal) + " (" +
                           (name != nullptr ? name : "?") + "); nothing was written",
                o.status};
    }
    if (o.recordFailed) return {output, text, o.status};
    if (IsFilterStatus(o.status) || !IsOutputStatus(plain)) return {input, text, o.status};
    // The host tells a failed write of the record file; any other is the
    // raster's.
    const bool write = plain == hostcore::StatusFileWrite || plain == hostcore::StatusFileTooLarge;
    Failure unused;
    const bool raster = (o.stage == 0 && CheckInput(input, &unused)) || write;
    if (raster) {
        return {TemporaryFolder(), "cannot make the temporary raster in this folder (TMPDIR): " + text, o.status};
    }
    if (o.stage >= 1) return {output, text, o.status};
    return {input, text, o.status};
}

}  // namespace

std::string LooksLike(const std::string& path) {
    unsigned char head[512];
    std::size_t got = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    for (;;) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof head) break;
    }
    ::close(fd);
    static const unsigned char Png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= sizeof Png && std::memcmp(head, Png, sizeof Png) == 0) return "a PNG file";
    if (got >= 4 && head[0] == 10 && head[1] <= 5 && head[2] <= 1) return "a PCX file";
    bool text = got > 0;
    for (std::size_t i = 0; i < got && text; ++i) {
        const unsigned char c = head[i];
        text = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c != 0x7F);
    }
    return text ? "a text file" : "";
}

namespace {

// Before anything is added to RECORDS: it is a record file, and it does not
// end in a partial picture that an import left when it did not finish
// (those are rolled back by their journal, or cut off by repair).
bool CheckAppendTarget(const std::string& path, const std::string& given, std::int64_t size, Failure* failure) {
    if (size == 0) return true;
    std::vector<hostcore::records::Picture> pictures;
    hostcore::records::ReadError error;
    hostcore::records::PartialTail tail;
    if (!hostcore::records::ReadPictures(path.c_str(), &pictures, &error, &tail)) {
        const std::string kind = LooksLike(path);
        if (!kind.empty()) {
            *failure = {given, "is " + kind + ", not a record file: pictures are added only to record files; "
                                              "nothing was written",
                        hostcore::StatusRecordCorrupt};
        } else {
            *failure = {given, "is not a record file that pictures can be added to (" + error.text +
                                   "); nothing was written",
                        error.status != 0 ? error.status : hostcore::StatusRecordCorrupt};
        }
        return false;
    }
    if (tail.found) {
        *failure = {given, "ends in a partial picture at offset " + std::to_string(tail.offset) +
                               ", left by an import that did not finish (" + tail.text + "); 'pcximport repair " +
                               QuotedName(given) + "' cuts it off; nothing was written",
                    hostcore::StatusRecordTruncated};
        return false;
    }
    return true;
}

// A fresh RECORDS takes the old one's place as cp's copy would: with its
// owner, group and mode. Where it cannot be given them (another's file, a
// file of several names, a sticky folder that lets only the owner replace
// it), the import is refused before any work: --append writes in place.
bool KeepOwnership(int oldFd, const std::string& target, const std::string& given, int newFd, Failure* failure) {
    struct stat old {};
    if (::fstat(oldFd, &old) != 0 || !S_ISREG(old.st_mode)) return true;
    const std::string inPlace = "; nothing was written (--append adds to it in place)";
    if (old.st_nlink > 1) {
        *failure = {given, "has " + std::to_string(old.st_nlink) +
                               " names (hard links): the new file would have this one alone, parting them" + inPlace,
                    hostcore::StatusFileAccess};
        return false;
    }
    struct stat folder {};
    const uid_t me = ::geteuid();
    const bool sticky = ::stat(FolderOf(target).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0;
    if (sticky && me != 0 && old.st_uid != me && folder.st_uid != me) {
        *failure = {given, "belongs to another user, in a sticky folder where only its owner may replace it" + inPlace,
                    hostcore::StatusFileAccess};
        return false;
    }
    if (::fchown(newFd, old.st_uid, old.st_gid) != 0) {
        *failure = {given, "belongs to user " + std::to_string(old.st_uid) + " and group " + std::to_string(old.st_gid) +
                               ", which the new file cannot be given: replacing it would hand it to you" + inPlace,
                    hostcore::StatusFileAccess};
        return false;
    }
    return true;
}

// A journal beside RECORDS, of an import that did not finish, is rolled
// back before anything else is done with it; the lock is held.
bool RollBackUnfinished(const std::string& target, const std::string& given, const RecordLock& lock,
                        Failure* failure) {
    if (!FileExists(JournalPath(target))) return true;
    int fd = lock.fd();
    int own = -1;
    if (!lock.writable()) {
        own = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (own < 0) {
            *failure = ErrnoFailure(given, "cannot roll back the import that did not finish", errno,
                                    hostcore::StatusFileAccess);
            return false;
        }
        fd = own;
    }
    Recovery recovery;
    const bool ok = RecoverJournal(target, given, fd, lock.held(), &recovery, failure);
    if (own >= 0) ::close(own);
    if (ok && !recovery.note.empty()) terminal::PrintLine("pcximport: " + recovery.note);
    return ok;
}

}  // namespace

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
    std::memcpy(&filter->import, &entry, sizeof entry);
    return true;
}

std::string StatusText(Status status, const std::string& shown) {
    if ((status & StatusReported) != 0 && !shown.empty()) return shown;
    return HostStatusText(status);
}

void SetImportHook(ImportHook hook) { importHook = hook; }
void SetNamedTemporaries(bool named) { namedTemporaries = named; }

bool ImportAll(const Filter& filter, const ImportRequest& request, Failure* failure) {
    const std::string& given = request.output;
    const bool outputOpen = request.privateOutput && request.outputFd >= 0;
    struct stat st {};
    const bool outputKnown = outputOpen && ::fstat(request.outputFd, &st) == 0;
    for (const std::string& input : request.inputs) {
        struct stat in {};
        if (outputOpen ? outputKnown && ::stat(input.c_str(), &in) == 0 && SameInode(in, st) : SameFile(input, given)) {
            *failure = {given, "the record file is also one of the inputs; nothing was written",
                        hostcore::StatusBadArgument};
            return false;
        }
    }
    // Everything that can be known before the work is checked before it.
    // The first input stays open for its import: it is not opened twice.
    struct FirstInput {
        int fd = -1;
        ~FirstInput() {
            if (fd >= 0) ::close(fd);
        }
    } firstInput;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        if (i == 0) {
            firstInput.fd = OpenInput(request.inputs[0], failure);
            if (firstInput.fd < 0) return false;
        } else if (!CheckInput(request.inputs[i], failure)) {
            return false;
        }
    }
    if (!CheckTemporaryFolder(failure)) return false;
    const std::string target = request.privateOutput ? given : FollowLinks(given);
    errno = EBADF;  // for an open output that fstat could not see
    const bool exists = outputOpen ? outputKnown : ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        const int e = errno;
        *failure = {given, "cannot use it: " + ErrnoText(e), hostcore::StatusOfErrno(e, hostcore::StatusFileAccess)};
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        *failure = {given, StatusText(hostcore::StatusFileIsDirectory, ""), hostcore::StatusFileIsDirectory};
        return false;
    }
    const bool inPlace = exists && !S_ISREG(st.st_mode);
    if (request.append && !exists) {
        *failure = {given, StatusText(hostcore::StatusFileNotFound, ""), hostcore::StatusFileNotFound};
        return false;
    }
    if (request.append && inPlace) {
        *failure = {given, std::string("pictures can be added only to a record file on disk, and this is not a regular file"),
                    hostcore::StatusFileAccess};
        return false;
    }
    if (!request.append && !inPlace && exists && !request.privateOutput &&
        ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        // As cp and the shell's > do, a file its owner made read-only is
        // not replaced.
        const int e = errno;
        *failure = {given,
                    e == EACCES ? std::string("the file is read-only; nothing was written")
                                : "cannot write it: " + ErrnoText(e),
                    hostcore::StatusOfErrno(e, hostcore::StatusFileAccess)};
        return false;
    }

    RecordLock lock;
    if (!request.privateOutput && !inPlace &&
        !lock.Acquire(target, given, request.lockWait, request.append, request.append, failure)) {
        return false;
    }
    if (lock.fd() >= 0 && !RollBackUnfinished(target, given, lock, failure)) return false;
    // A file started afresh is written under another name and put in place
    // at the end, so that a failure of its first import loses nothing.
    OutputFile fresh;
    std::string work = target;
    int workFd = outputOpen ? request.outputFd : lock.fd();
    if (!request.append && !request.privateOutput) {
        OutputOptions options;
        options.durable = true;
        options.named = !CanReopenDescriptors() || namedTemporaries;
        if (!fresh.Create(given, options, failure)) return false;
        if (lock.fd() >= 0 && !fresh.InPlace() && !KeepOwnership(lock.fd(), target, given, fresh.fd(), failure)) {
            return false;
        }
        work = fresh.TemporaryPath();
        workFd = fresh.fd();
        CallHook("record-temporary", work.empty() ? "-" : work.c_str());
    }
    // The name the filter is given for the record file; a file without one
    // is handed over under its target's name with a suffix, never opened.
    const std::string recordName = !work.empty() ? work : target + ".tmp";
    const std::int64_t original = request.append ? SizeOf(workFd, work) : 0;
    AppendJournal journal;
    Undo removeJournal;
    if (request.append && !request.privateOutput) {
        const std::string check = CanReopenDescriptors() && workFd >= 0 ? DescriptorPath(workFd) : target;
        if (!CheckAppendTarget(check, given, original, failure)) return false;
        if (!journal.Begin(target, given, workFd, original, failure)) return false;
        removeJournal.RemoveFile(JournalPath(target));
    }

    bool ok = true;
    bool firstFailed = false;
    for (std::size_t i = 0; i < request.inputs.size() && ok; ++i) {
        const std::string& input = request.inputs[i];
        const bool first = i == 0 && !request.append;
        const std::int64_t before = first ? 0 : SizeOf(workFd, work);
        Undo rollBack;
        if (!first && workFd >= 0) rollBack.CutBack(workFd, before);
        const int inputFd = i == 0 ? std::exchange(firstInput.fd, -1) : OpenInput(input, failure);
        if (inputFd < 0) {
            if (!first) CutBack(workFd, work, before);
            ok = false;
            firstFailed = first;
            break;
        }
        FilterCall job;
        job.record = recordName;
        job.recordFd = workFd;
        job.flags = first ? FlagCreate : 0;
        job.shown = i < request.shownNames.size() ? request.shownNames[i] : input;
        job.input = input;
        job.inputFd = inputFd;
        job.quiet = request.quiet;
        if (first && !request.privateOutput && !fresh.InPlace()) job.replacedFd = lock.fd();
        // The fresh file's last import: its sync goes while the child ends.
        if (i + 1 == request.inputs.size() && !request.append && !request.privateOutput) {
            job.whileChildEnds = [&fresh] { fresh.SyncAhead(); };
        }
        if (request.memoryRaster != 0) {
            const std::uint64_t raster = HeaderRaster(inputFd);
            const bool inMemory = raster != 0 && raster <= request.memoryRaster;
            hostcore::SetTempFilesInMemory(inMemory);
            hostcore::ExpectTempFileSize(inMemory ? raster : 0);
        }
        // A private file has nothing that a signal would need to undo but
        // itself: it is imported without the cost of a child.
        // As tar warns of a file changed as it read it: the input's size and
        // modification time before and after; nothing is kept from one that
        // changed.
        struct stat opened {};
        const bool known = ::fstat(inputFd, &opened) == 0;
        const ImportResult outcome =
            request.privateOutput || !request.inChild ? RunHere(filter, job) : RunFilter(filter, job);
        struct stat now {};
        const bool changed = known && (::fstat(inputFd, &now) != 0 || now.st_size != opened.st_size ||
                                       now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
                                       now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec);
        ::close(inputFd);
        if (changed && outcome.signal == 0) {
            if (!first) CutBack(workFd, work, before);
            *failure = {input, "the file changed as it was read; nothing was written from it", hostcore::StatusFileRead};
            ok = false;
            firstFailed = first;
        } else if (outcome.status != 0 || outcome.signal != 0 || outcome.recordFailed) {
            // The filter leaves the record file as far as it got; the lock
            // is still held, so all past before is this import's.
            if (!first) CutBack(workFd, work, before);
            *failure = Blame(outcome, input, given);
            ok = false;
            firstFailed = first;
        }
    }
    if (firstFailed) return false;  // the file to be started afresh stays as it was
    if (request.privateOutput) return ok;
    if (request.append) {
        int e = 0;
        if (!SyncFileAndFolder(workFd, target, &e)) {
            // The journal stays: the next command cuts back to it again.
            removeJournal.Drop();
            CutBack(workFd, work, original);
            if (ok) *failure = {given, "cannot write the file to the disk: " + ErrnoText(e), hostcore::StatusOfErrno(e, hostcore::StatusFileWrite)};
            return false;
        }
        Failure ended;
        if (!journal.End(&ended)) {
            if (ok) *failure = ended;
            return false;
        }
        return ok;
    }
    // Whatever stands at the path now is locked before it is replaced; a
    // file that appears there meanwhile is not replaced unlocked.
    for (int attempt = 0;; ++attempt) {
        Failure commitFailure;
        if (!lock.Revalidate(&commitFailure)) {
            if (ok) *failure = commitFailure;
            return false;
        }
        const bool nothingThere = lock.fd() < 0 && !fresh.InPlace();
        int error = 0;
        if (fresh.Commit(&commitFailure, nothingThere, &error)) break;
        if (error == EEXIST && nothingThere && attempt < 100) continue;
        if (ok) *failure = commitFailure;
        return false;
    }
    return ok;
}

}  // namespace pcxapp
