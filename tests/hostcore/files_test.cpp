// Files as the filter relies on them: opening and creating, reads that are
// whole or a status, buffered reads and writes that look unbuffered, the
// 32-bit size limits and the temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "internal.h"
#include "support.h"

namespace {

using namespace hctest;
using namespace hostcore;

class Files : public HostTest {};

struct Random {
    std::mt19937 engine;
    std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

// How many of the process's open files are temporaries in memory.
std::size_t TempsInMemory() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("/memfd:~pcx", 0) == 0) ++n;
    }
    return n;
}

TEST_F(Files, OpenAndCreateFailuresAreStatusesAndLeaveTheHandleAlone) {
    const std::string missing = Path("missing.pcx");
    struct Case {
        const char* what;
        const char* path;
        Status expected;
    };
    const Case cases[] = {
        {"null", nullptr, StatusBadArgument},
        {"empty", "", StatusBadArgument},
        {"missing", missing.c_str(), StatusFileNotFound},
        {"folder", dir_.c_str(), StatusFileIsDirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostFile file = 77;
        EXPECT_EQ(HostOpenFileRead(c.path, &file), c.expected);
        EXPECT_EQ(HostOpenFileWrite(c.path, &file), c.expected);
        EXPECT_EQ(file, 77u);
    }
    HostFile file = 0;
    EXPECT_EQ(HostCreateFile(nullptr, 1, &file), StatusBadArgument);
    EXPECT_EQ(HostCreateFile(dir_.c_str(), 1, &file), StatusFileIsDirectory);
    EXPECT_EQ(HostCreateFile(Path("no/such/folder").c_str(), 1, &file), StatusFileNotFound);
    EXPECT_EQ(HostCreateFile(Path("x").c_str(), 2, &file), StatusBadArgument);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(hosttest::OpenFiles(), 0u);
}

TEST_F(Files, CreateEmptiesAnExistingFileAndOpenForWritingKeepsIt) {
    const std::string path = Path("records");
    WriteWhole(path, Bytes{1, 2, 3, 4, 5});

    HostFile file = 0;
    ASSERT_EQ(HostOpenFileWrite(path.c_str(), &file), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 5u);
    const std::uint8_t two[] = {9, 9};
    ASSERT_EQ(HostWriteFile(file, two, 2), 0);  // at position 0, in place
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(ReadWhole(path), (Bytes{9, 9, 3, 4, 5}));

    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &file), 0);
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(HostWriteFile(file, two, 1), 0);
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(ReadWhole(path), (Bytes{9}));
}

TEST_F(Files, ReadsAreWholeOrAStatus) {
    const std::string path = Path("input");
    const Bytes content = Pattern(200000);
    WriteWhole(path, content);
    HostFile file = 0;
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);

    Bytes buffer(HostMaxTransfer + 1);
    ASSERT_EQ(HostReadFile(file, buffer.data(), HostMaxTransfer), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + HostMaxTransfer, content.begin()));
    EXPECT_EQ(HostReadFile(file, buffer.data(), HostMaxTransfer + 1), StatusTooLarge);

    // Zero bytes succeed anywhere, also at and past the end.
    EXPECT_EQ(HostReadFile(file, buffer.data(), 0), 0);
    ASSERT_EQ(HostSeekFile(file, 200000), 0);
    EXPECT_EQ(HostReadFile(file, buffer.data(), 0), 0);
    EXPECT_EQ(HostReadFile(file, nullptr, 0), 0);
    ASSERT_EQ(HostSeekFile(file, 300000), 0);
    EXPECT_EQ(HostReadFile(file, buffer.data(), 0), 0);
    EXPECT_EQ(HostReadFile(file, buffer.data(), 1), StatusFileShortRead);

    // A read that runs over the end is a status, never a success.
    ASSERT_EQ(HostSeekFile(file, 199990), 0);
    EXPECT_EQ(HostReadFile(file, buffer.data(), 11), StatusFileShortRead);
    ASSERT_EQ(HostSeekFile(file, 199990), 0);
    EXPECT_EQ(HostReadFile(file, buffer.data(), 10), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, content.end() - 10));
    EXPECT_EQ(HostCloseFile(file), 0);
}

