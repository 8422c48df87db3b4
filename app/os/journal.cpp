/*
 * Makes an append to a record file reversible. Begin stores the file's size and identity and the
 * writer's process number as a short text, which End deletes; RecoverJournal parses that text,
 * compares the identity with the file open as fd and truncates only on a match.
 * RecoverBeforeReading takes the lock and then hands over to it. In both directions the record
 * file must be synced before the journal goes, as the journal is the one note of where the old
 * data ended.
 */
#include "os/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "os/lock.h"
#include "os/output.h"
#include "os/paths.h"

namespace pcxapp {
namespace {

constexpr const char* Magic = "pcximport append journal 1";

struct Entry {
    std::int64_t size = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // When the file was made, where the file system says: an inode number
    // is given again to the next file once its file is gone.
    std::uint64_t born = 0;
    long writer = 0;
};

// The identity of the file open as fd; false when it cannot be read.
bool Identify(int fd, Entry* e, std::int64_t* size) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) return false;
    // Major and minor share one number: major 8 with minor 1 gives 0x800000001.
    e->device = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    e->inode = st.stx_ino;
    // Where the file system gives no birth time, 0 is stored and later compares equal to 0, so
    // device and inode alone decide.
    e->born = (st.stx_mask & STATX_BTIME) != 0
                  ? static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec
                  : 0;
    *size = static_cast<std::int64_t>(st.stx_size);
    return true;
}

std::string Format(const Entry& e) {
    char text[256];
    // With numbers of at most 20 characters the text stays under 170, so the buffer does not cut
    // it.
    std::snprintf(text, sizeof text,
                  "%s\nsize %" PRId64 "\ndevice %" PRIu64 "\ninode %" PRIu64 "\nborn %" PRIu64 "\nwriter %ld\nend\n",
                  Magic, e.size, e.device, e.inode, e.born, e.writer);
    return text;
}

// A journal whole and in our format; a torn one (a crash while it was
// written, before its append began) is not.
bool Parse(const std::string& text, Entry* e) {
    char magic[64] = {};
    long long size = -1;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long long born = 0;
    long writer = 0;
    char end[8] = {};
    // The closing word shows that the text is whole: one that stops after "writer 12" gives six
    // fields and is refused, where otherwise the start of a longer number could pass for all of
    // it.
    const int n = std::sscanf(text.c_str(), "%63[^\n]\nsize %lld\ndevice %llu\ninode %llu\nborn %llu\nwriter %ld\n%7s",
                              magic, &size, &device, &inode, &born, &writer, end);
    if (n != 7 || std::strcmp(magic, Magic) != 0 || std::strcmp(end, "end") != 0 || size < 0) return false;
    e->size = size;
    e->device = device;
    e->inode = inode;
    e->born = born;
    e->writer = writer;
    return true;
}

bool ReadSmall(const std::string& path, std::string* text, int* error) {
    // O_NONBLOCK keeps a FIFO of this name from blocking the open, and O_NOFOLLOW refuses a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
        if (text->size() > 4096) break;  // not ours
    }
    ::close(fd);
    return true;
}

bool RemoveSynced(const std::string& path, int* error) {
    // A journal already gone counts as removed. The sync that follows matters: without it a power
    // cut could bring the journal back, and the next recovery would cut off a finished append.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = errno;
        return false;
    }
    return SyncFileAndFolder(-1, path, error);
}

}  // namespace

std::string JournalPath(const std::string& records) { return records + "-journal"; }

bool AppendJournal::Begin(const std::string& records, const std::string& given, int fd, std::int64_t size,
                          Failure* failure) {
    Entry e;
    std::int64_t now = 0;
    if (!Identify(fd, &e, &now)) {
        *failure = ErrnoFailure(given, "cannot read the record file", errno, hostcore::StatusFileRead);
        return false;
    }
    // The caller's size is the one to return to; the size that Identify measured is not used here.
    e.size = size;
    e.writer = static_cast<long>(::getpid());
    const std::string text = Format(e);
    const std::string path = JournalPath(records);
    // Written whole under another name and renamed into place, synced, like
    // any output: a journal is there whole or not at all.
    OutputFile out;
    OutputOptions options;
    options.durable = true;
    Failure why;
    // A failed WriteAll leaves why empty, so the message below then takes its reason from errno.
    if (!out.Create(path, options, &why) || !WriteAll(out.fd(), text.data(), text.size()) || !out.Commit(&why)) {
        *failure = {given,
                    "cannot write the journal " + QuotedName(path) +
                        " that keeps the append safe from a crash: " + (why.text.empty() ? ErrnoText(errno) : why.text) +
                        "; nothing was written",
                    why.status != 0 ? why.status : hostcore::StatusFileCreate};
        return false;
    }
    // Set only once the journal is in place, so a failed Begin does not make the object active.
    path_ = path;
    given_ = given;
    return true;
}

