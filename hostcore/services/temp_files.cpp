// Temporary files: private, without a name on disk, bounded in size; in
// memory when the application says the import is small. Their names are kept
// until the filter deletes them, for the test controls.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_table.h"
#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "state.h"

namespace hostcore {
namespace {

// Creates temporary files and deletes files by path, and holds the settings that steer both.
// CreateTemp builds a random name, gets a descriptor from memory or from disk, has Adopt turn it
// into a handle and only then records the name in State().temps. Delete looks in that same list
// first and goes to the disk only for names not in it. The settings live in the same state and are
// read when a file is created or a limit is asked for.
constexpr char NameCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Both the number of random bytes drawn and the number of characters they become, so the length
// worked out in CreateTemp is exact.
constexpr std::size_t RandomLength = 12;

std::string TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Trailing slashes are then dropped, so "/tmp//" becomes
    // "/tmp", but a lone "/" stays.
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool Known(const std::string& name) {
    const std::vector<std::string>& temps = State().temps;
    return std::find(temps.begin(), temps.end(), name) != temps.end();
}

// Every later use of a temporary file is by its handle, so it needs no name on
// disk: made without one where the file system allows, else unlinked at once.
// Nothing is left in the folder, however the process ends.
Status CreateTemp(const char* prefix, char* path, std::uint32_t capacity, HostFile* handle) {
    if (prefix == nullptr || path == nullptr || handle == nullptr) return StatusBadArgument;
    // A slash in the prefix would move the file out of the chosen folder.
    if (std::strchr(prefix, '/') != nullptr) return StatusBadArgument;
    const std::string folder = TempFolder();
    const std::size_t length = folder.size() + 1 + std::strlen(prefix) + RandomLength;
    // The capacity leaves out the terminator: path must have room for capacity + 1 bytes. Folder
    // "/tmp" and prefix "pcx" make 4 + 1 + 3 + 12 = 20 characters, which pass with a capacity of
    // 20 and write 21 bytes.
    if (length > capacity) return StatusPathTooLong;
    bool nameless = true;
    // An interrupted draw, a name already listed and a name taken on disk each use up one attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[RandomLength];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) continue;
            return StatusFileCreate;
        }
        std::string name = folder + "/" + prefix;
        // The subtraction leaves out the terminator, so the index stays within 62 characters: byte
        // 255 gives 7, an H.
        for (unsigned char r : random) name += NameCharacters[r % (sizeof NameCharacters - 1)];
        // Listed names are no longer on disk, so O_EXCL could not notice a repeat; two equal
        // entries would confuse Delete.
        if (Known(name)) continue;
        const int spare = State().tempsInMemory ? TakeSpareMemory() : -1;
        // When neither kind of memory is to be had, fd stays negative and the file is made on disk
        // instead.
        int fd = spare >= 0 ? spare : State().tempsInMemory ? ::memfd_create(prefix, MFD_CLOEXEC) : -1;
        const bool inMemory = fd >= 0;
        if (fd < 0 && nameless) {
            fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
            // These errors mean that unnamed files are not supported here, so this and later
            // attempts use a name; other errors end the call.
            if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)) nameless = false;
            else if (fd < 0) return StatusFromErrno(errno, StatusFileCreate);
        }
        if (fd < 0 && !nameless) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return StatusFromErrno(errno, StatusFileCreate);
            }
            // The umask may have taken bits from the mode given to open; fchmod sets exactly 0600.
            if (::unlink(name.c_str()) != 0 || ::fchmod(fd, 0600) != 0) {
                ::close(fd);
                return StatusFileCreate;
            }
        }
        if (const Status s = Adopt(fd, true, true, true, handle); s != 0) {
            if (spare >= 0) DropSpareMemory();
            return s;
        }
        if (File* f = Find(*handle); f != nullptr && inMemory) {
            if (spare >= 0) UseSpareMemory(*f);
            f->inMemory = true;
            PrepareMemory(*f, State().expectedTemp);
        }
        // Must come before the move, which gives the string's contents away.
        std::memcpy(path, name.c_str(), name.size() + 1);
        State().temps.push_back(std::move(name));
        return 0;
    }
    return StatusFileCreate;
}