TEST_F(Files, AHandleOnlyDoesWhatItWasOpenedFor) {
    const std::string path = Path("f");
    WriteWhole(path, Bytes{1, 2, 3});
    std::uint8_t byte = 0;
    HostFile reader = 0;
    HostFile writer = 0;
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &reader), 0);
    ASSERT_EQ(HostOpenFileWrite(path.c_str(), &writer), 0);
    EXPECT_EQ(HostWriteFile(reader, &byte, 1), StatusFileAccess);
    EXPECT_EQ(HostReadFile(writer, &byte, 1), StatusFileAccess);
    EXPECT_EQ(HostCloseFile(reader), 0);
    EXPECT_EQ(HostCloseFile(writer), 0);
    EXPECT_EQ(ReadWhole(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(hosttest::Misuses(), 0u);
}

TEST_F(Files, ClosedAndMadeUpHandlesAreMisusesNotAnotherFile) {
    const std::string first = Path("first");
    const std::string second = Path("second");
    WriteWhole(first, Bytes{1});
    WriteWhole(second, Bytes{2});
    HostFile stale = 0;
    ASSERT_EQ(HostOpenFileRead(first.c_str(), &stale), 0);
    ASSERT_EQ(HostCloseFile(stale), 0);
    // The slot is taken again by another file: the old handle must not reach it.
    HostFile current = 0;
    ASSERT_EQ(HostOpenFileRead(second.c_str(), &current), 0);
    ASSERT_NE(current, stale);

    for (HostFile bad : {stale, HostFile{0}, HostFile{0xDEADBEEF}}) {
        SCOPED_TRACE(bad);
        const std::uint32_t before = hosttest::Misuses();
        std::uint8_t byte = 0;
        std::uint32_t size = 0;
        EXPECT_EQ(HostReadFile(bad, &byte, 1), StatusBadHandle);
        EXPECT_EQ(HostWriteFile(bad, &byte, 1), StatusBadHandle);
        EXPECT_EQ(HostSeekFile(bad, 0), StatusBadHandle);
        EXPECT_EQ(HostGetFileSize(bad, &size), StatusBadHandle);
        EXPECT_EQ(HostCloseFile(bad), StatusBadHandle);
        EXPECT_EQ(HostWriteRecord(bad, HostRecordColorTable, "123456", 1), StatusBadHandle);
        EXPECT_EQ(hosttest::Misuses(), before + 6);
    }
    std::uint8_t byte = 0;
    ASSERT_EQ(HostReadFile(current, &byte, 1), 0);
    EXPECT_EQ(byte, 2);
    EXPECT_EQ(hosttest::OpenFiles(), 1u);
}

// The decoder's pattern and random jumps, read through the host and straight
// from the file, must give the same bytes and the same statuses.
TEST_F(Files, BufferedReadsMatchTheFileWhateverTheSeeks) {
    const std::string path = Path("big");
    const Bytes content = Pattern(3 * 1024 * 1024 + 12345, 7);
    WriteWhole(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    HostFile file = 0;
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);

    Random random{std::mt19937(12345)};
    std::uint64_t pos = 0;
    Bytes got(HostMaxTransfer);
    Bytes want(HostMaxTransfer);
    for (int step = 0; step < 4000; ++step) {
        std::uint32_t count = 0;
        switch (random() % 4) {
            case 0:  // jump anywhere, also past the end
                pos = random() % (content.size() + 1000);
                ASSERT_EQ(HostSeekFile(file, static_cast<std::uint32_t>(pos)), 0);
                count = random() % 5000;
                break;
            case 1:  // a read of up to the largest count
                count = random() % (HostMaxTransfer + 1);
                break;
            default: {  // read two rows ahead, seek back to what was not used
                const std::uint32_t row = 1 + random() % 3000;
                count = 2 * row;
                break;
            }
        }
        const std::uint64_t available = pos < content.size() ? content.size() - pos : 0;
        const std::uint64_t expected = std::min<std::uint64_t>(count, available);
        const ssize_t n = ::pread(fd, want.data(), expected, static_cast<off_t>(pos));
        ASSERT_EQ(static_cast<std::uint64_t>(n), expected);
        const Status s = HostReadFile(file, got.data(), count);
        ASSERT_EQ(s, expected == count ? 0 : StatusFileShortRead) << "step " << step;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected),
                               want.begin()))
            << "step " << step << " at " << pos << " count " << count;
        if (s == 0 && count > 0 && random() % 4 != 0) {
            const std::uint64_t used = random() % (count + 1);
            pos += used;
            ASSERT_EQ(HostSeekFile(file, static_cast<std::uint32_t>(pos)), 0);
        } else {
            pos += expected;  // a short read leaves the position after what came
        }
    }
    ::close(fd);
    EXPECT_EQ(HostCloseFile(file), 0);
}

