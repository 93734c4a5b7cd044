#include "link/status.h"

#include "link/link_state.h"
#include "link/packet.h"
#include "link/reception.h"
#include "platform/port.h"
#include "timing/micro_clock.h"

namespace quor {

namespace {

constexpr int kStatusBytes = 20;
constexpr int kStatusAttempts = 10;
constexpr double kStrobeSettleMicros = 200;

}  // namespace

// A rise of RTS with no packet behind it asks for the status reply; the
// analyser acknowledges on CTS (block mode) or DSR (paced mode).
int RequestStatus() {
    PortSetRts(LinkPort(), false);
    WaitMicros(kStrobeSettleMicros);
    std::uint32_t snapshot;
    const int error = PortGetModemStatus(LinkPort(), &snapshot);
    if (error != 0) return error;
    PortSetRts(LinkPort(), true);
    int result;
    if (gLink.blockMode.load(std::memory_order_relaxed) != 0) {
        result = WaitCtsEdge(snapshot);
        PortPurgeReceive(LinkPort());
    } else {
        result = WaitDsrEdge(snapshot);
    }
    PortSetRts(LinkPort(), false);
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
    for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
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
// 13.333333 (bit pattern 0x41555555, exactly 13981013 / 2^20), truncated;
// the integer form gives the same result for every tick count, on every
// compiler and floating-point mode.
std::int32_t TimerMilliseconds(std::uint32_t timer) {
    const std::uint32_t seconds = timer >> 8;
    const std::uint32_t ticks = timer & 0xFF;
    const std::uint32_t subtraction = (ticks * 13981013u) >> 20;
    return static_cast<std::int32_t>((seconds + 1) * 1000u - subtraction);
}

// Linear interpolation between the breakpoints of the battery type's row,
// in tenths of a percent, truncated.
int BatteryPercent(int batteryType, int batteryLevel) {
    const std::uint8_t* levels = kBatteryLevelTable[batteryType & 1];
    int i = 1;
    while (i < 9 && batteryLevel > levels[i]) ++i;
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
