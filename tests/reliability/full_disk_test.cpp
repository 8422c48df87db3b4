// A disk that fills up after the encoder has written its records: the file
// size limit of the process stands in for it (no root needed), with SIGXFSZ
// ignored so that a write past it fails with EFBIG. Wherever the limit cuts
// the record file, in a pad byte, a table header or its entries, the import
// fails; at the size of the whole file it succeeds.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>

#include "entry/entry.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "hostcore/status.h"
#include "support.h"

namespace reltest {
namespace {

namespace records = hostcore::records;


// 16 colours: the real encoder's records are followed by a colour table and
// a pattern table.
Bytes Image() {
    Pcx pcx = Sized(5, 4, 1, 16, 4, 8);
    pcx.colorMap = Pattern(48, 12);
    return Concat({HeaderBytes(pcx), RunsOfOne(Pattern(32, 11))});
}

struct Mode {
    const char* name;
    bool append;  // to a file that holds a picture already
};

class FullDiskTest : public ReliabilityTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        ReliabilityTest::SetUp();
        input_ = Put("image.pcx", Image());
        record_ = Path("out.rec");
        if (GetParam().append) {
            ASSERT_EQ(ImportPCX(record_.c_str(), 1, FilterMessages(), 0, input_.c_str()), 0);
            before_ = ReadWhole(record_);
        }
    }

    Status Import() {
        hostcore::ClearFileWriteFailure(record_.c_str());
        if (GetParam().append) {
            WriteWhole(record_, before_);
        } else {
            std::remove(record_.c_str());
        }
        return ImportPCX(record_.c_str(), GetParam().append ? 0 : 1, FilterMessages(), 0,
                         input_.c_str());
    }

    std::string input_;
    std::string record_;
    Bytes before_;
};

TEST_P(FullDiskTest, EveryWriteAfterTheEncoderCounts) {
    ASSERT_EQ(Import(), 0);
    const Bytes whole = ReadWhole(record_);

    // Where the encoder's records of the new picture end, and the items after them.
    std::vector<records::Picture> pictures;
    records::ReadError error;
    ASSERT_TRUE(records::ReadPictures(record_.c_str(), &pictures, &error)) << error.text;
    ASSERT_EQ(pictures.size(), GetParam().append ? 2u : 1u);
    const records::Picture& picture = pictures.back();
    ASSERT_FALSE(picture.segments.empty());
    const std::uint64_t encoderEnd = picture.segments.back().offset + picture.segments.back().length;
    ASSERT_NE(picture.colorEntries, 0u);
    ASSERT_NE(picture.patternEntries, 0u);

    // Cut the file at the first byte of each later item, inside its header,
    // just past its header and at its last byte.
    records::ItemReader items;
    ASSERT_TRUE(items.Open(record_.c_str(), &error)) << error.text;
    std::set<std::uint64_t> cuts;
    std::uint32_t after = 0;
    for (records::Item item{}; items.Next(&item, &error);) {
        if (item.offset < encoderEnd) continue;
        ++after;
        for (const std::uint64_t at : {item.offset, item.offset + 1, item.offset + 6,
                                       item.offset + item.length - 1}) {
            if (at < item.offset + item.length) cuts.insert(at);
        }
    }
    ASSERT_EQ(error.status, 0) << error.text;
    ASSERT_GE(after, 2u);  // both tables
    ASSERT_EQ(*cuts.rbegin() + 1, whole.size());

    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "the file may not pass " << cut << " bytes of " << whole.size());
        Status status = 0;
        {
            const FileSizeLimit limit(cut);
            ASSERT_TRUE(limit.ok());
            status = Import();
        }
        EXPECT_EQ(status, hostcore::StatusFileTooLarge);
        // What the application asks before it keeps the file.
        EXPECT_EQ(hostcore::FileWriteFailure(record_.c_str()), hostcore::StatusFileTooLarge);
        EXPECT_EQ(Left(), Leftovers{});
        const Bytes got = ReadWhole(record_);
        EXPECT_EQ(got.size(), cut);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
    }

    // Room for exactly the whole file.
    Status status = 0;
    {
        const FileSizeLimit limit(whole.size());
        ASSERT_TRUE(limit.ok());
        status = Import();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hostcore::FileWriteFailure(record_.c_str()), 0);
    EXPECT_EQ(ReadWhole(record_), whole);
}

INSTANTIATE_TEST_SUITE_P(Files, FullDiskTest,
                         ::testing::Values(Mode{"New", false}, Mode{"Append", true}), ByName{});

}  // namespace
}  // namespace reltest
