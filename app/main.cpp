// pcximport: imports PCX files into record files, lists their records and
// renders their pictures as PNG.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "batch.h"
#include "import.h"
#include "info.h"
#include "render.h"
#include "truecolor.h"

namespace {

using namespace pcxapp;

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr const char* Usage =
    "usage:\n"
    "  pcximport import [--append] [--keep-going] [--quiet] [--raster-limit SIZE] [--wait SECONDS] -o RECORDS INPUT.pcx...\n"
    "  pcximport show RECORDS\n"
    "  pcximport info FILE.pcx...\n"
    "  pcximport render [--fast] [--quiet] [--picture N] -o OUT.png RECORDS\n"
    "  pcximport convert [--fast] [--quiet] [--raster-limit SIZE] -o OUT.png INPUT.pcx\n"
    "  pcximport convert [-j N] [-r] [--keep-going] [--no-clobber] [--files-from LIST] [--quiet]\n"
    "                    [--fast] [--raster-limit SIZE] -d OUTDIR [INPUT...]\n"
    "  pcximport --help | --version\n"
    "\n"
    "import   imports each PCX file into RECORDS: the first one starts RECORDS afresh,\n"
    "         the others (all of them with --append) are added to its end. Stops at\n"
    "         the first failure, leaving RECORDS as it was before that import.\n"
    "show     lists the items of a record file: OFFSET SIGNATURE LENGTH NAME fields.\n"
    "info     prints the header of each PCX file and the filter's verdict on it, found\n"
    "         by importing it: accepted, with its layout and colours, or refused, with\n"
    "         the status and the reason (key=value lines, a blank line between files);\n"
    "         exit status 1 only for a file that cannot be read.\n"
    "render   writes picture N (from 1; default 1) of a record file as PNG: in the\n"
    "         least bit depth that holds the colours it uses, grey where they are\n"
    "         all grey, a filter chosen for each row, deflate on several threads.\n"
    "convert  imports PCX files and writes each as PNG: one with -o, or many with -d,\n"
    "         each to OUTDIR/PATH/NAME.png (PATH: as the input was named, or below the\n"
    "         folder it was found in), N at a time on worker processes. A batch ends\n"
    "         with one line: N converted, N refused, N failed.\n"
    "\n"
    "  -o -                render and convert write the PNG to standard output\n"
    "  INPUT -             import, convert and info read the PCX file from standard input\n"
    "  -d OUTDIR           the folder of a batch's PNGs (made if missing)\n"
    "  -j N                N files at a time (default: one per CPU)\n"
    "  -r                  INPUTs that are folders: every *.pcx below them\n"
    "  --keep-going        go past failed and refused files; exit 1 if there were any\n"
    "  --no-clobber        skip inputs whose PNG exists (resumes a batch)\n"
    "  --files-from LIST   inputs from LIST, one a line (-: standard input)\n"
    "  --quiet             show no progress\n"
    "  --fast              (render, convert) write the PNG in one pass on one thread,\n"
    "                      in the colour table's own depth: the least CPU time, but\n"
    "                      files up to several times larger; on large pictures the\n"
    "                      default is quicker by the clock, its deflate on several CPUs\n"
    "  --raster-limit SIZE largest temporary raster, in bytes (K, M or G may follow;\n"
    "                      0: no limit); also set by PCX_HOST_RASTER_LIMIT\n"
    "  --wait SECONDS      how long import waits while another import writes to\n"
    "                      RECORDS (default 5)\n"
    "\n"
    "The filter is loaded from the path in PCX_FILTER_PATH, else from libpcxfilter.so\n"
    "next to the program, else from " PCXIMPORT_FILTER_FOLDER "/ from the program's folder.\n"
    "Large pictures are encoded on up to four threads besides the\n"
    "main one; PCX_HOST_ENCODER_WORKERS sets how many (0: none). A large PNG is\n"
    "deflated on up to eight threads besides the main one; PCX_PNG_WORKERS sets how many.\n"
    "Exit status: 0 success, 1 a failed, refused or unreadable file, 2 usage.\n";

constexpr unsigned long MaxJobs = 1024;

int UsageError(const std::string& text) {
    std::fprintf(stderr, "pcximport: %s (see pcximport --help)\n", text.c_str());
    return ExitUsage;
}

int Failed(const Failure& failure) {
    PrintFailure(failure);
    return ExitFailed;
}

// The options of one command and its operands, in order.
struct Arguments {
    std::string output;
    bool outputGiven = false;
    std::string folder;  // -d
    bool folderGiven = false;
    bool append = false;
    bool quiet = false;
    bool fast = false;
    bool limitGiven = false;
    std::uint64_t limit = 0;
    unsigned picture = 1;
    unsigned jobs = 0;  // 0: one per CPU
    bool keepGoing = false;
    bool recursive = false;
    bool noClobber = false;
    std::string filesFrom;
    double wait = DefaultLockWait;
    std::vector<std::string> operands;
};

// Short options and the long ones they stand for.
struct ShortOption {
    char letter;
    const char* name;
};
constexpr ShortOption ShortOptions[] = {{'o', "o"}, {'d', "d"}, {'j', "jobs"}, {'r', "recursive"}};

bool NeedsValue(const std::string& name) {
    return name == "o" || name == "d" || name == "jobs" || name == "raster-limit" || name == "picture" ||
           name == "files-from" || name == "wait";
}

// Parses what follows the command name. `allowed` lists the options the
// command takes ("o", "d", "append", "quiet", "raster-limit", "picture",
// "jobs", "keep-going", "recursive", "no-clobber", "files-from").
bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& allowed,
           Arguments* out, std::string* error) {
    auto takes = [&](const std::string& name) {
        for (const std::string& a : allowed) {
            if (a == name) return true;
        }
        return false;
    };
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            out->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        std::string name;
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            name = arg.substr(2);
            if (const std::size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasValue = true;
            }
            if (name == "output") name = "o";
            if (name == "output-dir") name = "d";
        } else {
            for (const ShortOption& o : ShortOptions) {
                if (arg[1] == o.letter) name = o.name;
            }
            if (name.empty() || (!NeedsValue(name) && arg.size() > 2)) {
                *error = "unknown option '" + arg + "'";
                return false;
            }
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (!takes(name)) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        const bool needsValue = NeedsValue(name);
        if (needsValue && !hasValue) {
            if (i + 1 >= args.size()) {
                *error = "option '" + arg + "' needs a value";
                return false;
            }
            value = args[++i];
        } else if (!needsValue && hasValue) {
            *error = "option '--" + name + "' takes no value";
            return false;
        }
        if (name == "o" || name == "d") {
            if (out->outputGiven || out->folderGiven) {
                *error = "only one output may be given";
                return false;
            }
            if (value.empty()) {
                *error = "the output may not be empty";
                return false;
            }
            (name == "o" ? out->output : out->folder) = value;
            (name == "o" ? out->outputGiven : out->folderGiven) = true;
        } else if (name == "append") {
            out->append = true;
        } else if (name == "quiet") {
            out->quiet = true;
        } else if (name == "fast") {
            out->fast = true;
        } else if (name == "keep-going") {
            out->keepGoing = true;
        } else if (name == "recursive") {
            out->recursive = true;
        } else if (name == "no-clobber") {
            out->noClobber = true;
        } else if (name == "files-from") {
            if (value.empty()) {
                *error = "the list of files may not be empty";
                return false;
            }
            out->filesFrom = value;
        } else if (name == "jobs") {
            char* end = nullptr;
            const unsigned long n = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || value[0] < '1' || value[0] > '9' || *end != '\0' || n > MaxJobs) {
                *error = "'" + value + "' is not a number of jobs (1 to " + std::to_string(MaxJobs) + ")";
                return false;
            }
            out->jobs = static_cast<unsigned>(n);
        } else if (name == "raster-limit") {
            if (!hostcore::ParseByteCount(value.c_str(), &out->limit)) {
                *error = "'" + value + "' is not a size (a byte count; K, M or G may follow)";
                return false;
            }
            out->limitGiven = true;
        } else if (name == "wait") {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || !std::isfinite(seconds)) {
                *error = "'" + value + "' is not a number of seconds";
                return false;
            }
            out->wait = seconds;
        } else if (name == "picture") {
            char* end = nullptr;
            const unsigned long n = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || value[0] < '1' || value[0] > '9' || *end != '\0' || n > 65535) {
                *error = "'" + value + "' is not a picture number (1, 2, ...)";
                return false;
            }
            out->picture = static_cast<unsigned>(n);
        }
    }
    return true;
}

