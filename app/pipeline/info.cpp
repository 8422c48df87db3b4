/*
 * Reads the header of a PCX file, prints it beside the outcome of a real import, and puts refusals
 * into words. ReadPcxFields supplies the header to the rest, and its whole flag decides whether
 * the fields can be relied on. PrintInfo takes each input through check, header, trial import and
 * read-back, then prints either the picture made or the failure with the words from ReasonOf.
 * Fields hides the two output forms, so that one sequence of calls serves both. Header checks run
 * on copies, which leaves the header as read for the wording.
 */
#include "pipeline/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "messages/json.h"
#include "os/paths.h"
#include "os/temporary.h"
#include "pipeline/truecolor.h"
#include "hostcore/records.h"
#include "hostcore/status.h"

namespace pcxapp {
namespace {

constexpr std::size_t HeaderSize = PcxHeaderSize;

using pcxwords::EncodingName;
using pcxwords::PlanesOfBits;

// Pads to four digits, so 0x2A becomes "0x002A": six characters and the terminator, which the
// eight bytes hold.
std::string Hex(Status status) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", status);
    return text;
}

// The fields of one file, as key=value lines or as one JSON object: the
// text form shows each as it is read, the JSON one gives it its type.
class Fields {
public:
    explicit Fields(bool json) : json_(json) {}
    bool json() const { return json_; }
    void Text(const char* key, const std::string& value) {
        if (json_) {
            object_.Add(key, value);
        } else {
            std::printf("%s=%s\n", key, value.c_str());
        }
    }
    void Number(const char* key, std::uint64_t value) {
        if (json_) {
            object_.Add(key, value);
        } else {
            // The cast makes the argument match %llu where std::uint64_t is unsigned long.
            std::printf("%s=%llu\n", key, static_cast<unsigned long long>(value));
        }
    }
    // Numbers the text form joins with sep ("13x7", "0,0,12,6").
    void Null(const char* key) {
        // Prints nothing in the text form, so a caller wanting a word there must print it itself,
        // as PrintResolution does with "none".
        if (json_) object_.Null(key);
    }
    void Numbers(const char* key, std::initializer_list<std::uint64_t> values, const char* sep) {
        if (json_) {
            object_.Add(key, values);
            return;
        }
        std::string text;
        // The separator goes in only once something precedes it: {13, 7} with "x" gives "13", then
        // "13x7".
        for (const std::uint64_t v : values) text += (text.empty() ? "" : sep) + std::to_string(v);
        Text(key, text);
    }
    void StatusField(Status status) {
        if (json_) {
            object_.Raw("status", json::StatusText(status));
        } else {
            Text("status", Hex(status));
        }
    }
    // The file's block ends: the JSON object is written on its line.
    void End() {
        // Text lines are out already, but the JSON fields wait in object_ until here, so a path
        // that leaves a file's block without this call loses its whole object.
        if (json_) std::fputs(object_.Line().c_str(), stdout);
    }

private:
    bool json_;
    json::Object object_;
};

std::string LayoutOf(const hostcore::records::Picture& p) {
    if (p.header.pixelBits == 1) return "bilevel";
    // With no segment to take planes from, the picture's own bits per pixel stand in; otherwise
    // the first segment speaks for the picture.
    if (p.segments.empty()) return std::to_string(p.header.pixelBits) + " bits per pixel";
    const auto& s = p.segments.front().header;
    return PlanesOfBits(s.planes, s.bitsPerPlane);
}

// The layout of the PCX file itself, as its header declares it.
std::string PcxLayoutOf(const PcxFields& h) {
    if (h.planes == 1 && h.bitsPerPixel == 1) return "bilevel";
    return PlanesOfBits(h.planes, h.bitsPerPixel);
}

// The resolution convert writes into the PNG: "WxH dpi" or "none" (unset, or
// not a resolution: truecolor.h); in JSON [W, H] or null.
void PrintResolution(const PcxHeader& h, Fields* f) {
    if (!PrintedResolution(h)) {
        if (f->json()) {
            f->Null("pngResolution");
        } else {
            f->Text("pngResolution", "none");
        }
        return;
    }
    if (f->json()) {
        f->Numbers("pngResolution", {h.hDpi, h.vDpi}, "x");
    } else {
        f->Text("pngResolution", std::to_string(h.hDpi) + "x" + std::to_string(h.vDpi) + " dpi");
    }
}

void PrintHeader(const PcxFields& h, Fields* f) {
    f->Number("manufacturer", h.manufacturer);
    f->Number("version", h.version);
    // The text form names an uncompressed file's encoding in words.
    if (f->json()) {
        f->Number("encoding", h.encoding);
    } else {
        f->Text("encoding", std::to_string(h.encoding) + EncodingName(h.encoding));
    }
    f->Number("bitsPerPixel", h.bitsPerPixel);
    f->Number("planes", h.planes);
    f->Text("pcxLayout", PcxLayoutOf(h));
    // The edges as stored; the measures wrap at 65536 as the filter's do.
    f->Numbers("edges", {h.xMin, h.yMin, h.xMax, h.yMax}, ",");
    // The subtraction may go below zero; the cast brings it back into 16 bits. Edges 10 to 4 give
    // 4 - 10 + 1 = -5, shown as 65531, and edges 0 to 65535 give 0.
    f->Numbers("size", {static_cast<std::uint16_t>(h.xMax - h.xMin + 1), static_cast<std::uint16_t>(h.yMax - h.yMin + 1)},
               "x");
    f->Number("bytesPerLine", h.bytesPerLine);
    f->Numbers("dpi", {h.hDpi, h.vDpi}, "x");
    f->Number("paletteInfo", h.paletteInfo);
}

}  // namespace

