// Files the application owns: it hands the host an open file for a path (a
// record file it made, a device) and the filter's opens of that path get a
// descriptor of their own on it. Also the first write failure under each path,
// which the application asks for after the filter has closed the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "file_table.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"

namespace hostcore {
namespace {

AdoptedFile* AdoptedUnder(const char* path) {
    for (AdoptedFile& a : State().adopted)
        if (a.path == path) return &a;
    return nullptr;
}

// A descriptor of its own on the file the application adopted for the path,
// emptied when the filter creates the file.
int OpenAdopted(const AdoptedFile& adopted, int flags, bool canRead, bool canWrite, Status* status) {
    const int mode = ::fcntl(adopted.fd, F_GETFL);
    const int access = mode & O_ACCMODE;
    if (mode < 0 || (canRead && access == O_WRONLY) || (canWrite && access == O_RDONLY)) {
        *status = StatusFileAccess;
        return -1;
    }
    const int fd = ::fcntl(adopted.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *status = StatusFromErrno(errno, StatusFileAccess);
        return -1;
    }
    struct stat st {};
    if ((flags & O_TRUNC) != 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::ftruncate(fd, 0) != 0) {
        *status = StatusFromErrno(errno, StatusFileCreate);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Status OpenPath(const char* path, int flags, bool canRead, bool canWrite, HostFile* handle) {
    if (path == nullptr || *path == '\0' || handle == nullptr) return StatusBadArgument;
    int fd = -1;
    if (const AdoptedFile* adopted = AdoptedUnder(path); adopted != nullptr) {
        Status status = 0;
        fd = OpenAdopted(*adopted, flags, canRead, canWrite, &status);
        if (fd < 0) return status;
    } else {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            const Status otherwise = (flags & O_CREAT) != 0 ? StatusFileCreate : StatusFileAccess;
            return StatusFromErrno(errno, otherwise);
        }
    }
    const Status s = Adopt(fd, canRead, canWrite, false, handle);
    if (File* f = s == 0 ? Find(*handle) : nullptr; f != nullptr) f->path = path;
    return s;
}

Status AdoptFile(const char* path, int fd) {
    if (path == nullptr || *path == '\0' || fd < 0) return StatusBadArgument;
    const int mode = ::fcntl(fd, F_GETFL);
    // Appending would put every pwrite at the end, wherever the filter seeks.
    if (mode < 0 || (mode & O_APPEND) != 0) return StatusBadArgument;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return StatusFromErrno(errno, StatusBadArgument);
    ClearFileWriteFailure(path);
    if (AdoptedFile* adopted = AdoptedUnder(path); adopted != nullptr) {
        ::close(adopted->fd);
        adopted->fd = copy;
        return 0;
    }
    State().adopted.push_back({path, copy});
    return 0;
}

void ReleaseAdoptedFile(const char* path) {
    if (path == nullptr) return;
    std::vector<AdoptedFile>& adopted = State().adopted;
    for (auto a = adopted.begin(); a != adopted.end(); ++a) {
        if (a->path != path) continue;
        ::close(a->fd);
        adopted.erase(a);
        return;
    }
}

Status FileWriteFailure(const char* path) {
    if (path == nullptr) return 0;
    for (const PathFailure& p : State().failures)
        if (p.path == path) return p.status;
    return 0;
}

void ClearFileWriteFailure(const char* path) {
    if (path == nullptr) return;
    std::vector<PathFailure>& failures = State().failures;
    std::erase_if(failures, [&](const PathFailure& p) { return p.path == path; });
}

}  // namespace hostcore
