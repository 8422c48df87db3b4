#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostcore/status.h"

namespace pcxapp {
namespace {

constexpr std::size_t StreamBuffer = 256 * 1024;

// Where a symbolic link leads, link by link: a link to a file not made yet
// leads to that file too, and stays a link.
std::string Resolved(const std::string& path) {
    constexpr int MaxHops = 40;
    std::string p = path;
    for (int hop = 0; hop < MaxHops; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buffer, sizeof buffer);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return p;
        std::string to(buffer, static_cast<std::size_t>(n));
        const std::size_t slash = p.rfind('/');
        if (to[0] != '/' && slash != std::string::npos) to = p.substr(0, slash + 1) + to;
        p = to;
    }
    return p;
}

// The mode a file created at path gets: the old file's, else what the
// umask leaves of 0666.
mode_t ModeFor(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

Status StatusOfErrno(int e, Status otherwise) {
    switch (e) {
    case ENOENT: return hostcore::StatusFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return hostcore::StatusFileAccess;
    case EISDIR: return hostcore::StatusFileIsDirectory;
    default: return otherwise;
    }
}

}  // namespace

OutputFile::~OutputFile() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::Create(const std::string& target, Failure* failure) {
    target_ = Resolved(target);
    if (IsDirectory(target_)) {
        *failure = {target, hostcore::HostText(hostcore::StatusFileIsDirectory), hostcore::StatusFileIsDirectory};
        return false;
    }
    std::vector<char> name(target_.begin(), target_.end());
    const std::string tail = ".tmp-XXXXXX";
    name.insert(name.end(), tail.begin(), tail.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        const int e = errno;
        *failure = {target, std::string("cannot create the file: ") + std::strerror(e),
                    StatusOfErrno(e, hostcore::StatusFileCreate)};
        return false;
    }
    temp_ = name.data();
    (void)::fchmod(fd, ModeFor(target_));
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        ::close(fd);
        *failure = {target, "cannot create the file", hostcore::StatusFileCreate};
        return false;
    }
    std::setvbuf(stream_, nullptr, _IOFBF, StreamBuffer);
    return true;
}

const std::string& OutputFile::TemporaryPath() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    return temp_;
}

bool OutputFile::Commit(Failure* failure) {
    if (stream_ != nullptr) {
        const bool failed = std::ferror(stream_) != 0;
        const int closed = std::fclose(stream_);
        stream_ = nullptr;
        if (failed || closed != 0) {
            *failure = {target_, std::string("cannot write the file: ") + std::strerror(errno),
                        hostcore::StatusFileWrite};
            return false;
        }
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        *failure = {target_, std::string("cannot put the file in place: ") + std::strerror(e),
                    StatusOfErrno(e, hostcore::StatusFileWrite)};
        return false;
    }
    done_ = true;
    return true;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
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

TemporaryFile::~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool TemporaryFile::Create(const char* suffix, Failure* failure) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    pattern += "/pcximport-XXXXXX";
    pattern += suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(suffix)));
    if (fd < 0) {
        const int e = errno;
        *failure = {pattern, std::string("cannot create a temporary file: ") + std::strerror(e),
                    StatusOfErrno(e, hostcore::StatusFileCreate)};
        return false;
    }
    ::close(fd);
    path_ = name.data();
    return true;
}

}  // namespace pcxapp
