// The synthetic pictures of the benchmarks and our PCX run-length encoder:
// shared by pcxbench_gen, which writes them to files, and the
// micro-benchmarks, which encode them in memory. Every picture depends only
// on its kind and size, and is drawn one row at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pcxtest.h"

namespace pcxbench {

// Dither: a colour photograph dithered to a 256-colour cube; Dither16: the
// same dithered to the 16 colours of kChartPalette in 4 planes; Ramp:
// palette art over a smooth table (a sky-to-ground ramp in table order).
enum class Kind : std::uint8_t { Photo, Flat, Noise, Text, Chart, Dither, Dither16, Ramp };

struct Rng {
    std::uint64_t state;
    std::uint64_t Next() {
        // splitmix64: tiny, fast and the same everywhere.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

inline std::uint64_t Hash(std::uint64_t a, std::uint64_t b) {
    Rng r{a * 0x100000001B3ULL ^ (b + 0x51ED27ULL)};
    return r.Next();
}

// The standard 16-colour palette; any 16 distinct colours would do.
inline constexpr std::array<std::uint8_t, 48> kChartPalette = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x00, 0xAA, 0x00, 0x00, 0xAA, 0xAA,
    0xAA, 0x00, 0x00, 0xAA, 0x00, 0xAA, 0xAA, 0x55, 0x00, 0xAA, 0xAA, 0xAA,
    0x55, 0x55, 0x55, 0x55, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0x55, 0xFF, 0xFF,
    0xFF, 0x55, 0x55, 0xFF, 0x55, 0xFF, 0xFF, 0xFF, 0x55, 0xFF, 0xFF, 0xFF};

// Distinct colours for the flat picture's indexes.
inline void FlatColor(std::uint8_t index, std::uint8_t* rgb) {
    rgb[0] = index;
    rgb[1] = static_cast<std::uint8_t>(255 - index);
    rgb[2] = static_cast<std::uint8_t>((index * 5) & 0xFF);
}

// The colour cube of the dithered photograph: 8 reds, 8 greens, 4 blues,
// index r * 32 + g * 4 + b.
inline void CubeColor(std::uint8_t index, std::uint8_t* rgb) {
    rgb[0] = static_cast<std::uint8_t>((index >> 5) * 255 / 7);
    rgb[1] = static_cast<std::uint8_t>(((index >> 2) & 7) * 255 / 7);
    rgb[2] = static_cast<std::uint8_t>((index & 3) * 255 / 3);
}

// The smooth table of the ramp picture: deep blue through sky and dusk
// orange to greens and browns, neighbours a few levels apart.
inline void RampColor(std::uint8_t index, std::uint8_t* rgb) {
    const double t = index / 255.0;
    rgb[0] = static_cast<std::uint8_t>(std::lround(40 + 200 * std::sin(t * 3.14159) * (1 - 0.5 * t)));
    rgb[1] = static_cast<std::uint8_t>(std::lround(30 + 150 * t + 40 * std::sin(t * 9.0)));
    rgb[2] = static_cast<std::uint8_t>(std::lround(200 - 180 * t));
}

inline double PhotoBase(double x, double y) {
    return 128.0 + 70.0 * std::sin(x * 0.0021 + 1.3 * std::sin(y * 0.0013)) * std::cos(y * 0.0017) +
           30.0 * std::sin((x - 2.0 * y) * 0.0045);
}

inline std::uint8_t ClampByte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Fills one row of pixel values: grey levels or colour indexes, one byte per
// pixel; for text, 1 marks ink.
class Picture {
public:
    Picture(Kind kind, std::uint32_t width) : kind_(kind), width_(width) {
        Rng glyphRng{0x7E47};
        for (auto& glyph : glyphs_) {
            for (auto& row : glyph) {
                row = static_cast<std::uint8_t>(glyphRng.Next() & 0x1F);
            }
        }
    }

