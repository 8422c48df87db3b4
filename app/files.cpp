/*
 * Creates, locks, checks and names the program's files, and undoes half-made work when a stop
 * signal arrives. An OutputFile gathers its data in a temporary, and Commit renames that over the
 * target or copies it into a device; a RecordLock holds an flock on the file that stands at a
 * path. What a signal must undo is kept in one fixed table that the handler reads, so an entry is
 * filled before it is armed and dropped once its file is in place or gone. Errors come back as a
 * Failure built from errno.
 */
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "hostcore/status.h"

namespace pcxapp {
namespace {

constexpr std::size_t StreamBuffer = 256 * 1024;
// In bytes, the limit of the usual Linux file systems.
constexpr std::size_t NameMax = 255;
// Keeps FollowLinks from going round for ever in a loop of links.
constexpr int MaxLinkHops = 40;

// ---- Names in messages ------------------------------------------------------

bool PlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("%+,-./@_", c) != nullptr;
}

// The length of a valid UTF-8 sequence of a printable character at s, or 0.
// C1 controls (U+0080 to U+009F) are not printable: terminals act on them.
std::size_t PrintableSequence(const unsigned char* s, std::size_t left) {
    const unsigned char c = s[0];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 are left out, as they could only begin overlong forms of ASCII, and bytes from
    // 0xF5 up would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = cp << 6 | (s[i] & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    // Refuses a code point written longer than needed (E0 80 AF would be a slash), the C1
    // controls, the surrogates and what lies past Unicode's end. The caller then escapes the bytes
    // instead of printing them.
    if (overlong || cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

// Writes the form that stands inside $'...', which QuotedName opens and closes around it.
void AppendEscape(std::string* out, unsigned char c) {
    switch (c) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\t': *out += "\\t"; return;
    case '\n': *out += "\\n"; return;
    case '\v': *out += "\\v"; return;
    case '\f': *out += "\\f"; return;
    case '\r': *out += "\\r"; return;
    default: break;
    }
    // Three digits in every case, so that a digit following in the name is not taken into the
    // escape: 0x1B becomes \033.
    const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7)), '\0'};
    *out += octal;
}

// ---- Errors -------------------------------------------------------------------

