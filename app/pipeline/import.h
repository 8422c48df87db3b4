// Importing PCX files into a record file through the filter module.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"
#include "messages/failure.h"

namespace pcxapp {

using ImportFunction = Status (*)(const char* outputPath, std::uint32_t flags,
                                  HostModule messageModule, std::uint32_t unread,
                                  const char* inputPath);

struct Filter {
    HostModule module = 0;
    ImportFunction import = nullptr;
};

// Environment variable naming the filter library. Without it the filter is
// looked for next to the program (the build tree), then in the plugin folder,
// given relative to the program's folder, where an installed program has it.
inline constexpr const char* FilterPathVariable = "PCX_FILTER_PATH";
inline constexpr const char* FilterFileName = "libpcxfilter.so";
#ifndef PCXIMPORT_FILTER_FOLDER
#define PCXIMPORT_FILTER_FOLDER "../lib/pcximport"
#endif
inline constexpr const char* InstalledFilterFolder = PCXIMPORT_FILTER_FOLDER;

// Where the filter is loaded from: the rules above.
std::string FilterPath();

bool LoadFilter(Filter* filter, Failure* failure);

// How long an import waits for another one that holds the record file.
inline constexpr double DefaultLockWait = 5.0;

struct ImportRequest {
    std::vector<std::string> inputs;
    std::string output;
    // The inputs as messages name them, where that is not their path (a
    // copy of standard input); empty: their paths.
    std::vector<std::string> shownNames;
    bool append = false;  // else the first import starts the file afresh
    bool quiet = false;
    double lockWait = DefaultLockWait;  // seconds
    // The output is a temporary file of the caller's own, that nobody else
    // opens and that need not survive a power cut: written straight, not
    // locked, not synced.
    bool privateOutput = false;
    // A private output the caller has open already (a file in memory): the
    // filter is handed this very file under output's name, which is never
    // opened or looked up.
    int outputFd = -1;
    // Each import runs in a child process, so that a signal or a crash can
    // stop it at any point and still leave the record file as it was; false
    // runs it here, for tests that watch the host's calls.
    bool inChild = true;
    // An input whose header declares a raster of at most this many bytes
    // has its raster kept in memory (0: as the host is set already).
    std::uint64_t memoryRaster = 0;
};

// Imports each input in turn and stops at the first failure. A failed import
// leaves the record file as it was before it: a file that this call created
// is removed, an appended one cut back to its earlier size, and a file that
// was to be started afresh keeps its old contents. The record file is locked
// against other imports throughout, and synced to the disk before success is
// reported.
bool ImportAll(const Filter& filter, const ImportRequest& request, Failure* failure);

// For tests of what a race or a signal would do: called at named points of
// an import ("record-temporary" with the temporary's name, once it exists and
// before the filter uses it; "progress" with each progress text, in the
// process that runs the filter). Never set by the program itself.
using ImportHook = void (*)(const char* point, const char* detail);
void SetImportHook(ImportHook hook);
// Gives a fresh record file's temporary a name from the start, as where the
// file system cannot make a nameless one, so that a test can race for it.
void SetNamedTemporaries(bool named);

// What a file that is not a record file looks like ("a PNG file", "a text
// file", "a PCX file"), for messages; empty when it looks like nothing known.
std::string LooksLike(const std::string& path);

// The one line of a failed import's status: the text the filter showed for a
// reported failure, the host's own text for any other.
std::string StatusText(Status status, const std::string& shown);

}  // namespace pcxapp
