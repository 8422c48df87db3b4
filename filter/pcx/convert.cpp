// The row converters: decoded rows in, raster rows out, one row at a time.
#include <algorithm>
#include <cstring>

#include "entry/status.h"
#include "pcx/pcx.h"

namespace {

// A zeroed, locked block that lives for one conversion.
struct RowBuffer {
    HostMem handle = 0;
    std::uint8_t* bytes = nullptr;
};

[[nodiscard]] Status Allocate(RowBuffer& buffer, std::uint32_t size) {
    return HostAllocMem(TagRowBuffer, size, &buffer.handle);
}

// Zeroed so that rows the input leaves short never carry stale memory.
[[nodiscard]] Status Lock(RowBuffer& buffer, std::uint32_t size) {
    buffer.bytes = static_cast<std::uint8_t*>(HostLockMem(buffer.handle));
    if (buffer.bytes == nullptr) return HostStatusNoAddress;
    HostFillMem(buffer.bytes, static_cast<std::uint16_t>(size), 0);
    return 0;
}

void Release(RowBuffer& buffer) {
    if (buffer.handle == 0) return;
    if (buffer.bytes != nullptr) (void)HostUnlockMem(buffer.handle);
    (void)HostFreeMem(buffer.handle);
    buffer = RowBuffer{};
}

// The decode target must hold bytesPerLine bytes and the write source a whole
// raster row, whichever is larger.
std::uint32_t BufferSize(const PcxHeader& header, std::uint32_t rowSize) {
    return header.bytesPerLine > rowSize ? header.bytesPerLine : rowSize;
}

// Decodes `rows` rows and writes rowSize bytes of each; the bilevel converter
// stops after the row that used up the input.
Status CopyRows(HostFile input, HostFile raster, const PcxHeader& header, std::uint32_t rowSize,
                std::uint32_t rows, bool stopAtEnd) {
    RowBuffer row;
    const std::uint32_t size = BufferSize(header, rowSize);
    Status status = Allocate(row, size);
    if (status == 0) status = Lock(row, size);
    RunCarry carry{0, 0};
    for (std::uint32_t done = 0; status == 0 && done < rows; ++done) {
        status = DecodeRleRow(input, row.bytes, header.bytesPerLine, carry.count, carry.value);
        if (status != 0) break;
        status = HostWriteFile(raster, row.bytes, rowSize);
        if (stopAtEnd && DecodeCursor.bytesLeft == 0) break;
    }
    Release(row);
    return status;
}

// For each input byte, the pixels it holds, one byte each, leftmost first.
template <unsigned Bits>
struct Spread {
    static constexpr unsigned PerByte = 8 / Bits;
    std::uint8_t pixels[256][PerByte];
    constexpr Spread() : pixels{} {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned i = 0; i < PerByte; ++i)
                pixels[b][i] = static_cast<std::uint8_t>((b >> (8 - Bits * (i + 1))) & ((1u << Bits) - 1u));
    }
};

// Whole input bytes through the table, then the pixels of a last byte that
// the width cuts.
template <unsigned Bits>
void UnpackBytes(const std::uint8_t* in, std::uint16_t bytesPerLine, std::uint8_t* out,
                 std::uint16_t width) {
    static constexpr Spread<Bits> table;
    constexpr unsigned perByte = Spread<Bits>::PerByte;
    const std::uint32_t whole = std::min<std::uint32_t>(width / perByte, bytesPerLine);
    for (std::uint32_t i = 0; i < whole; ++i)
        std::memcpy(out + i * perByte, table.pixels[in[i]], perByte);
    if (whole == bytesPerLine) return;
    const std::uint32_t rest = width - whole * perByte;
    for (std::uint32_t p = 0; p < rest; ++p) out[whole * perByte + p] = table.pixels[in[whole]][p];
}

// Spreads bytesPerLine input bytes into one byte per pixel, leftmost pixel in
// the high bits; output bytes the input cannot reach keep their content.
void UnpackRow(const std::uint8_t* in, std::uint16_t bytesPerLine, std::uint8_t bitsPerPixel,
               std::uint8_t* out, std::uint16_t width) {
    switch (bitsPerPixel) {
        case 8:
            std::memcpy(out, in, std::min(width, bytesPerLine));
            return;
        case 4: return UnpackBytes<4>(in, bytesPerLine, out, width);
        case 2: return UnpackBytes<2>(in, bytesPerLine, out, width);
        case 1: return UnpackBytes<1>(in, bytesPerLine, out, width);
        default: break;
    }
    const auto mask = static_cast<std::uint8_t>((1u << bitsPerPixel) - 1u);
    int bit = 7;
    std::uint16_t index = 0;
    for (std::uint16_t pixel = 0; pixel < width && index < bytesPerLine; ++pixel) {
        // bitsPerPixel is 1, 2, 4 or 8, so no pixel spans two bytes.
        out[pixel] = static_cast<std::uint8_t>((in[index] >> (bit - bitsPerPixel + 1)) & mask);
        bit -= bitsPerPixel;
        if (bit < 0) {
            bit = 7;
            ++index;
        }
    }
}

}  // namespace

Status CopyBilevelRows(HostFile input, HostFile raster, const PcxHeader* header) {
    const std::uint16_t width = ImageWidth(*header);
    return CopyRows(input, raster, *header, BilevelRowSize(width), ImageHeight(*header), true);
}

Status CopyPlaneRows(HostFile input, HostFile raster, const PcxHeader* header) {
    const std::uint16_t width = ImageWidth(*header);
    const std::uint32_t rows = static_cast<std::uint32_t>(header->planes) * ImageHeight(*header);
    return CopyRows(input, raster, *header, PlaneRowSize(width, header->bitsPerPixel), rows,
                    false);
}

Status ConvertPackedRows(HostFile input, HostFile raster, const PcxHeader* header) {
    if (ColorTable.entries == nullptr) return StatusMissingColorMap;
    const std::uint16_t width = ImageWidth(*header);
    const std::uint16_t height = ImageHeight(*header);
    const std::uint16_t bytesPerLine = header->bytesPerLine;

    RowBuffer out;
    RowBuffer in;
    Status status = Allocate(out, width);
    if (status == 0) status = Allocate(in, bytesPerLine);
    if (status == 0) status = Lock(out, width);
    if (status == 0) status = Lock(in, bytesPerLine);

    // A line of a byte per pixel that fits the raster row is decoded where
    // it is written from: the copy would give the same bytes, since the row
    // starts as the line before it did.
    const bool inPlace = header->bitsPerPixel == 8 && bytesPerLine <= width;
    std::uint8_t* const decoded = inPlace ? out.bytes : in.bytes;
    RunCarry carry{0, 0};
    bool decodeFailed = false;
    for (std::uint16_t line = 0; status == 0 && line < height; ++line) {
        if (!decodeFailed &&
            DecodeRleRow(input, decoded, bytesPerLine, carry.count, carry.value) != 0) {
            // The rest of the image comes out as colour 0; the failure itself is dropped.
            HostFillMem(decoded, bytesPerLine, 0);
            decodeFailed = true;
        }
        if (!inPlace) UnpackRow(in.bytes, bytesPerLine, header->bitsPerPixel, out.bytes, width);
        status = HostWriteFile(raster, out.bytes, width);
    }
    Release(in);
    Release(out);
    return status;
}
