// Record writing and the encoder's door: stored forms, the scripted encoder,
// and the real encoder behind HostEncodeBitmap when no script is set.
#include <cstring>

#include "support.h"

namespace {

using namespace hctest;
using namespace hostcore;

// Checks what reaches the record file, first through HostWriteRecord and then through
// HostEncodeBitmap. The tests write through host handles, close the file so that buffered bytes
// are out, and compare the whole file with bytes built by hand. The encoder tests add a raster
// file and a set of result slots; while a script is installed it answers the call and keeps a copy
// of the arguments, and after a reset the real encoder runs. Statuses, file contents, result slots
// and live blocks together show what a call did and what it left alone.
class Records : public HostTest {
protected:
    // Mode 1 empties a file that already exists, so a test can create the same name again and find
    // only its own bytes. A failure is reported here, and the caller then gets handle 0.
    HostFile Create(const std::string& name) {
        HostFile file = 0;
        EXPECT_EQ(HostCreateFile(Path(name).c_str(), 1, &file), 0);
        return file;
    }
};

// A bitmap header laid out as the filter builds it: fields in order, no
// gaps, little-endian.
Bytes BitmapHeader() {
    Bytes b(38, 0);
    // Stores the low byte first: 640 is 0x0280, so offset 22 gets 0x80 and offset 23 gets 0x02.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0, 149);
    b[2] = 38;
    // Twelve different values at offsets 10 to 21, so a byte that is moved, swapped or dropped
    // shows up in the comparison.
    for (std::size_t i = 0; i < 12; ++i) b[10 + i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::uint16_t fields[] = {640, 480, 8, 1, 8, 3, 256, 0};
    // Eight fields of two bytes from offset 22; the last starts at 36 and ends the structure at
    // exactly 38 bytes, the length stored in b[2].
    for (std::size_t i = 0; i < 8; ++i) put16(22 + 2 * i, fields[i]);
    return b;
}

TEST_F(Records, EachTypeIsStoredAsItsFieldsWithoutGaps) {
    struct Case {
        std::uint16_t type;
        Bytes structure;
    };
    const Case cases[] = {
        {HostRecordGraphic, [] { Bytes b(28, 0); b[0] = 153; b[2] = 28; return b; }()},
        {HostRecordBitmapHeader, BitmapHeader()},
        {HostRecordColorTable, Bytes{151, 0, 0x36, 0x03, 0, 0}},
        {HostRecordPatternTable, Bytes{152, 0, 0x86, 0x01, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const HostFile file = Create("records");
        ASSERT_EQ(HostWriteRecord(file, c.type, c.structure.data(), 1), 0);
        std::uint32_t size = 0;
        ASSERT_EQ(HostGetFileSize(file, &size), 0);
        EXPECT_EQ(size, c.structure.size());
        // count says how many follow one another in memory
        Bytes two = c.structure;
        two.insert(two.end(), c.structure.begin(), c.structure.end());
        // Makes the second structure differ from the first, so that writing the first one twice
        // would not pass.
        two.back() ^= 0xFF;
        ASSERT_EQ(HostWriteRecord(file, c.type, two.data(), 2), 0);
        // With count 0 a null address is fine and adds nothing; the next test shows that with
        // count 1 it is a bad argument.
        ASSERT_EQ(HostWriteRecord(file, c.type, nullptr, 0), 0);
        ASSERT_EQ(HostCloseFile(file), 0);
        // The file should hold three structures, one from the first write and two from the second:
        // 3 x 38 = 114 bytes for a bitmap header.
        Bytes expected = c.structure;
        expected.insert(expected.end(), two.begin(), two.end());
        EXPECT_EQ(ReadWhole(Path("records")), expected);
    }
}

TEST_F(Records, ARewriteInPlaceKeepsTheLengthAndUnknownTypesWriteNothing) {
    const HostFile file = Create("records");
    const std::uint8_t lead[] = {1, 0};
    ASSERT_EQ(HostWriteFile(file, lead, 2), 0);
    Bytes header = BitmapHeader();
    const Bytes placeholder(38, 0);
    ASSERT_EQ(HostWriteRecord(file, HostRecordBitmapHeader, placeholder.data(), 1), 0);
    const Bytes segment = Pattern(101);
    ASSERT_EQ(HostWriteFile(file, segment.data(), 101), 0);
    // The placeholder went in right after the two lead bytes, so offset 2 is where the real header
    // must replace it.
    ASSERT_EQ(HostSeekFile(file, 2), 0);
    ASSERT_EQ(HostWriteRecord(file, HostRecordBitmapHeader, header.data(), 1), 0);

    // The position is now 40, the first byte of the segment. Had a refused record written
    // anything, it would have overwritten the segment and the final comparison would fail.
    EXPECT_EQ(HostWriteRecord(file, 163, header.data(), 1), StatusUnknownRecordType);
    EXPECT_EQ(HostWriteRecord(file, 0, header.data(), 1), StatusUnknownRecordType);
    EXPECT_EQ(HostWriteRecord(file, HostRecordGraphic, nullptr, 1), StatusBadArgument);
    std::uint32_t size = 0;
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 2u + 38u + 101u);
    ASSERT_EQ(HostCloseFile(file), 0);
    Bytes expected{1, 0};
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), segment.begin(), segment.end());
    EXPECT_EQ(ReadWhole(Path("records")), expected);
}

class Encoder : public Records {
protected:
    // A raster file with content, standing at start, as the filter hands it over.
    HostFile Raster(const Bytes& content, std::uint32_t start) {
        HostFile raster = 0;
        char path[256];
        EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &raster), 0);
        EXPECT_EQ(HostWriteFile(raster, content.data(), static_cast<std::uint32_t>(content.size())), 0);
        // Writing left the position at the end, and the encoder reads from wherever the raster
        // stands.
        EXPECT_EQ(HostSeekFile(raster, start), 0);
        return raster;
    }
    // The counts that are pure results start at 0xEEEE, so a test can tell an untouched slot from
    // one set to 0. The colour table and its count are also inputs, so they start as no table and
    // no colours.
    struct Results {
        std::uint16_t segments = 0xEEEE;
        HostMem colorTable = 0;
        HostMem patternTable = 0;
        std::uint16_t colorCount = 0;
        std::uint16_t patternCount = 0xEEEE;
    };
    // A fixed image 8 wide and 2 high, with 8 sample bits and colour kind 2. Tests vary only the
    // two files and what the slots hold on entry.
    Status Encode(HostFile raster, HostFile output, Results& r) {
        return HostEncodeBitmap(raster, output, 0, 8, 2, 1, 8, 1, 2, &r.segments, &r.colorTable,
                                &r.patternTable, &r.colorCount, &r.patternCount, 1);
    }
};