// Reads counted by the kernel: a read that lies in the cached range makes
// no system call.
std::uint64_t ReadCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return UINT64_MAX;
}

TEST_F(Files, ReadingAheadAndSeekingBackStaysInTheCache) {
    if (ReadCalls() == UINT64_MAX) GTEST_SKIP() << "no read accounting here";
    const std::string path = Path("rows");
    const Bytes content = Pattern(1 << 20, 3);
    WriteWhole(path, content);
    HostFile file = 0;
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);

    // Rows of 100 bytes that each take 60 encoded bytes: read 200, use 60.
    Bytes window(200);
    std::uint32_t pos = 0;
    const std::uint64_t before = ReadCalls();
    for (int row = 0; row < 4000; ++row) {
        ASSERT_EQ(HostReadFile(file, window.data(), 200), 0);
        ASSERT_EQ(window[0], content[pos]);
        pos += 60;
        ASSERT_EQ(HostSeekFile(file, pos), 0);
    }
    const std::uint64_t calls = ReadCalls() - before;
    // 240,000 bytes come from one cache fill; allow for the counter's own reads.
    EXPECT_LE(calls, 4u + 3u);
    EXPECT_EQ(HostCloseFile(file), 0);
}

// Writes, reads, seeks and size queries in any order against a plain model
// of the file: buffering must never show.
// Random writes, reads, seeks and size queries on a temporary file, each
// checked against a model of the file.
void CheckInterleavedOperations() {
    char path[256] = {};
    HostFile file = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), 0);
    Bytes model;
    std::uint64_t pos = 0;
    Random random{std::mt19937(99)};
    Bytes buffer(400000);
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        switch (random() % 7) {
            case 0:
            case 1: {
                // Small writes mostly; some large enough to go past the buffer,
                // some of them behind buffered bytes; some after a hole.
                const std::uint32_t count =
                    random() % 10 == 0 ? 20000 + random() % 300000 : random() % 3000;
                const Bytes data = Pattern(count, static_cast<std::uint32_t>(step) + 1);
                ASSERT_EQ(HostWriteFile(file, data.data(), count), 0);
                if (model.size() < pos + count) model.resize(pos + count, 0);
                std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
                pos += count;
                break;
            }
            case 2: {
                const std::uint32_t count = random() % 5000;
                const std::uint64_t available = pos < model.size() ? model.size() - pos : 0;
                const std::uint64_t expected = std::min<std::uint64_t>(count, available);
                const Status s = HostReadFile(file, buffer.data(), count);
                ASSERT_EQ(s, expected == count ? 0 : StatusFileShortRead);
                ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected),
                                       model.begin() + static_cast<std::ptrdiff_t>(pos)));
                pos += expected;
                break;
            }
            case 3: {
                std::uint32_t size = 0;
                ASSERT_EQ(HostGetFileSize(file, &size), 0);
                ASSERT_EQ(size, model.size());
                break;
            }
            case 4:  // a little way back, into what was just written
                pos -= random() % (std::min<std::uint64_t>(pos, 4000) + 1);
                ASSERT_EQ(HostSeekFile(file, static_cast<std::uint32_t>(pos)), 0);
                break;
            default:
                pos = random() % (model.size() + 2000);
                ASSERT_EQ(HostSeekFile(file, static_cast<std::uint32_t>(pos)), 0);
                break;
        }
        if (model.size() > 8u << 20) {  // keep the file small: start over
            ASSERT_EQ(HostCloseFile(file), 0);
            ASSERT_EQ(HostDeleteFile(path), 0);
            ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), 0);
            model.clear();
            pos = 0;
        }
    }
    // Read back from the disk: a read puts every pending byte there first.
    ASSERT_EQ(HostSeekFile(file, 0), 0);
    Bytes back(model.size());
    for (std::size_t at = 0; at < back.size(); at += HostMaxTransfer) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(HostMaxTransfer, back.size() - at));
        ASSERT_EQ(HostReadFile(file, back.data() + at, count), 0);
    }
    EXPECT_EQ(back, model);
    ASSERT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(HostDeleteFile(path), 0);
}

