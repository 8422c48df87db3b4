#include "pipeline/truecolor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "hostcore/status.h"
#include "messages/failure.h"
#include "os/output.h"
#include "pipeline/info.h"
#include "pipeline/smallest.h"
#include "pcx/runlength.h"
#include "png/effort.h"
#include "png/writer.h"

namespace pcxapp {
namespace {

using pngwriter::PngLayout;
using pngwriter::PngStatus;
using pngwriter::PngWriter;

// The scan lines of a true-colour file, one at a time: planes rows of
// bytesPerLine bytes each, run-length decoded or copied as stored, read
// through a buffer of its own. A run cut at the end of a row goes on in the
// next, as the readers take it.
class LineReader {
public:
    explicit LineReader(const PcxHeader& h)
        : header_(h), buffer_(Capacity + 2u * h.bytesPerLine), line_(std::size_t{h.planes} * h.bytesPerLine + 8) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool Open(const std::string& path, Failure* failure) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return Fail(path, errno, failure);
        return Rewind(path, failure);
    }
    // Back to the first scan line.
    bool Rewind(const std::string& path, Failure* failure) {
        if (::lseek(fd_, PcxHeaderSize, SEEK_SET) < 0) return Fail(path, errno, failure);
        begin_ = end_ = 0;
        atEnd_ = false;
        carry_ = {0, 0};
        lines_ = 0;
        line_.assign(line_.size(), 0);
        return true;
    }
    // The next scan line, plane after plane; false at a read error, or when
    // the data ends before the line does.
    const std::uint8_t* Next(const std::string& path, Failure* failure) {
        const std::uint16_t len = header_.bytesPerLine;
        for (unsigned p = 0; p < header_.planes; ++p) {
            std::uint8_t* row = line_.data() + std::size_t{p} * len;
            std::uint16_t done = 0;
            while (done < len) {
                // Room for a run's marker and value, or the rest of a plain row.
                if (end_ - begin_ < 2u * len && !atEnd_ && !Fill(path, failure)) return nullptr;
                const std::uint8_t* window = buffer_.data() + begin_;
                const std::uint32_t available = end_ - begin_;
                RunRow r{0, 0};
                if (header_.encoding == PcxPlain) {
                    r.produced = static_cast<std::uint16_t>(std::min<std::uint32_t>(available, len - done));
                    std::memcpy(row + done, window, r.produced);
                    r.consumed = r.produced;
                } else {
                    r = DecodeRunRow(window, available, row + done, static_cast<std::uint16_t>(len - done), carry_,
                                     [](void* to, std::uint16_t n, std::uint8_t v) { std::memset(to, v, n); });
                }
                begin_ += r.consumed;
                done = static_cast<std::uint16_t>(done + r.produced);
                // Short of the end a full buffer always gets on.
                if (r.consumed == 0 && r.produced == 0) {
                    *failure = {path, "the image data ends in line " + std::to_string(lines_ + 1) + " of " +
                                          std::to_string(ImageHeight(header_)),
                                hostcore::StatusFileShortRead};
                    return nullptr;
                }
            }
        }
        ++lines_;
        return line_.data();
    }

private:
    static constexpr std::uint32_t Capacity = 256u << 10;

    bool Fail(const std::string& path, int error, Failure* failure) {
        *failure = ErrnoFailure(path, "cannot read the file", error, hostcore::StatusFileRead);
        return false;
    }
    bool Fill(const std::string& path, Failure* failure) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < buffer_.size()) {
            const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(path, errno, failure);
            if (n == 0) {
                atEnd_ = true;
                break;
            }
            end_ += static_cast<std::uint32_t>(n);
        }
        return true;
    }

    PcxHeader header_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    bool atEnd_ = false;
    RunCarry carry_{0, 0};
    std::uint32_t lines_ = 0;
    std::vector<std::uint8_t> line_;
};

constexpr std::size_t MaxPalette = 256;

