#include "link/port.h"

#include <cerrno>

#include "link/link_state.h"

namespace quor {

// Placeholder until the serial port layer lands.
int OpenPort(std::uint16_t) { return ENOENT; }
void ClosePort() { gLink.linkOpen.store(0, std::memory_order_relaxed); }
void ReleasePort() { gLink.portHandle.store(nullptr, std::memory_order_relaxed); }

}  // namespace quor
