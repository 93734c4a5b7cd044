// JSON as quorctl and serve write it: fields in the order they are added,
// every key snake_case with its unit as a suffix (live_s, count_rate_cps,
// dead_time_percent), so that a reader never guesses a unit.
#pragma once

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace quor::tools {

using Json = nlohmann::ordered_json;

// A time kept in milliseconds, as seconds.
inline Json JsonSeconds(long long milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

// A derived figure to the digits it is worth; negative means not known.
inline Json JsonRounded(double value, int digits) {
    if (!(value >= 0) || !std::isfinite(value)) return nullptr;
    double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// The first key anywhere in value that breaks the convention, or "" when
// there is none.
inline std::string JsonKeyFault(const Json& value) {
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            bool good = !key.empty() && key[0] >= 'a' && key[0] <= 'z';
            for (char c : key) good = good && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
            if (!good) return key;
            std::string inner = JsonKeyFault(item);
            if (!inner.empty()) return inner;
        }
    } else if (value.is_array()) {
        for (const Json& item : value) {
            std::string inner = JsonKeyFault(item);
            if (!inner.empty()) return inner;
        }
    }
    return "";
}

}  // namespace quor::tools