bool AppendJournal::End(Failure* failure) {
    if (path_.empty()) return true;
    int error = 0;
    const std::string path = path_;
    // Forgotten before the removal is tried: even if that fails, Active turns false and a second
    // End does nothing.
    path_.clear();
    if (!RemoveSynced(path, &error)) {
        *failure = ErrnoFailure(given_, "the append is on disk, but its journal " + QuotedName(path) +
                                            " could not be removed", error, hostcore::StatusFileDelete);
        return false;
    }
    return true;
}

bool RecoverJournal(const std::string& path, const std::string& given, int fd, bool lockHeld, Recovery* recovery,
                    Failure* failure) {
    *recovery = Recovery{};
    const std::string journal = JournalPath(path);
    std::string text;
    int error = 0;
    if (!ReadSmall(journal, &text, &error)) {
        if (error == ENOENT) return true;
        *failure = ErrnoFailure(given, "cannot read its journal " + QuotedName(journal), error,
                                hostcore::StatusFileRead);
        return false;
    }
    recovery->found = true;
    Entry e;
    Entry found;
    std::int64_t size = 0;
    const bool ours = Parse(text, &e);
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it
    // does, under another user. The caller then sees found set but cutBack false.
    if (ours && !lockHeld && e.writer > 0 && (::kill(static_cast<pid_t>(e.writer), 0) == 0 || errno == EPERM)) {
        return true;  // unlocked, its writer may still be at work
    }
    // The whole identity must match, or a file since renamed to this path would lose data the
    // journal never described. With fd -1 there is nothing to cut and the journal is just removed.
    const bool same = ours && fd >= 0 && Identify(fd, &found, &size) && found.device == e.device &&
                      found.inode == e.inode && found.born == e.born;
    // With 1000 recorded and 1600 found, 600 bytes go. At equal size nothing was added, and a
    // smaller file is left alone, since ftruncate would lengthen it with zeros.
    if (same && size > e.size) {
        // Synced while the journal still exists: in the other order, a crash in between could
        // leave the partial bytes with no record of them.
        if (::ftruncate(fd, e.size) != 0 || ::fsync(fd) != 0) {
            *failure = ErrnoFailure(given,
                                    "cannot roll back the import that did not finish (journal " + QuotedName(journal) +
                                        ")",
                                    errno, hostcore::StatusFileWrite);
            return false;
        }
        recovery->cutBack = true;
        recovery->removed = size - e.size;
        recovery->note = QuotedName(given) + ": rolled back an import that did not finish (process " +
                         std::to_string(e.writer) + "): " + std::to_string(recovery->removed) + " bytes removed";
    }
    if (!RemoveSynced(journal, &error)) {
        *failure = ErrnoFailure(given, "cannot remove its journal " + QuotedName(journal), error,
                                hostcore::StatusFileDelete);
        return false;
    }
    return true;
}

bool RecoverBeforeReading(const std::string& path, const std::string& given, double waitSeconds,
                          Recovery* recovery, Failure* failure) {
    *recovery = Recovery{};
    // The journal is named after the real file, and Acquire opens with O_NOFOLLOW, so links are
    // resolved first.
    const std::string target = FollowLinks(path);
    // A look without the lock spares the usual case from waiting; RecoverJournal looks again under
    // it, as the writer may have finished meanwhile.
    if (!FileExists(JournalPath(target))) return true;
    RecordLock lock;
    Failure busy;
    // Opened for writing because a roll-back truncates. The reason for a failure is dropped and
    // the reader goes on with the file as it stands.
    if (!lock.Acquire(target, given, waitSeconds, true, true, &busy)) return true;
    return RecoverJournal(target, given, lock.fd(), lock.held(), recovery, failure);
}

}  // namespace pcxapp
