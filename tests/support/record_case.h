// The bitmap encoder run on a raster of bytes, record files assembled around
// it as the filter lays one out, and pictures read back through the record
// reader: for the tests of the encoder, of the reader and of the application.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_case.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "pcxtest.h"

namespace pcxtest {

// The format arguments of one HostEncodeBitmap call and the table it gets.
struct Format {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t sampleBits = 1;  // argument 7
    std::uint16_t planeCount = 1;  // argument 8
    std::uint16_t colorKind = 1;   // argument 9
    std::uint16_t layout = 1;      // argument 15
    Bytes colors;                  // 3 bytes an entry; none: handle 0
    std::uint16_t colorCount = 0xFFFF;  // passed in; 0xFFFF: the entries of colors
};
Format Bilevel(std::uint16_t width, std::uint16_t height);
Format Chunky(std::uint16_t width, std::uint16_t height, Bytes colors);
Format Planar(std::uint16_t width, std::uint16_t height, std::uint16_t planes, Bytes colors);
// n entries of distinct colours.
Bytes Colors(std::size_t n);

// What one encoder call returned and wrote.
struct Encoded {
    Status status = 0;
    std::uint16_t segmentCount = 0;
    bool colorHandleKept = false;  // the table handle that came back is the one passed in
    bool colorHandleNew = false;   // a table handle came back where none went in
    Bytes colors;                  // the entries of the table that came back
    std::uint16_t colorCount = 0;
    bool patternHandle = false;
    Bytes patterns;
    std::uint16_t patternCount = 0;
    Bytes output;                  // what the encoder wrote after the prefix
};
// Runs the real encoder on a raster file holding raster, writing into an
// output file that already holds `prefix` bytes. Every file and block is
// released again.
Encoded Encode(const Format& format, const Bytes& raster, std::uint32_t prefix = 0);

// A record file of pictures, assembled byte by byte around the encoder's
// output as the filter lays one out.
struct PictureInput {
    Format format;
    Bytes raster;
};
Bytes RecordFile(const std::vector<PictureInput>& pictures);

// One item of the file at path (kind, offset, signature, length), all of them.
std::vector<hostcore::records::Item> ItemsOf(const std::string& path,
                                             hostcore::records::ReadError* error);

// The colour index of pixel x of a stored row.
std::uint32_t IndexAt(const Bytes& row, std::uint16_t width, std::uint8_t planes,
                      std::uint8_t bits, std::uint32_t x);
// Every pixel's colour index, row by row, of picture n (from 0) of the file.
struct Decoded {
    bool ok = false;
    hostcore::records::ReadError error;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t planes = 0;
    std::uint8_t bits = 0;
    std::vector<std::uint32_t> indices;
    Bytes colors;
};
Decoded DecodePicture(const std::string& path, std::size_t n);

// Shows a parameterised case by its `name` field in failure messages (bring
// it into the cases' namespace with a using-declaration).
template <class T>
    requires requires(const T& t) { std::string(t.name); }
void PrintTo(const T& value, std::ostream* os) {
    *os << value.name;
}

// Every case runs as a HostCase and ends with nothing left open.
class RecordCase : public HostCase {
protected:
    void TearDown() override;
};

}  // namespace pcxtest
