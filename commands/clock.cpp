// The analyser's clock read: a request packet and 8 bytes in reply, with no
// status strobe and no checksum.
#include "commands/clock_text.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "quordll.h"

namespace quor {

namespace {

constexpr int kClockBytes = 8;

int ReadClockOnce(std::uint8_t clock[8]) {
    // In block mode the analyser sends by itself: drop anything stray first.
    if (gLink.blockMode.load(std::memory_order_relaxed) != 0) {
        const int purged = PurgeReceived();
        if (purged != 0) return purged;
    }
    int result = SendPacket4(0x30, 0x01, 0x01, 0x01);
    if (result != 0) return result;
    std::uint8_t reply[kClockBytes];
    result = ReadBytes(kClockBytes, reply);
    if (result != 0) return result;
    // The reply arrives last field first.
    for (int k = 0; k < kClockBytes; ++k) clock[k] = reply[kClockBytes - 1 - k];
    return 0;
}

}  // namespace

int ReadClock(std::uint8_t clock[8]) {
    int result = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = ReadClockOnce(clock);
        if (result == 0 || result == ERR_CANCELLED) return result;
    }
    return result;
}

}  // namespace quor
