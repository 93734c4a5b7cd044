// Opening and closing the analyser's serial port.
#pragma once

#include <cstdint>

namespace quor {

// 0, ERR_NOT_SERIAL_PORT, ERR_NO_HANDSHAKE_LINES or a system error number.
// Closes any port still held first. Never changes linkOpen.
int OpenPort(std::uint16_t port);
// FlushQueue, close the port, clear portHandle and linkOpen.
void ClosePort();
// Close the port held, if any, and clear portHandle (no flush, linkOpen kept).
void ReleasePort();

}  // namespace quor
