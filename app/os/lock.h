// The lock an import holds on its record file.
#pragma once

#include <string>

#include "messages/failure.h"

namespace pcxapp {

// An exclusive advisory lock on an existing record file, taken before its
// size is read and held until the import has committed or rolled back.
// Another import waits for it. The lock is on the file itself, so a fresh
// import that replaces the file locks whatever file stands at the path
// before it renames over it.
class RecordLock {
public:
    RecordLock() = default;
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    // Locks the file at path, waiting up to waitSeconds; writable asks for a
    // descriptor open for writing. A missing file is no failure unless
    // mustExist: there is then nothing to lock (fd() is -1).
    bool Acquire(const std::string& path, const std::string& given, double waitSeconds, bool writable,
                 bool mustExist, Failure* failure);
    // Before a rename: the path still names the locked file (or, when there
    // was none, still names nothing); else the file now there is locked.
    bool Revalidate(Failure* failure);
    void Release();
    int fd() const { return fd_; }
    // The file is locked indeed: not on a file system without locks.
    bool held() const { return held_; }
    bool writable() const { return writable_; }

private:
    std::string path_;
    std::string given_;
    double wait_ = 0;
    bool writable_ = false;
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace pcxapp
