// Temporary files and folders of the program's own, and the copy of
// standard input that the filter reads by name.
#pragma once

#include <string>

#include "messages/failure.h"
#include "os/paths.h"
#include "os/signals.h"

namespace pcxapp {

// Eight random letters and digits, for fresh names.
std::string RandomPart();
// A name for a temporary beside base in folder: base.tmp-RANDOM, or a short
// name of its own where that would be longer than a file name may be.
std::string TemporaryName(const std::string& folder, const std::string& base);
// Creates a new file under a fresh name in folder (beside base, else
// prefix RANDOM suffix), open for reading and writing, mode 0600; undo
// removes it on a signal. -1 with *error on a failure.
int CreateNamed(const std::string& folder, const std::string& base, const std::string& prefix,
                const std::string& suffix, Undo* undo, std::string* name, int* error);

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

// Standard input as an input: the filter reads by path and seeks, so it is
// copied to a private temporary file first.
bool SpoolStandardInput(TemporaryFile* spool, Failure* failure);

// A private folder parent/.pcximport-batch-PID-RANDOM, named for the
// process that owns it; empty on a failure.
std::string MakePrivateFolder(const std::string& parent, Failure* failure);
// Removes the private folders in parent whose owning process is gone (a
// batch killed before it could clean up); returns how many.
unsigned ReclaimPrivateFolders(const std::string& parent);
// Removes a folder of ours and whatever was left in it.
void RemoveTree(const std::string& path);

}  // namespace pcxapp
