// The import entry point, the module's exports and the failure report.
#pragma once

#include <cstdint>

#include "entry/status.h"
#include "host/host.h"

// Marks the module's two exports; everything else stays hidden.
#define PCX_EXPORT __attribute__((visibility("default")))

inline constexpr std::uint32_t ImportCreateNew = 0x1;  // bit 0 of ImportPCX's flags

extern "C" {

PCX_EXPORT Status ImportPCX(const char* outputPath, std::uint32_t flags,
                            HostModule messageModule, std::uint32_t unread,
                            const char* inputPath);

// The filter's message table, found by the host under HOST_STRING_TABLE_SYMBOL.
PCX_EXPORT extern const HostStringTable ModuleStringTable;

}  // extern "C"

// What the loader calls at load time; reason 1 is process attach.
int ModuleEntry(HostModule module, std::uint32_t reason, void* reserved);

// The status ImportPCX returns for the failure `status`: the filter's and the
// encoder's failures are shown once and come back with StatusReported set,
// everyone else's come back with it clear.
[[nodiscard]] Status ReportFailure(Status status, HostModule messageModule);
