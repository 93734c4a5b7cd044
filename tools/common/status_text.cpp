#include "tools/common/status_text.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace quor::tools {
namespace {

constexpr const char* kNotOnType1 = "not available on device type 1";

std::string BatteryText(int percent) {
    return percent > 100 ? std::string("no level reported") : std::to_string(percent) + " %";
}

std::string AcquisitionText(const AnalyserStatus& s) {
    if (!Acquiring(s.record)) return "off";
    bool live = LiveTimerSelected(s.record);
    return "on, running: " + TimerText(live ? s.liveMs : s.realMs) + " of the " + (live ? "live" : "real") +
           " timer so far";
}

std::vector<std::pair<const char*, std::string>> StatusLines(const AnalyserStatus& s) {
    const StatusRecord& r = s.record;
    bool type2 = s.deviceType == 2;
    return {
        {"device type", std::to_string(s.deviceType)},
        {"serial number", type2 ? std::to_string(r.serialNumber) : kNotOnType1},
        {"channels (gain)", std::to_string(s.channels)},
        {"threshold", type2 ? std::to_string(Threshold(r)) : kNotOnType1},
        {"peak mode", AbsolutePeakMode(r) ? "absolute peak" : "first peak"},
        {"timer", LiveTimerSelected(r) ? "live" : "real"},
        {"acquisition", AcquisitionText(s)},
        {"live time", TimerText(s.liveMs)},
        {"real time", TimerText(s.realMs)},
        {"memory group", type2 ? std::to_string(Group(r)) : kNotOnType1},
        // The analyser gives no names to these bits: the type picks the
        // scale the level is read on, the condition is its own flag.
        {"battery type", std::to_string(BatteryType(r))},
        {"battery condition", std::to_string(BatteryCondition(r))},
        {"battery", BatteryText(s.batteryPercent)},
        {"clock", type2 ? s.clock : kNotOnType1},
    };
}

}  // namespace

std::string TimerText(int milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000.0);
    return text;
}

std::string IsoClock(const std::string& clock) {
    if (clock.size() != 19 || clock[2] != '/' || clock[5] != '/' || clock[10] != ' ') return clock;
    return clock.substr(6, 4) + "-" + clock.substr(0, 2) + "-" + clock.substr(3, 2) + "T" + clock.substr(11);
}

std::string FormatStatusText(const AnalyserStatus& status) {
    std::string text;
    char line[160];
    for (const auto& [name, value] : StatusLines(status)) {
        std::snprintf(line, sizeof line, "%-18s %s\n", name, value.c_str());
        text += line;
    }
    return text;
}

Json StatusJson(const AnalyserStatus& s) {
    const StatusRecord& r = s.record;
    bool type2 = s.deviceType == 2;
    auto type2Only = [type2](Json value) { return type2 ? value : Json(nullptr); };
    return {
        {"quorctl_version", QUOR_VERSION},
        {"device_type", s.deviceType},
        {"serial_number", type2Only(r.serialNumber)},
        {"channels", s.channels},
        {"threshold", type2Only(Threshold(r))},
        {"peak_mode", AbsolutePeakMode(r) ? "absolute" : "first"},
        {"timer", LiveTimerSelected(r) ? "live" : "real"},
        {"acquiring", Acquiring(r)},
        {"live_s", JsonSeconds(s.liveMs)},
        {"real_s", JsonSeconds(s.realMs)},
        {"group", type2Only(Group(r))},
        {"battery_type", BatteryType(r)},
        {"battery_condition", BatteryCondition(r)},
        {"battery_percent", s.batteryPercent > 100 ? Json(nullptr) : Json(s.batteryPercent)},
        {"clock", type2Only(IsoClock(s.clock))},
    };
}

}  // namespace quor::tools
