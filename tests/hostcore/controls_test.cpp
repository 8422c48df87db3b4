// The test controls themselves: every operation is counted and logged, faults
// fire where they are aimed and nowhere else, Reset leaves nothing behind.
#include <cstring>
#include <functional>

#include "support.h"

namespace {

using namespace hctest;
using namespace hostcore;
using hosttest::Op;

// Gives each test a 64-byte input file. The tests count host calls from zero, so setting up must
// not leave any counted call behind.
class Controls : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        WriteWhole(Path("input"), Pattern(64));
    }
};

// One call of every operation on valid arguments, with what the log must show.
struct OpCase {
    Op op;
    // Operations that have no status to return give -1, which tells the caller to skip the status
    // check. LockMem returns an address, so its entry turns that into 0 for an address and 1 for
    // null.
    std::function<std::int64_t(const std::string& dir)> call;  // returns a status, or -1
    // A 1 stands for any nonzero value, as handles differ between runs; other numbers must match
    // exactly.
    std::vector<std::uint64_t> args;
};

// The order of the rows matters, because they share state: CreateTempFile supplies the file and
// path that the later rows use up to CloseFile and DeleteFile, and AllocMem supplies the block for
// LockMem, UnlockMem and FreeMem. The handles opened into a local f are not closed by the list
// itself.
std::vector<OpCase> EveryOperation() {
    // Static because the lambdas run after this function has returned and capture nothing. Every
    // list returned by this function therefore works on the same file and block.
    static HostFile file = 0;
    static HostMem block = 0;
    static char path[256];
    static std::uint8_t buffer[64];
    static std::uint32_t size = 0;
    return {
        {Op::CreateTempFile, [](auto&) { return HostCreateTempFile(0, "~pcx", 0, path, 255, &file); },
         {0, 1, 0, 1, 255, 1}},
        {Op::CreateFile, [](auto& d) { HostFile f = 0; Status s = HostCreateFile((d + "/out").c_str(), 1, &f); return s; },
         {1, 1, 1}},
        {Op::OpenFileRead, [](auto& d) { HostFile f = 0; return HostOpenFileRead((d + "/input").c_str(), &f); }, {1, 1}},
        {Op::OpenFileWrite, [](auto& d) { HostFile f = 0; return HostOpenFileWrite((d + "/input").c_str(), &f); }, {1, 1}},
        {Op::GetFileSize, [](auto&) { return HostGetFileSize(file, &size); }, {1, 1}},
        {Op::SeekFile, [](auto&) { return HostSeekFile(file, 5); }, {1, 5}},
        {Op::WriteFile, [](auto&) { return HostWriteFile(file, buffer, 7); }, {1, 1, 7}},
        {Op::ReadFile, [](auto&) { return HostReadFile(file, buffer, 0); }, {1, 1, 0}},
        {Op::WriteRecord, [](auto&) { return HostWriteRecord(file, HostRecordColorTable, buffer, 1); },
         {1, HostRecordColorTable, 1, 1}},
        {Op::EncodeBitmap,
         [](auto&) {
             // The expected row has 0 at places 11 and 13, where &ct and &cc are passed: that
             // matches the zeros these variables hold, not their addresses.
             std::uint16_t seg = 0, cc = 0, pc = 0;
             HostMem ct = 0, pt = 0;
             return HostEncodeBitmap(file, file, 0, 1, 1, 1, 1, 1, 1, &seg, &ct, &pt, &cc, &pc, 1);
         },
         {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1}},
        {Op::CloseFile, [](auto&) { return HostCloseFile(file); }, {1}},
        {Op::DeleteFile, [](auto&) { return HostDeleteFile(path); }, {1}},
        {Op::AllocMem, [](auto&) { return HostAllocMem(0x1D02, 10, &block); }, {0x1D02, 10, 1}},
        {Op::LockMem, [](auto&) { return HostLockMem(block) != nullptr ? 0 : 1; }, {1}},
        {Op::UnlockMem, [](auto&) { return HostUnlockMem(block); }, {1}},
        {Op::FreeMem, [](auto&) { return HostFreeMem(block); }, {1}},
        {Op::FillMem, [](auto&) { HostFillMem(buffer, 3, 9); return -1; }, {1, 3, 9}},
        {Op::CopyMem, [](auto&) { HostCopyMem(buffer, buffer + 32, 4); return -1; }, {1, 1, 4}},
        {Op::LoadString, [](auto&) { char t[16]; (void)HostLoadString(0, 13831, t, 15); return -1; },
         {0, 13831, 1, 15}},
        {Op::FormatString, [](auto&) { char t[256]; (void)HostFormatString(t, "#%d:%d", 29, 1); return -1; },
         {1, 1}},
        {Op::GetHook, [](auto&) { (void)HostGetHook(3); return -1; }, {3}},
        {Op::DisableThreadLibraryCalls, [](auto&) { HostDisableThreadLibraryCalls(9); return -1; }, {9}},
        {Op::LoaderModule, [](auto&) { (void)HostLoaderModule(); return -1; }, {}},
    };
}

