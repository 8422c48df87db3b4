// The encoder out of memory: every large allocation it makes is made to fail
// in turn, through a replacement of the global operator new, which the core
// library's calls reach as well. Under the sanitizers the replacement would
// fight their own allocator, so there the test is skipped.
#include <cstdlib>
#include <new>

#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "hostcore/testing.h"
#include "record_case.h"

#if defined(__SANITIZE_ADDRESS__)
#define PCX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCX_TEST_SANITIZED 1
#endif
#endif

#if !defined(PCX_TEST_SANITIZED)
namespace {

// The n-th allocation of at least LargeAllocation bytes from now throws; 0: none.
constexpr std::size_t LargeAllocation = 64 * 1024;
std::size_t failLargeAt = 0;
std::size_t largeSeen = 0;

void* Allocate(std::size_t n) {
    if (failLargeAt != 0 && n >= LargeAllocation && ++largeSeen == failLargeAt) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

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
        largeSeen = 0;
        failLargeAt = nth;
        const Status s = HostEncodeBitmap(rasterFile, output, 0, 1000, 700, 1, 8, 1, 2, &segments, &table,
                                          &patternTable, &colors, &patterns, 1);
        failLargeAt = 0;
        succeeded = largeSeen < nth;  // the encoder made fewer than nth large allocations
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
