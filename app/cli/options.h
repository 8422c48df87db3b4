// The command line: each command has one table of the options it takes, and
// one parser reads every command's arguments from its table. The help, each
// command's own help and the man-page check are made from the same tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcxapp::cli {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
// The highest -O: pngwriter::MaxEffort, checked where both are seen.
constexpr int MaxEffort = 4;

// The options of one command and its operands, in order.
struct Arguments {
    std::string output;
    bool outputGiven = false;
    std::string folder;  // -d
    bool folderGiven = false;
    bool append = false;
    bool quiet = false;
    bool verbose = false;
    int effort = -1;  // -O N, --fast: 0; below 0: not given
    bool limitGiven = false;
    std::uint64_t limit = 0;
    unsigned picture = 1;
    unsigned jobs = 0;  // 0: one per CPU
    bool keepGoing = false;
    bool recursive = false;
    bool noClobber = false;
    std::string filesFrom;
    bool nullSeparated = false;  // -0: the list's names end with NUL bytes
    std::string report;          // --report: convert -d's JSON lines
    bool json = false;           // info --json
    double wait = -1;  // seconds; below 0: not given
    std::string backup;
    bool help = false;
    std::vector<std::string> operands;
};

struct Option {
    const char* name;   // the long name, without its dashes
    char letter;        // the short one, or 0
    const char* value;  // the value's name in the help; null for an option without one
    const char* help;   // its line in the help; a '\n' starts another
    // Takes the value in; false with the error's text.
    bool (*take)(const std::string& value, Arguments* out, std::string* error);
};

// A command: its name, its usage lines (after "pcximport NAME "), what it
// does, its options, and the function that runs it.
struct Command {
    const char* name;
    std::vector<const char*> usage;
    const char* about;
    std::vector<const Option*> options;
    int (*run)(const Arguments& arguments);
};

// Every option, each defined once; commands list those they take.
namespace options {
extern const Option Output, OutputDir, Append, KeepGoing, Quiet, Verbose, Fast, Effort, RasterLimit, Wait, Picture, Jobs,
    Recursive, NoClobber, FilesFrom, Null, Report, Json, Backup, Help;
}

// Parses what follows the command name: --name, --name=VALUE, --name VALUE,
// -x, -xVALUE, -x VALUE; "--" ends the options; "-" alone is an operand.
bool Parse(const std::vector<std::string>& args, const std::vector<const Option*>& options, Arguments* out,
           std::string* error);

// The help of the program (every command) and of one command.
std::string ProgramHelp(const std::vector<const Command*>& commands);
std::string CommandHelp(const Command& command);

// "pcximport: TEXT (see pcximport --help)" on standard error; ExitUsage.
int UsageError(const std::string& text);

}  // namespace pcxapp::cli
