// Compiled with the include path of pcx_format alone: the pure part of PCX
// reading builds from the standard library and the contract, and the walls
// test probes what else this command reaches.
#include "pcx/format.h"
#include "pcx/runlength.h"

std::uint16_t ProbeWidth(const std::uint8_t* bytes) { return ImageWidth(ParsePcxHeader(bytes)); }
