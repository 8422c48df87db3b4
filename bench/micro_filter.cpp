// Micro-benchmarks of the filter's loops on the real host core library:
// DecodeRleRow over a whole picture, each row converter from the encoded
// picture to its raster, and the host's bitmap encoder over that raster. The
// picture lies in a temporary file that stays in the page cache and the
// outputs go to /dev/null, so what is measured is the decoder, the unpacker,
// the encoder and the host calls around them. The figure is bytes of decoded
// output (the raster) per second, as for FloorDecode in micro.cpp.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/host.h"
#include "hostcore/hostcore.h"
#include "pcx/pcx.h"
#include "pictures.h"

namespace {

using pcxbench::Kind;

constexpr std::uint32_t Width = 4000;
constexpr std::uint32_t Height = 1000;

// What the converters are fed: the bench kinds as they are, and the chart's
// 16 colours packed two to a byte, for the unpacker of 4 bits per pixel.
enum class Case : std::uint8_t { Photo, Flat, Noise, Text, Chart, Packed4 };

struct EncodedFile {
    HostFile file = 0;
    PcxHeader header{};
    std::uint32_t size = 0;
    std::uint64_t planeRowBytes = 0;  // DecodeRleRow's output for the whole picture
    std::uint64_t rasterBytes = 0;    // the converter's output
};

std::vector<std::uint8_t> PackedRow(const std::uint8_t* pixels, std::uint32_t width,
                                    std::uint32_t bytesPerLine) {
    std::vector<std::uint8_t> row(bytesPerLine, 0);
    for (std::uint32_t x = 0; x < width; ++x)
        row[x / 2] = static_cast<std::uint8_t>(row[x / 2] | (pixels[x] & 0x0F) << (x % 2 == 0 ? 4 : 0));
    return row;
}

std::vector<std::uint8_t> EncodePicture(Case c) {
    const Kind kind = c == Case::Packed4 ? Kind::Chart : static_cast<Kind>(c);
    std::array<std::uint8_t, 128> header = pcxbench::PcxHeader(kind, Width, Height);
    std::vector<std::uint8_t> data(header.begin(), header.end());
    pcxbench::Picture picture(kind, Width);
    std::vector<std::uint8_t> pixels(Width + 8);
    std::vector<std::uint8_t> plane;
    const std::uint32_t packedLine = (Width / 2 + 1) & ~1u;
    if (c == Case::Packed4) {
        data[3] = 4;
        data[65] = 1;
        data[66] = static_cast<std::uint8_t>(packedLine & 0xFF);
        data[67] = static_cast<std::uint8_t>(packedLine >> 8);
    }
    for (std::uint32_t y = 0; y < Height; ++y) {
        picture.Row(y, pixels.data());
        if (c == Case::Packed4) {
            const std::vector<std::uint8_t> row = PackedRow(pixels.data(), Width, packedLine);
            const std::size_t at = data.size();
            data.resize(at + 2 * row.size());
            data.resize(at + pcxbench::EncodeRow(row.data(), row.size(), data.data() + at));
        } else {
            pcxbench::EncodeScanLine(kind, pixels.data(), Width, plane, data);
        }
    }
    const std::vector<std::uint8_t> trailer = pcxbench::PcxTrailer(kind, Width);
    data.insert(data.end(), trailer.begin(), trailer.end());
    return data;
}

// The files of the cases, made on first use and kept open for every
// benchmark of their case; deleted at once, so that nothing is left behind.
const EncodedFile& File(Case c) {
    static EncodedFile files[6];
    EncodedFile& f = files[static_cast<int>(c)];
    if (f.file != 0) return f;
    const std::vector<std::uint8_t> data = EncodePicture(c);
    char path[256];
    if (HostCreateTempFile(0, "~pcx", 0, path, sizeof path, &f.file) != 0) std::abort();
    (void)HostDeleteFile(path);
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(65536, data.size() - at));
        if (HostWriteFile(f.file, data.data() + at, part) != 0) std::abort();
    }
    f.size = static_cast<std::uint32_t>(data.size());
    (void)HostSeekFile(f.file, 0);
    if (ReadPcxHeader(f.file, &f.header) != 0) std::abort();
    const std::uint16_t width = ImageWidth(f.header);
    const std::uint16_t height = ImageHeight(f.header);
    const std::uint64_t planeRows = std::uint64_t{f.header.planes} * height;
    f.planeRowBytes = planeRows * f.header.bytesPerLine;
    switch (LayoutOf(f.header)) {
    case RasterLayout::Bilevel: f.rasterBytes = std::uint64_t{height} * BilevelRowSize(width); break;
    case RasterLayout::Packed: f.rasterBytes = std::uint64_t{height} * width; break;
    case RasterLayout::Planes:
        f.rasterBytes = planeRows * PlaneRowSize(width, f.header.bitsPerPixel);
        break;
    }
    return f;
}

