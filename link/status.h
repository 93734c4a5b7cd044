// The analyser's status record: strobe, reply, checks and conversions.
#pragma once

#include <cstdint>

#include "platform/port_wire.h"
#include "quordll.h"

namespace quor {

int RequestStatus();
int ReadStatusReply(StatusRecord& record);
int ReadStatus(StatusRecord& record);
int SendControl(const StatusRecord& record);

std::int32_t TimerMilliseconds(std::uint32_t timer);
int BatteryPercent(int batteryType, int batteryLevel);

// The control byte, one bit (or field) each.
// The record's bits, by the public header's names.
constexpr std::uint8_t kGainBits = QUOR_CONTROL_GAIN_CODE;
constexpr std::uint8_t kLiveTimerBit = QUOR_CONTROL_LIVE_TIMER;
constexpr std::uint8_t kAcquireBit = QUOR_CONTROL_ACQUIRE;
constexpr std::uint8_t kBatteryTypeBit = QUOR_CONTROL_BATTERY_TYPE;  // row of kBatteryLevelTable
constexpr std::uint8_t kBatteryConditionBit = QUOR_CONTROL_BATTERY_CONDITION;
constexpr std::uint16_t kThresholdBits = QUOR_THRESHOLD_LEVEL;
constexpr std::uint16_t kAbsolutePeakBit = QUOR_THRESHOLD_ABSOLUTE_PEAK;

inline int GainCode(const StatusRecord& record) { return record.control & kGainBits; }

// Raw access to the record in record order.
inline std::uint8_t* RecordBytes(StatusRecord& record) { return reinterpret_cast<std::uint8_t*>(&record); }
inline const std::uint8_t* RecordBytes(const StatusRecord& record) {
    return reinterpret_cast<const std::uint8_t*>(&record);
}

// The conversions' tables, as the public header gives them.
inline constexpr std::int32_t kBatteryPercentTenths[QUOR_BATTERY_BREAKPOINTS] = QUOR_BATTERY_PERCENT_TENTHS;
inline constexpr std::uint8_t kBatteryLevelTable[2][QUOR_BATTERY_BREAKPOINTS] = {
    QUOR_BATTERY_LEVELS_0,
    QUOR_BATTERY_LEVELS_1,
};

// The worker's own record, shared by its status requests.
StatusRecord& WorkerRecord();
// A status strobe and its reply into WorkerRecord: 0 or the first error.
int ReadWorkerStatus();

}  // namespace quor