TEST_F(Encoder, AScriptRecordsItsCallAndAnswersAsTold) {
    const Bytes rows = Pattern(16);
    const HostFile raster = Raster(rows, 3);
    const HostFile output = Create("records");
    const std::uint8_t lead[] = {1, 0, 2};
    ASSERT_EQ(HostWriteFile(output, lead, 3), 0);

    HostMem given = 0;
    ASSERT_EQ(HostAllocMem(0x1D01, 12, &given), 0);
    hosttest::EncoderScript script;
    // Nine bytes shaped like a small segment: 150 in the first two, then the length 9, then three
    // bytes of content.
    script.records = {0x96, 0, 9, 0, 0, 0, 7, 7, 7};
    script.segmentCount = 1;
    script.replaceColorTable = true;
    script.colorTable = {1, 2, 3, 4, 5, 6};
    // The count must change from the 4 passed in to the script's 2, to match the six-byte table
    // that replaces the one of twelve.
    script.keepColorCount = false;
    script.colorCount = 2;
    script.patternTable = Bytes(48, 0x55);
    script.patternCount = 2;
    hosttest::ScriptEncoder(script);

    Results r;
    r.colorTable = given;
    r.colorCount = 4;
    hosttest::StartLog();
    ASSERT_EQ(HostEncodeBitmap(raster, output, 0, 8, 2, 1, 8, 1, 2, &r.segments, &r.colorTable,
                               &r.patternTable, &r.colorCount, &r.patternCount, 1),
              0);
    ASSERT_EQ(hosttest::EncoderCalls().size(), 1u);
    const hosttest::EncodeArgs& a = hosttest::EncoderCalls()[0];
    EXPECT_EQ(a.raster, raster);
    EXPECT_EQ(a.output, output);
    EXPECT_EQ(a.width, 8);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(a.sampleBits, 8);
    EXPECT_EQ(a.colorKind, 2);
    EXPECT_EQ(a.colorTableIn, given);
    // The slot behind this argument holds 2 by now, so the record must have taken the value before
    // the script's answer was stored.
    EXPECT_EQ(a.colorCountIn, 4);
    EXPECT_EQ(a.layout, 1);
    // The raster was left at 3, so the script sees 13 of the 16 bytes.
    EXPECT_EQ(a.raster_bytes, Bytes(rows.begin() + 3, rows.end()));

    // The raster still stands where the filter left it.
    std::uint8_t next = 0;
    // The script's reading must not move the raster: the next byte is still the one at offset 3.
    ASSERT_EQ(HostReadFile(raster, &next, 1), 0);
    EXPECT_EQ(next, rows[3]);

    EXPECT_EQ(r.segments, 1);
    EXPECT_EQ(r.colorCount, 2);
    EXPECT_EQ(r.patternCount, 2);
    ASSERT_NE(r.colorTable, given);
    auto* table = static_cast<std::uint8_t*>(HostLockMem(r.colorTable));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(Bytes(table, table + 6), script.colorTable);
    auto* pattern = static_cast<std::uint8_t*>(HostLockMem(r.patternTable));
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(pattern[47], 0x55);
    // The replaced table is the encoder's to free; the new ones the caller's.
    EXPECT_EQ(HostLockMem(given), nullptr);
    EXPECT_EQ(hosttest::LiveBlocks(), 2u);

    const auto log = hosttest::LogOf(hosttest::Op::EncodeBitmap);
    ASSERT_EQ(log.size(), 1u);
    // The log has one number for each argument. Pointers that only receive results appear as 1,
    // while the colour table and its count appear with their values on entry, the given handle and
    // 4.
    EXPECT_EQ(log[0].args, (std::vector<std::uint64_t>{raster, output, 0, 8, 2, 1, 8, 1, 2, 1, given,
                                                       1, 4, 1, 1}));
    EXPECT_EQ(HostCloseFile(output), 0);
    Bytes expected{1, 0, 2};
    expected.insert(expected.end(), script.records.begin(), script.records.end());
    EXPECT_EQ(ReadWhole(Path("records")), expected);
}

