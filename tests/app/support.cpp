/*
 * Reads PNG and binary PNM files back as 8-bit RGB. Both readers load the whole file and return
 * early at the first failed check, so ok is set last and alone tells the caller that the pixels
 * are complete. libpng decodes the PNG samples, while the PNM header is parsed by hand.
 */
#include "support.h"

#include <png.h>

#include <algorithm>
#include <cctype>

namespace apptest {

Png ReadPng(const std::string& path) {
    Png png;
    const Bytes raw = ReadWhole(path);
    // The 8-byte signature and the 25-byte IHDR chunk make 33, which keeps raw[24] and raw[25] in
    // bounds.
    if (raw.size() < 33) return png;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, raw.data(), raw.size()) == 0) return png;
    // Set after the header read, which stores the file's own format here, and before
    // PNG_IMAGE_SIZE, which depends on it.
    image.format = PNG_FORMAT_RGB;
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) == 0) return png;
    png.width = image.width;
    png.height = image.height;
    // IHDR is the first chunk: its depth and colour type follow the sizes.
    png.bitDepth = raw[24];
    png.colorType = raw[25];
    png.ok = true;
    return png;
}

Pnm ReadPnm(const std::string& path) {
    Pnm pnm;
    const Bytes raw = ReadWhole(path);
    std::size_t at = 0;
    auto skipSpace = [&] {
        while (at < raw.size()) {
            if (raw[at] == '#') {
                while (at < raw.size() && raw[at] != '\n') ++at;
            } else if (std::isspace(raw[at]) != 0) {
                ++at;
            } else {
                break;
            }
        }
    };
    auto number = [&] {
        skipSpace();
        std::uint32_t v = 0;
        while (at < raw.size() && raw[at] >= '0' && raw[at] <= '9') v = v * 10 + (raw[at++] - '0');
        return v;
    };
    if (raw.size() < 2 || raw[0] != 'P' || (raw[1] != '6' && raw[1] != '5')) return pnm;
    const bool gray = raw[1] == '5';
    at = 2;
    pnm.width = number();
    pnm.height = number();
    if (number() != 255) return pnm;
    ++at;  // the single white space before the samples
    const std::size_t pixels = std::size_t{pnm.width} * pnm.height;
    const std::size_t need = pixels * (gray ? 1 : 3);
    // at can stand one past the end here; min keeps the unsigned subtraction from wrapping.
    if (raw.size() - std::min(at, raw.size()) < need) return pnm;
    if (gray) {
        pnm.rgb.reserve(pixels * 3);
        // A gray sample of 7 becomes the pixel 7, 7, 7.
        for (std::size_t i = 0; i < pixels; ++i) pnm.rgb.insert(pnm.rgb.end(), 3, raw[at + i]);
    } else {
        pnm.rgb.assign(raw.begin() + static_cast<std::ptrdiff_t>(at),
                       raw.begin() + static_cast<std::ptrdiff_t>(at + need));
    }
    pnm.ok = true;
    return pnm;
}

}  // namespace apptest
