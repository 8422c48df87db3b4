#include "pipeline/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/temporary.h"
#include "hostcore/records.h"
#include "hostcore/status.h"

namespace pcxapp {
namespace {

constexpr std::size_t HeaderSize = PcxHeaderSize;

using pcxwords::EncodingName;
using pcxwords::PlanesOfBits;

void PrintKey(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void PrintKey(const char* key, unsigned value) { std::printf("%s=%u\n", key, value); }

std::string Hex(Status status) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", status);
    return text;
}

std::string LayoutOf(const hostcore::records::Picture& p) {
    if (p.header.pixelBits == 1) return "bilevel";
    if (p.segments.empty()) return std::to_string(p.header.pixelBits) + " bits per pixel";
    const auto& s = p.segments.front().header;
    return PlanesOfBits(s.planes, s.bitsPerPlane);
}

// The resolution convert writes into the PNG.
std::string ResolutionOf(const PcxHeader& h) {
    return HasResolution(h) ? std::to_string(h.hDpi) + "x" + std::to_string(h.vDpi) + " dpi" : "none";
}

void PrintHeader(const PcxFields& h) {
    PrintKey("manufacturer", h.manufacturer);
    PrintKey("version", h.version);
    PrintKey("encoding", std::to_string(h.encoding) + EncodingName(h.encoding));
    PrintKey("bitsPerPixel", h.bitsPerPixel);
    PrintKey("planes", h.planes);
    // The edges as stored; the measures wrap at 65536 as the filter's do.
    std::printf("edges=%u,%u,%u,%u\n", h.xMin, h.yMin, h.xMax, h.yMax);
    std::printf("size=%ux%u\n", static_cast<std::uint16_t>(h.xMax - h.xMin + 1),
                static_cast<std::uint16_t>(h.yMax - h.yMin + 1));
    PrintKey("bytesPerLine", h.bytesPerLine);
    std::printf("dpi=%ux%u\n", h.hDpi, h.vDpi);
    PrintKey("paletteInfo", h.paletteInfo);
}

}  // namespace

bool ReadPcxFields(const std::string& path, PcxFields* fields, int* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return false;
    }
    std::uint8_t b[HeaderSize] = {};
    std::size_t got = 0;
    while (got < HeaderSize) {
        const ssize_t n = ::read(fd, b + got, HeaderSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    *fields = {};
    static_cast<PcxHeader&>(*fields) = ParsePcxHeader(b);
    fields->fileSize = static_cast<std::uint64_t>(st.st_size);
    fields->whole = got == HeaderSize;
    return true;
}

bool LooksLikePcx(const std::string& path) {
    PcxFields h;
    int error = 0;
    return ReadPcxFields(path, &h, &error) && h.whole && h.manufacturer == 10 && h.version <= 5 &&
           h.encoding <= 1;
}

bool IsRefusal(Status status) { return PackageOf(status) == PackageFilter; }

namespace {

// The reason in words, from a header already read.
std::string ReasonOf(Status status, const PcxFields& h) {
    if (!h.whole) {
        if (h.fileSize >= HeaderSize) return "";  // it changed under us
        return PcxShortFileText(h.fileSize);
    }
    // The words follow the status the filter chose, so that they never
    // decide on their own whether an image is acceptable.
    const auto plain = static_cast<Status>(status & ~StatusReported & 0x3FFF);
    PcxHeader checked = h;
    const PcxVerdict verdict = CheckPcxHeader(&checked);
    if (verdict.status != 0) {
        if (verdict.status != plain) return "";
        std::string words = PcxRefusalText(verdict.rule, h);
        // What the filter refuses, convert may still read itself.
        const TrueColorRule rule = CheckTrueColorHeader(h);
        if (rule == TrueColorRule::Accepted) {
            words += "; pcximport convert writes it as a PNG";
        } else if (rule != TrueColorRule::NotTrueColor) {
            words += "; nor does convert read it: " + TrueColorRefusalText(rule, h);
        }
        return words;
    }
    if (plain == StatusMissingColorMap && IsColorImage(checked)) return PcxMissingTableText(checked, h.fileSize);
    return "";
}

}  // namespace

std::string RefusalReason(Status status, const std::string& path) {
    PcxFields h;
    int error = 0;
    if (!ReadPcxFields(path, &h, &error)) return "";
    return ReasonOf(status, h);
}

void ExplainRefusal(Failure* failure) {
    const bool shortRead = (failure->status & ~StatusReported) == hostcore::StatusFileShortRead;
    if (!IsRefusal(failure->status) && !shortRead) return;
    const std::string reason = RefusalReason(failure->status, failure->file);
    if (!reason.empty()) failure->text += ": " + reason;
}

bool PrintInfo(const Filter& filter, const std::vector<std::string>& inputs,
               const std::vector<std::string>& shownNames) {
    bool allRead = true;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        const std::string shown = i < shownNames.size() ? shownNames[i] : QuotedName(input);
        if (i != 0) std::printf("\n");
        PrintKey("file", shown);
        PcxFields h;
        int error = 0;
        if (!ReadPcxFields(input, &h, &error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "pcximport: %s: cannot read the file: %s\n", shown.c_str(),
                         std::strerror(error));
            allRead = false;
            continue;
        }
        PrintKey("fileSize", std::to_string(h.fileSize));
        if (h.whole) PrintHeader(h);

        // The verdict is the filter's: a real import into a record file of
        // our own.
        Failure failure;
        TemporaryFile records;
        bool imported = records.Create(".rec", &failure);
        if (imported) {
            ImportRequest request;
            request.inputs = {input};
            request.output = records.HandlePath();
            request.privateOutput = true;
            request.quiet = true;
            imported = ImportAll(filter, request, &failure);
        }
        std::vector<hostcore::records::Picture> pictures;
        hostcore::records::ReadError readError;
        if (imported && hostcore::records::ReadPictures(records.HandlePath().c_str(), &pictures, &readError) &&
            !pictures.empty()) {
            const hostcore::records::Picture& p = pictures.front();
            PrintKey("verdict", "accepted");
            std::printf("picture=%ux%u\n", p.header.width, p.header.height);
            PrintKey("layout", LayoutOf(p));
            PrintKey("colors", p.header.pixelBits == 1 ? 2u : unsigned{p.header.colorCount});
            PrintKey("segments", p.header.segmentCount);
            PrintKey("path", "filter");
            PrintKey("pngResolution", ResolutionOf(h));
            continue;
        }
        if (imported) failure = {input, readError.text, readError.status};
        PrintKey("verdict", IsRefusal(failure.status) ? "refused" : "failed");
        PrintKey("status", Hex(failure.status));
        PrintKey("text", failure.text);
        const std::string reason = ReasonOf(failure.status, h);
        if (!reason.empty()) PrintKey("reason", reason);
        // What import refuses, convert may read itself, without the filter.
        if (h.whole && CheckTrueColorHeader(h) == TrueColorRule::Accepted) {
            PrintKey("path", "true colour");
            std::printf("picture=%ux%u\n", ImageWidth(h), ImageHeight(h));
            PrintKey("layout", h.planes == 4 ? "red, green, blue and alpha, 8 bits each" : "red, green and blue, 8 bits each");
            PrintKey("pngResolution", ResolutionOf(h));
        } else if (IsRefusal(failure.status)) {
            PrintKey("path", "none");
        }
    }
    std::fflush(stdout);
    return allRead;
}

}  // namespace pcxapp
