// The door to the bitmap encoder: the real one, or a test's script.
#include <new>

#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

using hostcore::detail::Accounted;
using hosttest::Op;

extern "C" {

Status HostEncodeBitmap(HostFile raster, HostFile output, std::uint32_t reserved,
                        std::uint16_t width, std::uint16_t height, std::uint16_t planes,
                        std::uint16_t sampleBits, std::uint16_t planeCount,
                        std::uint16_t colorKind, std::uint16_t* segmentCount,
                        HostMem* colorTable, HostMem* patternTable, std::uint16_t* colorCount,
                        std::uint16_t* patternCount, std::uint16_t layout) {
    // What the log shows of the two in-out values is what came in.
    const std::uint64_t tableIn = colorTable != nullptr ? *colorTable : 0;
    const std::uint64_t countIn = colorCount != nullptr ? *colorCount : 0;
    return Accounted(Op::EncodeBitmap, nullptr, [&] {
        Status s = 0;
        if (segmentCount == nullptr || colorTable == nullptr || patternTable == nullptr ||
            colorCount == nullptr || patternCount == nullptr) {
            s = hostcore::StatusBadArgument;
        } else if (!hostcore::detail::FileIsOpen(raster) || !hostcore::detail::FileIsOpen(output)) {
            hostcore::detail::NoteMisuse();
            s = hostcore::StatusBadHandle;
        } else if (hostcore::detail::EncoderScripted()) {
            s = hostcore::detail::ScriptedEncode(raster, output, reserved, width, height, planes,
                                                 sampleBits, planeCount, colorKind, segmentCount,
                                                 colorTable, patternTable, colorCount,
                                                 patternCount, layout);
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
        return s;
    }, raster, output, reserved, width, height, planes, sampleBits, planeCount, colorKind,
       segmentCount, tableIn, patternTable, countIn, patternCount, layout);
}

}  // extern "C"
