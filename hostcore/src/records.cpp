// Record writing and the door to the bitmap encoder: the real one, or a
// test's script that records what it was given and answers as told.
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {
namespace {

using hosttest::Op;

// The stored form of each structure is its fields little-endian, without
// gaps, which is also how the caller lays it out in memory:
//   166: u16 signature, u32 length, 22 bytes                        = 28
//   162: u16, u32, u16 reserved1, u16 reserved2, 12 bytes, 8 x u16   = 38
//   164, 165: u16 signature, u32 length                              = 6
std::uint32_t StoredSize(std::uint16_t typeCode) {
    switch (typeCode) {
        case HostRecordGraphic: return 2 + 4 + 22;
        case HostRecordBitmapHeader: return 2 + 4 + 2 + 2 + 12 + 8 * 2;
        case HostRecordColorTable:
        case HostRecordPatternTable: return 2 + 4;
        default: return 0;
    }
}

Status WriteRecords(HostFile file, std::uint16_t typeCode, const void* record,
                    std::uint16_t count) {
    const std::uint32_t size = StoredSize(typeCode);
    if (size == 0) return StatusUnknownRecordType;
    if (!detail::FileIsOpen(file)) {
        detail::NoteMisuse();
        return StatusBadHandle;
    }
    if (count == 0) return 0;
    if (record == nullptr) return StatusBadArgument;
    // One write for all of them: a refused write leaves the file as it was.
    return internal::Write(file, record, size * count);
}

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
}  // namespace detail

}  // namespace hostcore

namespace hosttest {
void ScriptEncoder(const EncoderScript& s) { hostcore::script = s; }
const std::vector<EncodeArgs>& EncoderCalls() { return hostcore::encoderCalls; }
}  // namespace hosttest

using hostcore::detail::Enter;
using hostcore::detail::Logging;
using hostcore::detail::Ptr;
using hostcore::detail::Record;
using hosttest::Op;

extern "C" {

Status HostWriteRecord(HostFile file, std::uint16_t typeCode, const void* record,
                       std::uint16_t count) {
    Status s = Enter(Op::WriteRecord);
    if (s == 0) s = hostcore::WriteRecords(file, typeCode, record, count);
    if (Logging()) Record(Op::WriteRecord, {file, typeCode, Ptr(record), count}, nullptr, s);
    return s;
}

Status HostEncodeBitmap(HostFile raster, HostFile output, std::uint32_t reserved,
                        std::uint16_t width, std::uint16_t height, std::uint16_t planes,
                        std::uint16_t sampleBits, std::uint16_t planeCount,
                        std::uint16_t colorKind, std::uint16_t* segmentCount,
                        HostMem* colorTable, HostMem* patternTable, std::uint16_t* colorCount,
                        std::uint16_t* patternCount, std::uint16_t layout) {
    Status s = Enter(Op::EncodeBitmap);
    // What the log shows of the two in-out values is what came in.
    const std::uint64_t tableIn = colorTable != nullptr ? *colorTable : 0;
    const std::uint64_t countIn = colorCount != nullptr ? *colorCount : 0;
    if (s == 0) {
        if (segmentCount == nullptr || colorTable == nullptr || patternTable == nullptr ||
            colorCount == nullptr || patternCount == nullptr) {
            s = hostcore::StatusBadArgument;
        } else if (!hostcore::detail::FileIsOpen(raster) || !hostcore::detail::FileIsOpen(output)) {
            hostcore::detail::NoteMisuse();
            s = hostcore::StatusBadHandle;
        } else if (hostcore::script) {
            s = hostcore::Scripted(*hostcore::script, raster, output, reserved, width, height,
                                   planes, sampleBits, planeCount, colorKind, segmentCount,
                                   colorTable, patternTable, colorCount, patternCount, layout);
        } else {
            // A filter is built without exceptions: running out of memory in
            // here must come back to it as a status.
            try {
                s = hostcore::EncodeBitmap(raster, output, reserved, width, height, planes,
                                           sampleBits, planeCount, colorKind, segmentCount,
                                           colorTable, patternTable, colorCount, patternCount,
                                           layout);
            } catch (const std::bad_alloc&) {
                s = hostcore::StatusOutOfMemory;
            }
        }
        // The caller ignores what closing the record file returns, so a write
        // of the encoder's records that fails must fail the encoder.
        if (s == 0) s = hostcore::detail::FlushFile(output);
    }
    if (Logging())
        Record(Op::EncodeBitmap,
               {raster, output, reserved, width, height, planes, sampleBits, planeCount,
                colorKind, Ptr(segmentCount), tableIn, Ptr(patternTable), countIn,
                Ptr(patternCount), layout},
               nullptr, s);
    return s;
}

}  // extern "C"
