/*
 * Walks down from an open folder one path component at a time, each opened relative to the last,
 * so that a link put in during the walk is refused and not followed. Open must have succeeded
 * first, since the other methods start from its descriptor. OpenFolder hands back a descriptor
 * that the caller closes, and RenameInto uses one to place a file by its last name alone.
 */
#include "os/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/paths.h"

namespace pcxapp {

FolderBeneath::~FolderBeneath() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderBeneath::Open(const std::string& root, Failure* failure) {
    root_ = root;
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        *failure = ErrnoFailure(root, "cannot open the output folder", errno, hostcore::StatusFileAccess);
        return false;
    }
    return true;
}

int FolderBeneath::OpenFolder(const std::string& folders, bool make, Failure* failure) const {
    // A duplicate, so that the walk can close each folder it leaves while fd_ stays open; for an
    // empty path it is itself the result.
    int at = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (at < 0) {
        *failure = ErrnoFailure(root_, "cannot open the output folder", errno, hostcore::StatusFileAccess);
        return -1;
    }
    std::string walked = root_;
    std::size_t start = 0;
    while (start < folders.size()) {
        std::size_t slash = folders.find('/', start);
        if (slash == std::string::npos) slash = folders.size();
        const std::string part = folders.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        walked += "/" + part;
        // EEXIST passes whatever stands there: the openat below finds out whether it is a folder.
        if (make && ::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
            *failure = {walked, ErrnoText(errno), 0};
            ::close(at);
            return -1;
        }
        const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Kept before fstatat and close can change errno. The fstatat only picks the message,
            // as the error of openat does not reliably tell a link from a plain file.
            const int e = errno;
            struct stat st {};
            const bool found = ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            ::close(at);
            if (found && S_ISLNK(st.st_mode)) {
                *failure = {walked, "it is a symbolic link, and a batch follows no link inside its output folder",
                            hostcore::StatusFileAccess};
            } else if (found && !S_ISDIR(st.st_mode)) {
                *failure = {walked, "a file of that name is in the way", 0};
            } else {
                *failure = {walked, ErrnoText(e), 0};
            }
            return -1;
        }
        ::close(at);
        at = next;
    }
    return at;
}

bool FolderBeneath::RenameInto(const std::string& from, const std::string& name, Failure* failure) const {
    // "a/b/c.png" splits into folders "a/b" and base "c.png"; without a slash the file goes into
    // the root itself.
    const std::size_t slash = name.rfind('/');
    const std::string folders = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const int folder = OpenFolder(folders, false, failure);
    if (folder < 0) return false;
    const int renamed = ::renameat(AT_FDCWD, from.c_str(), folder, base.c_str());
    const int e = errno;
    ::close(folder);
    if (renamed != 0) {
        *failure = ErrnoFailure(root_ + "/" + name, "cannot put the file in place", e, hostcore::StatusFileWrite);
        return false;
    }
    return true;
}

}  // namespace pcxapp
