// Placeholder until the real encoder lands.
#include "internal.h"
#include "hostcore/status.h"

namespace hostcore {
Status EncodeBitmap(HostFile, HostFile, std::uint32_t, std::uint16_t, std::uint16_t,
                    std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                    std::uint16_t*, HostMem*, HostMem*, std::uint16_t*, std::uint16_t*,
                    std::uint16_t) {
    return StatusEncodeBadFormat;
}
}  // namespace hostcore
