// pcximport info: what a PCX file is and what the filter makes of it.
#include <vector>

#include "commands/commands.h"
#include "commands/common.h"
#include "os/temporary.h"
#include "pipeline/info.h"

namespace pcxapp::commands {
namespace {

// The filter is loaded before standard input is read, so a filter that cannot be loaded ends the
// command without consuming the stream.
int Run(const cli::Arguments& a) {
    if (a.operands.empty()) return cli::UsageError("info needs at least one FILE.pcx");
    Failure failure;
    Filter filter;
    if (!LoadFilter(&filter, &failure)) return Failed(failure);
    // "-" is standard input, read once into a private copy.
    std::vector<std::string> inputs = a.operands;
    std::vector<std::string> shown;
    TemporaryFile spool;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] != StandardStream) continue;
        // A path already set means that an earlier "-" was spooled: a repeated one shares that
        // copy, since the stream is at its end by then.
        if (spool.path().empty() && !SpoolStandardInput(&spool, &failure)) return Failed(failure);
        // Copied before the first replacement, so messages can keep the names as given: for "a.pcx
        // -" shown holds both, while inputs[1] becomes the spool's path. Without a "-" it stays
        // empty.
        if (shown.empty()) shown = inputs;
        inputs[i] = spool.HandlePath();
    }
    return PrintInfo(filter, inputs, shown, a.json) ? cli::ExitOk : cli::ExitFailed;
}

}  // namespace

const cli::Command Info{
    "info",
    {"[--json] FILE.pcx..."},
    "prints the header of each PCX file and the filter's verdict on it, found\n"
    "by importing it: accepted, with its layout and colours, or refused, with\n"
    "the status and the reason (key=value lines, a blank line between files;\n"
    "with --json one JSON object a line); exit status 1 only for a file that\n"
    "cannot be read.",
    {&cli::options::Json, &cli::options::Help},
    Run,
};

}  // namespace pcxapp::commands