std::uint64_t FileSizeLimit() {
    // 0 stands for no limit, and for one that could not be read; callers then fall back on the
    // plain text.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The errno decides the status where StatusOfErrno knows it; otherwise the status the caller
// passes for the operation that failed is used.
Failure ErrnoFailure(const std::string& file, const std::string& what, int error, Status otherwise) {
    return {file, what + ": " + ErrnoText(error), StatusOfErrno(error, otherwise)};
}

// ---- What a signal undoes -------------------------------------------------------

enum class UndoKind : int { Remove, CutBack, Child };
// SlotFilling marks a slot that is taken but not ready: ClaimSlot passes over it and so does the
// signal handler.
enum UndoState : int { SlotFree, SlotFilling, SlotArmed };

// One entry of the list the signal handler reads. The state is published
// last and cleared first, so the handler never acts on half an entry.
struct UndoEntry {
    std::atomic<int> state{SlotFree};
    // The process that armed the entry. A forked child inherits the whole table, and without this
    // a signal to the child would undo its parent's files.
    pid_t owner = 0;
    UndoKind kind = UndoKind::Remove;
    // Borrowed, not owned: it has to stay open for as long as the entry is armed, or the handler
    // could cut another file that got the same number.
    int fd = -1;
    off_t size = 0;
    pid_t child = 0;
    // A fixed array, so that the handler needs neither the heap nor a string that another thread
    // may be changing.
    char path[PATH_MAX] = {};
};
// An atomic built on a lock could hang the handler, if the signal interrupted the thread holding
// that lock.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::size_t UndoSlots = 64;
UndoEntry undoList[UndoSlots];

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
// Signals the program catches: those not ignored when it started (a signal
// ignored by whoever started us, as nohup does, stays ignored).
std::atomic<bool> caught[NSIG];
bool handlersInstalled = false;
void (*undoHook)() = nullptr;

// Runs inside the signal handler, so it keeps to calls allowed there (kill, waitpid, fstat,
// ftruncate, unlink), and so must the hook. The acquire loads pair with the release in Arm: an
// entry seen as armed has its other fields complete.
void UndoAll() {
    if (undoHook != nullptr) undoHook();
    const pid_t self = ::getpid();
    // Children first: once they are gone nothing else writes to the files.
    for (UndoEntry& e : undoList) {
        if (e.state.load(std::memory_order_acquire) != SlotArmed || e.owner != self) continue;
        if (e.kind != UndoKind::Child) continue;
        (void)::kill(e.child, SIGKILL);
        // SIGKILL takes effect some time after kill returns. Waiting for the child makes sure that
        // it no longer writes when the files are cut and removed below.
        while (::waitpid(e.child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (UndoEntry& e : undoList) {
        if (e.state.load(std::memory_order_acquire) != SlotArmed || e.owner != self) continue;
        if (e.kind != UndoKind::CutBack) continue;
        struct stat st {};
        // Shrinks only: on a file already shorter than the recorded size ftruncate would add
        // zeros.
        if (::fstat(e.fd, &st) == 0 && st.st_size > e.size) (void)::ftruncate(e.fd, e.size);
    }
    for (UndoEntry& e : undoList) {
        if (e.state.load(std::memory_order_acquire) != SlotArmed || e.owner != self) continue;
        if (e.kind == UndoKind::Remove) (void)::unlink(e.path);
    }
}

// Puts the default actions back, undoes the work and raises the signal again, so the program ends
// by that signal and its parent sees so in the wait status.
extern "C" void OnStopSignal(int sig) {
    // A second signal during the clean-up ends the program at once.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigset_t all;
    sigemptyset(&all);
    for (const int s : StopSignals) {
        // A signal that was ignored at the start was never caught, and stays ignored during the
        // clean-up too.
        if (!caught[s].load(std::memory_order_relaxed)) continue;
        (void)::sigaction(s, &fallback, nullptr);
        sigaddset(&all, s);
    }
    (void)::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    UndoAll();
    (void)::raise(sig);
}

void InstallHandlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = static_cast<int>(SA_NODEFER | SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    // The stop signals are held back while the handler begins; it lets them through itself once
    // their default actions are back.
    for (const int s : StopSignals) sigaddset(&action.sa_mask, s);
    for (const int s : StopSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        // Set before the handler is installed, so that a signal arriving right away already finds
        // itself marked as caught.
        caught[s].store(true);
        (void)::sigaction(s, &action, nullptr);
    }
}

// The exchange lets just one thread win a free slot. The slot comes back as SlotFilling, and the
// caller fills it and calls Arm.
int ClaimSlot() {
    InstallHandlers();
    for (std::size_t i = 0; i < UndoSlots; ++i) {
        int expected = SlotFree;
        if (undoList[i].state.compare_exchange_strong(expected, SlotFilling)) return static_cast<int>(i);
    }
    return -1;  // more at once than ever happen: that one is not undone
}

// Must be the last step: the release store makes the owner and the fields written before it
// visible to the handler.
void Arm(int slot) {
    undoList[slot].owner = ::getpid();
    undoList[slot].state.store(SlotArmed, std::memory_order_release);
}

// ---- Paths ------------------------------------------------------------------------

std::string FolderOf(const std::string& path) {
    // "a/b.png" gives "a", "/b.png" gives "/", and "b.png" gives ".", so the result can always be
    // opened as a folder.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string BaseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomPart() {
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    // Fails rather than waits when the kernel has no random bytes ready yet. The clock and the
    // process number then do: a name already taken is refused when the file is created or linked,
    // so chance only has to make that rare.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const std::uint64_t mix = t * std::uint64_t{0x9E3779B97F4A7C15} ^ static_cast<std::uint64_t>(::getpid());
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    std::string part;
    // There are 62 letters, so a byte of 70 gives index 8, the letter I.
    for (const unsigned char b : bytes) part += Letters[b % (sizeof Letters - 1)];
    return part;
}

// A name for a temporary beside base in folder: base.tmp-RANDOM, or a short
// name of its own where that would be longer than a file name may be.
std::string TemporaryName(const std::string& folder, const std::string& base) {
    const std::string random = RandomPart();
    std::string name = base + ".tmp-" + random;
    // ".tmp-" and eight letters add 13 bytes, so a base of more than 242 bytes gets the short
    // name.
    if (name.size() > NameMax) name = ".pcximport-" + random + ".tmp";
    return folder + "/" + name;
}

// What umask leaves of 0666, read without changing the umask (another
// thread may be creating a file).
mode_t NewFileMode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // Skips the six characters of "Umask:" and reads the rest as octal: 0022 leaves 0644
            // of 0666.
            const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
            return 0666 & ~static_cast<mode_t>(mask);
        }
    }
    // Without /proc the mask can be read only by setting it, so it is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

// Tested once and remembered. A nameless file needs /proc/self/fd to be given a name, and a
// descriptor needs it to be passed on as a path.
bool ProcFdWorks() {
    static const bool works = ::access("/proc/self/fd", X_OK) == 0;
    return works;
}

const char* KindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// Creates a new file under a fresh name in folder, open for reading and
// writing, mode 0600 until it is committed; undo removes it on a signal.
int CreateNamed(const std::string& folder, const std::string& base, const std::string& prefix,
                const std::string& suffix, Undo* undo, std::string* name, int* error) {
    // Only a name already taken is worth another try; any other error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = base.empty() ? folder + "/" + prefix + RandomPart() + suffix : TemporaryName(folder, base);
        // Registered before the file exists, so that no signal can fall between its creation and
        // its entry. If the open fails the entry is dropped again.
        undo->RemoveFile(*name);
        const int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        *error = errno;
        undo->Drop();
        if (*error != EEXIST) break;
    }
    // Callers take an empty name to mean that there is no file to unlink.
    name->clear();
    return -1;
}

// write may take less than it was given, as pipes and sockets do, so the rest is offered again. On
// failure errno is left for the caller's message.
bool WriteAllTo(int fd, const char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void Pause(double seconds) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time left in t, so the next round sleeps only the
    // remainder.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Inode numbers are unique within one file system only, hence the device as well.
bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// ---- Names and errors ---------------------------------------------------------------

std::string QuotedName(const std::string& name) {
    // A first pass returns a plain name untouched. Otherwise printable runs go inside '...' and
    // the rest inside $'...', so the result can be pasted into a shell that knows both: a,
    // newline, b becomes 'a'$'\n''b'.
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t size = name.size();
    bool plain = size > 0;
    for (std::size_t i = 0; i < size && plain;) {
        if (PlainByte(s[i])) {
            ++i;
        } else if (const std::size_t n = PrintableSequence(s + i, size - i); n > 0) {
            i += n;
        } else {
            plain = false;
        }
    }
    if (plain) return name;

    std::string out;
    bool quoted = false;   // inside '...'
    bool escaped = false;  // inside $'...'
    for (std::size_t i = 0; i < size;) {
        // Printable ASCII counts as one byte here, the space included. A control, DEL or a byte
        // that is not valid UTF-8 gives 0 and is escaped alone, after which the scan goes on at
        // the next byte.
        std::size_t n = s[i] >= 0x20 && s[i] < 0x7F ? 1 : PrintableSequence(s + i, size - i);
        if (n > 0) {
            if (escaped) out += '\'';
            escaped = false;
            if (!quoted) out += '\'';
            quoted = true;
            if (s[i] == '\'') {
                // A quote cannot stand inside '...', so the quotes are closed, an escaped one is
                // added and they are opened again: it's becomes 'it'\''s'.
                out += "'\\''";
            } else {
                out.append(name, i, n);
            }
            i += n;
            continue;
        }
        if (quoted) out += '\'';
        quoted = false;
        if (!escaped) out += "$'";
        escaped = true;
        AppendEscape(&out, s[i]);
        ++i;
    }
    if (quoted || escaped) out += '\'';
    // An empty name would vanish from the message, so it is shown as a pair of quotes.
    if (out.empty()) out = "''";
    return out;
}

std::string ErrnoText(int error) {
    // The system's text does not say whose limit was met. Where the process has one it is named
    // with its size, as the user can raise it; without one the system's text stands.
    if (error == EFBIG) {
        if (const std::uint64_t limit = FileSizeLimit(); limit != 0) {
            return "the file would grow past this process's file-size limit of " + std::to_string(limit) +
                   " bytes (ulimit -f)";
        }
    }
    return std::strerror(error);
}

// Groups the errors by what the user can do about them. An errno that does not tell, such as EIO,
// gives the status of the operation that failed.
Status StatusOfErrno(int error, Status otherwise) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return hostcore::StatusFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: return hostcore::StatusFileAccess;
    case EISDIR: return hostcore::StatusFileIsDirectory;
    case ENAMETOOLONG: return hostcore::StatusPathTooLong;
    case EMFILE:
    case ENFILE: return hostcore::StatusTooManyFiles;
    case EFBIG: return hostcore::StatusFileTooLarge;
    case ENOMEM: return hostcore::StatusOutOfMemory;
    default: return otherwise;
    }
}