// Standard input as an input: the filter reads by path and seeks, so it is
// spooled to a private temporary file first.
constexpr const char* StandardStream = "-";
bool standardOutputClosed = false;

bool StandardOutputOpen(Failure* failure) {
    if (!standardOutputClosed) return true;
    *failure = {"standard output", "it is closed: there is nowhere to write the PNG", hostcore::StatusFileWrite};
    return false;
}
constexpr const char* StandardInputName = "standard input";

bool SpoolStandardInput(TemporaryFile* spool, Failure* failure) {
    if (!spool->Create(".pcx", failure)) return false;
    // Through the descriptor made with the name: the name itself, in a
    // folder others write to, may by now lead elsewhere.
    const int copy = ::fcntl(spool->fd(), F_DUPFD_CLOEXEC, 0);
    std::FILE* out = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (out == nullptr && copy >= 0) ::close(copy);
    if (out == nullptr) {
        *failure = {spool->path(), "cannot write the copy of standard input", hostcore::StatusFileWrite};
        return false;
    }
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = {StandardInputName, std::string("cannot read: ") + std::strerror(errno),
                        hostcore::StatusFileRead};
            ok = false;
            break;
        }
        if (n == 0) break;
        if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
            *failure = {spool->path(), "cannot write the copy of standard input", hostcore::StatusFileWrite};
            ok = false;
            break;
        }
    }
    if (std::fclose(out) != 0 && ok) {
        *failure = {spool->path(), "cannot write the copy of standard input", hostcore::StatusFileWrite};
        ok = false;
    }
    return ok;
}

