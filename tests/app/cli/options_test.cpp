// The one parser of every command's options, and the help made from the
// same tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "commands/commands.h"

namespace {

using pcxapp::cli::Arguments;
using pcxapp::cli::Option;
namespace options = pcxapp::cli::options;

// Runs the option parser on a small table of options, then checks the help texts against the
// tables of the real commands. What Parse accepts depends on the table it is given, so an option
// left out of this one is unknown here even if a command takes it. Successful parses are judged by
// the fields of Arguments, failed ones by the exact error text.
const std::vector<const Option*> Table = {&options::Output, &options::OutputDir, &options::Jobs,
                                          &options::Recursive, &options::Quiet, &options::Wait};

bool Parse(const std::vector<std::string>& args, Arguments* out, std::string* error) {
    return pcxapp::cli::Parse(args, Table, out, error);
}

TEST(Parse, EverySpellingOfAnOption) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", "x"}, {"-ox"}, {"--output", "x"}, {"--output=x"}}) {
        // Fresh for each spelling, so that a value left by an earlier one cannot satisfy the
        // checks.
        Arguments a;
        std::string error;
        ASSERT_TRUE(Parse(args, &a, &error)) << args[0] << ": " << error;
        EXPECT_TRUE(a.outputGiven);
        EXPECT_EQ(a.output, "x");
        EXPECT_TRUE(a.operands.empty());
    }
    Arguments a;
    std::string error;
    // Operands may stand between options, and a lone "-" is an operand. "--" ends the options and
    // is itself dropped, so the "-o" and "--quiet" after it become operands and no output counts
    // as given.
    ASSERT_TRUE(Parse({"-r", "in", "-j", "3", "--quiet", "--wait=0.5", "-", "--", "-o", "--quiet"}, &a, &error));
    EXPECT_TRUE(a.recursive);
    EXPECT_TRUE(a.quiet);
    EXPECT_EQ(a.jobs, 3u);
    // 0.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(a.wait, 0.5);
    EXPECT_FALSE(a.outputGiven);
    EXPECT_EQ(a.operands, (std::vector<std::string>{"in", "-", "-o", "--quiet"}));
}

TEST(Parse, ErrorsNameWhatWasWrong) {
    // "-rq" fails although -r and -q may each be given: letters are not bundled. -o and -d exclude
    // each other, 0 and 1025 lie just outside the range of jobs, and "-1" after --wait is taken as
    // its value despite the dash, so the error concerns the number.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--append"}, "unknown option '--append'"},  // not in this table
        {{"-x"}, "unknown option '-x'"},
        {{"-rq"}, "unknown option '-rq'"},
        {{"-o"}, "option '-o' needs a value"},
        {{"--quiet=yes"}, "option '--quiet' takes no value"},
        {{"-o", "a", "-d", "b"}, "only one output may be given"},
        {{"--output="}, "the output may not be empty"},
        {{"-j", "0"}, "'0' is not a number of jobs (1 to 1024)"},
        {{"-j", "1025"}, "'1025' is not a number of jobs (1 to 1024)"},
        {{"--wait", "-1"}, "'-1' is not a number of seconds"},
    };
    for (const auto& [args, expected] : cases) {
        Arguments a;
        std::string error;
        EXPECT_FALSE(Parse(args, &a, &error)) << args[0];
        // The whole message is compared, so a change of wording in the parser needs the same
        // change in the cases above.
        EXPECT_EQ(error, expected);
    }
}

// Every option a command takes is in its help and in the program's, with
// both its spellings.
TEST(Help, ListsEveryOptionOfEveryCommand) {
    namespace commands = pcxapp::commands;
    // Listed by hand: a new command is checked only once it is added here.
    const std::vector<const pcxapp::cli::Command*> all = {&commands::Import, &commands::Show, &commands::Info,
                                                          &commands::Render, &commands::Convert};
    const std::string program = pcxapp::cli::ProgramHelp(all);
    for (const pcxapp::cli::Command* command : all) {
        const std::string help = pcxapp::cli::CommandHelp(*command);
        EXPECT_NE(help.find(std::string("pcximport ") + command->name + " "), std::string::npos);
        for (const Option* o : command->options) {
            const std::string name = std::string("--") + o->name;
            EXPECT_NE(help.find(name), std::string::npos) << command->name << " " << name;
            EXPECT_NE(program.find(name), std::string::npos) << name;
            // An option whose letter is 0 has only its long name. For the others the command's
            // help must show both together, in the form "-o, --output".
            if (o->letter != 0) {
                const std::string both = std::string("-") + o->letter + ", " + name;
                EXPECT_NE(help.find(both), std::string::npos) << command->name << " " << both;
            }
        }
    }
}

}  // namespace
