// The run-length decoder: one encoded row per call, runs cut at the end of a
// row carried into the next, the cursor kept in step with the input.
#include <algorithm>

#include "support.h"

namespace ftest {
namespace {

using hosttest::Op;

constexpr std::uint8_t Untouched = 0xEE;  // what the row held before the call

struct RleCase {
    const char* name;
    std::uint16_t len;
    RunCarry carryBefore;
    Bytes input;  // everything from offset 128 to the end of the file
    Bytes row;    // the row after the call, Untouched where it keeps its content
    std::uint32_t consumed;
    RunCarry carryAfter;
};

class DecodeRleRowTest : public FilterTest, public ::testing::WithParamInterface<RleCase> {};

TEST_P(DecodeRleRowTest, DecodesOneRow) {
    const RleCase& c = GetParam();
    const Bytes file = Concat({Bytes(128, 0), c.input});
    const HostFile input = OpenInput(file);
    Bytes row(c.len + 1u, Untouched);  // one byte more, to see that nothing lands past len
    RunCarry carry = c.carryBefore;

    hosttest::StartLog();
    ASSERT_EQ(DecodeRleRow(input, row.data(), c.len, carry.count, carry.value), 0);
    hosttest::StopLog();

    EXPECT_EQ(Bytes(row.begin(), row.end() - 1), c.row);
    EXPECT_EQ(row.back(), Untouched);
    EXPECT_EQ(carry.count, c.carryAfter.count);
    if (c.carryAfter.count != 0 || c.carryBefore.count != 0) {
        EXPECT_EQ(carry.value, c.carryAfter.value);
    }
    EXPECT_EQ(DecodeCursor.filePos, 128 + c.consumed);
    EXPECT_EQ(DecodeCursor.bytesLeft, c.input.size() - c.consumed);

    // One read of the window at the current position, one seek to the first
    // byte not consumed; the window is released, unlocked before it is freed.
    const auto reads = hosttest::LogOf(Op::ReadFile);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args[2], std::min<std::size_t>(c.input.size(), 2u * c.len));
    const auto seeks = hosttest::LogOf(Op::SeekFile);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].args[1], 128 + c.consumed);
    const auto allocs = hosttest::LogOf(Op::AllocMem);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], 0x1D02u);
    EXPECT_EQ(allocs[0].args[1], 2u * c.len);
}

constexpr std::uint8_t U = Untouched;