// The name of a temporary file of ours leads to nothing on disk: deleting it
// only forgets it, and never touches a file that took that name meanwhile.
Status Delete(const char* path) {
    if (path == nullptr || *path == '\0') return StatusBadArgument;
    std::vector<std::string>& temps = State().temps;
    // The text must match exactly what CreateTemp returned; another spelling of the path goes to
    // unlink.
    if (const auto known = std::find(temps.begin(), temps.end(), std::string(path)); known != temps.end()) {
        temps.erase(known);
        return 0;
    }
    if (::unlink(path) != 0) return StatusFromErrno(errno, StatusFileDelete);
    return 0;
}

}  // namespace

// The environment is read once, on the first call, unless SetTempFileLimit came earlier. Text that
// ParseByteCount refuses leaves the default in place.
std::uint64_t Limit() {
    Files& s = State();
    if (!s.limitSet) {
        s.limitSet = true;
        s.limit = DefaultTempFileLimit;
        std::uint64_t bytes = 0;
        if (const char* text = std::getenv(TempFileLimitVariable);
            text != nullptr && ParseByteCount(text, &bytes))
            s.limit = bytes;
    }
    return s.limit;
}

// ---- Settings ---------------------------------------------------------------

bool ParseByteCount(const char* text, std::uint64_t* bytes) {
    // Demanding a digit first refuses empty text, signs and leading spaces. On any refusal *bytes
    // is left unchanged.
    if (text == nullptr || bytes == nullptr || *text < '0' || *text > '9') return false;
    std::uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tested before multiplying, since the product would wrap around unnoticed.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    unsigned shift = 0;
    switch (*p) {
        case '\0': break;
        case 'k': case 'K': shift = 10; ++p; break;
        case 'm': case 'M': shift = 20; ++p; break;
        case 'g': case 'G': shift = 30; ++p; break;
        default: return false;
    }
    // Nothing may follow the suffix: "16m" gives 16 << 20 = 16777216, while "16mb" is refused.
    if (*p != '\0') return false;
    // Refuses values whose top bits the shift would lose; with "g" the largest is 17179869183.
    if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
    *bytes = value << shift;
    return true;
}

void SetTempFileLimit(std::uint64_t bytes) {
    // Keeps a later Limit from replacing this value with the environment's.
    State().limitSet = true;
    State().limit = bytes;
}

std::uint64_t TempFileLimit() { return Limit(); }

void SetTempFilesInMemory(bool inMemory) { State().tempsInMemory = inMemory; }

void SetEarlyWriteBack(bool early) { State().earlyWriteBack = early; }

void ExpectTempFileSize(std::uint64_t bytes) { State().expectedTemp = bytes; }

void SetReuseTempMemory(bool reuse) {
    State().reuseTempMemory = reuse;
    // Memory already set aside is given up at once, not at the next creation.
    if (!reuse) DropSpareMemory();
}

void SetReleaseAtExit(bool atExit) {
    State().releaseAtExit = atExit;
    if (!atExit) ReleaseClosed();
}

// ---- What the test controls see ------------------------------------------------

namespace detail {

std::uint32_t TempFilesLeft() { return static_cast<std::uint32_t>(State().temps.size()); }

}  // namespace detail
}  // namespace hostcore

// ---- Host operations ---------------------------------------------------------------

using hostcore::detail::Accounted;
using hosttest::Op;

extern "C" {

Status HostCreateTempFile(std::uint32_t reserved1, const char* prefix, std::uint32_t reserved2,
                          char* path, std::uint32_t capacity, HostFile* file) {
    return Accounted(Op::CreateTempFile, prefix,
                     [&] { return hostcore::CreateTemp(prefix, path, capacity, file); },
                     reserved1, prefix, reserved2, path, capacity, file);
}

Status HostDeleteFile(const char* path) {
    return Accounted(Op::DeleteFile, path, [&] { return hostcore::Delete(path); }, path);
}

}  // extern "C"
