// quorctl's commands. Each talks to the analyser only through quordll.h.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "quordll.h"
#include "tools/errors.h"
#include "tools/progress.h"
#include "tools/quorctl_session.h"
#include "tools/spectrum_files.h"
#include "tools/status_text.h"

namespace quor::tools {
namespace {

constexpr int kReadChunkChannels = 1024;  // keeps the progress bar moving and other requests flowing

// ---- status ----------------------------------------------------------------

int ReadAnalyserStatus(Session& session, AnalyserStatus* status) {
    // The status record comes first; the values it is shown with are separate library calls, so
    // they are read slightly later.
    int result = QuorGetStatus(&status->record);
    if (result != 0) return ReportError(session, "status", result);
    status->deviceType = QuorGetDeviceType();
    // One row for each reading whose getter returns either the value or a negative error code, so
    // that a single loop can check them all. what names the reading in the error message.
    struct Getter {
        const char* what;
        int(QUORAPI* get)();
        int* value;
    };
    const Getter getters[] = {{"gain", QuorGetGain, &status->channels},
                              {"live time", QuorGetLiveTime, &status->liveMs},
                              {"real time", QuorGetRealTime, &status->realMs},
                              {"battery", QuorGetBatteryCapacity, &status->batteryPercent}};
    for (const Getter& getter : getters) {
        // The result is tested before it is stored, so an error code never lands in the status as
        // a reading. An error leaves the later fields unread, and RunStatus then prints nothing of
        // them.
        result = getter.get();
        if (result < 0) return ReportError(session, getter.what, result);
        *getter.value = result;
    }
    // Only device type 2 is asked for its clock; for another type status->clock is left as it was.
    if (status->deviceType == 2) {
        // "MM/DD/CCYY HH:MM:SS" has 19 characters, which with the terminator fill the 20 exactly.
        // The zeroed buffer and strnlen keep the copy within it even if no terminator were
        // written.
        char clock[20] = {};
        result = QuorGetDateAndTime(clock);
        if (result != 0) return ReportError(session, "clock", result);
        status->clock.assign(clock, strnlen(clock, sizeof clock));
    }
    return kExitOk;
}

// With check set it stops after the arguments, before any library call, as CheckCommands runs it
// without a connection. The other commands here keep the same rule.
int RunStatus(Session& session, const Arguments& args, bool check) {
    bool json = false;
    for (const std::string& arg : args) {
        if (arg != "--json") return UsageError(session, "status", "unknown argument " + arg);
        json = true;
    }
    if (check) return kExitOk;
    AnalyserStatus status;
    int read = ReadAnalyserStatus(session, &status);
    if (read != kExitOk) return read;
    // The text is built only after every reading has succeeded, so a failing analyser leaves no
    // half-written JSON on the output.
    std::string text = json ? FormatStatusJson(status) : FormatStatusText(status);
    std::fputs(text.c_str(), session.out);
    return kExitOk;
}

// ---- set -------------------------------------------------------------------

// "now", or "MM/DD/CCYY HH:MM:SS" (the form quorctl status shows).
int SetClock(const std::string& value) {
    const std::time_t now = std::time(nullptr);  // one reading: date and time of the same second
    // The first 10 characters are the date. substr(0, 10) also accepts a shorter value and then
    // passes on what there is, leaving the library to judge it.
    std::string date = value == "now" ? FormatTime(now, "%m/%d/%Y", false) : value.substr(0, 10);
    // Position 10 is the separator, which is skipped whatever it is, and the time starts at 11. A
    // value of 11 characters or fewer, such as a date alone, gives an empty time.
    std::string time =
        value == "now" ? FormatTime(now, "%H:%M:%S", false) : (value.size() > 11 ? value.substr(11) : "");
    int result = QuorSetDate(date.c_str());
    // The time is sent only after the date was accepted, and the first nonzero result is the one
    // reported.
    return result != 0 ? result : QuorSetTime(time.c_str());
}

// A row of the table that set works from. The key is matched exactly and also names the setting in
// messages; values completes the sentence "KEY takes ..." of the usage error.
struct Setting {
    const char* key;
    const char* values;  // for messages
    // Returns the library's result; sets *bad for a value it cannot take.
    int (*apply)(const std::string& value, bool check, bool* bad);
};

// Applies fn to an integer value in [low, high], or reports it as bad.
template <typename Fn>
int WithNumber(const std::string& value, long long low, long long high, bool check, bool* bad, Fn fn) {
    // low and high must lie within int, because the number is cast to it before fn gets it.
    long long number = 0;
    // The 0 returned with *bad set does not mean success, so the caller has to look at bad before
    // the result.
    if (!ParseInt(value, low, high, &number)) {
        *bad = true;
        return 0;
    }
    // While checking, the value has been parsed but the library is not called; 0 then only says
    // that the value can be taken.
    return check ? 0 : fn(static_cast<int>(number));
}

template <typename Fn>
int WithChoice(const std::string& value, const char* first, const char* second, bool check, bool* bad,
               Fn fn) {
    // The match is exact, so "Live" is refused where "live" is taken.
    if (value != first && value != second) {
        *bad = true;
        return 0;
    }
    // fn receives true for the first word and false for the second, so the order of the words in
    // the table must fit its lambda.
    return check ? 0 : fn(value == first);
}

// Ranges are the library's to check: quorctl passes any integer on.
constexpr long long kAny = 0x7FFFFFFF;

// The lambdas capture nothing, which lets them convert to the plain function pointers of Setting.
// Most numbers are only checked for being integers, and clock, date and time are not checked at
// all beforehand; a value the library refuses is therefore reported when the setting is applied,
// after earlier settings have taken effect.
const Setting kSettings[] = {
    {"gain", "a number of channels, 129..16384",
     [](const std::string& v, bool c, bool* b) { return WithNumber(v, -kAny, kAny, c, b, QuorSetGain); }},
    {"threshold", "0..32767",
     [](const std::string& v, bool c, bool* b) {
         // These limits keep the cast to short from turning a wrong value into a valid one. 40000
         // reaches the library as -25536, still outside 0..32767, but 70000 would wrap to 4464 and
         // so is refused here.
         return WithNumber(v, -32768, 65535, c, b,
                           [](int t) { return QuorSetThreshold(static_cast<short>(t)); });
     }},
    {"peak", "absolute or first",
     [](const std::string& v, bool c, bool* b) {
         // "absolute" is the first word, so it arrives as true.
         return WithChoice(v, "absolute", "first", c, b, [](bool absolute) {
             return absolute ? QuorSetAbsolutePeakMode() : QuorSetFirstPeakMode();
         });
     }},
    {"timer", "live or real",
     [](const std::string& v, bool c, bool* b) {
         // The timer chosen here is also the one that acquire measures --seconds by, since
         // WatchAcquisition follows the analyser's selected timer.
         return WithChoice(v, "live", "real", c, b,
                           [](bool live) { return live ? QuorSelectLiveTimer() : QuorSelectRealTimer(); });
     }},
    {"group", "0..128",
     [](const std::string& v, bool c, bool* b) { return WithNumber(v, -kAny, kAny, c, b, QuorSetGroup); }},
    {"battery", "battery type, 0 or 1",
     [](const std::string& v, bool c, bool* b) { return WithNumber(v, 0, 1, c, b, QuorSetBatteryType); }},
    {"preset", "acquisition time, 0..16777215",
     [](const std::string& v, bool c, bool* b) {
         // The same library call as acquire --preset, but without starting an acquisition.
         return WithNumber(v, -kAny, kAny, c, b, QuorSetAcquisitionTime);
     }},
    {"lock", "0..65535",
     [](const std::string& v, bool c, bool* b) { return WithNumber(v, 0, 65535, c, b, QuorSetLock); }},
    {"clock", "now or \"MM/DD/CCYY HH:MM:SS\"",
     [](const std::string& v, bool c, bool*) { return c ? 0 : SetClock(v); }},
    {"date", "MM/DD/CCYY",
     [](const std::string& v, bool c, bool*) { return c ? 0 : QuorSetDate(v.c_str()); }},
    {"time", "HH:MM:SS", [](const std::string& v, bool c, bool*) { return c ? 0 : QuorSetTime(v.c_str()); }},
};

// Returns a pointer into the constant table, or null for an unknown key.
const Setting* FindSetting(const std::string& key) {
    for (const Setting& setting : kSettings) {
        if (key == setting.key) return &setting;
    }
    return nullptr;
}

int ApplySetting(Session& session, const std::string& arg, bool check) {
    // Splits at the first '=', so a value may itself contain one. An argument without '=' is
    // treated like an unknown key, which also ensures that equals is a real position when the
    // value is cut out below.
    std::size_t equals = arg.find('=');
    const Setting* setting = equals == std::string::npos ? nullptr : FindSetting(arg.substr(0, equals));
    if (setting == nullptr)
        return UsageError(session, "set", "expected KEY=VALUE with a known KEY, not " + arg);
    // "gain=" gives an empty value, which the numeric and two-word settings refuse as bad.
    std::string value = arg.substr(equals + 1);
    bool bad = false;
    int result = setting->apply(value, check, &bad);
    // This must come before the result is looked at, because a bad value comes back with result 0.
    // It serves both passes, though in the second the value has already been checked.
    if (bad) return UsageError(session, "set", std::string(setting->key) + " takes " + setting->values);
    if (check) return kExitOk;
    if (result != 0) return ReportError(session, setting->key, result);
    // The analyser may use another number of channels than the one asked for, as it is rounded up
    // to a power of two: gain=1000 should show 1024. So the gain is read back, while the other
    // settings repeat the text as given.
    if (std::strcmp(setting->key, "gain") == 0) {
        int channels = QuorGetGain();
        if (channels < 0) return ReportError(session, "gain", channels);
        std::fprintf(session.out, "gain: %d channels\n", channels);
    } else {
        std::fprintf(session.out, "%s: %s\n", setting->key, value.c_str());
    }
    return kExitOk;
}

// Used for both passes. When applying, the settings go out one by one in the order given, and the
// first failure ends the loop with the earlier ones still in force.
int RunSet(Session& session, const Arguments& args, bool check) {
    if (args.empty()) return UsageError(session, "set", "nothing to set");
    for (const std::string& arg : args) {
        int result = ApplySetting(session, arg, check);
        if (result != kExitOk) return result;
    }
    return kExitOk;
}

// ---- clear -----------------------------------------------------------------

int RunClear(Session& session, const Arguments& args, bool check) {
    // No argument means all, so a plain clear also resets the timers.
    std::string what = args.empty() ? "all" : args[0];
    if (args.size() > 1 || (what != "all" && what != "data" && what != "time")) {
        return UsageError(session, "clear", "expected data, time or all");
    }
    if (check) return kExitOk;
    int result = what == "data" ? QuorClearData() : what == "time" ? QuorClearTime() : QuorClearDataAndTime();
    if (result != 0) return ReportError(session, "clear", result);
    // recordedStart belongs to the real time of the last acquire. After "clear data" the timers
    // keep their values, so the start is kept for a later read; after time or all it would be
    // paired with a timer that no longer counts from it.
    if (what != "data") session.recordedStart.reset();  // the timers start again from 0
    std::fprintf(session.out, "cleared %s\n", what == "all" ? "data and time" : what.c_str());
    return kExitOk;
}

}  // namespace

// Declared outside the unnamed namespace because they are defined in other source files, as
// RunAcquire is in quorctl_acquire.cpp. Their signature must stay that of RunStatus and the
// others, since the table below holds them all in the same field.
int RunAcquire(Session& session, const Arguments& args, bool check);
int RunRead(Session& session, const Arguments& args, bool check);
int RunPlot(Session& session, const Arguments& args, bool check);
int RunRoi(Session& session, const Arguments& args, bool check);
int RunConvert(Session& session, const Arguments& args, bool check);
int RunCalibrate(Session& session, const Arguments& args, bool check);

// The table that FindCommand searches and the general help lists, in this order. Each row gives
// the name, the function, the summary and the full help, which is printed as it stands and so
// needs its own final newline. The closing true is connectsItself: RunCommands then makes no
// connection beforehand, which lets convert, or plot with --input, work with no analyser. A new
// command that always needs the analyser leaves it out.
const std::vector<Command>& Commands() {
    // Built on the first call and kept until the program ends, so that the Command pointers handed
    // out by FindCommand stay valid.
    static const std::vector<Command> commands = {
        {"status", RunStatus, "show every status field (--json for programs)",
         "usage: quorctl status [--json]\n"
         "\n"
         "Reads the analyser's status and shows every field in words: device type,\n"
         "serial number, channels (gain), threshold, peak mode, timer, acquisition,\n"
         "live and real time, memory group, battery type, condition and level, and\n"
         "the clock. Fields an analyser of device type 1 lacks are marked so (null\n"
         "in JSON). --json prints one JSON object instead.\n"},
        {"set", RunSet, "change settings: KEY=VALUE...",
         "usage: quorctl set KEY=VALUE...\n"
         "\n"
         "Applies the settings in the order given:\n"
         "  gain=N        number of channels, 129..16384, rounded up to a power of two\n"
         "  threshold=N   0..32767 (device type 2); the peak mode is kept\n"
         "  peak=MODE     absolute or first\n"
         "  timer=T       live or real: the timer the preset counts\n"
         "  group=N       memory group, 0..128, within the memory at this gain\n"
         "  battery=T     battery type, 0 or 1\n"
         "  preset=N      preset acquisition time, 0..16777215 in the analyser's unit\n"
         "  lock=N        lock value, 0..65535 (device type 2)\n"
         "  clock=now     the analyser's clock from this computer's local time, or\n"
         "  clock=\"MM/DD/CCYY HH:MM:SS\"  (device type 2)\n"
         "  date=MM/DD/CCYY, time=HH:MM:SS  date or time alone (device type 2)\n"},
        {"clear", RunClear, "clear the spectrum and/or the timers",
         "usage: quorctl clear [data|time|all]\n"
         "\n"
         "Clears the spectrum memory (data), the live and real timers (time), or\n"
         "both (all, the default). The analyser needs up to 10 seconds for it.\n"},
        {"acquire", RunAcquire, "run an acquisition, showing its progress",
         "usage: quorctl acquire [--clear] [--seconds S] [--preset N] [--set-clock]\n"
         "                      [--no-counts]\n"
         "\n"
         "Starts an acquisition and shows the live and real time and the total\n"
         "counts on one updating line, with a progress bar towards --seconds (or\n"
         "towards --preset, in seconds as the simulated analyser counts it). It\n"
         "ends when the selected timer reaches S seconds, when the analyser stops by\n"
         "itself (its preset), or on Ctrl-C; the acquisition is then stopped and a\n"
         "summary printed.\n"
         "  --clear       clear data and time first\n"
         "  --seconds S   stop after S seconds of the selected timer\n"
         "  --preset N    set the analyser's preset acquisition time first\n"
         "  --set-clock   set the analyser's clock from this computer's (type 2)\n"
         "  --no-counts   do not read the spectrum to count its total\n"},
        {"read", RunRead, "read the spectrum into files (.csv .spe .n42 .xml .svg)",
         "usage: quorctl read FILE... [--first N] [--count N] [--calibration A,B[,C]]\n"
         "\n"
         "Reads the spectrum, with a progress bar, and writes it to every FILE in\n"
         "the format its extension names:\n"
         "  .csv          channel,counts lines after a header line (channel,\n"
         "                energy_keV,counts when calibrated)\n"
         "  .spe          IAEA SPE text: $SPEC_ID with SN#, $SPEC_REM, $DATE_MEA,\n"
         "                $MEAS_TIM live and real seconds, $DATA first and last\n"
         "                channel and one count a line, $ENER_FIT and $MCA_CAL\n"
         "  .n42, .xml    ANSI N42.42 (2011) XML\n"
         "  .svg          a plot, as quorctl plot draws it\n"
         "  --first N     first channel (default 0)\n"
         "  --count N     number of channels (default: up to the last)\n"
         "  --calibration A,B[,C]  energy in keV = A + B*channel + C*channel^2;\n"
         "                without it, the calibration saved for the analyser's\n"
         "                serial number (quorctl calibrate), if any\n"
         "The start of the acquisition is the one quorctl recorded when it ran\n"
         "the acquisition; else, while it still runs, this computer's time less\n"
         "the real time; else it is not known and the file says so.\n",
         true},
        {"plot", RunPlot, "draw the spectrum, or a saved one, as an SVG",
         "usage: quorctl plot FILE.svg [--input FILE] [--first N] [--count N]\n"
         "                            [--calibration A,B[,C]]\n"
         "\n"
         "Draws the spectrum of the analyser, or of a saved .spe, .n42, .xml or .csv\n"
         "file (--input): counts on a logarithmic axis over the channels, or over the\n"
         "energy when calibrated; start, serial number, live and real time in the\n"
         "title.\n",
         true},
        {"roi", RunRoi, "counts and rates in regions of interest",
         "usage: quorctl roi FROM-TO[,FROM-TO...] [--input FILE] [--calibration A,B[,C]]\n"
         "\n"
         "For each region, in channels (100-200) or in keV (600-720keV, which needs\n"
         "a calibration): the gross counts, the net counts over a straight\n"
         "background from the region's first to its last channel, and the net\n"
         "count rate per live second, each with its counting uncertainty (one\n"
         "standard deviation). The spectrum is the analyser's, or a saved file's\n"
         "(--input).\n",
         true},
        {"convert", RunConvert, "convert a saved spectrum to other formats",
         "usage: quorctl convert INPUT OUTPUT... [--first N] [--count N]\n"
         "                      [--calibration A,B[,C]]\n"
         "\n"
         "Reads INPUT (.spe, also from other programs, .n42, .xml or .csv) and writes\n"
         "each OUTPUT in the format its extension names, as quorctl read does.\n"
         "Needs no analyser.\n",
         true},
        {"calibrate", RunCalibrate, "fit and save an energy calibration from known peaks",
         "usage: quorctl calibrate CHANNEL=KEV CHANNEL=KEV... [--quadratic] [--serial N]\n"
         "\n"
         "Fits energy = A + B*channel (+ C*channel^2 with --quadratic, three peaks\n"
         "or more) through the peaks given by channel and energy, shows it, and\n"
         "saves it for the analyser's serial number (or N) in the configuration\n"
         "folder ($XDG_CONFIG_HOME/quor or ~/.config/quor; %APPDATA%\\quor on\n"
         "Windows; $QUOR_CONFIG_DIR when set). read, plot and roi then use it.\n",
         true},
        {"help", RunHelp, "show the help of a command", "usage: quorctl help [COMMAND]\n"},
    };
    return commands;
}

}  // namespace quor::tools
