#include "os/signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pcxapp {
namespace {


enum class UndoKind : int { Remove, CutBack, Child };
enum UndoState : int { SlotFree, SlotFilling, SlotArmed };

// One entry of the list the signal handler reads. The state is published
// last and cleared first, so the handler never acts on half an entry.
struct UndoEntry {
    std::atomic<int> state{SlotFree};
    pid_t owner = 0;
    UndoKind kind = UndoKind::Remove;
    int fd = -1;
    off_t size = 0;
    pid_t child = 0;
    char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::size_t UndoSlots = 64;
UndoEntry undoList[UndoSlots];

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
// Signals the program catches: those not ignored when it started (a signal
// ignored by whoever started us, as nohup does, stays ignored).
std::atomic<bool> caught[NSIG];
bool handlersInstalled = false;
void (*undoHook)() = nullptr;

void UndoAll() {
    if (undoHook != nullptr) undoHook();
    const pid_t self = ::getpid();
    // Children first: once they are gone nothing else writes to the files.
    for (UndoEntry& e : undoList) {
        if (e.state.load(std::memory_order_acquire) != SlotArmed || e.owner != self) continue;
        if (e.kind != UndoKind::Child) continue;
        (void)::kill(e.child, SIGKILL);
        while (::waitpid(e.child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (UndoEntry& e : undoList) {
        if (e.state.load(std::memory_order_acquire) != SlotArmed || e.owner != self) continue;
        if (e.kind != UndoKind::CutBack) continue;
        struct stat st {};
        if (::fstat(e.fd, &st) == 0 && st.st_size > e.size) (void)::ftruncate(e.fd, e.size);
    }
    for (UndoEntry& e : undoList) {
        if (e.state.load(std::memory_order_acquire) != SlotArmed || e.owner != self) continue;
        if (e.kind == UndoKind::Remove) (void)::unlink(e.path);
    }
}

extern "C" void OnStopSignal(int sig) {
    // A second signal during the clean-up ends the program at once.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigset_t all;
    sigemptyset(&all);
    for (const int s : StopSignals) {
        if (!caught[s].load(std::memory_order_relaxed)) continue;
        (void)::sigaction(s, &fallback, nullptr);
        sigaddset(&all, s);
    }
    (void)::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    UndoAll();
    (void)::raise(sig);
}

// The dispositions pushed over each signal's, last first.
constexpr int MaxPushes = 8;
// Initialised whole, so that the table is constant-initialised and stays
// in untouched zeroed memory: a constructor would fault in a page of it for
// every few signals at each start.
struct Pushed {
    struct sigaction saved[MaxPushes]{};
    int depth = 0;
    int lost = 0;  // pushes past MaxPushes: popped without a change
};
Pushed pushed[NSIG];

// The stop handler goes beneath whatever is pushed over the signal now, so
// that the last pop brings it back.
void InstallHandlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = static_cast<int>(SA_NODEFER | SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (const int s : StopSignals) sigaddset(&action.sa_mask, s);
    for (const int s : StopSignals) {
        Pushed& p = pushed[s];
        struct sigaction old {};
        if (p.depth > 0) {
            old = p.saved[0];
        } else if (::sigaction(s, nullptr, &old) != 0) {
            continue;
        }
        if (old.sa_handler == SIG_IGN) continue;
        caught[s].store(true);
        if (p.depth > 0) {
            p.saved[0] = action;
        } else {
            (void)::sigaction(s, &action, nullptr);
        }
    }
}

int ClaimSlot() {
    InstallHandlers();
    for (std::size_t i = 0; i < UndoSlots; ++i) {
        int expected = SlotFree;
        if (undoList[i].state.compare_exchange_strong(expected, SlotFilling)) return static_cast<int>(i);
    }
    return -1;  // more at once than ever happen: that one is not undone
}

void Arm(int slot) {
    undoList[slot].owner = ::getpid();
    undoList[slot].state.store(SlotArmed, std::memory_order_release);
}

}  // namespace

// ---- Undo -----------------------------------------------------------------------------

void Undo::RemoveFile(const std::string& path) {
    Drop();
    if (path.size() >= PATH_MAX) return;  // no such file can be made
    slot_ = ClaimSlot();
    if (slot_ < 0) return;
    UndoEntry& e = undoList[slot_];
    e.kind = UndoKind::Remove;
    std::memcpy(e.path, path.c_str(), path.size() + 1);
    Arm(slot_);
}

void Undo::CutBack(int fd, std::int64_t size) {
    Drop();
    slot_ = ClaimSlot();
    if (slot_ < 0) return;
    UndoEntry& e = undoList[slot_];
    e.kind = UndoKind::CutBack;
    e.fd = fd;
    e.size = static_cast<off_t>(size);
    Arm(slot_);
}

void Undo::EndChild(pid_t pid) {
    Drop();
    slot_ = ClaimSlot();
    if (slot_ < 0) return;
    UndoEntry& e = undoList[slot_];
    e.kind = UndoKind::Child;
    e.child = pid;
    Arm(slot_);
}

void Undo::Drop() {
    if (slot_ < 0) return;
    undoList[slot_].state.store(SlotFilling, std::memory_order_release);
    undoList[slot_].state.store(SlotFree, std::memory_order_release);
    slot_ = -1;
}

void SetUndoHook(void (*hook)()) { undoHook = hook; }

void RestoreSignalDefaults() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int s : StopSignals) {
        if (caught[s].load()) (void)::sigaction(s, &fallback, nullptr);
    }
}

void PushSignal(int signal, void (*handler)(int), bool overIgnored) {
    Pushed& p = pushed[signal];
    struct sigaction old {};
    (void)::sigaction(signal, nullptr, &old);
    if (p.depth == MaxPushes) {
        ++p.lost;
        return;
    }
    p.saved[p.depth++] = old;
    if (old.sa_handler == SIG_IGN && !overIgnored) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
}

void PopSignal(int signal) {
    Pushed& p = pushed[signal];
    if (p.lost > 0) {
        --p.lost;
        return;
    }
    if (p.depth == 0) return;
    (void)::sigaction(signal, &p.saved[--p.depth], nullptr);
}

PipeSignalIgnored::PipeSignalIgnored() { PushSignal(SIGPIPE, SIG_IGN, true); }
PipeSignalIgnored::~PipeSignalIgnored() { PopSignal(SIGPIPE); }

}  // namespace pcxapp
