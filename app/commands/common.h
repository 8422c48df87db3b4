// What the commands check alike before any work.
#pragma once

#include <string>

#include "cli/options.h"
#include "messages/failure.h"
#include "pipeline/render.h"

namespace pcxapp::commands {

// "-" as an input is standard input, as an output standard output.
inline constexpr const char* StandardStream = "-";

// Prints the failure; ExitFailed.
int Failed(const Failure& failure);

// Standard output can take a PNG: it was open when the program started.
bool StandardOutputOpen(Failure* failure);

// What keeps an output from being written, found before any work: a folder
// in its place, a folder that is missing or not writable. A device or FIFO
// is written in place and needs none of that.
bool CheckOutput(const std::string& output, Failure* failure);

// A PNG output: `-` or a name ending in .png, since PNG is all that is
// written.
bool PngOutputNamed(const std::string& output, std::string* error);

// Whether the progress texts and the "wrote" lines are shown: with -v, or
// on a terminal unless --quiet. Errors are shown whatever this says.
bool Chatty(const cli::Arguments& a);
// Says that output was written, where Chatty: its size when it is a file.
void NoteWritten(const cli::Arguments& a, const std::string& output);

// How the PNG of a render or convert is written; the progress line shows on
// a terminal only.
// The effort -O or --fast asked for, else the writer's default.
int EffortOf(const cli::Arguments& a);
RenderOptions OptionsFor(const cli::Arguments& a);

}  // namespace pcxapp::commands
