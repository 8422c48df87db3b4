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

// The filter's own statuses, as its callers see them (package 0x1D).
constexpr std::uint8_t FilterPackage = 0x1D;
constexpr Status RefusedVersion = 0x1D01;
constexpr Status RefusedFormat = 0x1D02;
constexpr Status RefusedColorMap = 0x1D03;
constexpr Status RefusedFile = 0x1D05;

constexpr std::size_t HeaderSize = 128;

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::string Plural(unsigned n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string PlanesOfBits(unsigned planes, unsigned bits) {
    return Plural(planes, "plane", "planes") + " of " + Plural(bits, "bit", "bits");
}

// Words for the header fields that made the filter refuse the image: the
// explanation follows the status the filter chose, so it never decides on
// its own whether an image is acceptable.
std::string FormatReason(const PcxFields& h) {
    const unsigned bits = h.bitsPerPixel;
    const unsigned planes = h.planes;
    if (h.version == 0) return "version 0 with " + Plural(bits, "bit", "bits") + " per pixel (only 1 is read)";
    if (h.version == 3) {
        if (bits != 1) return "version 3 with " + Plural(bits, "bit", "bits") + " per pixel (only 1 is read)";
        return "version 3 with " + Plural(planes, "plane", "planes") + " (1, 3 or 4 are read)";
    }
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
        return Plural(bits, "bit", "bits") + " per pixel (1, 2, 4 or 8 are read)";
    }
    const unsigned total = planes * bits;
    if (bits == 8 && (planes == 3 || planes == 4)) {
        return std::to_string(total) + "-bit colour: " + PlanesOfBits(planes, bits);
    }
    return PlanesOfBits(planes, bits) + ": " + std::to_string(total) +
           " bits of colour (at most 14 are read)";
}

const char* EncodingName(unsigned encoding) {
    return encoding == 0 ? " (uncompressed)" : "";
}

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
    fields->fileSize = static_cast<std::uint64_t>(st.st_size);
    fields->whole = got == HeaderSize;
    fields->manufacturer = b[0];
    fields->version = b[1];
    fields->encoding = b[2];
    fields->bitsPerPixel = b[3];
    fields->xMin = Word(b + 4);
    fields->yMin = Word(b + 6);
    fields->xMax = Word(b + 8);
    fields->yMax = Word(b + 10);
    fields->hDpi = Word(b + 12);
    fields->vDpi = Word(b + 14);
    fields->planes = b[65];
    fields->bytesPerLine = Word(b + 66);
    fields->paletteInfo = Word(b + 68);
    return true;
}

bool LooksLikePcx(const std::string& path) {
    PcxFields h;
    int error = 0;
    return ReadPcxFields(path, &h, &error) && h.whole && h.manufacturer == 10 && h.version <= 5 &&
           h.encoding <= 1;
}

bool IsRefusal(Status status) { return hostcore::StatusPackage(status) == FilterPackage; }

namespace {

// The reason in words, from a header already read.
std::string ReasonOf(Status status, const PcxFields& h) {
    if (!h.whole) {
        if (h.fileSize >= HeaderSize) return "";  // it changed under us
        return "the file is " + std::to_string(h.fileSize) + " bytes, shorter than a PCX header (128)";
    }
    switch (static_cast<Status>(status & ~StatusReported & 0x3FFF)) {
    case RefusedVersion: return "version " + std::to_string(h.version);
    case RefusedFormat: return FormatReason(h);
    case RefusedColorMap: {
        const unsigned n = unsigned{h.planes} * h.bitsPerPixel;
        if (n > 4 && n <= 14) {
            return "the file is " + std::to_string(h.fileSize) + " bytes, too short for its table of " +
                   std::to_string(1u << n) + " colours at its end";
        }
        return "";
    }
    case RefusedFile:
        if (h.manufacturer != 10) {
            return "first byte " + std::to_string(h.manufacturer) + ", not 10: not a PCX file";
        }
        if (h.encoding != 1) return "encoding " + std::to_string(h.encoding) + EncodingName(h.encoding);
        return "";
    default: return "";
    }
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
            continue;
        }
        if (imported) failure = {input, readError.text, readError.status};
        PrintKey("verdict", IsRefusal(failure.status) ? "refused" : "failed");
        PrintKey("status", Hex(failure.status));
        PrintKey("text", failure.text);
        const std::string reason = ReasonOf(failure.status, h);
        if (!reason.empty()) PrintKey("reason", reason);
    }
    std::fflush(stdout);
    return allRead;
}

}  // namespace pcxapp
