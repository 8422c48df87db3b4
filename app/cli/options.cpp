/*
 * Defines the options as table entries and holds the one parser and the help texts that work from
 * those tables. Parse splits each argument into an option and its value, looks the option up in
 * the command's list and calls its take function, which checks the value and stores it in
 * Arguments. Whatever is not an option becomes an operand, in order. On an error the text goes
 * into the caller's string and parsing ends. The help functions read the same entries, so an
 * option's name, value and description are written once.
 */
#include "cli/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hostcore/hostcore.h"

namespace pcxapp::cli {
namespace {

constexpr unsigned long MaxJobs = 1024;
// Where an option's help begins on its line.
constexpr std::size_t HelpColumn = 26;

// Both -o and -d end up here, so a second output of either kind is refused, even one equal to the
// first. The folder flag picks which pair of fields is filled.
bool TakeOutput(const std::string& value, Arguments* out, bool folder, std::string* error) {
    if (out->outputGiven || out->folderGiven) {
        *error = "only one output may be given";
        return false;
    }
    if (value.empty()) {
        *error = "the output may not be empty";
        return false;
    }
    (folder ? out->folder : out->output) = value;
    (folder ? out->folderGiven : out->outputGiven) = true;
    return true;
}

// A whole number from 1 to most, without sign or leading zero.
bool Count(const std::string& value, unsigned long most, unsigned* n) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(value.c_str(), &end, 10);
    // strtoul would skip leading blanks and accept a sign, so the first character must be a digit
    // from 1 to 9; that also refuses 0 and "08". A tail as in "8x" leaves end before the
    // terminator. A number too large for the type comes back as the largest unsigned long, which
    // is above most. On failure *n keeps its old value.
    if (value.empty() || value[0] < '1' || value[0] > '9' || *end != '\0' || v > most) return false;
    *n = static_cast<unsigned>(v);
    return true;
}

}  // namespace

