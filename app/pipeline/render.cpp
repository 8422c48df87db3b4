// Streams one picture's rows from the record file into a PNG: a first pass
// finds the colours used, the second writes the rows in the layout they
// allow. A few chunks of rows are in memory, whatever the picture's size.
// The fast path is libpng with the table's own layout and zlib's run-length
// strategy: one pass, larger files.
#include "pipeline/render.h"

#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "messages/terminal.h"
#include "os/output.h"
#include "pipeline/smallest.h"
#include "png/effort.h"
#include "png/writer.h"
#include "hostcore/status.h"

namespace pcxapp {
namespace {

using hostcore::records::Picture;
using hostcore::records::PictureRows;
using hostcore::records::ReadError;
using pngwriter::Alike;
using pngwriter::ChooseLayout;
using pngwriter::MemorySink;
using pngwriter::PaletteOrder;
using pngwriter::PngLayout;
using pngwriter::PngStatus;
using pngwriter::PngWriter;
using pngwriter::PngWriterOptions;
using pngwriter::Scale;

// How deflate is set up for one picture. Measured on the bench inputs
// (8000 x 8000 and 64-pixel-wide ones): for palette and 1-bit rows zlib's
// run-length strategy is several times faster than its matching and, behind
// the Up filter (1-bit rows: libpng's choice of filter), as small or smaller:
// rows of one picture are much alike, and Up turns what they share into runs
// of zero. Even rows that the encoder's run-length could not shrink (the
// narrow photo) come out at half the size; noise costs a tenth more time.
struct Compression {
    int level;
    int strategy;
    int filters;
};

Compression CompressionFor(bool bilevel, bool rgb) {
    if (rgb) return {6, Z_DEFAULT_STRATEGY, PNG_ALL_FILTERS};
    if (bilevel) return {6, Z_RLE, PNG_ALL_FILTERS};
    return {6, Z_RLE, PNG_FILTER_UP};
}

enum class Kind { Gray, Palette, Rgb };

// The colour index of every pixel of a stored row, one byte or two each.
class IndexRow {
public:
    IndexRow(std::uint16_t width, std::uint8_t planes, std::uint8_t bits)
        : width_(width), planes_(planes), bits_(bits),
          planeRow_(static_cast<std::size_t>(hostcore::records::PlaneRowBytes(width, bits))) {
        wide_ = unsigned{planes} * bits > 8;
        if (wide_) {
            index16_.assign(width, 0);
        } else if (!Direct()) {
            index8_.assign(planeRow_ * 8 + 8, 0);
        }
    }

    bool Wide() const { return wide_; }
    unsigned IndexBits() const { return unsigned{planes_} * bits_; }

    const std::uint8_t* Narrow(const std::uint8_t* stored) {
        if (Direct()) return stored;
        if (bits_ == 1) {
            // Eight pixels at a time: each plane byte spreads into one bit of
            // eight index bytes.
            for (std::size_t i = 0; i < planeRow_; ++i) {
                std::uint64_t acc = 0;
                for (unsigned p = 0; p < planes_; ++p) acc |= spread_[stored[p * planeRow_ + i]] << p;
                std::memcpy(index8_.data() + 8 * i, &acc, 8);
            }
        } else {
            for (std::size_t x = 0; x < width_; ++x) {
                unsigned v = 0;
                for (unsigned p = 0; p < planes_; ++p) v |= Sample(stored + p * planeRow_, x) << (p * bits_);
                index8_[x] = static_cast<std::uint8_t>(v);
            }
        }
        return index8_.data();
    }

    const std::uint16_t* Wide(const std::uint8_t* stored) {
        std::fill(index16_.begin(), index16_.end(), std::uint16_t{0});
        for (unsigned p = 0; p < planes_; ++p) {
            const std::uint8_t* plane = stored + p * planeRow_;
            const unsigned shift = p * bits_;
            for (std::size_t x = 0; x < width_; ++x) {
                index16_[x] = static_cast<std::uint16_t>(index16_[x] | Sample(plane, x) << shift);
            }
        }
        return index16_.data();
    }

private:
    bool Direct() const { return planes_ == 1 && bits_ == 8; }
    unsigned Sample(const std::uint8_t* plane, std::size_t x) const {
        const std::size_t bit = x * bits_;
        const unsigned shift = 8 - bits_ - static_cast<unsigned>(bit % 8);
        return (plane[bit / 8] >> shift) & ((1u << bits_) - 1);
    }

    std::uint16_t width_;
    std::uint8_t planes_;
    std::uint8_t bits_;
    std::size_t planeRow_;
    bool wide_ = false;
    std::vector<std::uint8_t> index8_;
    std::vector<std::uint16_t> index16_;
    // Each bit of a byte in a byte of its own, the first bit in the first:
    // made once, not for every row reader (a twentieth of a small
    // picture's instructions).
    static constexpr std::array<std::uint64_t, 256> spread_ = [] {
        std::array<std::uint64_t, 256> t{};
        for (unsigned b = 0; b < 256; ++b) {
            std::uint64_t v = 0;
            for (unsigned k = 0; k < 8; ++k) v |= std::uint64_t{(b >> (7 - k)) & 1u} << (8 * k);
            t[b] = v;
        }
        return t;
    }();
};

// Turns stored rows (planes one after another) into PNG rows.
class RowMaker {
public:
    RowMaker(const PictureRows& rows, std::uint16_t width, bool bilevel)
        : width_(width), planes_(rows.Planes()), bits_(rows.BitsPerPlane()),
          colors_(rows.Colors()), indices_(width, rows.Planes(), rows.BitsPerPlane()) {
        const unsigned indexBits = unsigned{planes_} * bits_;
        if (bilevel) {
            kind_ = Kind::Gray;
            depth_ = 1;
        } else if (indexBits <= 8) {
            kind_ = Kind::Palette;
            depth_ = indexBits <= 1 ? 1 : indexBits <= 2 ? 2 : indexBits <= 4 ? 4 : 8;
        } else {
            kind_ = Kind::Rgb;
            depth_ = 8;
        }
        direct_ = kind_ == Kind::Gray || (kind_ == Kind::Palette && planes_ == 1);
        if (kind_ == Kind::Palette) {
            palette_.resize(std::size_t{1} << static_cast<unsigned>(depth_));  // entries past the table stay black
            const std::size_t known = std::min(palette_.size(), colors_.size() / 3);
            for (std::size_t i = 0; i < known; ++i) {
                palette_[i] = {colors_[3 * i], colors_[3 * i + 1], colors_[3 * i + 2]};
            }
        }
        if (!direct_) {
            const std::size_t bytes = kind_ == Kind::Rgb ? std::size_t{width_} * 3
                                                         : (std::size_t{width_} * static_cast<unsigned>(depth_) + 7) / 8;
            out_.assign(bytes, 0);
        }
    }