    void Row(std::uint32_t y, std::uint8_t* out) {
        switch (kind_) {
        case Kind::Photo: PhotoRow(y, out); break;
        case Kind::Flat: FlatRow(y, out); break;
        case Kind::Noise: NoiseRow(out); break;
        case Kind::Text: TextRow(y, out); break;
        case Kind::Chart: ChartRow(y, out); break;
        case Kind::Dither: DitherRow(y, out, 256); break;
        case Kind::Dither16: DitherRow(y, out, 16); break;
        case Kind::Ramp: RampRow(y, out); break;
        }
    }

private:
    void PhotoRow(std::uint32_t y, std::uint8_t* out) {
        const double fy = y;
        for (std::uint32_t x = 0; x < width_; ++x) {
            const double fx = x;
            // Grain comes and goes, so some areas run and others are all literals.
            const double amp = 4.0 * (0.5 + 0.5 * std::sin(fx * 0.0011) * std::sin(fy * 0.0008 + 0.5));
            const double grain = (rng_.Unit() * 2.0 - 1.0) * amp;
            out[x] = ClampByte(PhotoBase(fx, fy) + grain);
        }
    }

    void FlatRow(std::uint32_t y, std::uint8_t* out) const {
        static constexpr std::array<std::uint8_t, 12> kLevels = {
            0x00, 0x20, 0x41, 0x66, 0x80, 0x99, 0xB0, 0xC0, 0xD5, 0xE8, 0xF4, 0xFF};
        for (std::uint32_t x = 0; x < width_; ++x) {
            std::uint8_t v = kLevels[Hash(x / 509, y / 383) % kLevels.size()];
            if (((x + y) / 997) % 7 == 0) {
                v = 0xE0;
            }
            out[x] = v;
        }
    }

    void NoiseRow(std::uint8_t* out) {
        std::uint32_t x = 0;
        for (; x + 8 <= width_; x += 8) {
            const std::uint64_t r = rng_.Next();
            std::memcpy(out + x, &r, 8);
        }
        const std::uint64_t r = rng_.Next();
        std::memcpy(out + x, &r, width_ - x);
    }

    // Glyphs of 5 x 7 cells, each cell 4 pixels square, 24 pixels apart, on
    // lines 48 pixels apart, inside margins of a twentieth.
    void TextRow(std::uint32_t y, std::uint8_t* out) const {
        std::memset(out, 0, width_);
        const std::uint32_t margin = width_ / 20;
        const std::uint32_t line = y / 48;
        const std::uint32_t inLine = y % 48;
        if (y < margin || inLine < 10 || inLine >= 38 || line % 12 == 11) {
            return;
        }
        const std::uint32_t cellRow = (inLine - 10) / 4;
        for (std::uint32_t x = margin; x + margin < width_; ++x) {
            const std::uint32_t column = (x - margin) / 24;
            const std::uint32_t inGlyph = (x - margin) % 24;
            if (inGlyph >= 20) {
                continue;
            }
            const std::uint64_t h = Hash(line, column);
            if (h % 7 == 0) {
                continue;  // a space between words
            }
            const std::uint8_t bits = glyphs_[(h >> 8) % glyphs_.size()][cellRow];
            out[x] = static_cast<std::uint8_t>((bits >> (inGlyph / 4)) & 1U);
        }
    }

    void ChartRow(std::uint32_t y, std::uint8_t* out) const {
        const double fy = y;
        for (std::uint32_t x = 0; x < width_; ++x) {
            std::uint8_t v = static_cast<std::uint8_t>(ClampByte(PhotoBase(x, fy)) >> 4);
            if (x % 250 == 0 || y % 250 == 0) {
                v = 15;
            }
            out[x] = v;
        }
    }

