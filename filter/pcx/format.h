// The PCX header as the filter reads it, with no I/O and no host call: its
// fields, the image's measures and row sizes, the acceptance rules, and each
// refusal in words beside the rule it explains. The filter applies it to the
// header it has read through the host; the application, the fuzz targets and
// the tests take it as it is (target pcx_format). It includes the standard
// library and the contract, nothing else: the walls test holds it to that.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/layout.h"

// Bytes 0 to 69 of the file header, field by field; the rest of the 128 bytes
// is read and dropped.
struct PcxHeader {
    std::uint8_t manufacturer;
    std::uint8_t version;
    std::uint8_t encoding;
    std::uint8_t bitsPerPixel;
    std::uint16_t xMin;
    std::uint16_t yMin;
    std::uint16_t xMax;
    std::uint16_t yMax;
    std::uint16_t hDpi;
    std::uint16_t vDpi;
    std::uint8_t colorMap[48];
    std::uint8_t reserved;
    std::uint8_t planes;
    std::uint16_t bytesPerLine;
    std::uint16_t paletteInfo;
};

inline constexpr std::uint32_t PcxHeaderSize = 128;  // image data starts here
inline constexpr std::uint8_t PcxManufacturer = 10;
inline constexpr std::uint8_t PcxRunLength = 1;      // the encoding of run-length coded data
inline constexpr std::uint32_t PcxHeaderColors = 16; // entries of colorMap

// Copies the header's fields out of its 128 bytes. The colour map goes through
// copy(source, destination, count), so that the filter's copy is the host's.
template <class Copy>
void ParsePcxHeader(const std::uint8_t* bytes, PcxHeader* header, Copy copy) {
    auto word = [bytes](unsigned at) {
        return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    };
    header->manufacturer = bytes[0];
    header->version = bytes[1];
    header->encoding = bytes[2];
    header->bitsPerPixel = bytes[3];
    header->xMin = word(4);
    header->yMin = word(6);
    header->xMax = word(8);
    header->yMax = word(10);
    header->hDpi = word(12);
    header->vDpi = word(14);
    copy(bytes + 16, header->colorMap, std::uint32_t{sizeof header->colorMap});
    header->reserved = bytes[64];
    header->planes = bytes[65];
    header->bytesPerLine = word(66);
    header->paletteInfo = word(68);
}
inline PcxHeader ParsePcxHeader(const std::uint8_t* bytes) {
    PcxHeader header{};
    ParsePcxHeader(bytes, &header, [](const void* source, void* destination, std::uint32_t count) {
        std::memcpy(destination, source, count);
    });
    return header;
}

// ---- Measures ----------------------------------------------------------------

// They wrap modulo 65536 on purpose, the same at every use.
inline std::uint16_t ImageWidth(const PcxHeader& header) {
    return static_cast<std::uint16_t>(header.xMax - header.xMin + 1);
}
inline std::uint16_t ImageHeight(const PcxHeader& header) {
    return static_cast<std::uint16_t>(header.yMax - header.yMin + 1);
}
// Raster rows: padded to an even number of pixels (layout.h).
inline std::uint32_t BilevelRowSize(std::uint16_t width) { return (EvenWidth(width) + 7u) / 8u; }
inline std::uint32_t PlaneRowSize(std::uint16_t width, std::uint8_t bitsPerPixel) {
    return (EvenWidth(width) * bitsPerPixel + 7u) / 8u;
}

// ---- Acceptance --------------------------------------------------------------

// Only versions 2 and 5 carry colour; one plane of one bit is bilevel there too.
inline bool IsColorImage(const PcxHeader& header) {
    const bool colorVersion = header.version == 2 || header.version == 5;
    return colorVersion && !(header.planes == 1 && header.bitsPerPixel == 1);
}

// A colour image's table has 2^(planes x bits) entries of 3 bytes; up to 16
// stand in the header, more in the last bytes of the file.
inline std::uint32_t ColorTableBits(const PcxHeader& header) {
    return static_cast<std::uint32_t>(header.planes) * header.bitsPerPixel;
}
inline constexpr std::uint32_t MaxColorTableBits = 14;  // 3 x 2^15 bytes would pass 65535
// 0 for a header that CheckPcxHeader refuses for its colour bits.
inline std::uint16_t ColorTableEntries(const PcxHeader& header) {
    const std::uint32_t bits = ColorTableBits(header);
    return static_cast<std::uint16_t>(bits > MaxColorTableBits ? 0u : 1u << bits);
}
inline std::uint32_t ColorTableBytes(const PcxHeader& header) {
    return ColorEntrySize * ColorTableEntries(header);
}
inline bool ColorTableAtEnd(const PcxHeader& header) {
    return ColorTableEntries(header) > PcxHeaderColors;
}
// A file shorter than its table has no table at its end.
inline bool ColorTableFits(const PcxHeader& header, std::uint64_t fileSize) {
    return !ColorTableAtEnd(header) || fileSize >= ColorTableBytes(header);
}

