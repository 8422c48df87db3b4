// pcximport import: PCX files into a record file.
#include <cstdio>

#include "commands/commands.h"
#include "commands/common.h"
#include "hostcore/hostcore.h"
#include "os/paths.h"
#include "os/temporary.h"
#include "pipeline/import.h"
#include "pipeline/info.h"

namespace pcxapp::commands {
namespace {

// A raster up to this size is kept in memory, its pages made ahead while
// the filter writes it (ramp8-1024x768, 786 KB: 6 % faster). Up to about
// here the buffers it does without (the raster's two write buffers, the
// encoder's copies of its batches) weigh as much as it does, so the peak
// RSS stays as it was. At 4 MiB the tall pictures would be 8 and 12 %
// faster, at a peak RSS of 6.0 MiB instead of 5.3 (tall8-64x32767, 2 MB)
// and 7.9 instead of 5.4 (tall8-64x65535, 4 MB).
constexpr std::uint64_t ImportMemoryRaster = 1536u << 10;

// Imports each input into the record file like ImportAll, but goes past a
// failed or refused one, reports each on its own line and ends with a
// summary. Returns the exit status.
int ImportKeepGoing(const Filter& filter, const ImportRequest& request, bool chatty) {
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
    // A clean run says no more than a plain import would.
    if (imported != 0 && chatty) PrintWritten(request.output);
    if (chatty || refused + failed != 0) std::fprintf(stderr, "pcximport: %s\n", line.c_str());
    return refused + failed == 0 ? 0 : 1;
}

int Run(const cli::Arguments& a) {
    using cli::UsageError;
    if (!a.outputGiven) return UsageError("import needs -o RECORDS");
    if (a.output == StandardStream) return UsageError("the record file cannot be standard output: name a file");
    if (a.operands.empty()) return UsageError("import needs at least one INPUT.pcx");
    unsigned standardInputs = 0;
    for (const std::string& input : a.operands) {
        if (input == StandardStream) ++standardInputs;
        if (SameFile(input, a.output)) {
            return UsageError(QuotedName(a.output) + " is both the record file and an input; nothing was written");
        }
    }
    if (standardInputs > 1) return UsageError("standard input (-) can be read only once");
    Failure failure;
    if (!CheckOutput(a.output, &failure)) return Failed(failure);
    if (a.limitGiven) hostcore::SetTempFileLimit(a.limit);
    // The record file is synced before it is put in place.
    hostcore::SetEarlyWriteBack(true);
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    ImportRequest request;
    request.inputs = a.operands;
    request.output = a.output;
    request.append = a.append;
    request.memoryRaster = ImportMemoryRaster;
    request.quiet = !Chatty(a);
    if (a.wait >= 0) request.lockWait = a.wait;
    TemporaryFile spool;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        if (request.inputs[i] != StandardStream) continue;
        if (!SpoolStandardInput(&spool, &failure)) return Failed(failure);
        request.shownNames.assign(request.inputs.begin(), request.inputs.end());
        request.shownNames[i] = StandardInputName;
        request.inputs[i] = spool.HandlePath();
    }
    if (a.keepGoing) return ImportKeepGoing(filter, request, Chatty(a));
    if (!ImportAll(filter, request, &failure)) {
        ExplainRefusal(&failure);
        if (!spool.path().empty() && failure.file == spool.HandlePath()) failure.file = StandardInputName;
        return Failed(failure);
    }
    NoteWritten(a, a.output);
    return cli::ExitOk;
}

}  // namespace

using namespace cli::options;

const cli::Command Import{
    "import",
    {"[--append] [--keep-going] [--quiet | -v] [--raster-limit SIZE] [--wait SECONDS] -o RECORDS INPUT.pcx..."},
    "imports each PCX file into RECORDS: the first one starts RECORDS afresh,\n"
    "the others (all of them with --append) are added to its end. Stops at\n"
    "the first failure, leaving RECORDS as it was before that import.",
    {&Output, &Append, &KeepGoing, &Quiet, &Verbose, &RasterLimit, &Wait, &Help},
    Run,
};

}  // namespace pcxapp::commands
