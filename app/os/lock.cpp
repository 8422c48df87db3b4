/*
 * Polls for an flock on the whole file, then checks that the path still names the inode it locked,
 * since a rename may have put another file there during the wait. A descriptor can be kept without
 * a lock, which is why fd_ and held_ are separate. Acquire remembers its arguments so that
 * Revalidate can repeat it, and Release gives the lock up by closing the descriptor.
 */
#include "os/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "os/paths.h"

namespace pcxapp {

RecordLock::~RecordLock() { Release(); }

void RecordLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
}

bool RecordLock::Acquire(const std::string& path, const std::string& given, double waitSeconds, bool writable,
                         bool mustExist, Failure* failure) {
    Release();
    path_ = path;
    given_ = given;
    wait_ = waitSeconds;
    writable_ = writable;
    // One deadline covers every round of the loop, on a clock that changes to the system time do
    // not move. With waitSeconds 0 a busy lock fails at the first try.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | flags);
        // flock needs an open descriptor but no particular access, so a file that may be written
        // but not read can still be locked.
        if (fd < 0 && !writable && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags);
        if (fd < 0) {
            const int e = errno;
            if (e == ENOENT && !mustExist) return true;
            *failure = ErrnoFailure(given, writable ? "cannot open the record file for writing" : "cannot open the record file",
                                    e, hostcore::StatusFileAccess);
            if (e == ENOENT) failure->text = hostcore::HostText(hostcore::StatusFileNotFound);
            return false;
        }
        held_ = false;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                break;
            }
            const int e = errno;
            if (e == EINTR) continue;
            if (e != EWOULDBLOCK) break;  // a file system without locks: go on unlocked
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g", waitSeconds);
                *failure = {given,
                            std::string("another import is writing to this record file; gave up after ") + seconds +
                                " seconds (--wait SECONDS waits longer); nothing was written",
                            hostcore::StatusFileAccess};
                return false;
            }
            Pause(0.02);
        }
        // The file may have been replaced while we waited: lock the one
        // that stands at the path now.
        struct stat locked {};
        struct stat now {};
        // If the path has vanished or names another file, the descriptor is closed and the next
        // round's open decides.
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &now) == 0 && SameInode(locked, now)) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
    }
}

bool RecordLock::Revalidate(Failure* failure) {
    struct stat now {};
    const bool exists = ::stat(path_.c_str(), &now) == 0;
    if (fd_ < 0 && !exists) return true;
    if (fd_ >= 0 && exists) {
        struct stat locked {};
        if (::fstat(fd_, &locked) == 0 && SameInode(locked, now)) return true;
    }
    Release();
    // A file that is gone by now is no failure here and leaves fd_ at -1. The wait starts afresh
    // with the full time.
    return Acquire(path_, given_, wait_, writable_, false, failure);
}

}  // namespace pcxapp