std::string HostStatusText(Status status) {
    // The StatusReported bit is no part of the number, and has to go before the status is compared
    // or looked up.
    const auto plain = static_cast<Status>(status & ~StatusReported);
    if (plain == hostcore::StatusFileTooLarge) {
        // Past the process's limit, long before the 4 GiB of the format.
        if (const std::uint64_t limit = FileSizeLimit(); limit != 0 && limit < 0xFFFFFFFFull) {
            return "The file would grow past this process's file-size limit of " + std::to_string(limit) +
                   " bytes (ulimit -f).";
        }
    }
    if (const char* text = hostcore::HostText(plain); text != nullptr) return text;
    char fallback[64];
    // Splits a status that has no text into its two parts: 0x0203 is shown as #2:3.
    std::snprintf(fallback, sizeof fallback, "failure #%d:%d", (plain & 0x7FFF) >> 8, plain & 0xFF);
    return fallback;
}

// ---- Undo -----------------------------------------------------------------------------

void Undo::RemoveFile(const std::string& path) {
    // An Undo holds one slot at most, so registering something new first gives up what it held
    // before.
    Drop();
    if (path.size() >= PATH_MAX) return;  // no such file can be made
    slot_ = ClaimSlot();
    if (slot_ < 0) return;
    UndoEntry& e = undoList[slot_];
    e.kind = UndoKind::Remove;
    // The length was checked above, so the path and its null fit the entry's array.
    std::memcpy(e.path, path.c_str(), path.size() + 1);
    Arm(slot_);
}

