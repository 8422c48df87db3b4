// What the filter's tests share: PCX fixtures built as bytes, files in a
// private folder, and a fixture that checks that nothing was left open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "hostcore/testing.h"
#include "pcx/pcx.h"

namespace ftest {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadWhole(const std::string& path);
void WriteWhole(const std::string& path, const Bytes& bytes);
Bytes Concat(std::initializer_list<Bytes> parts);
std::uint16_t U16(const Bytes& b, std::size_t at);
std::uint32_t U32(const Bytes& b, std::size_t at);

// The fields of a PCX header that the tests vary; the rest are 0.
struct PcxFields {
    std::uint8_t manufacturer = 10;
    std::uint8_t version = 5;
    std::uint8_t encoding = 1;
    std::uint8_t bitsPerPixel = 1;
    std::uint16_t xMin = 0;
    std::uint16_t yMin = 0;
    std::uint16_t xMax = 7;
    std::uint16_t yMax = 0;
    std::uint8_t planes = 1;
    std::uint16_t bytesPerLine = 1;
    // Entry i of the header's colour map is i*3+1, i*3+2, i*3+3 unless given.
    Bytes colorMap;
};
// The 128 bytes of the file header.
Bytes HeaderBytes(const PcxFields& pcx);
// The in-memory header the converters and the record stream take.
PcxHeader HeaderOf(const PcxFields& pcx);
// A header for an image of width x height, first pixel at (0, 0).
PcxFields Image(std::uint8_t version, std::uint8_t bitsPerPixel, std::uint8_t planes,
                 std::uint16_t width, std::uint16_t height, std::uint16_t bytesPerLine);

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

// Run-length encodes decoded bytes as the simplest writer would: bytes from
// 0xC0 up as runs of one, the rest as literals.
Bytes Literal(const Bytes& decoded);

// Names a parameterised case by its `name` field.
struct ByName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

// Reads the whole of an open host file, leaving it at its end.
Bytes HostFileBytes(HostFile file);

// Starts every case with a clean host in a folder of its own (also $TMPDIR,
// where the raster files go) and with the module-wide state emptied; ends it
// by closing what the test opened and checking that nothing else stayed.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes bytes to a file of the folder and returns its path.
    std::string Put(const std::string& name, const Bytes& bytes);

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

    std::string dir_;

private:
    std::vector<HostFile> owned_;
    std::vector<std::string> rasterPaths_;
    std::string savedTmp_;
    bool hadTmp_ = false;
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