    Kind kind() const { return kind_; }
    int depth() const { return depth_; }
    const std::vector<png_color>& palette() const { return palette_; }

    const std::uint8_t* Make(const std::uint8_t* stored) {
        if (direct_) return stored;
        if (kind_ == Kind::Palette) {
            Pack(indices_.Narrow(stored));
        } else {
            const std::uint16_t* index = indices_.Wide(stored);
            const std::size_t count = colors_.size() / 3;
            for (std::size_t x = 0; x < width_; ++x) {
                const std::size_t i = index[x];
                std::uint8_t* to = out_.data() + 3 * x;
                if (i < count) {
                    std::memcpy(to, colors_.data() + 3 * i, 3);
                } else {
                    to[0] = to[1] = to[2] = 0;
                }
            }
        }
        return out_.data();
    }

private:
    void Pack(const std::uint8_t* idx) {
        std::uint8_t* to = out_.data();
        switch (depth_) {
        case 8: std::memcpy(to, idx, width_); break;
        case 4:
            for (std::size_t j = 0; j < out_.size(); ++j) {
                to[j] = static_cast<std::uint8_t>(idx[2 * j] << 4 | idx[2 * j + 1]);
            }
            break;
        case 2:
            for (std::size_t j = 0; j < out_.size(); ++j) {
                const std::uint8_t* q = idx + 4 * j;
                to[j] = static_cast<std::uint8_t>(q[0] << 6 | q[1] << 4 | q[2] << 2 | q[3]);
            }
            break;
        default:
            for (std::size_t j = 0; j < out_.size(); ++j) {
                const std::uint8_t* q = idx + 8 * j;
                unsigned v = 0;
                for (unsigned k = 0; k < 8; ++k) v = v << 1 | q[k];
                to[j] = static_cast<std::uint8_t>(v);
            }
            break;
        }
    }

