// Files the application owns: an adopted file is the one the host works on
// whatever its name leads to by then, and a file's first write failure
// stays with it and with the path it was opened under.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support.h"

namespace hctest {
namespace {

using namespace hostcore;

class Owned : public HostTest {
protected:
    void TearDown() override {
        for (const int fd : fds_) ::close(fd);
        HostTest::TearDown();
    }
    // A file of the test's own at path, holding bytes, open with flags.
    int Make(const std::string& path, const Bytes& bytes, int flags = O_RDWR) {
        WriteWhole(path, bytes);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    static Bytes Contents(int fd) {
        Bytes bytes(4096);
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    std::vector<int> fds_;
};

// The name is swapped for a symlink to another file after the application
// made its file: the host still writes the application's file, and mode 1
// empties that one, not the symlink's target.
TEST_F(Owned, AnAdoptedFileIsUsedWhateverTheNameLeadsTo) {
    const std::string path = Path("records.tmp");
    const std::string victim = Path("victim");
    const int fd = Make(path, Bytes{1, 2, 3, 4});
    ASSERT_EQ(AdoptFile(path.c_str(), fd), 0);
    WriteWhole(victim, Bytes{7, 7, 7});
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    HostFile file = 0;
    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
    const std::uint8_t bytes[] = {9, 8};
    ASSERT_EQ(HostWriteFile(file, bytes, 2), 0);
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(Contents(fd), (Bytes{9, 8}));
    EXPECT_EQ(ReadWhole(victim), (Bytes{7, 7, 7}));

    // Opened for writing, its contents stay and the position is 0.
    ASSERT_EQ(HostOpenFileWrite(path.c_str(), &file), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(HostWriteFile(file, bytes + 1, 1), 0);
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(Contents(fd), (Bytes{8, 8}));

    // And read, from the same file.
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);
    std::uint8_t back[2] = {};
    ASSERT_EQ(HostReadFile(file, back, 2), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{8, 8}));
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(ReadWhole(victim), (Bytes{7, 7, 7}));

    // Released, the name is followed again; the application's fd is its own.
    ReleaseAdoptedFile(path.c_str());
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);
    ASSERT_EQ(HostReadFile(file, back, 2), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{7, 7}));
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(Contents(fd), (Bytes{8, 8}));
}

// A file the application made without a name is reached only through the
// path it gives for it.
TEST_F(Owned, ANamelessFileIsReachedByTheGivenPath) {
    const int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
    fds_.push_back(fd);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(AdoptFile(path.c_str(), fd), 0);
    HostFile file = 0;
    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
    const std::uint8_t bytes[] = {5, 6, 7};
    ASSERT_EQ(HostWriteFile(file, bytes, 3), 0);
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(Contents(fd), (Bytes{5, 6, 7}));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(Owned, WhatCannotBeAdoptedOrOpenedIsAStatus) {
    const std::string path = Path("records.tmp");
    EXPECT_EQ(AdoptFile(nullptr, 0), StatusBadArgument);
    EXPECT_EQ(AdoptFile("", 0), StatusBadArgument);
    EXPECT_EQ(AdoptFile(path.c_str(), -1), StatusBadArgument);
    const int closed = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    EXPECT_EQ(AdoptFile(path.c_str(), closed), StatusBadArgument);
    // In append mode every write would go to the end, wherever the filter seeks.
    EXPECT_EQ(AdoptFile(path.c_str(), Make(path, {}, O_RDWR | O_APPEND)), StatusBadArgument);

    // Open for reading only: the filter may read it, not write it.
    ASSERT_EQ(AdoptFile(path.c_str(), Make(path, Bytes{1}, O_RDONLY)), 0);
    HostFile file = 0;
    EXPECT_EQ(HostCreateFile(path.c_str(), 1, &file), StatusFileAccess);
    EXPECT_EQ(HostOpenFileWrite(path.c_str(), &file), StatusFileAccess);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(ReadWhole(path), Bytes{1});
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);
    EXPECT_EQ(HostCloseFile(file), 0);
    // Adopting the path again replaces the file it stands for.
    ASSERT_EQ(AdoptFile(path.c_str(), Make(Path("other"), Bytes{2}, O_WRONLY)), 0);
    EXPECT_EQ(HostOpenFileRead(path.c_str(), &file), StatusFileAccess);
    ASSERT_EQ(HostOpenFileWrite(path.c_str(), &file), 0);
    EXPECT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(hosttest::OpenFiles(), 0u);
}


// Whether the write that fails is buffered (seen at the close), goes out at
// once (a large one), or goes out behind the caller: afterwards every write
// and the close give that failure, and so does the query by path, until the
// path is cleared or adopted again.
TEST_F(Owned, AFailureStaysWithTheFileAndItsPath) {
    struct Case {
        const char* name;
        std::uint32_t pieces;  // writes of `piece` bytes
        std::uint32_t piece;
    };
    for (const Case c : {Case{"buffered", 3, 1000}, Case{"direct", 1, 40000}, Case{"behind", 40, 10000}}) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string("records-") + c.name);
        const Bytes data = Pattern(c.piece);
        HostFile file = 0;
        Status first = 0;
        {
            const FileSizeLimit limit(1500);
            ASSERT_TRUE(limit.ok());
            ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
            for (std::uint32_t i = 0; i < c.pieces && first == 0; ++i)
                first = HostWriteFile(file, data.data(), c.piece);
            if (first == 0) first = HostCloseFile(file);
            else EXPECT_EQ(HostCloseFile(file), first);
        }
        EXPECT_EQ(first, StatusFileTooLarge);
        EXPECT_EQ(FileWriteFailure(path.c_str()), StatusFileTooLarge);
        EXPECT_EQ(hosttest::OpenFiles(), 0u);
        EXPECT_LE(std::filesystem::file_size(path), 1500u);
    }

    // Once failed, a file refuses what follows, with the same status.
    const std::string path = Path("records");
    HostFile file = 0;
    {
        const FileSizeLimit limit(100);
        ASSERT_TRUE(limit.ok());
        ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
        const Bytes big = Pattern(40000);
        ASSERT_EQ(HostWriteFile(file, big.data(), 40000), StatusFileTooLarge);
    }
    const std::uint8_t small[] = {1};
    EXPECT_EQ(HostWriteFile(file, small, 1), StatusFileTooLarge);
    EXPECT_EQ(HostWriteRecord(file, HostRecordColorTable, "123456", 1), StatusFileTooLarge);
    EXPECT_EQ(HostCloseFile(file), StatusFileTooLarge);
    EXPECT_EQ(FileWriteFailure(path.c_str()), StatusFileTooLarge);

    // Another file under the path does not clear it; clearing does.
    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
    EXPECT_EQ(HostWriteFile(file, small, 1), 0);
    EXPECT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(FileWriteFailure(path.c_str()), StatusFileTooLarge);
    ClearFileWriteFailure(path.c_str());
    EXPECT_EQ(FileWriteFailure(path.c_str()), 0);
    EXPECT_EQ(FileWriteFailure(Path("never opened").c_str()), 0);
    EXPECT_EQ(FileWriteFailure(nullptr), 0);
}

