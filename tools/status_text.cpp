/*
 * Renders one analyser status in two forms, an aligned table for people and a one-line JSON object
 * for programs. Both read the same record through the same accessor functions, and both treat
 * serial number, threshold, memory group and clock as present on device type 2 only: the table
 * says so in words, the JSON writes null. Nothing is kept between calls. The two lists of fields
 * are separate, so a new field has to be added to both.
 */
#include "tools/status_text.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace quor::tools {
namespace {

constexpr const char* kNotOnType1 = "not available on device type 1";

std::string Seconds(int milliseconds) {
    char text[32];
    // Dividing by 1000.0 keeps the fraction: 1500 gives "1.500 s".
    std::snprintf(text, sizeof text, "%.3f s", milliseconds / 1000.0);
    return text;
}

// A value above 100 stands for no level, while 100 itself is a reading. FormatStatusJson uses the
// same limit, so change both together.
std::string BatteryText(int percent) {
    return percent > 100 ? std::string("no level reported") : std::to_string(percent) + " %";
}

// The order here is the order of the printed lines.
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
        {"acquisition", Acquiring(r) ? "on" : "off"},
        {"live time", Seconds(s.liveMs)},
        {"real time", Seconds(s.realMs)},
        {"memory group", type2 ? std::to_string(Group(r)) : kNotOnType1},
        {"battery type", std::to_string(BatteryType(r))},
        {"battery condition", std::to_string(BatteryCondition(r))},
        {"battery", BatteryText(s.batteryPercent)},
        {"clock", type2 ? s.clock : kNotOnType1},
    };
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        // Only the quote and the backslash get a backslash in front.
        if (c == '"' || c == '\\') quoted += '\\';
        // JSON forbids raw control characters in strings, so they are dropped. The cast keeps
        // UTF-8 bytes from 0x80 up, which a signed char would make negative.
        if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string FormatStatusText(const AnalyserStatus& status) {
    std::string text;
    char line[160];
    for (const auto& [name, value] : StatusLines(status)) {
        // The longest name, "battery condition", has 17 characters, so a width of 18 aligns the
        // values. The buffer holds 159 characters with the newline, so values must stay short.
        std::snprintf(line, sizeof line, "%-18s %s\n", name, value.c_str());
        text += line;
    }
    return text;
}

std::string FormatStatusJson(const AnalyserStatus& s) {
    const StatusRecord& r = s.record;
    bool type2 = s.deviceType == 2;
    // The value must already be valid JSON: numbers go in bare, and the clock passes through
    // JsonString first. null is written without quotes.
    auto type2Only = [type2](const std::string& value) { return type2 ? value : std::string("null"); };
    std::string json = "{\"quorctlVersion\": \"" QUOR_VERSION "\"";
    json += ", \"deviceType\": " + std::to_string(s.deviceType);
    json += ", \"serialNumber\": " + type2Only(std::to_string(r.serialNumber));
    json += ", \"channels\": " + std::to_string(s.channels);
    json += ", \"threshold\": " + type2Only(std::to_string(Threshold(r)));
    json += std::string(", \"peakMode\": ") + (AbsolutePeakMode(r) ? "\"absolute\"" : "\"first\"");
    json += std::string(", \"timer\": ") + (LiveTimerSelected(r) ? "\"live\"" : "\"real\"");
    json += std::string(", \"acquiring\": ") + (Acquiring(r) ? "true" : "false");
    json += ", \"liveTimeMs\": " + std::to_string(s.liveMs);
    json += ", \"realTimeMs\": " + std::to_string(s.realMs);
    json += ", \"group\": " + type2Only(std::to_string(Group(r)));
    json += ", \"batteryType\": " + std::to_string(BatteryType(r));
    json += ", \"batteryCondition\": " + std::to_string(BatteryCondition(r));
    // The key is present either way, so readers need to handle only a number or null.
    json += ", \"batteryPercent\": " + (s.batteryPercent > 100 ? "null" : std::to_string(s.batteryPercent));
    json += ", \"clock\": " + type2Only(JsonString(s.clock));
    return json + "}\n";
}

}  // namespace quor::tools
