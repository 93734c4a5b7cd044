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
constexpr std::uint8_t kGainBits = 0x07;             // channels = 16384 >> gain code
constexpr std::uint8_t kLiveTimerBit = 0x08;         // 1 live timer selected, 0 real timer
constexpr std::uint8_t kAcquireBit = 0x10;           // 1 while acquiring
constexpr std::uint8_t kBatteryTypeBit = 0x40;       // row of kBatteryLevelTable
constexpr std::uint8_t kBatteryConditionBit = 0x80;  // as the analyser reports it
// The threshold word: bits 0-14 the threshold, bit 15 absolute peak mode.
constexpr std::uint16_t kThresholdBits = 0x7FFF;
constexpr std::uint16_t kAbsolutePeakBit = 0x8000;

inline int GainCode(const StatusRecord& record) { return record.control & kGainBits; }

// Raw access to the record in record order.
inline std::uint8_t* RecordBytes(StatusRecord& record) { return reinterpret_cast<std::uint8_t*>(&record); }
inline const std::uint8_t* RecordBytes(const StatusRecord& record) {
    return reinterpret_cast<const std::uint8_t*>(&record);
}

inline constexpr std::int32_t kBatteryPercentTenths[10] = {0, 50, 125, 250, 375, 500, 625, 750, 875, 1000};
inline constexpr std::uint8_t kBatteryLevelTable[2][10] = {
    {0, 50, 63, 68, 71, 74, 77, 80, 88, 255},
    {0, 68, 73, 74, 75, 76, 77, 78, 80, 255},
};

// The worker's own record, shared by its status requests.
StatusRecord& WorkerRecord();

}  // namespace quor