bool ReadPcxFields(const std::string& path, PcxFields* fields, int* error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file test below then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    // A failed fstat leaves st zeroed, so it is reported as EINVAL; only a directory gets EISDIR.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return false;
    }
    // Zeroed, so that the fields past the end of a short file parse as zero rather than as stray
    // memory.
    std::uint8_t b[HeaderSize] = {};
    std::size_t got = 0;
    // One read may return less than asked for, so it goes on from what it has. An interrupted read
    // is tried again; end of file or another error ends the loop with whole left false.
    while (got < HeaderSize) {
        const ssize_t n = ::read(fd, b + got, HeaderSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    *fields = {};
    // Assigns the base part alone; the size and the flag, which the parser does not know, follow.
    static_cast<PcxHeader&>(*fields) = ParsePcxHeader(b);
    fields->fileSize = static_cast<std::uint64_t>(st.st_size);
    // Judged by the bytes read, not by st_size: ReasonOf tells a short file from one that changed
    // by comparing the two.
    fields->whole = got == HeaderSize;
    return true;
}

bool DeclaredRaster(const PcxFields& fields, std::uint64_t* bytes) {
    if (!fields.whole) return false;
    // The check takes a pointer it may write through, so it gets a copy, and the sizes are then
    // computed from that checked copy. The row size is widened to 64 bits before the
    // multiplication.
    PcxHeader checked = fields;
    if (CheckPcxHeader(&checked).status != 0) return false;
    *bytes = std::uint64_t{RasterRowSize(checked)} * ImageHeight(checked);
    return true;
}

bool SmallImport(const PcxFields& fields, std::uint64_t rasterBytes) {
    std::uint64_t raster = 0;
    // A whole header that the filter refuses counts as small. The limit itself is included.
    return fields.whole && (!DeclaredRaster(fields, &raster) || raster <= rasterBytes);
}

// The size test ensures that the three bytes compared come from the file and not from the zero
// fill.
bool LooksLikePcx(const std::string& path) {
    PcxFields h;
    int error = 0;
    // A PCX file cut short is still one, if its first bytes say so.
    return ReadPcxFields(path, &h, &error) && h.fileSize >= 3 && h.manufacturer == 10 && h.version <= 5 &&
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
        // The header breaks one rule but the filter reported another status: words about the
        // header would explain the wrong refusal.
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
    // The header passes here, so the lack of a colour table shows only in the status, and the file
    // size goes into the words.
    if (plain == StatusMissingColorMap && IsColorImage(checked)) return PcxMissingTableText(checked, h.fileSize);
    return "";
}

}  // namespace

