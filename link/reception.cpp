#include "link/reception.h"

#include <algorithm>

#include "link/abort.h"
#include "link/link_state.h"
#include "link/port.h"
#include "platform/port.h"
#include "quordll.h"
#include "timing/micro_clock.h"

namespace quor {

namespace {

constexpr double kPacedByteMicrosAt115200 = 130.20833333333334;  // 15 bit times
constexpr double kPacedSettleMicros = 200;
constexpr double kPacedDeadlineMicros = 500000;
constexpr double kBlockDeadlineMicros = 750000;

// One DTR edge clocks one byte out of the analyser; an edge that cannot be
// made is the system's error, and no byte is counted.
int ClockOneByte() {
    const int error = SetLinkDtr(gLink.dtrLevel.load(std::memory_order_relaxed) == 0);
    if (error == 0) AdvanceProgress(gLink.readProgress);
    return error;
}

// Spends the chunk's expected transmission time and sets the deadline,
// measured from the end of that wait; a stop ends it with ERR_CANCELLED.
// Paced mode clocks every byte on the line at its span, which is a minimum
// (fifteen bit times for an eleven-bit frame): a span a wake-up makes a few
// microseconds long only slows the read a little, so the clock sleeps it
// like a pause rather than spin to make it exact. Block mode and the settle
// before the deadline only let the time pass, asleep, since the port's read
// waits for the bytes itself (in slices, so a stop is seen).
int PaceChunk(int count, double* deadline) {
    const double divisor = gLink.baudDivisor.load(std::memory_order_relaxed);
    const double pacedSpan = kPacedByteMicrosAt115200 * divisor;
    const double blockSpan = (1.0 / (115200.0 / divisor)) * 12000000.0;
    if (gLink.blockMode.load(std::memory_order_relaxed) != 0) {
        const double end = ElapsedMicros() + count * blockSpan;
        for (double left = end - ElapsedMicros(); left > 0; left = end - ElapsedMicros()) {
            if (AbortRequested()) return ERR_CANCELLED;
            PauseMicros(std::min(left, kPauseSliceMs * 1000.0));
        }
        *deadline = ElapsedMicros() + kBlockDeadlineMicros;
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (AbortRequested()) return ERR_CANCELLED;
        if (const int error = ClockOneByte(); error != 0) return error;
        PauseMicros(pacedSpan);
    }
    PauseMicros(kPacedSettleMicros);
    *deadline = ElapsedMicros() + kPacedDeadlineMicros;
    return 0;
}

}  // namespace

// Completion is tested before the deadline: a read that brings the last
// byte succeeds however late it returns. The clock is read before each
// read, so that the last read starts after the deadline: a thread held off
// the processor past it still takes the bytes that came in time.
int ReadChunk(int count, std::uint8_t* position) {
    double deadline = 0;
    const int paced = PaceChunk(count, &deadline);
    if (paced != 0) return paced;
    int remaining = count;
    for (;;) {
        const bool late = ElapsedMicros() > deadline;
        int got = 0;
        const int error = PortRead(LinkPort(), position, remaining, &got);
        if (error != 0) return error;
        remaining -= got;
        if (remaining <= 0) return 0;
        if (AbortRequested()) return ERR_CANCELLED;
        if (late) return ERR_READ_TIMEOUT;
        position += got;
    }
}

int ReadBytes(int count, std::uint8_t* buffer) {
    if (gLink.blockMode.load(std::memory_order_relaxed) == 0) {
        if (const int error = PortPurgeReceive(LinkPort()); error != 0) return error;
    }
    gLink.reading.store(1, std::memory_order_relaxed);
    while (count > 0) {
        // No port has set a chunk size yet: the whole count is one chunk
        // rather than a loop that never advances.
        const int readChunk = gLink.readChunk.load(std::memory_order_relaxed);
        const int chunk = (count < readChunk || readChunk <= 0) ? count : readChunk;
        const int result = ReadChunk(chunk, buffer);
        if (result != 0) {
            gLink.reading.store(0, std::memory_order_relaxed);
            return result;
        }
        count -= chunk;
        buffer += chunk;
    }
    gLink.reading.store(0, std::memory_order_relaxed);
    return 0;
}

}  // namespace quor
