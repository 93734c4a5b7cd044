// Power-up, connect and disconnect: the commands of kPowerUp, kConnect and
// kDisconnect. Each closes an open link first; the worker cancels what was
// queued behind them before (kDisconnect always, the others when the link is
// open) and runs power-up at time-critical priority.
#pragma once

#include <cstdint>

namespace quor {

// Lowest link rate whose divisor (115200 / rate) fits the baud packet's byte.
constexpr int kMinLinkBaud = 451;

// Wakes the analyser with a DTR pulse train and chooses the handshake mode
// from how CTS and DSR answered; leaves the port closed. Only a failure to
// open the port is reported. A modem-status read that fails counts as no
// answer, so it can only select paced mode, never block mode.
int PowerUpDevice(std::uint16_t port);

// Opens the link: the baud packet at 4800 baud, then the (capped) rate, two
// status reads and the device type. A rate the baud packet cannot carry
// (below kMinLinkBaud after capping by the port's maximum; a port reporting
// no maximum caps nothing) fails with ERR_BAUD_RANGE before anything is sent.
int ConnectDevice(std::int32_t baudRate, std::uint8_t port, std::int32_t expectedType);

// Closes the link; always 0.
int DisconnectDevice();

}  // namespace quor