bool EndsWithPng(const std::string& path) {
    return path.size() >= 4 && ::strcasecmp(path.c_str() + path.size() - 4, ".png") == 0;
}

bool IsSpecialFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// What keeps an output from being written, found before any work: a folder
// in its place, a folder that is missing or not writable. A device or FIFO
// is written in place and needs none of that.
bool CheckOutput(const std::string& output, Failure* failure) {
    if (IsDirectory(output)) {
        *failure = {output, hostcore::HostText(hostcore::StatusFileIsDirectory), hostcore::StatusFileIsDirectory};
        return false;
    }
    if (IsSpecialFile(output)) return true;
    const std::size_t slash = output.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
    if (!IsDirectory(folder)) {
        *failure = {output, "there is no folder " + Printable(folder) + " to write it in",
                    hostcore::StatusFileNotFound};
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *failure = {output, "cannot write in the folder " + Printable(folder) + ": " + std::strerror(errno),
                    hostcore::StatusFileAccess};
        return false;
    }
    return true;
}

// A PNG output: `-` or a name ending in .png, since PNG is all that is
// written.
bool PngOutputNamed(const std::string& output, std::string* error) {
    if (output == StandardStream || EndsWithPng(output) || IsSpecialFile(output) || IsDirectory(output)) {
        return true;  // a folder is reported as the output's problem
    }
    *error = Printable(output) + " does not end in .png: PNG is the one format written "
             "(- writes it to standard output)";
    return false;
}

