// One import as the host sees it: statuses, texts shown, the release of
// everything acquired, and the module entry point.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "entry/entry.h"
#include "support.h"

namespace ftest {
namespace {

using hosttest::Op;

std::string HostTextOf(std::uint16_t number) {
    const char* text = hostcore::HostText(number);
    return text != nullptr ? text : "";
}

// The filter's own message table, registered as a message module once.
HostModule FilterMessages() {
    static const HostModule module = hostcore::RegisterStringModule(&ModuleStringTable);
    return module;
}

HostModule NoMessages() {
    static const HostModule module = hosttest::MessageModule({});
    return module;
}

const Bytes& BilevelImage() {
    static const Bytes image = Concat({HeaderBytes(Image(5, 1, 1, 16, 2, 2)), {0x12, 0x34, 0x56, 0x78}});
    return image;
}

class ImportTest : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        hosttest::CaptureDisplay();
    }
    Status Import(const Bytes& image, std::uint32_t flags = 1, HostModule messages = FilterMessages(),
                  std::uint32_t unread = 0) {
        const std::string input = Put("image.pcx", image);
        return ImportPCX(output().c_str(), flags, messages, unread, input.c_str());
    }
    std::string output() const { return Path("out.rec"); }
};

// ---- The failure table ----------------------------------------------------------

enum class Input { Bilevel, BadVersion, BadManufacturer, Missing };
enum class Messages { Filter, None, Custom };

struct Shown {
    std::string text;
    std::uint16_t level;
};

struct ImportCase {
    const char* name;
    Input input;
    std::uint32_t flags;
    Op faultOp;  // Count: no fault
    Status faultStatus;
    Status encoderStatus;
    Messages messages;
    Status expected;
    std::vector<Shown> shown;
    std::vector<Op> never;  // host calls the import must not make
};

class ImportFailureTest : public ImportTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportFailureTest, ReturnsAndShows) {
    const ImportCase& c = GetParam();
    Bytes image = BilevelImage();
    if (c.input == Input::BadVersion) image[1] = 1;
    if (c.input == Input::BadManufacturer) image[0] = 0;
    const std::string input = c.input == Input::Missing ? Path("missing.pcx") : Put("image.pcx", image);
    HostModule messages = FilterMessages();
    if (c.messages == Messages::None) messages = NoMessages();
    if (c.messages == Messages::Custom) messages = hosttest::MessageModule({{0x1E02, "Bitmap too wide"}});
    hosttest::EncoderScript script;
    script.status = c.encoderStatus;
    hosttest::ScriptEncoder(script);
    if (c.faultOp != Op::Count) hosttest::FailCall(c.faultOp, 1, c.faultStatus);
    hosttest::StartLog();

    EXPECT_EQ(ImportPCX(output().c_str(), c.flags, messages, 0, input.c_str()), c.expected);

    std::vector<Shown> shown;
    for (const auto& s : hosttest::Displayed()) shown.push_back({s.text, s.level});
    ASSERT_EQ(shown.size(), c.shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const std::string expected = c.shown[i].text.empty() ? HostTextOf(TextImportingImage) : c.shown[i].text;
        EXPECT_EQ(shown[i].text, expected) << i;
        EXPECT_EQ(shown[i].level, c.shown[i].level) << i;
    }
    for (Op op : c.never) EXPECT_TRUE(hosttest::LogOf(op).empty()) << hosttest::OpName(op);
}

const Shown Progress{"", 6};  // the host's text 13831

