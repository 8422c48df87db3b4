// The records the filter writes around the host's bitmap encoder.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "host/layout.h"
#include "pcx/pcx.h"

// Writes the filter's records and the encoder's into the record file, which
// stands at 0; the raster file stands at its start. The encoder's pattern
// table comes back in *patternTable, which is 0 on entry.
[[nodiscard]] Status WriteRecordStream(HostFile record, bool newFile, HostFile raster,
                                       const PcxHeader* header, HostMem* patternTable);