    // A colour photograph (three phases of the photo's field, with grain),
    // dithered by Floyd and Steinberg's error diffusion to the cube or to the
    // 16 chart colours.
    void DitherRow(std::uint32_t y, std::uint8_t* out, unsigned colors) {
        if (error_.empty()) {
            error_.assign(2 * 3 * (std::size_t{width_} + 2), 0.0);
        }
        double* here = error_.data() + (y % 2) * 3 * (width_ + 2);
        double* below = error_.data() + ((y + 1) % 2) * 3 * (width_ + 2);
        std::fill(below, below + 3 * (width_ + 2), 0.0);
        const double fy = y;
        for (std::uint32_t x = 0; x < width_; ++x) {
            const double fx = x;
            const double amp = 6.0 * (0.5 + 0.5 * std::sin(fx * 0.0013) * std::sin(fy * 0.0009 + 0.5));
            double want[3] = {PhotoBase(fx, fy), PhotoBase(fx * 0.7 + 900.0, fy * 1.1 + 300.0),
                              PhotoBase(fy * 0.9 + 1700.0, fx * 0.8)};
            for (unsigned c = 0; c < 3; ++c) {
                want[c] += (rng_.Unit() * 2.0 - 1.0) * amp + here[3 * (x + 1) + c];
            }
            std::uint8_t index = 0;
            std::uint8_t got[3];
            if (colors == 256) {
                const auto level = [](double v, int steps) {
                    return static_cast<unsigned>(std::clamp(std::lround(v * steps / 255.0), 0L, static_cast<long>(steps)));
                };
                index = static_cast<std::uint8_t>(level(want[0], 7) << 5 | level(want[1], 7) << 2 | level(want[2], 3));
                CubeColor(index, got);
            } else {
                double best = 1e300;
                for (unsigned k = 0; k < 16; ++k) {
                    double d = 0;
                    for (unsigned c = 0; c < 3; ++c) {
                        const double e = want[c] - kChartPalette[3 * k + c];
                        d += e * e;
                    }
                    if (d < best) {
                        best = d;
                        index = static_cast<std::uint8_t>(k);
                    }
                }
                std::copy_n(kChartPalette.begin() + 3 * index, 3, got);
            }
            for (unsigned c = 0; c < 3; ++c) {
                const double e = want[c] - got[c];
                here[3 * (x + 2) + c] += e * 7.0 / 16.0;
                below[3 * x + c] += e * 3.0 / 16.0;
                below[3 * (x + 1) + c] += e * 5.0 / 16.0;
                below[3 * (x + 2) + c] += e * 1.0 / 16.0;
            }
            out[x] = index;
        }
    }

