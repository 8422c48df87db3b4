// Every fallible host call of every import path, made to fail in turn. A
// clean import of each path is run with the log on; its calls are given the
// roles they play, and each role says what a failure of that call must come
// to. Then each call is failed once (with a representative status, plain and
// with bit 15 set) and the import is checked: its status and what it showed,
// what it left open, and what became of the record file.
//
// The images encode every byte as a run of one, so a decoder window holds
// exactly one row: a failed seek after it then moves nothing, and every
// outcome below is fixed by the failure rules rather than by the data.
#include <cstdio>
#include <iostream>
#include <string>

#include "entry/entry.h"
#include "hostcore/status.h"
#include "support.h"

namespace reltest {
namespace {

using hosttest::Call;
using hosttest::Op;

enum class Converter { Bilevel, Packed, Planes };
enum class Table { None, Header, End };
enum class Encoder { Real, Tables, NoTables };

struct Image {
    const char* name;
    Converter converter;
    Table table;
    Pcx pcx;
    Bytes rows;  // the decoded bytes of all encoded rows, in file order
    std::uint16_t packedWidth;  // raster row size of a packed image
};

Pcx WithMap(Pcx pcx) {
    pcx.colorMap = Pattern(48, 7);
    return pcx;
}

const Image Images[] = {
    {"Bilevel", Converter::Bilevel, Table::None, Sized(5, 1, 1, 16, 3, 2), Pattern(6, 1), 0},
    {"PackedHeaderTable", Converter::Packed, Table::Header, WithMap(Sized(5, 4, 1, 4, 3, 2)),
     Pattern(6, 2), 4},
    {"PackedEndTable", Converter::Packed, Table::End, Sized(5, 8, 1, 3, 3, 4), Pattern(12, 3), 3},
    {"PlanesHeaderTable", Converter::Planes, Table::Header, WithMap(Sized(5, 1, 4, 16, 2, 2)),
     Pattern(16, 4), 0},
    {"PlanesEndTable", Converter::Planes, Table::End, Sized(5, 4, 2, 4, 2, 2), Pattern(8, 5), 0},
};

Bytes FileOf(const Image& image) {
    Bytes file = Concat({HeaderBytes(image.pcx), RunsOfOne(image.rows)});
    if (image.table == Table::End) file = Concat({file, {0x0C}, Pattern(768, 6)});
    return file;
}

struct ImportPath {
    std::string name;
    const Image* image;
    bool newFile;
    Encoder encoder;
};

void PrintTo(const ImportPath& path, std::ostream* os) { *os << path.name; }

std::vector<ImportPath> AllPaths() {
    std::vector<ImportPath> paths;
    for (const Image& image : Images) {
        for (bool newFile : {true, false}) {
            for (Encoder encoder : {Encoder::Real, Encoder::Tables, Encoder::NoTables}) {
                const char* e = encoder == Encoder::Real     ? "RealEncoder"
                                : encoder == Encoder::Tables ? "EncoderWithTables"
                                                             : "EncoderWithoutTables";
                paths.push_back({std::string(image.name) + (newFile ? "_Create_" : "_Append_") + e,
                                 &image, newFile, encoder});
            }
        }
    }
    return paths;
}

// The part each call of a clean import plays.
enum class Role {
    Other,  // calls that cannot fail
    CreateRaster, OpenInput, ProgressHook, InputSize, InputRewind, HeaderRead,
    TableAlloc, TableLock, TableSize, TableSeek, TableRead, DataSeek,
    BufferAlloc, BufferLock, WindowAlloc, WindowLock, WindowRead, WindowSeek, RasterWrite, Release,
    RasterRewind, RecordOpen,
    LeadingWord, AppendSize, AppendSeek, Pad, GraphicWrite, HeaderPosition, Placeholder, Encode,
    RewriteSeek, HeaderRewrite, EndSize, EndSeek, AfterEncode, TableWrite, FinalRelease,
    RecordClose,
};

const char* RoleName(Role r) {
    static const char* const names[] = {
        "Other", "CreateRaster", "OpenInput", "ProgressHook", "InputSize", "InputRewind",
        "HeaderRead", "TableAlloc", "TableLock", "TableSize", "TableSeek", "TableRead", "DataSeek",
        "BufferAlloc", "BufferLock", "WindowAlloc", "WindowLock", "WindowRead", "WindowSeek",
        "RasterWrite", "Release", "RasterRewind", "RecordOpen", "LeadingWord", "AppendSize",
        "AppendSeek", "Pad", "GraphicWrite", "HeaderPosition", "Placeholder", "Encode",
        "RewriteSeek", "HeaderRewrite", "EndSize", "EndSeek", "AfterEncode", "TableWrite",
        "FinalRelease", "RecordClose"};
    return names[static_cast<int>(r)];
}

struct Step {
    Role role = Role::Other;
    std::uint32_t row = 0;  // the decoder call's encoded row, from 0
};

// Walks the clean log in the order an import makes its calls; any call out
// of that order fails the test.
class Walk {
public:
    explicit Walk(const std::vector<Call>& log) : log_(log), steps_(log.size()) {}