TEST_F(Encoder, AFailingScriptWritesNothingAndKeepsTheCounts) {
    const HostFile raster = Raster(Pattern(16), 0);
    const HostFile output = Create("records");
    // Records and a pattern table are set along with the failing status, so the test shows that
    // the status wins: no bytes are written and no block is allocated, though the call is still
    // recorded.
    hosttest::EncoderScript script;
    script.status = StatusEncodeShortRaster;
    script.records = {1, 2, 3};
    script.patternTable = Bytes(24, 1);
    hosttest::ScriptEncoder(script);
    Results r;
    r.colorCount = 16;
    EXPECT_EQ(Encode(raster, output, r), StatusEncodeShortRaster);
    EXPECT_EQ(r.segments, 0xEEEE);
    EXPECT_EQ(r.patternTable, 0u);
    EXPECT_EQ(r.colorCount, 16);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    EXPECT_EQ(hosttest::EncoderCalls().size(), 1u);
    // Starts at 1 so that the 0 expected below can only come from the call.
    std::uint32_t size = 1;
    ASSERT_EQ(HostGetFileSize(output, &size), 0);
    EXPECT_EQ(size, 0u);
}

// Writes are buffered, and the filter ignores what closing the record file
// returns: records that cannot reach the disk must fail the encoder itself.
TEST_F(Encoder, RecordsThatCannotBeWrittenFailTheEncoder) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const HostFile raster = Raster(Pattern(16), 0);
    HostFile full = 0;
    // On Linux, writes to this device fail as if the disk were full. Forty bytes could sit in a
    // buffer unnoticed, so the encoder has to push them out before it reports success.
    ASSERT_EQ(HostOpenFileWrite("/dev/full", &full), 0);
    hosttest::EncoderScript script;
    script.records = Pattern(40);
    script.segmentCount = 1;
    hosttest::ScriptEncoder(script);
    Results r;
    EXPECT_EQ(Encode(raster, full, r), StatusFileWrite);
    const std::uint8_t more[] = {1, 2};
    EXPECT_EQ(HostWriteFile(full, more, 2), StatusFileWrite);  // the file keeps its failure
    EXPECT_EQ(HostCloseFile(full), StatusFileWrite);
    // Only the raster is still open: closing the full file gave its failure but still released the
    // handle.
    EXPECT_EQ(hosttest::OpenFiles(), 1u);
}

