// Linked into the test build of pcximport only: lets a test stop the program
// at a point it names, to race it or to signal it there.
//
// PCXIMPORT_TEST_NAMED=1 gives a fresh record file's temporary a name from
// the start.
// PCXIMPORT_TEST_PAUSE=POINT[:N] stops at the N-th (default first) call of
// that point of the import: the program writes "paused DETAIL" on standard
// error and waits for one byte on standard input before it goes on.
// ("forked" is the parent just after it forked the import child.)
// PCXIMPORT_TEST_PAUSE_UNDO=1 stops the signal handler in the same way
// ("paused undo") before it undoes anything.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages/failure.h"
#include "os/lock.h"
#include "os/output.h"
#include "os/paths.h"
#include "os/signals.h"
#include "os/temporary.h"
#include "pipeline/import.h"

namespace {

std::string pausePoint;
long pauseAt = 1;
long seen = 0;

void Hook(const char* point, const char* detail) {
    if (pausePoint != point || ++seen != pauseAt) return;
    std::fprintf(stderr, "paused %s\n", detail);
    std::fflush(stderr);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0) {
    }
}

// In the signal handler: write and read only.
void UndoPause() {
    static const char text[] = "paused undo\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0) {
    }
}

struct Installer {
    Installer();
} installer;

Installer::Installer() {
    if (const char* named = std::getenv("PCXIMPORT_TEST_NAMED"); named != nullptr && *named == '1') {
        pcxapp::SetNamedTemporaries(true);
    }
    if (const char* undo = std::getenv("PCXIMPORT_TEST_PAUSE_UNDO"); undo != nullptr && *undo == '1') {
        pcxapp::SetUndoHook(UndoPause);
    }
    const char* setting = std::getenv("PCXIMPORT_TEST_PAUSE");
    if (setting == nullptr || *setting == '\0') return;
    pausePoint = setting;
    if (const std::size_t colon = pausePoint.find(':'); colon != std::string::npos) {
        pauseAt = std::strtol(pausePoint.c_str() + colon + 1, nullptr, 10);
        pausePoint.resize(colon);
    }
    pcxapp::SetImportHook(Hook);
}

}  // namespace
