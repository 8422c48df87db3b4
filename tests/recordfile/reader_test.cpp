// The record reader: the items of a file, its pictures, and the clear error
// with an offset that every truncated or corrupt file gets.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "record_case.h"

namespace recordtest {
namespace {

using namespace pcxtest;
using pcxtest::PrintTo;

using namespace hostcore::records;

// Two small pictures with offsets worked out by hand: a 2x1 colour picture
// whose only segment (17 bytes, one raw row) ends at an odd offset, then a
// bilevel one.
//   0 leading word, 2 graphic, 30 bitmap header, 68 segment, 85 pad,
//   86 colour table (4 entries), 104 pattern table (4 entries),
//   206 graphic, 234 bitmap header, 272 segment (16 bytes), 288 end.
std::vector<PictureInput> TwoPictures() {
    return {{Chunky(2, 1, Colors(4)), {1, 2}}, {Bilevel(8, 1), {0xF0}}};
}

// Pictures of every layout, with run-length rows among them.
std::vector<PictureInput> ThreePictures() {
    Bytes flat(200, 7);
    flat.insert(flat.end(), {1, 2, 3, 0xC5, 0xC5, 0xC5, 0xC5});
    return {{Chunky(207, 2, Colors(16)), [&] {
                 Bytes rows = flat;
                 rows.insert(rows.end(), flat.rbegin(), flat.rend());
                 return rows;
             }()},
            {Planar(13, 3, 4, {}), Pattern(4 * 3 * 2, 4)},
            {Bilevel(21, 4), Bytes(4 * 3, 0xFF)}};
}

class ReaderTest : public RecordCase {
protected:
    // Whether every picture of the file reads whole; the first error if not.
    bool ReadsWhole(const std::string& path, ReadError* error, std::size_t* pictures = nullptr) {
        std::vector<Picture> found;
        if (!ReadPictures(path.c_str(), &found, error)) return false;
        if (pictures != nullptr) *pictures = found.size();
        for (const Picture& p : found) {
            PictureRows rows;
            if (!rows.Open(path.c_str(), p, error)) return false;
            Bytes row(static_cast<std::size_t>(rows.RowBytes()));
            for (std::uint32_t y = 0; y < p.header.height; ++y) {
                if (!rows.Next(row.data(), error)) return false;
            }
        }
        return true;
    }
};

TEST_F(ReaderTest, ItemsFollowTheFileInOrder) {
    const std::string path = Put("two.rec", RecordFile(TwoPictures()));
    ReadError error;
    const std::vector<Item> items = ItemsOf(path, &error);
    EXPECT_EQ(error.status, 0) << error.text;
    struct Expected {
        ItemKind kind;
        std::uint64_t offset;
        std::uint16_t signature;
        std::uint64_t length;
    };
    const std::vector<Expected> expected = {
        {ItemKind::LeadingWord, 0, 0, 2},
        {ItemKind::Record, 2, SignatureGraphic, 28},
        {ItemKind::Record, 30, SignatureBitmapHeader, 38},
        {ItemKind::Record, 68, SignatureSegment, 17},
        {ItemKind::Pad, 85, 0, 1},
        {ItemKind::Record, 86, SignatureColorTable, 18},
        {ItemKind::Record, 104, SignaturePatternTable, 102},
        {ItemKind::Record, 206, SignatureGraphic, 28},
        {ItemKind::Record, 234, SignatureBitmapHeader, 38},
        {ItemKind::Record, 272, SignatureSegment, 16},
    };
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, expected[i].kind) << i;
        EXPECT_EQ(items[i].offset, expected[i].offset) << i;
        EXPECT_EQ(items[i].length, expected[i].length) << i;
        if (items[i].kind == ItemKind::Record) {
            EXPECT_EQ(items[i].signature, expected[i].signature) << i;
        }
    }
    EXPECT_EQ(items[2].bitmap.width, 2);
    EXPECT_EQ(items[2].bitmap.colorCount, 4);
    EXPECT_EQ(items[2].bitmap.patternCount, 4);
    EXPECT_EQ(items[3].segment.rowCount, 1);
    EXPECT_EQ(items[5].entries, 4u);
    EXPECT_EQ(items[6].entries, 4u);
    EXPECT_EQ(items[8].bitmap.pixelBits, 1);
}