    std::uint16_t width_;
    std::uint8_t planes_;
    std::uint8_t bits_;
    const std::vector<std::uint8_t>& colors_;
    Kind kind_ = Kind::Gray;
    int depth_ = 1;
    bool direct_ = false;
    std::vector<png_color> palette_;
    IndexRow indices_;
    std::vector<std::uint8_t> out_;
};

// What libpng's error callback leaves for the caller; plain data, since the
// callback leaves through longjmp.
struct PngErrors {
    char text[200];
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->text, sizeof errors->text, "%s", message);
    png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

// libpng's output goes to the sink; a failed write leaves through the error
// callback with errno's text.
void OnPngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<ByteSink*>(png_get_io_ptr(png));
    if (!sink->Write(data, size)) png_error(png, std::strerror(errno));
}
void OnPngFlush(png_structp) {}

// The PNG part proper. Everything with a destructor lives in the caller, so
// that a longjmp out of libpng skips none; rowError tells a row that could
// not be read from a libpng failure.
bool WritePng(ByteSink* sink, PictureRows* rows, RowMaker* maker, const Compression& compression,
              std::uint32_t width, std::uint32_t height, std::uint8_t* stored, ReadError* rowError,
              PngErrors* errors, const ProgressFunction* progress, std::uint32_t progressStep,
              const RenderOptions& options) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, OnPngError, OnPngWarning);
    if (png == nullptr) {
        std::snprintf(errors->text, sizeof errors->text, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(errors->text, sizeof errors->text, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, OnPngWrite, OnPngFlush);
    int colorType = PNG_COLOR_TYPE_GRAY;
    if (maker->kind() == Kind::Palette) colorType = PNG_COLOR_TYPE_PALETTE;
    if (maker->kind() == Kind::Rgb) colorType = PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, width, height, maker->depth(), colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (maker->kind() == Kind::Palette) {
        png_set_PLTE(png, info, maker->palette().data(), static_cast<int>(maker->palette().size()));
    }
    if (options.dpiX != 0 && options.dpiY != 0) {
        png_set_pHYs(png, info, pngwriter::PixelsPerMetre(options.dpiX), pngwriter::PixelsPerMetre(options.dpiY),
                     PNG_RESOLUTION_METER);
    }
    png_set_compression_level(png, compression.level);
    png_set_compression_strategy(png, compression.strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, compression.filters);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (!rows->Next(stored, rowError)) {
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_write_row(png, maker->Make(stored));
        if (progress != nullptr && (y + 1) % progressStep == 0) (*progress)(y + 1, height);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The colour of each index: its table entry, black past the table.
std::uint32_t ColorOf(const std::vector<std::uint8_t>& table, std::size_t i) {
    if (3 * i + 2 >= table.size()) return 0;
    return std::uint32_t{table[3 * i]} << 16 | std::uint32_t{table[3 * i + 1]} << 8 | table[3 * i + 2];
}

// Turns stored rows into PNG rows of the chosen layout.
class RowMapper {
public:
    RowMapper(const PictureRows& rows, std::uint16_t width, const PngLayout& layout,
              std::vector<std::uint8_t> lut, std::vector<std::uint8_t> rgb)
        : indices_(width, rows.Planes(), rows.BitsPerPlane()), width_(width), layout_(layout),
          lut_(std::move(lut)), rgb_(std::move(rgb)), out_(layout.RowBytes() + 8, 0) {}

    const std::uint8_t* Map(const std::uint8_t* stored) {
        std::uint8_t* to = out_.data();
        if (layout_.kind == PngLayout::Kind::Rgb) {
            if (indices_.Wide()) {
                const std::uint16_t* idx = indices_.Wide(stored);
                for (std::size_t x = 0; x < width_; ++x) std::memcpy(to + 3 * x, rgb_.data() + 3 * std::size_t{idx[x]}, 3);
            } else {
                const std::uint8_t* idx = indices_.Narrow(stored);
                for (std::size_t x = 0; x < width_; ++x) std::memcpy(to + 3 * x, rgb_.data() + 3 * std::size_t{idx[x]}, 3);
            }
            return to;
        }
        const std::uint8_t* lut = lut_.data();
        if (indices_.Wide()) {
            const std::uint16_t* idx = indices_.Wide(stored);
            Pack([&](std::size_t x) { return lut[idx[x]]; });
        } else {
            const std::uint8_t* idx = indices_.Narrow(stored);
            Pack([&](std::size_t x) { return lut[idx[x]]; });
        }
        return to;
    }

private:
    template <class SampleAt>
    void Pack(SampleAt at) {
        std::uint8_t* to = out_.data();
        const std::size_t n = width_;
        pngwriter::PackSamples(to, n, static_cast<unsigned>(layout_.depth), at);
    }

    IndexRow indices_;
    std::uint16_t width_;
    const PngLayout& layout_;
    std::vector<std::uint8_t> lut_;  // sample of each index, up to 2^16
    std::vector<std::uint8_t> rgb_;  // colour of each index, for RGB
    std::vector<std::uint8_t> out_;
};

// The stored rows of one picture, pass after pass. A small picture's are
// kept as they are first decoded, so that a later pass reads them from
// memory rather than decoding the record file again; a later pass over a
// larger one decodes them anew.
class StoredRows {
public:
    // A picture's rows up to this many bytes are kept: ramp8 of the bench
    // (768 KiB) among them.
    static constexpr std::uint64_t KeptBytes = 2u << 20;

    StoredRows(PictureRows* rows, const Picture& p)
        : rows_(rows), rowBytes_(static_cast<std::size_t>(rows->RowBytes())) {
        const std::uint64_t all = std::uint64_t{rows->RowBytes()} * p.header.height;
        keep_ = all <= KeptBytes;
        if (keep_) {
            kept_.reserve(static_cast<std::size_t>(all));
        } else {
            row_.resize(rowBytes_);
        }
    }

    PictureRows& rows() const { return *rows_; }

    // The next row, or nullptr when it cannot be read (error says why).
    const std::uint8_t* Next(ReadError* error) {
        if (at_ < keptRows_) return kept_.data() + std::size_t{at_++} * rowBytes_;
        std::uint8_t* into = row_.data();
        if (keep_) {
            kept_.resize(kept_.size() + rowBytes_);
            into = kept_.data() + kept_.size() - rowBytes_;
        }
        if (!rows_->Next(into, error)) {
            if (keep_) kept_.resize(kept_.size() - rowBytes_);
            return nullptr;
        }
        ++at_;
        if (keep_) ++keptRows_;
        decoded_ = true;
        return into;
    }

    // Back to the first row.
    void Rewind() {
        if (!keep_ && decoded_) rows_->Rewind();
        decoded_ = false;
        at_ = 0;
    }

private:
    PictureRows* rows_;
    std::size_t rowBytes_;
    bool keep_ = false;
    bool decoded_ = false;           // rows were decoded since the last rewind
    std::vector<std::uint8_t> kept_;  // the rows decoded so far, where kept
    std::uint32_t keptRows_ = 0;
    std::vector<std::uint8_t> row_;   // the last row, where not
    std::uint32_t at_ = 0;            // the row Next gives
};

// The stored rows a picture's palette orders are judged on: its first.
struct Sample {
    std::vector<std::uint8_t> stored;
    std::uint32_t rows = 0;
};

// Where the run of v that goes on at `from` ends: the first index from
// there on that is not v, or n.
std::size_t RunEnd(const std::uint16_t* idx, std::size_t from, std::size_t n, std::uint16_t v) {
    while (from < n && idx[from] == v) ++from;
    return from;
}

// Bytes eight at a time: a drawing's runs are hundreds of pixels.
std::size_t RunEnd(const std::uint8_t* idx, std::size_t from, std::size_t n, std::uint8_t v) {
    const std::uint64_t all = 0x0101010101010101ull * v;
    while (std::endian::native == std::endian::little && from + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, idx + from, 8);
        const std::uint64_t differ = word ^ all;
        if (differ != 0) return from + static_cast<std::size_t>(std::countr_zero(differ) / 8);
        from += 8;
    }
    while (from < n && idx[from] == v) ++from;
    return from;
}

// The first pass: how often each index occurs, and how alike neighbours
// are. Stops early once every index the layout can hold has been seen.
bool CountIndices(StoredRows* rows, std::uint16_t width, std::uint16_t height,
                  std::vector<std::uint32_t>* counts, ReadError* error, std::uint32_t sampleRows, Sample* sample,
                  Alike* alike) {
    IndexRow indices(width, rows->rows().Planes(), rows->rows().BitsPerPlane());
    const std::size_t possible = std::size_t{1} << indices.IndexBits();
    counts->assign(possible, 0);
    std::uint32_t* seen = counts->data();
    std::size_t used = 0;
    // The share alike is judged on a few rows at least, whatever the colours
    // (the first pass stops once every colour the layout can hold is seen).
    const std::uint32_t alikeRows = std::min<std::uint32_t>(height, 64);
    // Room for the whole sample at once: grown row by row it was copied
    // four times into fresh pages.
    if (sampleRows > 0) {
        sample->stored.reserve(sample->stored.size() +
                               std::size_t{std::min<std::uint32_t>(sampleRows, height)} * rows->rows().RowBytes());
    }
    for (std::uint32_t y = 0; y < height && (used < possible || y < sampleRows || y < alikeRows); ++y) {
        const std::uint8_t* stored = rows->Next(error);
        if (stored == nullptr) return false;
        if (y < sampleRows) {
            sample->stored.insert(sample->stored.end(), stored, stored + rows->rows().RowBytes());
            ++sample->rows;
        }
        if (used >= possible && y >= alikeRows) continue;
        // Counted by runs: a drawing's rows are long runs, and one counter
        // bumped pixel after pixel waits for itself. The share alike from
        // every eighth row (each pixel after the first of its run): an
        // eighth of the cost, and as good a judge on the pictures measured.
        auto count = [&](const auto* idx) {
            std::uint32_t runs = 0;
            for (std::size_t x = 0; x < width; ++runs) {
                const auto v = idx[x];
                const std::size_t end = RunEnd(idx, x + 1, width, v);
                seen[v] += static_cast<std::uint32_t>(end - x);
                x = end;
            }
            if (y % 8 != 0) return;
            alike->alike += width - runs;
            alike->compared += width - 1u;
        };
        if (indices.Wide()) {
            count(indices.Wide(stored));
        } else {
            count(indices.Narrow(stored));
        }
        // Looking at every row would cost as much as the row on narrow pictures.
        if (y % 64 == 63 || y + 1 == height) {
            used = static_cast<std::size_t>(
                std::count_if(counts->begin(), counts->end(), [](std::uint32_t n) { return n != 0; }));
        }
    }
    return true;
}

// How the PNG holds the pixels, and what each colour index becomes.
struct Mapping {
    PngLayout layout;
    std::vector<std::uint8_t> lut;  // sample of each index (grey and palette)
    std::vector<std::uint8_t> rgb;  // colour of each index (RGB)
};

// The colours in a chain of neighbours: from the commonest, each followed
// by the one not yet placed that stands most often beside it in the sample
// (the commonest left where none does).
std::vector<std::uint32_t> AdjacencyRank(const std::vector<std::uint64_t>& often,
                                         const std::vector<std::uint32_t>& entry, const PictureRows& rows,
                                         std::uint16_t width, const Sample& sample) {
    const std::size_t n = often.size();
    std::vector<std::uint32_t> beside(n * n, 0);
    IndexRow indices(width, rows.Planes(), rows.BitsPerPlane());
    const std::size_t stride = sample.rows == 0 ? 0 : sample.stored.size() / sample.rows;
    for (std::uint32_t y = 0; y < sample.rows; ++y) {
        const std::uint8_t* stored = sample.stored.data() + std::size_t{y} * stride;
        auto count = [&](auto* idx) {
            for (std::size_t x = 1; x < width; ++x) {
                const std::uint32_t a = entry[idx[x - 1]];
                const std::uint32_t b = entry[idx[x]];
                if (a != b) {
                    ++beside[a * n + b];
                    ++beside[b * n + a];
                }
            }
        };
        if (indices.Wide()) {
            count(indices.Wide(stored));
        } else {
            count(indices.Narrow(stored));
        }
    }
    std::vector<std::uint32_t> rank;
    std::vector<bool> placed(n, false);
    auto commonest = [&] {
        std::size_t best = n;
        for (std::size_t k = 0; k < n; ++k) {
            if (!placed[k] && (best == n || often[k] > often[best])) best = k;
        }
        return best;
    };
    for (std::size_t k = commonest(); k < n;) {
        placed[k] = true;
        rank.push_back(static_cast<std::uint32_t>(k));
        std::size_t next = n;
        for (std::size_t j = 0; j < n; ++j) {
            if (placed[j] || beside[k * n + j] == 0) continue;
            if (next == n || beside[k * n + j] > beside[k * n + next] ||
                (beside[k * n + j] == beside[k * n + next] && often[j] > often[next])) {
                next = j;
            }
        }
        k = next < n ? next : commonest();
    }
    return rank;
}

Mapping MappingFor(const std::vector<std::uint32_t>& counts, const std::vector<std::uint8_t>& table,
                   std::uint16_t width, std::uint16_t height, PaletteOrder order, const PictureRows& rows,
                   const Sample& sample) {
    Mapping m;
    m.layout.width = width;
    m.layout.height = height;
    // The distinct colours, each with how often it occurs.
    std::vector<std::uint32_t> colors;
    std::vector<std::uint64_t> often;
    // Each colour's entry found by open addressing: a map of nodes was 4 %
    // of a small picture's instructions. A slot holds the colour plus one
    // (0: free) and its entry.
    std::size_t used = 0;
    for (const std::uint32_t n : counts) used += n != 0 ? 1 : 0;
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 2 * used) ++bits;
    const std::size_t slots = std::size_t{1} << bits;
    std::vector<std::uint32_t> slotColor(slots, 0);
    std::vector<std::uint32_t> slotEntry(slots, 0);
    std::vector<std::uint32_t> entry(counts.size(), 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        const std::uint32_t c = ColorOf(table, i);
        auto at = static_cast<std::size_t>((std::uint64_t{c} * 0x9E3779B97F4A7C15ull) >> (64 - bits));
        while (slotColor[at] != 0 && slotColor[at] != c + 1) at = (at + 1) & (slots - 1);
        if (slotColor[at] == 0) {
            slotColor[at] = c + 1;
            slotEntry[at] = static_cast<std::uint32_t>(colors.size());
            colors.push_back(c);
            often.push_back(0);
        }
        entry[i] = slotEntry[at];
        often[slotEntry[at]] += counts[i];
    }
    if (order == PaletteOrder::Frequency || order == PaletteOrder::Luminance ||
        (order == PaletteOrder::Adjacency && colors.size() <= 256)) {
        std::vector<std::uint32_t> rank(colors.size());
        for (std::size_t k = 0; k < rank.size(); ++k) rank[k] = static_cast<std::uint32_t>(k);
        auto luma = [&](std::uint32_t k) {
            const std::uint32_t c = colors[k];
            return 299 * (c >> 16 & 0xFF) + 587 * (c >> 8 & 0xFF) + 114 * (c & 0xFF);
        };
        if (order == PaletteOrder::Frequency) {
            std::stable_sort(rank.begin(), rank.end(), [&](std::uint32_t a, std::uint32_t b) { return often[a] > often[b]; });
        } else if (order == PaletteOrder::Luminance) {
            std::stable_sort(rank.begin(), rank.end(), [&](std::uint32_t a, std::uint32_t b) { return luma(a) < luma(b); });
        } else {
            rank = AdjacencyRank(often, entry, rows, width, sample);
        }
        std::vector<std::uint32_t> place(colors.size());
        std::vector<std::uint32_t> sorted(colors.size());
        for (std::size_t k = 0; k < rank.size(); ++k) {
            place[rank[k]] = static_cast<std::uint32_t>(k);
            sorted[k] = colors[rank[k]];
        }
        colors.swap(sorted);
        for (std::uint32_t& e : entry) e = place[e];
    }
    std::vector<std::uint8_t> samples;
    ChooseLayout(colors, &m.layout, &samples);
    if (order == PaletteOrder::Rgb) {
        m.layout.kind = PngLayout::Kind::Rgb;
        m.layout.depth = 8;
        m.layout.palette.clear();
    }
    if (m.layout.kind == PngLayout::Kind::Rgb) {
        m.rgb.resize(3 * counts.size());
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const std::uint32_t c = ColorOf(table, i);
            m.rgb[3 * i] = static_cast<std::uint8_t>(c >> 16);
            m.rgb[3 * i + 1] = static_cast<std::uint8_t>(c >> 8);
            m.rgb[3 * i + 2] = static_cast<std::uint8_t>(c);
        }
    } else {
        m.lut.assign(counts.size(), 0);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] != 0) m.lut[i] = samples[entry[i]];
        }
    }
    return m;
}

