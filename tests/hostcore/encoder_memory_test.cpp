// The encoder out of memory: every large allocation it makes is made to fail
// in turn, through a replacement of the global operator new, which the core
// library's calls reach as well (failing_new.h); under the sanitizers the
// test is skipped.
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "hostcore/testing.h"
#include "failing_new.h"
#include "record_case.h"

namespace hctest {
namespace {

using namespace pcxtest;

class EncoderMemoryTest : public RecordCase {};

// Each large allocation of the encoder fails in turn (its segment blocks, then
// the batches' buffers, each made once and kept for the next call): the call
// returns StatusOutOfMemory, leaves every file and block as it was, and the
// next one succeeds.
TEST_F(EncoderMemoryTest, EveryFailedAllocationIsAStatus) {
#if defined(PCX_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers own operator new";
#else
    constexpr std::size_t LargeAllocation = 64 * 1024;
    const Format format = Chunky(1000, 700, Colors(256));
    const Bytes raster = Pattern(1000 * 700, 31);
    char rasterPath[256] = {};
    HostFile rasterFile = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, rasterPath, 255, &rasterFile), 0);
    ASSERT_EQ(HostWriteFile(rasterFile, raster.data(), static_cast<std::uint32_t>(raster.size())), 0);
    HostMem table = 0;
    ASSERT_EQ(HostAllocMem(0x1D01, 768, &table), 0);
    const std::uint32_t openBefore = hosttest::OpenFiles();
    const std::uint32_t blocksBefore = hosttest::LiveBlocks();

    hostcore::SetEncoderWorkers(4);
    bool succeeded = false;
    std::size_t failed = 0;
    for (std::size_t nth = 1; nth < 100 && !succeeded; ++nth) {
        SCOPED_TRACE(testing::Message() << "large allocation " << nth << " fails");
        HostFile output = 0;
        ASSERT_EQ(HostCreateFile(Path("out.rec").c_str(), 1, &output), 0);
        (void)HostSeekFile(rasterFile, 0);
        std::uint16_t segments = 0, colors = 256, patterns = 0;
        HostMem patternTable = 0;
        pcxtest::FailLargeAllocation(nth, LargeAllocation);
        const Status s = HostEncodeBitmap(rasterFile, output, 0, 1000, 700, 1, 8, 1, 2, &segments, &table,
                                          &patternTable, &colors, &patterns, 1);
        // The encoder made fewer than nth large allocations.
        succeeded = pcxtest::StopFailingAllocations() < nth;
        if (succeeded) {
            EXPECT_EQ(s, 0);
            EXPECT_GT(segments, 0);
        } else {
            EXPECT_EQ(s, hostcore::StatusOutOfMemory);
            EXPECT_EQ(patternTable, 0u);
            ++failed;
        }
        (void)HostCloseFile(output);
        EXPECT_EQ(hosttest::OpenFiles(), openBefore);
        EXPECT_EQ(hosttest::LiveBlocks(), blocksBefore);
    }
    EXPECT_TRUE(succeeded);
    // The segment blocks, then the batches in flight.
    EXPECT_GE(failed, 2u) << "the encoder's buffers were not reached";

    (void)HostFreeMem(table);
    (void)HostCloseFile(rasterFile);
    (void)HostDeleteFile(rasterPath);
#endif
}

}  // namespace
}  // namespace hctest
