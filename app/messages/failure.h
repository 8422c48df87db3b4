// What went wrong, and the one way it is shown: a Failure names the file it
// concerns, says what happened and carries the host status, if there is one.
#pragma once

#include <string>

#include "hostcore/status.h"

namespace pcxapp {

// Why a command failed: the file it concerns, the text and the host status
// shown in the one-line error; 0 where no host status applies.
struct Failure {
    std::string file;
    std::string text;
    Status status = 0;
};

// The names messages give the standard streams: words, not quoted names.
inline constexpr const char* StandardInputName = "standard input";
inline constexpr const char* StandardOutputName = "standard output";

// A file name as messages show it: bare when it is plain, else in single
// quotes with every byte that is not printable written as $'\ooo' (the
// shell's own quoting), so that one message stays one line and no terminal
// control gets through.
std::string QuotedName(const std::string& name);

// The text of an errno value; a write past the process's file-size limit
// says so and gives the limit.
std::string ErrnoText(int error);
// The host's text of a status, made more precise where the process's own
// limits explain it.
std::string HostStatusText(Status status);
// "WHAT: the errno's text", with the host status closest to the errno.
Failure ErrnoFailure(const std::string& file, const std::string& what, int error, Status otherwise);

// The one line of a failure on standard error: `pcximport: FILE: TEXT
// (status 0xHHHH)`, without the status where there is none.
void PrintFailure(const Failure& failure);

}  // namespace pcxapp
