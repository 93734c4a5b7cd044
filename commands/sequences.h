// Power-up, connect and disconnect: the commands of kPowerUp, kConnect and
// kDisconnect. Each closes an open link first; the worker cancels what was
// queued behind them before (kDisconnect always, the others when the link is
// open) and runs power-up at time-critical priority.
#pragma once

#include <cstdint>

#include "platform/port_wire.h"

namespace quor {

// The analyser runs at kDivisorBase / n for the divisors n that the baud
// packet's byte carries; any other rate would leave it and the port apart.
constexpr int kMaxBaudDivisor = 255;

constexpr bool IsLinkRate(std::int64_t baud) {
    return baud > 0 && baud <= kDivisorBase && kDivisorBase % baud == 0 && kDivisorBase / baud <= kMaxBaudDivisor;
}

// The highest link rate not above limit; 0 when there is none.
constexpr std::int32_t HighestLinkRate(std::uint32_t limit) {
    for (int n = 1; n <= kMaxBaudDivisor; ++n) {
        if (kDivisorBase % n == 0 && static_cast<std::uint32_t>(kDivisorBase / n) <= limit) {
            return kDivisorBase / n;
        }
    }
    return 0;
}

// Wakes the analyser with a DTR pulse train and chooses the handshake mode
// from how CTS and DSR answered; leaves the port closed. 0 when a line
// answered; ERR_NO_ANSWER when neither changed (paced mode is chosen all the
// same, so a connect can still try it); or the failure to open the port. A
// modem-status read that fails counts as no answer.
int PowerUpDevice(std::uint16_t port);

// Opens the link: the baud packet at 4800 baud, then the link rate, two
// status reads and the device type. A baudRate above the port's maximum is
// lowered to the highest link rate the port can carry (a port reporting no
// maximum caps nothing); when there is none, or baudRate is no link rate,
// it fails with ERR_BAUD_RANGE before anything is sent.
int ConnectDevice(std::int32_t baudRate, std::uint8_t port, std::int32_t expectedType);

// Closes the link; always 0.
int DisconnectDevice();

}  // namespace quor
