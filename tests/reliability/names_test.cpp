// Names on disk: the host never follows a name again to a file the
// application made, and its own temporary files never have one.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "entry/entry.h"
#include "hostcore/hostcore.h"
#include "hostcore/records.h"
#include "support.h"

namespace reltest {
namespace {

Bytes Image() {
    Pcx pcx = Sized(5, 4, 1, 16, 4, 8);
    pcx.colorMap = Pattern(48, 21);
    return Concat({HeaderBytes(pcx), RunsOfOne(Pattern(32, 22))});
}

std::size_t PicturesIn(const std::string& path) {
    std::vector<hostcore::records::Picture> pictures;
    hostcore::records::ReadError error;
    EXPECT_TRUE(hostcore::records::ReadPictures(path.c_str(), &pictures, &error)) << error.text;
    return pictures.size();
}

struct Mode {
    const char* name;
    bool append;
};

class SwappedNameTest : public ReliabilityTest, public ::testing::WithParamInterface<Mode> {};

// The application made its temporary record file and adopted it; the name
// is then swapped for a symlink to a file of someone else's before the
// import. The import writes the application's file, and the other file is
// neither emptied nor written.
TEST_P(SwappedNameTest, TheImportWritesTheAdoptedFile) {
    const std::string input = Put("image.pcx", Image());
    std::string temp = Path("records.tmp-XXXXXX");
    const int fd = ::mkstemp(temp.data());
    ASSERT_GE(fd, 0);
    if (GetParam().append) {
        ASSERT_EQ(ImportPCX(temp.c_str(), 1, FilterMessages(), 0, input.c_str()), 0);
    }
    ASSERT_EQ(hostcore::AdoptFile(temp.c_str(), fd), 0);
    const std::string victim = Put("victim", Pattern(300, 23));
    ASSERT_EQ(::unlink(temp.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);

    EXPECT_EQ(ImportPCX(temp.c_str(), GetParam().append ? 0 : 1, FilterMessages(), 0, input.c_str()), 0);
    EXPECT_EQ(hostcore::FileWriteFailure(temp.c_str()), 0);
    hostcore::ReleaseAdoptedFile(temp.c_str());
    EXPECT_EQ(ReadWhole(victim), Pattern(300, 23));
    EXPECT_EQ(PicturesIn("/proc/self/fd/" + std::to_string(fd)), GetParam().append ? 2u : 1u);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Files, SwappedNameTest,
                         ::testing::Values(Mode{"New", false}, Mode{"Append", true}), ByName{});

// What the temporary folder holds whenever the import shows progress: the
// raster is open and written by then.
std::vector<std::string> seen;
std::string watched;

std::int32_t ListTheFolder(const char* /*text*/, std::uint16_t /*level*/) {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(watched))
        names += entry.path().filename().string() + " ";
    seen.push_back(names);
    return 0;
}

// Nothing but the test's own files is ever in the folder, so a process
// killed at any point leaves no raster behind.
TEST_F(ReliabilityTest, TheRasterHasNoNameInTheFolder) {
    const std::string tmp = Path("tmp");
    std::filesystem::create_directory(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string input = Put("image.pcx", Image());
    watched = tmp;
    seen.clear();
    hostcore::SetDisplayHook(ListTheFolder);
    EXPECT_EQ(ImportPCX(Path("out.rec").c_str(), 1, FilterMessages(), 0, input.c_str()), 0);
    hostcore::SetDisplayHook(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(PicturesIn(Path("out.rec")), 1u);
}

}  // namespace
}  // namespace reltest