const RleCase RleCases[] = {
    // The worked examples; trailing bytes stand for the rest of the image data.
    {"RunThenLiterals", 5, {0, 0}, {0xC3, 0x07, 0x01, 0x02, 0x55, 0x66}, {7, 7, 7, 1, 2}, 4, {0, 0}},
    {"HighByteStoredAsRun", 4, {0, 0}, {0xC1, 0xC5, 0xC3, 0x10, 0x55}, {0xC5, 0x10, 0x10, 0x10}, 4, {0, 0}},
    {"TopBitAloneIsLiteral", 4, {0, 0}, {0x80, 0xBF, 0x40, 0x7F}, {0x80, 0xBF, 0x40, 0x7F}, 4, {0, 0}},
    {"LongestRuns", 70, {0, 0}, {0xFF, 0x01, 0xC7, 0x02, 0x55},
     Concat({Bytes(63, 0x01), Bytes(7, 0x02)}), 4, {0, 0}},
    {"RunCutAtRowEnd", 4, {0, 0}, {0x01, 0xC6, 0xAA, 0x10, 0x55}, {0x01, 0xAA, 0xAA, 0xAA}, 3, {3, 0xAA}},
    {"CarryBeforeInput", 4, {3, 0xAA}, {0x10, 0x55}, {0xAA, 0xAA, 0xAA, 0x10}, 1, {0, 0xAA}},
    {"CarryLongerThanRow", 2, {5, 0xBB}, {0x10, 0x55}, {0xBB, 0xBB}, 0, {3, 0xBB}},
    {"CarryEqualToRow", 3, {3, 0xCC}, {0x10, 0x55}, {0xCC, 0xCC, 0xCC}, 0, {0, 0xCC}},
    {"ZeroRunsUseUpWindow", 3, {0, 0}, {0xC0, 0x44, 0x01, 0xC0, 0x45, 0x02, 0x03}, {0x01, 0x02, U}, 6, {0, 0}},
    {"EndOfInputInsideRow", 6, {0, 0}, {0x01, 0xC2, 0x77}, {0x01, 0x77, 0x77, U, U, U}, 3, {0, 0}},
    // A run that exactly fills the row owes nothing; one byte longer owes one.
    {"RunFillsRow", 4, {0, 0}, {0x01, 0xC3, 0xAA, 0x10}, {0x01, 0xAA, 0xAA, 0xAA}, 3, {0, 0}},
    {"RunOneOverRow", 4, {0, 0}, {0x01, 0xC4, 0xAA, 0x10}, {0x01, 0xAA, 0xAA, 0xAA}, 3, {1, 0xAA}},
    // A run marker whose value byte was not read is left for the next call:
    // at the end of the input, and as the last byte of a full window.
    {"MarkerLastOfInput", 4, {0, 0}, {0x01, 0xC3}, {0x01, U, U, U}, 1, {0, 0}},
    {"MarkerLastOfWindow", 3, {0, 0}, {0x01, 0xC0, 0x44, 0xC0, 0x45, 0xC2, 0x09}, {0x01, U, U}, 5, {0, 0}},
    {"WindowOfZeroRuns", 3, {0, 0}, {0xC0, 0x01, 0xC0, 0x02, 0xC0, 0x03, 0x07}, {U, U, U}, 6, {0, 0}},
    // Nothing left to read: only a carried run reaches the row.
    {"NothingLeftWithCarry", 3, {2, 0xDD}, {}, {0xDD, 0xDD, U}, 0, {0, 0xDD}},
    {"NothingLeft", 3, {0, 0}, {}, {U, U, U}, 0, {0, 0}},
    {"EmptyRow", 0, {0, 0}, {0x01, 0x02}, {}, 0, {0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Table, DecodeRleRowTest, ::testing::ValuesIn(RleCases),
                         ByName{});

class DecodeRleSequenceTest : public FilterTest {};

// Consecutive calls continue where the last one stopped, the carried run first.
TEST_F(DecodeRleSequenceTest, CallsContinueWhereTheLastStopped) {
    const Bytes data = {0xC3, 0x07, 0x01, 0xC2, 0x05, 0x09};
    const HostFile input = OpenInput(Concat({Bytes(128, 0), data}));
    RunCarry carry{0, 0};
    Bytes row(2);
    const Bytes expected[] = {{0x07, 0x07}, {0x07, 0x01}, {0x05, 0x05}, {0x09, 0x05}};
    const std::uint32_t filePos[] = {130, 131, 133, 134};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(DecodeRleRow(input, row.data(), 2, carry.count, carry.value), 0);
        EXPECT_EQ(row, expected[i]) << "row " << i;
        EXPECT_EQ(DecodeCursor.filePos, filePos[i]) << "row " << i;
        EXPECT_EQ(DecodeCursor.filePos + DecodeCursor.bytesLeft, 128 + data.size());
    }
    EXPECT_EQ(DecodeCursor.bytesLeft, 0u);
}

// A row of more than 32767 bytes in runs of one takes more than 65535 encoded
// bytes, and is decoded whole.
TEST_F(DecodeRleSequenceTest, DecodesRowLongerThanSixteenBitsOfInput) {
    constexpr std::uint16_t len = 40000;
    Bytes data;
    Bytes expected(len);
    for (std::size_t i = 0; i < len; ++i) {
        expected[i] = static_cast<std::uint8_t>(i * 7);
        data.push_back(0xC1);
        data.push_back(expected[i]);
    }
    const HostFile input = OpenInput(Concat({Bytes(128, 0), data, {0x42}}));
    Bytes row(len);
    RunCarry carry{0, 0};
    ASSERT_EQ(DecodeRleRow(input, row.data(), len, carry.count, carry.value), 0);
    EXPECT_EQ(row, expected);
    EXPECT_EQ(DecodeCursor.filePos, 128u + 2u * len);
    EXPECT_EQ(DecodeCursor.bytesLeft, 1u);
}

// The decoder against a plain byte-at-a-time model of it, on streams that
// exercise every way a row can end: literals found eight at a time and one at
// a time, runs cut at the row's end, zero-length runs, a marker left for the
// next call and the input running out inside a row, which must keep the
// row's earlier bytes past the point it reached.
struct Stream {
    const char* name;
    int literalShare;  // percent of units that are literals
    int zeroRunShare;  // percent of runs of length 0
    int longestRun;
};

struct ModelDecoder {
    const Bytes& data;
    std::size_t pos = 0;
    RunCarry carry{0, 0};
    std::uint32_t fills = 0;

    void Fill(Bytes& row, std::size_t at, std::size_t n, std::uint8_t v) {
        std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(at), n, v);
        ++fills;
    }
    void Row(Bytes& row, std::uint16_t len) {
        const std::size_t window = std::min<std::size_t>(data.size() - pos, 2u * len);
        if (carry.count >= len) {
            Fill(row, 0, len, carry.value);
            carry.count = static_cast<std::uint8_t>(carry.count - len);
            return;
        }
        std::size_t produced = 0;
        if (carry.count != 0) {
            Fill(row, 0, carry.count, carry.value);
            produced = carry.count;
            carry.count = 0;
        }
        std::size_t i = 0;
        while (produced < len && i < window) {
            const std::uint8_t b = data[pos + i];
            if (b < 0xC0) {
                row[produced++] = b;
                ++i;
                continue;
            }
            if (i + 1 >= window) break;
            std::size_t n = b & 0x3Fu;
            const std::uint8_t v = data[pos + i + 1];
            if (n > len - produced) {
                carry = {static_cast<std::uint8_t>(n - (len - produced)), v};
                n = len - produced;
            }
            Fill(row, produced, n, v);
            produced += n;
            i += 2;
        }
        pos += i;
    }
};

