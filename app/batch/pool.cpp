// Batches run on worker processes forked from one that has loaded the
// filter: the filter keeps module-wide state and runs one import at a time,
// and a worker that crashes or is killed costs only the file it had. The
// parent never writes through the host core library, so it has no threads
// when it forks.
#include "batch/batch.h"

#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>

#include "batch/json_report.h"
#include "batch/plan.h"
#include "batch/report.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "messages/report.h"
#include "os/beneath.h"
#include "os/output.h"
#include "os/paths.h"
#include "os/signals.h"
#include "os/temporary.h"
#include "pipeline/info.h"
#include "pipeline/render.h"
#include "pipeline/truecolor.h"

namespace pcxapp {
namespace {

// What the parent tells a worker. A worker converts one file at a time; a
// small file may be handed to it ahead, while it converts the one before,
// so that it need not wait for the parent between files. It converts that
// one as soon as it is free, but puts the PNG in place only when the parent
// says so, once the file before was counted: a batch that stops at the first
// failure drops it, and it was never started.
enum class Order : std::uint32_t {
    Convert,       // convert the file and put its PNG in place
    ConvertAhead,  // convert it, then wait for PutInPlace or Drop
    PutInPlace,
    Drop,
};

// The job, the order, and the bound of its raster: its share of the
// batch's budget for temporary space. With a file to convert, the header
// the parent read for its reservation where it has it, so that the worker
// need not open the file once more for it (the import reads the file itself
// and checks it).
struct Handing {
    std::uint32_t index;
    Order order;
    std::uint64_t rasterLimit;
    bool fieldsRead;
    PcxFields fields;
};
static_assert(std::is_trivially_copyable_v<Handing>, "a handing goes down a pipe as it is");

constexpr std::uint64_t Unbounded = std::numeric_limits<std::uint64_t>::max();

// The room one file's raster is given: what its header declares (fields,
// where it could be read), a little more to spare, never more than the
// whole budget.
std::uint64_t Reservation(const PcxFields* fields, std::uint64_t budget) {
    std::uint64_t need = 1u << 20;
    std::uint64_t raster = 0;
    if (fields != nullptr && DeclaredRaster(*fields, &raster)) need += raster + raster / 8;
    return std::min(need, budget);
}

// Texts are cut so that a report stays one small write.
constexpr std::size_t MaxReportText = 2048;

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

// The temporary space of a batch: its budget, and the folder the user set.
struct TemporarySpace {
    std::uint64_t budget = Unbounded;
    bool byFreeSpace = false;  // the budget is the free space of TMPDIR, less than the raster bound
    std::string folder;        // TMPDIR as the user set it
};

// A failure in the worker's private TMPDIR, told as the user's: the input
// named, and the folder the user set.
void NameTheInput(Failure* failure, const BatchJob& job, const std::string& temporary, const std::string& records,
                  const TemporarySpace& space, std::uint64_t limit) {
    static const std::string RasterPrefix = "cannot make the temporary raster in this folder (TMPDIR): ";
    if (failure->file == temporary) {
        std::string text = failure->text;
        if (text.rfind(RasterPrefix, 0) == 0) text = text.substr(RasterPrefix.size());
        failure->text = "cannot make its temporary raster in " + QuotedName(space.folder) + " (TMPDIR): " + text;
        failure->file = job.input;
    } else if (failure->file == records) {
        failure->file = job.input;
        failure->text += " (its record file in " + QuotedName(space.folder) + ", TMPDIR)";
    }
    const auto plain = static_cast<Status>(failure->status & ~StatusReported);
    if (plain == hostcore::StatusRasterLimit && space.byFreeSpace && limit == space.budget) {
        failure->text = "its temporary raster would need more than the " + std::to_string(space.budget) +
                        " bytes free in " + QuotedName(space.folder) + " (TMPDIR) when the batch began";
    }
}

// A raster at most this large, and the record file made of it, stay in
// memory: nothing is made, written back and evicted on disk for each file.
// Larger ones go to TMPDIR, which the batch's budget shares out.
constexpr std::uint64_t MemoryRaster = 1u << 20;

// Writes the PNG under a fixed name in the worker's stage folder, which is
// the worker's alone (mode 0700): a worker that is killed midway leaves a
// part there, never in OUTDIR, and the folder goes when the worker does.
template <class Write>
bool WriteStaged(const std::string& staged, Failure* failure, Write write) {
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *failure = ErrnoFailure(staged, "cannot create a temporary file beside it", errno, hostcore::StatusFileCreate);
        return false;
    }
    FdSink sink(fd);
    // Given the mode of any new file, whatever the folder's default ACL.
    bool ok = ::fchmod(fd, NewFileMode()) == 0;
    if (!ok) *failure = ErrnoFailure(staged, "cannot create a temporary file beside it", errno, hostcore::StatusFileCreate);
    ok = ok && write(&sink);
    if (ok && !sink.Flush()) {
        *failure = ErrnoFailure(staged, "cannot write the file", errno, hostcore::StatusFileWrite);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        *failure = ErrnoFailure(staged, "cannot write the file", errno, hostcore::StatusFileWrite);
        ok = false;
    }
    if (!ok) (void)::unlink(staged.c_str());
    return ok;
}

// One file, in the worker: import into its record file and render it (or
// convert a true-colour file itself) into `staged` in the stage folder beside
// the output, which one rename puts in place, so that the output is whole or
// absent. memoryRecords: the worker's record file in memory, empty where
// there is none, and memoryFd the file.
Verdict ConvertOne(const Filter& filter, const BatchJob& job, const PcxFields* read, const TemporarySpace& space,
                   std::uint64_t limit, const std::string& temporary, const std::string& memoryRecords,
                   int memoryFd, const std::string& staged, int effort, Failure* failure) {
    // A worker for each CPU is all the parallel work there is room for.
    RenderOptions options;
    options.effort = effort;
    options.workers = 0;
    PcxFields fields;
    int error = 0;
    if (read != nullptr) fields = *read;
    const bool known = (read != nullptr || ReadPcxFields(job.input, &fields, &error)) && fields.whole;
    const ConvertPlan plan = known ? PlanConversion(fields) : ConvertPlan{};
    options.dpiX = plan.dpiX;
    options.dpiY = plan.dpiY;
    const bool small = known && !memoryRecords.empty() && SmallImport(fields, MemoryRaster);
    // One record file for all the worker's files, emptied by each import:
    // the folder is the worker's alone, and a new file each time would cost
    // the file system an inode to find and one to free.
    ImportRequest request;
    request.inputs = {job.input};
    request.output = small ? memoryRecords : temporary + "/picture.rec";
    // Handed over and read back as the open file it is, never looked up
    // again under its name.
    request.outputFd = small ? memoryFd : -1;
    options.recordsFd = request.outputFd;
    request.quiet = true;
    request.privateOutput = true;
    // The raster may take this much of TMPDIR: its share of the budget.
    hostcore::SetTempFileLimit(limit);
    hostcore::SetTempFilesInMemory(small);
    if (plan.trueColor) {
        if (!WriteStaged(staged, failure, [&](ByteSink* sink) {
                return ConvertTrueColorTo(job.input, sink, staged, options, failure);
            })) {
            if (failure->file == staged) failure->file = job.output;
            return Verdict::Failed;
        }
    } else if (!ImportAll(filter, request, failure)) {
        if (small && failure->file == request.output) failure->file = job.input;
        NameTheInput(failure, job, temporary, request.output, space, limit);
        ExplainRefusal(failure);
        return IsRefusal(failure->status) ? Verdict::Refused : Verdict::Failed;
    } else if (!WriteStaged(staged, failure, [&](ByteSink* sink) {
                   return RenderPictureTo(request.output, 1, sink, staged, options, failure);
               })) {
        if (failure->file == request.output) failure->file = job.input;
        if (failure->file == staged) failure->file = job.output;
        return Verdict::Failed;
    }
    return Verdict::Converted;
}

// A raster of a file handed ahead is at most this: a larger file takes long
// enough that waiting for the parent costs nothing, and binding it to a
// worker could leave others idle at the end of the batch.
constexpr std::uint64_t AheadReservation = (1u << 20) + MemoryRaster + MemoryRaster / 8;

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
    bool busy = false;   // converting job, which is its to finish
    std::size_t job = 0;
    bool ahead = false;  // next was handed ahead (Order::ConvertAhead)
    std::size_t next = 0;
    std::string report;
    std::string temporary;  // its TMPDIR
    std::string stage;      // beside the outputs
};

