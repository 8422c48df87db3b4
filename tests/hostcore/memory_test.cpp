// Memory blocks: sizes, locking, the misuses that must not crash, and the
// pool that must not hand back stale content.
#include <cstring>

#include "internal.h"
#include "support.h"

namespace {

using namespace hctest;
using namespace hostcore;

// Exercises the host's memory blocks from outside: a block is allocated under a tag, locked to get
// its address, unlocked and then freed, and that order matters because a locked block refuses to
// be freed. Results are checked twice, by the status a call returns and by the test controls'
// counts of live blocks, locked blocks and misuses. The tests compare those counts with absolute
// numbers, so they rely on starting from zero. The later tests fill blocks with nonzero bytes
// before freeing them, so that reused memory would give itself away.
class Memory : public HostTest {};

TEST_F(Memory, BlocksOfEveryAllowedSizeAndNoneLarger) {
    for (std::uint32_t size : {0u, 1u, 3u * 16384u, HostMaxTransfer}) {
        SCOPED_TRACE(size);
        HostMem block = 0;
        ASSERT_EQ(HostAllocMem(0x1D02, size, &block), 0);
        EXPECT_NE(block, 0u);
        // Even the block of size 0 must lock to a real address; the count and the fill below then
        // cover no bytes.
        auto* p = static_cast<std::uint8_t*>(HostLockMem(block));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::count(p, p + size, 0), static_cast<std::ptrdiff_t>(size));  // new blocks are zeroed
        // Dirties the block before it is freed, so that a later size given the same memory
        // uncleared would fail the zero count above.
        std::memset(p, 0xEE, size);
        EXPECT_EQ(HostUnlockMem(block), 0);
        EXPECT_EQ(HostFreeMem(block), 0);
    }
    HostMem block = 0;
    // One byte past the limit, then the largest 32-bit size, where adding even 1 for bookkeeping
    // would wrap to 0 and look small. Both must leave the handle at 0.
    EXPECT_EQ(HostAllocMem(0x1D02, HostMaxTransfer + 1, &block), StatusTooLarge);
    EXPECT_EQ(HostAllocMem(0x1D02, 0xFFFFFFFF, &block), StatusTooLarge);
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(HostAllocMem(0x1D02, 10, nullptr), StatusBadArgument);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
}

TEST_F(Memory, CountsFollowTagsAndLocks) {
    HostMem table = 0;
    HostMem row = 0;
    HostMem window = 0;
    ASSERT_EQ(HostAllocMem(0x1D01, 48, &table), 0);
    ASSERT_EQ(HostAllocMem(0x1D02, 640, &row), 0);
    ASSERT_EQ(HostAllocMem(0x1D02, 1280, &window), 0);
    EXPECT_EQ(hosttest::LiveBlocks(), 3u);
    // With a tag, only blocks allocated under it are counted: one table, plus a row and a window,
    // make the three above.
    EXPECT_EQ(hosttest::LiveBlocks(0x1D01), 1u);
    EXPECT_EQ(hosttest::LiveBlocks(0x1D02), 2u);
    void* first = HostLockMem(row);
    void* again = HostLockMem(row);  // locks nest: the same address
    EXPECT_EQ(first, again);
    // Counts blocks, not locks: row is locked twice yet counts once, and it stays counted until
    // the second unlock.
    EXPECT_EQ(hosttest::LockedBlocks(), 1u);
    EXPECT_EQ(HostUnlockMem(row), 0);
    EXPECT_EQ(hosttest::LockedBlocks(), 1u);
    EXPECT_EQ(HostUnlockMem(row), 0);
    EXPECT_EQ(hosttest::LockedBlocks(), 0u);
    for (HostMem h : {table, row, window}) EXPECT_EQ(HostFreeMem(h), 0);
    EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    EXPECT_EQ(hosttest::Misuses(), 0u);
}