// The first pass: the colours in order of first use, up to one past what a
// palette holds, and whether any pixel is less than opaque.
struct Census {
    std::vector<std::uint32_t> colors;
    bool translucent = false;
    pngwriter::Alike alike;
};

bool TakeCensus(LineReader* reader, const PcxHeader& h, const std::string& input, Census* census, Failure* failure) {
    const std::uint16_t width = ImageWidth(h);
    const std::uint16_t height = ImageHeight(h);
    const std::size_t len = h.bytesPerLine;
    std::unordered_map<std::uint32_t, std::uint32_t> seen;
    bool haveLast = false;
    std::uint32_t last = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* line = reader->Next(input, failure);
        if (line == nullptr) return false;
        const std::uint8_t* r = line;
        const std::uint8_t* g = line + len;
        const std::uint8_t* b = line + 2 * len;
        if (h.planes == 4) {
            const std::uint8_t* a = line + 3 * len;
            census->translucent = std::any_of(a, a + width, [](std::uint8_t v) { return v != 0xFF; });
            // Translucent pixels make it RGBA, whatever its colours.
            if (census->translucent) return true;
        }
        // Past a palette's colours, only the alpha plane is still of interest.
        if (census->colors.size() > MaxPalette) {
            if (h.planes == 3) return true;
            continue;
        }
        census->alike.compared += width - 1u;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t c = std::uint32_t{r[x]} << 16 | std::uint32_t{g[x]} << 8 | b[x];
            if (haveLast && c == last) {
                census->alike.alike += x != 0;
                continue;
            }
            haveLast = true;
            last = c;
            if (seen.emplace(c, 0).second) {
                census->colors.push_back(c);
                if (census->colors.size() > MaxPalette) break;
            }
        }
    }
    return true;
}

// The second pass's rows: the planes interleaved, or each colour's sample
// packed at the layout's depth.
class RowMaker {
public:
    RowMaker(const PcxHeader& h, const PngLayout& layout, const std::vector<std::uint32_t>& colors,
             const std::vector<std::uint8_t>& samples)
        : width_(ImageWidth(h)), len_(h.bytesPerLine), layout_(layout), out_(layout.RowBytes() + 8, 0) {
        for (std::size_t i = 0; i < colors.size() && i < samples.size(); ++i) sampleOf_[colors[i]] = samples[i];
    }

    const std::uint8_t* Make(const std::uint8_t* line) {
        const std::uint8_t* r = line;
        const std::uint8_t* g = line + len_;
        const std::uint8_t* b = line + 2 * len_;
        std::uint8_t* to = out_.data();
        switch (layout_.kind) {
        case PngLayout::Kind::Rgb:
            for (std::size_t x = 0; x < width_; ++x) {
                to[3 * x] = r[x];
                to[3 * x + 1] = g[x];
                to[3 * x + 2] = b[x];
            }
            return to;
        case PngLayout::Kind::RgbAlpha: {
            const std::uint8_t* a = line + 3 * len_;
            for (std::size_t x = 0; x < width_; ++x) {
                to[4 * x] = r[x];
                to[4 * x + 1] = g[x];
                to[4 * x + 2] = b[x];
                to[4 * x + 3] = a[x];
            }
            return to;
        }
        case PngLayout::Kind::Gray:
        case PngLayout::Kind::Palette: break;
        }
        std::uint32_t last = 0xFFFFFFFF;
        std::uint8_t lastSample = 0;
        auto sample = [&](std::size_t x) -> unsigned {
            const std::uint32_t c = std::uint32_t{r[x]} << 16 | std::uint32_t{g[x]} << 8 | b[x];
            if (c != last) {
                last = c;
                lastSample = sampleOf_[c];
            }
            return lastSample;
        };
        pngwriter::PackSamples(to, width_, static_cast<unsigned>(layout_.depth), sample);
        return to;
    }

private:
    std::size_t width_;
    std::size_t len_;
    const PngLayout& layout_;
    std::unordered_map<std::uint32_t, std::uint8_t> sampleOf_;
    std::vector<std::uint8_t> out_;
};

