// How the pixels are stored in the PNG, chosen from the colours used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pngwriter {

struct PngLayout {
    enum class Kind : std::uint8_t { Gray, Palette, Rgb, RgbAlpha };
    Kind kind = Kind::Gray;
    int depth = 8;                      // bits per sample: 1, 2, 4 or 8
    std::vector<std::uint8_t> palette;  // RGB triples, Palette only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The picture's printed size (pHYs), written when both are set.
    std::uint32_t pixelsPerMetreX = 0;
    std::uint32_t pixelsPerMetreY = 0;

    // Bytes of one PNG row without its filter byte.
    std::size_t RowBytes() const;
    // Bytes of every row with its filter byte: what deflate is given.
    std::uint64_t FilteredBytes() const { return std::uint64_t{RowBytes() + 1} * height; }
    // Bytes a filter looks back over.
    std::size_t FilterStride() const;
    std::size_t Channels() const;
};

// Pixels per metre of a resolution in dots per inch, to the nearest.
std::uint32_t PixelsPerMetre(std::uint32_t dpi);

// Picks the smallest layout for the colours used: `colors` holds the RGB
// triple of every colour that occurs (distinct). Past 256 colours the layout
// is RGB. Fills `layout` (kind, depth, palette; width and height stay) and,
// for every colour in order, the sample it is written as (a palette index,
// a grey level at the layout's depth, or the colour's own index for RGB).
void ChooseLayout(const std::vector<std::uint32_t>& colors, PngLayout* layout,
                  std::vector<std::uint8_t>* samples);

// Packs n samples of `depth` bits (1, 2, 4 or 8), sample(x) for each x, into
// the bytes of one PNG row, the first sample in the high bits.
template <class Sample>
void PackSamples(std::uint8_t* to, std::size_t n, unsigned depth, Sample&& sample) {
    switch (depth) {
    case 8:
        for (std::size_t x = 0; x < n; ++x) to[x] = static_cast<std::uint8_t>(sample(x));
        break;
    case 4:
        for (std::size_t x = 0; x + 1 < n; x += 2) {
            to[x / 2] = static_cast<std::uint8_t>(sample(x) << 4 | sample(x + 1));
        }
        if (n % 2 != 0) to[n / 2] = static_cast<std::uint8_t>(sample(n - 1) << 4);
        break;
    case 2:
    case 1: {
        const unsigned perByte = 8 / depth;
        for (std::size_t j = 0; j * perByte < n; ++j) {
            unsigned v = 0;
            for (unsigned k = 0; k < perByte; ++k) {
                const std::size_t x = j * perByte + k;
                v = v << depth | (x < n ? static_cast<unsigned>(sample(x)) : 0u);
            }
            to[j] = static_cast<std::uint8_t>(v);
        }
        break;
    }
    default: break;
    }
}

}  // namespace pngwriter
