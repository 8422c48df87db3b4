// Writes one of the synthetic benchmark pictures, row by row, so that the
// largest needs no more memory than a row: either as a plain netpbm file, for
// an independent encoder to turn into PCX, or as PCX through our own
// run-length encoder, for sizes the independent encoders are too slow or too
// hungry for.
//
//   pcxbench_gen KIND WIDTH HEIGHT FORMAT OUT
//
//   KIND    photo  8-bit grey, smooth fields with patches of grain
//           flat   8-bit colour, large blocks of one value
//           noise  8-bit, every byte independent and uniform
//           text   bilevel, lines of glyphs on white like a scanned page
//           chart  16 colours in 4 planes, posterised fields and a grid
//           dither   a colour photograph dithered to a 256-colour cube
//           dither16 the same dithered to 16 colours in 4 planes
//           ramp     palette art over a smooth 256-colour table
//   FORMAT  pnm (PGM; PBM for text; PPM for flat and chart, whose colours
//           keep an encoder from taking them for grey) or pcx
//   OUT     a path, or - for standard output
//
// The output depends only on the arguments.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pictures.h"

namespace {

using pcxbench::Kind;
using Bytes = std::vector<std::uint8_t>;

class Output {
public:
    explicit Output(const std::string& path) : buffer_(std::size_t{1} << 20) {
        file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
        if (file_ != nullptr) {
            std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        if (file_ != nullptr && file_ != stdout) {
            std::fclose(file_);
        }
    }
    bool Open() const { return file_ != nullptr; }
    void Put(const std::uint8_t* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) {
            failed_ = true;
        }
    }
    void Put(const Bytes& data) { Put(data.data(), data.size()); }
    void Put(const std::string& text) {
        Put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // Flushes and tells whether every byte went out.
    bool Finish() {
        bool ok = std::fflush(file_) == 0 && !failed_ && std::ferror(file_) == 0;
        if (file_ != stdout) {
            ok = std::fclose(file_) == 0 && ok;
            file_ = nullptr;
        }
        return ok;
    }

private:
    std::vector<char> buffer_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

void WritePcx(Kind kind, std::uint32_t width, std::uint32_t height, Output& out) {
    const auto header = pcxbench::PcxHeader(kind, width, height);
    out.Put(header.data(), header.size());
    pcxbench::Picture picture(kind, width);
    Bytes pixels(width + 8);
    Bytes plane;
    Bytes encoded;
    for (std::uint32_t y = 0; y < height; ++y) {
        picture.Row(y, pixels.data());
        encoded.clear();
        pcxbench::EncodeScanLine(kind, pixels.data(), width, plane, encoded);
        out.Put(encoded);
    }
    out.Put(pcxbench::PcxTrailer(kind, width));
}

void WritePnm(Kind kind, std::uint32_t width, std::uint32_t height, Output& out) {
    const bool rgb = kind != Kind::Text && kind != Kind::Photo && kind != Kind::Noise;
    const char* magic = kind == Kind::Text ? "P4" : rgb ? "P6" : "P5";
    std::string head = std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    if (kind != Kind::Text) {
        head += "255\n";
    }
    out.Put(head);

    pcxbench::Picture picture(kind, width);
    Bytes pixels(width + 8);
    Bytes row(rgb ? 3 * std::size_t{width} : width);
    for (std::uint32_t y = 0; y < height; ++y) {
        picture.Row(y, pixels.data());
        switch (kind) {
        case Kind::Text: {
            // PBM: 1 is black, eight pixels a byte.
            const std::size_t size = (width + 7) / 8;
            std::fill_n(row.begin(), size, std::uint8_t{0});
            for (std::uint32_t x = 0; x < width; ++x) {
                row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (pixels[x] << (7 - x % 8)));
            }
            out.Put(row.data(), size);
            break;
        }
        case Kind::Chart:
        case Kind::Dither16:
            for (std::uint32_t x = 0; x < width; ++x) {
                std::copy_n(pcxbench::kChartPalette.begin() + 3 * pixels[x], 3, &row[3 * std::size_t{x}]);
            }
            out.Put(row);
            break;
        case Kind::Flat:
        case Kind::Dither:
        case Kind::Ramp:
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint8_t* rgbAt = &row[3 * std::size_t{x}];
                if (kind == Kind::Flat) {
                    pcxbench::FlatColor(pixels[x], rgbAt);
                } else if (kind == Kind::Dither) {
                    pcxbench::CubeColor(pixels[x], rgbAt);
                } else {
                    pcxbench::RampColor(pixels[x], rgbAt);
                }
            }
            out.Put(row);
            break;
        default: out.Put(pixels.data(), width); break;
        }
    }
}

bool ParseKind(std::string_view s, Kind& kind) {
    static constexpr std::array<std::pair<std::string_view, Kind>, 8> kKinds = {{
        {"photo", Kind::Photo}, {"flat", Kind::Flat}, {"noise", Kind::Noise},
        {"text", Kind::Text}, {"chart", Kind::Chart}, {"dither", Kind::Dither},
        {"dither16", Kind::Dither16}, {"ramp", Kind::Ramp}}};
    for (const auto& [name, k] : kKinds) {
        if (s == name) {
            kind = k;
            return true;
        }
    }
    return false;
}

bool ParseSize(std::string_view s, std::uint32_t& value) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end == s.data() + s.size() && value >= 1 && value <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    Kind kind{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::string_view format = argc == 6 ? argv[4] : "";
    if (argc != 6 || !ParseKind(argv[1], kind) || !ParseSize(argv[2], width) ||
        !ParseSize(argv[3], height) || (format != "pnm" && format != "pcx")) {
        std::fputs("usage: pcxbench_gen photo|flat|noise|text|chart|dither|dither16|ramp WIDTH HEIGHT pnm|pcx OUT\n"
                   "  WIDTH and HEIGHT from 1 to 65535\n",
                   stderr);
        return 2;
    }
    Output out(argv[5]);
    if (!out.Open()) {
        std::fprintf(stderr, "pcxbench_gen: cannot create %s\n", argv[5]);
        return 1;
    }
    if (format == "pcx") {
        WritePcx(kind, width, height, out);
    } else {
        WritePnm(kind, width, height, out);
    }
    if (!out.Finish()) {
        std::fprintf(stderr, "pcxbench_gen: writing %s failed\n", argv[5]);
        return 1;
    }
    return 0;
}
