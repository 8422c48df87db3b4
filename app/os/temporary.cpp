/*
 * Makes files and folders under fresh names, arranges for the files' removal and sweeps up folders
 * whose owner has died. CreateNamed registers a name with an Undo before the file exists, and
 * TemporaryFile holds that Undo, the path and the descriptor until its destructor.
 * SpoolStandardInput fills such a file from descriptor 0. Private folders get no Undo here; they
 * carry their owner's process ID in the name, by which ReclaimPrivateFolders picks those to pass
 * to RemoveTree.
 */
#include "os/temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pcxapp {
namespace {

constexpr std::size_t NameMax = 255;
// MakePrivateFolder writes the process ID straight after this prefix and ReclaimPrivateFolders
// reads it from there, so the two must change together.
constexpr const char* PrivatePrefix = ".pcximport-batch-";

}  // namespace

std::string RandomPart() {
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    // GRND_NONBLOCK fails rather than waits when the system has no randomness ready yet; clock and
    // process ID then supply the bytes. A clash is caught by O_EXCL in CreateNamed.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const std::uint64_t mix = t * std::uint64_t{0x9E3779B97F4A7C15} ^ static_cast<std::uint64_t>(::getpid());
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    std::string part;
    // The 1 taken off is the closing NUL, leaving 62 letters: byte 200 gives index 14, "O".
    for (const unsigned char b : bytes) part += Letters[b % (sizeof Letters - 1)];
    return part;
}

std::string TemporaryName(const std::string& folder, const std::string& base) {
    const std::string random = RandomPart();
    std::string name = base + ".tmp-" + random;
    // The suffix adds 13 bytes, so a base of up to 242 bytes keeps its name and one of 243 gets
    // the short form.
    if (name.size() > NameMax) name = ".pcximport-" + random + ".tmp";
    return folder + "/" + name;
}

int CreateNamed(const std::string& folder, const std::string& base, const std::string& prefix,
                const std::string& suffix, Undo* undo, std::string* name, int* error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = base.empty() ? folder + "/" + prefix + RandomPart() + suffix : TemporaryName(folder, base);
        // Registered before the open, so that a signal arriving just after the file is made still
        // finds its name in the list.
        undo->RemoveFile(*name);
        // O_EXCL refuses a name that exists in any form, even as a dangling link, so the file is
        // new.
        const int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        *error = errno;
        // After EEXIST the name belongs to somebody else's file, which a signal must not remove.
        undo->Drop();
        // Only a taken name is worth another try; other errors end the loop at once.
        if (*error != EEXIST) break;
    }
    // An empty name tells the destructor of TemporaryFile that there is nothing to unlink.
    name->clear();
    return -1;
}

// The undo entry goes last: dropped before the unlink, it would leave a moment in which a signal
// strands the file. A file in memory has an empty path_ and vanishes once nothing holds it open.
TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    remove_.Drop();
}

// Call it on an object that holds no file yet, since fd_ and path_ are simply overwritten.
bool TemporaryFile::Create(const char* suffix, Failure* failure) {
    const std::string folder = TemporaryFolder();
    int error = 0;
    fd_ = CreateNamed(folder, "", "pcximport-", suffix, &remove_, &path_, &error);
    if (fd_ < 0) {
        *failure = ErrnoFailure(folder, "cannot make a temporary file in this folder (TMPDIR)", error,
                                hostcore::StatusFileCreate);
        return false;
    }
    return true;
}

bool TemporaryFile::CreateInMemory(const char* suffix, Failure* failure) {
    // A file in memory has no path, so it serves only where HandlePath can name it through its
    // descriptor; otherwise, or if memfd_create fails, a file on disk is made.
    if (CanReopenDescriptors()) {
        const std::string name = std::string("pcximport") + suffix;
        fd_ = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd_ >= 0) return true;
    }
    return Create(suffix, failure);
}


bool SpoolStandardInput(TemporaryFile* spool, Failure* failure) {
    if (!spool->Create(".pcx", failure)) return false;
    // Through the descriptor made with the name: the name itself, in a
    // folder others write to, may by now lead elsewhere.
    const int copy = ::fcntl(spool->fd(), F_DUPFD_CLOEXEC, 0);
    // The stream takes over the duplicate, so fclose leaves spool->fd() open. Both share one file
    // offset, which stands at the end after the copy.
    std::FILE* out = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (out == nullptr && copy >= 0) ::close(copy);
    if (out == nullptr) {
        *failure = {spool->path(), "cannot write the copy of standard input", hostcore::StatusFileWrite};
        return false;
    }
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = {StandardInputName, std::string("cannot read: ") + std::strerror(errno),
                        hostcore::StatusFileRead};
            ok = false;
            break;
        }
        if (n == 0) break;
        if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
            *failure = {spool->path(), "cannot write the copy of standard input", hostcore::StatusFileWrite};
            ok = false;
            break;
        }
    }
    // fclose writes out the last buffered bytes, so a full disk may show only here. It runs
    // whatever ok says, but an earlier failure keeps its own message.
    if (std::fclose(out) != 0 && ok) {
        *failure = {spool->path(), "cannot write the copy of standard input", hostcore::StatusFileWrite};
        ok = false;
    }
    return ok;
}

std::string MakePrivateFolder(const std::string& parent, Failure* failure) {
    std::string pattern = parent + "/" + PrivatePrefix + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        *failure = {parent, std::string("cannot create a private folder: ") + std::strerror(errno), 0};
        return "";
    }
    return name.data();
}

unsigned ReclaimPrivateFolders(const std::string& parent) {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return 0;
    // Collected first and removed after closedir, so the folder does not change while it is being
    // read.
    std::vector<std::string> stale;
    const std::string prefix = PrivatePrefix;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        char* end = nullptr;
        // From .pcximport-batch-1234-Ab12Cd this reads 1234 and stops at the dash.
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || end == nullptr || *end != '-') continue;  // not named for its owner
        // Signal 0 only asks whether the process exists. EPERM means it does, under another user,
        // so ESRCH alone counts as gone.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still there
        struct stat st {};
        const std::string path = parent + "/" + name;
        // lstat does not follow links, so a link bearing such a name is passed over, as are other
        // users' folders.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) RemoveTree(path);
    return static_cast<unsigned>(stale.size());
}

void RemoveTree(const std::string& path) {
    // An empty folder is finished here, and one already gone needs nothing.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            // A link to a folder is not a folder to lstat, so the link itself is unlinked and its
            // target left alone.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                RemoveTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

}  // namespace pcxapp
