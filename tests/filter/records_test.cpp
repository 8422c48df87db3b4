// The record stream: where each record lands, what the bitmap header and the
// encoder are given, and which failures end the stream.
#include "records/records.h"

#include "support.h"

namespace ftest {
namespace {

using hosttest::Op;

constexpr std::int64_t NewFile = -1;

struct Fault {
    Op op;
    std::uint32_t nth;
    Status status;
};

class RecordTest : public FilterTest {
protected:
    void TearDown() override {
        FreeColorTable();
        if (patternTable_ != 0) {
            EXPECT_EQ(HostFreeMem(patternTable_), 0);
        }
        FilterTest::TearDown();
    }

    // Runs WriteRecordStream on a new file (existing == NewFile) or on a file
    // of `existing` bytes 0xA0, 0xA1, ...; the file comes back in file.
    Status Write(const PcxFields& pcx, std::int64_t existing = NewFile,
                 const Fault* fault = nullptr) {
        const std::string path = Path("out.rec");
        HostFile record = 0;
        if (existing == NewFile) {
            EXPECT_EQ(HostCreateFile(path.c_str(), 1, &record), 0);
        } else {
            Bytes before(static_cast<std::size_t>(existing));
            for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(0xA0 + i);
            WriteWhole(path, before);
            EXPECT_EQ(HostOpenFileWrite(path.c_str(), &record), 0);
        }
        const HostFile raster = OpenRaster();
        EXPECT_EQ(HostWriteFile(raster, rasterBytes.data(), static_cast<std::uint32_t>(rasterBytes.size())), 0);
        EXPECT_EQ(HostSeekFile(raster, 0), 0);
        const PcxHeader header = HeaderOf(pcx);
        hosttest::ScriptEncoder(script);
        if (fault != nullptr) hosttest::FailCall(fault->op, fault->nth, fault->status);
        hosttest::StartLog();
        const Status status = WriteRecordStream(record, existing == NewFile, raster, &header, &patternTable_);
        hosttest::StopLog();
        if (fault != nullptr) {
            EXPECT_TRUE(hosttest::FaultFired());
        }
        hosttest::ClearFaults();
        EXPECT_EQ(HostCloseFile(record), 0);
        file = ReadWhole(path);
        return status;
    }

    // The encoder's one call.
    static const hosttest::EncodeArgs& Encoded() {
        EXPECT_EQ(hosttest::EncoderCalls().size(), 1u);
        return hosttest::EncoderCalls().front();
    }

    // Expects a record header at `at`.
    void ExpectRecord(std::size_t at, std::uint16_t signature, std::uint32_t length) const {
        ASSERT_LE(at + 6, file.size());
        EXPECT_EQ(U16(file, at), signature) << "at " << at;
        EXPECT_EQ(U32(file, at + 2), length) << "at " << at;
    }
    void ExpectGraphic(std::size_t at) const {
        ExpectRecord(at, 153, 28);
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(at) + 6, file.begin() + static_cast<long>(at) + 28),
                  Bytes(22, 0));
    }

    Bytes rasterBytes{0x10, 0x20, 0x30, 0x40};
    hosttest::EncoderScript script;
    Bytes file;

private:
    HostMem patternTable_ = 0;
};

// Bitmap header fields by offset within the record.
struct BitmapFields {
    std::uint16_t width, height, pixelBits, samplesPerPixel, sampleBits, segmentCount, colorCount,
        patternCount;
};
BitmapFields FieldsAt(const Bytes& file, std::size_t at) {
    return {U16(file, at + 22), U16(file, at + 24), U16(file, at + 26), U16(file, at + 28),
            U16(file, at + 30), U16(file, at + 32), U16(file, at + 34), U16(file, at + 36)};
}

// ---- The start of the file -------------------------------------------------------

struct Start {
    const char* name;
    std::int64_t existing;
    std::size_t graphicAt;
    std::size_t headerAt;
};

class StartOfFileTest : public RecordTest, public ::testing::WithParamInterface<Start> {};

