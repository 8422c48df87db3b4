// Output files that appear whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "messages/failure.h"
#include "os/signals.h"

namespace pcxapp {

// How an output is made.
struct OutputOptions {
    // Synced to the disk, file and then folder, before Commit returns: for
    // record files, whose import is reported as written.
    bool durable = false;
    // The temporary needs a name that another opener can use.
    bool named = false;
};

// What the umask leaves of 0666: the mode of a new file.
mode_t NewFileMode();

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
    // A durable file written to its end: puts it on the disk now, ahead of
    // Commit, so that the sync can go while something else does. Nothing
    // may be written to it after. A failure is left for Commit to meet.
    void SyncAhead();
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
    bool synced_ = false;  // by SyncAhead
};

}  // namespace pcxapp
