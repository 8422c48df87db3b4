// Inputs of the kinds that broke PCX readers elsewhere, each with the outcome
// it must have: a status, or a picture defined pixel by pixel. Then the same
// for record files: the reader and the renderer on files that lie.
#include <functional>

#include "entry/entry.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "pipeline/render.h"
#include "support.h"

namespace reltest {
namespace {

using namespace hostcore::records;

// ---- Hostile PCX files ----------------------------------------------------

// A picture as the reader gives it back: planes of bits, stored rows of
// planes one after another. Rows past the listed ones repeat `rest` (empty:
// no rows past them).
struct Picture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t planes = 1;
    std::uint8_t bits = 1;
    std::vector<Bytes> rows;
    Bytes rest;
};

struct HostileCase {
    const char* name;
    Bytes file;
    Status status;  // as ImportPCX returns it; 0: the picture below
    Picture picture;
};

Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
Bytes Repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes Table(std::size_t entries) { return Concat({{0x0C}, Pattern(3 * entries, 11)}); }
// Runs of 63 (and one shorter) that decode to n bytes of v.
Bytes Runs(std::size_t n, std::uint8_t v) {
    Bytes out;
    for (; n >= 63; n -= 63) out.insert(out.end(), {0xFF, v});
    if (n > 0) out.insert(out.end(), {static_cast<std::uint8_t>(0xC0 | n), v});
    return out;
}
Bytes Header(const Pcx& pcx) { return HeaderBytes(pcx); }
Bytes Prefix(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}
Pcx Wrapped(Pcx pcx, std::uint16_t xMin, std::uint16_t xMax, std::uint16_t yMin, std::uint16_t yMax) {
    pcx.xMin = xMin;
    pcx.xMax = xMax;
    pcx.yMin = yMin;
    pcx.yMax = yMax;
    return pcx;
}
Pcx Packed4(std::uint16_t width, std::uint16_t height, std::uint16_t bytesPerLine) {
    Pcx pcx = Sized(5, 4, 1, width, height, bytesPerLine);
    for (std::uint8_t i = 0; i < 48; ++i) pcx.colorMap.push_back(i);
    return pcx;
}

// 14 planes of one bit, 65535 pixels wide: plane p is all ones when p is even.
Bytes FourteenPlanes() {
    Bytes data;
    for (int p = 0; p < 14; ++p) data = Concat({data, Runs(8192, p % 2 == 0 ? 0xFF : 0x00)});
    return Concat({Header(Sized(5, 1, 14, 65535, 1, 8192)), data, Table(16384)});
}
Bytes FourteenPlanesRow() {
    Bytes row;
    for (int p = 0; p < 14; ++p) row = Concat({row, Repeat(8192, p % 2 == 0 ? 0xFF : 0x00)});
    return row;
}

std::vector<HostileCase> HostileCases() {
    const Status shortRead = hostcore::StatusFileShortRead;
    const Status missingMap = StatusMissingColorMap | StatusReported;
    return {
        // bytesPerLine 0: nothing is ever decoded, every row keeps the zeroed buffer.
        {"BytesPerLineZeroBilevel", Concat({Header(Sized(5, 1, 1, 16, 2, 0)), {0x55, 0x66}}), 0,
         {16, 2, 1, 1, {}, Zeros(2)}},
        {"BytesPerLineZeroPacked", Concat({Header(Sized(5, 8, 1, 3, 2, 0)), {0x55}, Table(256)}), 0,
         {3, 2, 1, 8, {}, Zeros(3)}},
        {"BytesPerLineZeroPlanes", Concat({Header(Sized(5, 1, 4, 8, 2, 0)), {0x55}}), 0,
         {8, 2, 4, 1, {}, Zeros(4)}},
        // Smaller than the row: the rest of each row stays 0.
        {"BytesPerLineShortBilevel",
         Concat({Header(Sized(5, 1, 1, 32, 2, 2)), Literal({0xF0, 0x0F, 0xAA, 0x55})}), 0,
         {32, 2, 1, 1, {{0xF0, 0x0F, 0, 0}, {0xAA, 0x55, 0, 0}}, {}}},
        {"BytesPerLineShortPlanes",
         Concat({Header(Sized(5, 1, 2, 32, 1, 2)), Literal({0x12, 0x34, 0x56, 0x78})}), 0,
         {32, 1, 2, 1, {{0x12, 0x34, 0, 0, 0x56, 0x78, 0, 0}}, {}}},
        {"BytesPerLineShortPacked", Concat({Header(Packed4(8, 1, 2)), {0x12, 0x34}}), 0,
         {8, 1, 1, 8, {{1, 2, 3, 4, 0, 0, 0, 0}}, {}}},
        // 65535: the first row takes all the data; a bilevel image then ends
        // and the encoder fills its rows with 0, a packed one repeats its row.
        {"BytesPerLineHugeBilevel",
         Concat({Header(Sized(5, 1, 1, 8, 3, 65535)), Literal({0x81, 0x42, 0x24})}), 0,
         {8, 3, 1, 1, {{0x81}}, Zeros(1)}},
        {"BytesPerLineHugePacked",
         Concat({Header(Sized(5, 8, 1, 4, 2, 65535)), {1, 2, 3, 4, 5}, Concat({{0x0C}, Zeros(768)})}), 0,
         {4, 2, 1, 8, {}, {1, 2, 3, 4}}},
        // Edges that wrap: xMax + 1 == xMin is width 0, yMax < yMin a huge height.
        {"WidthWrapsToZero", Concat({Header(Wrapped(Sized(5, 1, 1, 1, 1, 2), 10, 9, 0, 1)), Zeros(4)}), 0,
         {0, 2, 1, 1, {}, {}}},
        {"HeightWrapsToZero", Concat({Header(Wrapped(Sized(5, 1, 1, 1, 1, 2), 0, 15, 1, 0)), Zeros(4)}), 0,
         {16, 0, 1, 1, {}, {}}},
        {"WidthWrapsTo65535", Concat({Header(Wrapped(Sized(5, 1, 1, 1, 1, 2), 2, 0, 0, 0)), {0x2A, 0x3B}}),
         0, {65535, 1, 1, 1, {Concat({{0x2A, 0x3B}, Zeros(8190)})}, {}}},
        {"HeightWrapsTo65535",
         Concat({Header(Wrapped(Sized(5, 1, 1, 1, 1, 2), 0, 15, 3, 1)), Literal({0x12, 0x34, 0x56, 0x78})}),
         0, {16, 65535, 1, 1, {{0x12, 0x34}, {0x56, 0x78}}, Zeros(2)}},
        {"Width65535Packed", Concat({Header(Sized(5, 8, 1, 65535, 1, 65535)), Runs(65535, 0x11), Table(256)}),
         0, {65535, 1, 1, 8, {Repeat(65535, 0x11)}, {}}},
        {"FourteenPlanesFullWidth", FourteenPlanes(), 0, {65535, 1, 14, 1, {FourteenPlanesRow()}, {}}},
        // A table the file is too short to hold.
        {"ColorTableLongerThanFile", Concat({Header(Sized(5, 8, 1, 4, 1, 4)), Literal({1, 2, 3, 4})}),
         missingMap, {}},
        {"FourteenPlaneTableLongerThanFile", Concat({Header(Sized(5, 1, 14, 8, 1, 1)), Zeros(1000)}),
         missingMap, {}},
        // Headers cut short, and no file at all.
        {"EmptyFile", {}, shortRead, {}},
        {"OneByte", {0x0A}, shortRead, {}},
        {"HeaderCutAt70", Prefix(Header(Sized(5, 1, 1, 8, 1, 1)), 70), shortRead, {}},
        {"HeaderCutAt127", Prefix(Header(Sized(5, 1, 1, 8, 1, 1)), 127), shortRead, {}},
        // Exactly the header: no image data.
        {"ExactlyTheHeaderBilevel", Header(Sized(5, 1, 1, 8, 4, 1)), 0, {8, 4, 1, 1, {}, Zeros(1)}},
        {"ExactlyTheHeaderPacked", Header(Packed4(4, 2, 2)), 0, {4, 2, 1, 8, {}, Zeros(4)}},
        {"ExactlyTheHeaderPlanes", Header(Sized(3, 1, 4, 8, 2, 1)), 0, {8, 2, 4, 1, {}, Zeros(4)}},
        {"ExactlyTheHeaderWithTableAtTheEnd", Header(Sized(5, 8, 1, 4, 2, 4)), missingMap, {}},
        // The data ends inside a run: a marker without its value is left
        // unread, and a run longer than the image is cut.
        {"MarkerWithoutValue", Concat({Header(Packed4(8, 2, 4)), {0x12, 0x34, 0xC5}}), 0,
         {8, 2, 1, 8, {}, {1, 2, 3, 4, 0, 0, 0, 0}}},
        {"RunLongerThanTheImage", Concat({Header(Sized(5, 1, 1, 16, 1, 2)), {0xC5, 0xAA}}), 0,
         {16, 1, 1, 1, {{0xAA, 0xAA}}, {}}},
        // Zero-length runs: a window of them produces nothing; a marker that
        // ends a full window is read with the next row.
        {"WindowOfZeroLengthRuns", Concat({Header(Sized(5, 1, 1, 16, 2, 2)), {0xC0, 0x00, 0xC0, 0x00, 0x12, 0x34}}),
         0, {16, 2, 1, 1, {{0, 0}, {0x12, 0x34}}, {}}},
        {"MarkerEndsAFullWindow", Concat({Header(Sized(5, 1, 1, 16, 2, 2)), {0xC0, 0x00, 0x01, 0xC3, 0x77, 0x88}}),
         0, {16, 2, 1, 1, {{0x01, 0x00}, {0x77, 0x77}}, {}}},
        {"OnlyZeroLengthRuns", Concat({Header(Sized(5, 1, 1, 16, 3, 2)), Bytes(40, 0xC0)}), 0,
         {16, 3, 1, 1, {}, Zeros(2)}},
        // One run across the planes of a scan line and into the next.
        {"RunAcrossPlanesAndLines", Concat({Header(Sized(3, 1, 4, 16, 2, 2)), {0xCF, 0xAA, 0x55}}), 0,
         {16, 2, 4, 1, {Repeat(8, 0xAA), Concat({Repeat(7, 0xAA), {0x55}})}, {}}},
        // Refused headers.
        {"FifteenPlanes", Concat({Header(Sized(5, 1, 15, 8, 1, 1)), Zeros(8)}),
         StatusUnsupportedFormat | StatusReported, {}},
        {"ThreePlanesOfEightBits", Concat({Header(Sized(5, 8, 3, 8, 1, 8)), Zeros(24)}),
         StatusUnsupportedFormat | StatusReported, {}},
        {"VersionFour", Concat({Header(Sized(4, 1, 1, 8, 1, 1)), Zeros(8)}),
         StatusUnsupportedVersion | StatusReported, {}},
        {"NotPcx", Concat({Header([] { Pcx p = Sized(5, 1, 1, 8, 1, 1); p.manufacturer = 0x89; return p; }()), Zeros(8)}),
         StatusInvalidFile | StatusReported, {}},
    };
}

class HostileTest : public ReliabilityTest, public ::testing::WithParamInterface<HostileCase> {};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// The colour index of pixel x of a stored row.
std::uint32_t IndexAt(const Bytes& row, std::uint16_t width, std::uint8_t planes, std::uint8_t bits,
                      std::uint32_t x) {
    const std::size_t planeRow = (std::size_t{width} * bits + 7) / 8;
    std::uint32_t index = 0;
    for (std::uint32_t p = 0; p < planes; ++p) {
        const std::size_t bit = std::size_t{x} * bits;
        const std::uint8_t byte = row.at(p * planeRow + bit / 8);
        const unsigned value = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        index |= value << (p * bits);
    }
    return index;
}

TEST_P(HostileTest, HasItsOutcome) {
    const HostileCase& c = GetParam();
    const std::string input = Put("hostile.pcx", c.file);
    const std::string record = Path("out.rec");
    hosttest::CaptureDisplay();
    const Status status = ImportPCX(record.c_str(), 1, FilterMessages(), 0, input.c_str());
    ASSERT_EQ(status, c.status);
    if (c.status != 0) {
        EXPECT_FALSE(Exists(record));
        // Only the filter's own failures show a text.
        const bool reported = (c.status & StatusReported) != 0;
        ASSERT_FALSE(hosttest::Displayed().empty());
        EXPECT_EQ(hosttest::Displayed().back().level, reported ? 0 : 6);
        return;
    }

    std::vector<hostcore::records::Picture> pictures;
    ReadError error;
    ASSERT_TRUE(ReadPictures(record.c_str(), &pictures, &error)) << error.text;
    ASSERT_EQ(pictures.size(), 1u);
    const BitmapHeader& h = pictures[0].header;
    const Picture& want = c.picture;
    EXPECT_EQ(h.width, want.width);
    ASSERT_EQ(h.height, want.height);
    PictureRows rows;
    ASSERT_TRUE(rows.Open(record.c_str(), pictures[0], &error)) << error.text;
    if (want.width == 0 || want.height == 0) {
        EXPECT_TRUE(pictures[0].segments.empty());
        return;
    }
    EXPECT_EQ(rows.Planes(), want.planes);
    EXPECT_EQ(rows.BitsPerPlane(), want.bits);
    Bytes row(static_cast<std::size_t>(rows.RowBytes()));
    for (std::uint32_t y = 0; y < want.height; ++y) {
        ASSERT_TRUE(rows.Next(row.data(), &error)) << "row " << y << ": " << error.text;
        const Bytes& expected = y < want.rows.size() ? want.rows[y] : want.rest;
        ASSERT_FALSE(expected.empty()) << "row " << y << " is not in the table";
        for (std::uint32_t x = 0; x < want.width; ++x) {
            const std::uint32_t got = IndexAt(row, want.width, want.planes, want.bits, x);
            const std::uint32_t wanted = IndexAt(expected, want.width, want.planes, want.bits, x);
            if (got != wanted) {
                ADD_FAILURE() << "pixel " << x << " of row " << y << " is " << got << ", not " << wanted;
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pcx, HostileTest, ::testing::ValuesIn(HostileCases()), ByName{});

// ---- Hostile record files ---------------------------------------------------

// Changes one valid record file; the offsets are the records' own.
struct Offsets {
    std::size_t graphic = 0, header = 0, segment = 0, colors = 0, patterns = 0, end = 0;
};
using Change = std::function<void(Bytes&, const Offsets&)>;

struct RecordCase {
    const char* name;
    Change change;
    Status status;
    // What render says, where it is not status: a file cut short between
    // records ends in a partial picture, which the reader of pictures
    // takes apart from damage.
    Status renderStatus = 0;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    Put16(b, at, static_cast<std::uint16_t>(v));
    Put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
Change CutAt(std::size_t Offsets::*record, std::size_t plus) {
    return [=](Bytes& b, const Offsets& o) { b.resize(o.*record + plus); };
}
Change Length(std::size_t Offsets::*record, std::uint32_t length) {
    return [=](Bytes& b, const Offsets& o) { Put32(b, o.*record + 2, length); };
}
Change Field16(std::size_t Offsets::*record, std::size_t at, std::uint16_t value) {
    return [=](Bytes& b, const Offsets& o) { Put16(b, o.*record + at, value); };
}

const RecordCase RecordCases[] = {
    {"CutInTheLeadingWord", [](Bytes& b, const Offsets&) { b.resize(1); }, hostcore::StatusRecordTruncated},
    {"CutInTheGraphicRecord", CutAt(&Offsets::graphic, 10), hostcore::StatusRecordTruncated},
    {"CutInTheBitmapHeader", CutAt(&Offsets::header, 37), hostcore::StatusRecordTruncated},
    {"CutInASegmentHeader", CutAt(&Offsets::segment, 9), hostcore::StatusRecordTruncated},
    {"CutInASegmentsRows", CutAt(&Offsets::segment, 15), hostcore::StatusRecordTruncated},
    {"CutInTheColourTable", CutAt(&Offsets::colors, 8), hostcore::StatusRecordTruncated},
    {"CutInThePatternTable", CutAt(&Offsets::patterns, 30), hostcore::StatusRecordTruncated},
    {"CutAfterTheBitmapHeader", CutAt(&Offsets::segment, 0), hostcore::StatusRecordCorrupt,
     hostcore::StatusRecordTruncated},
    {"SegmentLengthPastTheEnd", Length(&Offsets::segment, 0xFFFFFFFF), hostcore::StatusRecordTruncated},
    {"ColourTableLengthPastTheEnd", Length(&Offsets::colors, 0x7FFFFFFE), hostcore::StatusRecordTruncated},
    {"SegmentLengthBelowItsHeader", Length(&Offsets::segment, 13), hostcore::StatusRecordCorrupt},
    {"TableLengthBelowItsHeader", Length(&Offsets::patterns, 5), hostcore::StatusRecordCorrupt},
    {"LengthZero", Length(&Offsets::segment, 0), hostcore::StatusRecordCorrupt},
    {"GraphicRecordOfTheWrongLength", Length(&Offsets::graphic, 30), hostcore::StatusRecordCorrupt},
    {"MoreSegmentsCounted", Field16(&Offsets::header, 32, 2), hostcore::StatusRecordCorrupt},
    {"NoSegmentsCounted", Field16(&Offsets::header, 32, 0), hostcore::StatusRecordCorrupt},
    {"ColourCountDisagrees", Field16(&Offsets::header, 34, 17), hostcore::StatusRecordCorrupt},
    {"PatternCountDisagrees", Field16(&Offsets::header, 36, 0xFFFF), hostcore::StatusRecordCorrupt},
    {"HugeHeightDeclared", Field16(&Offsets::header, 24, 0xFFFF), hostcore::StatusRecordCorrupt},
    {"HugeRowCountDeclared", Field16(&Offsets::segment, 8, 0xFFFF), hostcore::StatusRecordCorrupt},
    // Both widths agree, so the rows themselves must be found too short.
    {"HugeWidthDeclared",
     [](Bytes& b, const Offsets& o) {
         Put16(b, o.header + 22, 0xFFFF);
         Put16(b, o.segment + 10, 0xFFFF);
     },
     hostcore::StatusRecordCorrupt},
    {"SegmentOfSeventeenBitPixels", [](Bytes& b, const Offsets& o) { b.at(o.segment + 12) = 16; b.at(o.segment + 13) = 8; },
     hostcore::StatusRecordCorrupt},
    {"UnknownSignature", Field16(&Offsets::segment, 0, 0x1234), hostcore::StatusRecordCorrupt},
    {"HeaderWithoutGraphicRecord", Field16(&Offsets::graphic, 0, SignatureColorTable), hostcore::StatusRecordCorrupt},
};

class HostileRecordTest : public ReliabilityTest, public ::testing::WithParamInterface<RecordCase> {
protected:
    // A valid file: a 4-bit picture of 16 colours, with both tables.
    Bytes Valid(Offsets* offsets) {
        Pcx pcx = Packed4(16, 3, 8);
        const Bytes pcxFile = Concat({HeaderBytes(pcx), Literal(Pattern(24, 12))});
        const std::string input = Put("valid.pcx", pcxFile);
        const std::string record = Path("valid.rec");
        EXPECT_EQ(ImportPCX(record.c_str(), 1, FilterMessages(), 0, input.c_str()), 0);
        ItemReader reader;
        ReadError error;
        EXPECT_TRUE(reader.Open(record.c_str(), &error));
        Item item;
        while (reader.Next(&item, &error)) {
            if (item.kind != ItemKind::Record) continue;
            const auto at = static_cast<std::size_t>(item.offset);
            switch (item.signature) {
            case SignatureGraphic: offsets->graphic = at; break;
            case SignatureBitmapHeader: offsets->header = at; break;
            case SignatureSegment: if (offsets->segment == 0) offsets->segment = at; break;
            case SignatureColorTable: offsets->colors = at; break;
            case SignaturePatternTable: offsets->patterns = at; break;
            default: break;
            }
            offsets->end = at + static_cast<std::size_t>(item.length);
        }
        EXPECT_EQ(error.status, 0) << error.text;
        return ReadWhole(record);
    }
};

// The first failure of reading the whole file: its pictures, then each
// picture's rows.
Status ReadAll(const std::string& path) {
    std::vector<hostcore::records::Picture> pictures;
    ReadError error;
    if (!ReadPictures(path.c_str(), &pictures, &error)) return error.status;
    for (const hostcore::records::Picture& p : pictures) {
        PictureRows rows;
        if (!rows.Open(path.c_str(), p, &error)) return error.status;
        Bytes row(static_cast<std::size_t>(rows.RowBytes()));
        for (std::uint32_t y = 0; y < p.header.height; ++y) {
            if (!rows.Next(row.data(), &error)) return error.status;
        }
    }
    return 0;
}

TEST_P(HostileRecordTest, IsRefusedAndRendersNothing) {
    const RecordCase& c = GetParam();
    Offsets offsets;
    Bytes file = Valid(&offsets);
    ASSERT_TRUE(offsets.segment != 0 && offsets.colors != 0 && offsets.patterns != 0);
    ASSERT_EQ(offsets.end, file.size());
    ASSERT_EQ(ReadAll(Put("valid.rec", file)), 0);

    c.change(file, offsets);
    const std::string path = Put("hostile.rec", file);
    EXPECT_EQ(ReadAll(path), c.status);
    const std::string png = Path("out.png");
    pcxapp::Failure failure;
    EXPECT_FALSE(pcxapp::RenderPicture(path, 1, png, &failure));
    EXPECT_EQ(failure.status, c.renderStatus != 0 ? c.renderStatus : c.status) << failure.text;
    EXPECT_FALSE(Exists(png));
}

INSTANTIATE_TEST_SUITE_P(Records, HostileRecordTest, ::testing::ValuesIn(RecordCases), ByName{});

}  // namespace
}  // namespace reltest
