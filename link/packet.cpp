#include "link/packet.h"

#include "link/abort.h"
#include "link/link_state.h"
#include "link/port.h"
#include "platform/port.h"
#include "platform/port_wire.h"
#include "quordll.h"
#include "timing/micro_clock.h"

namespace quor {

namespace {

constexpr double kEdgeWaitMicros = 200000;
constexpr double kSettleMicros = 200;
constexpr int kPacedRetryPauseMs = 20;

// Polls, without sleeping, until the watched line differs from lastStatus.
// A time-out is not an error: the analyser may simply have been quick. The
// last poll is made after the deadline: a thread held off the processor
// across it still sees a change that came in time, instead of leaving it in
// lastStatus for the next wait to take as its own.
int WaitEdge(std::uint32_t& lastStatus, std::uint32_t line) {
    const double deadline = ElapsedMicros() + kEdgeWaitMicros;
    for (;;) {
        const bool last = ElapsedMicros() >= deadline;
        if (gLink.linkOpen.load(std::memory_order_relaxed) == 0) return ERR_LINK_CLOSED;
        if (AbortRequested()) return ERR_CANCELLED;
        std::uint32_t status;
        const int error = PortGetModemStatus(LinkPort(), &status);
        if (error != 0) return error;
        if ((status ^ lastStatus) & line) {
            lastStatus = status;
            return 0;
        }
        if (last) return 0;
    }
}

int LevelOf(std::uint32_t line) {
    bool level = false;
    return ReadLineLevel(line, &level) && level ? 1 : 0;
}

// One edge wait of an attempt; *answered is set when the line moved (the wait
// changes lastStatus only on an edge).
int WaitNoting(std::uint32_t line, std::uint32_t& lastStatus, bool* answered) {
    const std::uint32_t before = lastStatus;
    const int result = WaitEdge(lastStatus, line);
    if (lastStatus != before) *answered = true;
    return result;
}

// Lowers RTS and gives the attempt's result. A packet whose bytes could not
// all be written has not been sent, whatever the lines say: that attempt
// fails with the port's error (and the next one follows, unless *final). An
// attempt in which the analyser moved no line at all was not taken by
// anyone we know of: ERR_NO_ANSWER, with no further attempt (a silent
// analyser would only cost ten times the time-outs). RTS left high ends the
// packet with its error.
int EndAttempt(int waitResult, int portError, bool answered, bool* final) {
    if (const int lowered = PortSetRts(LinkPort(), false); lowered != 0) {
        *final = true;
        return lowered;
    }
    if (waitResult != 0) return waitResult;
    if (portError != 0) return portError;
    if (answered) return 0;
    *final = true;
    return ERR_NO_ANSWER;
}

// Block mode: CTS says ready, the five bytes go out back to back, CTS says
// taken. *final is set when the first wait failed: RTS then stays raised
// and no further attempt is made.
int BlockAttempt(const std::uint8_t packet[5], std::uint32_t& lastStatus, bool* final) {
    if (const int raised = PortSetRts(LinkPort(), true); raised != 0) return raised;
    bool answered = false;
    int result = WaitNoting(kModemCts, lastStatus, &answered);
    if (result != 0) {
        *final = true;
        return result;
    }
    // A failed write ends the bytes; the attempt still closes its handshake.
    // The receive queue is emptied just before the last byte: nothing that
    // came before it can be the reply, and a worker held up after writing it
    // would otherwise discard the reply's first bytes. A port that cannot
    // empty it ends the packet there with its error, short of the last byte,
    // so that the analyser has taken nothing that another attempt would
    // send again.
    int writeError = 0;
    for (int i = 0; i < 4 && writeError == 0; ++i) writeError = PortWriteByte(LinkPort(), packet[i]);
    if (const int purged = PortPurgeReceive(LinkPort()); purged != 0) {
        AdvanceProgress(gLink.writeProgress);
        *final = true;
        return EndAttempt(0, purged, answered, final);
    }
    if (writeError == 0) writeError = PortWriteByte(LinkPort(), packet[4]);
    AdvanceProgress(gLink.writeProgress);
    result = WaitNoting(kModemCts, lastStatus, &answered);
    return EndAttempt(result, writeError, answered, final);
}

// Paced mode: a DSR change before every byte and one after the last.
int PacedAttempt(const std::uint8_t packet[5], std::uint32_t& lastStatus, bool* final) {
    if (const int raised = PortSetRts(LinkPort(), true); raised != 0) return raised;
    bool answered = false;
    int writeError = 0;
    for (int i = 0; i < 5; ++i) {
        if (WaitNoting(kModemDsr, lastStatus, &answered) != 0) break;
        writeError = PortWriteByte(LinkPort(), packet[i]);
        if (writeError != 0) break;
        AdvanceProgress(gLink.writeProgress);
    }
    const int result = WaitNoting(kModemDsr, lastStatus, &answered);
    return EndAttempt(result, writeError, answered, final);
}

}  // namespace

int WaitCtsEdge(std::uint32_t& lastStatus) { return WaitEdge(lastStatus, kModemCts); }
int WaitDsrEdge(std::uint32_t& lastStatus) { return WaitEdge(lastStatus, kModemDsr); }

// The level is 0 when the modem status cannot be read.
int ReadCts() { return LevelOf(kModemCts); }
int ReadDsr() { return LevelOf(kModemDsr); }

int SendPacket(std::uint8_t packet[5]) {
    packet[4] = PacketChecksum(packet);
    std::uint32_t lastStatus;
    const int error = PortGetModemStatus(LinkPort(), &lastStatus);
    if (error != 0) return error;
    gLink.writing.store(1, std::memory_order_relaxed);
    int result = 0;
    for (int attemptsLeft = kAttempts;;) {
        bool final = false;
        const bool block = gLink.blockMode.load(std::memory_order_relaxed) != 0;
        result = block ? BlockAttempt(packet, lastStatus, &final) : PacedAttempt(packet, lastStatus, &final);
        if (result == 0 || result == ERR_CANCELLED || final || --attemptsLeft == 0) break;
        if (!block) PauseMillis(kPacedRetryPauseMs);
    }
    gLink.writing.store(0, std::memory_order_relaxed);
    WaitMicros(kSettleMicros);
    return result;
}

int SendPacket4(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    std::uint8_t packet[5] = {b0, b1, b2, b3, 0};
    return SendPacket(packet);
}

}  // namespace quor