TEST_F(Encoder, BadArgumentsNeverReachAnEncoder) {
    const HostFile raster = Raster(Pattern(16), 0);
    const HostFile output = Create("records");
    // An empty script is installed so that a call which got past the checks would show up in the
    // record of calls.
    hosttest::ScriptEncoder({});
    Results r;
    EXPECT_EQ(Encode(raster, 0xBAD, r), StatusBadHandle);
    EXPECT_EQ(Encode(0xBAD, output, r), StatusBadHandle);
    EXPECT_EQ(hosttest::Misuses(), 2u);
    EXPECT_EQ(HostEncodeBitmap(raster, output, 0, 8, 2, 1, 8, 1, 2, nullptr, &r.colorTable,
                               &r.patternTable, &r.colorCount, &r.patternCount, 1),
              StatusBadArgument);
    EXPECT_TRUE(hosttest::EncoderCalls().empty());
}

// Reset takes the script away: the call then goes to the real encoder,
// which leaves the script's record of calls alone. A script would answer
// both calls with success and write nothing; the real encoder refuses a
// colour image without a table and codes a bilevel one.
TEST_F(Encoder, ResetGivesTheRealEncoderBack) {
    hosttest::ScriptEncoder({});
    hosttest::Reset();
    const HostFile raster = Raster(Bytes{0xF0, 0x0F}, 0);
    const HostFile output = Create("records");
    Results r;
    EXPECT_EQ(Encode(raster, output, r), StatusEncodeNoColorTable);
    EXPECT_EQ(r.segments, 0xEEEE);
    // Puts the raster back at its first row, so the second call does not depend on where the
    // refused one left it.
    ASSERT_EQ(HostSeekFile(raster, 0), 0);
    // The same 8 by 2 size, now with 1 sample bit and colour kind 1, so each row is a single byte
    // and no colour table is needed.
    ASSERT_EQ(HostEncodeBitmap(raster, output, 0, 8, 2, 1, 1, 1, 1, &r.segments, &r.colorTable,
                               &r.patternTable, &r.colorCount, &r.patternCount, 1),
              0);
    EXPECT_EQ(r.segments, 1);
    EXPECT_EQ(r.patternCount, 0);
    EXPECT_TRUE(hosttest::EncoderCalls().empty());
    // The refused call counts as a host call too.
    EXPECT_EQ(hosttest::CallCount(hosttest::Op::EncodeBitmap), 2u);
    ASSERT_EQ(HostCloseFile(output), 0);
    // One segment: its header, then each row as a coding byte and its byte.
    const Bytes written = ReadWhole(Path("records"));
    ASSERT_EQ(written.size(), 14u + 2 * 2);
    // The shift binds tighter than the or, so this reads the first two bytes as a little-endian
    // number.
    EXPECT_EQ(written[0] | written[1] << 8, 150);
    EXPECT_EQ(Bytes(written.begin() + 14, written.end()), (Bytes{0, 0xF0, 0, 0x0F}));
}

}  // namespace