TEST_F(Memory, MisusesAreCountedAndHarmless) {
    HostMem locked = 0;
    ASSERT_EQ(HostAllocMem(7, 16, &locked), 0);
    auto* p = static_cast<std::uint8_t*>(HostLockMem(locked));
    ASSERT_NE(p, nullptr);
    HostMem freed = 0;
    // This block is freed before the next one of the same size is allocated, so its handle must
    // stay bad even if its memory is in use again.
    ASSERT_EQ(HostAllocMem(7, 16, &freed), 0);
    ASSERT_EQ(HostFreeMem(freed), 0);
    HostMem unlocked = 0;
    ASSERT_EQ(HostAllocMem(7, 16, &unlocked), 0);

    struct Case {
        const char* what;
        Status (*call)(HostMem);
        HostMem handle;
        Status expected;
    };
    // No case changes the state of a block, so the three handles mean the same thing from the
    // first case to the last.
    const Case cases[] = {
        {"free a locked block", HostFreeMem, locked, StatusBlockLocked},
        {"free twice", HostFreeMem, freed, StatusBadHandle},
        {"free handle 0", HostFreeMem, 0, StatusBadHandle},
        {"unlock a freed block", HostUnlockMem, freed, StatusBadHandle},
        {"unlock an unlocked block", HostUnlockMem, unlocked, StatusBlockNotLocked},
        {"unlock a made-up handle", HostUnlockMem, 0x12345678, StatusBadHandle},
    };
    std::uint32_t misuses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(c.handle), c.expected);
        // Checked after each case, so a misuse counted twice or not at all is reported under the
        // case that caused it.
        EXPECT_EQ(hosttest::Misuses(), ++misuses);
    }
    EXPECT_EQ(HostLockMem(freed), nullptr);
    EXPECT_EQ(HostLockMem(0), nullptr);
    EXPECT_EQ(hosttest::Misuses(), misuses + 2);
    // Fills and copies through no address do nothing but count.
    HostFillMem(nullptr, 10, 1);
    HostCopyMem(nullptr, p, 4);
    HostCopyMem(p, nullptr, 4);
    // The block has only 16 bytes, so a count over the limit has to be refused before anything is
    // copied.
    HostCopyMem(p, p + 8, HostMaxTransfer + 1);
    // Six cases, two failed locks and four refused fills and copies: 6 + 6 = 12 misuses.
    EXPECT_EQ(hosttest::Misuses(), misuses + 6);

    // The locked block survived its free: its address still holds.
    p[15] = 0x5A;
    EXPECT_EQ(hosttest::LiveBlocks(), 2u);
    // One unlock is enough, which shows that the refused free left the lock count as it was.
    EXPECT_EQ(HostUnlockMem(locked), 0);
    EXPECT_EQ(HostFreeMem(locked), 0);
    EXPECT_EQ(HostFreeMem(unlocked), 0);
}

TEST_F(Memory, AFreedHandleNeverNamesTheBlockThatTakesItsPlace) {
    HostMem old = 0;
    ASSERT_EQ(HostAllocMem(1, 32, &old), 0);
    ASSERT_EQ(HostFreeMem(old), 0);
    HostMem fresh = 0;
    ASSERT_EQ(HostAllocMem(1, 32, &fresh), 0);
    // Same tag and size, so the memory may well be reused, but the handle must differ: otherwise
    // the stale handle could lock or free the new block.
    EXPECT_NE(fresh, old);
    EXPECT_EQ(HostLockMem(old), nullptr);
    EXPECT_EQ(HostFreeMem(old), StatusBadHandle);
    EXPECT_EQ(hosttest::LiveBlocks(), 1u);
    EXPECT_EQ(HostFreeMem(fresh), 0);
}

// The decoder allocates and frees its window once per row: a reused block
// must look new.
TEST_F(Memory, ReusedBlocksComeBackZeroed) {
    for (int round = 0; round < 20; ++round) {
        HostMem block = 0;
        ASSERT_EQ(HostAllocMem(0x1D02, 2000, &block), 0);
        auto* p = static_cast<std::uint8_t*>(HostLockMem(block));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(std::count(p, p + 2000, 0), 2000) << "round " << round;
        // Writes 1 to 20, never 0, so any byte left over from the round before fails the count.
        std::memset(p, round + 1, 2000);
        ASSERT_EQ(HostUnlockMem(block), 0);
        ASSERT_EQ(HostFreeMem(block), 0);
    }
}