// The record file's rows, on the caller's open file where it has one.
bool OpenRows(PictureRows* rows, const std::string& records, const RenderOptions& options, const Picture& p,
              ReadError* error) {
    return options.recordsFd >= 0 ? rows->Open(options.recordsFd, p, error) : rows->Open(records.c_str(), p, error);
}

// The second pass: rows from the first on, mapped and written, from the
// record file that `rows` has open on picture p.
// `searched`: one of the small-picture search's ways, in that palette order.
bool WriteRows(const std::string& records, const Picture& p, StoredRows* rows, Mapping mapping, Scale scale, bool bilevel,
               ByteSink* sink, const std::string& output, const RenderOptions& options, Failure* failure,
               const PaletteOrder* searched = nullptr, bool shareWays = false,
               const PngWriterOptions* judged = nullptr) {
    auto readFailure = [&](const ReadError& e) {
        *failure = {records, e.text, e.status};
        return false;
    };
    ReadError error;
    rows->Rewind();
    const std::uint32_t height = mapping.layout.height;
    if (options.dpiX != 0 && options.dpiY != 0) {
        mapping.layout.pixelsPerMetreX = pngwriter::PixelsPerMetre(options.dpiX);
        mapping.layout.pixelsPerMetreY = pngwriter::PixelsPerMetre(options.dpiY);
    }
    PngWriterOptions writerOptions = judged != nullptr     ? *judged
                                     : searched != nullptr ? pngwriter::SearchOptionsFor(mapping.layout, *searched)
                                                           : pngwriter::WriterOptionsFor(mapping.layout, scale, options.effort);
    writerOptions.workers = options.workers;
    writerOptions.startThread = options.startThread;
    writerOptions.shareWays = shareWays;
    PngWriter writer(sink, writerOptions);
    auto writeFailure = [&] {
        *failure = {output, "cannot write the PNG: " + writer.Error().Text(),
                    writer.Error().status == PngStatus::OutOfMemory ? hostcore::StatusOutOfMemory
                                                                    : hostcore::StatusFileWrite};
        return false;
    };
    if (!writer.Begin(mapping.layout)) return writeFailure();
    std::unique_ptr<RowMapper> mapper;
    if (!bilevel) {
        mapper = std::make_unique<RowMapper>(rows->rows(), p.header.width, mapping.layout, std::move(mapping.lut),
                                             std::move(mapping.rgb));
    }
    const std::uint32_t step = std::max<std::uint32_t>(1, height / 256u);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* stored = rows->Next(&error);
        if (stored == nullptr) return readFailure(error);
        if (!writer.Row(bilevel ? stored : mapper->Map(stored))) return writeFailure();
        if (options.progress && (y + 1) % step == 0) options.progress(y + 1, height);
    }
    if (!writer.End()) return writeFailure();
    return true;
}

