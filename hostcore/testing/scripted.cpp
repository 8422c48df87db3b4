// The scripted bitmap encoder: stands in for the real one while a test has
// set a script, records what it was given and answers as told.
#include <cstring>
#include <optional>
#include <vector>

#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {
namespace {

std::optional<hosttest::EncoderScript> script;
std::vector<hosttest::EncodeArgs> encoderCalls;

// A new block holding bytes, or handle 0 when there are none.
Status BlockOf(const std::vector<std::uint8_t>& bytes, std::uint16_t tag, HostMem* handle) {
    *handle = 0;
    if (bytes.empty()) return 0;
    HostMem h = 0;
    const auto size = static_cast<std::uint32_t>(bytes.size());
    if (const Status s = internal::AllocBlock(tag, size, &h); s != 0) return s;
    std::memcpy(internal::BlockAddress(h, nullptr), bytes.data(), bytes.size());
    *handle = h;
    return 0;
}

// The raster from its position to its end, read around the filter's view of
// the file: its position is the same afterwards.
std::vector<std::uint8_t> RasterBytes(HostFile raster) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    if (internal::Position(raster, &start) != 0 || internal::Size(raster, &size) != 0 ||
        start >= size)
        return bytes;
    bytes.resize(size - start);
    std::uint32_t got = 0;
    (void)internal::ReadSome(raster, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got);
    bytes.resize(got);
    (void)internal::Seek(raster, start);
    return bytes;
}

// Tags of the blocks a scripted encoder hands back (the real encoder picks its own).
constexpr std::uint16_t ScriptColorTag = 0x1E01;
constexpr std::uint16_t ScriptPatternTag = 0x1E02;

Status Scripted(const hosttest::EncoderScript& sc, HostFile raster, HostFile output,
                std::uint32_t reserved, std::uint16_t width, std::uint16_t height,
                std::uint16_t planes, std::uint16_t sampleBits, std::uint16_t planeCount,
                std::uint16_t colorKind, std::uint16_t* segmentCount, HostMem* colorTable,
                HostMem* patternTable, std::uint16_t* colorCount, std::uint16_t* patternCount,
                std::uint16_t layout) {
    hosttest::EncodeArgs a;
    a.raster = raster;
    a.output = output;
    a.reserved = reserved;
    a.width = width;
    a.height = height;
    a.planes = planes;
    a.sampleBits = sampleBits;
    a.planeCount = planeCount;
    a.colorKind = colorKind;
    a.colorTableIn = *colorTable;
    a.colorCountIn = *colorCount;
    a.layout = layout;
    a.raster_bytes = RasterBytes(raster);
    encoderCalls.push_back(std::move(a));

    if (sc.status != 0) return sc.status;
    if (!sc.records.empty()) {
        const Status s =
            internal::Write(output, sc.records.data(), static_cast<std::uint32_t>(sc.records.size()));
        if (s != 0) return s;
    }
    *segmentCount = sc.segmentCount;
    if (sc.replaceColorTable) {
        HostMem fresh = 0;
        if (const Status s = BlockOf(sc.colorTable, ScriptColorTag, &fresh); s != 0) return s;
        // The filter frees only the table it gets back, so the one replaced goes here.
        if (*colorTable != 0) (void)internal::FreeBlock(*colorTable);
        *colorTable = fresh;
    }
    if (!sc.keepColorCount) *colorCount = sc.colorCount;
    HostMem pattern = 0;
    if (const Status s = BlockOf(sc.patternTable, ScriptPatternTag, &pattern); s != 0) return s;
    *patternTable = pattern;
    *patternCount = sc.patternCount;
    return 0;
}

}  // namespace

namespace detail {
void ResetEncoderScript() {
    script.reset();
    encoderCalls.clear();
}

bool EncoderScripted() { return script.has_value(); }

Status ScriptedEncode(HostFile raster, HostFile output, std::uint32_t reserved,
                      std::uint16_t width, std::uint16_t height, std::uint16_t planes,
                      std::uint16_t sampleBits, std::uint16_t planeCount,
                      std::uint16_t colorKind, std::uint16_t* segmentCount,
                      HostMem* colorTable, HostMem* patternTable, std::uint16_t* colorCount,
                      std::uint16_t* patternCount, std::uint16_t layout) {
    return Scripted(*script, raster, output, reserved, width, height, planes, sampleBits,
                    planeCount, colorKind, segmentCount, colorTable, patternTable, colorCount,
                    patternCount, layout);
}
}  // namespace detail

}  // namespace hostcore

namespace hosttest {
void ScriptEncoder(const EncoderScript& s) { hostcore::script = s; }
const std::vector<EncodeArgs>& EncoderCalls() { return hostcore::encoderCalls; }
}  // namespace hosttest
