// A folder held open, and the folders and files below it reached without
// following a symbolic link: what a batch writes stays inside OUTDIR, even
// where a link inside it leads elsewhere.
#pragma once

#include <string>

#include "messages/failure.h"

namespace pcxapp {

class FolderBeneath {
public:
    FolderBeneath() = default;
    ~FolderBeneath();
    FolderBeneath(const FolderBeneath&) = delete;
    FolderBeneath& operator=(const FolderBeneath&) = delete;

    // The root as the user named it: a link there is followed.
    bool Open(const std::string& root, Failure* failure);
    const std::string& root() const { return root_; }

    // The folder of relative path folders ("a/b", "" for the root itself),
    // opened, each step without following a link, and made where make and
    // missing. A link, or a file that is not a folder, on the way is a
    // failure naming it. Returns the folder's descriptor or -1.
    int OpenFolder(const std::string& folders, bool make, Failure* failure) const;

    // Renames from (a path of ours) to relative path name below the root,
    // its folders reached as OpenFolder does; a link at name itself is
    // replaced, never followed.
    bool RenameInto(const std::string& from, const std::string& name, Failure* failure) const;

private:
    std::string root_;
    int fd_ = -1;
};

}  // namespace pcxapp
