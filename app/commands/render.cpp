// pcximport render: a picture of a record file as PNG.
#include "commands/commands.h"
#include "commands/common.h"
#include "messages/terminal.h"
#include "os/journal.h"
#include "os/output.h"
#include "os/paths.h"
#include "pipeline/info.h"
#include "pipeline/render.h"

namespace pcxapp::commands {
namespace {

// The usage errors come first, then the checks of the output, then the record file, so a wrong
// call is reported before recovery touches anything.
int Run(const cli::Arguments& a) {
    using cli::UsageError;
    std::string error;
    if (!a.outputGiven) return UsageError("render needs -o OUT.png");
    if (a.operands.size() != 1) return UsageError("render needs one RECORDS file");
    // Compares the files themselves, not their names, so a link to the record file is caught too.
    // An output that does not exist yet is never the same.
    if (SameFile(a.operands[0], a.output)) {
        return UsageError(QuotedName(a.output) + " is both the record file and the PNG; nothing was written");
    }
    if (!PngOutputNamed(a.output, &error)) return UsageError(error);
    Failure failure;
    // Standard output has no folder to check; all that matters there is whether it was open at the
    // start.
    if (a.output == StandardOutput ? !StandardOutputOpen(&failure) : !CheckOutput(a.output, &failure)) {
        return Failed(failure);
    }
    if (!CheckReadable(a.operands[0], &failure)) return Failed(failure);
    Recovery recovery;
    // Comes before RenderPicture, which is to read the record file as recovery leaves it.
    if (!RecoverBeforeReading(a.operands[0], a.operands[0], 0, &recovery, &failure)) return Failed(failure);
    if (!recovery.note.empty()) terminal::PrintLine("pcximport: " + recovery.note);
    // The failure may be about the output or about the record file. The file it names tells which,
    // and the text is replaced only for the record file.
    if (!RenderPicture(a.operands[0], a.picture, a.output, &failure, OptionsFor(a))) {
        // A PCX file is named as show names it.
        if (failure.file == a.operands[0] && LooksLikePcx(a.operands[0])) failure.text = PcxNotRecordsText;
        return Failed(failure);
    }
    NoteWritten(a, a.output);
    return cli::ExitOk;
}

}  // namespace

using namespace cli::options;

const cli::Command Render{
    "render",
    {"[--fast] [-O N] [--quiet | -v] [--picture N] -o OUT.png RECORDS"},
    "writes picture N (from 1; default 1) of a record file as PNG: in the\n"
    "least bit depth that holds the colours it uses, grey where they are\n"
    "all grey, a filter chosen for each row, deflate on several threads.",
    {&Output, &Picture, &Fast, &Effort, &Quiet, &Verbose, &Help},
    Run,
};

}  // namespace pcxapp::commands
