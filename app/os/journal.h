// The journal of an append: before the first byte is added to RECORDS, a
// small file beside it, RECORDS-journal, records RECORDS' size and identity
// and is synced; once the append is synced it is removed. A journal found
// by the next command under the lock is that of a writer that is gone: its
// RECORDS is cut back to the size recorded, so that a crash or a power cut
// at any moment leaves RECORDS as it was before the append, or with the
// whole new picture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "messages/failure.h"

namespace pcxapp {

// The journal's name for the record file at path (its links followed).
std::string JournalPath(const std::string& records);

class AppendJournal {
public:
    AppendJournal() = default;
    ~AppendJournal() = default;  // a journal not ended stays, for the next command
    AppendJournal(const AppendJournal&) = delete;
    AppendJournal& operator=(const AppendJournal&) = delete;

    // Records that RECORDS (records, open as fd) is size bytes, and syncs
    // the journal and its folder. given names RECORDS in messages.
    bool Begin(const std::string& records, const std::string& given, int fd, std::int64_t size, Failure* failure);
    // The append is synced, or cut back: the journal goes, and its folder
    // is synced.
    bool End(Failure* failure);
    bool Active() const { return !path_.empty(); }

private:
    std::string path_;
    std::string given_;
};

// What a journal left by a writer that is gone came to.
struct Recovery {
    bool found = false;    // there was a journal
    bool cutBack = false;  // RECORDS was cut back
    std::int64_t removed = 0;
    std::string note;      // the one line to show, if any
};

// Rolls back the append of a journal beside the record file at path, open
// as fd, whose writer is gone: the caller holds the lock on it. RECORDS is
// cut back to the size the journal records and synced, then the journal is
// removed. A journal about another file (RECORDS was replaced since), or one
// left half written before its append began, is removed without a change.
// Without a lock held (a file system without locks) a journal whose writer
// still runs is left to it.
bool RecoverJournal(const std::string& path, const std::string& given, int fd, bool lockHeld, Recovery* recovery,
                    Failure* failure);

// For a command that reads RECORDS (show, render): a journal beside it is
// rolled back first, under the lock, waiting for it up to waitSeconds; while
// an import holds the lock, or where RECORDS cannot be written, it is left.
// False only when a roll-back began and failed.
bool RecoverBeforeReading(const std::string& path, const std::string& given, double waitSeconds,
                          Recovery* recovery, Failure* failure);

}  // namespace pcxapp