std::string RefusalReason(Status status, const std::string& path) {
    PcxFields h;
    int error = 0;
    // Opens the file again, so it may be gone by now; the reason is then empty and the status
    // stands alone.
    if (!ReadPcxFields(path, &h, &error)) return "";
    return ReasonOf(status, h);
}

void ExplainRefusal(Failure* failure) {
    // A short read is a host status that IsRefusal does not cover, yet ReasonOf has words for a
    // file shorter than a header.
    const bool shortRead = (failure->status & ~StatusReported) == hostcore::StatusFileShortRead;
    if (!IsRefusal(failure->status) && !shortRead) return;
    const std::string reason = RefusalReason(failure->status, failure->file);
    failure->text = JoinTexts(failure->text, reason);
}

bool PrintInfo(const Filter& filter, const std::vector<std::string>& inputs,
               const std::vector<std::string>& shownNames, bool json) {
    // Lowered only by inputs that cannot be read; a refused file still leaves it true.
    bool allRead = true;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        // The list of names may be shorter than the inputs: with three inputs and one name, the
        // last two show their own paths.
        const std::string& shown = i < shownNames.size() ? shownNames[i] : input;
        if (i != 0 && !json) std::printf("\n");
        Fields f(json);
        f.Text("file", json ? shown : QuotedName(shown));
        PcxFields h;
        int error = 0;
        Failure unread;
        if (!CheckInput(input, &unread) || !ReadPcxFields(input, &h, &error)) {
            // An empty text means that CheckInput passed and the header read failed, so the
            // failure is built from its errno.
            if (unread.text.empty()) unread = OpenFailure(input, error);
            unread.file = shown;
            f.Text("verdict", "unreadable");
            f.StatusField(unread.status);
            f.Text("text", ShownText(unread.text));
            f.End();
            // Puts this block out before the failure is printed, so that the two keep their order.
            std::fflush(stdout);
            PrintFailure(unread);
            allRead = false;
            continue;
        }
        f.Number("fileSize", h.fileSize);
        if (h.whole) PrintHeader(h, &f);

        // The verdict is the filter's: a real import into a record file of
        // our own.
        Failure failure;
        TemporaryFile records;
        // If the temporary file cannot be made, the import is skipped and this failure is reported
        // as the verdict "failed".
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
            f.Text("verdict", "accepted");
            f.Numbers("picture", {p.header.width, p.header.height}, "x");
            f.Text("pictureLayout", LayoutOf(p));
            // A 1-bit picture is given as 2 colours, whatever its colorCount says.
            f.Number("colors", p.header.pixelBits == 1 ? 2u : unsigned{p.header.colorCount});
            f.Number("segments", p.header.segmentCount);
            f.Text("path", "filter");
            PrintResolution(h, &f);
            f.End();
            continue;
        }
        // The import went through but its records could not be read back, so the failure comes
        // from the reader.
        if (imported) failure = {input, readError.text, readError.status};
        f.Text("verdict", IsRefusal(failure.status) ? "refused" : "failed");
        f.StatusField(failure.status);
        f.Text("text", ShownText(failure.text));
        // Uses the header already in hand, where RefusalReason would open the file once more.
        const std::string reason = ReasonOf(failure.status, h);
        if (!reason.empty()) f.Text("reason", reason);
        // What import refuses, convert may read itself, without the filter.
        if (h.whole && CheckTrueColorHeader(h) == TrueColorRule::Accepted) {
            // Stands beside the verdict "refused" or "failed": the verdict is about import, the
            // path about convert.
            f.Text("path", "true colour");
            f.Numbers("picture", {ImageWidth(h), ImageHeight(h)}, "x");
            f.Text("pictureLayout", h.planes == 4 ? "red, green, blue and alpha, 8 bits each"
                                                  : "red, green and blue, 8 bits each");
            PrintResolution(h, &f);
        } else if (IsRefusal(failure.status)) {
            // Said of refusals only; after another failure no path is printed, since the filter
            // gave no judgement on the image.
            f.Text("path", "none");
        }
        f.End();
    }
    std::fflush(stdout);
    return allRead;
}

}  // namespace pcxapp
