// What the parts of the core library share among themselves: call
// accounting (counts, faults, the log) and the file and block tables that the
// test controls inspect. The library serves one import at a time on one
// thread, so none of this is guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "host/host.h"
#include "hostcore/testing.h"

// Not exported: the library's parts only.
#pragma GCC visibility push(hidden)
namespace hostcore::detail {

// ---- Call accounting (testing/calls.cpp) ------------------------------------

// What every host call touches. Constant-initialised, so reading it needs no
// guard; watched is the one branch a call takes when no test control is set.
struct CallCounters {
    std::uint64_t perOp[static_cast<std::size_t>(hosttest::Op::Count)] = {};
    bool watched = false;  // a fault is armed, the log is on, or a fired call awaits its record
};
extern constinit CallCounters callCounters;

// The status an armed fault injects into a call of op just counted, or 0
// (always 0 for an op that cannot fail).
Status EnterWatched(hosttest::Op op);
// Whether the call just made is to be recorded.
bool LoggingWatched();

// Only the op's own count: the total is their sum, wanted only by tests.
inline void Count(hosttest::Op op) { ++callCounters.perOp[static_cast<std::size_t>(op)]; }
std::uint64_t TotalCalls();
inline bool Watched() { return __builtin_expect(callCounters.watched, false); }

void Record(hosttest::Op op, std::initializer_list<std::uint64_t> args, const char* text,
            Status result, std::int64_t value = 0);

// What a call's body returns when the log shows a value beside the status
// (an address given or not, a length, a handle).
struct WithValue {
    Status status = 0;
    std::int64_t value = 0;
};

// A pointer argument is logged as whether it was given.
template <typename T>
constexpr std::uint64_t LogArg(T v) {
    if constexpr (std::is_pointer_v<T>)
        return v != nullptr ? 1 : 0;
    else
        return static_cast<std::uint64_t>(v);
}

// One host call of op: counted; a fault a test armed for it is its status
// and the body does not run; else the body's status (a Status, or a
// WithValue). When the log is on, or a fault fired, the call is recorded with
// text and args as they were when it was made.
template <typename Body, typename... Args>
[[gnu::always_inline]] inline Status Accounted(hosttest::Op op, const char* text, Body&& body,
                                               Args... args) {
    Count(op);
    Status s = Watched() ? EnterWatched(op) : 0;
    std::int64_t value = 0;
    if (s == 0) {
        if constexpr (std::is_same_v<decltype(body()), WithValue>) {
            const WithValue out = body();
            s = out.status;
            value = out.value;
        } else {
            s = body();
        }
    }
    if (Watched() && LoggingWatched()) Record(op, {LogArg(args)...}, text, s, value);
    return s;
}

// The lean path of a call that the decoder makes for every row: when no test
// watches, lean does the whole call and succeeds, or changes nothing and
// declines. True when it did the call, which is then counted like any other;
// else the call is to be made as Accounted makes it.
template <typename Lean>
[[gnu::always_inline]] inline bool DoneLean(hosttest::Op op, Lean&& lean) {
    if (Watched() || !lean()) return false;
    Count(op);
    return true;
}

void NoteMisuse();
std::uint32_t MisuseCount();
void ResetCalls();

// ---- Files (services/file_table.cpp) ----------------------------------------

std::uint32_t OpenFileCount();
std::uint32_t TempFilesLeft();
// Closes every open file and deletes the temporary files this process made.
void ResetFiles();
bool FileIsOpen(HostFile file);
// Puts pending writes on disk, so that a failure among them is reported now.
Status FlushFile(HostFile file);

// ---- Blocks (services/memory.cpp) -------------------------------------------

std::uint32_t LiveBlockCount();
std::uint32_t LiveBlockCount(std::uint16_t tag);
std::uint32_t LockedBlockCount();
void ResetBlocks();
// The encoder's table blocks come back through these.
Status FreeBlockQuietly(HostMem handle);

// ---- Hooks, modules, progress (services/texts.cpp, modules.cpp, progress.cpp)

void ResetHook();
void ResetProgress();
// The string table of a loaded or registered module; null for module 0, an
// unknown module, or one without texts.
const HostStringTable* ModuleTable(HostModule module);

// ---- Scripted encoder (testing/scripted.cpp) --------------------------------

void ResetEncoderScript();
// Whether a test has set a script; while it has, ScriptedEncode answers
// HostEncodeBitmap in place of the real encoder.
bool EncoderScripted();
Status ScriptedEncode(HostFile raster, HostFile output, std::uint32_t reserved,
                      std::uint16_t width, std::uint16_t height, std::uint16_t planes,
                      std::uint16_t sampleBits, std::uint16_t planeCount,
                      std::uint16_t colorKind, std::uint16_t* segmentCount,
                      HostMem* colorTable, HostMem* patternTable, std::uint16_t* colorCount,
                      std::uint16_t* patternCount, std::uint16_t layout);
// Back to the automatic worker count (encoder/workers.cpp).
void ResetEncoderWorkers();
// Frees the memory the encoder keeps from one import to the next.
void ReleaseEncoderBuffers();

}  // namespace hostcore::detail
#pragma GCC visibility pop