TEST_P(StartOfFileTest, RecordsBeginAtEvenOffsets) {
    const Start& c = GetParam();
    script.records = {0xE1, 0xE2, 0xE3, 0xE4};
    script.segmentCount = 1;
    ASSERT_EQ(Write(Image(5, 1, 1, 8, 1, 1), c.existing), 0);

    ASSERT_EQ(file.size(), c.headerAt + 38 + 4);
    if (c.existing == NewFile) {
        EXPECT_EQ(file[0], 0x01);
        EXPECT_EQ(file[1], 0x00);
    } else {
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.existing); ++i) EXPECT_EQ(file[i], static_cast<std::uint8_t>(0xA0 + i));
        if (c.graphicAt > static_cast<std::size_t>(c.existing)) {
            EXPECT_EQ(file[c.graphicAt - 1], 0x3F);
        }
    }
    ExpectGraphic(c.graphicAt);
    ExpectRecord(c.headerAt, 149, 38);
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(c.headerAt) + 38, file.end()),
              (Bytes{0xE1, 0xE2, 0xE3, 0xE4}));
}

INSTANTIATE_TEST_SUITE_P(Files, StartOfFileTest,
                         ::testing::Values(Start{"New", NewFile, 2, 30},
                                           Start{"AppendOdd", 101, 102, 130},
                                           Start{"AppendEven", 10, 10, 38},
                                           Start{"AppendEmpty", 0, 0, 28},
                                           Start{"AppendOne", 1, 2, 30}),
                         ByName{});

// ---- The table records at the end ------------------------------------------------

struct Tables {
    const char* name;
    std::size_t encoderBytes;  // written after the bitmap header at offset 68
    std::uint16_t colorCount;
    std::uint16_t patternCount;
    std::size_t colorAt;    // 0: no colour table record
    std::size_t patternAt;  // 0: no pattern table record
    std::size_t size;
};

class TableRecordTest : public RecordTest, public ::testing::WithParamInterface<Tables> {};

TEST_P(TableRecordTest, FollowTheEncoderAtEvenOffsets) {
    const Tables& c = GetParam();
    script.records = Bytes(c.encoderBytes, 0xE0);
    script.segmentCount = 3;
    script.replaceColorTable = true;
    script.keepColorCount = false;
    script.colorCount = c.colorCount;
    for (std::size_t i = 0; i < 3u * c.colorCount; ++i) script.colorTable.push_back(static_cast<std::uint8_t>(i + 1));
    script.patternCount = c.patternCount;
    for (std::size_t i = 0; i < 24u * c.patternCount; ++i) script.patternTable.push_back(static_cast<std::uint8_t>(0x80 + i));
    ASSERT_EQ(Write(Image(5, 8, 1, 4, 1, 4)), 0);

    ASSERT_EQ(file.size(), c.size);
    // The bitmap header, rewritten over its placeholder, has the encoder's counts.
    const BitmapFields fields = FieldsAt(file, 30);
    EXPECT_EQ(fields.segmentCount, 3);
    EXPECT_EQ(fields.colorCount, c.colorCount);
    EXPECT_EQ(fields.patternCount, c.patternCount);

    const std::size_t encoderEnd = 68 + c.encoderBytes;
    std::size_t next = encoderEnd;
    if (c.colorAt != 0) {
        if (c.colorAt != next) {
            EXPECT_EQ(file[next], 0x3F);
        }
        ExpectRecord(c.colorAt, 151, 6 + 3u * c.colorCount);
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(c.colorAt) + 6,
                        file.begin() + static_cast<long>(c.colorAt + 6 + 3u * c.colorCount)),
                  script.colorTable);
        next = c.colorAt + 6 + 3u * c.colorCount;
    }
    if (c.patternAt != 0) {
        if (c.patternAt != next) {
            EXPECT_EQ(file[next], 0x3F);
        }
        ExpectRecord(c.patternAt, 152, 6 + 24u * c.patternCount);
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(c.patternAt) + 6, file.end()), script.patternTable);
    }
}

const Tables TableCases[] = {
    {"EvenEnd", 10, 4, 1, 78, 96, 126},
    {"OddEndPadsColorTable", 5, 4, 1, 74, 92, 122},
    {"OddColorCountPadsPatternTable", 10, 5, 1, 78, 100, 130},
    {"OddEndPadsPatternTableAlone", 5, 0, 1, 0, 74, 104},
    {"OnlyColorTable", 4, 2, 0, 72, 0, 84},
    {"NoTables", 5, 0, 0, 0, 0, 73},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TableRecordTest, ::testing::ValuesIn(TableCases),
                         ByName{});

// ---- The image case ---------------------------------------------------------------