// Runs the list once and checks the counters and the log after each call, so an operation that is
// counted twice, or that counts another one on the way, is caught at its own row.
TEST_F(Controls, EveryOperationIsCountedAndLoggedWithItsArguments) {
    const auto cases = EveryOperation();
    // A new operation without a row fails here. Together with the per-operation count of 1 below,
    // this proves that each operation has exactly one row.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(Op::Count));
    hosttest::ScriptEncoder({});
    hosttest::StartLog();
    std::uint32_t total = 0;
    for (const OpCase& c : cases) {
        SCOPED_TRACE(hosttest::OpName(c.op));
        const std::int64_t s = c.call(dir_);
        if (s >= 0) {
            EXPECT_EQ(s, 0);
        }
        ++total;
        EXPECT_EQ(hosttest::CallCount(), total);
        EXPECT_EQ(hosttest::CallCount(c.op), 1u);
        const auto log = hosttest::LogOf(c.op);
        ASSERT_EQ(log.size(), 1u);
        // Works on a copy in which a nonzero value becomes 1 where 1 is expected. For SeekFile's
        // {1, 5} a handle of 3 passes as 1, but the 5 must be exact, and a zero handle still
        // fails.
        std::vector<std::uint64_t> args = log[0].args;
        // Handles vary; what matters is that one was given.
        for (std::size_t i = 0; i < args.size() && i < c.args.size(); ++i)
            if (c.args[i] == 1 && args[i] != 0) args[i] = 1;
        // Comparing whole vectors also compares their lengths, so the loop's bounds cannot hide a
        // missing or extra argument.
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(log[0].result, 0);
    }
    EXPECT_EQ(hosttest::Log().size(), total);
    EXPECT_EQ(hosttest::LogOf(Op::CreateTempFile)[0].text, "~pcx");
    EXPECT_EQ(hosttest::LogOf(Op::OpenFileRead)[0].text, Path("input"));
    EXPECT_EQ(hosttest::LogOf(Op::FormatString)[0].text, "#%d:%d");
    // The formatted text is "#29:1", 5 characters.
    EXPECT_EQ(hosttest::LogOf(Op::FormatString)[0].value, 5);
    EXPECT_EQ(hosttest::LogOf(Op::LoadString)[0].value, 15);
    EXPECT_EQ(hosttest::LogOf(Op::LockMem)[0].value, 1);
    // No display capture was set up in this test, so there is no hook to return and the logged
    // value is 0.
    EXPECT_EQ(hosttest::LogOf(Op::GetHook)[0].value, 0);
    EXPECT_EQ(hosttest::ToString(hosttest::LogOf(Op::FormatString)[0]),
              "FormatString(1, 1) \"#%d:%d\" -> 0x0000 = 5");
    // The handle is printed as it is, not as 1, so the expected text takes it from the log entry.
    EXPECT_EQ(hosttest::ToString(hosttest::LogOf(Op::SeekFile)[0]),
              "SeekFile(" + std::to_string(hosttest::LogOf(Op::SeekFile)[0].args[0]) + ", 5) -> 0x0000");

    // Stopping the log does not stop the counters: with 23 rows the log stays at 23 entries while
    // the count goes to 24.
    hosttest::StopLog();
    (void)HostGetHook(3);
    EXPECT_EQ(hosttest::Log().size(), total);
    EXPECT_EQ(hosttest::CallCount(), total + 1);
}

