#include "link/status.h"

#include "link/link_state.h"
#include "link/packet.h"
#include "link/reception.h"
#include "platform/port.h"
#include "timing/micro_clock.h"

namespace quor {

namespace {

constexpr int kStatusBytes = 20;
constexpr double kStrobeSettleMicros = 200;

}  // namespace

// A rise of RTS with no packet behind it asks for the status reply; the
// analyser acknowledges on CTS (block mode) or DSR (paced mode). A line
// change or purge that fails fails the strobe with the system's error; once
// RTS is up, the strobe still tries to bring it down.
int RequestStatus() {
    int error = PortSetRts(LinkPort(), false);
    if (error != 0) return error;
    WaitMicros(kStrobeSettleMicros);
    std::uint32_t snapshot;
    if ((error = PortGetModemStatus(LinkPort(), &snapshot)) != 0) return error;
    if ((error = PortSetRts(LinkPort(), true)) != 0) return error;
    int result;
    if (gLink.blockMode.load(std::memory_order_relaxed) != 0) {
        result = WaitCtsEdge(snapshot);
        const int purged = PortPurgeReceive(LinkPort());
        if (result == 0) result = purged;
    } else {
        result = WaitDsrEdge(snapshot);
    }
    const int lowered = PortSetRts(LinkPort(), false);
    if (result == 0) result = lowered;
    WaitMicros(kStrobeSettleMicros);
    return result;
}

// The reply arrives last record byte first.
int ReadStatusReply(StatusRecord& record) {
    std::uint8_t wire[kStatusBytes];
    const int error = ReadBytes(kStatusBytes, wire);
    if (error != 0) return error;
    std::uint8_t* bytes = RecordBytes(record);
    for (int k = 0; k < kStatusBytes; ++k) bytes[k] = wire[kStatusBytes - 1 - k];
    return StatusRecordChecksum(bytes) == bytes[0] ? 0 : ERR_STATUS_CHECKSUM;
}

// The first attempt reads the answer to the caller's strobe; every failed
// attempt, the last included, is followed by a strobe of its own.
int ReadStatus(StatusRecord& record) {
    int result = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = ReadStatusReply(record);
        if (result == 0 || result == ERR_CANCELLED) return result;
        const int strobe = RequestStatus();
        if (strobe != 0) return strobe;
    }
    return result;
}

int SendControl(const StatusRecord& record) {
    const std::uint8_t* bytes = RecordBytes(record);
    return SendPacket4(0x01, bytes[1], bytes[2], bytes[3]);
}

// A tick is 1000/75 ms taken off the end of the second after the whole
// seconds. The value is defined as ticks times the single-precision
// 13.333333 (bit pattern 0x41555555, exactly QUOR_TICK_NUMERATOR / 2^20),
// truncated; the integer form gives the same result for every tick count,
// on every compiler and floating-point mode.
std::int32_t TimerMilliseconds(std::uint32_t timer) {
    const std::uint32_t seconds = timer >> 8;
    const std::uint32_t ticks = timer & 0xFF;
    const std::uint32_t subtraction = (ticks * QUOR_TICK_NUMERATOR) >> QUOR_TICK_SHIFT;
    return static_cast<std::int32_t>((seconds + 1) * 1000u - subtraction);
}

// Linear interpolation between the breakpoints of the battery type's row,
// in tenths of a percent, truncated.
int BatteryPercent(int batteryType, int batteryLevel) {
    const std::uint8_t* levels = kBatteryLevelTable[batteryType & 1];
    int i = 1;
    while (i < QUOR_BATTERY_BREAKPOINTS - 1 && batteryLevel > levels[i]) ++i;
    const std::int32_t high = kBatteryPercentTenths[i];
    const std::int32_t low = kBatteryPercentTenths[i - 1];
    const std::int32_t tenths =
        high + ((low - high) * (batteryLevel - levels[i])) / (levels[i - 1] - levels[i]);
    return tenths / 10;
}

int ReadWorkerStatus() {
    const int result = RequestStatus();
    return result != 0 ? result : ReadStatus(WorkerRecord());
}

StatusRecord& WorkerRecord() {
    static StatusRecord record;
    return record;
}

}  // namespace quor