// The palette orders of a picture of one chunk, each mapped and judged by
// the filterings of OrderJudgeRules on threads: the best (the first of
// equals) in *order, and in *chosen the options that write it.
template <class MappingFor>
bool JudgeOrders(StoredRows* stored, const PictureRows& rows, std::uint16_t width, const MappingFor& mappingFor,
                 Scale scale, const RenderOptions& options, const std::vector<PaletteOrder>& orders,
                 PaletteOrder* order, PngWriterOptions* chosen, ReadError* error) {
    const std::size_t n = orders.size();
    std::vector<PngLayout> layouts(n);
    std::vector<PngWriterOptions> writerOptions(n);
    std::vector<std::vector<std::uint8_t>> mapped(n);
    std::vector<std::unique_ptr<RowMapper>> mappers;
    for (std::size_t k = 0; k < n; ++k) {
        Mapping m = mappingFor(orders[k]);
        layouts[k] = m.layout;
        writerOptions[k] = pngwriter::WriterOptionsFor(m.layout, scale, options.effort);
        mapped[k].reserve(m.layout.RowBytes() * m.layout.height);
        mappers.push_back(std::make_unique<RowMapper>(rows, width, layouts[k], std::move(m.lut), std::move(m.rgb)));
    }
    stored->Rewind();
    for (std::uint32_t y = 0; y < layouts[0].height; ++y) {
        const std::uint8_t* row = stored->Next(error);
        if (row == nullptr) return false;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t* made = mappers[k]->Map(row);
            mapped[k].insert(mapped[k].end(), made, made + layouts[k].RowBytes());
        }
    }
    const std::vector<pngwriter::FilterRule> rules = pngwriter::OrderJudgeRules(layouts[0]);
    std::vector<std::vector<std::size_t>> ways(n * rules.size());
    std::vector<std::exception_ptr> thrown(ways.size());
    const unsigned threads = pngwriter::WorthSharing(layouts[0]) ? options.workers : 0;
    RunEach(ways.size(), static_cast<unsigned>(std::min<std::size_t>(threads, ways.size() - 1)), options.startThread,
            [&](std::size_t j) {
                try {
                    ways[j] = pngwriter::JudgeFiltering(mapped[j / rules.size()].data(), layouts[j / rules.size()],
                                                        writerOptions[j / rules.size()], rules[j % rules.size()]);
                } catch (...) {
                    thrown[j] = std::current_exception();
                }
            });
    for (const std::exception_ptr& e : thrown) {
        if (e) std::rethrow_exception(e);
    }
    // As the chunk's ranking takes it: the least size, the first of equals.
    auto least = [&](std::size_t j) { return *std::min_element(ways[j].begin(), ways[j].end()); };
    std::size_t best = 0;
    for (std::size_t j = 1; j < ways.size(); ++j) {
        if (least(j) < least(best)) best = j;
    }
    const std::size_t k = best / rules.size();
    *order = orders[k];
    *chosen = pngwriter::AsJudged(writerOptions[k], layouts[k], rules[best % rules.size()], ways[best]);
    return true;
}

