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

}  // namespace pngwriter