// More blocks freed at once than the pool keeps, of two sizes in turn: what
// comes back is zeroed, and no address is handed out twice.
TEST_F(Memory, FreeingMoreThanThePoolHoldsStillGivesZeroedBlocksOfTheirOwn) {
    constexpr std::size_t Count = 100;
    const std::uint32_t sizes[] = {600, 2000};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<HostMem> blocks(Count);
        std::vector<std::uint8_t*> addresses(Count);
        // All 100 blocks are live and locked together, each filled with its own value from 1 to
        // 100, which is nonzero and fits a byte.
        for (std::size_t i = 0; i < Count; ++i) {
            const std::uint32_t size = sizes[i % 2];
            ASSERT_EQ(HostAllocMem(0x1D02, size, &blocks[i]), 0);
            addresses[i] = static_cast<std::uint8_t*>(HostLockMem(blocks[i]));
            ASSERT_NE(addresses[i], nullptr);
            ASSERT_EQ(std::count(addresses[i], addresses[i] + size, 0), static_cast<std::ptrdiff_t>(size))
                << "block " << i;
            std::memset(addresses[i], static_cast<int>(i + 1), size);
        }
        // Runs only after the last fill: if two blocks shared memory, the later fill would show in
        // the first or last byte of the earlier block.
        for (std::size_t i = 0; i < Count; ++i) {
            EXPECT_EQ(addresses[i][0], static_cast<std::uint8_t>(i + 1)) << "block " << i << " was shared";
            EXPECT_EQ(addresses[i][sizes[i % 2] - 1], static_cast<std::uint8_t>(i + 1)) << "block " << i;
        }
        EXPECT_EQ(hosttest::LiveBlocks(), Count);
        for (std::size_t i = 0; i < Count; ++i) {
            ASSERT_EQ(HostUnlockMem(blocks[i]), 0);
            ASSERT_EQ(HostFreeMem(blocks[i]), 0);
        }
        EXPECT_EQ(hosttest::LiveBlocks(), 0u);
    }
}

// Fills of up to a run's length are written in words that overlap: every
// count up to past the longest run, at every alignment, lands on exactly its
// bytes.
TEST_F(Memory, FillsOfEveryShortCountStayInTheirBytes) {
    for (std::uint16_t count = 0; count <= 72; ++count) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            // A fresh area for each case. The furthest fill ends at 7 + 72 = 79, which leaves 17
            // bytes of 0x11 behind it to catch an overrun.
            Bytes area(96, 0x11);
            HostFillMem(area.data() + offset, count, 0xAB);
            for (std::size_t i = 0; i < area.size(); ++i) {
                const bool inside = i >= offset && i < offset + count;
                ASSERT_EQ(area[i], inside ? 0xAB : 0x11) << "count " << count << ", offset " << offset << ", byte " << i;
            }
        }
    }
    // A fill of count 0 is still a call: 73 counts at 8 offsets make 584.
    EXPECT_EQ(hosttest::CallCount(hosttest::Op::FillMem), 73u * 8u);
}

TEST_F(Memory, FillAndCopyDoExactlyTheirCount) {
    std::uint8_t area[16];
    std::memset(area, 0x11, sizeof area);
    HostFillMem(area + 2, 0, 0xFF);
    EXPECT_EQ(area[2], 0x11);
    HostFillMem(area + 2, 5, 0xFF);
    EXPECT_EQ(Bytes(area, area + 8), (Bytes{0x11, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11}));
    const std::uint8_t source[] = {1, 2, 3};
    // The source comes first and the destination second; bytes 9 and 13 around the copy must keep
    // their 0x11.
    HostCopyMem(source, area + 10, 3);
    EXPECT_EQ(Bytes(area + 9, area + 14), (Bytes{0x11, 1, 2, 3, 0x11}));
    HostCopyMem(source, area, 0);
    EXPECT_EQ(area[0], 0x11);
    EXPECT_EQ(hosttest::Misuses(), 0u);
}

// The encoder's own access neither counts as host calls nor fails by injection.
TEST_F(Memory, InternalAccessIsUncountedAndNeverInjected) {
    // Arms a fault for the first host call. If AllocBlock counted as one, it would fail here;
    // instead the fault is still waiting at the end.
    hosttest::FailNthCall(1);
    hosttest::StartLog();
    HostMem block = 0;
    ASSERT_EQ(internal::AllocBlock(0x1E01, 24, &block), 0);
    std::uint32_t size = 0;
    EXPECT_NE(internal::BlockAddress(block, &size), nullptr);
    EXPECT_EQ(size, 24u);
    // Internal blocks do show among the live blocks, by tag, although allocating them is not
    // counted as a call.
    EXPECT_EQ(hosttest::LiveBlocks(0x1E01), 1u);
    EXPECT_EQ(internal::FreeBlock(block), 0);
    EXPECT_EQ(internal::FreeBlock(block), StatusBadHandle);
    EXPECT_EQ(internal::BlockAddress(block, &size), nullptr);
    EXPECT_EQ(hosttest::CallCount(), 0u);
    EXPECT_TRUE(hosttest::Log().empty());
    EXPECT_FALSE(hosttest::FaultFired());
}

}  // namespace