// On a signal the file is cut back to size, its length before the writing began. fd has to stay
// open until Drop.
void Undo::CutBack(int fd, std::int64_t size) {
    Drop();
    slot_ = ClaimSlot();
    if (slot_ < 0) return;
    UndoEntry& e = undoList[slot_];
    e.kind = UndoKind::CutBack;
    e.fd = fd;
    e.size = static_cast<off_t>(size);
    Arm(slot_);
}

// Drop it once the child has been waited for: its number can then pass to another process, which
// the handler would kill.
void Undo::EndChild(pid_t pid) {
    Drop();
    slot_ = ClaimSlot();
    if (slot_ < 0) return;
    UndoEntry& e = undoList[slot_];
    e.kind = UndoKind::Child;
    e.child = pid;
    Arm(slot_);
}

// To be called only when there is nothing left to undo; on a file that is still half made it would
// leave a signal nothing to clean up with. Calling it twice does no harm, as slot_ is -1 after the
// first time.
void Undo::Drop() {
    if (slot_ < 0) return;
    undoList[slot_].state.store(SlotFilling, std::memory_order_release);
    undoList[slot_].state.store(SlotFree, std::memory_order_release);
    slot_ = -1;
}

// The hook runs first in UndoAll, inside the signal handler, so it must keep to async-signal-safe
// calls.
void SetUndoHook(void (*hook)()) { undoHook = hook; }

// Touches only the signals this program caught. From here on they end the process without running
// the undo list.
void RestoreSignalDefaults() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int s : StopSignals) {
        if (caught[s].load()) (void)::sigaction(s, &fallback, nullptr);
    }
}

// ---- Outputs ----------------------------------------------------------------------------