bool ReadHeader(const std::string& path, PcxHeader* header) {
    PcxFields fields;
    int error = 0;
    if (!ReadPcxFields(path, &fields, &error) || !fields.whole) return false;
    *header = fields;
    return true;
}

}  // namespace

bool PrintedResolution(const PcxHeader& h) {
    // What painters left in these fields: dots per inch, the screen mode they
    // ran in (640 x 480, 320 x 200), the picture's own size, or a stale copy
    // of another picture's (2 x 13 pixels "at 872 x 436"). Screen modes are
    // never square, and a resolution of a printer or scanner always is here.
    constexpr std::uint16_t Least = 50;
    constexpr std::uint16_t Most = 600;
    if (!HasResolution(h) || h.hDpi != h.vDpi || h.hDpi < Least || h.hDpi > Most) return false;
    return !(h.hDpi == ImageWidth(h) && h.vDpi == ImageHeight(h));
}

ConvertPlan PlanConversion(const PcxHeader& header) {
    ConvertPlan plan;
    plan.trueColor = CheckTrueColorHeader(header) == TrueColorRule::Accepted;
    if (PrintedResolution(header)) {
        plan.dpiX = header.hDpi;
        plan.dpiY = header.vDpi;
    }
    return plan;
}

namespace {

bool ConvertOnce(const std::string& input, ByteSink* sink, const std::string& output, const RenderOptions& options,
                 Failure* failure, BestPass pass);

// This file at the best effort (without the default beside) and at the
// default, each read on its own, the smaller kept.
bool ConvertBesideDefault(const std::string& input, ByteSink* sink, const std::string& output,
                          const RenderOptions& options, bool share, Failure* failure) {
    auto pass = [&](ByteSink* into, const RenderOptions& o, Failure* f) {
        return ConvertOnce(input, into, output, o, f, {true, false});
    };
    return WriteBesideDefault(pass, options, share, sink, output, failure);
}

bool ConvertOnce(const std::string& input, ByteSink* sink, const std::string& output, const RenderOptions& options,
                 Failure* failure, BestPass pass) {
    PcxHeader h{};
    if (!ReadHeader(input, &h) || CheckTrueColorHeader(h) != TrueColorRule::Accepted) {
        *failure = {input, "the file is no longer a true-colour PCX file", hostcore::StatusFileRead};
        return false;
    }
    LineReader reader(h);
    if (!reader.Open(input, failure)) return false;
    PngLayout layout;
    layout.width = ImageWidth(h);
    layout.height = ImageHeight(h);
    Census census;
    std::vector<std::uint8_t> samples;
    if (options.effort == 0) {
        // One pass: the planes as they are, alpha included.
        layout.kind = h.planes == 4 ? PngLayout::Kind::RgbAlpha : PngLayout::Kind::Rgb;
        layout.depth = 8;
    } else {
        if (!TakeCensus(&reader, h, input, &census, failure)) return false;
        if (census.translucent) {
            layout.kind = PngLayout::Kind::RgbAlpha;
            layout.depth = 8;
        } else {
            pngwriter::ChooseLayout(census.colors, &layout, &samples);
        }
        if (!reader.Rewind(input, failure)) return false;
    }
    if (options.dpiX != 0 && options.dpiY != 0) {
        layout.pixelsPerMetreX = pngwriter::PixelsPerMetre(options.dpiX);
        layout.pixelsPerMetreY = pngwriter::PixelsPerMetre(options.dpiY);
    }
    const pngwriter::Scale scale = pngwriter::ScaleOf(layout);
    // A tiny picture's trials at the best effort are the default's and
    // more: nothing to add.
    if (pass.besideDefault && scale != pngwriter::Scale::Tiny) {
        return ConvertBesideDefault(input, sink, output, options, pngwriter::WorthSharing(layout), failure);
    }
    const bool searchable = layout.kind != PngLayout::Kind::RgbAlpha && scale == pngwriter::Scale::Small &&
                            pngwriter::SearchesSmall(scale, pngwriter::DefaultEffort, census.alike.Share());
    pngwriter::PngWriterOptions writerOptions =
        searchable && options.effort == pngwriter::DefaultEffort
            ? pngwriter::SearchOptionsFor(layout, pngwriter::PaletteOrder::FirstIndex, true)
            : pngwriter::WriterOptionsFor(layout, scale, options.effort);
    if (options.effort == 0) {
        // The least CPU: one thread, no trials, a quick deflate.
        writerOptions.trials = false;
        writerOptions.deflate = {};
        writerOptions.deflate.level = 1;
    }
    writerOptions.workers = options.effort == 0 ? 0 : options.workers;
    writerOptions.startThread = options.startThread;
    writerOptions.shareWays = pass.parallel;
    // One pass over the lines into a writer; `share` of `shares` of the
    // progress.
    auto write = [&](const pngwriter::PngWriterOptions& o, ByteSink* into, std::uint64_t share,
                     std::uint64_t shares) {
        PngWriter writer(into, o);
        auto writeFailure = [&] {
            *failure = {output, "cannot write the PNG: " + writer.Error().Text(),
                        writer.Error().status == PngStatus::OutOfMemory ? hostcore::StatusOutOfMemory
                                                                        : hostcore::StatusFileWrite};
            return false;
        };
        if (!writer.Begin(layout)) return writeFailure();
        RowMaker maker(h, layout, census.colors, samples);
        const std::uint32_t height = layout.height;
        const std::uint32_t step = std::max<std::uint32_t>(1, height / 256u);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* line = reader.Next(input, failure);
            if (line == nullptr) return false;
            if (!writer.Row(maker.Make(line))) return writeFailure();
            if (options.progress && (y + 1) % step == 0) {
                options.progress((share * height + y + 1) / shares, height);
            }
        }
        return writer.End() || writeFailure();
    };
    if (!(searchable && options.effort == 3)) return write(writerOptions, sink, 0, 1);
    // Effort 3 writes the default's search as well, so that it is never
    // larger than the default.
    pngwriter::MemorySink own;
    pngwriter::MemorySink searched;
    pngwriter::PngWriterOptions searchOptions = pngwriter::SearchOptionsFor(layout, pngwriter::PaletteOrder::FirstIndex, true);
    searchOptions.workers = writerOptions.workers;
    searchOptions.startThread = writerOptions.startThread;
    if (!write(writerOptions, &own, 0, 2) || !reader.Rewind(input, failure) || !write(searchOptions, &searched, 1, 2)) {
        return false;
    }
    const std::vector<std::uint8_t>& best = searched.bytes().size() < own.bytes().size() ? searched.bytes() : own.bytes();
    if (!sink->Write(best.data(), best.size())) {
        *failure = {output, std::string("cannot write the PNG: ") + std::strerror(errno), hostcore::StatusFileWrite};
        return false;
    }
    return true;
}

}  // namespace

bool ConvertTrueColorTo(const std::string& input, ByteSink* sink, const std::string& output,
                        const RenderOptions& options, Failure* failure) {
    struct ClearProgress {
        const ProgressFunction& progress;
        ~ClearProgress() {
            if (progress) progress(1, 1);
        }
    } clearProgress{options.progress};
    const bool bestEffort = options.effort == pngwriter::MaxEffort;
    return ConvertOnce(input, sink, output, options, failure, {bestEffort, bestEffort});
}

bool ConvertTrueColor(const std::string& input, const std::string& png, Failure* failure,
                      const RenderOptions& options) {
    OutputFile out;
    if (!out.Create(png, failure)) return false;
    StdioSink sink(out.stream());
    if (!ConvertTrueColorTo(input, &sink, png, options, failure)) return false;
    return out.Commit(failure);
}

}  // namespace pcxapp
