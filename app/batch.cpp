// Batches run on worker processes forked from one that has loaded the
// filter: the filter keeps module-wide state and runs one import at a time,
// and a worker that crashes or is killed costs only the file it had. The
// parent never writes through the host core library, so it has no threads
// when it forks.
#include "batch.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "files.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "info.h"
#include "render.h"
#include "truecolor.h"

namespace pcxapp {
namespace {

enum class Outcome : std::uint8_t { Converted, Refused, Failed };

struct Job {
    std::string input;
    std::string output;
};

// What a worker sends back before it ends: this, then the text.
struct Report {
    Outcome outcome;
    Status status;
    std::uint32_t fileLength;
    std::uint32_t textLength;
};

// Texts are cut so that a report stays one small write.
constexpr std::size_t MaxReportText = 2048;

bool HasPcxExtension(const std::string& name) {
    return name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".pcx") == 0;
}

std::string PngName(const std::string& name) {
    return (HasPcxExtension(name) ? name.substr(0, name.size() - 4) : name) + ".png";
}

// The output of a file named on the command line or in a list: its path as
// given, below the output folder. A path that would lead out of it
// (absolute, or through "..") keeps only its name.
std::string OutputPathOf(const std::string& input) {
    std::vector<std::string> parts;
    bool outside = !input.empty() && input[0] == '/';
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t slash = input.find('/', start);
        if (slash == std::string::npos) slash = input.size();
        const std::string part = input.substr(start, slash - start);
        if (part == "..") outside = true;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) return PngName(input);
    if (outside) return PngName(parts.back());
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) path += parts[i] + "/";
    return path + PngName(parts.back());
}

// Finds the PCX files below a folder, in name order; symbolic links to
// folders are not followed, so a loop of links ends.
void Walk(const std::string& folder, const std::string& below, std::vector<Job>* jobs,
          std::vector<Failure>* problems) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        problems->push_back({folder, std::string("cannot read the folder: ") + std::strerror(errno), 0});
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Walk(path, below + name + "/", jobs, problems);
        } else if (HasPcxExtension(name) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            jobs->push_back({path, below + PngName(name)});
        }
    }
}

bool ReadList(const std::string& list, std::vector<std::string>* inputs, Failure* failure) {
    std::FILE* f = list == "-" ? stdin : std::fopen(list.c_str(), "r");
    if (f == nullptr) {
        *failure = {list, std::string("cannot read the list: ") + std::strerror(errno), 0};
        return false;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t n = 0;
    while ((n = ::getline(&line, &capacity, f)) >= 0) {
        std::string entry(line, static_cast<std::size_t>(n));
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
        if (!entry.empty()) inputs->push_back(entry);
    }
    std::free(line);
    const bool failed = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (failed) {
        *failure = {list, "cannot read the list", 0};
        return false;
    }
    return true;
}

bool MakeFolders(const std::string& root, const std::string& relative, Failure* failure) {
    std::size_t at = 0;
    while ((at = relative.find('/', at)) != std::string::npos) {
        const std::string folder = root + "/" + relative.substr(0, at);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            *failure = {folder, std::string("cannot create the folder: ") + std::strerror(errno), 0};
            return false;
        }
        if (!IsDirectory(folder)) {
            *failure = {folder, "cannot create the folder: a file of that name is in the way", 0};
            return false;
        }
        ++at;
    }
    return true;
}

// The output folder and any folders above it that are missing.
bool MakeOutputFolder(const std::string& folder, Failure* failure) {
    if (!IsDirectory(folder)) {
        if (FileExists(folder)) {
            *failure = {folder, "the output folder is a file", hostcore::StatusFileCreate};
            return false;
        }
        for (std::size_t at = 1; at <= folder.size(); ++at) {
            if (at != folder.size() && folder[at] != '/') continue;
            const std::string part = folder.substr(0, at);
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                const int e = errno;
                *failure = {part, std::string("cannot create the output folder: ") + std::strerror(e),
                            e == EACCES ? hostcore::StatusFileAccess : hostcore::StatusFileCreate};
                return false;
            }
        }
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *failure = {folder, std::string("cannot write in the output folder: ") + std::strerror(errno),
                    hostcore::StatusFileAccess};
        return false;
    }
    return true;
}

