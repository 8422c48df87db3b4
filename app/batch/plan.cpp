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

bool HasPcxExtension(const std::string& name) {
    return name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".pcx") == 0;
}

std::string PngName(const std::string& name) {
    return (HasPcxExtension(name) ? name.substr(0, name.size() - 4) : name) + ".png";
}

// Finds the PCX files below a folder, in name order; symbolic links to
// folders are not followed, so a loop of links ends.
void Walk(const std::string& folder, const std::string& below, std::vector<BatchJob>* jobs,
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

}  // namespace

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

BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& folder, bool recursive,
                    bool noClobber) {
    BatchPlan plan;
    std::vector<BatchJob> found;
    for (const std::string& input : inputs) {
        if (IsDirectory(input)) {
            if (recursive) {
                Walk(input, "", &found, &plan.problems);
            } else {
                plan.problems.push_back({input, "is a folder; -r converts the PCX files below it", 0});
            }
        } else {
            found.push_back({input, OutputPathOf(input)});
        }
    }

    std::map<std::string, std::string> taken;
    for (BatchJob& job : found) {
        job.output = folder + "/" + job.output;
        const auto [at, fresh] = taken.emplace(job.output, job.input);
        if (!fresh) {
            plan.problems.push_back({job.input, "has the same output as " + QuotedName(at->second) + ": " +
                                                    QuotedName(job.output), 0});
            continue;
        }
        if (SameFile(job.input, job.output)) {
            plan.problems.push_back({job.input, "is its own output " + QuotedName(job.output), 0});
            continue;
        }
        if (noClobber && FileExists(job.output)) {
            ++plan.skipped;
            continue;
        }
        plan.jobs.push_back(std::move(job));
    }
    return plan;
}

}  // namespace pcxapp
