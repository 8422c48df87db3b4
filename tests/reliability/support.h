// What the reliability tests add to the shared support: the filter's message
// module and the counts of what an import left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_case.h"
#include "hostcore/testing.h"
#include "pcxtest.h"

namespace reltest {

using pcxtest::ByName;
using pcxtest::Bytes;
using pcxtest::Concat;
using pcxtest::FileSizeLimit;
using pcxtest::Exists;
using pcxtest::HeaderBytes;
using pcxtest::Literal;
using pcxtest::Pattern;
using pcxtest::ReadWhole;
using pcxtest::RunsOfOne;
using pcxtest::WriteWhole;

using Pcx = pcxtest::PcxFields;
// A header for width x height pixels from (0, 0), its colour map all 0 but
// for the bytes a case gives.
Pcx Sized(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes, std::uint16_t width,
          std::uint16_t height, std::uint16_t bytesPerLine);

// The filter's own texts, registered as a message module once.
HostModule FilterMessages();

// What the host still holds after an import.
struct Leftovers {
    std::uint32_t openFiles = 0;
    std::uint32_t liveBlocks = 0;
    std::uint32_t lockedBlocks = 0;
    std::uint32_t misuses = 0;
    std::uint32_t tempFiles = 0;
};
Leftovers Left();
bool operator==(const Leftovers& a, const Leftovers& b);
void PrintTo(const Leftovers& l, std::ostream* os);

// Every case runs as a HostCase, with the filter's module-wide state
// emptied, and ends with nothing left open.
class ReliabilityTest : public pcxtest::HostCase {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace reltest
