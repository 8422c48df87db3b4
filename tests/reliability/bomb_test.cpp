// Decompression bombs: a small file that declares 14 planes of 65535 x 65535
// pixels would have the plane converter write 7.5 GB of raster. The host's
// bound on temporary files stops it where the bound lies, with a host status
// that says how to raise it, and nothing is left on disk.
#include <stdlib.h>

#include <string>

#include "entry/entry.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "support.h"

namespace reltest {
namespace {

using hosttest::Op;

struct Bomb {
    const char* name;
    Pcx pcx;
    std::size_t tableEntries;  // stored at the end of the file
    std::uint32_t rowSize;     // of one raster row
};

void PrintTo(const Bomb& b, std::ostream* os) { *os << b.name; }

const Bomb Bombs[] = {
    // 14 x 65535 plane rows of 8192 bytes, from a file of about 50 KB.
    {"FourteenPlanes", Sized(5, 1, 14, 65535, 65535, 8192), 16384, 8192},
    // 65535 rows of 65535 bytes, one byte per pixel.
    {"EightBitPacked", Sized(5, 8, 1, 65535, 65535, 65535), 256, 65535},
    // A width that wraps: xMax below xMin.
    {"WrappedEdges", [] {
         Pcx p = Sized(5, 4, 2, 1, 1, 32768);
         p.xMin = 2;
         p.xMax = 0;
         p.yMin = 7;
         p.yMax = 5;
         return p;
     }(), 256, 32768},
};

Bytes BombFile(const Bomb& b) {
    return Concat({HeaderBytes(b.pcx), Bytes(1024, 0xC0), {0x0C}, Pattern(3 * b.tableEntries, 5)});
}

class BombTest : public ReliabilityTest, public ::testing::WithParamInterface<Bomb> {
protected:
    void TearDown() override {
        ::unsetenv(hostcore::TempFileLimitVariable);
        ReliabilityTest::TearDown();
    }

    // Imports the bomb with the log on; returns the status.
    Status Import() {
        const std::string input = Put("bomb.pcx", BombFile(GetParam()));
        hosttest::CaptureDisplay();
        hosttest::StartLog();
        const Status status = ImportPCX(Path("out.rec").c_str(), 1, FilterMessages(), 0, input.c_str());
        hosttest::StopLog();
        return status;
    }

    // The raster rows written before the bound stopped them, and the one that was refused.
    void ExpectStoppedAt(std::uint64_t limit) {
        const std::vector<hosttest::Call> writes = hosttest::LogOf(Op::WriteFile);
        ASSERT_FALSE(writes.empty());
        const std::uint32_t rowSize = GetParam().rowSize;
        for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].result, 0);
        EXPECT_EQ(writes.back().result, hostcore::StatusRasterLimit);
        EXPECT_EQ(writes.back().args[2], rowSize);
        // The last row that fitted and the first that did not.
        EXPECT_EQ(writes.size(), limit / rowSize + 1);
        EXPECT_TRUE(hosttest::LogOf(Op::CreateFile).empty());
        EXPECT_EQ(hosttest::TempFilesOnDisk(), 0u);
        EXPECT_FALSE(Exists(Path("out.rec")));
    }
};

TEST_P(BombTest, IsStoppedByTheRasterBound) {
    const std::uint64_t limit = 1u << 20;
    hostcore::SetTempFileLimit(limit);
    // A host failure: returned with bit 15 clear, nothing shown but progress.
    EXPECT_EQ(Import(), hostcore::StatusRasterLimit);
    ExpectStoppedAt(limit);
    ASSERT_EQ(hosttest::Displayed().size(), 1u);
    EXPECT_EQ(hosttest::Displayed()[0].level, 6);
}

TEST_P(BombTest, TheBoundComesFromTheEnvironment) {
    ::setenv(hostcore::TempFileLimitVariable, "256K", 1);
    hosttest::Reset();  // the bound is read again at the next temporary file
    EXPECT_EQ(Import(), hostcore::StatusRasterLimit);
    ExpectStoppedAt(256u << 10);
}

INSTANTIATE_TEST_SUITE_P(Bombs, BombTest, ::testing::ValuesIn(Bombs), ByName{});

TEST(RasterBound, DefaultsToOneGibibyteAndSaysHowToRaiseIt) {
    ::unsetenv(hostcore::TempFileLimitVariable);
    hosttest::Reset();
    EXPECT_EQ(hostcore::TempFileLimit(), 1ull << 30);
    const std::string text = hostcore::HostText(hostcore::StatusRasterLimit);
    EXPECT_NE(text.find("--raster-limit"), std::string::npos) << text;
    EXPECT_NE(text.find(hostcore::TempFileLimitVariable), std::string::npos) << text;
}

}  // namespace
}  // namespace reltest