TEST_F(Files, InterleavedOperationsSeeTheFileAsIfUnbuffered) { CheckInterleavedOperations(); }

// A temporary file in memory is read and written through its mapping, which
// grows past the size it was expected to reach (or stays larger than what
// was written) and is made ready ahead by a thread of its own: the same
// operations see the same file.
TEST_F(Files, InterleavedOperationsOnAFileInMemoryToo) {
    SetTempFilesInMemory(true);
    for (const std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{300000}, std::uint64_t{3} << 20}) {
        SCOPED_TRACE(expected);
        ExpectTempFileSize(expected);
        CheckInterleavedOperations();
    }
}

// A full write buffer goes to disk behind the caller's back; when that
// write fails, the next call that waits for it says so, and so does every
// later write and the close: the failure is never lost.
TEST_F(Files, AFailedWriteBehindIsReportedLater) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    HostFile full = 0;
    ASSERT_EQ(HostOpenFileWrite("/dev/full", &full), 0);
    const Bytes piece = Pattern(3000, 7);
    Status first = 0;
    std::uint32_t written = 0;
    while (first == 0 && written < (4u << 20)) {
        first = HostWriteFile(full, piece.data(), static_cast<std::uint32_t>(piece.size()));
        written += static_cast<std::uint32_t>(piece.size());
    }
    EXPECT_EQ(first, StatusFileWrite);
    EXPECT_LT(written, 1u << 20);  // within a few buffers, not at the close
    EXPECT_EQ(HostWriteFile(full, piece.data(), 10), StatusFileWrite);
    EXPECT_EQ(HostCloseFile(full), StatusFileWrite);
}

// An application that syncs its files has their writes start for the disk
// as they are made: the file comes out the same, a temporary file is never
// written back, and the write-back keeps no descriptor once the file is
// closed (it closes its own after the file's last range, on its thread).
TEST_F(Files, EarlyWriteBackChangesNothingAndKeepsNoDescriptor) {
    const auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = openDescriptors();
    SetEarlyWriteBack(true);
    const std::string path = Path("records");
    HostFile records = 0;
    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &records), 0);
    char temp[256] = {};
    HostFile raster = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, temp, 255, &raster), 0);
    // Past one gathered range of the write-back, in pieces that straddle
    // the write buffers.
    const Bytes data = Pattern(9u << 20, 5);
    for (std::size_t at = 0; at < data.size(); at += 3001) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(3001, data.size() - at));
        ASSERT_EQ(HostWriteFile(records, data.data() + at, count), 0);
        ASSERT_EQ(HostWriteFile(raster, data.data() + at, count), 0);
    }
    // The two files, and the record file's write-back descriptor.
    EXPECT_EQ(openDescriptors(), before + 3);
    ASSERT_EQ(HostCloseFile(records), 0);
    ASSERT_EQ(HostCloseFile(raster), 0);
    ASSERT_EQ(HostDeleteFile(temp), 0);
    for (int wait = 0; wait < 1000 && openDescriptors() != before; ++wait) ::usleep(10000);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(ReadWhole(path), data);
}

// Two handles on one file see each other's writes at once.
TEST_F(Files, TwoHandlesOnOneFileAgree) {
    const std::string path = Path("shared");
    HostFile writer = 0;
    HostFile reader = 0;
    ASSERT_EQ(HostCreateFile(path.c_str(), 1, &writer), 0);
    const std::uint8_t first[] = {1, 2, 3};
    ASSERT_EQ(HostWriteFile(writer, first, 3), 0);
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &reader), 0);
    std::uint8_t got[4] = {};
    ASSERT_EQ(HostReadFile(reader, got, 3), 0);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{1, 2, 3}));
    const std::uint8_t second[] = {4};
    ASSERT_EQ(HostWriteFile(writer, second, 1), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(HostGetFileSize(reader, &size), 0);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(HostReadFile(reader, got, 1), 0);
    EXPECT_EQ(got[0], 4);
    EXPECT_EQ(HostCloseFile(writer), 0);
    EXPECT_EQ(HostCloseFile(reader), 0);
}

