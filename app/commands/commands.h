// The commands of pcximport, one file each, as main dispatches them.
#pragma once

#include "cli/options.h"

namespace pcxapp::commands {

extern const cli::Command Import;
extern const cli::Command Show;
extern const cli::Command Info;
extern const cli::Command Render;
extern const cli::Command Convert;
extern const cli::Command Repair;

// Noted by main before any command runs: standard output was closed when
// the program started, so nothing can be written to it.
void NoteStandardOutputClosed();

}  // namespace pcxapp::commands
