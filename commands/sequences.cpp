#include "commands/sequences.h"

#include "link/abort.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/status.h"
#include "platform/port_wire.h"
#include "platform/thread.h"
#include "quordll.h"
#include "timing/micro_clock.h"

namespace quor {

namespace {

// Five 11-bit frames at 4800 baud, rounded up.
constexpr int kBaudPacketDrainMs = 12;
constexpr int kPowerUpPulses = 199;
constexpr double kPulseHalfMicros = 500;
constexpr int kWakePauseMs = 3800;

// 0, or the error of a DTR change that failed, which ends the train.
int SendPulseTrain() {
    for (int i = 0; i < kPowerUpPulses && !AbortRequested(); ++i) {
        int error = SetLinkDtr(true);
        if (error != 0) return error;
        WaitMicros(kPulseHalfMicros);
        if ((error = SetLinkDtr(false)) != 0) return error;
        WaitMicros(kPulseHalfMicros);
    }
    return 0;
}

// Connect's close step: lines left as they are.
int FailConnect(int result) {
    CloseLink();
    return result;
}

int ReadStatusTwice(StatusRecord& record) {
    for (int i = 0; i < 2; ++i) {
        int result = RequestStatus();
        if (result == 0) result = ReadStatus(record);
        if (result != 0) return result;
    }
    return 0;
}

// The baud packet at 4800 baud while DTR is high: the analyser then talks at
// 115200 / divisor. SendPacket can return while its last byte is still on
// the line (an edge wait that ran out on a stalled worker lets the next wait
// take an old edge), and the analyser takes the packet at 4800 only while DTR
// is high: so DTR stays high, and the rate unchanged, for a whole packet's time.
int SendBaudPacket(LineSettings& settings) {
    settings.baudRate = kBaudPacketRate;
    int result = SetLineSettings(settings);
    if (result == 0) result = SetLinkDtr(true);
    if (result != 0) return result;
    result = SendPacket4(0x00, 0x00, 0x00,
                         static_cast<std::uint8_t>(gLink.baudDivisor.load(std::memory_order_relaxed) & 0xFF));
    if (result == 0) SleepMillis(kBaudPacketDrainMs);
    const int lowered = SetLinkDtr(false);
    return result != 0 ? result : lowered;
}

int SwitchToLinkRate(const LineSettings& first, std::uint32_t baud) {
    LineSettings settings;
    if (GetLineSettings(&settings) != 0) settings = first;
    settings.baudRate = baud;
    return SetLineSettings(settings);
}

std::int32_t LinkBaud(std::int32_t requested) {
    const std::uint32_t maxBaud = gLink.maxBaud.load(std::memory_order_relaxed);
    if (maxBaud != 0 && requested > 0 && static_cast<std::uint32_t>(requested) > maxBaud) {
        return HighestLinkRate(maxBaud);
    }
    return requested;
}

}  // namespace

int ConnectDevice(std::int32_t baudRate, std::uint8_t port, std::int32_t expectedType) {
    if (gLink.linkOpen.load(std::memory_order_relaxed) != 0) CloseLink();
    int result = OpenPort(port);
    if (result != 0) return result;
    const std::int32_t baud = LinkBaud(baudRate);
    if (!IsLinkRate(baud)) return FailConnect(ERR_BAUD_RANGE);
    LineSettings settings;
    result = GetLineSettings(&settings);
    if (result != 0) return FailConnect(result);
    gLink.baudDivisor.store(kDivisorBase / baud, std::memory_order_relaxed);
    // Whether the port runs at the rate is found out before the baud packet
    // moves the analyser to it: a refusal leaves the analyser as it was.
    result = SwitchToLinkRate(settings, static_cast<std::uint32_t>(baud));
    if (result != 0) return FailConnect(result);
    // The handshake waits give up while the link is closed: open it first.
    gLink.linkOpen.store(1, std::memory_order_relaxed);
    result = SendBaudPacket(settings);
    if (result == 0) result = SwitchToLinkRate(settings, static_cast<std::uint32_t>(baud));
    StatusRecord record{};
    if (result == 0) result = ReadStatusTwice(record);
    if (result != 0) return FailConnect(result);
    const int type = record.serialNumber != 0 ? 2 : 1;
    gLink.deviceType.store(type, std::memory_order_relaxed);
    if (expectedType != 0 && expectedType != type) return FailConnect(ERR_DEVICE_TYPE);
    return 0;
}

int PowerUpDevice(std::uint16_t port) {
    if (gLink.linkOpen.load(std::memory_order_relaxed) != 0) CloseLink();
    const int result = OpenPort(port);
    if (result != 0) return result;
    bool ctsBefore = false, dsrBefore = false, ctsAfter = false, dsrAfter = false;
    bool read = ReadLineLevel(kModemCts, &ctsBefore);
    read = ReadLineLevel(kModemDsr, &dsrBefore) && read;
    // A line that cannot be driven, or a stop in the train or the pause,
    // leaves the mode as it was: nothing was learnt.
    int failed = SetLinkRts(true);
    if (failed == 0) failed = SendPulseTrain();
    if (failed == 0 && PauseMillis(kWakePauseMs) != 0) failed = ERR_CANCELLED;
    if (failed != 0) {
        SetLinkRts(false);  // the first failure is the one to report
        ReleasePort();
        return failed;
    }
    read = ReadLineLevel(kModemCts, &ctsAfter) && read;
    read = ReadLineLevel(kModemDsr, &dsrAfter) && read;
    // Block mode only on a clear answer: CTS changed and DSR held.
    const bool block = read && ctsAfter != ctsBefore && dsrAfter == dsrBefore;
    const bool answered = read && (ctsAfter != ctsBefore || dsrAfter != dsrBefore);
    gLink.blockMode.store(block ? 1 : 0, std::memory_order_relaxed);
    const int lowered = SetLinkRts(false);
    ReleasePort();
    if (lowered != 0) return lowered;
    return answered ? 0 : ERR_NO_ANSWER;
}

int DisconnectDevice() {
    CloseLink();
    return 0;
}

}  // namespace quor
