#include "os/output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/paths.h"
#include "os/temporary.h"

namespace pcxapp {
namespace {

constexpr std::size_t StreamBuffer = 256 * 1024;

}  // namespace

mode_t NewFileMode() {
    // Read once: the program never changes its umask, and a batch makes a
    // file for every input.
    static const mode_t mode = [] {
        // Read without changing the umask (another thread may be creating
        // a file), with plain reads: a file stream would bring the C++
        // locales into the program, and their set-up into every start.
        if (const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
            std::string status;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) status.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            if (const std::size_t at = status.find("\nUmask:"); at != std::string::npos) {
                const unsigned long mask = std::strtoul(status.c_str() + at + 7, nullptr, 8);
                return static_cast<mode_t>(0666 & ~static_cast<mode_t>(mask));
            }
        }
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (device_ >= 0) ::close(device_);
    device_ = -1;
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    removeTemp_.Drop();
}

// The whole output of a target written in place waits in TMPDIR until
// Commit copies it over.
bool OutputFile::CreateSpool(Failure* failure) {
    int error = 0;
    folder_ = TemporaryFolder();
    if (!options_.named && CanReopenDescriptors()) fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) fd_ = CreateNamed(folder_, "", "pcximport-", ".out", &removeTemp_, &temp_, &error);
    if (fd_ < 0) {
        *failure = ErrnoFailure(folder_, "cannot make a temporary file in this folder (TMPDIR)", error,
                                hostcore::StatusFileCreate);
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::Create(const std::string& target, const OutputOptions& options, Failure* failure) {
    Discard();
    done_ = false;
    given_ = target;
    options_ = options;
    int error = 0;
    if (target == StandardOutput) {
        // Like a device: the whole output goes in at Commit, so a failure
        // sends nothing down the pipe.
        given_ = "standard output";
        target_.clear();
        device_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (device_ < 0) {
            *failure = ErrnoFailure(given_, "cannot write it", errno, hostcore::StatusFileCreate);
            return false;
        }
        return CreateSpool(failure);
    }
    target_ = FollowLinks(target);
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        *failure = ErrnoFailure(target, "cannot write it", errno, hostcore::StatusFileCreate);
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        *failure = {target, hostcore::HostText(hostcore::StatusFileIsDirectory), hostcore::StatusFileIsDirectory};
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // Written in place, never replaced: the whole output goes in at
        // Commit, from a temporary of our own.
        if (S_ISSOCK(st.st_mode)) {
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            if (target_.size() >= sizeof address.sun_path) {
                *failure = ErrnoFailure(target, "cannot connect to the socket", ENAMETOOLONG,
                                        hostcore::StatusFileCreate);
                return false;
            }
            std::memcpy(address.sun_path, target_.c_str(), target_.size() + 1);
            device_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (device_ >= 0 && ::connect(device_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                error = errno;
                ::close(device_);
                device_ = -1;
            } else if (device_ < 0) {
                error = errno;
            }
            if (device_ < 0) {
                *failure = ErrnoFailure(target, "cannot connect to the socket", error, hostcore::StatusFileCreate);
                return false;
            }
        } else {
            // Like the shell's >, a FIFO waits here for its reader.
            device_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (device_ < 0) {
                *failure = ErrnoFailure(target, "cannot open it for writing", errno, hostcore::StatusFileCreate);
                return false;
            }
        }
        return CreateSpool(failure);
    }

    mode_ = exists ? (st.st_mode & 07777) : NewFileMode();
    folder_ = FolderOf(target_);
    if (!options.named && CanReopenDescriptors()) {
        // Nameless until committed: nothing is left behind, whatever stops us.
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
            *failure = ErrnoFailure(target, "cannot create a temporary file beside it", errno,
                                    hostcore::StatusFileCreate);
            return false;
        }
    }
    if (fd_ < 0) fd_ = CreateNamed(folder_, BaseOf(target_), "", "", &removeTemp_, &temp_, &error);
    if (fd_ < 0) {
        *failure = ErrnoFailure(target, "cannot create a temporary file beside it", error, hostcore::StatusFileCreate);
        return false;
    }
    return true;
}

std::FILE* OutputFile::stream() {
    if (stream_ == nullptr && fd_ >= 0) {
        const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return nullptr;
        stream_ = ::fdopen(copy, "w+b");
        if (stream_ == nullptr) {
            ::close(copy);
            return nullptr;
        }
        std::setvbuf(stream_, nullptr, _IOFBF, StreamBuffer);
    }
    return stream_;
}

bool OutputFile::FinishStream(Failure* failure) {
    if (stream_ == nullptr) return true;
    const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
    const int error = errno;
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (failed || closed != 0) {
        *failure = ErrnoFailure(given_, "cannot write the file", failed ? error : errno, hostcore::StatusFileWrite);
        return false;
    }
    return true;
}


bool OutputFile::CopyToDevice(Failure* failure) {
    const PipeSignalIgnored pipeSignal;
    std::vector<char> buffer(StreamBuffer);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = ErrnoFailure(given_, "cannot read back what was made for it", errno, hostcore::StatusFileRead);
            return false;
        }
        if (n == 0) break;
        if (!WriteAll(device_, buffer.data(), static_cast<std::size_t>(n))) {
            *failure = ErrnoFailure(given_, "cannot write to it", errno, hostcore::StatusFileWrite);
            return false;
        }
        at += n;
    }
    const int closed = ::close(device_);
    device_ = -1;
    if (closed != 0) {
        *failure = ErrnoFailure(given_, "cannot write to it", errno, hostcore::StatusFileWrite);
        return false;
    }
    return true;
}

