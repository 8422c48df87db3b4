// pcximport repair: a record file cut back to its whole pictures, as an
// import that did not finish left it.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "commands/commands.h"
#include "commands/common.h"
#include "hostcore/records.h"
#include "messages/terminal.h"
#include "os/journal.h"
#include "os/lock.h"
#include "os/output.h"
#include "os/paths.h"
#include "pipeline/import.h"

namespace pcxapp::commands {
namespace {

// The whole of the file open as fd, copied to a file of its own.
bool Copy(int fd, const std::string& to, Failure* failure) {
    // Returning early leaves nothing under the name `to`: the data sits in a temporary until
    // Commit, and the destructor of out discards it.
    OutputFile out;
    OutputOptions options;
    // The caller cuts the original right after this copy, so the copy has to be on the disk by
    // then.
    options.durable = true;
    if (!out.Create(to, options, failure)) return false;
    char buffer[64 * 1024];
    off_t at = 0;
    for (;;) {
        // Reads at its own offset, so the file position of the lock's descriptor, which is the fd
        // passed in, neither matters nor moves.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = ErrnoFailure(to, "cannot read the record file to copy it", errno, hostcore::StatusFileRead);
            return false;
        }
        if (n == 0) break;
        if (!WriteAll(out.fd(), buffer, static_cast<std::size_t>(n))) {
            *failure = ErrnoFailure(to, "cannot write the copy", errno, hostcore::StatusFileWrite);
            return false;
        }
        at += n;
    }
    return out.Commit(failure);
}

// Locks the file, recovers it, finds the partial picture, makes the backup, and only then cuts and
// syncs. All of it happens under one lock, so no other import that takes the lock can add pictures
// between the reading and the cut.
int Run(const cli::Arguments& a) {
    if (a.operands.size() != 1) return cli::UsageError("repair needs one RECORDS file");
    const std::string& given = a.operands[0];
    // Acquire opens with O_NOFOLLOW and would fail on a link, so it gets the resolved path.
    // Messages keep the name as given.
    const std::string target = FollowLinks(given);
    if (!a.backup.empty() && SameFile(a.backup, given)) {
        return cli::UsageError(QuotedName(a.backup) + " is both the record file and its copy; nothing was written");
    }
    Failure failure;
    RecordLock lock;
    // The lock is taken writable because the same descriptor is truncated below, and the file must
    // exist, since there is nothing to repair otherwise.
    if (!lock.Acquire(target, given, a.wait >= 0 ? a.wait : DefaultLockWait, true, true, &failure)) {
        return Failed(failure);
    }
    Recovery recovery;
    if (!RecoverJournal(target, given, lock.fd(), lock.held(), &recovery, &failure)) return Failed(failure);
    if (!recovery.note.empty()) terminal::PrintLine("pcximport: " + recovery.note);

    // Reading through the descriptor makes sure that the file examined is the one locked and cut,
    // even if another takes over its path. Without /proc the path has to do.
    const std::string path = CanReopenDescriptors() ? DescriptorPath(lock.fd()) : target;
    std::vector<hostcore::records::Picture> pictures;
    hostcore::records::ReadError error;
    hostcore::records::PartialTail tail;
    // An empty file is not handed to the reader. A size of -1, from a failed stat, is, so that the
    // reader can report the error.
    if (FileSize(path) != 0 && !hostcore::records::ReadPictures(path.c_str(), &pictures, &error, &tail)) {
        const std::string kind = LooksLike(path);
        return Failed({given,
                       (kind.empty() ? "is damaged where no partial picture explains it (" + error.text + ")"
                                     : "is " + kind + ", not a record file") +
                           "; nothing was changed",
                       error.status != 0 ? error.status : hostcore::StatusRecordCorrupt});
    }
    // Without a partial tail the file is left as it is. The message is kept back when recovery has
    // printed a note, as "nothing to repair" would contradict it.
    if (!tail.found) {
        if (recovery.note.empty()) {
            terminal::PrintLine("pcximport: " + QuotedName(given) + ": nothing to repair: its " +
                                std::to_string(pictures.size()) + " pictures are whole");
        }
        return cli::ExitOk;
    }
    // Has to precede the cut: if the copy fails, the partial picture is still in the file.
    if (!a.backup.empty() && !Copy(lock.fd(), a.backup, &failure)) return Failed(failure);
    // Taken before the cut for the message: a file of 1000 bytes with its tail at 900 is reported
    // as 100 bytes removed.
    const std::int64_t size = FileSize(path);
    if (::ftruncate(lock.fd(), static_cast<off_t>(tail.offset)) != 0) {
        return Failed(ErrnoFailure(given, "cannot cut off the partial picture", errno, hostcore::StatusFileWrite));
    }
    int e = 0;
    // The cut is reported as done only after this sync has succeeded.
    if (!SyncFileAndFolder(lock.fd(), target, &e)) {
        return Failed(ErrnoFailure(given, "cannot write the file to the disk", e, hostcore::StatusFileWrite));
    }
    terminal::PrintLine("pcximport: " + QuotedName(given) + ": removed " +
                        std::to_string(size - static_cast<std::int64_t>(tail.offset)) + " bytes from offset " +
                        std::to_string(tail.offset) + ", the partial picture an import left (" + tail.text +
                        "); its " + std::to_string(pictures.size()) + " whole pictures are kept");
    return cli::ExitOk;
}

}  // namespace

using namespace cli::options;

const cli::Command Repair{
    "repair",
    {"[--backup FILE] [--wait SECONDS] RECORDS"},
    "cuts RECORDS back to its whole pictures: the partial one at its end, left\n"
    "by an import that did not finish, is removed (with --backup, after a copy\n"
    "of the whole file is made); says how many bytes it removed.",
    {&Backup, &Wait, &Help},
    Run,
};

}  // namespace pcxapp::commands