// Runs the whole list once per target, because a target in the middle needs the file or block that
// earlier rows create. Rows other than the target are run but not judged, since those after a
// failure may work on handles that were never given.
TEST_F(Controls, EveryOperationThatCanFailFailsWhenAimedAt) {
    hosttest::ScriptEncoder({});
    for (const OpCase& target : EveryOperation()) {
        SCOPED_TRACE(hosttest::OpName(target.op));
        // Ends the previous round, dropping its fault and open handles. It must come before
        // FailCall, or it would remove the new fault as well.
        hosttest::Reset();
        hosttest::ScriptEncoder({});
        hosttest::FailCall(target.op, 1, 0x0207);
        for (const OpCase& c : EveryOperation()) {
            const std::int64_t s = c.call(dir_);
            if (c.op != target.op) continue;
            // An operation that cannot fail must leave the fault unfired, even though the aimed
            // call did take place.
            if (!hosttest::CanFail(c.op)) {
                EXPECT_FALSE(hosttest::FaultFired());
            } else if (c.op == Op::LockMem) {
                EXPECT_EQ(s, 1);  // no address
            } else if (c.op == Op::GetHook) {
                // The entry for GetHook returns -1 whether or not a hook was given, so only the
                // fired flag can show the failure.
                EXPECT_TRUE(hosttest::FaultFired());
            } else {
                EXPECT_EQ(s, 0x0207);
            }
            EXPECT_EQ(hosttest::FaultFired(), hosttest::CanFail(c.op));
            if (hosttest::CanFail(c.op)) {
                // The record keeps the injected status even for LockMem and GetHook, whose callers
                // see only a null pointer.
                ASSERT_EQ(hosttest::FiredCalls().size(), 1u);
                EXPECT_EQ(hosttest::FiredCalls()[0].op, c.op);
                EXPECT_EQ(hosttest::FiredCalls()[0].result, 0x0207);
            }
        }
    }
}

// Counting starts when the fault is armed, and only calls of the same operation count. Reads
// return byte 0 before arming and byte 1 after it, the next one fails, and the last returns byte
// 2; had the failed read moved the position, b[0] would hold byte 3.
TEST_F(Controls, AFaultHitsOnlyTheNthCallOfItsOperation) {
    HostFile file = 0;
    ASSERT_EQ(HostOpenFileRead(Path("input").c_str(), &file), 0);
    std::uint8_t b[4];
    ASSERT_EQ(HostReadFile(file, b, 1), 0);  // before arming: not counted for the fault
    hosttest::FailCall(Op::ReadFile, 2, StatusFileRead);
    EXPECT_EQ(HostReadFile(file, b, 1), 0);
    EXPECT_FALSE(hosttest::FaultFired());
    std::uint32_t size = 0;
    EXPECT_EQ(HostGetFileSize(file, &size), 0);  // other operations do not count
    EXPECT_EQ(HostReadFile(file, b, 1), StatusFileRead);
    EXPECT_TRUE(hosttest::FaultFired());
    EXPECT_EQ(HostReadFile(file, b, 1), 0);
    // The failed read did no work: the position moved only for the others.
    EXPECT_EQ(b[0], Pattern(64)[2]);

    // Clearing also resets the fired flag, so the next part of the test starts afresh.
    hosttest::ClearFaults();
    EXPECT_FALSE(hosttest::FaultFired());
    hosttest::FailCall(Op::ReadFile, 1, 0);  // 0 stands for the injected status
    EXPECT_EQ(HostReadFile(file, b, 1), StatusInjected);
    // Several faults may wait on one operation. Both are armed before any seek, so they hit the
    // first and second seek, and the third succeeds because each is spent once it fires.
    hosttest::FailCall(Op::SeekFile, 1, 0x0301);
    hosttest::FailCall(Op::SeekFile, 2, 0x0302);
    EXPECT_EQ(HostSeekFile(file, 0), 0x0301);
    EXPECT_EQ(HostSeekFile(file, 0), 0x0302);
    EXPECT_EQ(HostSeekFile(file, 0), 0);
    // A fault that has not fired yet is dropped by ClearFaults too, so the seek after it succeeds.
    hosttest::FailCall(Op::SeekFile, 1, 0x0301);
    hosttest::ClearFaults();
    EXPECT_EQ(HostSeekFile(file, 0), 0);
}