    // Bands of the smooth table: a sky graded from the top, hills whose
    // outlines are sine waves, each hill graded in its own part of the table.
    void RampRow(std::uint32_t y, std::uint8_t* out) const {
        const double fy = y;
        for (std::uint32_t x = 0; x < width_; ++x) {
            const double fx = x;
            double v = 0.45 * 255.0 * fy / std::max(1.0, 0.6 * 768.0);
            for (int hill = 0; hill < 3; ++hill) {
                const double top = 380.0 + 90.0 * hill + 40.0 * std::sin(fx * (0.004 + 0.002 * hill) + hill);
                if (fy > top) v = 130.0 + 40.0 * hill + 0.2 * (fy - top) + 6.0 * std::sin(fx * 0.05 + fy * 0.03);
            }
            out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
    }

    Kind kind_;
    std::uint32_t width_;
    std::vector<double> error_;
    Rng rng_{0xBE7C4};
    std::array<std::array<std::uint8_t, 7>, 64> glyphs_{};
};

// become a marker and a value; a lone byte below 0xC0 stands for itself.
inline std::size_t EncodeRow(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < size;) {
        const std::uint8_t v = in[i];
        std::size_t run = 1;
        while (i + run < size && run < 63 && in[i + run] == v) {
            ++run;
        }
        if (run == 1 && v < 0xC0) {
            out[o++] = v;
        } else {
            out[o++] = static_cast<std::uint8_t>(0xC0 | run);
            out[o++] = v;
        }
        i += run;
    }
    return o;
}

inline void PutLe16(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xFF);
    at[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

struct PcxLayout {
    std::uint8_t bitsPerPixel;
    std::uint8_t planes;
    std::uint32_t bytesPerLine;
};

inline PcxLayout LayoutOf(Kind kind, std::uint32_t width) {
    const auto even = [](std::uint32_t n) { return n + (n & 1U); };
    switch (kind) {
    case Kind::Text: return {1, 1, even((width + 7) / 8)};
    case Kind::Chart:
    case Kind::Dither16: return {1, 4, even((width + 7) / 8)};
    default: return {8, 1, even(width)};
    }
}


// Packs one scan line of pixel values (Picture::Row) into the PCX plane rows
// of that kind and appends them, encoded, to out.
inline void EncodeScanLine(Kind kind, const std::uint8_t* pixels, std::uint32_t width,
                           std::vector<std::uint8_t>& plane, std::vector<std::uint8_t>& out) {
    const PcxLayout layout = LayoutOf(kind, width);
    plane.resize(layout.bytesPerLine);
    const std::size_t at = out.size();
    out.resize(at + 2 * std::size_t{layout.bytesPerLine} * layout.planes);
    std::size_t used = at;
    for (std::uint32_t p = 0; p < layout.planes; ++p) {
        std::fill(plane.begin(), plane.end(), std::uint8_t{0});
        if (layout.bitsPerPixel == 8) {
            std::copy_n(pixels, width, plane.begin());
        } else {
            for (std::uint32_t x = 0; x < width; ++x) {
                // Text pixels mark ink; in a bilevel PCX bit 1 is white.
                const unsigned bit = kind == Kind::Text ? (pixels[x] ^ 1U) : ((pixels[x] >> p) & 1U);
                plane[x / 8] = static_cast<std::uint8_t>(plane[x / 8] | (bit << (7 - x % 8)));
            }
        }
        used += EncodeRow(plane.data(), plane.size(), out.data() + used);
    }
    out.resize(used);
}

// The 128-byte header of a picture of that kind and size.
inline std::array<std::uint8_t, 128> PcxHeader(Kind kind, std::uint32_t width, std::uint32_t height) {
    const PcxLayout layout = LayoutOf(kind, width);
    pcxtest::PcxFields fields = pcxtest::Image(5, layout.bitsPerPixel, layout.planes,
                                               static_cast<std::uint16_t>(width),
                                               static_cast<std::uint16_t>(height),
                                               static_cast<std::uint16_t>(layout.bytesPerLine));
    fields.hDpi = 300;
    fields.vDpi = 300;
    fields.rampMap = false;
    if (kind == Kind::Chart || kind == Kind::Dither16) {
        fields.colorMap.assign(kChartPalette.begin(), kChartPalette.end());
    } else if (kind == Kind::Text) {
        // Bit 1 is white, as PCX readers expect of a bilevel picture.
        fields.colorMap = {0, 0, 0, 0xFF, 0xFF, 0xFF};
    }
    fields.paletteInfo = kind == Kind::Text || kind == Kind::Chart || kind == Kind::Dither16 ? 1 : 2;
    const pcxtest::Bytes bytes = pcxtest::HeaderBytes(fields);
    std::array<std::uint8_t, 128> header{};
    std::copy(bytes.begin(), bytes.end(), header.begin());
    return header;
}

// What follows the image data: for 8-bit pictures the 256-entry colour
// table, a marker byte and then the colours; nothing for the others.
inline std::vector<std::uint8_t> PcxTrailer(Kind kind, std::uint32_t width) {
    if (LayoutOf(kind, width).bitsPerPixel != 8) {
        return {};
    }
    std::vector<std::uint8_t> table(769);
    table[0] = 0x0C;
    for (std::size_t i = 0; i < 256; ++i) {
        const auto index = static_cast<std::uint8_t>(i);
        std::uint8_t* rgb = &table[1 + 3 * i];
        if (kind == Kind::Flat) {
            FlatColor(index, rgb);
        } else if (kind == Kind::Dither) {
            CubeColor(index, rgb);
        } else if (kind == Kind::Ramp) {
            RampColor(index, rgb);
        } else {
            std::fill_n(rgb, 3, index);
        }
    }
    return table;
}

}  // namespace pcxbench
