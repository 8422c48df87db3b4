// The writer out of memory: each large allocation, on whichever thread makes
// it, is made to fail in turn (failing_new.h; under the sanitizers the test
// is skipped). With its chunks judged on workers, one whose trials fail
// holds the window of the next: the write must end in a failure, not wait
// for it.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "failing_new.h"
#include "png/effort.h"
#include "png/writer.h"

namespace pngtest {
namespace {

using pngwriter::PngLayout;
using pngwriter::PngStatus;
using pngwriter::PngWriter;
using pngwriter::PngWriterOptions;

#if !defined(PCX_TEST_SANITIZED)
class NullSink final : public pngwriter::ByteSink {
public:
    bool Write(const void*, std::size_t) override { return true; }
};

// Whether the whole write went through; a failure must be for want of memory.
bool WriteOnce(const PngLayout& layout, const std::vector<std::uint8_t>& rows, const PngWriterOptions& options) {
    NullSink sink;
    PngWriter writer(&sink, options);
    bool ok = writer.Begin(layout);
    for (std::uint32_t y = 0; ok && y < layout.height; ++y) ok = writer.Row(rows.data() + std::size_t{y} * layout.width);
    ok = ok && writer.End();
    if (!ok) {
        EXPECT_EQ(writer.Error().status, PngStatus::OutOfMemory) << writer.Error().Text();
    }
    return ok;
}
#endif

TEST(WriterMemoryTest, AChunkWhoseTrialsFailEndsTheWriteInAFailure) {
#if defined(PCX_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers own operator new";
#else
    PngLayout layout;
    layout.kind = PngLayout::Kind::Gray;
    layout.depth = 8;
    layout.width = 256;
    layout.height = 1024;
    std::vector<std::uint8_t> rows(std::size_t{layout.width} * layout.height);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        rows[i] = static_cast<std::uint8_t>(i % layout.width + (noise >> 28));
    }
    // Chunks judged by trial, many of them, on three workers.
    PngWriterOptions options = pngwriter::WriterOptionsFor(layout, pngwriter::Scale::Large, 2);
    ASSERT_GE(options.chunkTrials.candidates.size(), 2u);
    options.chunkBytes = 16 * 1024;
    options.workers = 3;

    constexpr std::size_t LargeAllocation = 16 * 1024;
    unsigned failed = 0;
    for (std::size_t n = 1; n <= 2000; ++n) {
        pcxtest::FailLargeAllocation(n, LargeAllocation);
        bool ok = false;
        try {
            ok = WriteOnce(layout, rows, options);
        } catch (const std::bad_alloc&) {
            ok = false;  // the caller's own allocation, before the writer had it
        }
        const std::size_t seen = pcxtest::StopFailingAllocations();
        if (ok && seen < n) break;  // every large allocation has failed once
        if (!ok) ++failed;
    }
    EXPECT_GT(failed, 10u) << "the allocations made to fail were the writer's";
    EXPECT_TRUE(WriteOnce(layout, rows, options));
#endif
}

}  // namespace
}  // namespace pngtest
