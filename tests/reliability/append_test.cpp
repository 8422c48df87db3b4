// The record stream on an existing file when the host cannot say where the
// file ends or cannot move there. Nothing may land on the earlier contents;
// a record goes only where the stream knows it belongs.
#include "entry/entry.h"
#include "hostcore/status.h"
#include "pipeline/import.h"
#include "pcx/pcx.h"
#include "records/records.h"
#include "support.h"

namespace reltest {
namespace {

using hosttest::Op;

constexpr std::size_t ExistingSize = 101;        // odd: a pad byte follows it
constexpr std::size_t GraphicAt = ExistingSize + 1;
constexpr std::size_t HeaderAt = GraphicAt + 28;  // 130
constexpr std::size_t EncoderAt = HeaderAt + 38;  // 168
const Bytes EncoderRecords = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5};

std::uint16_t U16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

struct Case {
    const char* name;
    Op op;
    std::uint32_t nth;  // counted within the stream
    Status expected;
    bool rewritten;      // the bitmap header holds the encoder's counts
    bool tables;         // the two table records follow the encoder's
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AppendTest : public ReliabilityTest, public ::testing::WithParamInterface<Case> {
protected:
    // Runs the stream on the existing file with the fault armed (none when
    // op is Count) and returns the file afterwards.
    Bytes Stream(const Case& c, Status* status) {
        const std::string path = Path("out.rec");
        WriteWhole(path, Pattern(ExistingSize, 3));
        HostFile record = 0;
        EXPECT_EQ(HostOpenFileWrite(path.c_str(), &record), 0);
        char rasterPath[256] = "";
        HostFile raster = 0;
        EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, rasterPath, 255, &raster), 0);
        const Bytes rows = {0x12, 0x34};
        EXPECT_EQ(HostWriteFile(raster, rows.data(), 2), 0);
        EXPECT_EQ(HostSeekFile(raster, 0), 0);

        hosttest::EncoderScript script;
        script.records = EncoderRecords;
        script.segmentCount = 1;
        script.replaceColorTable = true;
        script.colorTable = Pattern(6, 4);
        script.keepColorCount = false;
        script.colorCount = 2;
        script.patternTable = Pattern(24, 5);
        script.patternCount = 1;
        hosttest::ScriptEncoder(script);

        PcxHeader header{};
        header.version = 5;
        header.bitsPerPixel = 1;
        header.planes = 1;
        header.xMax = 15;
        header.bytesPerLine = 2;
        HostMem patterns = 0;
        if (c.op != Op::Count) hosttest::FailCall(c.op, c.nth, hostcore::StatusFileSeek);
        *status = WriteRecordStream(record, false, raster, &header, &patterns);
        if (c.op != Op::Count) {
            EXPECT_TRUE(hosttest::FaultFired());
        }
        hosttest::ClearFaults();

        if (ColorTable.handle != 0) {
            EXPECT_EQ(HostFreeMem(ColorTable.handle), 0);
        }
        ColorTable = ColorTableBlock{};
        if (patterns != 0) {
            EXPECT_EQ(HostFreeMem(patterns), 0);
        }
        EXPECT_EQ(HostCloseFile(record), 0);
        EXPECT_EQ(HostCloseFile(raster), 0);
        EXPECT_EQ(HostDeleteFile(rasterPath), 0);
        return ReadWhole(path);
    }
};

TEST_P(AppendTest, WritesOnlyWhereItKnowsTheRecordsBelong) {
    const Case& c = GetParam();
    Status status = 0;
    const Bytes before = Pattern(ExistingSize, 3);
    const Bytes file = Stream(c, &status);
    EXPECT_EQ(status, c.expected);
    ASSERT_GE(file.size(), before.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + ExistingSize), before);
    if (c.expected != 0) {
        // Ended before its first byte.
        EXPECT_EQ(file.size(), ExistingSize);
        return;
    }

    // The pad byte, the graphic record, the bitmap header, the encoder's records.
    ASSERT_GE(file.size(), EncoderAt + EncoderRecords.size());
    EXPECT_EQ(file[ExistingSize], 0x3F);
    EXPECT_EQ(U16(file, GraphicAt), 153);
    EXPECT_EQ(U16(file, HeaderAt), 149);
    EXPECT_EQ(U16(file, HeaderAt + 22), c.rewritten ? 16 : 0);  // width
    EXPECT_EQ(U16(file, HeaderAt + 32), c.rewritten ? 1 : 0);   // segmentCount
    EXPECT_EQ(Bytes(file.begin() + EncoderAt, file.begin() + EncoderAt + 5), EncoderRecords);

    // Then a pad byte and the two tables, or nothing at all.
    const std::size_t tablesAt = EncoderAt + EncoderRecords.size() + 1;
    if (!c.tables) {
        EXPECT_EQ(file.size(), EncoderAt + EncoderRecords.size());
        return;
    }
    ASSERT_EQ(file.size(), tablesAt + 6 + 6 + 6 + 24);
    EXPECT_EQ(U16(file, tablesAt), 151);
    EXPECT_EQ(U16(file, tablesAt + 12), 152);
}

