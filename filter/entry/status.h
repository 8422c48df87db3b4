// What every folder of the filter shares: its own status codes, the tags of
// its blocks and the progress display.
#pragma once

#include <cstdint>

#include "host/host.h"

// Package 0x1D: the filter's own failures, texts in ModuleStringTable.
inline constexpr Status StatusUnsupportedVersion = 0x1D01;  // 7425
inline constexpr Status StatusUnsupportedFormat = 0x1D02;   // 7426
inline constexpr Status StatusMissingColorMap = 0x1D03;     // 7427
inline constexpr Status StatusCannotInterpret = 0x1D04;     // 7428, never returned
inline constexpr Status StatusInvalidFile = 0x1D05;         // 7429

// Memory tags of the filter's blocks.
inline constexpr std::uint16_t TagColorTable = 0x1D01;
inline constexpr std::uint16_t TagRowBuffer = 0x1D02;

// Shows host text `number` at the progress level, when a display hook is installed.
void ShowProgress(std::uint16_t number);