const ImportCase ImportCases[] = {
    // The two earliest failures come back exactly as the host gave them.
    {"RasterNotCreated", Input::Bilevel, 1, Op::CreateTempFile, 0xC2FF, 0, Messages::Filter, 0xC2FF,
     {}, {Op::OpenFileRead, Op::CloseFile, Op::DeleteFile, Op::GetHook}},
    {"InputMissing", Input::Missing, 1, Op::Count, 0, 0, Messages::Filter, hostcore::StatusFileNotFound,
     {}, {Op::GetHook, Op::CreateFile}},
    {"InputNotOpenedWithBit15", Input::Bilevel, 1, Op::OpenFileRead, 0x8201, 0, Messages::Filter, 0x8201,
     {}, {Op::GetHook, Op::CreateFile}},
    // The filter's own failures are shown and marked.
    {"UnsupportedVersion", Input::BadVersion, 1, Op::Count, 0, 0, Messages::Filter, 0x9D01,
     {Progress, {"Unsupported PCX Version", 0}}, {Op::CreateFile, Op::OpenFileWrite}},
    {"InvalidFileWithoutText", Input::BadManufacturer, 1, Op::Count, 0, 0, Messages::None, 0x9D05,
     {Progress, {"#29:5", 0}}, {Op::CreateFile}},
    // The host's own failures after the start are returned unmarked and not shown.
    {"HostReadFailure", Input::Bilevel, 1, Op::ReadFile, 0x8204, 0, Messages::Filter, 0x0204,
     {Progress}, {Op::CreateFile}},
    {"RecordFileMissing", Input::Bilevel, 0, Op::Count, 0, 0, Messages::Filter, hostcore::StatusFileNotFound,
     {Progress}, {Op::EncodeBitmap}},
    {"RecordFileNotCreated", Input::Bilevel, 1, Op::CreateFile, 0x0203, 0, Messages::Filter, 0x0203,
     {Progress}, {Op::EncodeBitmap}},
    {"RecordWriteFailure", Input::Bilevel, 1, Op::WriteRecord, 0x0206, 0, Messages::Filter, 0x0206,
     {Progress}, {Op::EncodeBitmap}},
    // The encoder's package is reported like the filter's.
    {"EncoderFailure", Input::Bilevel, 1, Op::Count, 0, 0x1E02, Messages::Filter, 0x9E02,
     {Progress, {"#30:2", 0}}, {}},
    {"EncoderTextFromModule", Input::Bilevel, 1, Op::Count, 0, 0x1E02, Messages::Custom, 0x9E02,
     {Progress, {"Bitmap too wide", 0}}, {}},
    {"Success", Input::Bilevel, 1, Op::Count, 0, 0, Messages::Filter, 0,
     {Progress, {HostTextOf(TextWritingPicture), 6}}, {Op::FormatString}},
};

INSTANTIATE_TEST_SUITE_P(Table, ImportFailureTest, ::testing::ValuesIn(ImportCases),
                         ByName{});

// Without an input only the raster file was opened: it is closed and deleted.
TEST_F(ImportTest, MissingInputClosesOnlyTheRaster) {
    hosttest::StartLog();
    EXPECT_EQ(ImportPCX(output().c_str(), 0, FilterMessages(), 0, Path("missing.pcx").c_str()),
              hostcore::StatusFileNotFound);
    EXPECT_EQ(hosttest::LogOf(Op::CloseFile).size(), 1u);
    ASSERT_EQ(hosttest::LogOf(Op::DeleteFile).size(), 1u);
    EXPECT_EQ(hosttest::LogOf(Op::DeleteFile)[0].text.find(dir_ + "/~pcx"), 0u);
}

// A record file that could not be opened is not closed: input and raster are.
TEST_F(ImportTest, UnopenedRecordFileIsNotClosed) {
    hosttest::StartLog();
    EXPECT_EQ(Import(BilevelImage(), 0), hostcore::StatusFileNotFound);
    EXPECT_EQ(hosttest::LogOf(Op::CloseFile).size(), 2u);
    EXPECT_EQ(hosttest::LogOf(Op::DeleteFile).size(), 1u);
}

TEST_F(ImportTest, NoDisplayHookShowsNothingAndChangesNoStatus) {
    hosttest::ScriptEncoder({});
    hosttest::RemoveDisplayHook();
    Bytes bad = BilevelImage();
    bad[1] = 4;
    hosttest::StartLog();
    EXPECT_EQ(Import(bad), 0x9D01);
    EXPECT_EQ(Import(BilevelImage()), 0);
    EXPECT_TRUE(hosttest::Displayed().empty());
    // The hook is asked for at every use: progress and failure, then two progress texts.
    EXPECT_EQ(hosttest::LogOf(Op::GetHook).size(), 4u);
}