TEST_F(ReaderTest, PicturesAndTheirTables) {
    const std::string path = Put("two.rec", RecordFile(TwoPictures()));
    std::vector<Picture> pictures;
    ReadError error;
    ASSERT_TRUE(ReadPictures(path.c_str(), &pictures, &error)) << error.text;
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].graphicOffset, 2u);
    EXPECT_EQ(pictures[0].headerOffset, 30u);
    ASSERT_EQ(pictures[0].segments.size(), 1u);
    EXPECT_EQ(pictures[0].colorOffset, 92u);
    EXPECT_EQ(pictures[0].colorEntries, 4u);
    EXPECT_EQ(pictures[0].patternOffset, 110u);
    EXPECT_EQ(pictures[1].graphicOffset, 206u);
    EXPECT_EQ(pictures[1].colorEntries, 0u);

    const Decoded first = DecodePicture(path, 0);
    ASSERT_TRUE(first.ok) << first.error.text;
    EXPECT_EQ(first.indices, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(first.colors, Colors(4));
    const Decoded second = DecodePicture(path, 1);
    ASSERT_TRUE(second.ok) << second.error.text;
    EXPECT_EQ(second.indices, (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0, 0, 0}));
}

// A second pass over a picture (rewound at its end or half way through)
// reads every row again as the first did, from the file already open: the
// name may be gone by then.
TEST_F(ReaderTest, ARewoundPictureReadsItsRowsAgain) {
    const std::string path = Put("three.rec", RecordFile(ThreePictures()));
    std::vector<Picture> pictures;
    ReadError error;
    ASSERT_TRUE(ReadPictures(path.c_str(), &pictures, &error)) << error.text;
    ASSERT_EQ(pictures.size(), 3u);
    std::vector<PictureRows> rows(pictures.size());
    std::vector<std::vector<Bytes>> first(pictures.size());
    for (std::size_t n = 0; n < pictures.size(); ++n) {
        ASSERT_TRUE(rows[n].Open(path.c_str(), pictures[n], &error)) << n << ": " << error.text;
        Bytes row(static_cast<std::size_t>(rows[n].RowBytes()));
        for (std::uint32_t y = 0; y < pictures[n].header.height; ++y) {
            ASSERT_TRUE(rows[n].Next(row.data(), &error)) << n << ", row " << y << ": " << error.text;
            first[n].push_back(row);
        }
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
    for (std::size_t n = 0; n < pictures.size(); ++n) {
        for (const std::uint32_t readBefore : {0u, std::uint32_t{pictures[n].header.height} / 2}) {
            rows[n].Rewind();
            Bytes row(static_cast<std::size_t>(rows[n].RowBytes()));
            for (std::uint32_t y = 0; y < readBefore; ++y) ASSERT_TRUE(rows[n].Next(row.data(), &error));
            rows[n].Rewind();
            for (std::uint32_t y = 0; y < pictures[n].header.height; ++y) {
                ASSERT_TRUE(rows[n].Next(row.data(), &error)) << n << ", row " << y << ": " << error.text;
                EXPECT_EQ(row, first[n][y]) << n << ", row " << y;
            }
            EXPECT_FALSE(rows[n].Next(row.data(), &error)) << n << ": a row past the last";
        }
    }
}

TEST_F(ReaderTest, FilesWithoutPictures) {
    const std::pair<const char*, Bytes> cases[] = {{"empty", {}}, {"leading word only", {1, 0}}};
    for (const auto& [name, bytes] : cases) {
        std::vector<Picture> pictures;
        ReadError error;
        EXPECT_TRUE(ReadPictures(Put("none.rec", bytes).c_str(), &pictures, &error)) << name;
        EXPECT_TRUE(pictures.empty()) << name;
    }
}

// Cut at every length: the file either reads as the pictures before the cut
// (a cut between pictures) or fails with an error at or before the cut.
TEST_F(ReaderTest, EveryTruncationIsCaughtOrFallsBetweenPictures) {
    const Bytes whole = RecordFile(ThreePictures());
    std::vector<std::size_t> pictureEnds;
    {
        std::vector<Picture> pictures;
        ReadError error;
        ASSERT_TRUE(ReadPictures(Put("whole.rec", whole).c_str(), &pictures, &error));
        ASSERT_EQ(pictures.size(), 3u);
        pictureEnds = {pictures[1].graphicOffset, pictures[2].graphicOffset};
    }
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::string path = Put("cut.rec", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        ReadError error;
        std::size_t pictures = 0;
        const bool whole_read = ReadsWhole(path, &error, &pictures);
        const bool between = cut == 0 || cut == 2 || std::find(pictureEnds.begin(), pictureEnds.end(), cut) != pictureEnds.end();
        if (between) {
            EXPECT_TRUE(whole_read) << "cut at " << cut << ": " << error.text;
            continue;
        }
        ASSERT_FALSE(whole_read) << "cut at " << cut << " went unnoticed";
        EXPECT_EQ(hostcore::StatusPackage(error.status), 0x04) << error.text;
        EXPECT_LE(error.offset, cut) << error.text;
        EXPECT_NE(error.text.find("offset " + std::to_string(error.offset)), std::string::npos) << error.text;
    }
}

// A file cut anywhere inside a picture ends in a partial one: the pictures
// before it are given whole, and the tail begins where the cut picture
// does (its pad byte included). Cut between pictures, nothing is partial.
TEST_F(ReaderTest, EveryCutInsideAPictureIsAPartialTailWhereThatPictureBegins) {
    const Bytes whole = RecordFile(ThreePictures());
    std::vector<std::size_t> begins = {2};
    {
        std::vector<Picture> pictures;
        ReadError error;
        ASSERT_TRUE(ReadPictures(Put("whole.rec", whole).c_str(), &pictures, &error));
        for (std::size_t k = 1; k < pictures.size(); ++k) {
            const auto g = static_cast<std::size_t>(pictures[k].graphicOffset);
            begins.push_back(g % 2 == 0 && whole[g - 1] == PadByte ? g - 1 : g);
        }
    }
    for (std::size_t cut = 3; cut < whole.size(); ++cut) {
        const std::string path = Put("cut.rec", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        std::vector<Picture> pictures;
        ReadError error;
        PartialTail tail;
        ASSERT_TRUE(ReadPictures(path.c_str(), &pictures, &error, &tail)) << "cut at " << cut << ": " << error.text;
        const auto at = std::upper_bound(begins.begin(), begins.end(), cut) - 1;
        const bool between = std::find(begins.begin(), begins.end(), cut) != begins.end();
        EXPECT_EQ(tail.found, !between) << "cut at " << cut;
        EXPECT_EQ(pictures.size(), static_cast<std::size_t>(at - begins.begin())) << "cut at " << cut;
        if (!between) {
            EXPECT_EQ(tail.offset, *at) << "cut at " << cut << ": " << tail.text;
        }
        for (const Picture& p : pictures) {
            PictureRows rows;
            EXPECT_TRUE(rows.Open(path.c_str(), p, &error)) << "cut at " << cut << ": " << error.text;
        }
    }
}

// Where an import stops when it is killed, the last picture is partial; counts
// that disagree otherwise are damage, reported as before.
TEST_F(ReaderTest, OnlyWhatAKilledImportLeavesIsAPartialTail) {
    const Bytes whole = RecordFile(TwoPictures());
    // The second picture's bitmap header is at 234: as written before its
    // pixels (all 0 past the record header), and counting no segment where
    // one follows.
    Bytes placeholder = whole;
    std::fill(placeholder.begin() + 234 + 16, placeholder.begin() + 234 + 38, std::uint8_t{0});
    Bytes miscounted = whole;
    PutU16(&miscounted, 234 + 32, 0);
    for (const auto& [name, bytes, partial] :
         {std::tuple<const char*, Bytes, bool>{"placeholder", placeholder, true}, {"miscounted", miscounted, false}}) {
        std::vector<Picture> pictures;
        ReadError error;
        PartialTail tail;
        ASSERT_TRUE(ReadPictures(Put("t.rec", bytes).c_str(), &pictures, &error, &tail)) << name;
        EXPECT_EQ(tail.found, partial) << name;
        EXPECT_EQ(pictures.size(), partial ? 1u : 2u) << name;
        if (partial) {
            EXPECT_EQ(tail.offset, 206u) << name;
        }
    }
}

// Every byte changed in turn: whatever comes of it, nothing is read outside
// the file or a buffer (the sanitizer build watches), and a failure says where.
TEST_F(ReaderTest, ChangedBytesNeverTakeTheReaderOutOfBounds) {
    const Bytes whole = RecordFile(ThreePictures());
    for (std::size_t at = 0; at < whole.size(); ++at) {
        for (const int flip : {0xFF, 0x01, 0x80}) {
            Bytes changed = whole;
            changed[at] = static_cast<std::uint8_t>(changed[at] ^ flip);
            ReadError error;
            if (!ReadsWhole(Put("changed.rec", changed), &error)) {
                ASSERT_NE(error.status, 0) << "byte " << at;
                EXPECT_LE(error.offset, whole.size()) << error.text;
                EXPECT_NE(error.text.find("offset"), std::string::npos) << error.text;
            }
        }
    }
}

struct Corruption {
    const char* name;
    std::function<void(Bytes*)> change;
    Status status;
    std::uint64_t offset;
    const char* words;  // found in the text
};

class CorruptionTest : public ReaderTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptionTest, NamesTheOffset) {
    const Corruption& c = GetParam();
    Bytes file = RecordFile(TwoPictures());
    c.change(&file);
    ReadError error;
    ASSERT_FALSE(ReadsWhole(Put("corrupt.rec", file), &error));
    EXPECT_EQ(error.status, c.status) << error.text;
    EXPECT_EQ(error.offset, c.offset) << error.text;
    EXPECT_NE(error.text.find(c.words), std::string::npos) << error.text;
    EXPECT_NE(error.text.find(std::to_string(c.offset)), std::string::npos) << error.text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CorruptionTest,
    ::testing::Values(
        Corruption{"PadByteNotPad", [](Bytes* f) { (*f)[85] = 0xA7; }, hostcore::StatusRecordCorrupt, 85,
                   "byte 0xA7 at odd offset 85"},
        Corruption{"UnknownSignature", [](Bytes* f) { PutU16(f, 2, 999); }, hostcore::StatusRecordCorrupt, 2,
                   "unknown record signature 999"},
        Corruption{"HeaderOfWrongLength", [](Bytes* f) { PutU32(f, 32, 40); }, hostcore::StatusRecordCorrupt,
                   30, "length 40"},
        Corruption{"RecordPastTheEnd", [](Bytes* f) { PutU32(f, 274, 100); }, hostcore::StatusRecordTruncated,
                   272, "16 bytes remain"},
        Corruption{"LengthBelowTheHeader", [](Bytes* f) { PutU32(f, 70, 4); }, hostcore::StatusRecordCorrupt,
                   68, "less than its 14-byte header"},
        Corruption{"TableOfPartEntries", [](Bytes* f) { PutU32(f, 88, 17); }, hostcore::StatusRecordCorrupt,
                   86, "whole number"},
        Corruption{"SegmentAfterTheTables", [](Bytes* f) { PutU16(f, 206, SignatureSegment); },
                   hostcore::StatusRecordCorrupt, 206, "outside"},
        Corruption{"GraphicWithoutHeader", [](Bytes* f) { f->resize(234); }, hostcore::StatusRecordTruncated,
                   206, "not followed by a bitmap header"},
        Corruption{"SegmentCountTooHigh", [](Bytes* f) { PutU16(f, 30 + 32, 2); }, hostcore::StatusRecordCorrupt,
                   30, "counts 2 segments"},
        Corruption{"ColourCountOff", [](Bytes* f) { PutU16(f, 30 + 34, 5); }, hostcore::StatusRecordCorrupt,
                   30, "counts 5 colours"},
        Corruption{"SegmentOfOtherWidth", [](Bytes* f) { PutU16(f, 68 + 10, 3); }, hostcore::StatusRecordCorrupt,
                   68, "3 pixels wide"},
        Corruption{"SegmentOfOtherRows", [](Bytes* f) { PutU16(f, 68 + 6, 1); }, hostcore::StatusRecordCorrupt,
                   68, "row 0 of 1 was due"},
        Corruption{"BilevelOfPlanes", [](Bytes* f) { (*f)[272 + 12] = 2; }, hostcore::StatusRecordCorrupt, 272,
                   "2 planes"},
        Corruption{"UnknownRowCoding", [](Bytes* f) { (*f)[68 + 14] = 7; }, hostcore::StatusRecordCorrupt, 82,
                   "coding 7"},
        Corruption{"RunPastTheRowsEnd",
                   [](Bytes* f) {
                       (*f)[68 + 14] = RowRunLength;
                       (*f)[68 + 15] = 0x80;  // a run of 3 in a row of 2
                   },
                   hostcore::StatusRecordCorrupt, 83, "past the row's end"},
        Corruption{"RowLongerThanItsSegment",
                   [](Bytes* f) {
                       (*f)[68 + 14] = RowRunLength;
                       (*f)[68 + 15] = 0x01;  // two literals, of which one is in the segment
                   },
                   hostcore::StatusRecordCorrupt, 85, "past the segment's end"}),
    ByName());

TEST_F(ReaderTest, BytesLeftOverInASegmentAreAnError) {
    // Two bytes slipped in after the segment's only row, its length grown to
    // hold them.
    Bytes file = RecordFile({{Chunky(200, 1, Colors(4)), Bytes(200, 3)}});
    const std::size_t segment = 68;
    ASSERT_EQ(U16(file, segment), SignatureSegment);
    const std::uint32_t length = U32(file, segment + 2);
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(segment + length), {0xAA, 0xBB});
    PutU32(&file, segment + 2, length + 2);
    ReadError error;
    ASSERT_FALSE(ReadsWhole(Put("spare.rec", file), &error));
    EXPECT_EQ(error.status, hostcore::StatusRecordCorrupt);
    EXPECT_EQ(error.offset, segment + length);
    EXPECT_NE(error.text.find("2 bytes past its last row"), std::string::npos) << error.text;
}