Bytes MakeStream(const Stream& kind, std::uint32_t seed, std::size_t units) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&state](std::uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((state >> 33) % bound);
    };
    Bytes data;
    for (std::size_t u = 0; u < units; ++u) {
        if (static_cast<int>(next(100)) < kind.literalShare) {
            data.push_back(static_cast<std::uint8_t>(next(0xC0)));
            continue;
        }
        const bool zero = static_cast<int>(next(100)) < kind.zeroRunShare;
        const std::uint32_t n = zero ? 0 : 1 + next(static_cast<std::uint32_t>(kind.longestRun));
        data.push_back(static_cast<std::uint8_t>(0xC0 | n));
        data.push_back(static_cast<std::uint8_t>(next(256)));
    }
    return data;
}

// Decodes the whole of data, one row of len after the other, over rows that
// hold a different pattern at every call, and compares every row, carry,
// cursor and fill count with the model's.
void ExpectSameAsModel(HostFile input, const Bytes& data, std::uint16_t len) {
    ModelDecoder model{data};
    RunCarry carry{0, 0};
    constexpr std::size_t Guard = 8;  // bytes past len that must stay as they were
    Bytes row(len + Guard);
    // Until one call after the input and the carried run are used up.
    for (std::size_t r = 0; r < 5000; ++r) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(r * 31 + i * 7);
        Bytes expected = row;
        const std::uint32_t fills = hosttest::CallCount(Op::FillMem);
        const std::uint32_t modelFills = model.fills;
        model.Row(expected, len);
        ASSERT_EQ(DecodeRleRow(input, row.data(), len, carry.count, carry.value), 0);
        ASSERT_EQ(row, expected) << "row " << r;
        ASSERT_EQ(carry.count, model.carry.count) << "row " << r;
        if (carry.count != 0) {
            ASSERT_EQ(carry.value, model.carry.value) << "row " << r;
        }
        ASSERT_EQ(DecodeCursor.filePos, 128 + model.pos) << "row " << r;
        ASSERT_EQ(hosttest::CallCount(Op::FillMem) - fills, model.fills - modelFills)
            << "one fill per run, row " << r;
        if (model.pos == data.size() && model.carry.count == 0) return;
    }
}

TEST_F(DecodeRleSequenceTest, AgreesWithByteAtATimeDecoding) {
    const Stream streams[] = {
        {"MostlyLiterals", 92, 0, 3},
        {"ShortRuns", 50, 0, 3},
        {"LongRuns", 10, 0, 63},
        {"ZeroRuns", 40, 30, 5},
        {"OnlyRuns", 0, 5, 20},
    };
    const std::uint16_t lens[] = {1, 5, 8, 9, 15, 16, 17, 24, 63, 100, 1000};
    std::uint32_t seed = 1;
    for (const Stream& kind : streams) {
        for (const std::uint16_t len : lens) {
            // Many short inputs, some cut between a marker and its value, so
            // that the input runs out in many different places of a row.
            for (std::size_t cut = 0; cut < 12; ++cut) {
                SCOPED_TRACE(std::string(kind.name) + ", len " + std::to_string(len) + ", input " +
                             std::to_string(cut));
                Bytes data = MakeStream(kind, seed++, len + 16u);
                data.resize(data.size() - std::min(data.size(), cut % 3));
                ExpectSameAsModel(OpenInput(Concat({Bytes(128, 0), data})), data, len);
                CloseOwned();
                if (HasFatalFailure()) return;
            }
        }
    }
}

struct RleFailure {
    const char* name;
    Op op;
    Status expected;
};

class DecodeRleFailureTest : public FilterTest, public ::testing::WithParamInterface<RleFailure> {};

// A failed allocation, lock or read changes neither row, carry nor cursor,
// and the window never outlives the call.
TEST_P(DecodeRleFailureTest, LeavesEverythingAsItWas) {
    const RleFailure& c = GetParam();
    const HostFile input = OpenInput(Concat({Bytes(128, 0), {0xC3, 0x07, 0x01}}));
    Bytes row(4, Untouched);
    RunCarry carry{2, 0x33};
    const InputCursor before = DecodeCursor;
    hosttest::FailCall(c.op, 1, 0x0277);
    EXPECT_EQ(DecodeRleRow(input, row.data(), 4, carry.count, carry.value), c.expected);
    EXPECT_TRUE(hosttest::FaultFired());
    EXPECT_EQ(row, Bytes(4, Untouched));
    EXPECT_EQ(carry.count, 2);
    EXPECT_EQ(carry.value, 0x33);
    EXPECT_EQ(DecodeCursor.filePos, before.filePos);
    EXPECT_EQ(DecodeCursor.bytesLeft, before.bytesLeft);
}

INSTANTIATE_TEST_SUITE_P(Host, DecodeRleFailureTest,
                         ::testing::Values(RleFailure{"Alloc", Op::AllocMem, 0x0277},
                                           RleFailure{"Lock", Op::LockMem, HostStatusNoAddress},
                                           RleFailure{"Read", Op::ReadFile, 0x0277}),
                         ByName{});

}  // namespace
}  // namespace ftest