// ---- Release -----------------------------------------------------------------

// The end of an import releases in one order: colour table, pattern table,
// input, raster (closed, then deleted), record file.
TEST_F(ImportTest, ReleasesInOrder) {
    hosttest::EncoderScript script;
    script.patternTable = Bytes(24, 0x99);
    script.patternCount = 1;
    hosttest::ScriptEncoder(script);
    hosttest::StartLog();
    ASSERT_EQ(Import(Concat({HeaderBytes(Image(5, 4, 1, 4, 1, 2)), {0x12, 0x34}})), 0);
    const hosttest::EncodeArgs& encoded = hosttest::EncoderCalls().at(0);
    ASSERT_NE(encoded.colorTableIn, 0u);

    const auto& log = hosttest::Log();
    ASSERT_GE(log.size(), 6u);
    const hosttest::Call* tail = &log[log.size() - 6];
    EXPECT_EQ(tail[0].op, Op::FreeMem);
    EXPECT_EQ(tail[0].args[0], encoded.colorTableIn);
    EXPECT_EQ(tail[1].op, Op::FreeMem);
    EXPECT_NE(tail[1].args[0], encoded.colorTableIn);
    EXPECT_EQ(tail[2].op, Op::CloseFile);
    EXPECT_NE(tail[2].args[0], encoded.raster);
    EXPECT_NE(tail[2].args[0], encoded.output);
    EXPECT_EQ(tail[3].op, Op::CloseFile);
    EXPECT_EQ(tail[3].args[0], encoded.raster);
    EXPECT_EQ(tail[4].op, Op::DeleteFile);
    EXPECT_EQ(tail[4].text.find(dir_ + "/~pcx"), 0u);
    EXPECT_EQ(tail[5].op, Op::CloseFile);
    EXPECT_EQ(tail[5].args[0], encoded.output);
}

// Closing the record file puts its last records on disk: a failure there is
// the import's, passed on like any host failure. The input and the raster
// are done with by then, so their close changes nothing.
TEST_F(ImportTest, OnlyTheRecordFileCloseCounts) {
    struct Close {
        std::uint32_t nth;  // input, raster, record file
        Status expected;
    };
    for (const Close c : {Close{1, 0}, Close{2, 0}, Close{3, 0x0206}}) {
        hosttest::ScriptEncoder({});
        hosttest::FailCall(Op::CloseFile, c.nth, 0x8206);
        EXPECT_EQ(Import(BilevelImage()), c.expected) << c.nth;
        EXPECT_TRUE(hosttest::FaultFired()) << c.nth;
        hosttest::Reset();
    }
}

// A decode that fails after the table was loaded still frees it.
TEST_F(ImportTest, FailedDecodeFreesTheColorTable) {
    const Bytes image = Concat({HeaderBytes(Image(5, 8, 1, 4, 1, 4)), Bytes(4, 1), Bytes(768, 2)});
    hosttest::FailCall(Op::ReadFile, 2, 0x0204);  // the table at the end
    EXPECT_EQ(Import(image), 0x0204);
    EXPECT_TRUE(hosttest::FaultFired());
}

// The second import starts with no colour table, whatever the first loaded.
TEST_F(ImportTest, TwoImportsInARow) {
    hosttest::ScriptEncoder({});
    ASSERT_EQ(Import(Concat({HeaderBytes(Image(5, 8, 1, 4, 1, 4)), Bytes(4, 1), Bytes(768, 2)})), 0);
    ASSERT_EQ(Import(BilevelImage()), 0);
    const auto& calls = hosttest::EncoderCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].colorTableIn, 0u);
    EXPECT_EQ(calls[0].colorCountIn, 256);
    EXPECT_EQ(calls[1].colorTableIn, 0u);
    EXPECT_EQ(calls[1].colorCountIn, 0);
}