// Here every host call after arming counts: GetFileSize is 1, FillMem is 2 although it cannot
// fail, and SeekFile is 3 and gets the status. The read after it works again.
TEST_F(Controls, TheNthCallOfAnyKindIsCountedAcrossOperations) {
    HostFile file = 0;
    ASSERT_EQ(HostOpenFileRead(Path("input").c_str(), &file), 0);
    hosttest::FailNthCall(3, StatusFileRead);
    std::uint8_t b[4];
    std::uint32_t size = 0;
    EXPECT_EQ(HostGetFileSize(file, &size), 0);
    HostFillMem(b, 4, 0);
    EXPECT_EQ(HostSeekFile(file, 0), StatusFileRead);
    EXPECT_EQ(HostReadFile(file, b, 1), 0);

    // Aimed at a call that cannot fail: used up, not fired, nothing else fails.
    hosttest::ClearFaults();
    hosttest::FailNthCall(1, StatusFileRead);
    HostFillMem(b, 4, 7);
    // The fill still did its work, so the fault neither blocked the call nor moved on to the read
    // that follows.
    EXPECT_EQ(b[3], 7);
    EXPECT_EQ(HostReadFile(file, b, 1), 0);
    EXPECT_FALSE(hosttest::FaultFired());
    EXPECT_TRUE(hosttest::FiredCalls().empty());
}

TEST_F(Controls, FailedAllocationsLocksAndHooksGiveNothing) {
    // Without a captured display there would be no hook at all, and a null result further down
    // would not prove that the fault caused it.
    hosttest::CaptureDisplay();
    HostMem block = 0;
    hosttest::FailCall(Op::AllocMem, 1, StatusOutOfMemory);
    EXPECT_EQ(HostAllocMem(1, 10, &block), StatusOutOfMemory);
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    // The same call now succeeds because the fault was spent, which provides a real block for the
    // lock to fail on.
    ASSERT_EQ(HostAllocMem(1, 10, &block), 0);
    hosttest::FailCall(Op::LockMem, 1, StatusNoAddress);
    EXPECT_EQ(HostLockMem(block), nullptr);
    EXPECT_EQ(hosttest::LockedBlocks(), 0u);
    EXPECT_EQ(hosttest::Misuses(), 0u);  // an injected failure is not the caller's fault
    hosttest::FailCall(Op::GetHook, 1, StatusInjected);
    EXPECT_EQ(HostGetHook(3), nullptr);
    // Only the aimed call got null; the hook itself is still installed.
    EXPECT_NE(HostGetHook(3), nullptr);
    hosttest::FailCall(Op::CreateTempFile, 1, StatusFileCreate);
    char path[256] = {};
    HostFile file = 0;
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), StatusFileCreate);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(hosttest::TempFilesOnDisk(), 0u);
    // Looks at the directory itself as well as the counter. Searching back from position 0 returns
    // 0 only for a name that begins with the prefix.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().rfind("~pcx", 0), 0u) << entry.path();
}

