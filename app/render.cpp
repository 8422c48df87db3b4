// Streams one picture's rows from the record file into libpng: one stored
// row, one index row and one PNG row in memory, whatever the picture's size.
#include "render.h"

#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "files.h"
#include "hostcore/status.h"

namespace pcxapp {
namespace {

using hostcore::records::Picture;
using hostcore::records::PictureRows;
using hostcore::records::ReadError;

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

// Turns stored rows (planes one after another) into PNG rows.
class RowMaker {
public:
    RowMaker(const PictureRows& rows, std::uint16_t width, bool bilevel)
        : width_(width), planes_(rows.Planes()), bits_(rows.BitsPerPlane()),
          planeRow_(static_cast<std::size_t>(hostcore::records::PlaneRowBytes(width, rows.BitsPerPlane()))),
          colors_(rows.Colors()) {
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
            // Room for whole bytes of eight 1-bit pixels.
            index8_.assign(planeRow_ * 8 + 8, 0);
            if (kind_ == Kind::Rgb) index16_.assign(width_, 0);
            const std::size_t bytes = kind_ == Kind::Rgb ? std::size_t{width_} * 3
                                                         : (std::size_t{width_} * static_cast<unsigned>(depth_) + 7) / 8;
            out_.assign(bytes, 0);
        }
        for (unsigned b = 0; b < 256; ++b) {
            std::uint64_t v = 0;
            for (unsigned k = 0; k < 8; ++k) v |= std::uint64_t{(b >> (7 - k)) & 1u} << (8 * k);
            spread_[b] = v;
        }
    }

    Kind kind() const { return kind_; }
    int depth() const { return depth_; }
    const std::vector<png_color>& palette() const { return palette_; }

    const std::uint8_t* Make(const std::uint8_t* stored) {
        if (direct_) return stored;
        if (kind_ == Kind::Palette) {
            Indices8(stored);
            Pack();
        } else {
            Indices16(stored);
            const std::size_t count = colors_.size() / 3;
            for (std::size_t x = 0; x < width_; ++x) {
                const std::size_t i = index16_[x];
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
    unsigned Sample(const std::uint8_t* plane, std::size_t x) const {
        const std::size_t bit = x * bits_;
        const unsigned shift = 8 - bits_ - static_cast<unsigned>(bit % 8);
        return (plane[bit / 8] >> shift) & ((1u << bits_) - 1);
    }

    void Indices8(const std::uint8_t* stored) {
        if (bits_ == 1) {
            // Eight pixels at a time: each plane byte spreads into one bit of
            // eight index bytes.
            for (std::size_t i = 0; i < planeRow_; ++i) {
                std::uint64_t acc = 0;
                for (unsigned p = 0; p < planes_; ++p) acc |= spread_[stored[p * planeRow_ + i]] << p;
                std::memcpy(index8_.data() + 8 * i, &acc, 8);
            }
            return;
        }
        for (std::size_t x = 0; x < width_; ++x) {
            unsigned v = 0;
            for (unsigned p = 0; p < planes_; ++p) v |= Sample(stored + p * planeRow_, x) << (p * bits_);
            index8_[x] = static_cast<std::uint8_t>(v);
        }
    }

    void Indices16(const std::uint8_t* stored) {
        std::fill(index16_.begin(), index16_.end(), std::uint16_t{0});
        for (unsigned p = 0; p < planes_; ++p) {
            const std::uint8_t* plane = stored + p * planeRow_;
            const unsigned shift = p * bits_;
            for (std::size_t x = 0; x < width_; ++x) {
                index16_[x] = static_cast<std::uint16_t>(index16_[x] | Sample(plane, x) << shift);
            }
        }
    }

    void Pack() {
        const std::uint8_t* idx = index8_.data();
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
    std::size_t planeRow_;
    const std::vector<std::uint8_t>& colors_;
    Kind kind_ = Kind::Gray;
    int depth_ = 1;
    bool direct_ = false;
    std::vector<png_color> palette_;
    std::vector<std::uint8_t> index8_;
    std::vector<std::uint16_t> index16_;
    std::vector<std::uint8_t> out_;
    std::array<std::uint64_t, 256> spread_{};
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

// The PNG part proper. Everything with a destructor lives in the caller, so
// that a longjmp out of libpng skips none; rowError tells a row that could
// not be read from a libpng failure.
bool WritePng(std::FILE* file, PictureRows* rows, RowMaker* maker, const Compression& compression,
              std::uint32_t width, std::uint32_t height, std::uint8_t* stored, ReadError* rowError,
              PngErrors* errors) {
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
    png_init_io(png, file);
    int colorType = PNG_COLOR_TYPE_GRAY;
    if (maker->kind() == Kind::Palette) colorType = PNG_COLOR_TYPE_PALETTE;
    if (maker->kind() == Kind::Rgb) colorType = PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, width, height, maker->depth(), colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (maker->kind() == Kind::Palette) {
        png_set_PLTE(png, info, maker->palette().data(), static_cast<int>(maker->palette().size()));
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
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool RenderPicture(const std::string& records, unsigned picture, const std::string& png,
                   Failure* failure) {
    auto readFailure = [&](const ReadError& e) {
        *failure = {records, e.text, e.status};
        return false;
    };
    std::vector<Picture> pictures;
    ReadError error;
    if (!hostcore::records::ReadPictures(records.c_str(), &pictures, &error)) return readFailure(error);
    if (picture == 0 || picture > pictures.size()) {
        *failure = {records,
                    "there is no picture " + std::to_string(picture) + ": the file holds " +
                        std::to_string(pictures.size()),
                    hostcore::StatusNoSuchPicture};
        return false;
    }
    const Picture& p = pictures[picture - 1];
    PictureRows rows;
    if (!rows.Open(records.c_str(), p, &error)) return readFailure(error);
    if (p.header.width == 0 || p.header.height == 0) {
        *failure = {records,
                    "picture " + std::to_string(picture) + " is " + std::to_string(p.header.width) +
                        " x " + std::to_string(p.header.height) +
                        " pixels: a PNG needs at least one pixel",
                    hostcore::StatusPictureEmpty};
        return false;
    }

    const bool bilevel = p.header.pixelBits == 1;
    RowMaker maker(rows, p.header.width, bilevel);
    const Compression compression = CompressionFor(bilevel, maker.kind() == Kind::Rgb);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(rows.RowBytes()));
    OutputFile out;
    if (!out.Create(png, failure)) return false;
    ReadError rowError;
    PngErrors errors{};
    const bool written = WritePng(out.stream(), &rows, &maker, compression, p.header.width,
                                  p.header.height, stored.data(), &rowError, &errors);
    if (!written) {
        if (rowError.status != 0) return readFailure(rowError);
        *failure = {png, std::string("cannot write the PNG: ") + errors.text, hostcore::StatusFileWrite};
        return false;
    }
    return out.Commit(failure);
}

}  // namespace pcxapp