// The bitmap header's reserved words and bytes are handed on as they stand,
// never taken for zero, and a picture with them set reads as any other.
TEST_F(ReaderTest, ReservedBytesAreShownAsTheyAre) {
    Bytes file = RecordFile(TwoPictures());
    const std::size_t header = 30;
    ASSERT_EQ(U16(file, header), SignatureBitmapHeader);
    PutU16(&file, header + 6, 0x1234);
    PutU16(&file, header + 8, 0xBEEF);
    for (std::size_t i = 0; i < 12; ++i) file[header + 10 + i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string path = Put("reserved.rec", file);
    ReadError error;
    const std::vector<Item> items = ItemsOf(path, &error);
    ASSERT_EQ(error.status, 0) << error.text;
    ASSERT_GT(items.size(), 2u);
    const BitmapHeader& b = items[2].bitmap;
    EXPECT_EQ(b.reserved1, 0x1234);
    EXPECT_EQ(b.reserved2, 0xBEEF);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(b.reserved3[i], 0xA0 + i) << i;
    // The fields past them are where they were.
    EXPECT_EQ(b.width, 2);
    EXPECT_EQ(b.height, 1);
    EXPECT_EQ(b.colorCount, 4);
    // The other picture's header keeps its zeros.
    EXPECT_EQ(items[8].bitmap.reserved1, 0);
    EXPECT_EQ(items[8].bitmap.reserved3[11], 0);
    EXPECT_TRUE(ReadsWhole(path, &error)) << error.text;
}

}  // namespace
}  // namespace recordtest
