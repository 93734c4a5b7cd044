/*
 * Turns one filled AnalyserStatus into aligned text lines or a JSON object. Both forms walk the
 * same table, kStatusFields, so a row added there appears in both. For each row the export it
 * names decides, through AnalyserLacks, whether this device type has the field; only then is the
 * row's own function called to make the value. Nothing here talks to the analyser, so the status
 * must be complete before either form is asked for.
 */
#include "tools/common/status_text.h"

#include <cstdio>

#include "tools/common/values.h"

namespace quor::tools {
namespace {

constexpr const char* kNotOnType1 = "not available on device type 1";

// A percentage above 100 stands for no reading: 100 gives "100 %", 101 gives "no level reported".
// The battery row's JSON function tests the same limit, so the two must change together.
std::string BatteryText(int percent) {
    return percent > 100 ? std::string("no level reported") : std::to_string(percent) + " %";
}

// Shows the timer that is selected, not both: with live selected, liveMs 12340 and realMs 15000,
// the text is "on, running: 12.34 s of the live timer so far".
std::string AcquisitionText(const AnalyserStatus& s) {
    if (!Acquiring(s.record)) return "off";
    bool live = LiveTimerSelected(s.record);
    return "on, running: " + TimerText(live ? s.liveMs : s.realMs) + " of the " + (live ? "live" : "real") +
           " timer so far";
}

// One field of the status: its name in words and in JSON, the export that
// reads it (a field whose export device type 1 lacks is not there), and its
// value in each form.
struct StatusField {
    // FormatStatusText pads this to 18 columns; a longer name would push its value out of line.
    const char* words;
    const char* key;
    // Null means both device types have the field. A name that is not in the export list stops the
    // build.
    ExportName readBy;
    // Plain function pointers, so a row's lambdas cannot capture and must take everything from the
    // status.
    std::string (*text)(const AnalyserStatus&);
    Json (*json)(const AnalyserStatus&);
};

// The order of the rows is the order of the text lines.
constexpr StatusField kStatusFields[] = {
    {"device type", "device_type", nullptr, [](const AnalyserStatus& s) { return std::to_string(s.deviceType); },
     [](const AnalyserStatus& s) { return Json(s.deviceType); }},
    {"serial number", "serial_number", "QuorGetSerialNumber",
     [](const AnalyserStatus& s) { return std::to_string(s.record.serialNumber); },
     [](const AnalyserStatus& s) { return Json(s.record.serialNumber); }},
    {"channels (gain)", "channels", "QuorGetGain", [](const AnalyserStatus& s) { return std::to_string(s.channels); },
     [](const AnalyserStatus& s) { return Json(s.channels); }},
    {"threshold", "threshold", "QuorGetThreshold",
     [](const AnalyserStatus& s) { return std::to_string(Threshold(s.record)); },
     [](const AnalyserStatus& s) { return Json(Threshold(s.record)); }},
    {"peak mode", "peak_mode", nullptr,
     [](const AnalyserStatus& s) { return std::string(AbsolutePeakMode(s.record) ? "absolute peak" : "first peak"); },
     [](const AnalyserStatus& s) { return Json(AbsolutePeakMode(s.record) ? "absolute" : "first"); }},
    {"timer", "timer", nullptr,
     [](const AnalyserStatus& s) { return std::string(LiveTimerSelected(s.record) ? "live" : "real"); },
     [](const AnalyserStatus& s) { return Json(LiveTimerSelected(s.record) ? "live" : "real"); }},
    {"acquisition", "acquiring", nullptr, AcquisitionText,
     [](const AnalyserStatus& s) { return Json(Acquiring(s.record)); }},
    {"live time", "live_s", "QuorGetLiveTime", [](const AnalyserStatus& s) { return TimerText(s.liveMs); },
     [](const AnalyserStatus& s) { return JsonSeconds(s.liveMs); }},
    {"real time", "real_s", "QuorGetRealTime", [](const AnalyserStatus& s) { return TimerText(s.realMs); },
     [](const AnalyserStatus& s) { return JsonSeconds(s.realMs); }},
    {"memory group", "group", "QuorGetGroup", [](const AnalyserStatus& s) { return std::to_string(Group(s.record)); },
     [](const AnalyserStatus& s) { return Json(Group(s.record)); }},
    // The analyser gives no names to these bits: the type picks the scale
    // the level is read on, the condition is its own flag.
    {"battery type", "battery_type", "QuorGetBatteryType",
     [](const AnalyserStatus& s) { return std::to_string(BatteryType(s.record)); },
     [](const AnalyserStatus& s) { return Json(BatteryType(s.record)); }},
    {"battery condition", "battery_condition", "QuorGetBatteryCondition",
     [](const AnalyserStatus& s) { return std::to_string(BatteryCondition(s.record)); },
     [](const AnalyserStatus& s) { return Json(BatteryCondition(s.record)); }},
    {"battery", "battery_percent", "QuorGetBatteryCapacity",
     [](const AnalyserStatus& s) { return BatteryText(s.batteryPercent); },
     [](const AnalyserStatus& s) { return s.batteryPercent > 100 ? Json(nullptr) : Json(s.batteryPercent); }},
    {"clock", "clock", "QuorGetDateAndTime", [](const AnalyserStatus& s) { return s.clock; },
     [](const AnalyserStatus& s) { return Json(IsoClock(s.clock)); }},
};

}  // namespace

std::string TimerText(int milliseconds) {
    char text[32];
    // Dividing by a double keeps the fraction: 12340 gives "12.34 s", and 1 gives "0.00 s".
    std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000.0);
    return text;
}

std::string IsoClock(const std::string& clock) {
    // The length is tested first, so the indexing stays inside the text. The empty clock of device
    // type 1 leaves here unchanged.
    if (clock.size() != 19 || clock[2] != '/' || clock[5] != '/' || clock[10] != ' ') return clock;
    // The year starts at offset 6, the month at 0, the day at 3 and the time at 11; the pieces are
    // reordered, not converted.
    return clock.substr(6, 4) + "-" + clock.substr(0, 2) + "-" + clock.substr(3, 2) + "T" + clock.substr(11);
}

std::string FormatStatusText(const AnalyserStatus& status) {
    std::string text;
    // Room for name, value and line end; snprintf cuts what goes beyond 159 characters.
    char line[160];
    for (const StatusField& field : kStatusFields) {
        std::string value = AnalyserLacks(status.deviceType, field.readBy) ? kNotOnType1 : field.text(status);
        std::snprintf(line, sizeof line, "%-18s %s\n", field.words, value.c_str());
        text += line;
    }
    return text;
}

Json StatusJson(const AnalyserStatus& status) {
    Json json = {{"quorctl_version", QUOR_VERSION}};
    for (const StatusField& field : kStatusFields) {
        // The key is written even when the field is lacking, so readers find the same keys for
        // both device types. A null battery_percent can also mean that no level was reported.
        json[field.key] = AnalyserLacks(status.deviceType, field.readBy) ? Json(nullptr) : field.json(status);
    }
    return json;
}

}  // namespace quor::tools