TEST_F(Files, FilesOf4GiBAreRefusedAndNoWriteWrapsPastIt) {
    const std::string huge = Path("huge");
    const std::string largest = Path("largest");
    for (const auto& [path, size] : {std::pair{huge, 1ull << 32}, std::pair{largest, (1ull << 32) - 2}}) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            GTEST_SKIP() << "no sparse files of 4 GiB here";
        }
        ::close(fd);
    }
    HostFile file = 0;
    EXPECT_EQ(HostOpenFileRead(huge.c_str(), &file), StatusFileTooLarge);
    EXPECT_EQ(HostOpenFileWrite(huge.c_str(), &file), StatusFileTooLarge);
    EXPECT_EQ(hosttest::OpenFiles(), 0u);

    // A write that would pass the end is refused whole, and the file keeps
    // the refusal: what the caller meant to write is not in it.
    const std::uint8_t bytes[] = {0xAB, 0xCD};
    ASSERT_EQ(HostOpenFileWrite(largest.c_str(), &file), 0);
    ASSERT_EQ(HostSeekFile(file, 0xFFFFFFFE), 0);
    EXPECT_EQ(HostWriteFile(file, bytes, 2), StatusFileTooLarge);
    EXPECT_EQ(HostWriteFile(file, bytes, 1), StatusFileTooLarge);
    EXPECT_EQ(HostCloseFile(file), StatusFileTooLarge);
    EXPECT_EQ(std::filesystem::file_size(largest), 0xFFFFFFFEull);

    ASSERT_EQ(HostOpenFileWrite(largest.c_str(), &file), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 0xFFFFFFFEu);
    ASSERT_EQ(HostSeekFile(file, 0xFFFFFFFE), 0);
    EXPECT_EQ(HostWriteFile(file, bytes, 1), 0);  // the last byte a file can have
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    ASSERT_EQ(HostSeekFile(file, 0xFFFFFFFF), 0);
    EXPECT_EQ(HostWriteRecord(file, HostRecordColorTable, "123456", 1), StatusFileTooLarge);
    ASSERT_EQ(HostGetFileSize(file, &size), 0);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_EQ(HostCloseFile(file), StatusFileTooLarge);
    EXPECT_EQ(std::filesystem::file_size(largest), 0xFFFFFFFFull);
}