    bool Is(Op op) const { return i_ < log_.size() && log_[i_].op == op; }
    void Take(Op op, Role role, std::uint32_t row = 0) {
        ASSERT_TRUE(Is(op)) << "call " << i_ << ": expected " << hosttest::OpName(op) << ", log has "
                            << (i_ < log_.size() ? hosttest::ToString(log_[i_]) : "nothing");
        steps_[i_++] = {role, row};
    }
    void SkipFills() {
        while (Is(Op::FillMem)) ++i_;
    }
    std::size_t At() const { return i_; }
    void Rest(Role role, std::size_t end) {
        while (i_ < end) steps_[i_++].role = role;
    }
    const std::vector<Step>& Steps() const { return steps_; }

private:
    const std::vector<Call>& log_;
    std::vector<Step> steps_;
    std::size_t i_ = 0;
};

std::vector<Step> Roles(const std::vector<Call>& log, const ImportPath& path) {
    const Image& image = *path.image;
    Walk w(log);
    w.Take(Op::CreateTempFile, Role::CreateRaster);
    w.Take(Op::OpenFileRead, Role::OpenInput);
    w.Take(Op::LoadString, Role::Other);
    w.Take(Op::GetHook, Role::ProgressHook);
    w.Take(Op::GetFileSize, Role::InputSize);
    w.Take(Op::SeekFile, Role::InputRewind);
    w.Take(Op::ReadFile, Role::HeaderRead);
    w.Take(Op::CopyMem, Role::Other);
    if (image.table != Table::None) {
        w.Take(Op::AllocMem, Role::TableAlloc);
        w.Take(Op::LockMem, Role::TableLock);
        if (image.table == Table::Header) {
            w.Take(Op::CopyMem, Role::Other);
        } else {
            w.Take(Op::GetFileSize, Role::TableSize);
            w.Take(Op::SeekFile, Role::TableSeek);
            w.Take(Op::ReadFile, Role::TableRead);
        }
    }
    w.Take(Op::SeekFile, Role::DataSeek);

    const int buffers = image.converter == Converter::Packed ? 2 : 1;
    for (int b = 0; b < buffers; ++b) w.Take(Op::AllocMem, Role::BufferAlloc);
    for (int b = 0; b < buffers; ++b) {
        w.Take(Op::LockMem, Role::BufferLock);
        w.SkipFills();
    }
    for (std::uint32_t row = 0; w.Is(Op::AllocMem); ++row) {
        w.Take(Op::AllocMem, Role::WindowAlloc, row);
        w.Take(Op::LockMem, Role::WindowLock, row);
        w.Take(Op::ReadFile, Role::WindowRead, row);
        w.SkipFills();
        w.Take(Op::SeekFile, Role::WindowSeek);
        w.Take(Op::UnlockMem, Role::Release);
        w.Take(Op::FreeMem, Role::Release);
        w.Take(Op::WriteFile, Role::RasterWrite);
    }
    // The row buffers, then the colour table's lock.
    while (w.Is(Op::UnlockMem) || w.Is(Op::FreeMem)) {
        w.Take(w.Is(Op::UnlockMem) ? Op::UnlockMem : Op::FreeMem, Role::Release);
    }
    w.Take(Op::SeekFile, Role::RasterRewind);

    w.Take(path.newFile ? Op::CreateFile : Op::OpenFileWrite, Role::RecordOpen);
    if (path.newFile) {
        w.Take(Op::WriteFile, Role::LeadingWord);
    } else {
        w.Take(Op::GetFileSize, Role::AppendSize);
        w.Take(Op::SeekFile, Role::AppendSeek);
        if (w.Is(Op::WriteFile)) w.Take(Op::WriteFile, Role::Pad);
    }
    w.Take(Op::FillMem, Role::Other);
    w.Take(Op::WriteRecord, Role::GraphicWrite);
    w.Take(Op::GetFileSize, Role::HeaderPosition);
    if (w.Is(Op::WriteFile)) w.Take(Op::WriteFile, Role::Pad);
    w.Take(Op::WriteRecord, Role::Placeholder);
    w.Take(Op::EncodeBitmap, Role::Encode);
    w.Take(Op::LoadString, Role::Other);
    w.Take(Op::GetHook, Role::AfterEncode);
    w.Take(Op::SeekFile, Role::RewriteSeek);
    w.Take(Op::WriteRecord, Role::HeaderRewrite);
    w.Take(Op::GetFileSize, Role::EndSize);
    w.Take(Op::SeekFile, Role::EndSeek);

    // The release at the end: the tables' blocks, input, raster (closed and
    // deleted), record file.
    std::size_t release = log.size() - 4;
    EXPECT_EQ(log[release].op, Op::CloseFile);
    EXPECT_EQ(log[release + 1].op, Op::CloseFile);
    EXPECT_EQ(log[release + 2].op, Op::DeleteFile);
    EXPECT_EQ(log[release + 3].op, Op::CloseFile);
    while (log[release - 1].op == Op::FreeMem) --release;
    w.Rest(Role::TableWrite, release);
    w.Rest(Role::FinalRelease, log.size() - 1);
    w.Rest(Role::RecordClose, log.size());
    return w.Steps();
}

// What a failure must come to.
enum class Kind {
    Exact,     // the status exactly as the host gave it; nothing shown
    Reported,  // through ReportFailure
    Same,      // success, the same calls and the same record file as the clean import
    Clean,     // success and the same calls; the record file may differ
    Succeeds,  // success
    ZeroRows,  // success; the packed rows from `row` on are all 0
};
struct Expect {
    Kind kind;
    Status status = 0;
    std::uint32_t row = 0;
    bool atEncoder = false;  // the failure shows only when the encoder runs
    bool afterEncoder = false;  // the encoder's progress text was shown before it
};

Expect Expected(const Step& step, Op op, const ImportPath& path, Status injected) {
    const Image& image = *path.image;
    const bool packed = image.converter == Converter::Packed;
    switch (step.role) {
    case Role::CreateRaster:
    case Role::OpenInput:
        return {Kind::Exact, injected};
    case Role::HeaderRead:
    case Role::TableAlloc:
    case Role::TableRead:
    case Role::BufferAlloc:
    case Role::RasterWrite:
    case Role::RecordOpen:
    case Role::LeadingWord:
    case Role::Pad:
    case Role::AppendSize:
    case Role::AppendSeek:
    case Role::GraphicWrite:
    case Role::Placeholder:
    case Role::Encode:
        return {Kind::Reported, injected};
    // A table the host gives no address for, or a file too short to hold
    // its table (a size of 0 when the size cannot be had), is missing.
    case Role::TableLock:
    case Role::TableSize:
        return {Kind::Reported, StatusMissingColorMap};
    case Role::BufferLock:
        return {Kind::Reported, HostStatusNoAddress};
    // A failed decode: the packed converter writes zero rows from there on.
    case Role::WindowAlloc:
    case Role::WindowRead:
        return packed ? Expect{Kind::ZeroRows, 0, step.row} : Expect{Kind::Reported, injected};
    case Role::WindowLock:
        return packed ? Expect{Kind::ZeroRows, 0, step.row} : Expect{Kind::Reported, HostStatusNoAddress};
    // The table from the end of the file left the input there: the first
    // window finds nothing to read.
    case Role::DataSeek:
        if (image.table != Table::End) return {Kind::Same};
        return packed ? Expect{Kind::ZeroRows, 0, 0}
                      : Expect{Kind::Reported, hostcore::StatusFileShortRead};
    // The table is read from offset 128 instead: other colours, same calls.
    case Role::TableSeek:
        return {Kind::Clean};
    // The encoder reads the raster from its end: no rows. Only bilevel rows
    // may run short.
    case Role::RasterRewind:
        if (path.encoder == Encoder::Real && image.converter != Converter::Bilevel) {
            return {Kind::Reported, hostcore::StatusEncodeShortRaster, 0, true};
        }
        return {Kind::Succeeds};
    // A size of 0 wraps the count of bytes left, but every row is complete
    // and the reads stop at the end of the file all the same.
    case Role::InputSize:
    case Role::InputRewind:
    case Role::ProgressHook:
    case Role::WindowSeek:
    case Role::Release:
    case Role::FinalRelease:
    // Without the size the placeholder goes where the stream's own count puts it.
    case Role::HeaderPosition:
        return {Kind::Same};
    case Role::AfterEncode:
    // The rewrite covers bytes already counted; a failure of the file itself
    // would come back again when it is closed.
    case Role::HeaderRewrite:
        return {Kind::Clean};
    // A table cut short ends the import: its header would claim bytes that
    // are not there.
    case Role::TableWrite:
        if (op == Op::UnlockMem) return {Kind::Clean};
        return {Kind::Reported, op == Op::LockMem ? HostStatusNoAddress : injected, 0, false, true};
    // Closing puts the last of the records on disk.
    case Role::RecordClose:
        return {Kind::Reported, injected, 0, false, true};
    // No rewrite and no tables where the position is not known.
    case Role::RewriteSeek:
    case Role::EndSize:
    case Role::EndSeek:
        return {Kind::Succeeds};
    case Role::Other:
        break;
    }
    ADD_FAILURE() << "no outcome for " << RoleName(step.role);
    return {Kind::Succeeds};
}

// A failure of one of these keeps what it would have released.
Leftovers LeftBy(Op op) {
    switch (op) {
    case Op::CloseFile: return {1, 0, 0, 0, 0};
    case Op::DeleteFile: return {0, 0, 0, 0, 1};
    case Op::FreeMem: return {0, 1, 0, 0, 0};
    // Still locked: the free that follows is refused (a misuse) unless the
    // encoder drops the block itself.
    case Op::UnlockMem: return {0, 1, 1, 1, 0};
    default: return {};
    }
}

Status Representative(Op op) {
    switch (op) {
    case Op::CreateTempFile:
    case Op::CreateFile: return hostcore::StatusFileCreate;
    case Op::OpenFileRead: return hostcore::StatusFileNotFound;
    case Op::OpenFileWrite:
    case Op::GetFileSize: return hostcore::StatusFileAccess;
    case Op::SeekFile: return hostcore::StatusFileSeek;
    case Op::ReadFile: return hostcore::StatusFileRead;
    case Op::WriteFile:
    case Op::WriteRecord:
    case Op::CloseFile: return hostcore::StatusFileWrite;
    case Op::DeleteFile: return hostcore::StatusFileDelete;
    case Op::AllocMem: return hostcore::StatusOutOfMemory;
    case Op::UnlockMem:
    case Op::FreeMem: return hostcore::StatusBadHandle;
    case Op::EncodeBitmap: return hostcore::StatusEncodeShortRaster;
    default: return hostcore::StatusInjected;  // LockMem and GetHook just give null
    }
}

// The status ImportPCX hands back for a failure of status s.
Status ReportedAs(Status s) {
    s = static_cast<Status>(s & 0x7FFF);
    const unsigned package = s & 0x3F00u;
    return package == 0x1D00 || package == 0x1E00 ? static_cast<Status>(s | 0x8000) : s;
}

std::string MessageFor(Status s) {
    s = static_cast<Status>(s & 0x7FFF);
    for (std::uint32_t i = 0; i < ModuleStringTable.count; ++i) {
        if (ModuleStringTable.entries[i].number == s) return ModuleStringTable.entries[i].text;
    }
    char text[32];
    std::snprintf(text, sizeof text, "#%d:%d", s >> 8, s & 0xFF);
    return text;
}

struct Outcome {
    Status status = 0;
    std::vector<Call> log;
    std::vector<hosttest::Shown> shown;
    std::vector<hosttest::EncodeArgs> encoded;
    Leftovers left;
    bool recordExists = false;
    Bytes record;
};

const Bytes& Existing() {
    static const Bytes bytes = Pattern(101, 99);  // odd: the stream pads
    return bytes;
}

class SweepTest : public ReliabilityTest, public ::testing::WithParamInterface<ImportPath> {
protected:
    static void TearDownTestSuite() {
        std::cout << "[ sweep    ] " << total_ << " fault points in all\n";
    }

