// pcximport: imports PCX files into record files, lists their records and
// renders their pictures as PNG.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "commands/commands.h"

namespace {

using namespace pcxapp;

const std::vector<const cli::Command*> Commands = {
    &commands::Import, &commands::Show, &commands::Info, &commands::Render, &commands::Convert, &commands::Repair,
};

constexpr const char* Environment =
    "\n"
    "The filter is loaded from the path in PCX_FILTER_PATH, else from libpcxfilter.so\n"
    "next to the program, else from " PCXIMPORT_FILTER_FOLDER "/ from the program's folder.\n"
    "Large pictures are encoded on up to four threads besides the\n"
    "main one; PCX_HOST_ENCODER_WORKERS sets how many (0: none). A large PNG is\n"
    "deflated on up to eight threads besides the main one; PCX_PNG_WORKERS sets how many.\n"
    "Exit status: 0 success, 1 a failed, refused or unreadable file, 2 usage.\n";

}  // namespace

int main(int argc, char** argv) {
    // A closed standard stream would be taken by the next file opened here,
    // and what is meant for it would go into that file: each is held open
    // on the null device instead, and a closed standard output noted.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) commands::NoteStandardOutputClosed();
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return cli::ExitFailed;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return cli::UsageError("no command given");
    const std::string name = args[0];
    args.erase(args.begin());
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs((cli::ProgramHelp(Commands) + Environment).c_str(), stdout);
        return cli::ExitOk;
    }
    if (name == "--version") {
        std::printf("pcximport %s\n", PCXIMPORT_VERSION);
        return cli::ExitOk;
    }
    for (const cli::Command* command : Commands) {
        if (name != command->name) continue;
        cli::Arguments arguments;
        std::string error;
        if (!cli::Parse(args, command->options, &arguments, &error)) return cli::UsageError(error);
        if (arguments.help) {
            std::fputs(cli::CommandHelp(*command).c_str(), stdout);
            return cli::ExitOk;
        }
        return command->run(arguments);
    }
    return cli::UsageError("unknown command '" + name + "'");
}
