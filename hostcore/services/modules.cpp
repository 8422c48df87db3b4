// Modules: loaded filters and registered string tables, named by handles from
// 1. A filter's load-time entry asks HostLoaderModule for its own handle, so
// the handle is chosen before the library is opened.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "hostcore/hostcore.h"
#include "hostcore/status.h"
#include "state.h"

namespace hostcore {
namespace {

using hosttest::Op;

struct Module {
    void* library = nullptr;  // null for a registered string table
    const HostStringTable* table = nullptr;
    bool live = false;
};

struct Modules {
    std::vector<Module> table;
    HostModule loading = 0;
    std::vector<HostModule> threadCallsDisabled;
};

Modules& State() {
    static Modules modules;
    return modules;
}

Module* Find(HostModule handle) {
    auto& table = State().table;
    if (handle == 0 || handle > table.size()) return nullptr;
    Module& m = table[handle - 1];
    return m.live ? &m : nullptr;
}

// Handles are never reused, so a text looked up under an unloaded module's
// handle is never another module's.
HostModule Add(const Module& m) {
    auto& table = State().table;
    table.push_back(m);
    table.back().live = true;
    return static_cast<HostModule>(table.size());
}

}  // namespace

Status LoadModule(const char* path, HostModule* module) {
    if (path == nullptr || *path == '\0' || module == nullptr) return StatusBadArgument;
    Modules& s = State();
    // The slot is taken first: the entry point may look up its handle.
    s.table.emplace_back();
    const auto handle = static_cast<HostModule>(s.table.size());
    const HostModule outer = s.loading;
    s.loading = handle;
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    s.loading = outer;
    if (library == nullptr) return StatusModuleLoad;
    Module& m = s.table[handle - 1];
    m.library = library;
    m.table = static_cast<const HostStringTable*>(::dlsym(library, HOST_STRING_TABLE_SYMBOL));
    m.live = true;
    *module = handle;
    return 0;
}

void* FindModuleSymbol(HostModule module, const char* name) {
    Module* m = Find(module);
    if (m == nullptr || m->library == nullptr || name == nullptr) return nullptr;
    return ::dlsym(m->library, name);
}

void UnloadModule(HostModule module) {
    Module* m = Find(module);
    if (m == nullptr) return;
    if (m->library != nullptr) ::dlclose(m->library);
    *m = Module{};
}

HostModule RegisterStringModule(const HostStringTable* table) {
    Module m;
    m.table = table;
    return Add(m);
}

namespace detail {

const HostStringTable* ModuleTable(HostModule module) {
    Module* m = Find(module);
    return m != nullptr ? m->table : nullptr;
}

}  // namespace detail
}  // namespace hostcore

namespace hosttest {
std::vector<HostModule> ThreadCallsDisabled() {
    return hostcore::State().threadCallsDisabled;
}
}  // namespace hosttest

using hostcore::detail::Accounted;
using hostcore::detail::WithValue;
using hosttest::Op;

extern "C" {

void HostDisableThreadLibraryCalls(HostModule module) {
    (void)Accounted(Op::DisableThreadLibraryCalls, nullptr, [&] {
        hostcore::State().threadCallsDisabled.push_back(module);
        return Status{0};
    }, module);
}

HostModule HostLoaderModule() {
    HostModule module = 0;
    (void)Accounted(Op::LoaderModule, nullptr, [&] {
        module = hostcore::State().loading;
        return WithValue{0, module};
    });
    return module;
}

}  // extern "C"