namespace options {

// The extern declarations in the header give these constants external linkage; without them a
// const at namespace scope would be private to this source file.
const Option Output{"output", 'o', "FILE",
                    "the output: RECORDS for import, the PNG for render and\n"
                    "convert (-: standard output)",
                    [](const std::string& v, Arguments* a, std::string* e) { return TakeOutput(v, a, false, e); }};
const Option OutputDir{"output-dir", 'd', "OUTDIR", "the folder of a batch's PNGs (made if missing)",
                       [](const std::string& v, Arguments* a, std::string* e) { return TakeOutput(v, a, true, e); }};
const Option Jobs{"jobs", 'j', "N", "N files at a time (default: one per CPU)",
                  [](const std::string& v, Arguments* a, std::string* e) {
                      // Count refuses 0, so a jobs field of 0 can only mean that the option was
                      // not given.
                      if (Count(v, MaxJobs, &a->jobs)) return true;
                      *e = "'" + v + "' is not a number of jobs (1 to " + std::to_string(MaxJobs) + ")";
                      return false;
                  }};
// The assignment is also the return value: it sets the flag and reports success in one expression.
// The other plain switches do the same.
const Option Recursive{"recursive", 'r', nullptr, "INPUTs that are folders: every *.pcx below them",
                       [](const std::string&, Arguments* a, std::string*) { return a->recursive = true; }};
const Option KeepGoing{"keep-going", 0, nullptr, "go past failed and refused files; exit 1 if there were any",
                       [](const std::string&, Arguments* a, std::string*) { return a->keepGoing = true; }};
const Option NoClobber{"no-clobber", 0, nullptr, "skip inputs whose PNG exists (resumes a batch)",
                       [](const std::string&, Arguments* a, std::string*) { return a->noClobber = true; }};
const Option FilesFrom{"files-from", 0, "LIST", "inputs from LIST, one a line (-: standard input)",
                       [](const std::string& v, Arguments* a, std::string* e) {
                           // Arguments has no separate "given" flag for the list, so an empty name
                           // would look the same as no option at all. The report and backup names
                           // are checked for the same reason.
                           if (v.empty()) {
                               *e = "the list of files may not be empty";
                               return false;
                           }
                           a->filesFrom = v;
                           return true;
                       }};
const Option Null{"null", '0', nullptr, "the names in LIST end with NUL bytes, not newlines\n(as xargs -0 reads them)",
                  [](const std::string&, Arguments* a, std::string*) { return a->nullSeparated = true; }};
const Option Report{"report", 0, "FILE",
                    "(convert -d) a JSON line for each input in FILE: input,\n"
                    "output, outcome, status, reason, bytes, time",
                    [](const std::string& v, Arguments* a, std::string* e) {
                        if (v.empty()) {
                            *e = "the report's file may not be empty";
                            return false;
                        }
                        a->report = v;
                        return true;
                    }};
const Option Json{"json", 0, nullptr, "(info) one JSON object a line for each file",
                  [](const std::string&, Arguments* a, std::string*) { return a->json = true; }};
const Option Append{"append", 0, nullptr, "(import) add every input to the end of RECORDS",
                    [](const std::string&, Arguments* a, std::string*) { return a->append = true; }};
const Option Picture{"picture", 0, "N", "(render) the picture to write, from 1 (default 1)",
                     [](const std::string& v, Arguments* a, std::string* e) {
                         if (Count(v, 65535, &a->picture)) return true;
                         *e = "'" + v + "' is not a picture number (1, 2, ...)";
                         return false;
                     }};
const Option Quiet{"quiet", 0, nullptr, "show nothing but errors, not even the live lines",
                   [](const std::string&, Arguments* a, std::string*) { return a->quiet = true; }};
const Option Verbose{"verbose", 'v', nullptr,
                     "show the progress texts and what was written even when\n"
                     "standard error is not a terminal",
                     [](const std::string&, Arguments* a, std::string*) { return a->verbose = true; }};
const Option Fast{"fast", 0, nullptr,
                  "(render, convert) -O 0: the PNG in one pass on one thread,\n"
                  "in the colour table's own depth: the least CPU time, but\n"
                  "files up to several times larger; on large pictures the\n"
                  "default is quicker by the clock, its deflate on several CPUs",
                  [](const std::string&, Arguments* a, std::string*) {
                      // This is the field that -O sets too, so the later of the two on the command
                      // line wins: "-O 3 --fast" gives 0.
                      a->effort = 0;
                      return true;
                  }};
const Option Effort{"effort", 'O', "N",
                    "(render, convert) how hard the PNG is made small, 0 to 4:\n"
                    "0 is --fast; 1 the fixed rules; 2 (the default) lets each\n"
                    "chunk of a large picture judge its filterings and tries the\n"
                    "palette orders; 3 and 4 try every filter, order and strategy\n"
                    "at zlib's closest search, at many times the CPU time",
                    [](const std::string& v, Arguments* a, std::string* e) {
                        // Exactly one digit is accepted, so "04" is refused although its value is
                        // in range. With MaxEffort at 4 the highest character let through is '4';
                        // a limit above 9 would need another test.
                        if (v.size() == 1 && v[0] >= '0' && v[0] <= '0' + MaxEffort) {
                            a->effort = v[0] - '0';
                            return true;
                        }
                        *e = "'" + v + "' is not an effort (0 to " + std::to_string(MaxEffort) + ")";
                        return false;
                    }};
const Option RasterLimit{"raster-limit", 0, "SIZE",
                         "largest temporary raster, in bytes (K, M or G may follow;\n"
                         "0: no limit); also set by PCX_HOST_RASTER_LIMIT",
                         [](const std::string& v, Arguments* a, std::string* e) {
                             if (!hostcore::ParseByteCount(v.c_str(), &a->limit)) {
                                 *e = "'" + v + "' is not a size (a byte count; K, M or G may follow)";
                                 return false;
                             }
                             // A limit of 0 is a real choice, no limit, and also the field's
                             // default, so this flag is what tells the two apart.
                             a->limitGiven = true;
                             return true;
                         }};
const Option Wait{"wait", 0, "SECONDS",
                  "how long import waits while another import writes to\n"
                  "RECORDS (default 5)",
                  [](const std::string& v, Arguments* a, std::string* e) {
                      char* end = nullptr;
                      const double seconds = std::strtod(v.c_str(), &end);
                      // strtod also reads signs, leading blanks, "inf" and "nan"; asking for a
                      // digit first keeps them out. So "0.5" is accepted but ".5" is not. A value
                      // such as "1e999" starts with a digit but overflows to infinity, which
                      // isfinite catches.
                      if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || !std::isfinite(seconds)) {
                          *e = "'" + v + "' is not a number of seconds";
                          return false;
                      }
                      a->wait = seconds;
                      return true;
                  }};
const Option Backup{"backup", 0, "FILE", "(repair) a copy of RECORDS as it was, made first",
                    [](const std::string& v, Arguments* a, std::string* e) {
                        if (v.empty()) {
                            *e = "the copy's name may not be empty";
                            return false;
                        }
                        a->backup = v;
                        return true;
                    }};
const Option Help{"help", 0, nullptr, "this help; COMMAND --help: that command's",
                  [](const std::string&, Arguments* a, std::string*) { return a->help = true; }};

}  // namespace options