int Import(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {"o", "append", "quiet", "raster-limit", "keep-going", "wait"}, &a, &error)) {
        return UsageError(error);
    }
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
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    ImportRequest request;
    request.inputs = a.operands;
    request.output = a.output;
    request.append = a.append;
    request.quiet = a.quiet;
    request.lockWait = a.wait;
    TemporaryFile spool;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        if (request.inputs[i] != StandardStream) continue;
        if (!SpoolStandardInput(&spool, &failure)) return Failed(failure);
        request.shownNames.assign(request.inputs.begin(), request.inputs.end());
        request.shownNames[i] = StandardInputName;
        request.inputs[i] = spool.HandlePath();
    }
    if (a.keepGoing) return ImportKeepGoing(filter, request);
    if (!ImportAll(filter, request, &failure)) {
        ExplainRefusal(&failure);
        if (!spool.path().empty() && failure.file == spool.HandlePath()) failure.file = StandardInputName;
        return Failed(failure);
    }
    return ExitOk;
}

int Info(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {}, &a, &error)) return UsageError(error);
    if (a.operands.empty()) return UsageError("info needs at least one FILE.pcx");
    Failure failure;
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    // "-" is standard input, read once into a private copy.
    std::vector<std::string> inputs = a.operands;
    std::vector<std::string> shown;
    TemporaryFile spool;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] != StandardStream) continue;
        if (spool.path().empty() && !SpoolStandardInput(&spool, &failure)) return Failed(failure);
        if (shown.empty()) {
            for (const std::string& input : inputs) shown.push_back(Printable(input));
        }
        shown[i] = StandardStream;
        inputs[i] = spool.HandlePath();
    }
    return PrintInfo(filter, inputs, shown) ? ExitOk : ExitFailed;
}

void PrintItem(const hostcore::records::Item& item) {
    using namespace hostcore::records;
    const auto offset = static_cast<unsigned long long>(item.offset);
    const auto length = static_cast<unsigned long long>(item.length);
    if (item.kind != ItemKind::Record) {
        std::printf("%llu - %llu %s%s\n", offset, length, ItemName(item),
                    item.kind == ItemKind::LeadingWord ? " value=1" : "");
        return;
    }
    std::printf("%llu %u %llu %s", offset, item.signature, length, ItemName(item));
    switch (item.signature) {
    case SignatureBitmapHeader: {
        const BitmapHeader& b = item.bitmap;
        std::printf(" reserved1=%u reserved2=%u reserved3=", b.reserved1, b.reserved2);
        for (const std::uint8_t byte : b.reserved3) std::printf("%02x", byte);
        std::printf(" width=%u height=%u pixelBits=%u samplesPerPixel=%u sampleBits=%u"
                    " segmentCount=%u colorCount=%u patternCount=%u",
                    b.width, b.height, b.pixelBits, b.samplesPerPixel, b.sampleBits,
                    b.segmentCount, b.colorCount, b.patternCount);
        break;
    }
    case SignatureSegment: {
        const SegmentHeader& s = item.segment;
        std::printf(" firstRow=%u rowCount=%u width=%u planes=%u bitsPerPlane=%u", s.firstRow,
                    s.rowCount, s.width, s.planes, s.bitsPerPlane);
        break;
    }
    case SignatureColorTable:
    case SignaturePatternTable: std::printf(" count=%u", item.entries); break;
    default: break;
    }
    std::printf("\n");
}

int Show(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {}, &a, &error)) return UsageError(error);
    if (a.operands.size() != 1) return UsageError("show needs one RECORDS file");
    const std::string& path = a.operands[0];
    hostcore::records::ItemReader reader;
    hostcore::records::ReadError readError;
    auto readFailure = [&] {
        if (LooksLikePcx(path)) {
            readError.text = "a PCX file, not a record file (pcximport info describes it)";
        }
        return Failed({path, readError.text, readError.status});
    };
    if (!reader.Open(path.c_str(), &readError)) return readFailure();
    hostcore::records::Item item;
    bool any = false;
    while (reader.Next(&item, &readError)) {
        PrintItem(item);
        any = true;
    }
    std::fflush(stdout);
    if (readError.status != 0) return any ? Failed({path, readError.text, readError.status}) : readFailure();
    return ExitOk;
}

// How the PNG of a render or convert is written; the progress line shows on
// a terminal only.
RenderOptions OptionsFor(const Arguments& a) {
    RenderOptions options;
    options.fast = a.fast;
    if (!a.quiet && ::isatty(STDERR_FILENO) == 1) {
        options.progress = PngProgressLine(a.output == StandardStream ? "standard output" : QuotedName(a.output));
    }
    return options;
}

