// Every host call passes through Accounted (internal/state.h): it is
// counted, matched against the armed faults by EnterWatched and, when the log
// is on, recorded by Record afterwards. Only the counting is on the way of a
// call that no test watches.
#include <array>
#include <cstddef>
#include <cstdio>

#include "hostcore/status.h"
#include "state.h"

namespace hostcore::detail {
namespace {

using hosttest::Call;
using hosttest::Op;

// A fault fires at the call whose running count (of its op, or of all calls)
// reaches target.
struct Fault {
    bool anyOp;
    Op op;
    // An absolute count, not a distance: FailCall and FailNthCall add nth to the count at arming
    // time. With 5 ReadFile calls made, asking for the 2nd from now stores 7.
    std::uint64_t target;
    Status status;
};

struct Calls {
    std::vector<Fault> faults;
    std::vector<Call> fired;
    // Set as soon as a fault fires, whereas fired gains its entry only when Record runs for that
    // call.
    bool firedAny = false;
    bool logging = false;
    std::vector<Call> log;
    std::uint32_t misuses = 0;
    // Set by EnterWatched when it injects, so that Record can copy the call into fired.
    bool pendingFired = false;
};

// Constant-initialised: reaching it costs no guard, on every call.
constinit Calls callsState;
Calls& State() { return callsState; }

std::size_t Index(Op op) { return static_cast<std::size_t>(op); }

// Must follow a change to logging, pendingFired or the fault list, since watched is only a cached
// answer. pendingFired counts too: the last fault may already be erased while its call still has
// to reach Record.
void Rewatch() {
    const Calls& c = State();
    callCounters.watched = c.logging || c.pendingFired || !c.faults.empty();
}

}  // namespace

constinit CallCounters callCounters;

std::uint64_t TotalCalls() {
    std::uint64_t n = 0;
    for (const std::uint64_t c : callCounters.perOp) n += c;
    return n;
}

// The call must already be counted on entry: a fault armed with nth 1 has a target one above the
// old count, and the test is for equality. One call consumes at most one fault, the earliest armed
// that matches.
Status EnterWatched(Op op) {
    Calls& c = State();
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
        // A copy, because the erase below would invalidate a reference and f.status is still
        // needed after it.
        const Fault f = c.faults[i];
        const bool hit = f.anyOp ? TotalCalls() == f.target
                                 : f.op == op && callCounters.perOp[Index(op)] == f.target;
        if (!hit) continue;
        c.faults.erase(c.faults.begin() + static_cast<std::ptrdiff_t>(i));
        if (!hosttest::CanFail(op)) {  // used up without firing
            Rewatch();
            return 0;
        }
        c.firedAny = true;
        // No Rewatch here: watched has to stay on until Record has taken the failed call, and
        // Record then recomputes it.
        c.pendingFired = true;
        return f.status;
    }
    return 0;
}

// True for a call that has just been failed even with the log off, so that the entry point still
// goes on to call Record.
bool LoggingWatched() { return State().logging || State().pendingFired; }

void Record(Op op, std::initializer_list<std::uint64_t> args, const char* text, Status result,
            std::int64_t value) {
    Calls& c = State();
    Call call{op, std::vector<std::uint64_t>(args), text != nullptr ? text : "", result, value};
    if (c.pendingFired) {
        c.pendingFired = false;
        // Copied rather than moved, since the same call may also go into the log below.
        c.fired.push_back(call);
        Rewatch();
    }
    if (c.logging) c.log.push_back(std::move(call));
}

void NoteMisuse() { ++State().misuses; }
std::uint32_t MisuseCount() { return State().misuses; }

// Faults and counters are cleared together because targets are absolute counts, which mean nothing
// once counting restarts from 0.
void ResetCalls() {
    State() = Calls{};
    callCounters = CallCounters{};
}

}  // namespace hostcore::detail

namespace hosttest {

using hostcore::detail::callCounters;
using hostcore::detail::Rewatch;
using hostcore::detail::State;

const char* OpName(Op op) {
    // The order must match the Op enumerators. The array's length comes from Op::Count, so an
    // enumerator added without a name leaves a null pointer at the end, which ToString would turn
    // into a string.
    static constexpr std::array<const char*, static_cast<std::size_t>(Op::Count)> names = {
        "CreateTempFile", "CreateFile", "OpenFileRead", "OpenFileWrite", "CloseFile",
        "DeleteFile", "GetFileSize", "SeekFile", "ReadFile", "WriteFile",
        "AllocMem", "LockMem", "UnlockMem", "FreeMem", "FillMem", "CopyMem",
        "LoadString", "FormatString", "GetHook", "DisableThreadLibraryCalls", "LoaderModule",
        "WriteRecord", "EncodeBitmap"};
    const auto i = static_cast<std::size_t>(op);
    return i < names.size() ? names[i] : "?";
}

std::string ToString(const Call& call) {
    std::string out = OpName(call.op);
    out += '(';
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(call.args[i]);
    }
    out += ')';
    if (!call.text.empty()) out += " \"" + call.text + '"';
    // Room enough even for eight hex digits: 4 characters of arrow and spaces, 2 for 0x, 8 digits
    // and the terminator make 15.
    char status[16];
    std::snprintf(status, sizeof status, " -> 0x%04X", static_cast<unsigned>(call.result));
    out += status;
    if (call.value != 0) out += " = " + std::to_string(call.value);
    return out;
}

bool CanFail(Op op) {
    switch (op) {
        case Op::FillMem:
        case Op::CopyMem:
        case Op::LoadString:
        case Op::FormatString:
        case Op::DisableThreadLibraryCalls:
        case Op::LoaderModule:
        case Op::Count:
            return false;
        // An op added to the enum counts as able to fail unless it is listed above.
        default:
            return true;
    }
}

void FailCall(Op op, std::uint32_t nth, Status status) {
    auto& c = State();
    if (nth == 0 || op == Op::Count) return;
    c.faults.push_back({false, op, callCounters.perOp[static_cast<std::size_t>(op)] + nth,
                        status != 0 ? status : hostcore::StatusInjected});
    Rewatch();
}

void FailNthCall(std::uint32_t nth, Status status) {
    auto& c = State();
    if (nth == 0) return;
    c.faults.push_back(
        {true, Op::Count, hostcore::detail::TotalCalls() + nth, status != 0 ? status : hostcore::StatusInjected});
    Rewatch();
}

void ClearFaults() {
    State().faults.clear();
    State().fired.clear();
    State().firedAny = false;
    Rewatch();
}

bool FaultFired() { return State().firedAny; }
const std::vector<Call>& FiredCalls() { return State().fired; }

// Appends to what an earlier StartLog recorded; stopping and starting again does not empty the
// log, ResetCalls does.
void StartLog() {
    State().logging = true;
    Rewatch();
}
void StopLog() {
    State().logging = false;
    Rewatch();
}
// The live vector, which later logged calls can reallocate; LogOf returns copies instead.
const std::vector<Call>& Log() { return State().log; }

std::vector<Call> LogOf(Op op) {
    std::vector<Call> out;
    for (const Call& call : State().log)
        if (call.op == op) out.push_back(call);
    return out;
}

std::uint32_t CallCount() { return static_cast<std::uint32_t>(hostcore::detail::TotalCalls()); }
std::uint32_t CallCount(Op op) {
    if (op == Op::Count) return 0;
    return static_cast<std::uint32_t>(callCounters.perOp[static_cast<std::size_t>(op)]);
}

std::uint32_t Misuses() { return State().misuses; }

}  // namespace hosttest
