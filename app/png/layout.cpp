/*
 * Chooses between grey, palette and RGB storage from the distinct colours, and derives row sizes
 * from that choice. ChooseLayout sets the kind and depth that RowBytes and FilterStride compute
 * from, so it has to run before them.
 */
#include "layout.h"

#include <algorithm>

namespace pngwriter {

std::size_t PngLayout::Channels() const {
    return kind == Kind::Rgb ? 3 : kind == Kind::RgbAlpha ? 4 : 1;
}

std::uint32_t PixelsPerMetre(std::uint32_t dpi) {
    // Adding 127, half of 254, rounds to nearest: 300 dpi gives 3000127 / 254 = 11811. The product
    // is 64-bit because it can outgrow 32.
    return static_cast<std::uint32_t>((std::uint64_t{dpi} * 10000 + 127) / 254);
}

std::size_t PngLayout::RowBytes() const {
    const std::size_t channels = Channels();
    // A partly filled last byte counts whole: 10 one-bit pixels take 17 / 8 = 2 bytes.
    return (std::size_t{width} * channels * static_cast<unsigned>(depth) + 7) / 8;
}

std::size_t PngLayout::FilterStride() const {
    const std::size_t channels = Channels();
    // Below 8 bits the division gives 0, yet filters must look back at least one byte.
    return std::max<std::size_t>(1, channels * static_cast<unsigned>(depth) / 8);
}

namespace {

int DepthFor(std::size_t count) {
    if (count <= 2) return 1;
    if (count <= 4) return 2;
    if (count <= 16) return 4;
    return 8;
}

// The least grey depth whose levels hold every grey exactly.
int GreyDepthFor(const std::vector<std::uint32_t>& colors) {
    int depth = 1;
    for (const std::uint32_t c : colors) {
        // Steps 255, 85, 17 and 1 each divide the one before, so deepening never loses an earlier
        // grey. 85 fails at depth 1 and fits at 2.
        const unsigned v = c & 0xFF;
        while (depth < 8 && v % (255u / ((1u << depth) - 1)) != 0) depth *= 2;
    }
    return depth;
}

}  // namespace

void ChooseLayout(const std::vector<std::uint32_t>& colors, PngLayout* layout,
                  std::vector<std::uint8_t>* samples) {
    samples->assign(colors.size(), 0);
    layout->palette.clear();
    // An empty list counts as grey and ends as one-bit grey.
    const bool grey = std::all_of(colors.begin(), colors.end(), [](std::uint32_t c) {
        return (c >> 16 & 0xFF) == (c & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
    });
    const int greyDepth = grey ? GreyDepthFor(colors) : 8;
    // Grey rows carry no table and filter along the levels themselves; a
    // palette wins only where it packs more pixels into a byte.
    if (grey && (colors.size() > 256 || greyDepth <= DepthFor(colors.size()))) {
        layout->kind = PngLayout::Kind::Gray;
        layout->depth = greyDepth;
        const unsigned step = 255u / ((1u << greyDepth) - 1);
        for (std::size_t i = 0; i < colors.size(); ++i) {
            (*samples)[i] = static_cast<std::uint8_t>((colors[i] & 0xFF) / step);
        }
        return;
    }
    if (colors.size() > 256) {
        layout->kind = PngLayout::Kind::Rgb;
        layout->depth = 8;
        return;
    }
    // Greys 0 and 17 land here: they need 4 bits as levels but 1 as indices.
    layout->kind = PngLayout::Kind::Palette;
    layout->depth = DepthFor(colors.size());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        (*samples)[i] = static_cast<std::uint8_t>(i);
        layout->palette.push_back(static_cast<std::uint8_t>(colors[i] >> 16));
        layout->palette.push_back(static_cast<std::uint8_t>(colors[i] >> 8));
        layout->palette.push_back(static_cast<std::uint8_t>(colors[i]));
    }
}

}  // namespace pngwriter
