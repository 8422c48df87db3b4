/*
 * Checks before any work that a command's output can be written, and turns the parsed arguments
 * into the effort, progress and message settings of a render. The checks fill a Failure or an
 * error text and return false; Failed prints a Failure and gives the exit status the command
 * returns. StandardOutputOpen reads a flag that NoteStandardOutputClosed sets, so that call has to
 * come before the command runs.
 */
#include "commands/common.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "commands/commands.h"
#include "os/output.h"
#include "os/paths.h"

namespace pcxapp::commands {
namespace {

bool standardOutputClosed = false;

bool EndsWithPng(const std::string& path) {
    return path.size() >= 4 && ::strcasecmp(path.c_str() + path.size() - 4, ".png") == 0;
}

// stat follows links, so a link to a device counts as the device. A path that does not exist gives
// false and goes on to the folder checks.
bool IsSpecialFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

void NoteStandardOutputClosed() { standardOutputClosed = true; }

int Failed(const Failure& failure) {
    PrintFailure(failure);
    return cli::ExitFailed;
}

bool StandardOutputOpen(Failure* failure) {
    if (!standardOutputClosed) return true;
    *failure = {StandardOutputName, "it is closed: there is nowhere to write the PNG", hostcore::StatusFileWrite};
    return false;
}

bool CheckOutput(const std::string& output, Failure* failure) {
    if (IsDirectory(output)) {
        *failure = {output, hostcore::HostText(hostcore::StatusFileIsDirectory), hostcore::StatusFileIsDirectory};
        return false;
    }
    if (IsSpecialFile(output)) return true;
    const std::string folder = FolderOf(output);
    if (!IsDirectory(folder)) {
        *failure = {output, "there is no folder " + QuotedName(folder) + " to write it in",
                    hostcore::StatusFileNotFound};
        return false;
    }
    // The folder's rights are tested, not the file's: an output is made under a new name beside
    // the target and renamed over it, which takes write and search rights on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *failure = {output, "cannot write in the folder " + QuotedName(folder) + ": " + std::strerror(errno),
                    hostcore::StatusFileAccess};
        return false;
    }
    // A name the file system cannot take would fail only once the output
    // is made, after all the work.
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // PATH_MAX counts the terminating null, so a path of exactly that many bytes is already too
    // long. pathconf gives -1 where it knows no limit, and the name's length is then not tested.
    if ((nameMax > 0 && BaseOf(output).size() > static_cast<std::size_t>(nameMax)) || output.size() >= PATH_MAX) {
        *failure = {output, "cannot write it: " + ErrnoText(ENAMETOOLONG) + "; nothing was done",
                    hostcore::StatusPathTooLong};
        return false;
    }
    return true;
}

bool PngOutputNamed(const std::string& output, std::string* error) {
    if (output == StandardStream || EndsWithPng(output) || IsSpecialFile(output) || IsDirectory(output)) {
        return true;  // a folder is reported as the output's problem
    }
    *error = QuotedName(output) + " does not end in .png: PNG is the one format written "
             "(- writes it to standard output)";
    return false;
}

static_assert(cli::MaxEffort == pngwriter::MaxEffort, "-O takes the writer's efforts");

// A negative effort means that none was given, so 0 remains an effort that can be asked for.
int EffortOf(const cli::Arguments& a) { return a.effort >= 0 ? a.effort : pngwriter::DefaultEffort; }

bool Chatty(const cli::Arguments& a) { return a.verbose || (!a.quiet && ::isatty(STDERR_FILENO) == 1); }

void NoteWritten(const cli::Arguments& a, const std::string& output) {
    if (!Chatty(a)) return;
    if (output == StandardStream) {
        PrintWritten(StandardOutputName);
        return;
    }
    struct stat st {};
    const bool file = ::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    PrintWritten(output, file ? static_cast<long long>(st.st_size) : -1);
}

RenderOptions OptionsFor(const cli::Arguments& a) {
    RenderOptions options;
    options.effort = EffortOf(a);
    // Narrower than Chatty: -v with standard error sent to a file shows the texts but sets no
    // progress line.
    if (!a.quiet && ::isatty(STDERR_FILENO) == 1) {
        options.progress = PngProgressLine(a.output == StandardStream ? StandardOutputName : QuotedName(a.output));
    }
    return options;
}

}  // namespace pcxapp::commands
