// The facts about paths and open files that the commands check before they
// write, and the one loop that writes a whole buffer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/failure.h"

namespace pcxapp {

// The folder of a path ("." for a bare name) and its last part.
std::string FolderOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Writes all of data, going on after a signal; false with errno set (EIO
// for a write that took nothing).
bool WriteAll(int fd, const void* data, std::size_t count);

// Opens an input without blocking and checks that it is a regular file.
bool CheckInput(const std::string& path, Failure* failure);
// Only that it can be opened for reading and is not a folder: for readers
// that take a pipe too.
bool CheckReadable(const std::string& path, Failure* failure);
// As CheckInput, keeping the descriptor open (-1 on a failure).
int OpenInput(const std::string& path, Failure* failure);
// "a FIFO", "a character device", ...: what a file that is not a regular
// one is, for messages.
const char* KindName(mode_t mode);

// Whether an open descriptor can be opened again through /proc/self/fd,
// and the name that does it: the very file, whatever has become of its
// name since.
bool CanReopenDescriptors();
std::string DescriptorPath(int fd);
// The folder of the temporary files ($TMPDIR, else /tmp), without a
// trailing slash, and whether it can take them.
std::string TemporaryFolder();
bool CheckTemporaryFolder(Failure* failure);
// The path with its symbolic links followed to the file they name, which
// may not exist yet.
std::string FollowLinks(const std::string& path);

// Whether two paths name the same existing file; two stats the same inode.
bool SameFile(const std::string& a, const std::string& b);
bool SameInode(const struct stat& a, const struct stat& b);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// The size of an existing file, or -1.
std::int64_t FileSize(const std::string& path);
// Syncs a file, then the folder that holds path.
bool SyncFileAndFolder(int fd, const std::string& path, int* error);

// Sleeps, going on after a signal.
void Pause(double seconds);

}  // namespace pcxapp