bool Parse(const std::vector<std::string>& args, const std::vector<const Option*>& options, Arguments* out,
           std::string* error) {
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are both shorter than two characters and so count as
        // operands. After "--" everything does, even names that begin with a dash.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            out->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        const bool isLong = arg[1] == '-';
        const std::size_t eq = arg.find('=');
        // For "--jobs=4", eq is 6, so the name is the 4 characters from position 2, "jobs", and
        // the value is what follows the sign. Only the first '=' splits, so a value may contain
        // more of them. In the short form '=' has no meaning: "-o=x" gives the value "=x".
        const std::string name = isLong ? arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2) : "";
        const Option* option = nullptr;
        for (const Option* o : options) {
            // Long names must match in full; a shortened one is not recognised.
            if (isLong ? name == o->name : o->letter == arg[1]) option = o;
        }
        const bool hasValue = isLong ? eq != std::string::npos : arg.size() > 2;
        // Short switches cannot be joined: in "-rv" the "v" would be a value for -r, which takes
        // none, so the whole argument is reported as unknown.
        if (option == nullptr || (!isLong && hasValue && option->value == nullptr)) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        // "--output=" counts as having a value, an empty one. It does not draw in the next
        // argument; the option's take function decides whether empty is acceptable.
        std::string value = !hasValue ? "" : isLong ? arg.substr(eq + 1) : arg.substr(2);
        if (option->value != nullptr && !hasValue) {
            if (i + 1 >= args.size()) {
                *error = "option '" + arg + "' needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, which lets "-o -" work; it also
            // means "-o --quiet" names an output "--quiet". Advancing i keeps it from being read
            // again as an argument of its own.
            value = args[++i];
        } else if (option->value == nullptr && hasValue) {
            *error = "option '--" + name + "' takes no value";
            return false;
        }
        // Options take effect as they are read, so after a failure out still holds what the
        // earlier ones stored.
        if (!option->take(value, out, error)) return false;
    }
    // Tested after the loop so that the order of the two options makes no difference.
    if (out->quiet && out->verbose) {
        *error = "--quiet and --verbose (-v) cannot both be given";
        return false;
    }
    return true;
}

namespace {

std::string OptionLines(const std::vector<const Option*>& options) {
    std::string text;
    for (const Option* o : options) {
        std::string tag = "  ";
        if (o->letter != 0) tag += std::string("-") + o->letter + ", ";
        tag += std::string("--") + o->name;
        if (o->value != nullptr) tag += std::string(" ") + o->value;
        // Pads the tag to the help column but keeps at least one space after it. "  -d,
        // --output-dir OUTDIR" has 25 characters and just fits in 26; a longer tag would push its
        // first help line to the right of the others.
        tag.resize(std::max(tag.size() + 1, HelpColumn), ' ');
        std::string help = o->help;
        // Each line break is followed by an indent to the help column. The step of HelpColumn + 1
        // passes the break and the spaces just inserted, so the search goes on in the original
        // text.
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += HelpColumn + 1) {
            help.insert(at + 1, std::string(HelpColumn, ' '));
        }
        text += tag + help + "\n";
    }
    return text;
}

std::string UsageLines(const Command& c) {
    std::string text;
    for (const char* form : c.usage) text += std::string("  pcximport ") + c.name + " " + form + "\n";
    return text;
}

std::string About(const Command& c) {
    std::string name = c.name;
    // resize also cuts: a command name needs at most 8 characters to stay whole and keep a space
    // before its description. The 9 and the 10 below belong together, the 10 being the line break
    // plus the indent.
    name.resize(9, ' ');
    std::string about = c.about;
    for (std::size_t at = 0; (at = about.find('\n', at)) != std::string::npos; at += 10) {
        about.insert(at + 1, std::string(9, ' '));
    }
    return name + about + "\n";
}

}  // namespace

std::string ProgramHelp(const std::vector<const Command*>& commands) {
    using namespace options;
    // The order of the help; an option no command takes is left out.
    const Option* const order[] = {&Output, &OutputDir, &Jobs, &Recursive, &KeepGoing, &NoClobber, &FilesFrom,
                                   &Null, &Report, &Append, &Picture, &Quiet, &Verbose, &Fast, &Effort, &RasterLimit,
                                   &Wait, &Backup, &Json, &Help};
    std::string text = "usage:\n";
    for (const Command* c : commands) text += UsageLines(*c);
    std::vector<const Option*> all;
    // Options are compared by address, so a command's list must point at the shared constants, not
    // at copies. An option missing from order does not appear in this help, even if a command
    // takes it.
    for (const Option* o : order) {
        const bool taken = std::any_of(commands.begin(), commands.end(), [o](const Command* c) {
            return std::find(c->options.begin(), c->options.end(), o) != c->options.end();
        });
        if (taken) all.push_back(o);
    }
    text += "  pcximport --help | --version | COMMAND --help\n\n";
    for (const Command* c : commands) text += About(*c);
    text += "\n" + OptionLines(all);
    text += "  INPUT -                 import, convert and info read the PCX file from standard input\n";
    return text;
}

// Here the options come in the order of the command's own list, not in that of the program's help.
std::string CommandHelp(const Command& command) {
    return "usage:\n" + UsageLines(command) + "\n" + About(command) + "\n" + OptionLines(command.options);
}

int UsageError(const std::string& text) {
    std::fprintf(stderr, "pcximport: %s (see pcximport --help)\n", text.c_str());
    return ExitUsage;
}

}  // namespace pcxapp::cli
