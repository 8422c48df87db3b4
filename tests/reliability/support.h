// What the reliability tests share: PCX files built from fields and rows, a
// private folder per case, the filter's message module, and the counts of
// what an import left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostcore/testing.h"

namespace reltest {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadWhole(const std::string& path);
void WriteWhole(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);
Bytes Concat(std::initializer_list<Bytes> parts);
// n bytes of a fixed pseudo-random sequence.
Bytes Pattern(std::size_t n, std::uint32_t seed);

// The header fields the tests vary; the rest of the 128 bytes are 0.
struct Pcx {
    std::uint8_t manufacturer = 10;
    std::uint8_t version = 5;
    std::uint8_t encoding = 1;
    std::uint8_t bitsPerPixel = 1;
    std::uint16_t xMin = 0;
    std::uint16_t yMin = 0;
    std::uint16_t xMax = 0;
    std::uint16_t yMax = 0;
    std::uint8_t planes = 1;
    std::uint16_t bytesPerLine = 0;
    Bytes colorMap;  // up to 48 bytes; the rest 0
};
Bytes HeaderBytes(const Pcx& pcx);
// A header for width x height pixels from (0, 0).
Pcx Sized(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes, std::uint16_t width,
          std::uint16_t height, std::uint16_t bytesPerLine);
// Every decoded byte as a run of one (two encoded bytes each).
Bytes RunsOfOne(const Bytes& decoded);
// Decoded bytes from 0xC0 up as runs of one, the rest as literals.
Bytes Literal(const Bytes& decoded);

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

// Every case runs with a clean host in a folder of its own, which is also
// $TMPDIR (where raster files go), and ends with nothing left open.
class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Put(const std::string& name, const Bytes& bytes);

    std::string dir_;

private:
    std::string savedTmp_;
    bool hadTmp_ = false;
};

// Names a parameterised case by its `name` field.
struct ByName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

}  // namespace reltest
