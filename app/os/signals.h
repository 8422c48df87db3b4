// Signals: this file is the one owner of every signal disposition of the
// program. Whoever needs a signal handled otherwise for a while pushes the
// new disposition over the old and pops it back afterwards; beneath them
// all lies the undo list, which a stopping signal runs before it ends the
// program by the same signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace pcxapp {

// Something to undo should a signal stop the program: a file to remove, a
// file to cut back to its earlier size, a child process to end first. The
// list is kept consistent at every step and read by the signal handler, which
// then ends the program by the same signal; each entry belongs to the process
// that made it, so a forked child never undoes its parent's work. Dropping
// (or destroying) an Undo forgets it without doing it.
class Undo {
public:
    Undo() = default;
    ~Undo() { Drop(); }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    void RemoveFile(const std::string& path);
    void CutBack(int fd, std::int64_t size);
    void EndChild(pid_t pid);
    void Drop();

private:
    int slot_ = -1;
};

// For a forked child that does the work of its parent: the signals that the
// parent catches take their default action again.
void RestoreSignalDefaults();

// For tests of the clean-up a signal starts: called by the signal handler
// before it undoes anything, so it may only make async-signal-safe calls.
// Never set by the program itself.
void SetUndoHook(void (*hook)());

// A disposition over the one before, until popped. A signal that whoever
// started us ignored (as nohup does) stays ignored unless overIgnored; the
// push still counts, so every push has its pop. Pushes and pops are made by
// the main thread, last pushed first popped.
void PushSignal(int signal, void (*handler)(int), bool overIgnored = false);
void PopSignal(int signal);

// SIGPIPE ignored while it lives: a reader that went away (a closed pipe, a
// FIFO or socket closed at the other end) is a failed write of that output,
// reported as such, not a signal that ends the program.
class PipeSignalIgnored {
public:
    PipeSignalIgnored();
    ~PipeSignalIgnored();
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;
};

}  // namespace pcxapp