// Removes a folder of ours and whatever a worker left in it.
void RemoveTree(const std::string& path) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                RemoveTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

std::string MakePrivateFolder(const std::string& parent, Failure* failure) {
    std::string pattern = parent + "/.pcximport-batch-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        *failure = {parent, std::string("cannot create a private folder: ") + std::strerror(errno), 0};
        return "";
    }
    return name.data();
}

std::string TemporaryRoot() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool WriteAll(int fd, const void* data, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// One file, in the worker: import into its record file and render it (or
// convert a true-colour file itself) in the stage folder beside the output,
// then put it in place with one rename, so that the output is whole or absent.
Outcome ConvertOne(const Filter& filter, const Job& job, const std::string& temporary, const std::string& stage,
                   bool fast, Failure* failure) {
    const std::string staged = stage + "/picture.png";
    // A worker for each CPU is all the parallel work there is room for.
    RenderOptions options;
    options.fast = fast;
    options.workers = 0;
    const ConvertPlan plan = PlanConversion(job.input);
    options.dpiX = plan.dpiX;
    options.dpiY = plan.dpiY;
    // One record file for all the worker's files, emptied by each import:
    // the folder is the worker's alone, and a new file each time would cost
    // the file system an inode to find and one to free.
    ImportRequest request;
    request.inputs = {job.input};
    request.output = temporary + "/picture.rec";
    request.quiet = true;
    request.privateOutput = true;
    if (plan.trueColor) {
        if (!ConvertTrueColor(job.input, staged, failure, options)) {
            if (failure->file == staged) failure->file = job.output;
            return Outcome::Failed;
        }
    } else if (!ImportAll(filter, request, failure)) {
        if (failure->file == request.output) failure->file = job.input;
        ExplainRefusal(failure);
        return IsRefusal(failure->status) ? Outcome::Refused : Outcome::Failed;
    } else if (!RenderPicture(request.output, 1, staged, failure, options)) {
        if (failure->file == request.output) failure->file = job.input;
        if (failure->file == staged) failure->file = job.output;
        return Outcome::Failed;
    }
    if (::rename(staged.c_str(), job.output.c_str()) != 0) {
        *failure = {job.output, std::string("cannot put the file in place: ") + std::strerror(errno),
                    hostcore::StatusFileWrite};
        return Outcome::Failed;
    }
    return Outcome::Converted;
}

// Signals that end a batch: the workers are stopped and our folders removed
// before the signal takes its course.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t endingSignal = 0;
void OnEndingSignal(int signal) { endingSignal = signal; }

// A worker process: it takes job numbers from its pipe one at a time and
// sends a report back for each; it ends when its pipe is closed.
struct Worker {
    pid_t pid = -1;
    int jobs = -1;     // to the worker
    int reports = -1;  // from it
    bool busy = false;
    std::size_t job = 0;
    std::string report;
    std::string temporary;  // its TMPDIR
    std::string stage;      // beside the outputs
};

class Batch {
public:
    Batch(const Filter& filter, const BatchRequest& request, std::vector<Job> jobs)
        : filter_(filter), request_(request), jobs_(std::move(jobs)),
          live_(!request.quiet && ::isatty(STDERR_FILENO) == 1) {}

    int Run(unsigned skipped, unsigned failedBefore) {
        skipped_ = skipped;
        failed_ = failedBefore;
        Failure failure;
        temporaryRoot_ = MakePrivateFolder(TemporaryRoot(), &failure);
        if (!temporaryRoot_.empty()) stageRoot_ = MakePrivateFolder(request_.outputFolder, &failure);
        if (stageRoot_.empty()) {
            if (!temporaryRoot_.empty()) RemoveTree(temporaryRoot_);
            PrintFailure(failure);
            return 1;
        }
        struct sigaction ending {};
        ending.sa_handler = OnEndingSignal;
        sigemptyset(&ending.sa_mask);
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
            ::sigaction(EndingSignals[i], nullptr, &previous_[i]);
            // A signal ignored by whoever started us (nohup) stays ignored.
            if (previous_[i].sa_handler != SIG_IGN) ::sigaction(EndingSignals[i], &ending, nullptr);
        }
        // A worker that dies leaves a closed pipe; writing to it must fail,
        // not end the batch.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previousPipe_);

        const std::size_t wanted = std::min<std::size_t>(request_.jobs, jobs_.size());
        while (!endingSignal && Pending()) {
            while (!endingSignal && workers_.size() < std::min(wanted, Unfinished()) && Start()) {
            }
            if (workers_.empty()) {
                // No worker can be started: what is left fails.
                while (next_ < jobs_.size()) {
                    Count(Outcome::Failed, {jobs_[next_++].input, "no worker could be started", 0});
                }
                break;
            }
            for (Worker& w : workers_) {
                if (!w.busy && next_ < jobs_.size() && !stopped_) Hand(&w, next_++);
            }
            Wait();
        }
        if (endingSignal) {
            for (const Worker& w : workers_) ::kill(w.pid, SIGKILL);
        }
        while (!workers_.empty()) End(workers_.size() - 1, endingSignal != 0);
        ClearLine();
        RemoveTree(stageRoot_);
        RemoveTree(temporaryRoot_);
        ::sigaction(SIGPIPE, &previousPipe_, nullptr);
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
            ::sigaction(EndingSignals[i], &previous_[i], nullptr);
        }
        if (endingSignal) {
            ::raise(endingSignal);
            return 1;
        }
        Summary();
        return refused_ + failed_ == 0 ? 0 : 1;
    }