// A test control's fault is the call's, not the file's: the file is as good
// as before, and its path has no failure.
TEST_F(Owned, AnInjectedFaultIsNotTheFilesFailure) {
    const std::string path = Path("records");
    HostFile file = 0;
    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
    hosttest::FailCall(hosttest::Op::WriteFile, 1, StatusFileWrite);
    const std::uint8_t small[] = {1};
    EXPECT_EQ(HostWriteFile(file, small, 1), StatusFileWrite);
    EXPECT_EQ(HostWriteFile(file, small, 1), 0);
    EXPECT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(FileWriteFailure(path.c_str()), 0);
}

// Adopting a path starts its record afresh, and a failure of the adopted
// file is found under that path.
TEST_F(Owned, AnAdoptedFilesFailureIsFoundUnderItsPath) {
    const std::string path = Path("records.tmp");
    const int fd = Make(path, {});
    ASSERT_EQ(AdoptFile(path.c_str(), fd), 0);
    HostFile file = 0;
    {
        const FileSizeLimit limit(10);
        ASSERT_TRUE(limit.ok());
        ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
        const Bytes data = Pattern(20);
        ASSERT_EQ(HostWriteFile(file, data.data(), 20), 0);  // buffered
        EXPECT_EQ(HostCloseFile(file), StatusFileTooLarge);
    }
    EXPECT_EQ(FileWriteFailure(path.c_str()), StatusFileTooLarge);
    ASSERT_EQ(AdoptFile(path.c_str(), fd), 0);
    EXPECT_EQ(FileWriteFailure(path.c_str()), 0);
    // The test controls' reset forgets adopted files and failures.
    {
        const FileSizeLimit limit(10);
        ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
        const Bytes data = Pattern(20);
        ASSERT_EQ(HostWriteFile(file, data.data(), 20), 0);
        EXPECT_EQ(HostCloseFile(file), StatusFileTooLarge);
    }
    hosttest::Reset();
    EXPECT_EQ(FileWriteFailure(path.c_str()), 0);
    WriteWhole(Path("elsewhere"), Bytes{3});
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(Path("elsewhere").c_str(), path.c_str()), 0);
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);
    std::uint8_t back = 0;
    ASSERT_EQ(HostReadFile(file, &back, 1), 0);
    EXPECT_EQ(back, 3);
    EXPECT_EQ(HostCloseFile(file), 0);
}

}  // namespace
}  // namespace hctest