// The workers of a batch, jobs at a time, and what they send back.
class Pool {
public:
    Pool(const Filter& filter, const BatchRequest& request, const std::vector<BatchJob>& jobs, BatchReport* report,
         JsonReport* json, TemporarySpace space)
        : filter_(filter), request_(request), jobs_(jobs), report_(*report), json_(json), space_(std::move(space)),
          reserved_(jobs.size(), 0),
          order_(HandingOrder(jobs, request.jobs)), rank_(jobs.size(), 0),
          live_(!request.quiet && ::isatty(STDERR_FILENO) == 1) {
        for (std::size_t k = 0; k < order_.size(); ++k) rank_[order_[k]] = k;
    }

    int Run() {
        Failure failure;
        if (!outdir_.Open(request_.outputFolder, &failure)) {
            PrintFailure(failure);
            return 1;
        }
        // What a batch killed before it could clean up left behind.
        for (const std::string& parent : {TemporaryFolder(), request_.outputFolder}) {
            if (const unsigned n = ReclaimPrivateFolders(parent); n != 0) {
                std::fprintf(stderr, "pcximport: %s: removed %u %s left by a batch that did not finish\n",
                             QuotedName(parent).c_str(), n, n == 1 ? "folder" : "folders");
            }
        }
        temporaryRoot_ = MakePrivateFolder(TemporaryFolder(), &failure);
        if (!temporaryRoot_.empty()) stageRoot_ = MakePrivateFolder(request_.outputFolder, &failure);
        if (stageRoot_.empty()) {
            if (!temporaryRoot_.empty()) RemoveTree(temporaryRoot_);
            PrintFailure(failure);
            return 1;
        }
        // A signal ignored by whoever started us (nohup) stays ignored.
        for (const int s : EndingSignals) PushSignal(s, OnEndingSignal);
        // A worker that dies leaves a closed pipe; writing to it must fail,
        // not end the batch.
        PushSignal(SIGPIPE, SIG_IGN, true);

        const std::size_t wanted = std::min<std::size_t>(request_.jobs, jobs_.size());
        while (!endingSignal && Pending()) {
            while (!endingSignal && workers_.size() < std::min(wanted, Unfinished()) && Start()) {
            }
            if (workers_.empty()) {
                // No worker can be started: what is left fails.
                while (Remaining() != 0) {
                    const std::size_t index = Take();
                    Count(Verdict::Failed, {jobs_[index].input, "no worker could be started", 0}, index);
                }
                break;
            }
            // A file that fails before it is handed out (its folder cannot
            // be made) leaves the worker free for the next one; with no
            // worker busy there is nothing to wait for. Every worker has a
            // file before any is handed one ahead.
            for (Worker& w : workers_) {
                while (!w.busy && Remaining() != 0 && !stopped_ && Fits(Peek())) Hand(&w, Take());
            }
            for (Worker& w : workers_) {
                if (w.busy && !w.ahead && Remaining() != 0 && !stopped_ && Fits(Peek()) &&
                    reserved_[Peek()] <= AheadReservation) {
                    HandAhead(&w, Take());
                }
            }
            if (Busy() != 0) Wait();
        }
        if (endingSignal) {
            for (const Worker& w : workers_) ::kill(w.pid, SIGKILL);
        }
        while (!workers_.empty()) End(workers_.size() - 1, endingSignal != 0);
        report_.ClearLine();
        RemoveTree(stageRoot_);
        RemoveTree(temporaryRoot_);
        PopSignals();
        if (endingSignal) {
            ::raise(endingSignal);
            return 1;
        }
        report_.Summary(Remaining());
        return report_.AllGood() ? 0 : 1;
    }

private:
    // A job's output below the output folder.
    std::string Relative(const BatchJob& job) const { return job.output.substr(request_.outputFolder.size() + 1); }