class ImageCase : public RecordTest {
protected:
    // Runs the stream on the header as the decode leaves it, with the
    // decode's colour table, and checks what the encoder and the bitmap
    // header are told.
    void Check(const PcxFields& pcx, std::uint16_t colorCount, std::uint16_t width, std::uint16_t height,
               const LayoutCase& c) {
        if (colorCount != 0) GiveColorTable(Bytes(3u * colorCount, 0x44));
        const HostMem table = ColorTable.handle;
        script.segmentCount = 2;
        ASSERT_EQ(Write(pcx), 0);

        const hosttest::EncodeArgs& a = Encoded();
        EXPECT_EQ(a.raster_bytes, rasterBytes);  // the raster, from its start
        EXPECT_NE(a.output, a.raster);
        EXPECT_EQ(a.reserved, 0u);
        EXPECT_EQ(a.width, width);
        EXPECT_EQ(a.height, height);
        EXPECT_EQ(a.planes, pcx.planes);
        EXPECT_EQ(a.sampleBits, c.sampleBits);
        EXPECT_EQ(a.planeCount, c.planeCount);
        EXPECT_EQ(a.colorKind, c.colorKind);
        EXPECT_EQ(a.layout, c.layout);
        EXPECT_EQ(a.colorTableIn, table);
        EXPECT_EQ(a.colorCountIn, colorCount);

        const BitmapFields fields = FieldsAt(file, 30);
        EXPECT_EQ(fields.width, width);
        EXPECT_EQ(fields.height, height);
        EXPECT_EQ(fields.pixelBits, c.pixelBits);
        EXPECT_EQ(fields.samplesPerPixel, 1);
        EXPECT_EQ(fields.sampleBits, c.pixelBits);
        EXPECT_EQ(fields.segmentCount, 2);
        EXPECT_EQ(fields.colorCount, colorCount);
        // reserved1, reserved2 and reserved3 stay 0.
        EXPECT_EQ(Bytes(file.begin() + 36, file.begin() + 52), Bytes(16, 0));
    }
};

class ImageCaseTest : public ImageCase, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ImageCaseTest, DescribesTheRasterToTheEncoder) {
    const LayoutCase& c = GetParam();
    PcxFields pcx = LayoutFields(c);
    pcx.planes = c.planesAfter;
    Check(pcx, c.colorCount, LayoutWidth, LayoutHeight, c);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageCaseTest, ::testing::ValuesIn(LayoutCases), ByName{});

// Edges that wrap: the measures are taken modulo 65536, the same in the
// encoder's arguments and in the bitmap header.
TEST_F(ImageCase, WrappedEdgesAreDescribedAsTheyWrap) {
    PcxFields pcx = Image(5, 8, 1, 1, 1, 1);
    pcx.xMin = 5;
    pcx.xMax = 3;
    pcx.yMin = 1;
    pcx.yMax = 0;
    const LayoutCase packed{"Packed", 5, 8, 1, 1, 0, 4, TableSource::Header, 8, 1, HostKindColor, HostLayoutChunky, 8};
    Check(pcx, 4, 65535, 0, packed);
}

// A bilevel image goes to the encoder without a colour table.
TEST_F(RecordTest, BilevelDropsAColorTable) {
    GiveColorTable(Bytes(6, 0x55));
    ColorTable.count = 0;
    ASSERT_EQ(Write(Image(5, 1, 1, 8, 1, 1)), 0);
    EXPECT_EQ(Encoded().colorTableIn, 0u);
    EXPECT_EQ(ColorTable.handle, 0u);
    EXPECT_EQ(hosttest::LiveBlocks(0x1D01), 0u);
}

// ---- Statuses ------------------------------------------------------------------

TEST_F(RecordTest, EncoderFailureLeavesThePlaceholder) {
    GiveColorTable(Bytes(48, 0x66));
    script.status = 0x1E02;
    EXPECT_EQ(Write(Image(5, 4, 1, 9, 3, 5)), 0x1E02);
    ASSERT_EQ(file.size(), 68u);
    ExpectRecord(30, 149, 38);
    Bytes placeholder(file.begin() + 36, file.end());
    EXPECT_EQ(U16(placeholder, 28), 16);  // colorCount
    placeholder[28] = 0;
    EXPECT_EQ(placeholder, Bytes(32, 0));
}

struct StreamFailure {
    const char* name;
    Fault fault;
    Status expected;
    bool encoded;
    std::size_t size;  // of the file afterwards
    std::int64_t existing = NewFile;
    std::size_t encoderBytes = 10;  // 10 ends at 78: no pad byte
    std::uint16_t colorCount = 4;   // a record of 18 bytes
    std::uint16_t patternCount = 0;
};

