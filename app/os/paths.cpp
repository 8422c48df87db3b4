/*
 * Answers questions about paths and open files through direct system calls, reporting trouble as a
 * Failure, an errno value or a plain false. OpenInput examines the descriptor it has just opened,
 * and CheckInput is the same test with that descriptor closed again. Apart from one cached probe
 * of /proc/self/fd nothing is remembered between calls, so an answer describes only the moment it
 * was taken.
 */
#include "os/paths.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace pcxapp {
namespace {

// Bounds FollowLinks on links that form a loop: after this many hops it returns the path it has
// reached, unexamined.
constexpr int MaxLinkHops = 40;

bool ProcFdWorks() {
    static const bool works = ::access("/proc/self/fd", X_OK) == 0;
    return works;
}

}  // namespace

// A trailing slash counts as a separator: "a/b/" gives "a/b" here and an empty string from BaseOf.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const void* data, std::size_t count) {
    const auto* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write that takes nothing sets no errno and could repeat for ever, so it ends the loop
        // with an error of its own.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

const char* KindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}


void Pause(double seconds) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(seconds);
    // The fraction left after the whole seconds: 1.25 gives 1 s and 250000000 ns.
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    // nanosleep writes the time still to go back into t, so an interrupted sleep resumes instead
    // of starting over.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Inode numbers are unique only within one device, so both must match.
bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int OpenInput(const std::string& path, Failure* failure) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here before its kind could
    // be checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        // Saved first, since the stat below may overwrite errno.
        const int e = errno;
        // Some special files, such as sockets, cannot be opened at all; naming their kind tells
        // the user more than the error of open.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            *failure = NotRegularFailure(path, KindName(st.st_mode));
            return -1;
        }
        *failure = OpenFailure(path, e);
        return -1;
    }
    // Asks about the descriptor, not the path, so the answer holds for the opened file even if the
    // name has been replaced.
    if (::fstat(fd, &st) != 0) {
        *failure = OpenFailure(path, errno);
        ::close(fd);
        return -1;
    }
    // A folder opens for reading without complaint, so EISDIR is supplied by hand.
    if (!S_ISREG(st.st_mode)) {
        *failure = S_ISDIR(st.st_mode) ? OpenFailure(path, EISDIR) : NotRegularFailure(path, KindName(st.st_mode));
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CheckReadable(const std::string& path, Failure* failure) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *failure = OpenFailure(path, errno);
        return false;
    }
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (folder) *failure = OpenFailure(path, EISDIR);
    return !folder;
}

bool CheckInput(const std::string& path, Failure* failure) {
    const int fd = OpenInput(path, failure);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool CanReopenDescriptors() { return ProcFdWorks(); }

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string TemporaryFolder() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool CheckTemporaryFolder(Failure* failure) {
    const std::string folder = TemporaryFolder();
    struct stat st {};
    int e = 0;
    if (::stat(folder.c_str(), &st) != 0) {
        e = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        e = ENOTDIR;
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        e = errno;
    }
    if (e == 0) return true;
    *failure = ErrnoFailure(folder, "cannot make temporary files in this folder (TMPDIR)", e, hostcore::StatusFileCreate);
    return false;
}

std::string FollowLinks(const std::string& path) {
    std::string p = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        struct stat st {};
        // A name that does not exist ends the walk too, so a dangling link yields the path it
        // points to.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // Some links, as in /proc, report size 0, hence PATH_MAX. The extra byte reveals
        // truncation: a 10-byte link gets 11 bytes, and 11 read means it has grown since lstat.
        std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return p;
        const std::string to(link.data(), static_cast<std::size_t>(n));
        // A relative link counts from the folder that holds it: a/b pointing to c becomes a/c.
        p = to[0] == '/' || p.find('/') == std::string::npos ? to : FolderOf(p) + "/" + to;
    }
    return p;
}

bool SyncFileAndFolder(int fd, const std::string& path, int* error) {
    // EINVAL means the descriptor is of a kind that cannot be synced, which is no failure; a
    // negative fd syncs the folder alone.
    if (fd >= 0 && ::fsync(fd) != 0 && errno != EINVAL) {
        *error = errno;
        return false;
    }
    // Syncing a file does not promise that its folder entry reaches the disk, so the folder is
    // synced as well.
    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return true;  // nothing we may sync
    const bool ok = ::fsync(folder) == 0 || errno == EINVAL || errno == EBADF;
    if (!ok) *error = errno;
    ::close(folder);
    return ok;
}

// stat follows links, so a link and its target count as the same file; a missing path gives false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && SameInode(sa, sb);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}


}  // namespace pcxapp