// A sweep fails each call of a sequence in turn, as a fault sweep over an
// import does; every run must end with the fault having fired exactly there.
TEST_F(Controls, ASweepReachesEveryCallOfASequence) {
    // Makes seven host calls and records one result for each, in order, so results[n - 1] belongs
    // to call n. It does not stop at a failure: after a failed allocation it goes on with block 0,
    // which keeps the numbering the same in every run.
    auto sequence = [&](std::vector<Status>& results) {
        HostFile file = 0;
        HostMem block = 0;
        std::uint8_t b[8];
        results.push_back(HostOpenFileRead(Path("input").c_str(), &file));
        results.push_back(HostAllocMem(0x1D02, 8, &block));
        void* p = HostLockMem(block);
        results.push_back(p != nullptr ? 0 : HostStatusNoAddress);
        results.push_back(HostReadFile(file, b, 8));
        results.push_back(HostUnlockMem(block));
        results.push_back(HostFreeMem(block));
        results.push_back(HostCloseFile(file));
    };
    std::vector<Status> clean;
    sequence(clean);
    // Reads the total since the test began, which equals the length of the sequence only because
    // nothing was counted before it.
    const std::uint32_t calls = hosttest::CallCount();
    ASSERT_EQ(calls, 7u);
    for (std::uint32_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        // Drops the previous run's counts, files and blocks; arming comes after it, so that call 1
        // is the first call of the sequence.
        hosttest::Reset();
        hosttest::FailNthCall(n, 0x0210);
        std::vector<Status> results;
        sequence(results);
        EXPECT_TRUE(hosttest::FaultFired());
        ASSERT_EQ(hosttest::FiredCalls().size(), 1u);
        // Call 3 is the lock, which returns null instead of a status. The sequence records
        // HostStatusNoAddress for that, so 0x0210 cannot appear there.
        const Status expected = n == 3 ? HostStatusNoAddress : 0x0210;
        EXPECT_EQ(results[n - 1], expected);
    }
}

// First leaves something behind in each place: two open files, a locked block, a misuse, a log, a
// waiting fault, an encoder script and displayed text. A single Reset must then clear them, or the
// zero checks would prove nothing.
TEST_F(Controls, ResetLeavesNothingBehind) {
    HostFile file = 0;
    char path[256];
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), 0);
    HostFile input = 0;
    ASSERT_EQ(HostOpenFileRead(Path("input").c_str(), &input), 0);
    HostMem block = 0;
    ASSERT_EQ(HostAllocMem(0x1D01, 30, &block), 0);
    ASSERT_NE(HostLockMem(block), nullptr);
    (void)HostFreeMem(0);  // a misuse
    hosttest::StartLog();
    hosttest::FailCall(Op::ReadFile, 1, StatusFileRead);
    hosttest::ScriptEncoder({});
    hosttest::CaptureDisplay();
    HostGetHook(3)("shown", 6);

    hosttest::Reset();
    EXPECT_EQ(hosttest::OpenFiles(), 0u);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    EXPECT_EQ(hosttest::LockedBlocks(), 0u);
    EXPECT_EQ(hosttest::Misuses(), 0u);
    EXPECT_EQ(hosttest::TempFilesOnDisk(), 0u);
    // The counter alone could be zeroed without the file being removed, so the path is checked on
    // disk too.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(hosttest::CallCount(), 0u);
    EXPECT_TRUE(hosttest::Log().empty());
    EXPECT_TRUE(hosttest::Displayed().empty());
    EXPECT_TRUE(hosttest::EncoderCalls().empty());
    EXPECT_EQ(HostGetHook(3), nullptr);
    // The fault went with it, and so did the log.
    ASSERT_EQ(HostOpenFileRead(Path("input").c_str(), &input), 0);
    std::uint8_t b = 0;
    // The fault was armed for the first read, so this success shows that Reset removed it. The log
    // stays empty after these new calls because logging is off again.
    EXPECT_EQ(HostReadFile(input, &b, 1), 0);
    EXPECT_TRUE(hosttest::Log().empty());
}

}  // namespace
