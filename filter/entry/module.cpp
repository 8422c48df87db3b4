// The shared library's load-time entry: what a system loader would call on
// process attach, run here as a constructor.
#include "entry/entry.h"

namespace {

constexpr std::uint32_t ProcessAttach = 1;

__attribute__((constructor)) void AttachModule() {
    (void)ModuleEntry(HostLoaderModule(), ProcessAttach, nullptr);
}

}  // namespace
