// Outputs that appear whole or not at all, on the paths that a common file
// system never takes: a folder without RENAME_NOREPLACE, and a named
// temporary for an output written in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "os/output.h"
#include "support.h"

namespace {

// While set, renameat2 fails as on a file system that lacks it.
std::atomic<bool> renameat2Lacking{false};

}  // namespace

// The program's calls reach this one: the application's library is linked
// into the test.
extern "C" int renameat2(int oldFolder, const char* oldPath, int newFolder, const char* newPath,
                         unsigned int flags) noexcept {
    if (renameat2Lacking) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, oldFolder, oldPath, newFolder, newPath, flags));
}

namespace apptest {
namespace {

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool WriteTo(pcxapp::OutputFile* out, const Bytes& bytes) {
    std::FILE* f = out->stream();
    return f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

class OutputTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        folder_ = Path("out");
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    }
    void TearDown() override {
        renameat2Lacking = false;
        AppTest::TearDown();
    }
    std::string folder_;
};

// Without RENAME_NOREPLACE a hard link puts the file in place, as it would
// not replace one either; the temporary's name goes with it.
TEST_F(OutputTest, WithoutRenameNoReplaceALinkPutsTheFileInPlace) {
    const std::string target = folder_ + "/picture.rec";
    const Bytes bytes = Pattern(5000, 3);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "nameless temporary");
        ::unlink(target.c_str());
        pcxapp::OutputFile out;
        pcxapp::Failure failure;
        pcxapp::OutputOptions options;
        options.durable = true;
        options.named = named;
        ASSERT_TRUE(out.Create(target, options, &failure)) << failure.text;
        ASSERT_TRUE(WriteTo(&out, bytes));
        renameat2Lacking = true;
        int error = -1;
        EXPECT_TRUE(out.Commit(&failure, true, &error)) << failure.text;
        renameat2Lacking = false;
        EXPECT_EQ(error, 0);
        EXPECT_EQ(ReadWhole(target), bytes);
        EXPECT_EQ(Names(folder_), std::vector<std::string>{"picture.rec"});
    }

    // A file that appeared meanwhile is not replaced: EEXIST, the
    // temporary kept for another try, then gone when dropped.
    {
        const std::string other = folder_ + "/other.rec";
        pcxapp::OutputFile out;
        pcxapp::Failure failure;
        pcxapp::OutputOptions options;
        options.durable = true;
        ASSERT_TRUE(out.Create(other, options, &failure)) << failure.text;
        ASSERT_TRUE(WriteTo(&out, bytes));
        WriteWhole(other, Bytes(7, 1));
        renameat2Lacking = true;
        int error = 0;
        EXPECT_FALSE(out.Commit(&failure, true, &error));
        renameat2Lacking = false;
        EXPECT_EQ(error, EEXIST);
        EXPECT_EQ(ReadWhole(other), Bytes(7, 1));
        out.Discard();
        EXPECT_EQ(Names(folder_), (std::vector<std::string>{"other.rec", "picture.rec"}));
    }
}

// A FIFO or standard output gets the whole output at the commit from a
// spool in TMPDIR; a spool with a name (where TMPDIR cannot make nameless
// files) is removed once it has been copied, or dropped.
TEST_F(OutputTest, ANamedSpoolIsRemovedAfterwards) {
    const Bytes bytes = Pattern(300000, 5);
    const std::string fifo = folder_ + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        Bytes got;
        std::thread reader([&] {
            const int fd = ::open(fifo.c_str(), O_RDONLY);
            std::uint8_t buffer[65536];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
            ::close(fd);
        });
        {
            pcxapp::OutputFile out;
            pcxapp::Failure failure;
            pcxapp::OutputOptions options;
            options.named = true;
            ASSERT_TRUE(out.Create(fifo, options, &failure)) << failure.text;
            EXPECT_TRUE(out.InPlace());
            ASSERT_TRUE(WriteTo(&out, bytes));
            // The spool is there, under a name of its own in TMPDIR.
            EXPECT_EQ(Names(Path("")).size(), 2u);
            if (commit) {
                EXPECT_TRUE(out.Commit(&failure)) << failure.text;
            }
        }
        reader.join();
        EXPECT_EQ(got, commit ? bytes : Bytes{});
        EXPECT_EQ(Names(Path("")), std::vector<std::string>{"out"});
    }

    // Standard output, here a file of the test's own.
    const std::string caught = folder_ + "/stdout";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    bool committed = false;
    {
        pcxapp::OutputFile out;
        pcxapp::Failure failure;
        pcxapp::OutputOptions options;
        options.named = true;
        if (out.Create(pcxapp::StandardOutput, options, &failure) && WriteTo(&out, bytes)) {
            committed = out.Commit(&failure);
        }
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_TRUE(committed);
    EXPECT_EQ(ReadWhole(caught), bytes);
    EXPECT_EQ(Names(Path("")), std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace apptest