OutputFile::~OutputFile() { Discard(); }

// Closes whatever is open and removes a temporary that was not put in place. It leaves the object
// ready for another Create, which calls it first. The stream has a descriptor of its own, so both
// are closed.
void OutputFile::Discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (device_ >= 0) ::close(device_);
    device_ = -1;
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    // Comes after the unlink, so a signal between the two still finds the entry and removes the
    // file.
    removeTemp_.Drop();
}

// The whole output of a target written in place waits in TMPDIR until
// Commit copies it over.
bool OutputFile::CreateSpool(Failure* failure) {
    int error = 0;
    folder_ = TemporaryFolder();
    // A nameless file vanishes with its last descriptor, so it needs no entry in the undo list. If
    // it cannot be made, for whatever reason, a named one is tried next.
    if (!options_.named && ProcFdWorks()) fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) fd_ = CreateNamed(folder_, "", "pcximport-", ".out", &removeTemp_, &temp_, &error);
    if (fd_ < 0) {
        *failure = ErrnoFailure(folder_, "cannot make a temporary file in this folder (TMPDIR)", error,
                                hostcore::StatusFileCreate);
        Discard();
        return false;
    }
    return true;
}

// Sorts the target into three kinds: standard output and special files get a descriptor in device_
// and a spool in the temporary folder, while a regular or new file gets a temporary in its own
// folder. The target's contents stay untouched until Commit.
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
        // A duplicate, because Commit and Discard close device_ and the program's own standard
        // output has to outlive that.
        device_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (device_ < 0) {
            *failure = ErrnoFailure(given_, "cannot write it", errno, hostcore::StatusFileCreate);
            return false;
        }
        return CreateSpool(failure);
    }
    // The rename in Commit would replace a link itself, so the file it leads to is made the
    // target.
    target_ = FollowLinks(target);
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    // A missing target is the usual case of a new file. Other errors, such as a folder that may
    // not be searched, end here.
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
            // sun_path must hold the closing null too, so a path as long as the array is refused
            // before the copy.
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

    // A replaced file keeps its permission bits, while a new one gets what the umask leaves.
    // Commit sets them, so the temporary stays private until then.
    mode_ = exists ? (st.st_mode & 07777) : NewFileMode();
    // rename works only within one file system, so the temporary has to be made in the target's
    // own folder.
    folder_ = FolderOf(target_);
    if (!options.named && ProcFdWorks()) {
        // Nameless until committed: nothing is left behind, whatever stops us.
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // These three errors come from a kernel or file system without O_TMPFILE, and lead to a
        // named temporary. Any other, such as a full disk, would most likely meet that one too and
        // is reported.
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
        // The stream works on a duplicate, so closing it leaves fd_ open for the mode, the sync
        // and the link in Commit.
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
    // Kept because fclose below may overwrite errno, and the first error is the one to report.
    const int error = errno;
    // fclose can still fail after a flush that went well, so its result counts as a write error
    // too.
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (failed || closed != 0) {
        *failure = ErrnoFailure(given_, "cannot write the file", failed ? error : errno, hostcore::StatusFileWrite);
        return false;
    }
    return true;
}

namespace {

// A reader that went away (a closed pipe, a FIFO or socket closed at the
// other end) is a failed write of that output, reported as such, not a
// signal that ends the program.
class PipeSignalIgnored {
public:
    // Ignores SIGPIPE for the whole process while the object lives; a write to a closed pipe then
    // returns EPIPE. The destructor restores the previous action only if this call succeeded in
    // saving it.
    PipeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
    }
    ~PipeSignalIgnored() {
        if (saved_) (void)::sigaction(SIGPIPE, &previous_, nullptr);
    }
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

private:
    struct sigaction previous_ {};
    bool saved_ = false;
};

}  // namespace

