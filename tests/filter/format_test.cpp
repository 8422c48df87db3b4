// The pure part of PCX reading: each refusal in words, from the rule that
// made it, and the run-length code fed in pieces and checked against a
// plain byte loop.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pcx/format.h"
#include "pcx/runlength.h"

namespace {

struct Worded {
    const char* name;
    std::uint8_t manufacturer, encoding, version, bits, planes;
    Status status;
    PcxRule rule;
    const char* words;
};

const Worded Refusals[] = {
    {"NotPcx", 71, 1, 5, 8, 1, StatusInvalidFile, PcxRule::NotPcx, "first byte 71, not 10: not a PCX file"},
    {"Uncompressed", 10, 0, 5, 8, 1, StatusInvalidFile, PcxRule::NotRunLength, "encoding 0 (uncompressed)"},
    {"Encoding2", 10, 2, 5, 8, 1, StatusInvalidFile, PcxRule::NotRunLength, "encoding 2"},
    {"Version4", 10, 1, 4, 8, 1, StatusUnsupportedVersion, PcxRule::Version, "version 4"},
    {"Version0TwoBits", 10, 1, 0, 2, 4, StatusUnsupportedFormat, PcxRule::Version0Bits,
     "version 0 with 2 bits per pixel (only 1 is read)"},
    {"Version3TwoBits", 10, 1, 3, 2, 1, StatusUnsupportedFormat, PcxRule::Version3Bits,
     "version 3 with 2 bits per pixel (only 1 is read)"},
    {"Version3OnePlaneWrong", 10, 1, 3, 1, 2, StatusUnsupportedFormat, PcxRule::Version3Planes,
     "version 3 with 2 planes (1, 3 or 4 are read)"},
    {"ThreeBits", 10, 1, 5, 3, 1, StatusUnsupportedFormat, PcxRule::Bits, "3 bits per pixel (1, 2, 4 or 8 are read)"},
    {"OneBit", 10, 1, 2, 1, 15, StatusUnsupportedFormat, PcxRule::ColorBits,
     "15 planes of 1 bit: 15 bits of colour (at most 14 are read)"},
    {"TrueColour", 10, 1, 5, 8, 3, StatusUnsupportedFormat, PcxRule::ColorBits, "24-bit colour: 3 planes of 8 bits"},
    {"TrueColourAlpha", 10, 1, 5, 8, 4, StatusUnsupportedFormat, PcxRule::ColorBits, "32-bit colour: 4 planes of 8 bits"},
    {"Accepted", 10, 1, 5, 1, 14, 0, PcxRule::Accepted, ""},
};

class RefusalWords : public ::testing::TestWithParam<Worded> {};

TEST_P(RefusalWords, NameTheRuleThatRefused) {
    const Worded& c = GetParam();
    PcxHeader h{};
    h.manufacturer = c.manufacturer;
    h.encoding = c.encoding;
    h.version = c.version;
    h.bitsPerPixel = c.bits;
    h.planes = c.planes;
    PcxHeader checked = h;
    const PcxVerdict verdict = CheckPcxHeader(&checked);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.rule, c.rule);
    EXPECT_EQ(PcxRefusalText(verdict.rule, h), c.words);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalWords, ::testing::ValuesIn(Refusals),
                         [](const ::testing::TestParamInfo<Worded>& c) { return std::string(c.param.name); });

TEST(MissingTableWords, OnlyWhenTheFileIsShorterThanItsTable) {
    PcxHeader h{};
    h.version = 5;
    h.bitsPerPixel = 8;
    h.planes = 1;
    EXPECT_EQ(PcxMissingTableText(h, 500), "the file is 500 bytes, too short for its table of 256 colours at its end");
    EXPECT_EQ(PcxMissingTableText(h, 768), "");
    h.bitsPerPixel = 4;  // 16 entries stand in the header
    EXPECT_EQ(PcxMissingTableText(h, 200), "");
}

// Fed in windows of any size, resumed where the last left the row, the
// decoder makes the same rows as from the whole input at once.
TEST(RunRowPieces, DecodeAsTheWholeDoes) {
    const std::vector<std::uint8_t> input = {0xC3, 0x07, 0x01, 0x02, 0xC0, 0x44, 0xFF, 0x09, 0x80, 0xBF,
                                             0xC5, 0xC5, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                             0x19, 0xC1, 0x20, 0x21, 0x22, 0x23};
    auto fill = [](void* to, std::uint16_t n, std::uint8_t v) { std::memset(to, v, n); };
    constexpr std::uint16_t Len = 11;
    auto decode = [&](std::uint32_t piece) {
        std::vector<std::uint8_t> rows;
        std::vector<std::uint8_t> row(Len, 0xEE);
        RunCarry carry{0, 0};
        std::uint32_t at = 0;
        std::uint16_t done = 0;
        while (at < input.size() || carry.count != 0) {
            const auto available = static_cast<std::uint32_t>(std::min<std::size_t>(piece, input.size() - at));
            const RunRow r = DecodeRunRow(input.data() + at, available, row.data() + done,
                                          static_cast<std::uint16_t>(Len - done), carry, fill);
            at += r.consumed;
            done = static_cast<std::uint16_t>(done + r.produced);
            if (done == Len) {
                rows.insert(rows.end(), row.begin(), row.end());
                done = 0;
            } else if (r.consumed == 0 && at + 1 >= input.size()) {
                break;
            }
        }
        return rows;
    };
    const std::vector<std::uint8_t> whole = decode(static_cast<std::uint32_t>(input.size()));
    ASSERT_EQ(whole.size(), 88u);  // eight rows: a run of 63 crosses six of them
    for (std::uint32_t piece = 2; piece < input.size(); ++piece) EXPECT_EQ(decode(piece), whole) << piece;
}