void Rewind(const EncodedFile& f) {
    DecodeCursor = {f.size - PcxHeaderSize, PcxHeaderSize};
    (void)HostSeekFile(f.file, PcxHeaderSize);
}

void DecodeRows(benchmark::State& state, Case c) {
    const EncodedFile& f = File(c);
    const std::uint32_t rows = std::uint32_t{f.header.planes} * ImageHeight(f.header);
    std::vector<std::uint8_t> row(f.header.bytesPerLine);
    for (auto _ : state) {
        Rewind(f);
        RunCarry carry{0, 0};
        for (std::uint32_t r = 0; r < rows; ++r) {
            if (DecodeRleRow(f.file, row.data(), f.header.bytesPerLine, carry.count, carry.value) != 0) {
                state.SkipWithError("DecodeRleRow failed");
                return;
            }
            benchmark::DoNotOptimize(row.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.planeRowBytes));
}

using Converter = Status (*)(HostFile, HostFile, const PcxHeader*);

void Convert(benchmark::State& state, Case c, Converter converter) {
    const EncodedFile& f = File(c);
    HostFile raster = 0;
    if (HostCreateFile("/dev/null", 1, &raster) != 0) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    // ConvertPackedRows only asks that a colour table be locked.
    static std::uint8_t entries[256 * 3];
    ColorTable.entries = entries;
    for (auto _ : state) {
        Rewind(f);
        (void)HostSeekFile(raster, 0);
        if (converter(f.file, raster, &f.header) != 0) {
            state.SkipWithError("the converter failed");
            break;
        }
    }
    ColorTable.entries = nullptr;
    (void)HostCloseFile(raster);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.rasterBytes));
}

// The encoder's worker count as the machine gives it, read before any
// benchmark sets one.
const unsigned AutomaticWorkers = hostcore::EncoderWorkers();

