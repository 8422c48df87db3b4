// A module as the host loads a filter: its load-time entry turns off thread
// notifications for itself, and (unless built without) it exports texts.
#include "host/host.h"

namespace {
__attribute__((constructor)) void Attach() { HostDisableThreadLibraryCalls(HostLoaderModule()); }
}  // namespace

#ifndef TESTMODULE_NO_TEXTS
namespace {
constexpr HostStringEntry Entries[] = {
    {7425, "Unsupported PCX Version"},
    {7429, "Invalid PCX File Format"},
};
}  // namespace
extern "C" __attribute__((visibility("default"))) const HostStringTable ModuleStringTable = {2, Entries};
#endif