    void SetUp() override {
        ReliabilityTest::SetUp();
        input_ = Put("image.pcx", FileOf(*GetParam().image));
    }

    // One import; fault is the 1-based number of the call that fails, or 0.
    Outcome Import(std::uint32_t fault, Status status) {
        const ImportPath& path = GetParam();
        const std::string record = Path("out.rec");
        if (path.newFile) {
            std::remove(record.c_str());
        } else {
            WriteWhole(record, Existing());
        }
        hosttest::Reset();
        hosttest::EncoderScript script;
        script.records = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5};  // odd: a pad byte before the tables
        script.segmentCount = 1;
        if (path.encoder == Encoder::Tables) {
            script.replaceColorTable = true;
            script.colorTable = Pattern(15, 8);
            script.keepColorCount = false;
            script.colorCount = 5;
            script.patternTable = Pattern(48, 9);
            script.patternCount = 2;
        } else if (path.encoder == Encoder::NoTables) {
            script.keepColorCount = false;
            script.colorCount = 0;
        }
        if (path.encoder != Encoder::Real) hosttest::ScriptEncoder(script);
        hosttest::CaptureDisplay();
        hosttest::StartLog();
        if (fault != 0) hosttest::FailNthCall(fault, status);

        Outcome out;
        out.status = ImportPCX(record.c_str(), path.newFile ? 1 : 0, FilterMessages(), 0, input_.c_str());
        out.log = hosttest::Log();
        out.shown = hosttest::Displayed();
        out.encoded = hosttest::EncoderCalls();
        out.left = Left();
        if (fault != 0) {
            EXPECT_TRUE(hosttest::FaultFired());
        }
        hosttest::Reset();  // closes what the fault kept open, so the file is whole on disk
        out.recordExists = Exists(record);
        out.record = ReadWhole(record);
        return out;
    }

