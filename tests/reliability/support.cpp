/*
 * Builds the PCX headers the reliability tests import, and brackets each case with a reset of the
 * filter's globals before it and a check of the host's counters after it.
 */
#include "support.h"

#include <ostream>

#include "entry/entry.h"
#include "hostcore/hostcore.h"
#include "pcx/pcx.h"

namespace reltest {

Pcx Sized(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes, std::uint16_t width,
          std::uint16_t height, std::uint16_t bytesPerLine) {
    Pcx pcx = pcxtest::Image(version, bitsPerPixel, planes, width, height, bytesPerLine);
    pcx.rampMap = false;
    return pcx;
}

HostModule FilterMessages() {
    // The static registers on the first call only; later calls return the same module.
    static const HostModule module = hostcore::RegisterStringModule(&ModuleStringTable);
    return module;
}

Leftovers Left() {
    // Positional, in the field order of Leftovers: all are the same type, so a swap would still
    // compile.
    return {hosttest::OpenFiles(), hosttest::LiveBlocks(), hosttest::LockedBlocks(),
            hosttest::Misuses(), hosttest::TempFilesOnDisk()};
}

bool operator==(const Leftovers& a, const Leftovers& b) {
    // A field left out here would escape the check in TearDown.
    return a.openFiles == b.openFiles && a.liveBlocks == b.liveBlocks &&
           a.lockedBlocks == b.lockedBlocks && a.misuses == b.misuses && a.tempFiles == b.tempFiles;
}

void PrintTo(const Leftovers& l, std::ostream* os) {
    *os << "{files " << l.openFiles << ", blocks " << l.liveBlocks << ", locked " << l.lockedBlocks
        << ", misuses " << l.misuses << ", temp files " << l.tempFiles << "}";
}

void ReliabilityTest::SetUp() {
    HostCase::SetUp();
    DecodeCursor = InputCursor{};
    ColorTable = ColorTableBlock{};
}

void ReliabilityTest::TearDown() {
    // EXPECT, not ASSERT, which would return before the base class's TearDown.
    EXPECT_EQ(Left(), Leftovers{});
    HostCase::TearDown();
}

}  // namespace reltest