// Each rule of acceptance that can refuse a header, in the order they are
// applied; PcxRefusalText below says each in words.
enum class PcxRule : std::uint8_t {
    Accepted,
    NotPcx,          // the first byte is not 10
    NotRunLength,    // the data is not run-length coded
    Version,         // versions 1, 4 and 6 to 255
    Version0Bits,    // version 0 is bilevel: at most 1 bit per pixel
    Version3Bits,    // version 3: 1 bit per pixel
    Version3Planes,  // version 3: 1, 3 or 4 planes
    Bits,            // versions 2 and 5: 1, 2, 4 or 8 bits per pixel
    ColorBits,       // versions 2 and 5: at most 14 bits of colour in all
};

struct PcxVerdict {
    Status status;  // 0 when the image is taken
    PcxRule rule;
};

// The filter's acceptance rules. Version 0 files are bilevel whatever they
// declare: their planes become 1 here, before anything else reads them.
inline PcxVerdict CheckPcxHeader(PcxHeader* header) {
    if (header->manufacturer != PcxManufacturer) return {StatusInvalidFile, PcxRule::NotPcx};
    if (header->encoding != PcxRunLength) return {StatusInvalidFile, PcxRule::NotRunLength};
    const std::uint8_t bits = header->bitsPerPixel;
    switch (header->version) {
    case 0:
        header->planes = 1;
        if (bits > 1) return {StatusUnsupportedFormat, PcxRule::Version0Bits};
        return {0, PcxRule::Accepted};
    case 2:
    case 5:
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
            return {StatusUnsupportedFormat, PcxRule::Bits};
        }
        if (IsColorImage(*header) && ColorTableBits(*header) > MaxColorTableBits) {
            return {StatusUnsupportedFormat, PcxRule::ColorBits};
        }
        return {0, PcxRule::Accepted};
    case 3:
        if (bits != 1) return {StatusUnsupportedFormat, PcxRule::Version3Bits};
        if (header->planes != 1 && header->planes != 3 && header->planes != 4) {
            return {StatusUnsupportedFormat, PcxRule::Version3Planes};
        }
        return {0, PcxRule::Accepted};
    default:
        return {StatusUnsupportedVersion, PcxRule::Version};
    }
}

