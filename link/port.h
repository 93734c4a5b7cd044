// The analyser's serial line: opening and closing its port, and the line
// changes and readings that the connect and power-up sequences make.
#pragma once

#include <cstdint>

#include "platform/port.h"

namespace quor {

// 0, ERR_NOT_SERIAL_PORT, ERR_NO_HANDSHAKE_LINES or a system error number.
// Closes any port still held first. Never changes linkOpen. The first open
// starts the trace that QUOR_TRACE names (link/trace_file.h).
int OpenPort(std::uint16_t port);
// Closes the port held, if any, and clears portHandle; linkOpen is kept.
void ReleasePort();
// Marks the link closed (linkOpen 0), then releases its port. What is queued
// is the engine's to cancel.
void CloseLink();
// In the child of a fork: the link and its port are the parent's. Marks the
// link closed and lets go of the port without a call on it, so that nothing
// the child does changes the parent's line.
void ForgetLink();

// RTS and DTR of the link's port: 0 or the system's error number. DTR's
// level is kept in dtrLevel once it has been set.
int SetLinkRts(bool raised);
int SetLinkDtr(bool raised);
// One modem-status reading of one line (kModemCts, kModemDsr); false when
// the read failed.
bool ReadLineLevel(std::uint32_t line, bool* level);
// The link port's line settings (system error numbers as the port gives them).
int GetLineSettings(LineSettings* settings);
int SetLineSettings(const LineSettings& settings);
// Drops what the port has received and not yet been read: 0 or the
// system's error number.
int PurgeReceived();

}  // namespace quor