private:
    std::size_t Busy() const {
        return static_cast<std::size_t>(
            std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; }));
    }
    // Jobs handed out or still to hand out.
    std::size_t Unfinished() const { return Busy() + (stopped_ ? 0 : jobs_.size() - next_); }
    bool Pending() const { return Unfinished() != 0; }

    bool Start() {
        Worker w;
        const std::string number = std::to_string(started_++);
        w.temporary = temporaryRoot_ + "/" + number;
        w.stage = stageRoot_ + "/" + number;
        int toWorker[2] = {-1, -1};
        int fromWorker[2] = {-1, -1};
        bool ok = ::mkdir(w.temporary.c_str(), 0700) == 0 && ::mkdir(w.stage.c_str(), 0700) == 0 &&
                  ::pipe2(toWorker, O_CLOEXEC) == 0;
        ok = ok && ::pipe2(fromWorker, O_CLOEXEC) == 0;
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ok ? ::fork() : -1;
        if (pid == 0) {
            ::close(toWorker[1]);
            ::close(fromWorker[0]);
            for (const Worker& other : workers_) {
                ::close(other.jobs);
                ::close(other.reports);
            }
            RunWorker(w, toWorker[0], fromWorker[1]);
        }
        if (toWorker[0] >= 0) ::close(toWorker[0]);
        if (fromWorker[1] >= 0) ::close(fromWorker[1]);
        if (pid < 0) {
            for (const int fd : {toWorker[1], fromWorker[0]}) {
                if (fd >= 0) ::close(fd);
            }
            RemoveTree(w.temporary);
            RemoveTree(w.stage);
            return false;
        }
        w.pid = pid;
        w.jobs = toWorker[1];
        w.reports = fromWorker[0];
        workers_.push_back(std::move(w));
        return true;
    }

    void Hand(Worker* w, std::size_t index) {
        const Job& job = jobs_[index];
        Failure failure;
        if (!MakeFolders(request_.outputFolder, job.output.substr(request_.outputFolder.size() + 1),
                         &failure)) {
            Count(Outcome::Failed, failure);
            return;
        }
        w->busy = true;
        w->job = index;
        w->report.clear();
        const auto number = static_cast<std::uint32_t>(index);
        // A worker that has died shows as an end of its reports.
        (void)WriteAll(w->jobs, &number, sizeof number);
        current_ = index;
        Draw(true);
    }

    [[noreturn]] void RunWorker(const Worker& w, int jobs, int reports) {
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
            ::sigaction(EndingSignals[i], &previous_[i], nullptr);
        }
        ::sigaction(SIGPIPE, &previousPipe_, nullptr);
        ::setenv("TMPDIR", w.temporary.c_str(), 1);
        // The heap of one file is the heap of the next: kept, not handed
        // back to the system and faulted in again for every file.
        (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
        (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
        hostcore::SetEncoderWorkers(0);
        for (;;) {
            std::uint32_t index = 0;
            std::size_t got = 0;
            while (got < sizeof index) {
                const ssize_t n = ::read(jobs, reinterpret_cast<char*>(&index) + got, sizeof index - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ::_exit(0);
                got += static_cast<std::size_t>(n);
            }
            if (index >= jobs_.size()) ::_exit(3);
            Failure failure;
            const Outcome outcome = ConvertOne(filter_, jobs_[index], w.temporary, w.stage, request_.fast, &failure);
            if (failure.text.size() > MaxReportText) failure.text.resize(MaxReportText);
            if (failure.file.size() > MaxReportText) failure.file.resize(MaxReportText);
            const Report report{outcome, failure.status, static_cast<std::uint32_t>(failure.file.size()),
                                static_cast<std::uint32_t>(failure.text.size())};
            std::string message(reinterpret_cast<const char*>(&report), sizeof report);
            message += failure.file;
            message += failure.text;
            if (!WriteAll(reports, message.data(), message.size())) ::_exit(3);
        }
    }

    // Reads what the workers have sent; a worker whose pipe is closed has
    // ended, one way or another.
    void Wait() {
        std::vector<pollfd> polls;
        for (const Worker& w : workers_) polls.push_back({w.reports, POLLIN, 0});
        const int ready = ::poll(polls.data(), polls.size(), live_ ? 250 : -1);
        if (ready < 0) return;  // a signal: the caller looks at it
        if (ready == 0) {
            Draw(true);
            return;
        }
        for (std::size_t i = polls.size(); i-- > 0;) {
            if (polls[i].revents == 0) continue;
            Worker& w = workers_[i];
            char buffer[4096];
            const ssize_t n = ::read(w.reports, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                End(i, false);
                continue;
            }
            w.report.append(buffer, static_cast<std::size_t>(n));
            Report report{};
            if (w.report.size() < sizeof report) continue;
            std::memcpy(&report, w.report.data(), sizeof report);
            if (w.report.size() < sizeof report + report.fileLength + report.textLength) continue;
            Failure failure;
            failure.file = w.report.substr(sizeof report, report.fileLength);
            failure.text = w.report.substr(sizeof report + report.fileLength, report.textLength);
            failure.status = report.status;
            w.busy = false;
            w.report.clear();
            Count(report.outcome, failure);
        }
    }

    // Closes the worker's pipes and waits for it. A worker that ended while
    // it had a file costs that file; what it left is removed with its
    // folders.
    void End(std::size_t i, bool ending) {
        Worker w = std::move(workers_[i]);
        workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
        ::close(w.jobs);
        ::close(w.reports);
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        RemoveTree(w.stage);
        RemoveTree(w.temporary);
        if (ending || !w.busy) return;
        std::string text;
        if (WIFSIGNALED(status)) {
            text = "the worker converting it was killed by signal " + std::to_string(WTERMSIG(status)) +
                   " (" + ::strsignal(WTERMSIG(status)) + "); no PNG was written";
        } else {
            text = "the worker converting it ended without a result (exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "); no PNG was written";
        }
        Count(Outcome::Failed, {jobs_[w.job].input, text, 0});
    }

    void Count(Outcome outcome, const Failure& failure) {
        ++done_;
        if (outcome == Outcome::Converted) {
            ++converted_;
            Draw(true);
            return;
        }
        ++(outcome == Outcome::Refused ? refused_ : failed_);
        if (!request_.keepGoing) stopped_ = true;
        ClearLine();
        if (failure.status != 0) {
            PrintFailure(failure);
        } else {
            std::fprintf(stderr, "pcximport: %s: %s\n", Printable(failure.file).c_str(), failure.text.c_str());
        }
        Draw(false);
    }

    // The live line: files done of the total and the last one handed out.
    void Draw(bool throttled) {
        if (!live_ || jobs_.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (throttled && now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        std::fprintf(stderr, "\r\033[Kpcximport: %zu/%zu %s", done_, jobs_.size(),
                     Printable(jobs_[current_].input).c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void ClearLine() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

    void Summary() {
        std::string line = std::to_string(converted_) + " converted, " + std::to_string(refused_) +
                           " refused, " + std::to_string(failed_) + " failed";
        if (skipped_ != 0) line += ", " + std::to_string(skipped_) + " skipped (the PNG exists)";
        const std::size_t notStarted = jobs_.size() - next_;
        if (stopped_ && notStarted != 0) {
            line += "; stopped at the first failure, " + std::to_string(notStarted) +
                    " not started (--keep-going goes on)";
        }
        std::fprintf(stderr, "pcximport: %s\n", line.c_str());
    }

    const Filter& filter_;
    const BatchRequest& request_;
    std::vector<Job> jobs_;
    std::vector<Worker> workers_;
    struct sigaction previous_[std::size(EndingSignals)] {};
    struct sigaction previousPipe_ {};
    std::string temporaryRoot_;
    std::string stageRoot_;
    std::size_t next_ = 0;
    std::size_t current_ = 0;
    std::size_t done_ = 0;
    unsigned started_ = 0;
    unsigned skipped_ = 0;
    unsigned converted_ = 0;
    unsigned refused_ = 0;
    unsigned failed_ = 0;
    bool stopped_ = false;
    bool live_ = false;
    bool shown_ = false;
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace

unsigned AvailableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

int ConvertBatch(const Filter& filter, const BatchRequest& request) {
    std::vector<std::string> inputs = request.inputs;
    Failure failure;
    if (!request.filesFrom.empty() && !ReadList(request.filesFrom, &inputs, &failure)) {
        PrintFailure(failure);
        return 1;
    }
    std::string folder = request.outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!MakeOutputFolder(folder, &failure)) {
        PrintFailure(failure);
        return 1;
    }

    std::vector<Job> found;
    std::vector<Failure> problems;
    for (const std::string& input : inputs) {
        if (IsDirectory(input)) {
            if (request.recursive) {
                Walk(input, "", &found, &problems);
            } else {
                problems.push_back({input, "is a folder; -r converts the PCX files below it", 0});
            }
        } else {
            found.push_back({input, OutputPathOf(input)});
        }
    }

    // Two inputs may not share an output, nor an input be an output.
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;
    unsigned skipped = 0;
    for (Job& job : found) {
        job.output = folder + "/" + job.output;
        const auto [at, fresh] = taken.emplace(job.output, job.input);
        if (!fresh) {
            problems.push_back({job.input, "has the same output as " + Printable(at->second) + ": " +
                                               Printable(job.output), 0});
            continue;
        }
        if (SameFile(job.input, job.output)) {
            problems.push_back({job.input, "is its own output " + Printable(job.output), 0});
            continue;
        }
        if (request.noClobber && FileExists(job.output)) {
            ++skipped;
            continue;
        }
        jobs.push_back(std::move(job));
    }
    for (const Failure& p : problems) {
        std::fprintf(stderr, "pcximport: %s: %s\n", Printable(p.file).c_str(), p.text.c_str());
    }
    if (!problems.empty() && !request.keepGoing) {
        std::fprintf(stderr, "pcximport: nothing converted (--keep-going goes past these)\n");
        return 1;
    }
    BatchRequest effective = request;
    effective.outputFolder = folder;
    Batch batch(filter, effective, std::move(jobs));
    return batch.Run(skipped, static_cast<unsigned>(problems.size()));
}

int ImportKeepGoing(const Filter& filter, const ImportRequest& request) {
    unsigned imported = 0;
    unsigned refused = 0;
    unsigned failed = 0;
    bool started = request.append;
    std::size_t i = 0;
    for (; i < request.inputs.size(); ++i) {
        ImportRequest one = request;
        one.inputs = {request.inputs[i]};
        one.append = started;
        Failure failure;
        if (ImportAll(filter, one, &failure)) {
            ++imported;
            started = true;
            continue;
        }
        ExplainRefusal(&failure);
        PrintFailure(failure);
        ++(IsRefusal(failure.status) ? refused : failed);
        // A record file that cannot be written fails every import alike.
        if (failure.file == request.output) break;
    }
    std::string line = std::to_string(imported) + " imported, " + std::to_string(refused) + " refused, " +
                       std::to_string(failed) + " failed";
    if (i + 1 < request.inputs.size()) {
        line += "; stopped: " + std::to_string(request.inputs.size() - i - 1) + " not tried";
    }
    std::fprintf(stderr, "pcximport: %s\n", line.c_str());
    return refused + failed == 0 ? 0 : 1;
}

}  // namespace pcxapp