namespace pcxwords {
inline std::string Count(unsigned n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
inline std::string PlanesOfBits(unsigned planes, unsigned bits) {
    return Count(planes, "plane", "planes") + " of " + Count(bits, "bit", "bits");
}
inline const char* EncodingName(unsigned encoding) { return encoding == 0 ? " (uncompressed)" : ""; }
}  // namespace pcxwords

// Why CheckPcxHeader refused a header, from its fields as read (before
// version 0's planes became 1); empty for an accepted one.
inline std::string PcxRefusalText(PcxRule rule, const PcxHeader& h) {
    using namespace pcxwords;
    const unsigned bits = h.bitsPerPixel;
    const unsigned planes = h.planes;
    switch (rule) {
    case PcxRule::Accepted: return "";
    case PcxRule::NotPcx:
        return "first byte " + std::to_string(h.manufacturer) + ", not 10: not a PCX file";
    case PcxRule::NotRunLength: return "encoding " + std::to_string(h.encoding) + EncodingName(h.encoding);
    case PcxRule::Version: return "version " + std::to_string(h.version);
    case PcxRule::Version0Bits: return "version 0 with " + Count(bits, "bit", "bits") + " per pixel (only 1 is read)";
    case PcxRule::Version3Bits: return "version 3 with " + Count(bits, "bit", "bits") + " per pixel (only 1 is read)";
    case PcxRule::Version3Planes: return "version 3 with " + Count(planes, "plane", "planes") + " (1, 3 or 4 are read)";
    case PcxRule::Bits: return Count(bits, "bit", "bits") + " per pixel (1, 2, 4 or 8 are read)";
    case PcxRule::ColorBits:
        if (bits == 8 && (planes == 3 || planes == 4)) {
            return std::to_string(planes * bits) + "-bit colour: " + PlanesOfBits(planes, bits);
        }
        return PlanesOfBits(planes, bits) + ": " + std::to_string(planes * bits) +
               " bits of colour (at most 14 are read)";
    }
    return "";
}

// Why the colour table of an accepted colour image is missing, when the file
// tells: empty when it does not.
inline std::string PcxMissingTableText(const PcxHeader& h, std::uint64_t fileSize) {
    if (ColorTableFits(h, fileSize)) return "";
    return "the file is " + std::to_string(fileSize) + " bytes, too short for its table of " +
           std::to_string(ColorTableEntries(h)) + " colours at its end";
}

// A file too short to hold a header.
inline std::string PcxShortFileText(std::uint64_t fileSize) {
    return "the file is " + std::to_string(fileSize) + " bytes, shorter than a PCX header (128)";
}

// ---- Layouts -----------------------------------------------------------------

// How an accepted header's image lies in the raster file; the record stream
// describes the image to the encoder by the same rule, so the two always agree.
enum class RasterLayout : std::uint8_t {
    Bilevel,  // CopyBilevelRows
    Packed,   // ConvertPackedRows: one byte per pixel
    Planes,   // CopyPlaneRows
};
inline RasterLayout LayoutOf(const PcxHeader& header) {
    if (header.planes > 1) return RasterLayout::Planes;
    return IsColorImage(header) ? RasterLayout::Packed : RasterLayout::Bilevel;
}

// Encoded rows of one scan line: one per plane of a planar image.
inline std::uint32_t EncodedRowsPerLine(const PcxHeader& header) {
    return LayoutOf(header) == RasterLayout::Planes ? header.planes : 1u;
}

// The bytes of one scan line in the raster file of an accepted header.
inline std::uint32_t RasterRowSize(const PcxHeader& header) {
    const std::uint16_t width = ImageWidth(header);
    switch (LayoutOf(header)) {
    case RasterLayout::Bilevel: return BilevelRowSize(width);
    case RasterLayout::Packed: return width;
    case RasterLayout::Planes: break;
    }
    return header.planes * PlaneRowSize(width, header.bitsPerPixel);
}

// ---- True colour -------------------------------------------------------------

// Three planes of 8 bits (red, green, blue) or four (and alpha), run-length
// coded or stored plain. The filter refuses them; the application converts
// them itself, reading them as the general-purpose readers do: the fourth
// plane is alpha, as ImageMagick and GraphicsMagick take it.
inline constexpr std::uint8_t PcxPlain = 0;  // the encoding of uncompressed data

inline bool IsTrueColorLayout(const PcxHeader& h) {
    return h.manufacturer == PcxManufacturer && h.bitsPerPixel == 8 && (h.planes == 3 || h.planes == 4);
}

// The rules of the application's own reading, in the order applied.
enum class TrueColorRule : std::uint8_t {
    Accepted,
    NotTrueColor,  // not 3 or 4 planes of 8 bits: the filter's to judge
    Encoding,      // neither run-length coded nor plain
    Version,       // versions 1, 4 and 6 to 255, on which the readers differ
    ShortLines,    // bytesPerLine below the width: the readers differ
    Empty,         // no pixels: a PNG needs one
};

inline TrueColorRule CheckTrueColorHeader(const PcxHeader& h) {
    if (!IsTrueColorLayout(h)) return TrueColorRule::NotTrueColor;
    if (h.encoding != PcxRunLength && h.encoding != PcxPlain) return TrueColorRule::Encoding;
    if (h.version != 0 && h.version != 2 && h.version != 3 && h.version != 5) return TrueColorRule::Version;
    if (h.bytesPerLine < ImageWidth(h)) return TrueColorRule::ShortLines;
    if (ImageWidth(h) == 0 || ImageHeight(h) == 0) return TrueColorRule::Empty;
    return TrueColorRule::Accepted;
}

inline std::string TrueColorRefusalText(TrueColorRule rule, const PcxHeader& h) {
    switch (rule) {
    case TrueColorRule::Accepted:
    case TrueColorRule::NotTrueColor: return "";
    case TrueColorRule::Encoding: return "encoding " + std::to_string(h.encoding) + " (0 and 1 are read)";
    case TrueColorRule::Version:
        return "version " + std::to_string(h.version) + " (true colour is read from versions 0, 2, 3 and 5)";
    case TrueColorRule::ShortLines:
        return "bytesPerLine " + std::to_string(h.bytesPerLine) + " is less than the width " +
               std::to_string(ImageWidth(h));
    case TrueColorRule::Empty:
        return "the picture is " + std::to_string(ImageWidth(h)) + " x " + std::to_string(ImageHeight(h)) +
               " pixels: a PNG needs at least one pixel";
    }
    return "";
}

// ---- Resolution --------------------------------------------------------------

// Every reader takes a resolution as unset when either value is 0; most take
// any other as dots per inch, screen sizes such as 640 x 200 included.
inline bool HasResolution(const PcxHeader& h) { return h.hDpi != 0 && h.vDpi != 0; }