int Render(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {"o", "picture", "fast", "quiet"}, &a, &error)) return UsageError(error);
    if (!a.outputGiven) return UsageError("render needs -o OUT.png");
    if (a.operands.size() != 1) return UsageError("render needs one RECORDS file");
    if (SameFile(a.operands[0], a.output)) {
        return UsageError(QuotedName(a.output) + " is both the record file and the PNG; nothing was written");
    }
    if (!PngOutputNamed(a.output, &error)) return UsageError(error);
    Failure failure;
    if (a.output == StandardOutput ? !StandardOutputOpen(&failure) : !CheckOutput(a.output, &failure)) {
        return Failed(failure);
    }
    if (!RenderPicture(a.operands[0], a.picture, a.output, &failure, OptionsFor(a))) return Failed(failure);
    return ExitOk;
}

int ConvertFolder(const Arguments& a) {
    if (a.operands.empty() && a.filesFrom.empty()) {
        return UsageError("convert -d needs inputs: files, folders with -r, or --files-from LIST");
    }
    for (const std::string& input : a.operands) {
        if (input == StandardStream) return UsageError("standard input (-) converts with -o, not -d");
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
    request.fast = a.fast;
    return ConvertBatch(filter, request);
}

// Whether the picture the header declares is small enough for its record
// file to be held in memory: the encoder never makes a file much larger than
// the raster it codes, and a refused file makes none.
bool SmallRecords(const std::string& input) {
    constexpr std::uint64_t Bound = 8u << 20;
    PcxFields h;
    int error = 0;
    if (!ReadPcxFields(input, &h, &error) || !h.whole) return false;
    PcxHeader checked = h;
    if (CheckPcxHeader(&checked).status != 0) return true;
    return 2 * std::uint64_t{RasterRowSize(checked)} * ImageHeight(checked) <= Bound;
}

int Convert(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {"o", "d", "quiet", "raster-limit", "jobs", "keep-going", "recursive", "no-clobber",
                      "files-from", "fast"},
               &a, &error)) {
        return UsageError(error);
    }
    if (a.limitGiven) hostcore::SetTempFileLimit(a.limit);
    if (a.folderGiven) return ConvertFolder(a);
    if (!a.outputGiven) return UsageError("convert needs -o OUT.png, or -d OUTDIR for many files");
    if (a.jobs != 0 || a.recursive || a.keepGoing || a.noClobber || !a.filesFrom.empty()) {
        return UsageError("-j, -r, --keep-going, --no-clobber and --files-from go with -d OUTDIR");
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
    const ConvertPlan plan = PlanConversion(input);
    RenderOptions options = OptionsFor(a);
    options.dpiX = plan.dpiX;
    options.dpiY = plan.dpiY;
    if (plan.trueColor) {
        if (ConvertTrueColor(input, a.output, &failure, options)) return ExitOk;
        if (failure.file == input) failure.file = shown;
        return Failed(failure);
    }
    TemporaryFile records;
    if (!(SmallRecords(input) ? records.CreateInMemory(".rec", &failure) : records.Create(".rec", &failure))) {
        return Failed(failure);
    }
    request.inputs = {input};
    request.output = records.HandlePath();
    request.quiet = a.quiet;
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
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard stream would be taken by the next file opened here,
    // and what is meant for it would go into that file: each is held open
    // on the null device instead, and a closed standard output noted.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) standardOutputClosed = true;
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return ExitFailed;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError("no command given");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(Usage, stdout);
        return ExitOk;
    }
    if (command == "--version") {
        std::printf("pcximport %s\n", PCXIMPORT_VERSION);
        return ExitOk;
    }
    if (command == "import") return Import(args);
    if (command == "show") return Show(args);
    if (command == "render") return Render(args);
    if (command == "convert") return Convert(args);
    if (command == "info") return Info(args);
    return UsageError("unknown command '" + command + "'");
}
