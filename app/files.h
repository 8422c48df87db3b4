// Files of the application: outputs that appear whole or not at all, what is
// undone when a signal stops the program, and the facts about paths that the
// commands check before they write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "render.h"

namespace pcxapp {

// A file name as messages show it: bare when it is plain, else in single
// quotes with every byte that is not printable written as $'\ooo' (the
// shell's own quoting), so that one message stays one line and no terminal
// control gets through.
std::string QuotedName(const std::string& name);

// The text of an errno value; a write past the process's file-size limit
// says so and gives the limit.
std::string ErrnoText(int error);
// The host status closest to an errno value.
Status StatusOfErrno(int error, Status otherwise);
// The host's text of a status, made more precise where the process's own
// limits explain it.
std::string HostStatusText(Status status);

// Something to undo should a signal stop the program: a file to remove, a
// file to cut back to its earlier size, a child process to end first. The
// list is kept consistent at every step and read by the signal handler, which
// then ends the program by the same signal; each entry belongs to the process
// that made it, so a forked child never undoes its parent's work. Dropping
// (or destroying) an Undo forgets it without doing it.
class Undo {
public:
    Undo() = default;
    ~Undo() { Drop(); }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    void RemoveFile(const std::string& path);
    void CutBack(int fd, std::int64_t size);
    void EndChild(pid_t pid);
    void Drop();

private:
    int slot_ = -1;
};

// For a forked child that does the work of its parent: the signals that the
// parent catches take their default action again.
void RestoreSignalDefaults();

// For tests of the clean-up a signal starts: called by the signal handler
// before it undoes anything, so it may only make async-signal-safe calls.
// Never set by the program itself.
void SetUndoHook(void (*hook)());

// How an output is made.
struct OutputOptions {
    // Synced to the disk, file and then folder, before Commit returns: for
    // record files, whose import is reported as written.
    bool durable = false;
    // The temporary needs a name that another opener can use.
    bool named = false;
};

// The name of standard output as an output: written in place, like a device.
inline constexpr const char* StandardOutput = "-";

// An output file. A regular file (or nothing yet) is written under a
// temporary name beside its target and renamed over it by Commit, keeping
// the old file's mode; a symbolic link is followed to the file it names. A
// target that is not a regular file (a character device, a FIFO, a socket)
// is never replaced: it is opened in place at Create and gets the whole
// output at Commit; so is standard output, named "-". Dropped without a
// trace otherwise.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Create(const std::string& target, Failure* failure) { return Create(target, {}, failure); }
    bool Create(const std::string& target, const OutputOptions& options, Failure* failure);
    // The open stream, for those who write through it.
    std::FILE* stream();
    // The temporary's descriptor, open for reading and writing.
    int fd() const { return fd_; }
    // The temporary's name, for writers that open it themselves (options.named).
    const std::string& TemporaryPath() const { return temp_; }
    // Where the output goes: the target with its links followed.
    const std::string& Target() const { return target_; }
    bool InPlace() const { return device_ >= 0; }
    // noReplace: fail with EEXIST (in *error) rather than replace a file
    // that appeared meanwhile.
    bool Commit(Failure* failure) { return Commit(failure, false, nullptr); }
    bool Commit(Failure* failure, bool noReplace, int* error);
    void Discard();

private:
    bool CreateSpool(Failure* failure);
    bool FinishStream(Failure* failure);
    bool CopyToDevice(Failure* failure);
    bool LinkTemporary(Failure* failure);

    std::string given_;   // as the user named it, for messages
    std::string target_;  // links followed
    std::string folder_;  // where the temporary is made
    std::string temp_;    // the temporary's name; empty while it has none
    OutputOptions options_;
    int fd_ = -1;
    int device_ = -1;  // the target opened in place
    mode_t mode_ = 0;
    std::FILE* stream_ = nullptr;
    Undo removeTemp_;
    bool done_ = false;
};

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

private:
    std::string path_;
    std::string given_;
    double wait_ = 0;
    bool writable_ = false;
    int fd_ = -1;
};

// Opens an input without blocking and checks that it is a regular file.
bool CheckInput(const std::string& path, Failure* failure);
// The same, keeping the descriptor open (-1 on a failure).
int OpenInput(const std::string& path, Failure* failure);

// Whether an open descriptor can be opened again through /proc/self/fd,
// and the name that does it: the very file, whatever has become of its
// name since.
bool CanReopenDescriptors();
std::string DescriptorPath(int fd);
// The folder of the temporary files ($TMPDIR, else /tmp), and whether it can
// take them.
std::string TemporaryFolder();
bool CheckTemporaryFolder(Failure* failure);
// The path with its symbolic links followed to the file they name, which
// may not exist yet.
std::string FollowLinks(const std::string& path);

// Whether two paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// The size of an existing file, or -1.
std::int64_t FileSize(const std::string& path);
// Syncs a file, then the folder that holds path.
bool SyncFileAndFolder(int fd, const std::string& path, int* error);

// A temporary file of its own in $TMPDIR (else /tmp), removed when dropped
// or when a signal stops the program.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    bool Create(const char* suffix, Failure* failure);
    // In memory where the system allows (nothing made or removed on disk,
    // nothing left by a crash), else as Create. Only for files known to
    // stay small.
    bool CreateInMemory(const char* suffix, Failure* failure);
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // The name that opens this very file, whatever becomes of path() in a
    // folder that others write to.
    std::string HandlePath() const { return CanReopenDescriptors() ? DescriptorPath(fd_) : path_; }

private:
    std::string path_;
    int fd_ = -1;
    Undo remove_;
};

}  // namespace pcxapp