// The descriptors this process holds on files that were in folder and have
// no name there now, by what /proc says they lead to.
std::vector<std::string> NamelessFilesFrom(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(folder + "/", 0) == 0 && target.find(" (deleted)") != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// A temporary file has no name on disk from the moment it is open: no one
// else can open it, and nothing is left behind however the process ends.
// Its path is only a name to delete it by.
TEST_F(Files, TempFilesArePrivateNamelessAndGoWhenDeleted) {
    char first[256] = {};
    char second[256] = {};
    HostFile a = 0;
    HostFile b = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, first, 255, &a), 0);
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, second, 255, &b), 0);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(hosttest::TempFilesOnDisk(), 2u);
    for (const char* path : {first, second}) {
        const std::filesystem::path p(path);
        EXPECT_EQ(p.parent_path().string(), dir_);
        EXPECT_EQ(p.filename().string().rfind("~pcx", 0), 0u) << path;
        EXPECT_GE(p.filename().string().size(), 4u + 8u);
        EXPECT_FALSE(std::filesystem::exists(p)) << path;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    const std::vector<std::string> open = NamelessFilesFrom(dir_);
    ASSERT_EQ(open.size(), 2u);
    for (const std::string& fd : open) {
        struct stat st {};
        ASSERT_EQ(::stat(fd.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_nlink, 0u);
    }
    // Open for writing and reading.
    const std::uint8_t data[] = {5, 6, 7};
    ASSERT_EQ(HostWriteFile(a, data, 3), 0);
    ASSERT_EQ(HostSeekFile(a, 0), 0);
    std::uint8_t back[3] = {};
    ASSERT_EQ(HostReadFile(a, back, 3), 0);
    EXPECT_EQ(Bytes(back, back + 3), Bytes(data, data + 3));

    // Someone else's file that took the name meanwhile is not ours to delete.
    WriteWhole(first, Bytes{9});
    EXPECT_EQ(HostCloseFile(a), 0);
    EXPECT_EQ(HostCloseFile(b), 0);
    EXPECT_TRUE(NamelessFilesFrom(dir_).empty());
    EXPECT_EQ(HostDeleteFile(first), 0);
    EXPECT_EQ(hosttest::TempFilesOnDisk(), 1u);
    EXPECT_EQ(ReadWhole(first), Bytes{9});
    // Deleted once; a second delete is the other file's business.
    EXPECT_EQ(HostDeleteFile(first), 0);
    EXPECT_FALSE(std::filesystem::exists(first));
    // Left behind without a delete: Reset forgets it.
    hosttest::Reset();
    EXPECT_EQ(hosttest::TempFilesOnDisk(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(Files, TempFileCreationNeverOverwritesOrOverflows) {
    char path[256];
    std::memset(path, 'x', sizeof path);
    HostFile file = 0;
    // The path needs more room than given: a status, nothing made, nothing written.
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, static_cast<std::uint32_t>(dir_.size() + 6), &file),
              StatusPathTooLong);
    EXPECT_EQ(path[0], 'x');
    EXPECT_EQ(file, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    EXPECT_EQ(HostCreateTempFile(0, nullptr, 0, path, 255, &file), StatusBadArgument);
    EXPECT_EQ(HostCreateTempFile(0, "../~pcx", 0, path, 255, &file), StatusBadArgument);
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, nullptr, 255, &file), StatusBadArgument);

    // A path of exactly capacity characters fits, with its terminator after it.
    const auto exact = static_cast<std::uint32_t>(dir_.size() + 1 + 4 + 12);
    path[exact] = 'x';
    path[exact + 1] = 'x';
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, exact, &file), 0);
    EXPECT_EQ(std::strlen(path), exact);
    EXPECT_EQ(path[exact + 1], 'x');
    EXPECT_EQ(HostCloseFile(file), 0);

    // A folder that cannot be written in: a status.
    ::setenv("TMPDIR", Path("absent").c_str(), 1);
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), StatusFileNotFound);
    ::unsetenv("TMPDIR");
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &file), 0);
    EXPECT_EQ(std::string(path).rfind("/tmp/~pcx", 0), 0u) << path;
    EXPECT_EQ(HostCloseFile(file), 0);
    EXPECT_EQ(HostDeleteFile(path), 0);
}

// Where the application says an import is small, its temporary files are in
// memory: TMPDIR is not touched, not even needed, and the bound still holds.
TEST_F(Files, TempFilesInMemoryWhenAskedBoundedAndNamedAsEver) {
    SetTempFilesInMemory(true);
    SetTempFileLimit(1000);
    const std::string absent = Path("absent");
    ::setenv("TMPDIR", absent.c_str(), 1);
    char path[256] = {};
    HostFile temp = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), 0);
    EXPECT_EQ(std::string(path).rfind(absent + "/~pcx", 0), 0u) << path;
    EXPECT_EQ(TempsInMemory(), 1u);
    const Bytes data = Pattern(1500);
    ASSERT_EQ(HostWriteFile(temp, data.data(), 1000), 0);
    ASSERT_EQ(HostSeekFile(temp, 0), 0);
    Bytes back(1000);
    ASSERT_EQ(HostReadFile(temp, back.data(), 1000), 0);
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 1000));
    EXPECT_EQ(HostWriteFile(temp, data.data(), 1), StatusRasterLimit);
    EXPECT_EQ(HostCloseFile(temp), StatusRasterLimit);
    EXPECT_EQ(HostDeleteFile(path), 0);
    EXPECT_EQ(TempsInMemory(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));

    // Reset puts them back in TMPDIR, which is missing here.
    hosttest::Reset();
    EXPECT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), StatusFileNotFound);
    ::setenv("TMPDIR", dir_.c_str(), 1);
}

