// What the filter's tests add to the shared support: the filter's own view
// of a header, host files read back, and a fixture that checks that nothing
// was left open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "host_case.h"
#include "hostcore/testing.h"
#include "pcx/pcx.h"
#include "pcxtest.h"

namespace ftest {

using pcxtest::ByName;
using pcxtest::Bytes;
using pcxtest::Concat;
using pcxtest::HeaderBytes;
using pcxtest::Image;
using pcxtest::Literal;
using pcxtest::PcxFields;
using pcxtest::ReadWhole;
using pcxtest::U16;
using pcxtest::U32;
using pcxtest::WriteWhole;

// The in-memory header the converters and the record stream take.
PcxHeader HeaderOf(const PcxFields& pcx);

// ---- Every accepted kind of image, one table --------------------------------
// What each kind comes to: the planes the header is left with, the raster the
// converter writes (told apart by its size), the colour table and where it
// comes from; and how the record stream describes the raster to the encoder
// (its arguments 7, 8, 9 and 15) and in the bitmap header. Every case is
// LayoutWidth x LayoutHeight pixels (odd, so that every converter's raster
// size differs) in lines of LayoutBytesPerLine bytes.
inline constexpr std::uint16_t LayoutWidth = 11;
inline constexpr std::uint16_t LayoutHeight = 2;
inline constexpr std::uint16_t LayoutBytesPerLine = 8;

enum class TableSource { None, Header, End };

struct LayoutCase {
    const char* name;
    std::uint8_t version;
    std::uint8_t bitsPerPixel;
    std::uint8_t planesInFile;
    std::uint8_t planesAfter;
    std::size_t rasterBytes;
    std::uint16_t colorCount;
    TableSource source;
    std::uint16_t sampleBits;  // encoder argument 7
    std::uint16_t planeCount;  // encoder argument 8
    std::uint16_t colorKind;   // encoder argument 9
    std::uint16_t layout;      // encoder argument 15
    std::uint16_t pixelBits;   // and sampleBits, of the bitmap header
};
extern const LayoutCase LayoutCases[23];
void PrintTo(const LayoutCase& c, std::ostream* os);

PcxFields LayoutFields(const LayoutCase& c);
// The decoded bytes of every encoded line (planes one after another), all
// below 0xC0, so that each is stored as itself.
Bytes LayoutLines(const LayoutCase& c);
// The colour table behind the image data of a case whose table is there.
Bytes LayoutEndTable(const LayoutCase& c);
// The whole file: header, lines, and a table at the end after a byte that
// is not looked at.
Bytes LayoutFile(const LayoutCase& c);

// Reads the whole of an open host file, leaving it at its end.
Bytes HostFileBytes(HostFile file);

// Starts every case as a HostCase and with the module-wide state emptied;
// ends it by closing what the test opened and checking that nothing else
// stayed.
class FilterTest : public pcxtest::HostCase {
protected:
    void SetUp() override;
    void TearDown() override;

    // An input file holding bytes, open for reading, with the decode cursor
    // set up as DecodePcxToRaster leaves it: at offset 128 when the bytes are
    // longer than a header, else at 0.
    HostFile OpenInput(const Bytes& bytes);
    // A fresh temporary raster file, open for writing and reading.
    HostFile OpenRaster();
    // Handles the test opened itself; closed before the checks of TearDown.
    void Own(HostFile file) { owned_.push_back(file); }
    void CloseOwned();

    // Sets up ColorTable with a block of these entries, unlocked.
    void GiveColorTable(const Bytes& entries);
    // Frees ColorTable's block, as the end of an import does, and empties it.
    void FreeColorTable();
    // The contents of a live host block.
    static Bytes BlockBytes(HostMem handle, std::size_t size);

private:
    std::vector<HostFile> owned_;
    std::vector<std::string> rasterPaths_;
};

// Parameterised cases print as their name. In the unnamed namespace, which
// is the one the test files declare their cases in, so that lookup finds it.
namespace {
template <class T>
    requires requires(const T& t) { t.name; }
void PrintTo(const T& value, std::ostream* os) {
    *os << value.name;
}
}  // namespace

}  // namespace ftest
