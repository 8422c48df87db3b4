// What every folder of the filter shares: the tags of its blocks and the
// progress display. Its status codes are the contract's (host/host.h).
#pragma once

#include <cstdint>

#include "host/host.h"

// Memory tags of the filter's blocks.
inline constexpr std::uint16_t TagColorTable = 0x1D01;
inline constexpr std::uint16_t TagRowBuffer = 0x1D02;

// Shows host text `number` at the progress level, when a display hook is installed.
void ShowProgress(std::uint16_t number);