// The host's bitmap encoder over the raster the converter made, from the
// page cache to /dev/null, with the machine's worker threads or on the
// calling thread alone; the figure is raster bytes per second of wall time.
void Encode(benchmark::State& state, Case c, bool alone) {
    hostcore::SetEncoderWorkers(alone ? 0 : AutomaticWorkers);
    state.counters["workers"] = alone ? 0 : AutomaticWorkers;
    const EncodedFile& f = File(c);
    static std::uint8_t entries[256 * 3];
    ColorTable.entries = entries;
    HostFile raster = 0;
    HostFile output = 0;
    char path[256];
    if (HostCreateTempFile(0, "~pcx", 0, path, sizeof path, &raster) != 0 ||
        HostCreateFile("/dev/null", 1, &output) != 0) {
        state.SkipWithError("cannot open the files");
        return;
    }
    (void)HostDeleteFile(path);
    Rewind(f);
    const RasterLayout layout = LayoutOf(f.header);
    const Status converted = layout == RasterLayout::Packed  ? ConvertPackedRows(f.file, raster, &f.header)
                             : layout == RasterLayout::Planes ? CopyPlaneRows(f.file, raster, &f.header)
                                                              : CopyBilevelRows(f.file, raster, &f.header);
    ColorTable.entries = nullptr;
    // As the record stream describes each layout to the encoder.
    const std::uint16_t sampleBits = layout == RasterLayout::Packed ? 8 : 1;
    const std::uint16_t planeCount = layout == RasterLayout::Planes ? f.header.planes : 1;
    const std::uint16_t colorKind = layout == RasterLayout::Bilevel ? 1 : 2;
    const std::uint16_t rasterLayout = layout == RasterLayout::Planes ? 5 : 1;
    const std::uint16_t colors = layout == RasterLayout::Bilevel ? 0
                                 : layout == RasterLayout::Packed ? 256
                                                                  : static_cast<std::uint16_t>(1u << planeCount);
    HostMem table = 0;
    if (converted != 0 || (colors != 0 && HostAllocMem(0x1D01, 3u * colors, &table) != 0)) {
        state.SkipWithError("cannot make the raster");
        return;
    }
    for (auto _ : state) {
        (void)HostSeekFile(raster, 0);
        (void)HostSeekFile(output, 0);
        std::uint16_t segments = 0;
        std::uint16_t colorCount = colors;
        std::uint16_t patternCount = 0;
        HostMem patterns = 0;
        if (HostEncodeBitmap(raster, output, 0, ImageWidth(f.header), ImageHeight(f.header),
                             f.header.planes, sampleBits, planeCount, colorKind, &segments, &table,
                             &patterns, &colorCount, &patternCount, rasterLayout) != 0) {
            state.SkipWithError("the encoder failed");
            break;
        }
        if (patterns != 0) (void)HostFreeMem(patterns);
    }
    if (table != 0) (void)HostFreeMem(table);
    (void)HostCloseFile(output);
    (void)HostCloseFile(raster);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.rasterBytes));
}

BENCHMARK_CAPTURE(DecodeRows, photo, Case::Photo);
BENCHMARK_CAPTURE(DecodeRows, flat, Case::Flat);
BENCHMARK_CAPTURE(DecodeRows, noise, Case::Noise);
BENCHMARK_CAPTURE(DecodeRows, text, Case::Text);
BENCHMARK_CAPTURE(DecodeRows, chart, Case::Chart);

BENCHMARK_CAPTURE(Convert, packed8_photo, Case::Photo, &ConvertPackedRows);
BENCHMARK_CAPTURE(Convert, packed8_flat, Case::Flat, &ConvertPackedRows);
BENCHMARK_CAPTURE(Convert, packed8_noise, Case::Noise, &ConvertPackedRows);
BENCHMARK_CAPTURE(Convert, packed4_chart, Case::Packed4, &ConvertPackedRows);
BENCHMARK_CAPTURE(Convert, bilevel_text, Case::Text, &CopyBilevelRows);
BENCHMARK_CAPTURE(Convert, planes_chart, Case::Chart, &CopyPlaneRows);

BENCHMARK_CAPTURE(Encode, photo, Case::Photo, false)->UseRealTime();
BENCHMARK_CAPTURE(Encode, flat, Case::Flat, false)->UseRealTime();
BENCHMARK_CAPTURE(Encode, noise, Case::Noise, false)->UseRealTime();
BENCHMARK_CAPTURE(Encode, text, Case::Text, false)->UseRealTime();
BENCHMARK_CAPTURE(Encode, chart, Case::Chart, false)->UseRealTime();
BENCHMARK_CAPTURE(Encode, photo_alone, Case::Photo, true)->UseRealTime();
BENCHMARK_CAPTURE(Encode, flat_alone, Case::Flat, true)->UseRealTime();
BENCHMARK_CAPTURE(Encode, noise_alone, Case::Noise, true)->UseRealTime();
BENCHMARK_CAPTURE(Encode, text_alone, Case::Text, true)->UseRealTime();
BENCHMARK_CAPTURE(Encode, chart_alone, Case::Chart, true)->UseRealTime();

}  // namespace
