// The analyser's status as quorctl shows it: in words, or as JSON.
#pragma once

#include <chrono>
#include <string>

#include "quordll.h"
#include "tools/common/json.h"

namespace quor::tools {

// One status reading: the raw record and the values the library derives.
struct AnalyserStatus {
    int deviceType = 0;      // 1 or 2
    StatusRecord record{};   // as QuorGetStatus gave it
    int channels = 0;        // QuorGetGain
    int liveMs = 0;          // QuorGetLiveTime
    std::chrono::steady_clock::time_point liveAsked{}, liveAnswered{};  // that call's start and end
    int realMs = 0;          // QuorGetRealTime
    int batteryPercent = 0;  // QuorGetBatteryCapacity; 101 = no level reported
    std::string clock;       // "MM/DD/CCYY HH:MM:SS"; empty on device type 1
};

// The record's fields, one bit or word each.
inline bool LiveTimerSelected(const StatusRecord& r) { return (r.control & QUOR_CONTROL_LIVE_TIMER) != 0; }
inline bool Acquiring(const StatusRecord& r) { return (r.control & QUOR_CONTROL_ACQUIRE) != 0; }
inline int BatteryType(const StatusRecord& r) { return (r.control & QUOR_CONTROL_BATTERY_TYPE) != 0 ? 1 : 0; }
inline int BatteryCondition(const StatusRecord& r) {
    return (r.control & QUOR_CONTROL_BATTERY_CONDITION) != 0 ? 1 : 0;
}
inline int Threshold(const StatusRecord& r) { return r.threshold & QUOR_THRESHOLD_LEVEL; }
inline bool AbsolutePeakMode(const StatusRecord& r) {
    return (r.threshold & QUOR_THRESHOLD_ABSOLUTE_PEAK) != 0;
}
inline int Group(const StatusRecord& r) { return r.group & QUOR_GROUP_NUMBER; }

// "CCYY-MM-DDTHH:MM:SS" (ISO 8601, the analyser's own time, no zone) from
// the library's "MM/DD/CCYY HH:MM:SS"; the text unchanged if not of that form.
std::string IsoClock(const std::string& clock);

// A timer's milliseconds as seconds to its resolution (a tick is 1/75 s):
// "12.35 s". The library's conversion leaves a fresh timer 1 ms over zero.
std::string TimerText(int milliseconds);

// "name   value" lines, one per field.
std::string FormatStatusText(const AnalyserStatus& status);
// One JSON object; fields an analyser of device type 1 lacks are null.
Json StatusJson(const AnalyserStatus& status);

}  // namespace quor::tools