    static void PopSignals() {
        PopSignal(SIGPIPE);
        for (std::size_t i = std::size(EndingSignals); i-- > 0;) PopSignal(EndingSignals[i]);
    }

    void Count(Verdict verdict, const Failure& failure, std::size_t job) {
        if (json_ != nullptr) json_->Done(job, verdict, failure);
        report_.Count(verdict, failure, jobs_[job].output);
        stopped_ = report_.Stopped();
    }

    // Whether the job's raster fits what the workers' files leave of the
    // budget; with none busy, any job does.
    bool Fits(std::size_t index) {
        if (reserved_[index] == 0) {
            int error = 0;
            peeked_ = index;
            peekedRead_ = ReadPcxFields(jobs_[index].input, &peekedFields_, &error);
            reserved_[index] = Reservation(peekedRead_ ? &peekedFields_ : nullptr, space_.budget);
        }
        if (space_.budget == Unbounded || Busy() == 0) return true;
        std::uint64_t used = 0;
        for (const Worker& w : workers_) {
            used += (w.busy ? reserved_[w.job] : 0) + (w.ahead ? reserved_[w.next] : 0);
        }
        return used <= space_.budget && reserved_[index] <= space_.budget - used;
    }

    std::size_t Busy() const {
        return static_cast<std::size_t>(
            std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; }));
    }
    std::size_t Ahead() const {
        return static_cast<std::size_t>(
            std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.ahead; }));
    }
    // Jobs not handed out yet: those handed ahead and dropped first, in order.
    std::size_t Remaining() const { return again_.size() + (jobs_.size() - next_); }
    std::size_t Peek() const { return again_.empty() ? order_[next_] : again_.front(); }
    std::size_t Take() {
        if (again_.empty()) return order_[next_++];
        const std::size_t index = again_.front();
        again_.pop_front();
        return index;
    }
    // A job handed ahead that its worker did not start goes back, before
    // the others.
    void Again(std::size_t index) {
        again_.insert(std::upper_bound(again_.begin(), again_.end(), index,
                                       [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; }),
                      index);
    }
    // Jobs handed out or still to hand out.
    std::size_t Unfinished() const { return Busy() + Ahead() + (stopped_ ? 0 : Remaining()); }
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

    // Whether the job's folder is there, made where missing, and takes its
    // PNG's name; else it is counted as failed.
    bool FolderReady(std::size_t index) {
        const BatchJob& job = jobs_[index];
        Failure failure;
        const int folder = outdir_.OpenFolder(FolderOf(Relative(job)), true, &failure);
        // A PNG name the file system cannot take would fail only after the work.
        const long nameMax = folder >= 0 ? ::fpathconf(folder, _PC_NAME_MAX) : -1;
        if (folder >= 0) ::close(folder);
        if (folder >= 0 && nameMax > 0 && BaseOf(job.output).size() > static_cast<std::size_t>(nameMax)) {
            Count(Verdict::Failed,
                  {job.input, "cannot write its PNG " + QuotedName(job.output) + ": " + ErrnoText(ENAMETOOLONG),
                   hostcore::StatusPathTooLong},
                  index);
            return false;
        }
        if (folder < 0) {
            Count(Verdict::Failed,
                  {job.input, JoinTexts("cannot create the folder " + QuotedName(failure.file) + " for its PNG", failure.text),
                   failure.status},
                  index);
            return false;
        }
        return true;
    }

    void Send(const Worker& w, std::size_t index, Order order) {
        Handing handing{static_cast<std::uint32_t>(index), order,
                        space_.budget == Unbounded ? hostcore::TempFileLimit() : reserved_[index], false, {}};
        if ((order == Order::Convert || order == Order::ConvertAhead) && peeked_ == index && peekedRead_) {
            handing.fieldsRead = true;
            handing.fields = peekedFields_;
        }
        // A worker that has died shows as an end of its reports.
        (void)WriteAll(w.jobs, &handing, sizeof handing);
    }

    // The job is the worker's to finish from now on.
    void Begin(Worker* w, std::size_t index) {
        if (json_ != nullptr) json_->Handed(index);
        w->busy = true;
        w->job = index;
        w->report.clear();
        report_.Handed(index);
    }

    void Hand(Worker* w, std::size_t index) {
        if (!FolderReady(index)) return;
        Send(*w, index, Order::Convert);
        Begin(w, index);
    }

    void HandAhead(Worker* w, std::size_t index) {
        Send(*w, index, Order::ConvertAhead);
        w->ahead = true;
        w->next = index;
    }

    // The worker's file was counted: the one handed ahead is its next, or
    // goes back where the batch stopped.
    void Advance(Worker* w) {
        if (!w->ahead) return;
        w->ahead = false;
        const std::size_t index = w->next;
        if (stopped_) {
            Send(*w, index, Order::Drop);
            Again(index);
            return;
        }
        if (!FolderReady(index)) {
            Send(*w, index, Order::Drop);  // counted as failed
            return;
        }
        Send(*w, index, Order::PutInPlace);
        Begin(w, index);
    }

    // The next order; false at the end of the pipe.
    static bool ReadHanding(int jobs, Handing* handing) {
        std::size_t got = 0;
        while (got < sizeof *handing) {
            const ssize_t n = ::read(jobs, reinterpret_cast<char*>(handing) + got, sizeof *handing - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    [[noreturn]] void RunWorker(const Worker& w, int jobs, int reports) {
        PopSignals();
        ::setenv("TMPDIR", w.temporary.c_str(), 1);
        // The heap of one file is the heap of the next: kept, not handed
        // back to the system and faulted in again for every file.
        (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
        (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
        hostcore::SetEncoderWorkers(0);
        hostcore::SetReuseTempMemory(true);
        // The record file of the small pictures, kept from file to file.
        TemporaryFile memory;
        Failure unused;
        const bool inMemory = CanReopenDescriptors() && memory.CreateInMemory(".rec", &unused) && memory.path().empty();
        const std::string memoryRecords = inMemory ? memory.HandlePath() : std::string();
        const std::string staged = w.stage + "/picture.png";
        for (;;) {
            Handing handing{};
            if (!ReadHanding(jobs, &handing)) ::_exit(0);
            const std::size_t index = handing.index;
            if (index >= jobs_.size() || (handing.order != Order::Convert && handing.order != Order::ConvertAhead)) {
                ::_exit(3);
            }
            Failure failure;
            Verdict verdict = ConvertOne(filter_, jobs_[index], handing.fieldsRead ? &handing.fields : nullptr, space_,
                                         handing.rasterLimit, w.temporary, memoryRecords, memory.fd(), staged,
                                         request_.effort,
                                         &failure);
            if (handing.order == Order::ConvertAhead) {
                Handing then{};
                if (!ReadHanding(jobs, &then)) ::_exit(0);
                if (then.index != handing.index || (then.order != Order::PutInPlace && then.order != Order::Drop)) {
                    ::_exit(3);
                }
                if (then.order == Order::Drop) {
                    (void)::unlink(staged.c_str());
                    continue;
                }
            }
            // Below the output folder no link is followed: the PNG stays inside it.
            if (verdict == Verdict::Converted && !outdir_.RenameInto(staged, Relative(jobs_[index]), &failure)) {
                verdict = Verdict::Failed;
            }
            if (failure.text.size() > MaxReportText) failure.text.resize(MaxReportText);
            if (failure.file.size() > MaxReportText) failure.file.resize(MaxReportText);
            ChildReport report;
            report.outcome = static_cast<std::uint8_t>(verdict);
            report.status = failure.status;
            report.file = failure.file;
            report.text = failure.text;
            const std::string message = EncodeReport(report);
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
            report_.Redraw();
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
            ChildReport report;
            std::size_t used = 0;
            if (!DecodeReport(w.report, &report, &used)) continue;
            w.busy = false;
            w.report.clear();
            Count(static_cast<Verdict>(report.outcome), {report.file, report.text, report.status}, w.job);
            Advance(&w);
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
        if (ending) return;
        // The file handed ahead was never started.
        if (w.ahead) Again(w.next);
        if (!w.busy) return;
        std::string text;
        if (WIFSIGNALED(status)) {
            text = "the worker converting it was killed by signal " + std::to_string(WTERMSIG(status)) +
                   " (" + ::strsignal(WTERMSIG(status)) + "); no PNG was written";
        } else {
            text = "the worker converting it ended without a result (exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "); no PNG was written";
        }
        Count(Verdict::Failed, {jobs_[w.job].input, text, 0}, w.job);
    }

    const Filter& filter_;
    const BatchRequest& request_;
    const std::vector<BatchJob>& jobs_;
    BatchReport& report_;
    JsonReport* json_;
    TemporarySpace space_;
    std::vector<std::uint64_t> reserved_;  // of each job, once known
    // The header read for the last reservation made, and its job.
    std::size_t peeked_ = std::numeric_limits<std::size_t>::max();
    bool peekedRead_ = false;
    PcxFields peekedFields_;
    FolderBeneath outdir_;
    std::vector<Worker> workers_;
    std::string temporaryRoot_;
    std::string stageRoot_;
    std::vector<std::size_t> order_;  // the jobs in the order they are handed out
    std::vector<std::size_t> rank_;   // each job's place in order_
    std::size_t next_ = 0;            // in order_
    std::deque<std::size_t> again_;   // handed ahead and not started, in order
    unsigned started_ = 0;
    bool stopped_ = false;
    bool live_ = false;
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
    if (!request.filesFrom.empty() && !ReadList(request.filesFrom, request.nullSeparated, &inputs, &failure)) {
        PrintFailure(failure);
        return 1;
    }
    std::string folder = request.outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!MakeOutputFolder(folder, &failure)) {
        PrintFailure(failure);
        return 1;
    }
    // The report is made whole before it appears, or not at all.
    OutputFile reportFile;
    if (!request.report.empty() && !reportFile.Create(request.report, &failure)) {
        PrintFailure(failure);
        return 1;
    }
    const BatchPlan plan = PlanBatch(inputs, folder, request.recursive, request.noClobber);
    JsonReport json(plan.jobs);
    for (const Failure& p : plan.problems) json.Problem(p);
    for (const BatchJob& job : plan.skippedJobs) json.Skipped(job);
    auto finish = [&](int status) {
        if (request.report.empty()) return status;
        const std::string text = json.Text();
        std::FILE* out = reportFile.stream();
        Failure written;
        if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
            !reportFile.Commit(&written)) {
            if (written.text.empty()) written = ErrnoFailure(request.report, "cannot write the report", errno,
                                                             hostcore::StatusFileWrite);
            PrintFailure(written);
            return 1;
        }
        return status;
    };
    for (const Failure& p : plan.problems) PrintFailure(p);
    if (!plan.problems.empty() && !request.keepGoing) {
        std::fprintf(stderr, "pcximport: nothing converted (--keep-going goes past these)\n");
        return finish(1);
    }
    BatchRequest effective = request;
    effective.outputFolder = folder;
    const bool live = !request.quiet && ::isatty(STDERR_FILENO) == 1;
    BatchReport report(plan.jobs, live, request.keepGoing, plan.skipped, static_cast<unsigned>(plan.problems.size()));
    report.SetChatty(request.verbose || live, request.verbose);
    // The raster bound is the whole batch's: the workers draw from it, and
    // from no more than TMPDIR had free at the start.
    TemporarySpace space;
    space.folder = TemporaryFolder();
    const std::uint64_t bound = hostcore::TempFileLimit() == 0 ? Unbounded : hostcore::TempFileLimit();
    struct statvfs vfs {};
    const std::uint64_t free = ::statvfs(space.folder.c_str(), &vfs) == 0
                                   ? std::uint64_t{vfs.f_bavail} * std::uint64_t{vfs.f_frsize}
                                   : Unbounded;
    space.budget = std::min(bound, free);
    space.byFreeSpace = free < bound;
    Pool pool(filter, effective, plan.jobs, &report, request.report.empty() ? nullptr : &json, std::move(space));
    return finish(pool.Run());
}

}  // namespace pcxapp