// The decoder takes words of literals and runs without a bounds test per
// byte while eight bytes are left, and goes byte by byte at the ends: on
// every mix of literals, runs (of no bytes, cut by the row) and window and
// row lengths around the word, the rows, the carry, the counts and the fill
// calls of each of its loops are those of the plain loop, and row bytes the
// window does not reach keep their content.
TEST(RunRowWords, AsThePlainLoop) {
    using Fill = std::tuple<std::ptrdiff_t, std::uint16_t, std::uint8_t>;
    struct Result {
        std::vector<std::uint8_t> row;
        std::vector<Fill> fills;
        RunCarry carry;
        RunRow counts;
    };
    auto plain = [](const std::vector<std::uint8_t>& in, std::uint32_t available, std::uint16_t len,
                    RunCarry carry) {
        Result r{std::vector<std::uint8_t>(len, 0xEE), {}, carry, {0, 0}};
        std::uint32_t i = 0;
        std::uint16_t o = 0;
        if (carry.count != 0) {
            const auto n = static_cast<std::uint16_t>(std::min<unsigned>(carry.count, len));
            std::memset(r.row.data(), carry.value, n);
            r.fills.emplace_back(0, n, carry.value);
            r.carry.count = static_cast<std::uint8_t>(carry.count - n);
            o = n;
            if (r.carry.count != 0) {
                r.counts = {0, len};
                return r;
            }
        }
        while (o < len && i < available) {
            if (in[i] < 0xC0) {
                r.row[o++] = in[i++];
                continue;
            }
            if (available - i < 2) break;
            std::uint16_t n = in[i] & 0x3F;
            const std::uint8_t v = in[i + 1];
            if (n > len - o) {
                r.carry = {static_cast<std::uint8_t>(n - (len - o)), v};
                n = static_cast<std::uint16_t>(len - o);
            }
            std::memset(r.row.data() + o, v, n);
            r.fills.emplace_back(o, n, v);
            o = static_cast<std::uint16_t>(o + n);
            i += 2;
        }
        r.counts = {i, o};
        return r;
    };
    // Each of the decoder's loops; the counted ones count no more runs than
    // were filled, and no more leading ones than runs.
    auto decoded = []<bool Mixed, bool Counted>(const std::vector<std::uint8_t>& in, std::uint32_t available,
                                                std::uint16_t len, RunCarry carry) {
        Result r{std::vector<std::uint8_t>(len, 0xEE), {}, carry, {0, 0}};
        std::uint8_t* const row = r.row.data();
        RunShape shape;
        r.counts = DecodeRunRow<Mixed, Counted>(in.data(), available, row, len, r.carry,
                                                [&](void* to, std::uint16_t n, std::uint8_t v) {
                                                    std::memset(to, v, n);
                                                    r.fills.emplace_back(static_cast<std::uint8_t*>(to) - row, n, v);
                                                },
                                                &shape);
        EXPECT_LE(shape.runs, r.fills.size());
        EXPECT_LE(shape.leading, shape.runs);
        if (!Counted) {
            EXPECT_EQ(shape.runs, 0u);
        }
        return r;
    };

    std::mt19937 random(19);
    for (int trial = 0; trial < 20000; ++trial) {
        // Literal stretches of 0 to 20 bytes between runs of 0 to 63 (of no
        // bytes often, so that a window ends short of its row after a run
        // the word loop took), and now and then a marker as the last byte.
        std::vector<std::uint8_t> in;
        const auto items = static_cast<unsigned>(random() % 24);
        for (unsigned k = 0; k < items; ++k) {
            for (auto l = static_cast<unsigned>(random() % 21); l > 0; --l) in.push_back(static_cast<std::uint8_t>(random() % 0xC0));
            in.push_back(static_cast<std::uint8_t>(0xC0 | (random() % 4 == 0 ? 0 : random() % 64)));
            in.push_back(static_cast<std::uint8_t>(random()));
        }
        if (random() % 4 == 0) in.push_back(static_cast<std::uint8_t>(0xC0 | random() % 64));
        in.resize(in.size() + 8, 0);  // what a reader's window holds past what it offers
        const auto available = static_cast<std::uint32_t>(random() % (in.size() - 7));
        const auto len = static_cast<std::uint16_t>(1 + random() % 40);
        const RunCarry carry = random() % 3 == 0 ? RunCarry{static_cast<std::uint8_t>(random() % 64), 0x5A}
                                                 : RunCarry{0, 0};
        const Result want = plain(in, available, len, carry);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", window " << available << ", row " << len);
        for (const Result& got : {decoded.operator()<false, false>(in, available, len, carry),
                                  decoded.operator()<true, false>(in, available, len, carry),
                                  decoded.operator()<false, true>(in, available, len, carry),
                                  decoded.operator()<true, true>(in, available, len, carry)}) {
            ASSERT_EQ(got.row, want.row);
            ASSERT_EQ(got.fills, want.fills);
            ASSERT_EQ(got.carry.count, want.carry.count);
            if (want.carry.count != 0) {
                ASSERT_EQ(got.carry.value, want.carry.value);
            }
            ASSERT_EQ(got.counts.consumed, want.counts.consumed);
            ASSERT_EQ(got.counts.produced, want.counts.produced);
        }
    }
}

}  // namespace
