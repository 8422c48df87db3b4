// pcximport: imports PCX files into record files, lists their records and
// renders their pictures as PNG.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "import.h"
#include "render.h"

namespace {

using namespace pcxapp;

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr const char* Usage =
    "usage:\n"
    "  pcximport import [--append] [--quiet] [--raster-limit SIZE] -o RECORDS INPUT.pcx [INPUT.pcx ...]\n"
    "  pcximport show RECORDS\n"
    "  pcximport render [--picture N] -o OUT.png RECORDS\n"
    "  pcximport convert [--quiet] [--raster-limit SIZE] -o OUT.png INPUT.pcx\n"
    "  pcximport --help | --version\n"
    "\n"
    "import   imports each PCX file into RECORDS: the first one starts RECORDS afresh,\n"
    "         the others (all of them with --append) are added to its end. Stops at\n"
    "         the first failure, leaving RECORDS as it was before that import.\n"
    "show     lists the items of a record file: OFFSET SIGNATURE LENGTH NAME fields.\n"
    "render   writes picture N (from 1; default 1) of a record file as PNG.\n"
    "convert  imports one PCX file into a temporary record file and renders it.\n"
    "\n"
    "  --quiet             show no progress\n"
    "  --raster-limit SIZE largest temporary raster, in bytes (K, M or G may follow;\n"
    "                      0: no limit); also set by PCX_HOST_RASTER_LIMIT\n"
    "\n"
    "The filter is loaded from libpcxfilter.so next to the program, or from the path\n"
    "in PCX_FILTER_PATH. Large pictures are encoded on up to four threads besides the\n"
    "main one; PCX_HOST_ENCODER_WORKERS sets how many (0: none).\n"
    "Exit status: 0 success, 1 a failed import or read, 2 usage.\n";

int UsageError(const std::string& text) {
    std::fprintf(stderr, "pcximport: %s (see pcximport --help)\n", text.c_str());
    return ExitUsage;
}

int Failed(const Failure& failure) {
    std::fprintf(stderr, "pcximport: %s: %s (status 0x%04X)\n", failure.file.c_str(),
                 failure.text.c_str(), failure.status);
    return ExitFailed;
}

// The options of one command and its operands, in order.
struct Arguments {
    std::string output;
    bool outputGiven = false;
    bool append = false;
    bool quiet = false;
    bool limitGiven = false;
    std::uint64_t limit = 0;
    unsigned picture = 1;
    std::vector<std::string> operands;
};

// Parses what follows the command name. `allowed` lists the options the
// command takes ("o", "append", "quiet", "raster-limit", "picture").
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
        } else if (arg == "-o" || arg.rfind("-o", 0) == 0) {
            name = "o";
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (!takes(name)) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        const bool needsValue = name == "o" || name == "raster-limit" || name == "picture";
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
        if (name == "o") {
            if (out->outputGiven) {
                *error = "only one output may be given";
                return false;
            }
            out->output = value;
            out->outputGiven = true;
        } else if (name == "append") {
            out->append = true;
        } else if (name == "quiet") {
            out->quiet = true;
        } else if (name == "raster-limit") {
            if (!hostcore::ParseByteCount(value.c_str(), &out->limit)) {
                *error = "'" + value + "' is not a size (a byte count; K, M or G may follow)";
                return false;
            }
            out->limitGiven = true;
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
    if (out->outputGiven && out->output.empty()) {
        *error = "the output may not be empty";
        return false;
    }
    return true;
}

int Import(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {"o", "append", "quiet", "raster-limit"}, &a, &error)) return UsageError(error);
    if (!a.outputGiven) return UsageError("import needs -o RECORDS");
    if (a.operands.empty()) return UsageError("import needs at least one INPUT.pcx");
    for (const std::string& input : a.operands) {
        if (SameFile(input, a.output)) {
            return UsageError("'" + a.output + "' is both the record file and an input; nothing was written");
        }
    }
    if (a.limitGiven) hostcore::SetTempFileLimit(a.limit);
    Failure failure;
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    ImportRequest request;
    request.inputs = a.operands;
    request.output = a.output;
    request.append = a.append;
    request.quiet = a.quiet;
    if (!ImportAll(filter, request, &failure)) return Failed(failure);
    return ExitOk;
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
    if (!reader.Open(path.c_str(), &readError)) {
        return Failed({path, readError.text, readError.status});
    }
    hostcore::records::Item item;
    while (reader.Next(&item, &readError)) PrintItem(item);
    std::fflush(stdout);
    if (readError.status != 0) return Failed({path, readError.text, readError.status});
    return ExitOk;
}

int Render(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {"o", "picture"}, &a, &error)) return UsageError(error);
    if (!a.outputGiven) return UsageError("render needs -o OUT.png");
    if (a.operands.size() != 1) return UsageError("render needs one RECORDS file");
    if (SameFile(a.operands[0], a.output)) {
        return UsageError("'" + a.output + "' is both the record file and the PNG; nothing was written");
    }
    Failure failure;
    if (!RenderPicture(a.operands[0], a.picture, a.output, &failure)) return Failed(failure);
    return ExitOk;
}

int Convert(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!Parse(args, {"o", "quiet", "raster-limit"}, &a, &error)) return UsageError(error);
    if (!a.outputGiven) return UsageError("convert needs -o OUT.png");
    if (a.operands.size() != 1) return UsageError("convert needs one INPUT.pcx");
    const std::string& input = a.operands[0];
    if (SameFile(input, a.output)) {
        return UsageError("'" + a.output + "' is both the input and the PNG; nothing was written");
    }
    if (a.limitGiven) hostcore::SetTempFileLimit(a.limit);
    Failure failure;
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    TemporaryFile records;
    if (!records.Create(".rec", &failure)) return Failed(failure);
    ImportRequest request;
    request.inputs = {input};
    request.output = records.path();
    request.quiet = a.quiet;
    if (!ImportAll(filter, request, &failure)) return Failed(failure);
    if (!RenderPicture(records.path(), 1, a.output, &failure)) {
        failure.file = input;  // the record file was ours, the input is the user's
        return Failed(failure);
    }
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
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
    return UsageError("unknown command '" + command + "'");
}