// Only bit 0 of the flags counts, and the fourth argument not at all.
TEST_F(ImportTest, OnlyBitZeroOfTheFlagsCounts) {
    hosttest::EncoderScript script;
    script.records = {0xE1, 0xE2, 0xE3};
    hosttest::ScriptEncoder(script);
    ASSERT_EQ(Import(BilevelImage(), 1), 0);
    const Bytes created = ReadWhole(output());
    ASSERT_EQ(Import(BilevelImage(), 0), 0);
    const Bytes appended = ReadWhole(output());
    ASSERT_GT(appended.size(), created.size());

    for (std::uint32_t flags : {0xFFFFFFFFu, 0x80000001u}) {
        ASSERT_EQ(Import(BilevelImage(), flags, FilterMessages(), 0xDEADBEEF), 0);
        EXPECT_EQ(ReadWhole(output()), created) << flags;
    }
    for (std::uint32_t flags : {0xFFFFFFFEu, 0x2u}) {
        ASSERT_EQ(Import(BilevelImage(), 1), 0);
        ASSERT_EQ(Import(BilevelImage(), flags, FilterMessages(), 0x12345678), 0);
        EXPECT_EQ(ReadWhole(output()), appended) << flags;
    }
}

// ---- Texts ------------------------------------------------------------------

TEST_F(ImportTest, ShowProgressShowsTheHostsOwnText) {
    hosttest::StartLog();
    ShowProgress(TextWritingPicture);
    const auto loads = hosttest::LogOf(Op::LoadString);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].args[0], 0u);  // the host's own table
    EXPECT_EQ(loads[0].args[1], TextWritingPicture);
    EXPECT_EQ(loads[0].args[3], 127u);
    ASSERT_EQ(hosttest::Displayed().size(), 1u);
    EXPECT_EQ(hosttest::Displayed()[0].text, HostTextOf(TextWritingPicture));
    EXPECT_EQ(hosttest::Displayed()[0].level, 6);
}

struct Report {
    Status status;
    Status expected;
    const char* shown;  // null: nothing shown
};

class ReportFailureTest : public ImportTest, public ::testing::WithParamInterface<Report> {};

TEST_P(ReportFailureTest, MarksAndShowsOnlyFilterAndEncoderFailures) {
    const Report& c = GetParam();
    hosttest::StartLog();
    EXPECT_EQ(ReportFailure(c.status, FilterMessages()), c.expected);
    if (c.shown == nullptr) {
        EXPECT_TRUE(hosttest::Displayed().empty());
        EXPECT_TRUE(hosttest::LogOf(Op::LoadString).empty());
        return;
    }
    ASSERT_EQ(hosttest::Displayed().size(), 1u);
    EXPECT_EQ(hosttest::Displayed()[0].text, c.shown);
    EXPECT_EQ(hosttest::Displayed()[0].level, 0);
    const auto loads = hosttest::LogOf(Op::LoadString);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].args[0], FilterMessages());
    EXPECT_EQ(loads[0].args[1], c.status & 0x7FFFu);
    EXPECT_EQ(loads[0].args[3], 255u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReportFailureTest,
    ::testing::Values(Report{0x1D01, 0x9D01, "Unsupported PCX Version"},
                      Report{0x9D02, 0x9D02, "Unsupported PCX Image Format"},
                      Report{0x1D03, 0x9D03, "PCX Image Missing Color Map"},
                      Report{0x1D04, 0x9D04, "The PCX image cannot be interpreted."},
                      Report{0x1D05, 0x9D05, "Invalid PCX File Format"},
                      Report{0x1D00, 0x9D00, "#29:0"},
                      Report{0x1EFF, 0x9EFF, "#30:255"},
                      // Bit 14 is no part of the package, and stays.
                      Report{0x5D05, 0xDD05, "#93:5"},
                      Report{0x4204, 0x4204, nullptr},
                      Report{0x0204, 0x0204, nullptr},
                      Report{0x8204, 0x0204, nullptr},
                      Report{0xDF01, 0x5F01, nullptr},
                      Report{0x1C01, 0x1C01, nullptr}));

// ---- Fixed buffers ----------------------------------------------------------------