// Reads the spool from offset 0 whatever position the writing left, and sends it on in blocks. An
// error halfway leaves the device with the part already sent, which cannot be taken back.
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
        if (!WriteAllTo(device_, buffer.data(), static_cast<std::size_t>(n))) {
            *failure = ErrnoFailure(given_, "cannot write to it", errno, hostcore::StatusFileWrite);
            return false;
        }
        at += n;
    }
    const int closed = ::close(device_);
    // Cleared before the result is looked at, so that Discard does not close the same number
    // again.
    device_ = -1;
    if (closed != 0) {
        *failure = ErrnoFailure(given_, "cannot write to it", errno, hostcore::StatusFileWrite);
        return false;
    }
    return true;
}

// rename needs a name to start from, and linkat cannot replace an existing target. The nameless
// file is therefore linked under a temporary name first, through its /proc entry, which
// AT_SYMLINK_FOLLOW resolves to the file itself.
bool OutputFile::LinkTemporary(Failure* failure) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(folder_, BaseOf(target_));
        // Registered before the link is made, for the same reason as in CreateNamed.
        removeTemp_.RemoveFile(name);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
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

// Flushes the stream, then either copies into the device or sets the mode, syncs, names the
// temporary and renames it over the target. Until the rename the old target stays whole. With
// noReplace an existing target is a failure, and error receives its errno.
bool OutputFile::Commit(Failure* failure, bool noReplace, int* error) {
    if (error != nullptr) *error = 0;
    if (fd_ < 0) {
        *failure = {given_, "nothing was made for it", hostcore::StatusFileWrite};
        return false;
    }
    if (!FinishStream(failure)) return false;
    if (device_ >= 0) {
        if (!CopyToDevice(failure)) return false;
        // Discard unlinks a named spool only while done_ is false. The spool has served its
        // purpose by now, so it is removed before the output is marked as done.
        done_ = false;
        Discard();
        done_ = true;
        return true;
    }
    (void)::fchmod(fd_, mode_);
    // Comes before the rename: otherwise a crash could leave the new name on a file whose contents
    // never reached the disk.
    if (options_.durable && ::fsync(fd_) != 0) {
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
        // The kernel checks and renames in one step, so a file created at the last moment is not
        // overwritten, as it could be after a separate test.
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
        // The bare number lets a caller tell EEXIST, a name already taken, from a real failure.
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
        // The new name is an entry of the folder and lasts through a crash only once the folder is
        // synced. The contents were synced above, hence -1 for the file.
        if (!SyncFileAndFolder(-1, target_, &e)) {
            *failure = ErrnoFailure(given_, "the file is in place but its folder could not be synced", e,
                                    hostcore::StatusFileWrite);
            return false;
        }
    }
    return true;
}

// ---- Locks ----------------------------------------------------------------------------

RecordLock::~RecordLock() { Release(); }

// Closing the descriptor gives up the flock, unless a forked child still holds a copy of it.
void RecordLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// True does not always mean locked: a missing file with mustExist false leaves fd_ at -1, and so
// the caller has to call Revalidate once it may exist. The arguments are kept for that call.
bool RecordLock::Acquire(const std::string& path, const std::string& given, double waitSeconds, bool writable,
                         bool mustExist, Failure* failure) {
    Release();
    path_ = path;
    given_ = given;
    wait_ = waitSeconds;
    writable_ = writable;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        // O_NONBLOCK keeps the open from waiting on a FIFO. O_NOFOLLOW refuses a link at the end
        // of the path, so callers resolve it with FollowLinks first.
        const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | flags);
        // flock works on a descriptor opened in any mode, so a file that may be written but not
        // read can still be locked.
        if (fd < 0 && !writable && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags);
        if (fd < 0) {
            const int e = errno;
            if (e == ENOENT && !mustExist) return true;
            *failure = ErrnoFailure(given, writable ? "cannot open the record file for writing" : "cannot open the record file",
                                    e, writable ? hostcore::StatusFileAccess : hostcore::StatusFileAccess);
            if (e == ENOENT) failure->text = hostcore::HostText(hostcore::StatusFileNotFound);
            return false;
        }
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            const int e = errno;
            if (e == EINTR) continue;
            if (e != EWOULDBLOCK) break;  // a file system without locks: go on unlocked
            // Tested after an attempt has failed, so a wait of 0 seconds still tries once.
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
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &now) == 0 && SameInode(locked, now)) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
    }
}