const Case Cases[] = {
    {"NoFault", Op::Count, 0, 0, true, true},
    // Without the size or the seek to the end, the graphic record would go
    // over the first bytes of the file.
    {"SizeOfTheFile", Op::GetFileSize, 1, hostcore::StatusFileSeek, false, false},
    {"SeekToTheEnd", Op::SeekFile, 1, hostcore::StatusFileSeek, false, false},
    // The placeholder's position follows from what the stream wrote.
    {"SizeAfterTheGraphicRecord", Op::GetFileSize, 2, 0, true, true},
    // The rewrite would land on the encoder's records.
    {"SeekBackToTheHeader", Op::SeekFile, 2, 0, false, true},
    // The tables would land on the encoder's records.
    {"SizeAfterTheEncoder", Op::GetFileSize, 3, 0, true, false},
    {"SeekToTheEncodersEnd", Op::SeekFile, 3, 0, true, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, AppendTest, ::testing::ValuesIn(Cases), ByName{});

// ---- What the application keeps of a failed import ---------------------------------

// The graphic record and the bitmap header are in the file before the
// encoder runs: when the encoder then fails, the application cuts the file
// back to what it held before that import.
class CutBackTest : public ReliabilityTest {
protected:
    bool Import(const std::vector<std::string>& inputs, bool append, pcxapp::Failure* failure) {
        const pcxapp::Filter filter{FilterMessages(), &ImportPCX};
        pcxapp::ImportRequest request;
        request.inputs = inputs;
        request.output = Path("out.rec");
        request.append = append;
        request.quiet = true;
        request.inChild = false;  // the host's calls are counted in this process
        return pcxapp::ImportAll(filter, request, failure);
    }
    // The records the import wrote before it failed.
    static std::size_t RecordsWritten() {
        std::size_t written = 0;
        for (const hosttest::Call& call : hosttest::LogOf(Op::WriteRecord)) written += call.result == 0 ? 1 : 0;
        return written;
    }
    std::string Bilevel() { return Put("bilevel.pcx", Concat({HeaderBytes(Sized(5, 1, 1, 16, 2, 2)), Literal(Pattern(4, 9))})); }
};

TEST_F(CutBackTest, AFailedAppendLeavesTheFileAsItWas) {
    const std::string input = Bilevel();
    pcxapp::Failure failure;
    ASSERT_TRUE(Import({input}, false, &failure)) << failure.text;
    ASSERT_TRUE(Import({input}, true, &failure)) << failure.text;
    const Bytes two = ReadWhole(Path("out.rec"));
    ASSERT_TRUE(Import({input}, false, &failure)) << failure.text;
    for (const Bytes& before : {ReadWhole(Path("out.rec")), Bytes{}, two}) {
        SCOPED_TRACE(before.size());
        WriteWhole(Path("out.rec"), before);
        hosttest::Reset();
        hosttest::EncoderScript script;
        script.status = hostcore::StatusEncodeShortRaster;
        hosttest::ScriptEncoder(script);
        hosttest::StartLog();
        EXPECT_FALSE(Import({input}, true, &failure));
        EXPECT_EQ(failure.status, hostcore::StatusEncodeShortRaster | StatusReported);
        EXPECT_EQ(RecordsWritten(), 2u);
        EXPECT_EQ(ReadWhole(Path("out.rec")), before);
    }
}

// Of a new file's inputs, those before the failed one stay.
TEST_F(CutBackTest, AFailedLaterInputOfANewFileLeavesTheEarlierOnes) {
    const std::string input = Bilevel();
    pcxapp::Failure failure;
    ASSERT_TRUE(Import({input}, false, &failure)) << failure.text;
    const Bytes one = ReadWhole(Path("out.rec"));
    WriteWhole(Path("out.rec"), Pattern(50, 3));
    hosttest::Reset();
    hosttest::FailCall(Op::EncodeBitmap, 2, hostcore::StatusEncodeShortRaster);
    hosttest::StartLog();
    EXPECT_FALSE(Import({input, input, input}, false, &failure));
    EXPECT_EQ(failure.status, hostcore::StatusEncodeShortRaster | StatusReported);
    EXPECT_EQ(RecordsWritten(), 3u + 2u);  // the first with its header rewritten
    EXPECT_EQ(ReadWhole(Path("out.rec")), one);
}

}  // namespace
}  // namespace reltest
