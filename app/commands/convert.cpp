// pcximport convert: PCX files straight to PNG, one with -o or a batch
// with -d.
#include <malloc.h>

#include <algorithm>

#include "batch/batch.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "hostcore/hostcore.h"
#include "os/output.h"
#include "os/paths.h"
#include "os/temporary.h"
#include "pipeline/import.h"
#include "pipeline/info.h"
#include "pipeline/render.h"
#include "pipeline/truecolor.h"

namespace pcxapp::commands {
namespace {

int ConvertFolder(const cli::Arguments& a) {
    using cli::UsageError;
    if (a.operands.empty() && a.filesFrom.empty()) {
        return UsageError("convert -d needs inputs: files, folders with -r, or --files-from LIST");
    }
    if (a.nullSeparated && a.filesFrom.empty()) return UsageError("-0 (--null) goes with --files-from LIST");
    for (const std::string& input : a.operands) {
        if (input == StandardStream) return UsageError(StandardInputInBatchText);
    }
    if (!a.report.empty()) {
        Failure failure;
        if (a.report == StandardStream) return UsageError("the report is written to a file: name one");
        if (SameFile(a.report, a.filesFrom)) {
            return UsageError(QuotedName(a.report) + " is both the list and the report; nothing was written");
        }
        for (const std::string& input : a.operands) {
            if (SameFile(input, a.report)) {
                return UsageError(QuotedName(a.report) + " is both an input and the report; nothing was written");
            }
        }
        if (!CheckOutput(a.report, &failure)) return Failed(failure);
    }
    Failure failure;
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    BatchRequest request;
    request.inputs = a.operands;
    request.filesFrom = a.filesFrom;
    request.outputFolder = a.folder;
    request.jobs = a.jobs != 0 ? a.jobs : AvailableCpus();
    request.recursive = a.recursive;
    request.keepGoing = a.keepGoing;
    request.noClobber = a.noClobber;
    request.quiet = a.quiet;
    request.verbose = a.verbose;
    request.effort = EffortOf(a);
    request.nullSeparated = a.nullSeparated;
    request.report = a.report;
    return ConvertBatch(filter, request);
}

int Run(const cli::Arguments& a) {
    using cli::UsageError;
    std::string error;
    if (a.limitGiven) hostcore::SetTempFileLimit(a.limit);
    if (a.folderGiven) return ConvertFolder(a);
    if (!a.outputGiven) return UsageError("convert needs -o OUT.png, or -d OUTDIR for many files");
    if (a.jobs != 0 || a.recursive || a.keepGoing || a.noClobber || !a.filesFrom.empty() || a.nullSeparated ||
        !a.report.empty()) {
        return UsageError("-j, -r, --keep-going, --no-clobber, --files-from, -0 and --report go with -d OUTDIR");
    }
    if (a.operands.size() != 1) return UsageError("convert -o needs one INPUT.pcx (-d OUTDIR takes many)");
    std::string input = a.operands[0];
    if (SameFile(input, a.output)) {
        return UsageError(QuotedName(a.output) + " is both the input and the PNG; nothing was written");
    }
    if (!PngOutputNamed(a.output, &error)) return UsageError(error);
    Failure failure;
    if (a.output == StandardOutput ? !StandardOutputOpen(&failure) : !CheckOutput(a.output, &failure)) {
        return Failed(failure);
    }
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    TemporaryFile spool;
    ImportRequest request;
    if (input == StandardStream) {
        if (!SpoolStandardInput(&spool, &failure)) return Failed(failure);
        input = spool.HandlePath();
        request.shownNames = {StandardInputName};
    }
    const std::string shown = spool.path().empty() ? input : std::string(StandardInputName);
    PcxFields fields;
    int readError = 0;
    const bool known = ReadPcxFields(input, &fields, &readError) && fields.whole;
    // A file that cannot be read goes the filter's way, which reports it.
    const ConvertPlan plan = known ? PlanConversion(fields) : ConvertPlan{};
    RenderOptions options = OptionsFor(a);
    options.dpiX = plan.dpiX;
    options.dpiY = plan.dpiY;
    if (plan.trueColor) {
        if (!ConvertTrueColor(input, a.output, &failure, options)) {
            if (failure.file == input) failure.file = shown;
            return Failed(failure);
        }
        NoteWritten(a, a.output);
        return cli::ExitOk;
    }
    TemporaryFile records;
    // Its record file in memory, and its raster too: 8 MiB of both at most.
    const bool small = known && SmallImport(fields, 4u << 20);
    // The render's threads each grow a heap of their own a little at a
    // time, every step an mprotect that holds up the other threads' page
    // faults, and give it back the same way: grown by 4 MiB at a time and
    // that much kept at the top, ramp8 made 22 mprotects and 15 madvises
    // where it made 98 and 23, in 0.96 x the time, at the same peak RSS
    // (bench/README.md). Not for large pictures, whose peak RSS is kept
    // near 16 MiB.
    if (small) ::mallopt(M_TOP_PAD, 4 << 20);
    if (!(small ? records.CreateInMemory(".rec", &failure) : records.Create(".rec", &failure))) {
        return Failed(failure);
    }
    hostcore::SetTempFilesInMemory(small);
    request.inputs = {input};
    request.output = records.HandlePath();
    request.quiet = !Chatty(a);
    request.privateOutput = true;
    if (!ImportAll(filter, request, &failure)) {
        ExplainRefusal(&failure);
        if (failure.file == input) failure.file = shown;
        if (failure.file == request.output) failure.file = TemporaryFolder();  // our record file, not the user's
        return Failed(failure);
    }
    if (!RenderPicture(request.output, 1, a.output, &failure, options)) {
        if (failure.file == request.output) failure.file = shown;  // the record file was ours
        return Failed(failure);
    }
    NoteWritten(a, a.output);
    return cli::ExitOk;
}

}  // namespace

using namespace cli::options;

const cli::Command Convert{
    "convert",
    {"[--fast] [-O N] [--quiet | -v] [--raster-limit SIZE] -o OUT.png INPUT.pcx",
     "[-j N] [-r] [--keep-going] [--no-clobber] [--files-from LIST [-0]]\n"
     "                    [--report FILE] [--quiet | -v] [--fast] [-O N] [--raster-limit SIZE]\n"
     "                    -d OUTDIR [INPUT...]"},
    "imports PCX files and writes each as PNG: one with -o, or many with -d,\n"
    "each to OUTDIR/PATH/NAME.png (PATH: as the input was named, or below the\n"
    "folder it was found in), N at a time on worker processes. Failed and\n"
    "refused files are shown, each on a line, and then the summary, N\n"
    "converted, N refused, N failed, which a batch that went well shows only\n"
    "on a terminal or with -v. Success is otherwise silent off a terminal.\n"
    "True colour (3 or 4 planes of 8 bits), which import refuses, is read\n"
    "without the filter. The header's resolution becomes the PNG's pHYs where\n"
    "it is one (the same both ways, 50 to 600 dpi, not the picture's size).",
    {&Output, &OutputDir, &Jobs, &Recursive, &KeepGoing, &NoClobber, &FilesFrom, &Null, &Report, &Quiet, &Verbose,
     &Fast, &Effort, &RasterLimit, &Help},
    Run,
};

}  // namespace pcxapp::commands