bool RenderCompact(const std::string& records, const Picture& p, PictureRows* rows, ByteSink* sink,
                   const std::string& output, const RenderOptions& options, Failure* failure, BestPass pass = {});

// This picture at the best effort (without the default beside) and at the
// default, each on rows of its own, the smaller kept.
bool RenderBesideDefault(const std::string& records, const Picture& p, ByteSink* sink, const std::string& output,
                         const RenderOptions& options, bool share, Failure* failure) {
    auto pass = [&](ByteSink* into, const RenderOptions& o, Failure* f) {
        PictureRows own;
        ReadError error;
        if (!OpenRows(&own, records, options, p, &error)) {
            *f = {records, error.text, error.status};
            return false;
        }
        return RenderCompact(records, p, &own, into, output, o, f, {true, false});
    };
    return WriteBesideDefault(pass, options, share, sink, output, failure);
}

bool RenderCompact(const std::string& records, const Picture& p, PictureRows* rows, ByteSink* sink,
                   const std::string& output, const RenderOptions& options, Failure* failure, BestPass pass) {
    const bool parallel = pass.parallel;
    const std::uint16_t width = p.header.width;
    const std::uint16_t height = p.header.height;
    StoredRows stored(rows, p);
    if (p.header.pixelBits == 1) {
        Mapping mapping;
        mapping.layout.width = width;
        mapping.layout.height = height;
        mapping.layout.kind = PngLayout::Kind::Gray;
        mapping.layout.depth = 1;
        const Scale scale = pngwriter::ScaleOf(mapping.layout);
        if (pass.besideDefault && scale != Scale::Tiny) {
            return RenderBesideDefault(records, p, sink, output, options, pngwriter::WorthSharing(mapping.layout),
                                       failure);
        }
        return WriteRows(records, p, &stored, std::move(mapping), scale, true, sink, output, options, failure);
    }
    std::vector<std::uint32_t> counts;
    ReadError error;
    // The sample is kept only where palette orders are judged on it: a
    // palette picture of at most 256 index values past the tiny.
    PngLayout measure;
    measure.kind = PngLayout::Kind::Palette;
    measure.depth = 8;
    measure.width = width;
    measure.height = height;
    const bool sampled = options.tryLayouts && options.effort >= 2 && unsigned{rows->Planes()} * rows->BitsPerPlane() <= 8 &&
                         pngwriter::ScaleOf(measure) != Scale::Tiny;
    Sample sample;
    Alike alike;
    if (!CountIndices(&stored, width, height, &counts, &error, sampled ? pngwriter::SampleRows(measure) : 0, &sample,
                      &alike)) {
        *failure = {records, error.text, error.status};
        return false;
    }
    auto mappingFor = [&](PaletteOrder order) {
        return MappingFor(counts, rows->Colors(), width, height, order, *rows, sample);
    };
    Mapping first = mappingFor(PaletteOrder::FirstIndex);
    const Scale scale = pngwriter::ScaleOf(first.layout);
    // A tiny picture's trials at the best effort are the default's and
    // more, in the same palette orders: nothing to add.
    if (pass.besideDefault && scale != Scale::Tiny) {
        return RenderBesideDefault(records, p, sink, output, options, pngwriter::WorthSharing(first.layout), failure);
    }
    const bool search = options.tryLayouts && pngwriter::SearchesSmall(scale, options.effort, alike.Share());
    std::vector<PaletteOrder> orders = {PaletteOrder::FirstIndex};
    if (options.tryLayouts && first.layout.kind == PngLayout::Kind::Palette) {
        orders = options.effort == pngwriter::DefaultEffort ? pngwriter::DefaultOrdersFor(first.layout, scale)
                                                            : pngwriter::PaletteOrdersFor(scale, options.effort);
    }
    if (search && first.layout.kind == PngLayout::Kind::Palette) orders = pngwriter::SearchOrders();
    // Effort 3 writes the search's ways besides its own, so that it is never
    // larger than the default.
    const bool searchToo = options.tryLayouts && options.effort == 3 && scale == Scale::Small &&
                           pngwriter::SearchesSmall(scale, pngwriter::DefaultEffort, alike.Share());
    if (orders.size() > 1 && scale == Scale::Large && sample.rows > 0) {
        // Each order judged on the sample, the best written (the first of
        // equals). The orders after the first are judged on threads of
        // their own where the render has deflate workers: on the thread
        // that then feeds the writer, they were an eighth of ramp8's time.
        std::vector<std::size_t> judged(orders.size(), 0);
        std::vector<std::exception_ptr> thrown(orders.size());
        auto judge = [&](std::size_t k) {
            try {
                Mapping m = mappingFor(orders[k]);
                RowMapper mapper(*rows, width, m.layout, m.lut, m.rgb);
                const std::size_t rowBytes = m.layout.RowBytes();
                std::vector<std::uint8_t> mapped(rowBytes * sample.rows);
                const std::size_t stride = sample.stored.size() / sample.rows;
                for (std::uint32_t y = 0; y < sample.rows; ++y) {
                    std::memcpy(mapped.data() + y * rowBytes, mapper.Map(sample.stored.data() + y * stride), rowBytes);
                }
                PngWriterOptions judging = pngwriter::WriterOptionsFor(m.layout, scale, options.effort);
                if (options.effort == pngwriter::MaxEffort && pngwriter::LibdeflateBuilt()) {
                    judging.chunkTrials.candidates = pngwriter::OrderJudgeRules(m.layout);
                }
                judged[k] = pngwriter::JudgeRows(mapped.data(), sample.rows, m.layout, judging);
            } catch (...) {
                thrown[k] = std::current_exception();
            }
        };
        RunEach(orders.size(), static_cast<unsigned>(std::min<std::size_t>(options.workers, orders.size() - 1)),
                options.startThread, judge);
        for (const std::exception_ptr& e : thrown) {
            if (e) std::rethrow_exception(e);
        }
        std::size_t best = 0;
        for (std::size_t j = 1; j < orders.size(); ++j) {
            if (judged[j] < judged[best]) best = j;
        }
        const PaletteOrder chosen = orders[best];
        return WriteRows(records, p, &stored, mappingFor(chosen), scale, false, sink, output, options, failure);
    }
    if (options.tryLayouts && pngwriter::OrdersJudgedFirst(scale, options.effort) && !search && !searchToo &&
        orders.size() > 1) {
        // Each order judged first, and only the best written, where writing
        // each whole was most of the time (lena7 of the real files: 4 orders,
        // each judged by seven filterings and written by libdeflate's 12).
        PaletteOrder order = orders[0];
        PngWriterOptions chosen;
        if (!JudgeOrders(&stored, *rows, width, mappingFor, scale, options, orders, &order, &chosen, &error)) {
            *failure = {records, error.text, error.status};
            return false;
        }
        return WriteRows(records, p, &stored, mappingFor(order), scale, false, sink, output, options, failure, nullptr,
                         false, &chosen);
    }
    if (!search && !searchToo && (orders.size() == 1 || scale == Scale::Large)) {
        if (orders[0] != PaletteOrder::FirstIndex) first = mappingFor(orders[0]);
        return WriteRows(records, p, &stored, std::move(first), scale, false, sink, output, options, failure);
    }
    // Each way written in memory, the smallest kept; the progress rises
    // over all of them.
    struct Way {
        PaletteOrder order;
        bool searched;
    };
    std::vector<Way> ways;
    for (const PaletteOrder order : orders) ways.push_back({order, search});
    if (searchToo) {
        const std::vector<PaletteOrder> searched = first.layout.kind == PngLayout::Kind::Palette
                                                       ? pngwriter::SearchOrders()
                                                       : std::vector<PaletteOrder>{PaletteOrder::FirstIndex};
        for (const PaletteOrder order : searched) ways.push_back({order, true});
    }
    std::vector<PngWay> makers;
    for (const Way& w : ways) {
        makers.push_back([&, w](ByteSink* into, const ProgressFunction& progress, unsigned workers, Failure* f) {
            RenderOptions way = options;
            way.progress = progress;
            way.workers = workers;
            const PaletteOrder* searched = w.searched ? &w.order : nullptr;
            if (!parallel) {
                return WriteRows(records, p, &stored, mappingFor(w.order), scale, false, into, output, way, f, searched,
                             parallel);
            }
            // Made at once: rows of its own.
            PictureRows own;
            ReadError openError;
            if (!OpenRows(&own, records, options, p, &openError)) {
                *f = {records, openError.text, openError.status};
                return false;
            }
            StoredRows ownRows(&own, p);
            return WriteRows(records, p, &ownRows, mappingFor(w.order), scale, false, into, output, way, f, searched,
                             parallel);
        });
    }
    return WriteSmallestPng(makers, parallel && pngwriter::WorthSharing(first.layout) ? options.workers : 0,
                            options.startThread, options.progress, sink, output, failure);
}

}  // namespace