// The raster's path has room for 255 characters: a temporary folder that makes
// it exactly that long is used; one character more is refused by the host
// before the input is opened, and nothing is left behind.
TEST_F(ImportTest, TheRasterPathMayFillItsBufferAndNotOneCharacterMore) {
    constexpr std::size_t Capacity = 255;
    constexpr std::size_t NameLength = 1 + 4 + 12;  // "/~pcx" and the random part
    for (const std::size_t over : {0u, 1u}) {
        SCOPED_TRACE(over);
        std::string folder = dir_ + "/";
        const std::size_t length = Capacity - NameLength + over;
        ASSERT_LT(folder.size(), length) << "the test's own folder is too deep already";
        folder.append(length - folder.size(), static_cast<char>('t' + over));
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ::setenv("TMPDIR", folder.c_str(), 1);
        hosttest::Reset();
        hosttest::StartLog();
        const Status status = Import(BilevelImage());
        hosttest::StopLog();
        ::setenv("TMPDIR", dir_.c_str(), 1);
        if (over == 0) {
            EXPECT_EQ(status, 0);
            const auto deletes = hosttest::LogOf(Op::DeleteFile);
            ASSERT_EQ(deletes.size(), 1u);
            EXPECT_EQ(deletes[0].text.size(), Capacity);
            EXPECT_EQ(deletes[0].text.rfind(folder + "/~pcx", 0), 0u);
        } else {
            EXPECT_EQ(status, hostcore::StatusPathTooLong);
            EXPECT_TRUE(hosttest::LogOf(Op::OpenFileRead).empty());
            EXPECT_TRUE(hosttest::LogOf(Op::DeleteFile).empty());
        }
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        std::filesystem::remove(Path("out.rec"));
    }
}

// A message longer than the buffer it is loaded into is shown cut to the
// buffer's 255 characters; nothing is written past the buffer.
TEST_F(ImportTest, AMessageLongerThanItsBufferIsCutNotOverrun) {
    std::string text;
    for (std::size_t i = 0; i < 400; ++i) text += static_cast<char>('a' + i % 26);
    const HostModule messages = hosttest::MessageModule({{StatusUnsupportedVersion, text.c_str()}});
    Bytes bad = BilevelImage();
    bad[1] = 4;
    EXPECT_EQ(Import(bad, 1, messages), StatusUnsupportedVersion | StatusReported);
    ASSERT_EQ(hosttest::Displayed().size(), 2u);
    EXPECT_EQ(hosttest::Displayed()[1].text, text.substr(0, 255));
    EXPECT_EQ(hosttest::Displayed()[1].level, 0);
}

// ---- The module ---------------------------------------------------------------

TEST_F(ImportTest, ModuleEntryTurnsOffThreadCallsOnAttachOnly) {
    for (std::uint32_t reason : {0u, 1u, 2u, 3u}) {
        const std::size_t before = hosttest::ThreadCallsDisabled().size();
        EXPECT_EQ(ModuleEntry(41, reason, nullptr), 1);
        const auto after = hosttest::ThreadCallsDisabled();
        ASSERT_EQ(after.size(), before + (reason == 1 ? 1 : 0)) << reason;
        if (reason == 1) {
            EXPECT_EQ(after.back(), 41u);
        }
    }
}

TEST_F(ImportTest, MessageTableHoldsTheFiveTexts) {
    const std::pair<std::uint16_t, const char*> expected[] = {
        {7425, "Unsupported PCX Version"},
        {7426, "Unsupported PCX Image Format"},
        {7427, "PCX Image Missing Color Map"},
        {7428, "The PCX image cannot be interpreted."},
        {7429, "Invalid PCX File Format"},
    };
    ASSERT_EQ(ModuleStringTable.count, 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ModuleStringTable.entries[i].number, expected[i].first);
        EXPECT_STREQ(ModuleStringTable.entries[i].text, expected[i].second);
        char text[256] = "";
        EXPECT_EQ(HostLoadString(FilterMessages(), expected[i].first, text, 255), std::strlen(expected[i].second));
        EXPECT_STREQ(text, expected[i].second);
    }
}

}  // namespace
}  // namespace ftest
