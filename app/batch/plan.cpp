/*
 * Turns the inputs of a batch into jobs, each with its output path, before any work starts.
 * ReadList adds the names of a list to those already given, and PlanBatch looks at each one: Walk
 * expands folders, while other inputs get their path from OutputPathOf. A second pass over what
 * was found sets aside clashes, inputs that are their own output and, on request, those already
 * converted. HandingOrder then gives an order over the finished jobs as indices, leaving the
 * vector itself alone.
 */
#include "batch/plan.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "os/paths.h"

namespace pcxapp {
namespace {

// Case does not matter, and something must stand before the extension: a file called just ".pcx"
// does not count, since cutting it would leave an empty name.
bool HasPcxExtension(const std::string& name) {
    return name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".pcx") == 0;
}

// "a.PCX" gives "a.png", while "scan.dat" keeps its whole name and gives "scan.dat.png".
std::string PngName(const std::string& name) {
    return (HasPcxExtension(name) ? name.substr(0, name.size() - 4) : name) + ".png";
}

// A job found, with what stat said of its input (st_nlink 0: nothing).
struct Found {
    BatchJob job;
    struct stat input {};
};

// Finds the PCX files below a folder, in name order; symbolic links to
// folders are not followed, so a loop of links ends.
void Walk(const std::string& folder, const std::string& below, std::vector<Found>* jobs,
          std::vector<Failure>* problems) {
    // A folder that cannot be read becomes a problem of its own, and the walk goes on with its
    // siblings.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        problems->push_back(ErrnoFailure(folder, "cannot read the folder", errno, hostcore::StatusFileRead));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives names in no set order; sorting makes the plan, and which of two clashing
    // inputs wins, the same on each run. The folder is closed by now, so deep trees do not hold a
    // descriptor for each level.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat st {};
        // lstat sees a link as a link, so only real folders are entered. The stat below then
        // follows it, so a link to a regular PCX file is taken, with the size and inode of its
        // target.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Walk(path, below + name + "/", jobs, problems);
        } else if (HasPcxExtension(name) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            jobs->push_back({{path, below + PngName(name)}, st});
        }
    }
}

}  // namespace

// "scans//./a.pcx" gives "scans/a.png"; "../x/a.pcx" and "/x/a.pcx" both give "a.png", so inputs
// from different folders can clash, which PlanBatch catches.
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
    // Nothing but slashes and dots, or an empty name: there is no last part to take.
    if (parts.empty()) return PngName(input);
    if (outside) return PngName(parts.back());
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) path += parts[i] + "/";
    return path + PngName(parts.back());
}

bool ReadList(const std::string& list, bool nullSeparated, std::vector<std::string>* inputs, Failure* failure) {
    const bool standard = list == "-";
    const std::string shown = standard ? std::string(StandardInputName) : list;
    std::FILE* f = standard ? stdin : std::fopen(list.c_str(), "r");
    if (f == nullptr) {
        *failure = OpenFailure(shown, errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // errno is taken before fclose, which may change it.
    const int error = std::ferror(f) != 0 ? errno : 0;
    if (!standard) std::fclose(f);
    if (error != 0) {
        *failure = ErrnoFailure(shown, "cannot read the list", error, hostcore::StatusFileRead);
        return false;
    }
    // A list of NUL-ended names read as lines would run names together, so
    // it is refused rather than guessed at.
    if (!nullSeparated && text.find('\0') != std::string::npos) {
        *failure = {shown, "the list holds a NUL byte; a list of names that end with NUL bytes (find -print0) needs -0",
                    0};
        return false;
    }
    const char end = nullSeparated ? '\0' : '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find(end, start);
        if (stop == std::string::npos) stop = text.size();
        std::string entry = text.substr(start, stop - start);
        // A line list written on another system ends its lines with CR LF.
        if (!nullSeparated && !entry.empty() && entry.back() == '\r') entry.pop_back();
        // Empty entries are dropped, and a last one without its end mark still counts: "a\n\nb"
        // gives a and b.
        if (!entry.empty()) inputs->push_back(std::move(entry));
        start = stop + 1;
    }
    return true;
}

BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& folder, bool recursive,
                    bool noClobber) {
    BatchPlan plan;
    // Each input and each output is looked at once: a batch of thousands
    // of files waits for this before its first worker starts.
    std::vector<Found> found;
    for (const std::string& input : inputs) {
        struct stat st {};
        const bool seen = input != "-" && ::stat(input.c_str(), &st) == 0;
        // A list's entries get the checks of the command line's: "-" there
        // is a usage error.
        if (input == "-") {
            plan.problems.push_back({input, StandardInputInBatchText, 0});
        } else if (seen && S_ISDIR(st.st_mode)) {
            if (recursive) {
                Walk(input, "", &found, &plan.problems);
            } else {
                plan.problems.push_back({input, JoinTexts(hostcore::HostText(hostcore::StatusFileIsDirectory),
                                                          "-r converts the PCX files below it"),
                                         hostcore::StatusFileIsDirectory});
            }
        } else {
            // An input that stat cannot read still becomes a job; the zero link count keeps its
            // empty stat data from being compared or used for a size below.
            if (!seen) st.st_nlink = 0;
            found.push_back({{input, OutputPathOf(input)}, st});
        }
    }

    std::map<std::string, std::string> taken;
    for (Found& f : found) {
        BatchJob& job = f.job;
        // Exactly one slash joins them: the pool cuts the folder's length plus one to get the
        // relative path back.
        job.output = folder + "/" + job.output;
        // The first input keeps the output: with a.pcx and a.PCX, the second is the problem. The
        // name stays taken even if the first is then left out or skipped. The map holds copies, so
        // moving the job later does not disturb it.
        const auto [at, fresh] = taken.emplace(job.output, job.input);
        if (!fresh) {
            plan.problems.push_back({job.input, "has the same output as " + QuotedName(at->second) + ": " +
                                                    QuotedName(job.output), 0});
            continue;
        }
        struct stat out {};
        const bool exists = ::stat(job.output.c_str(), &out) == 0;
        // This happens where the output is a link to the input, for example. It comes before the
        // noClobber test, which would otherwise count such an input as skipped.
        if (exists && f.input.st_nlink != 0 && SameInode(f.input, out)) {
            plan.problems.push_back({job.input, "is its own output " + QuotedName(job.output), 0});
            continue;
        }
        if (noClobber && exists) {
            ++plan.skipped;
            plan.skippedJobs.push_back(std::move(job));
            continue;
        }
        // Otherwise bytes stays 0, and HandingOrder puts the job after those of known size.
        if (f.input.st_nlink != 0 && S_ISREG(f.input.st_mode)) job.bytes = static_cast<std::uint64_t>(f.input.st_size);
        plan.jobs.push_back(std::move(job));
    }
    return plan;
}

std::vector<std::size_t> HandingOrder(const std::vector<BatchJob>& jobs, unsigned workers) {
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The real files of bench/README.md at -j 6 ended on their largest
    // picture, handed out halfway through the names.
    if (std::min<std::size_t>(workers, jobs.size()) > 1) {
        // Sizes 10, 30, 30 give the order 1, 2, 0; the stable sort keeps equal sizes as they were.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return jobs[a].bytes > jobs[b].bytes; });
    }
    return order;
}

}  // namespace pcxapp
