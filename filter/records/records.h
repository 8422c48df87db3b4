// The records the filter writes around the host's bitmap encoder.
#pragma once

#include <bit>
#include <cstdint>

#include "host/host.h"
#include "pcx/pcx.h"

// The host stores these structures as they lie in memory: fields in order, no
// gaps, little-endian.
static_assert(std::endian::native == std::endian::little);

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

inline constexpr std::uint16_t SignatureGraphic = 153;
inline constexpr std::uint16_t SignatureBitmapHeader = 149;
inline constexpr std::uint16_t SignatureColorTable = 151;
inline constexpr std::uint16_t SignaturePatternTable = 152;

inline constexpr std::uint32_t ColorEntrySize = 3;
inline constexpr std::uint32_t PatternEntrySize = 24;
inline constexpr std::uint8_t PadByte = 0x3F;  // keeps every record at an even offset

// Writes the filter's records and the encoder's into the record file, which
// stands at 0; the raster file stands at its start. The encoder's pattern
// table comes back in *patternTable, which is 0 on entry.
[[nodiscard]] Status WriteRecordStream(HostFile record, bool newFile, HostFile raster,
                                       const PcxHeader* header, HostMem* patternTable);
