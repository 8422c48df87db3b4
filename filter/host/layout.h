// What the filter and the host agree lies in the two files between them: the
// raster the filter writes and the encoder reads, and the records of the
// record file. docs/records.md describes the record file whole.
#pragma once

#include <bit>
#include <cstdint>

// The stored forms are little-endian, and the structures below are handed to
// HostWriteRecord as they lie in memory.
static_assert(std::endian::native == std::endian::little);

// ---- The raster ------------------------------------------------------------

// HostEncodeBitmap's colorKind: a picture of two colours without a table, or
// one whose pixels index a colour table.
inline constexpr std::uint16_t HostKindBilevel = 1;
inline constexpr std::uint16_t HostKindColor = 2;

// HostEncodeBitmap's layout. Chunky: one plane, a scan line's pixels
// together; bilevel rows are (EvenWidth + 7) / 8 bytes, 8-bit rows width
// bytes. Planar: planeCount plane rows of (EvenWidth * bits + 7) / 8 bytes
// one after another per scan line, the bits per plane found by the encoder.
inline constexpr std::uint16_t HostLayoutChunky = 1;
inline constexpr std::uint16_t HostLayoutPlanar = 5;

// Padded rows hold an even number of pixels. Reaches 65536 for width 65535,
// hence 32 bits.
inline std::uint32_t EvenWidth(std::uint16_t width) {
    return (static_cast<std::uint32_t>(width) + 1u) & ~1u;
}

// ---- The record file -------------------------------------------------------

inline constexpr std::uint16_t SignatureBitmapHeader = 149;
inline constexpr std::uint16_t SignatureSegment = 150;
inline constexpr std::uint16_t SignatureColorTable = 151;
inline constexpr std::uint16_t SignaturePatternTable = 152;
inline constexpr std::uint16_t SignatureGraphic = 153;

inline constexpr std::uint16_t LeadingWordValue = 1;  // bytes 01 00 at offset 0 of a new file
inline constexpr std::uint8_t PadByte = 0x3F;         // keeps every record at an even offset

inline constexpr std::uint32_t ColorEntrySize = 3;    // red, green, blue
inline constexpr std::uint32_t PatternEntrySize = 24;

struct __attribute__((packed, aligned(2))) RecordHeader {
    std::uint16_t signature;
    std::uint32_t length;  // the whole record, this header included
};

struct __attribute__((packed, aligned(2))) GraphicRecord {
    RecordHeader header;
    std::uint8_t zero[22];
};

struct __attribute__((packed, aligned(2))) BitmapHeaderRecord {
    RecordHeader header;
    std::uint16_t reserved1;
    std::uint16_t reserved2;
    std::uint8_t reserved3[12];
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t pixelBits;
    std::uint16_t samplesPerPixel;
    std::uint16_t sampleBits;
    std::uint16_t segmentCount;
    std::uint16_t colorCount;
    std::uint16_t patternCount;
};

// The two table records are their header alone; the entries follow as bytes.
struct __attribute__((packed, aligned(2))) ColorTableRecord {
    RecordHeader header;
};
struct __attribute__((packed, aligned(2))) PatternTableRecord {
    RecordHeader header;
};

static_assert(sizeof(RecordHeader) == 6);
static_assert(sizeof(GraphicRecord) == 28);
static_assert(sizeof(BitmapHeaderRecord) == 38);
static_assert(sizeof(ColorTableRecord) == 6);
static_assert(sizeof(PatternTableRecord) == 6);
