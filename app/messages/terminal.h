// The one progress line on standard error that every display draws: the
// import's, the PNG writer's and the batch's. It is drawn over itself and
// cleared before any other text goes to standard error, from whichever
// thread.
#pragma once

#include <string>

namespace pcxapp::terminal {

// Draws the line in place of the one shown.
void Draw(const std::string& text);
// Clears the line, if one is shown.
void Clear();
// A line of its own on standard error, below nothing: the progress line is
// cleared first.
void PrintLine(const std::string& text);

}  // namespace pcxapp::terminal
