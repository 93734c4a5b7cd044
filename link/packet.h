// Five-byte command packets and the modem-line handshake.
#pragma once

#include <cstdint>

namespace quor {

// How many times the link tries one exchange with the analyser (a packet, a
// status reply, a memory read) before it returns the last failure.
constexpr int kAttempts = 10;

// Bytes 0..3 filled by the caller; byte 4 gets the checksum. Up to
// kAttempts attempts; a handshake wait that runs out counts as the edge, but
// an attempt in which the analyser moved no line at all ends the packet with
// ERR_NO_ANSWER. An RTS change or purge that fails fails its attempt with
// the system's error at once: raising RTS, before anything is written; the
// purge before the last byte and the lowering of RTS, with no further
// attempt, so that nothing the analyser may have taken is sent twice.
// 0, ERR_NO_ANSWER, ERR_LINK_CLOSED, ERR_CANCELLED (a stop) or a system
// error number.
int SendPacket(std::uint8_t packet[5]);
int SendPacket4(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);

// Wait up to 200 ms for the line to differ from lastStatus; a time-out is 0,
// a stop ERR_CANCELLED.
int WaitCtsEdge(std::uint32_t& lastStatus);
int WaitDsrEdge(std::uint32_t& lastStatus);

int ReadCts();
int ReadDsr();

}  // namespace quor