// A batch worker's temporaries in memory are made one after another on one
// memory file: each starts empty and reads back only what it was written (a
// gap as zeros, whatever the one before held there), one that failed spoils
// nothing, and turning it off lets the file go.
TEST_F(Files, TempMemoryKeptForTheNextStartsEmptyEachTime) {
    SetTempFilesInMemory(true);
    SetReuseTempMemory(true);
    SetTempFileLimit(3000);
    const Bytes data = Pattern(3000);
    char path[256] = {};
    HostFile temp = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), 0);
    ASSERT_EQ(HostWriteFile(temp, data.data(), 3000), 0);
    EXPECT_EQ(HostWriteFile(temp, data.data(), 1), StatusRasterLimit);
    EXPECT_EQ(HostCloseFile(temp), StatusRasterLimit);
    EXPECT_EQ(HostDeleteFile(path), 0);
    EXPECT_EQ(TempsInMemory(), 1u) << "kept for the next";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), 0);
        EXPECT_EQ(TempsInMemory(), 1u) << round;
        std::uint32_t size = 1;
        ASSERT_EQ(HostGetFileSize(temp, &size), 0);
        EXPECT_EQ(size, 0u) << round;
        ASSERT_EQ(HostSeekFile(temp, 1000), 0);
        ASSERT_EQ(HostWriteFile(temp, data.data() + round, 10), 0);
        ASSERT_EQ(HostGetFileSize(temp, &size), 0);
        EXPECT_EQ(size, 1010u) << round;
        ASSERT_EQ(HostSeekFile(temp, 0), 0);
        Bytes back(1010);
        ASSERT_EQ(HostReadFile(temp, back.data(), 1010), 0);
        Bytes expected(1000, 0);
        expected.insert(expected.end(), data.begin() + round, data.begin() + round + 10);
        EXPECT_EQ(back, expected) << round;
        EXPECT_EQ(HostCloseFile(temp), 0);
        EXPECT_EQ(HostDeleteFile(path), 0);
    }
    SetReuseTempMemory(false);
    EXPECT_EQ(TempsInMemory(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A process that ends right after its import lets the files it read and
// its temporary files go at its end: their handles go at once, their
// descriptors stay open until then, or until it says otherwise. A file it
// wrote is closed at once, so that its close can still fail the import.
TEST_F(Files, FilesReadAndTemporaryOnesAreLetGoLater) {
    auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::string input = Path("input");
    const Bytes data = Pattern(5000);
    WriteWhole(input, data);
    const std::size_t before = openDescriptors();
    SetReleaseAtExit(true);
    HostFile in = 0;
    HostFile out = 0;
    ASSERT_EQ(HostOpenFileRead(input.c_str(), &in), 0);
    ASSERT_EQ(HostCreateFile(Path("output").c_str(), 1, &out), 0);
    Bytes row(100);
    ASSERT_EQ(HostReadFile(in, row.data(), 100), 0);
    ASSERT_EQ(HostWriteFile(out, row.data(), 100), 0);
    HostFile temps[2] = {};
    char path[256] = {};
    for (const bool inMemory : {false, true}) {
        SetTempFilesInMemory(inMemory);
        HostFile& temp = temps[inMemory ? 1 : 0];
        ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), 0);
        ASSERT_EQ(HostWriteFile(temp, data.data(), 5000), 0);
        ASSERT_EQ(HostDeleteFile(path), 0);
    }
    for (const HostFile f : {in, out, temps[0], temps[1]}) EXPECT_EQ(HostCloseFile(f), 0);
    EXPECT_EQ(hosttest::OpenFiles(), 0u);
    EXPECT_EQ(HostReadFile(in, row.data(), 1), StatusBadHandle);
    EXPECT_EQ(ReadWhole(Path("output")), Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(openDescriptors(), before + 3) << "the input and the two temporary files";
    SetReleaseAtExit(false);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Files, DeletingReportsWhatWentWrong) {
    EXPECT_EQ(HostDeleteFile(nullptr), StatusBadArgument);
    EXPECT_EQ(HostDeleteFile(""), StatusBadArgument);
    EXPECT_EQ(HostDeleteFile(Path("none").c_str()), StatusFileNotFound);
    WriteWhole(Path("some"), Bytes{1});
    EXPECT_EQ(HostDeleteFile(Path("some").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("some")));
}

TEST_F(Files, TempFilesStopAtTheLimitOthersDoNot) {
    SetTempFileLimit(1000);
    char path[256] = {};
    HostFile temp = 0;
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), 0);
    const Bytes data = Pattern(1500);
    ASSERT_EQ(HostWriteFile(temp, data.data(), 1000), 0);  // up to the limit
    ASSERT_EQ(HostSeekFile(temp, 10), 0);
    EXPECT_EQ(HostWriteFile(temp, data.data(), 990), 0);  // rewriting inside it
    std::uint32_t size = 0;
    ASSERT_EQ(HostGetFileSize(temp, &size), 0);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(HostWriteFile(temp, data.data(), 1), StatusRasterLimit);
    ASSERT_EQ(HostSeekFile(temp, 0), 0);
    EXPECT_EQ(HostWriteFile(temp, data.data(), 1), StatusRasterLimit);  // kept
    EXPECT_EQ(HostCloseFile(temp), StatusRasterLimit);

    HostFile plain = 0;
    ASSERT_EQ(HostCreateFile(Path("records").c_str(), 1, &plain), 0);
    EXPECT_EQ(HostWriteFile(plain, data.data(), 1500), 0);
    EXPECT_EQ(HostCloseFile(plain), 0);

    SetTempFileLimit(0);  // no bound
    ASSERT_EQ(HostCreateTempFile(0, "~pcx", 0, path, 255, &temp), 0);
    EXPECT_EQ(HostWriteFile(temp, data.data(), 1500), 0);
    EXPECT_EQ(HostCloseFile(temp), 0);

    const char* text = HostText(StatusRasterLimit);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "--raster-limit"), nullptr);
    EXPECT_NE(std::strstr(text, TempFileLimitVariable), nullptr);
}

