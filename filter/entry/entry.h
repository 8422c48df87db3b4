// The import entry point and what every folder of the filter shares: its
// status codes, the failure report and the progress texts.
#pragma once

#include <cstdint>

#include "host/host.h"

// Marks the module's two exports; everything else stays hidden.
#define PCX_EXPORT __attribute__((visibility("default")))

// Package 0x1D: the filter's own failures, texts in ModuleStringTable.
inline constexpr Status StatusUnsupportedVersion = 0x1D01;  // 7425
inline constexpr Status StatusUnsupportedFormat = 0x1D02;   // 7426
inline constexpr Status StatusMissingColorMap = 0x1D03;     // 7427
inline constexpr Status StatusCannotInterpret = 0x1D04;     // 7428, never returned
inline constexpr Status StatusInvalidFile = 0x1D05;         // 7429

// Set on a failure whose message has already been shown.
inline constexpr Status StatusReported = 0x8000;

// Memory tags of the filter's blocks.
inline constexpr std::uint16_t TagColorTable = 0x1D01;
inline constexpr std::uint16_t TagRowBuffer = 0x1D02;

// The host's own texts shown as progress.
inline constexpr std::uint16_t TextWritingPicture = 13830;
inline constexpr std::uint16_t TextImportingImage = 13831;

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

// Shows host text `number` at the progress level, when a display hook is installed.
void ShowProgress(std::uint16_t number);

// The status ImportPCX returns for the failure `status`: the filter's and the
// encoder's failures are shown once and come back with StatusReported set,
// everyone else's come back with it clear.
[[nodiscard]] Status ReportFailure(Status status, HostModule messageModule);