    std::string input_;
    static inline std::uint64_t total_ = 0;
};

std::vector<std::string> Ops(const std::vector<Call>& log) {
    std::vector<std::string> ops;
    for (const Call& c : log) ops.emplace_back(hosttest::OpName(c.op));
    return ops;
}

TEST_P(SweepTest, EveryHostFailureHasItsOutcome) {
    const ImportPath& path = GetParam();
    const Image& image = *path.image;
    const std::string progress = hostcore::HostText(TextImportingImage);
    const std::string writing = hostcore::HostText(TextWritingPicture);

    const Outcome clean = Import(0, 0);
    ASSERT_EQ(clean.status, 0);
    ASSERT_EQ(clean.left, Leftovers{});
    ASSERT_EQ(clean.shown.size(), 2u);
    ASSERT_EQ(clean.encoded.size(), path.encoder == Encoder::Real ? 0u : 1u);
    if (!path.newFile) {
        ASSERT_GE(clean.record.size(), Existing().size());
        ASSERT_TRUE(std::equal(Existing().begin(), Existing().end(), clean.record.begin()));
    }
    const std::vector<Step> steps = Roles(clean.log, path);
    ASSERT_FALSE(HasFailure()) << "the clean import's calls are not in the expected order";
    std::size_t recordOpen = 0;
    std::size_t firstRecordWrite = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].role == Role::RecordOpen) recordOpen = i;
        if (firstRecordWrite == 0 && recordOpen != 0 && i > recordOpen &&
            (clean.log[i].op == Op::WriteFile || clean.log[i].op == Op::WriteRecord)) {
            firstRecordWrite = i;
        }
    }

    std::uint32_t points = 0;
    for (std::size_t i = 0; i < clean.log.size(); ++i) {
        const Op op = clean.log[i].op;
        if (!hosttest::CanFail(op)) continue;
        for (const Status bit15 : {Status{0}, Status{0x8000}}) {
            const auto injected = static_cast<Status>(Representative(op) | bit15);
            const Expect expect = Expected(steps[i], op, path, injected);
            SCOPED_TRACE(testing::Message() << "call " << i + 1 << " " << hosttest::ToString(clean.log[i])
                                            << " as " << RoleName(steps[i].role) << ", failing with 0x"
                                            << std::hex << injected);
            ++points;
            const Outcome got = Import(static_cast<std::uint32_t>(i + 1), injected);

            // The status, and the texts shown.
            std::vector<std::pair<std::string, std::uint16_t>> shown;
            for (const auto& s : got.shown) shown.emplace_back(s.text, s.level);
            std::vector<std::pair<std::string, std::uint16_t>> wanted;
            switch (expect.kind) {
            case Kind::Exact:
                EXPECT_EQ(got.status, expect.status);
                break;
            case Kind::Reported: {
                const Status s = ReportedAs(expect.status);
                EXPECT_EQ(got.status, s);
                wanted.emplace_back(progress, 6);
                if (expect.afterEncoder) wanted.emplace_back(writing, 6);
                if ((s & 0x8000) != 0) wanted.emplace_back(MessageFor(s), 0);
                break;
            }
            default:
                EXPECT_EQ(got.status, 0);
                if (!(op == Op::GetHook && steps[i].role == Role::ProgressHook)) wanted.emplace_back(progress, 6);
                if (!(op == Op::GetHook && steps[i].role == Role::AfterEncode)) wanted.emplace_back(writing, 6);
                break;
            }
            EXPECT_EQ(shown, wanted);

            // Nothing left but what the host refused to release.
            EXPECT_EQ(got.left.openFiles, LeftBy(op).openFiles);
            EXPECT_EQ(got.left.liveBlocks, LeftBy(op).liveBlocks);
            EXPECT_EQ(got.left.lockedBlocks, LeftBy(op).lockedBlocks);
            EXPECT_LE(got.left.misuses, LeftBy(op).misuses);
            EXPECT_EQ(got.left.tempFiles, LeftBy(op).tempFiles);

            // The record file: never made before it is due, never changed
            // in front of what the import appends.
            const bool failed =
                (expect.kind == Kind::Exact || expect.kind == Kind::Reported) && !expect.atEncoder;
            if (path.newFile) {
                if (failed && i < recordOpen) {
                    EXPECT_FALSE(got.recordExists);
                }
            } else {
                ASSERT_GE(got.record.size(), Existing().size());
                EXPECT_TRUE(std::equal(Existing().begin(), Existing().end(), got.record.begin()))
                    << "the earlier contents of the record file changed";
                if (failed && i < firstRecordWrite) {
                    EXPECT_EQ(got.record, Existing());
                }
            }

            if (expect.kind == Kind::Same || expect.kind == Kind::Clean) {
                EXPECT_EQ(Ops(got.log), Ops(clean.log)) << "the failure was not passed over";
            }
            if (expect.kind == Kind::Same) {
                EXPECT_EQ(got.record, clean.record);
            }
            if (expect.kind == Kind::ZeroRows && path.encoder != Encoder::Real) {
                ASSERT_EQ(got.encoded.size(), 1u);
                const Bytes& raster = got.encoded[0].raster_bytes;
                const Bytes& before = clean.encoded[0].raster_bytes;
                ASSERT_EQ(raster.size(), before.size());
                const std::size_t cut = std::size_t{expect.row} * image.packedWidth;
                EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(cut), raster.begin()));
                EXPECT_EQ(std::count(raster.begin() + static_cast<long>(cut), raster.end(), 0),
                          static_cast<long>(raster.size() - cut));
            }
            if (HasFailure()) return;  // the first wrong outcome says enough
        }
    }
    total_ += points;
    std::cout << "[ sweep    ] " << path.name << ": " << points << " fault points over "
              << clean.log.size() << " host calls\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, SweepTest, ::testing::ValuesIn(AllPaths()), ByName{});

}  // namespace
}  // namespace reltest
