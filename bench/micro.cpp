// Micro-benchmarks on in-memory data, in bytes of decoded output per second,
// so that a change to a hot loop can be judged without the noise of whole
// processes. Pictures are the benchmark kinds of pictures.h, encoded once.
//
//   pcxbench_micro [--benchmark_filter=REGEX] [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "floor_rle.h"
#include "pictures.h"

namespace {

using pcxbench::Kind;

struct EncodedPicture {
    std::vector<std::uint8_t> data;  // the image data, without header or trailer
    std::size_t bytesPerLine = 0;
    std::size_t planeRows = 0;
};

EncodedPicture Encode(Kind kind, std::uint32_t width, std::uint32_t height) {
    EncodedPicture picture;
    const pcxbench::PcxLayout layout = pcxbench::LayoutOf(kind, width);
    picture.bytesPerLine = layout.bytesPerLine;
    picture.planeRows = std::size_t{height} * layout.planes;
    pcxbench::Picture source(kind, width);
    std::vector<std::uint8_t> pixels(width + 8);
    std::vector<std::uint8_t> plane;
    for (std::uint32_t y = 0; y < height; ++y) {
        source.Row(y, pixels.data());
        pcxbench::EncodeScanLine(kind, pixels.data(), width, plane, picture.data);
    }
    return picture;
}

const EncodedPicture& Picture(Kind kind) {
    // 4000 x 1000 pixels: big enough to leave the caches, quick to make.
    static const EncodedPicture photo = Encode(Kind::Photo, 4000, 1000);
    static const EncodedPicture flat = Encode(Kind::Flat, 4000, 1000);
    static const EncodedPicture noise = Encode(Kind::Noise, 4000, 1000);
    static const EncodedPicture text = Encode(Kind::Text, 4000, 1000);
    static const EncodedPicture chart = Encode(Kind::Chart, 4000, 1000);
    switch (kind) {
    case Kind::Photo: return photo;
    case Kind::Flat: return flat;
    case Kind::Noise: return noise;
    case Kind::Text: return text;
    case Kind::Chart: return chart;
    default: break;  // the PNG writer's inputs: not decoded here
    }
    return photo;
}

// The floor's loop over a whole picture: the mark that DecodeRleRow is
// measured against.
void FloorDecode(benchmark::State& state, Kind kind) {
    const EncodedPicture& picture = Picture(kind);
    std::vector<std::uint8_t> row(picture.bytesPerLine);
    for (auto _ : state) {
        const std::uint8_t* p = picture.data.data();
        const std::uint8_t* end = p + picture.data.size();
        pcxfloor::Carry carry;
        for (std::size_t r = 0; r < picture.planeRows; ++r) {
            const std::size_t produced = pcxfloor::TakeCarry(row.data(), row.size(), carry);
            pcxfloor::DecodeSpan(p, end, row.data(), produced, row.size(), carry);
            benchmark::DoNotOptimize(row.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(picture.planeRows * picture.bytesPerLine));
}

BENCHMARK_CAPTURE(FloorDecode, photo, Kind::Photo);
BENCHMARK_CAPTURE(FloorDecode, flat, Kind::Flat);
BENCHMARK_CAPTURE(FloorDecode, noise, Kind::Noise);
BENCHMARK_CAPTURE(FloorDecode, text, Kind::Text);
BENCHMARK_CAPTURE(FloorDecode, chart, Kind::Chart);

// The filter's own loops, DecodeRleRow and the converters over the same
// pictures, are in micro_filter.cpp, in the same unit, so that the columns
// compare directly.

}  // namespace

BENCHMARK_MAIN();
