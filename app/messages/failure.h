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
// A name as every message shows it, the progress lines and the error line
// alike: the standard streams in words, any other file as QuotedName.
std::string ShownName(const std::string& name);

// "FIRST: SECOND", without the full stop that ends a host's text.
std::string JoinTexts(const std::string& first, const std::string& second);

// The text of an errno value; a write past the process's file-size limit
// says so and gives the limit.
std::string ErrnoText(int error);
// The host's text of a status, made more precise where the process's own
// limits explain it.
std::string HostStatusText(Status status);
// "WHAT: the errno's text", with the host status closest to the errno.
Failure ErrnoFailure(const std::string& file, const std::string& what, int error, Status otherwise);

// ---- The conditions every command words alike ---------------------------------

// What keeps a file from being opened for reading, from the errno: a missing
// file and a folder in the host's words, anything else as "cannot open it".
Failure OpenFailure(const std::string& file, int error);
// A file that is not a regular one; kind is "a FIFO", "a character device", ...
Failure NotRegularFailure(const std::string& file, const char* kind);
// Standard input among the inputs of a batch, or in its list.
inline constexpr const char* StandardInputInBatchText = "standard input (-) converts with -o, not -d";
// A PCX file given where a record file is read (show, render).
inline constexpr const char* PcxNotRecordsText = "a PCX file, not a record file (pcximport info describes it)";

// The text as a message shows it: without the full stop a host's text ends
// with, so that every line ends alike.
std::string ShownText(const std::string& text);

// "pcximport: wrote NAME (N bytes)" on standard error, without the size
// where it is not known (bytes < 0): what a command says of an output it
// finished, where it says anything.
void PrintWritten(const std::string& file, long long bytes = -1);

// The one line of a failure on standard error: `pcximport: FILE: TEXT
// (status 0xHHHH)`, without the status where there is none and without the
// full stop of a host's text.
void PrintFailure(const Failure& failure);

}  // namespace pcxapp
