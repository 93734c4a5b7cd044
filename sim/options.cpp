// Simulator options as text, "mode=paced,type=2,seed=7": the keys are
// listed with ParseOptions in sim.h.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/port_wire.h"
#include "quorsim.h"
#include "sim/sim.h"

namespace quor::sim {
namespace {

// Where the setters write: one pointer for the configuration and one for the faults, so a single
// setter signature serves both kinds of key. ParseOptions points them at its own working copies,
// not at the caller's records.
struct Target {
    SimConfig* config;
    SimFaults* faults;
};

// Writes *value only on success, so a caller may pass its final field directly. The bounds are
// inclusive.
bool ParseNumber(const std::string& text, double low, double high, double* value) {
    // strtod on an empty string converts nothing and leaves end on the terminator, which the check
    // below would accept as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // errno catches numbers outside double's range, and *end catches trailing text such as "7x".
    // The range test is written as a negated "inside" so that NaN, for which both comparisons are
    // false, is refused too.
    if (errno != 0 || *end != '\0' || !(parsed >= low && parsed <= high)) return false;
    *value = parsed;
    return true;
}

// Accepts any spelling of a whole number, so "1e3" gives 1000, while "2.5" truncates to 2 and is
// refused. *value is already overwritten by then, so callers must pass a local. The bounds must
// fit long long, since the range check is what keeps the cast defined.
bool ParseWhole(const std::string& text, double low, double high, double* value) {
    return ParseNumber(text, low, high, value) &&
           *value == static_cast<double>(static_cast<long long>(*value));
}

using Setter = bool (*)(Target&, const std::string&);

// The caller's bounds must lie within what T can hold, because the cast from double is undefined
// outside it. The field keeps its old value when the text is refused.
template <typename T>
bool SetWhole(T* field, const std::string& text, double low, double high) {
    double value;
    if (!ParseWhole(text, low, high, &value)) return false;
    *field = static_cast<T>(value);
    return true;
}

// Compares text rather than parsing a number, so "01" and "true" are refused.
bool SetFlag(bool* field, const std::string& text) {
    if (text != "0" && text != "1") return false;
    *field = text == "1";
    return true;
}

bool SetReal(double* field, const std::string& text, double low, double high) {
    return ParseNumber(text, low, high, field);
}

// The largest 32-bit unsigned value, which a double holds exactly.
constexpr double kU32 = 4294967295.0;
constexpr double kMicrosMax = 3.6e9;  // an hour

// The setters are lambdas without captures, so they convert to plain function pointers and the
// table can be constexpr, as the compile-time key check needs.
struct Option {
    const char* key;
    Setter set;
};

constexpr Option kOptions[] = {
    {"mode",
     [](Target& t, const std::string& v) {
         if (v != "block" && v != "paced") return false;
         t.config->blockMode = v == "block";
         return true;
     }},
    {"type", [](Target& t, const std::string& v) { return SetWhole(&t.config->deviceType, v, 1, 2); }},
    {"serial",
     [](Target& t, const std::string& v) { return SetWhole(&t.config->serialNumber, v, 0, 65535); }},
    {"seed", [](Target& t, const std::string& v) { return SetWhole(&t.config->seed, v, 0, kU32); }},
    {"delay", [](Target& t,
                 const std::string& v) { return SetReal(&t.config->responseDelayMicros, v, 0, kMicrosMax); }},
    {"awake", [](Target& t, const std::string& v) { return SetFlag(&t.config->awake, v); }},
    {"battery", [](Target& t, const std::string& v) { return SetWhole(&t.config->batteryLevel, v, 0, 255); }},
    {"condition",
     [](Target& t, const std::string& v) { return SetWhole(&t.config->batteryCondition, v, 0, 1); }},
    {"rate",
     [](Target& t, const std::string& v) { return SetReal(&t.config->countRatePerSecond, v, 0, 1e8); }},
    {"dead",
     [](Target& t, const std::string& v) { return SetReal(&t.config->deadTimeFraction, v, 0, 0.99); }},
    {"channels",
     [](Target& t, const std::string& v) {
         // The user gives a channel count and the configuration stores a gain code, so each code
         // is tried until its count matches. The match is on decimal text: a count written with a
         // leading zero or an exponent is refused.
         for (std::uint8_t code = 0; code < 8; ++code) {
             if (v == std::to_string(quor::ChannelsForGainCode(code))) {
                 t.config->gainCode = code;
                 return true;
             }
         }
         return false;
     }},
    {"clock",
     [](Target& t, const std::string& v) {
         return SetWhole(&t.config->clockStartSeconds, v, -1, 4102444799.0);
     }},
    {"portbaud", [](Target& t, const std::string& v) { return SetWhole(&t.config->portBaud, v, 1, kU32); }},
    {"usbturn",
     [](Target& t, const std::string& v) { return SetReal(&t.config->usbTurnMicros, v, 0, kMicrosMax); }},
    {"usbreport",
     [](Target& t, const std::string& v) { return SetReal(&t.config->usbReportMicros, v, 0, kMicrosMax); }},
    {"maxbaud",
     [](Target& t, const std::string& v) { return SetWhole(&t.config->properties.maxBaud, v, 0, kU32); }},
    {"rxqueue",
     [](Target& t, const std::string& v) { return SetWhole(&t.config->properties.maxRxQueue, v, 0, kU32); }},
    {"txqueue",
     [](Target& t, const std::string& v) { return SetWhole(&t.config->properties.maxTxQueue, v, 0, kU32); }},
    {"caps",
     [](Target& t, const std::string& v) {
         return SetWhole(&t.config->properties.providerCapabilities, v, 0, kU32);
     }},
    {"service",
     [](Target& t, const std::string& v) { return SetWhole(&t.config->properties.serviceMask, v, 0, kU32); }},
    {"subtype",
     [](Target& t, const std::string& v) {
         return SetWhole(&t.config->properties.providerSubType, v, 0, kU32);
     }},
    {"silent", [](Target& t, const std::string& v) { return SetFlag(&t.faults->silent, v); }},
    {"nomodem", [](Target& t, const std::string& v) { return SetFlag(&t.faults->noModemAnswer, v); }},
    {"badstatus",
     [](Target& t, const std::string& v) { return SetWhole(&t.faults->badStatusChecksums, v, 0, 1e9); }},
    {"baddata",
     [](Target& t, const std::string& v) { return SetWhole(&t.faults->badDataChecksums, v, 0, 1e9); }},
    {"drop", [](Target& t, const std::string& v) { return SetWhole(&t.faults->dropBytes, v, 0, 1e9); }},
    {"add", [](Target& t, const std::string& v) { return SetWhole(&t.faults->addBytes, v, 0, 1e9); }},
    {"lateline",
     [](Target& t, const std::string& v) { return SetReal(&t.faults->lateLineMicros, v, 0, kMicrosMax); }},
    {"latebyte",
     [](Target& t, const std::string& v) { return SetReal(&t.faults->lateByteMicros, v, 0, kMicrosMax); }},
    {"failread", [](Target& t, const std::string& v) { return SetFlag(&t.faults->failRead, v); }},
    {"failwrite", [](Target& t, const std::string& v) { return SetFlag(&t.faults->failWrite, v); }},
    {"failmodem", [](Target& t, const std::string& v) { return SetFlag(&t.faults->failModemStatus, v); }},
    {"errno", [](Target& t, const std::string& v) { return SetWhole(&t.faults->systemError, v, 1, 1e9); }},
};

// The table holds the keys the public header lists, in its order.
constexpr bool KeysAre(std::string_view list) {
    // Each key is consumed from the front of the list. An exhausted list yields an empty substr,
    // which differs from the key, so a table longer than the list fails.
    for (const Option& option : kOptions) {
        std::string_view key(option.key);
        if (list.substr(0, key.size()) != key) return false;
        list.remove_prefix(key.size());
        // Without this a key that is only the beginning of the listed one would pass, as "type"
        // would against "types".
        if (!list.empty() && list.front() != ',') return false;
        if (!list.empty()) list.remove_prefix(1);
    }
    // Text left over means the list names a key the table lacks.
    return list.empty();
}
// Adding, removing or reordering an option in only one of the two places stops the build.
static_assert(KeysAre(QUOR_SIM_OPTION_KEYS), "QUOR_SIM_OPTION_KEYS and kOptions differ");

// Applies one "key=value" item through the first table entry with that key. error may be null, and
// is written only on failure.
bool ApplyOption(Target& target, const std::string& item, std::string* error) {
    // The first '=' splits the item. Without one, find gives npos and the whole item becomes the
    // key.
    const std::size_t equals = item.find('=');
    const std::string key = item.substr(0, equals);
    for (const Option& option : kOptions) {
        if (key != option.key) continue;
        // A known key with no '=' falls through to the "bad value" message, so a bare "silent"
        // does not switch the fault on.
        if (equals != std::string::npos && option.set(target, item.substr(equals + 1))) return true;
        if (error != nullptr) *error = "bad value in simulator option \"" + item + "\"";
        return false;
    }
    if (error != nullptr) *error = "unknown simulator option \"" + key + "\"";
    return false;
}

}  // namespace

// All or nothing: the items go into copies that are stored back only once every one has been
// accepted. The copies start from the caller's values, so keys not mentioned keep them, and a
// repeated key takes its last value.
bool ParseOptions(const std::string& text, SimConfig* config, SimFaults* faults, std::string* error) {
    SimConfig parsedConfig = *config;
    SimFaults parsedFaults = *faults;
    Target target{&parsedConfig, &parsedFaults};
    std::size_t start = 0;
    // start may equal the size, after a trailing comma or for empty text; substr allows that and
    // gives an empty item. The last item sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        // Empty items are skipped, so "type=2,,seed=7" applies two options and an empty text
        // succeeds without changing anything.
        if (!item.empty() && !ApplyOption(target, item, error)) return false;
        start = comma + 1;
    }
    *config = parsedConfig;
    *faults = parsedFaults;
    return true;
}

}  // namespace quor::sim
