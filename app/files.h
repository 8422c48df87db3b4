// Files of the application: outputs that appear whole or not at all, and the
// facts about paths that the commands check before they write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "render.h"

namespace pcxapp {

// A file written under a temporary name beside its target and renamed over
// it by Commit; dropped without a trace otherwise. Where the target is a
// symbolic link, the file it names is replaced.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Create(const std::string& target, Failure* failure);
    // The open stream, for those who write through it.
    std::FILE* stream() const { return stream_; }
    // The temporary name, for writers that open the file themselves; closes
    // the stream first.
    const std::string& TemporaryPath();
    bool Commit(Failure* failure);

private:
    std::string target_;
    std::string temp_;
    std::FILE* stream_ = nullptr;
    bool done_ = false;
};

// Whether two paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// The size of an existing file, or -1.
std::int64_t FileSize(const std::string& path);

// A temporary file of its own in $TMPDIR (else /tmp), removed when dropped.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    bool Create(const char* suffix, Failure* failure);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace pcxapp