class StreamFailureTest : public RecordTest, public ::testing::WithParamInterface<StreamFailure> {};

// Every write of the stream but the rewrite of the header over its
// placeholder ends it with its status: a picture cut short must not pass
// for a whole one.
TEST_P(StreamFailureTest, EndsTheStream) {
    const StreamFailure& c = GetParam();
    GiveColorTable(Bytes(3u * c.colorCount, 0x77));
    ColorTable.count = c.colorCount;
    script.records = Bytes(c.encoderBytes, 0xE0);
    script.patternCount = c.patternCount;
    script.patternTable = Bytes(24u * c.patternCount, 0x88);
    EXPECT_EQ(Write(Image(5, 8, 1, 9, 3, 9), c.existing, &c.fault), c.expected);
    EXPECT_EQ(hosttest::EncoderCalls().size(), c.encoded ? 1u : 0u);
    EXPECT_EQ(file.size(), c.size);
}

constexpr Status Injected = 0x0206;

const StreamFailure StreamFailures[] = {
    {"LeadingWord", {Op::WriteFile, 1, Injected}, Injected, false, 0},
    {"PadBeforeAppendedGraphic", {Op::WriteFile, 1, Injected}, Injected, false, 101, 101},
    {"GraphicRecord", {Op::WriteRecord, 1, Injected}, Injected, false, 2},
    {"Placeholder", {Op::WriteRecord, 2, Injected}, Injected, false, 30},
    {"Encoder", {Op::EncodeBitmap, 1, 0x1E01}, 0x1E01, false, 68},
    // In place over bytes already counted; the file's own failure, if the
    // host saw one, comes back when it is closed.
    {"HeaderRewrite", {Op::WriteRecord, 3, Injected}, 0, true, 78 + 18},
    {"PadBeforeColorTable", {Op::WriteFile, 2, Injected}, Injected, true, 77, NewFile, 9},
    {"ColorTableHeader", {Op::WriteRecord, 4, Injected}, Injected, true, 78},
    {"ColorTableLock", {Op::LockMem, 1, Injected}, HostStatusNoAddress, true, 78 + 6},
    {"ColorEntries", {Op::WriteFile, 2, Injected}, Injected, true, 78 + 6},
    // 5 colours end the colour table at 99.
    {"PadBeforePatternTable", {Op::WriteFile, 3, Injected}, Injected, true, 99, NewFile, 10, 5, 1},
    {"PatternTableHeader", {Op::WriteRecord, 5, Injected}, Injected, true, 96, NewFile, 10, 4, 1},
    {"PatternTableLock", {Op::LockMem, 2, Injected}, HostStatusNoAddress, true, 102, NewFile, 10, 4, 1},
    {"PatternEntries", {Op::WriteFile, 3, Injected}, Injected, true, 102, NewFile, 10, 4, 1},
};

INSTANTIATE_TEST_SUITE_P(Host, StreamFailureTest, ::testing::ValuesIn(StreamFailures),
                         ByName{});

// Without a fault the same streams are whole: the sizes above are where they
// were cut.
TEST_F(RecordTest, PatternTableFollowsAnOddColorTable) {
    GiveColorTable(Bytes(15, 0x77));
    ColorTable.count = 5;
    script.records = Bytes(10, 0xE0);
    script.patternCount = 1;
    script.patternTable = Bytes(24, 0x88);
    ASSERT_EQ(Write(Image(5, 8, 1, 9, 3, 9)), 0);
    ASSERT_EQ(file.size(), 130u);
    EXPECT_EQ(file[99], 0x3F);
    ExpectRecord(100, 152, 30);
}

// A count without a table block: that record is left out, handle 0 never locked.
TEST_F(RecordTest, CountWithoutTableWritesNoRecord) {
    script.records = Bytes(10, 0xE0);
    script.replaceColorTable = true;  // with no bytes: handle 0
    script.keepColorCount = false;
    script.colorCount = 3;
    script.patternCount = 2;  // and no pattern bytes: handle 0
    ASSERT_EQ(Write(Image(5, 8, 1, 4, 1, 4)), 0);
    EXPECT_EQ(file.size(), 78u);
    EXPECT_TRUE(hosttest::LogOf(Op::LockMem).empty());
    const BitmapFields fields = FieldsAt(file, 30);
    EXPECT_EQ(fields.colorCount, 3);
    EXPECT_EQ(fields.patternCount, 2);
}

}  // namespace
}  // namespace ftest