TEST_F(Files, TheLimitComesFromTheEnvironmentElseOneGiB) {
    struct Case {
        const char* value;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {nullptr, 1ull << 30}, {"12345", 12345},       {"64k", 64ull << 10},
        {"3M", 3ull << 20},    {"2G", 2ull << 30},     {"0", 0},
        {"junk", 1ull << 30},  {"10T", 1ull << 30},    {"", 1ull << 30},
        {"-5", 1ull << 30},    {"5 M", 1ull << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            ::setenv(TempFileLimitVariable, c.value, 1);
        else
            ::unsetenv(TempFileLimitVariable);
        hosttest::Reset();
        EXPECT_EQ(TempFileLimit(), c.limit);
    }
    ::unsetenv(TempFileLimitVariable);
    SetTempFileLimit(5);
    EXPECT_EQ(TempFileLimit(), 5u);
    hosttest::Reset();
    EXPECT_EQ(TempFileLimit(), DefaultTempFileLimit);
}

TEST(ByteCounts, ParseAsTheOptionTakesThem) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"1k", true, 1024},
        {"1K", true, 1024},
        {"7m", true, 7ull << 20},
        {"16G", true, 16ull << 30},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
        {"", false, 0},
        {"G", false, 0},
        {"1KB", false, 0},
        {" 1", false, 0},
        {"1.5M", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        std::uint64_t bytes = 42;
        EXPECT_EQ(ParseByteCount(c.text, &bytes), c.ok);
        EXPECT_EQ(bytes, c.ok ? c.bytes : 42u);
    }
}

TEST_F(Files, ProgressFollowsTheInputAndTheEncoder) {
    const std::string path = Path("input");
    WriteWhole(path, Pattern(5000));
    HostFile file = 0;
    ASSERT_EQ(HostOpenFileRead(path.c_str(), &file), 0);
    Bytes buffer(1000);
    ASSERT_EQ(HostReadFile(file, buffer.data(), 1000), 0);
    ASSERT_EQ(HostSeekFile(file, 600), 0);  // read ahead, then back
    ASSERT_EQ(HostReadFile(file, buffer.data(), 100), 0);
    Progress p = CurrentProgress();
    EXPECT_EQ(p.inputRead, 1000u);
    EXPECT_EQ(p.inputSize, 5000u);
    internal::NoteRowsEncoded(3, 10);
    p = CurrentProgress();
    EXPECT_EQ(p.rowsEncoded, 3u);
    EXPECT_EQ(p.rowsTotal, 10u);
    EXPECT_EQ(HostCloseFile(file), 0);
}

}  // namespace