namespace {

// Links the nameless file fd under name: by the descriptor itself where the
// kernel lets us (with CAP_DAC_READ_SEARCH, or a kernel that allows it for
// a file of one's own), which spares a walk through /proc; else through
// its /proc path.
int LinkDescriptor(int fd, const std::string& self, const std::string& name) {
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

bool OutputFile::LinkTemporary(Failure* failure) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(folder_, BaseOf(target_));
        removeTemp_.RemoveFile(name);
        if (LinkDescriptor(fd_, self, name) == 0) {
            temp_ = name;
            return true;
        }
        error = errno;
        removeTemp_.Drop();
        if (error != EEXIST) break;
    }
    *failure = ErrnoFailure(given_, "cannot put the file in place", error, hostcore::StatusFileWrite);
    return false;
}

void OutputFile::SyncAhead() {
    if (fd_ < 0 || device_ >= 0 || stream_ != nullptr || !options_.durable || done_) return;
    (void)::fchmod(fd_, mode_);
    synced_ = ::fsync(fd_) == 0;
}

bool OutputFile::Commit(Failure* failure, bool noReplace, int* error) {
    if (error != nullptr) *error = 0;
    if (fd_ < 0) {
        *failure = {given_, "nothing was made for it", hostcore::StatusFileWrite};
        return false;
    }
    if (!FinishStream(failure)) return false;
    if (device_ >= 0) {
        if (!CopyToDevice(failure)) return false;
        done_ = false;
        Discard();
        done_ = true;
        return true;
    }
    if (!synced_) (void)::fchmod(fd_, mode_);
    if (options_.durable && !synced_ && ::fsync(fd_) != 0) {
        *failure = ErrnoFailure(given_, "cannot write the file to the disk", errno, hostcore::StatusFileWrite);
        return false;
    }
    if (temp_.empty() && !LinkTemporary(failure)) return false;
    struct stat made {};
    struct stat named {};
    if (::fstat(fd_, &made) != 0 || ::lstat(temp_.c_str(), &named) != 0 || !SameInode(made, named)) {
        // Someone put another file under the temporary's name: that one is
        // not ours to put in place.
        *failure = {given_, "its temporary file " + QuotedName(temp_) + " was replaced meanwhile; nothing was written",
                    hostcore::StatusFileWrite};
        return false;
    }
    // A synced file has shown its write errors already and stays open for
    // another try; any other shows the last of them when it is closed.
    if (!options_.durable) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            *failure = ErrnoFailure(given_, "cannot write the file", errno, hostcore::StatusFileWrite);
            return false;
        }
    }
    int renamed = 0;
    if (noReplace) {
        renamed = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without it: a hard link does not replace either.
            renamed = ::link(temp_.c_str(), target_.c_str());
            if (renamed == 0) (void)::unlink(temp_.c_str());
        }
    } else {
        renamed = ::rename(temp_.c_str(), target_.c_str());
    }
    if (renamed != 0) {
        const int e = errno;
        if (error != nullptr) *error = e;
        *failure = ErrnoFailure(given_, "cannot put the file in place", e, hostcore::StatusFileWrite);
        return false;  // the temporary is kept, for another try or for Discard
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    done_ = true;
    temp_.clear();
    removeTemp_.Drop();
    if (options_.durable) {
        int e = 0;
        if (!SyncFileAndFolder(-1, target_, &e)) {
            *failure = ErrnoFailure(given_, "the file is in place but its folder could not be synced", e,
                                    hostcore::StatusFileWrite);
            return false;
        }
    }
    return true;
}

}  // namespace pcxapp