// Checks that the lock still belongs to the file at the path. Nothing locked and nothing there is
// in order, as is the same inode; if the file appeared, vanished or was replaced, the lock is
// taken afresh with the first call's arguments.
bool RecordLock::Revalidate(Failure* failure) {
    struct stat now {};
    const bool exists = ::stat(path_.c_str(), &now) == 0;
    if (fd_ < 0 && !exists) return true;
    if (fd_ >= 0 && exists) {
        struct stat locked {};
        if (::fstat(fd_, &locked) == 0 && SameInode(locked, now)) return true;
    }
    Release();
    return Acquire(path_, given_, wait_, writable_, false, failure);
}

// ---- Checks and paths -----------------------------------------------------------------

int OpenInput(const std::string& path, Failure* failure) {
    // With O_NONBLOCK a FIFO that has no writer opens at once and is then refused by its type. The
    // type is read from the open descriptor, so it is that of the very file returned.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        const int e = errno;
        // Some kinds cannot be opened at all, a socket for one. Naming the kind tells the user
        // more than the errno would.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            *failure = {path, std::string("is ") + KindName(st.st_mode) + ", not a regular file",
                        hostcore::StatusFileAccess};
            return -1;
        }
        *failure = ErrnoFailure(path, "cannot open it", e, hostcore::StatusFileAccess);
        if (e == ENOENT) failure->text = hostcore::HostText(hostcore::StatusFileNotFound);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        *failure = ErrnoFailure(path, "cannot open it", errno, hostcore::StatusFileAccess);
        ::close(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        *failure = {path, hostcore::HostText(hostcore::StatusFileIsDirectory), hostcore::StatusFileIsDirectory};
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *failure = {path, std::string("is ") + KindName(st.st_mode) + ", not a regular file", hostcore::StatusFileAccess};
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tells only how things stand now; a later open can still fail.
bool CheckInput(const std::string& path, Failure* failure) {
    const int fd = OpenInput(path, failure);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool CanReopenDescriptors() { return ProcFdWorks(); }

// Good only while fd stays open. On Linux, opening it gives a file position of its own, so a
// reader does not move that of fd.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string TemporaryFolder() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The loop below drops slashes at the end but keeps a lone
    // "/".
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
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // readlink cuts a long target silently and adds no null. With one byte to spare, a full
        // buffer shows that the link grew since lstat. Links in /proc report a size of 0, hence
        // PATH_MAX.
        std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return p;
        const std::string to(link.data(), static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: "a/l" leading to "b" gives "a/b",
        // while a link without a slash in its path gives "b".
        p = to[0] == '/' || p.find('/') == std::string::npos ? to : FolderOf(p) + "/" + to;
    }
    // After 40 hops the path reached so far is returned, and is still a link if they form a loop.
    // Opening it then reports the error.
    return p;
}

bool SyncFileAndFolder(int fd, const std::string& path, int* error) {
    // A negative fd asks for the folder alone. EINVAL comes from files that cannot be synced and
    // is not counted as a failure.
    if (fd >= 0 && ::fsync(fd) != 0 && errno != EINVAL) {
        *error = errno;
        return false;
    }
    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return true;  // nothing we may sync
    const bool ok = ::fsync(folder) == 0 || errno == EINVAL || errno == EBADF;
    if (!ok) *error = errno;
    ::close(folder);
    return ok;
}

// Sees through symbolic and hard links. If either path is missing the answer is false, so an
// output yet to be made never clashes with an input.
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
    // -1 sets a file that cannot be examined apart from an empty one, which gives 0.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

// ---- Temporary files --------------------------------------------------------------------

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    // A file in memory has no path and goes with its last descriptor. A named one is unlinked
    // before its undo entry is dropped, so a signal in between still removes it.
    if (!path_.empty()) ::unlink(path_.c_str());
    remove_.Drop();
}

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
    // A file in memory can be passed on by path only through /proc/self/fd. Without that, or if
    // memfd_create fails, one is made in the temporary folder instead.
    if (CanReopenDescriptors()) {
        const std::string name = std::string("pcximport") + suffix;
        fd_ = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd_ >= 0) return true;
    }
    return Create(suffix, failure);
}

}  // namespace pcxapp
