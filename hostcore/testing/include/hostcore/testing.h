// Test controls over the core library: fail any host call, read the log of
// calls, count what was left open, script the bitmap encoder, capture what
// the display hook shows. For tests only; the library itself is the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostcore/status.h"

namespace hosttest {

enum class Op : std::uint8_t {
    CreateTempFile, CreateFile, OpenFileRead, OpenFileWrite, CloseFile, DeleteFile,
    GetFileSize, SeekFile, ReadFile, WriteFile,
    AllocMem, LockMem, UnlockMem, FreeMem, FillMem, CopyMem,
    LoadString, FormatString, GetHook, DisableThreadLibraryCalls, LoaderModule,
    WriteRecord, EncodeBitmap,
    Count
};
const char* OpName(Op op);

// One host call as the filter made it. args holds the integer arguments in
// order (handles, sizes, offsets, codes; pointers as 0 or 1 for null or not,
// except EncodeBitmap's arguments 11 and 13, logged as the colour table
// handle and colour count they bring in); text holds a string argument (a
// path, a prefix, a format), if any.
struct Call {
    Op op;
    std::vector<std::uint64_t> args;
    std::string text;
    Status result;  // the status returned, or 0 for calls that return none
    // What a call that returns no status gave back: the length from
    // LoadString, the count from FormatString, the module from LoaderModule,
    // 0 or 1 for a null or non-null address from LockMem and GetHook.
    std::int64_t value = 0;
};

// A call as one line for a failure message, such as
//   ReadFile(65537, 1, 256) -> 0x0205
//   FormatString(1, 1) "#%d:%d" -> 0x0000 = 5
std::string ToString(const Call& call);

// Clears the log, the faults, the scripted encoder, the hook capture and the
// misuse count; closes files and frees blocks a previous test left behind,
// deletes the temporary files they left, removes the display hook, stops the
// log, sets the temporary-file limit and place and the encoder's workers back
// to their defaults and frees the memory the encoder keeps between calls. Loaded
// modules, message modules and ThreadCallsDisabled() are kept.
void Reset();

// ---- Faults ---------------------------------------------------------------
// The n-th call (from 1, counted from now) of op returns status instead of
// doing its work. For LockMem the failure is a null address; for GetHook, no
// hook. Calls that return nothing cannot fail. Several faults may be armed at
// once; a status of 0 stands for StatusInjected.
void FailCall(Op op, std::uint32_t nth, Status status = hostcore::StatusInjected);
// The n-th host call of any kind, counted from now. When that call is one that
// cannot fail, the fault is used up without firing.
void FailNthCall(std::uint32_t nth, Status status = hostcore::StatusInjected);
// Disarms every fault and forgets which ones fired.
void ClearFaults();
// Whether an armed fault has fired.
bool FaultFired();
// The calls that a fault made fail, in order (logged or not).
const std::vector<Call>& FiredCalls();
// Whether calls of op can be made to fail.
bool CanFail(Op op);

// ---- Log ------------------------------------------------------------------
void StartLog();  // logging is off until asked for
void StopLog();
const std::vector<Call>& Log();
std::vector<Call> LogOf(Op op);
// Host calls counted since Reset (logged or not), in all or of one op.
std::uint32_t CallCount();
std::uint32_t CallCount(Op op);

// ---- Counts ---------------------------------------------------------------
std::uint32_t OpenFiles();
std::uint32_t LiveBlocks();
std::uint32_t LiveBlocks(std::uint16_t tag);
std::uint32_t LockedBlocks();
// Frees of locked blocks (the block is kept), double frees, locks and
// unlocks of bad handles, unlocks of unlocked blocks, use of closed or
// made-up file handles, fills and copies through a null address, copies of
// more than HostMaxTransfer bytes.
std::uint32_t Misuses();
// Temporary files this process made that were not deleted through the host.
// None has a name on disk (the host unlinks each as soon as it is open): this
// counts the deletes a filter owes.
std::uint32_t TempFilesOnDisk();

// ---- Scripted encoder -----------------------------------------------------
// The fifteen arguments of one HostEncodeBitmap call, as passed in.
struct EncodeArgs {
    HostFile raster;
    HostFile output;
    std::uint32_t reserved;
    std::uint16_t width, height, planes, sampleBits, planeCount, colorKind;
    HostMem colorTableIn;
    std::uint16_t colorCountIn;
    std::uint16_t layout;
    std::vector<std::uint8_t> raster_bytes;  // the raster file from its position to its end
};
struct EncoderScript {
    Status status = 0;                  // returned; nothing is written when non-zero
    std::vector<std::uint8_t> records;  // bytes written to the output at its position
    std::uint16_t segmentCount = 0;
    bool replaceColorTable = false;     // hand back a new table block ...
    std::vector<std::uint8_t> colorTable;  // ... with these bytes (empty: handle 0)
    bool keepColorCount = true;         // else colorCount becomes the value below
    std::uint16_t colorCount = 0;
    std::vector<std::uint8_t> patternTable;  // a new block with these bytes; empty: handle 0
    std::uint16_t patternCount = 0;
};
// Replaces the real encoder until Reset: each call is recorded and answered
// from the script.
void ScriptEncoder(const EncoderScript& script);
const std::vector<EncodeArgs>& EncoderCalls();

// ---- Display hook ---------------------------------------------------------
struct Shown {
    std::string text;
    std::uint16_t level;
};
// Installs a hook that records what it is given.
void CaptureDisplay();
void RemoveDisplayHook();
const std::vector<Shown>& Displayed();

// ---- Message modules ------------------------------------------------------
// A module with these texts (none: a module without texts).
HostModule MessageModule(const std::vector<HostStringEntry>& texts);

// Whether DisableThreadLibraryCalls was called, and with which module (every
// call since the process started).
std::vector<HostModule> ThreadCallsDisabled();

}  // namespace hosttest