ProgressFunction PngProgressLine(const std::string& name, std::chrono::milliseconds glimpse) {
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string name;
        Clock::time_point start = Clock::now();
        Clock::time_point shown{};
        bool visible = false;
    };
    auto line = std::make_shared<Line>();
    line->name = name;
    return [line, glimpse](std::uint64_t done, std::uint64_t total) {
        using namespace std::chrono_literals;
        if (done >= total) {
            if (line->visible) terminal::Clear();
            line->visible = false;
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now - line->start < glimpse || (line->visible && now - line->shown < 100ms)) return;
        line->shown = now;
        line->visible = true;
        terminal::Draw(line->name + ": writing PNG " +
                       std::to_string(static_cast<unsigned>(done * 100 / std::max<std::uint64_t>(total, 1))) + "%");
    };
}

unsigned DefaultPngWorkers() {
    if (const char* text = std::getenv("PCX_PNG_WORKERS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        if (*end == '\0' && n <= 64) return static_cast<unsigned>(n);
    }
    // Asked once: every RenderOptions asks, and a batch makes one a file.
    static const unsigned cpus = std::thread::hardware_concurrency();
    return cpus <= 1 ? 0 : std::min(cpus - 1, 8u);
}

bool RenderPictureTo(const std::string& records, unsigned picture, ByteSink* sink,
                     const std::string& output, const RenderOptions& options, Failure* failure) {
    // The progress line goes whichever way this ends.
    struct ClearProgress {
        const ProgressFunction& progress;
        ~ClearProgress() {
            if (progress) progress(1, 1);
        }
    } clearProgress{options.progress};
    auto readFailure = [&](const ReadError& e) {
        *failure = {records, e.text, e.status};
        return false;
    };
    std::vector<Picture> pictures;
    ReadError error;
    hostcore::records::PartialTail tail;
    const bool read = options.recordsFd >= 0
                          ? hostcore::records::ReadPictures(options.recordsFd, &pictures, &error, &tail)
                          : hostcore::records::ReadPictures(records.c_str(), &pictures, &error, &tail);
    if (!read) return readFailure(error);
    if (tail.found && picture == pictures.size() + 1) {
        *failure = {records,
                    "picture " + std::to_string(picture) + " is partial: the file ends in a picture cut short at offset " +
                        std::to_string(tail.offset) + " by an import that did not finish (" + tail.text +
                        "); 'pcximport repair " + QuotedName(records) + "' cuts it off",
                    hostcore::StatusRecordTruncated};
        return false;
    }
    if (picture == 0 || picture > pictures.size()) {
        *failure = {records,
                    "there is no picture " + std::to_string(picture) + ": the file holds " +
                        std::to_string(pictures.size()),
                    hostcore::StatusNoSuchPicture};
        return false;
    }
    const Picture& p = pictures[picture - 1];
    PictureRows rows;
    if (!OpenRows(&rows, records, options, p, &error)) return readFailure(error);
    if (p.header.width == 0 || p.header.height == 0) {
        *failure = {records,
                    "picture " + std::to_string(picture) + " is " + std::to_string(p.header.width) +
                        " x " + std::to_string(p.header.height) +
                        " pixels: a PNG needs at least one pixel",
                    hostcore::StatusPictureEmpty};
        return false;
    }
    if (options.effort > 0) {
        const bool bestEffort = options.effort == pngwriter::MaxEffort;
        return RenderCompact(records, p, &rows, sink, output, options, failure, {bestEffort, bestEffort});
    }

    const bool bilevel = p.header.pixelBits == 1;
    RowMaker maker(rows, p.header.width, bilevel);
    const Compression compression = CompressionFor(bilevel, maker.kind() == Kind::Rgb);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(rows.RowBytes()));
    ReadError rowError;
    PngErrors errors{};
    const ProgressFunction* progress = options.progress ? &options.progress : nullptr;
    const bool written = WritePng(sink, &rows, &maker, compression, p.header.width, p.header.height,
                                  stored.data(), &rowError, &errors, progress,
                                  std::max<std::uint32_t>(1, p.header.height / 256u), options);
    if (!written) {
        if (rowError.status != 0) return readFailure(rowError);
        *failure = {output, std::string("cannot write the PNG: ") + errors.text, hostcore::StatusFileWrite};
        return false;
    }
    return true;
}

bool RenderPicture(const std::string& records, unsigned picture, const std::string& png,
                   Failure* failure, const RenderOptions& options) {
    OutputFile out;
    if (!out.Create(png, failure)) return false;
    StdioSink sink(out.stream());
    if (!RenderPictureTo(records, picture, &sink, png, options, failure)) return false;
    return out.Commit(failure);
}

}  // namespace pcxapp
