// quorctl's short commands and the table of all of them. Each talks to the
// analyser only through quordll.h.
#include <CLI/CLI.hpp>
#include <cstring>
#include <ctime>

#include "quordll.h"
#include "tools/common/acquisition.h"
#include "tools/common/status_text.h"
#include "tools/common/values.h"
#include "tools/quorctl/session.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/formats.h"

namespace quor::tools {
namespace {

// ---- status ----------------------------------------------------------------

int ReadAnalyserStatus(Session& session, AnalyserStatus* status) {
    // The overload called here reports the step that went wrong through failed, and that text
    // becomes the step in the error message.
    const char* failed = "";
    int result = ReadAnalyserStatus(status, &failed);
    return result != 0 ? ReportError(session, failed, result) : kExitOk;
}

// Reads the fields once and prints them either as one JSON object or as text.
class StatusLine : public CommandLine {
  public:
    int Run(Session& session) override {
        AnalyserStatus status;
        int read = ReadAnalyserStatus(session, &status);
        if (read != kExitOk) return read;
        if (session.options.json) {
            Json json = {{"command", "status"}};
            json.update(StatusJson(status));
            session.EmitJson(json);
        } else {
            std::fputs(FormatStatusText(status).c_str(), session.out);
        }
        return kExitOk;
    }
    // Reading the status leaves the analyser's data as it was, so a spectrum already read can
    // serve the next command in the chain.
    bool KeepsSpectrum() const override { return true; }
};

// ---- set -------------------------------------------------------------------

long long Number(const std::string& value) {
    // Text that does not parse leaves 0, with no sign of an error. Callers therefore pass only
    // values that the setting's problem function has accepted.
    long long number = 0;
    ParseWholeNumber(value, -0x7FFFFFFF, 0x7FFFFFFF, &number);
    return number;
}

// The bounds are template arguments, so each range is a plain function whose address fits
// Setting::problem; a lambda capturing the bounds would not convert to that pointer. InRange<0, 1>
// returns an empty string for "1" and "takes 0..1" for "2".
template <long long Low, long long High>
std::string InRange(const std::string& value) {
    long long number = 0;
    if (ParseWholeNumber(value, Low, High, &number)) return "";
    return "takes " + std::to_string(Low) + ".." + std::to_string(High);
}

std::string ClockProblem(const std::string& value) {
    if (value == "now") return "";
    // Ten characters of date, a space at index 10 and eight of time make 19. This test comes first
    // because the cuts below, and those in SetClock, count on these positions.
    if (value.size() != 19 || value[10] != ' ') return "takes now or \"MM/DD/CCYY HH:MM:SS\"";
    std::string date = CheckDateText(value.substr(0, 10));
    // A fault in the date is reported before one in the time, so the user sees one problem at a
    // time.
    return !date.empty() ? date : CheckTimeText(value.substr(11));
}

int SetClock(const std::string& value) {
    const std::time_t now = std::time(nullptr);  // one reading: date and time of the same second
    std::string date = value == "now" ? FormatTime(now, "%m/%d/%Y", false) : value.substr(0, 10);
    std::string time = value == "now" ? FormatTime(now, "%H:%M:%S", false) : value.substr(11);
    // The date goes first, and if it fails the time is not sent. If only the time fails, the new
    // date is already set on the analyser.
    int result = QuorSetDate(date.c_str());
    return result != 0 ? result : QuorSetTime(time.c_str());
}

// One row for each key of the set command. SetLine finds the row by key, calls problem on the raw
// text before anything is sent, compares operation with the connected device type, and calls apply
// only in Run. A new setting therefore needs a row here; special handling by key exists for gain
// and group.
struct Setting {
    const char* key;
    const char* help;  // "KEY=FORM  meaning" for the command's help
    // The export whose row in the library's list tells whether device type 1
    // has the thing set (null: every type has it).
    ExportName operation;
    bool numeric;                                      // shown as a number in JSON
    std::string (*problem)(const std::string& value);  // empty when the value is good
    int (*apply)(const std::string& value);            // the library's result
};

// The order of the rows is the order in the help; the settings themselves are applied as the user
// gave them. The lambdas capture nothing, which lets them convert to the function pointers of the
// row.
constexpr Setting kSettings[] = {
    {"gain", "gain=N        number of channels, 129..16384, rounded up to a power of two (at least 256)",
     nullptr, true, InRange<kMinGain, kMaxGain>,
     [](const std::string& v) { return QuorSetGain(int(Number(v))); }},
    // Device type 1 has no threshold to read, so none to set.
    {"threshold", "threshold=N   0..32767; the peak mode is kept", "QuorGetThreshold", true,
     InRange<0, kMaxThreshold>,
     [](const std::string& v) { return QuorSetThreshold(static_cast<short>(Number(v))); }},
    {"peak", "peak=MODE     absolute or first", nullptr, false,
     [](const std::string& v) {
         // An empty string is the sign of a good value, so it is the success case here, not a
         // missing message.
         return v == "absolute" || v == "first" ? std::string() : "takes absolute or first";
     },
     [](const std::string& v) {
         // Whatever is not "absolute" counts as "first", which holds because problem has already
         // refused other words.
         return v == "absolute" ? QuorSetAbsolutePeakMode() : QuorSetFirstPeakMode();
     }},
    {"timer", "timer=T       live or real: the timer the preset and acquire --seconds count", nullptr, false,
     [](const std::string& v) { return v == "live" || v == "real" ? std::string() : "takes live or real"; },
     [](const std::string& v) { return v == "live" ? QuorSelectLiveTimer() : QuorSelectRealTimer(); }},
    {"group", "group=N       memory group: groups x channels fit 32768 channels (0..127 at 256)",
     nullptr, true, InRange<0, kMaxGroup>, [](const std::string& v) { return QuorSetGroup(int(Number(v))); }},
    {"battery", "battery=T     battery type, 0 or 1", nullptr, true, InRange<0, 1>,
     [](const std::string& v) { return QuorSetBatteryType(int(Number(v))); }},
    {"preset", "preset=N      preset acquisition time, 0..16777215 seconds of the selected timer", nullptr,
     true, InRange<0, kMaxPreset>,
     [](const std::string& v) { return QuorSetAcquisitionTime(int(Number(v))); }},
    {"lock", "lock=N        lock value, 0..65535", "QuorSetLock", true, InRange<0, kMaxLock>,
     [](const std::string& v) { return QuorSetLock(int(Number(v))); }},
    {"clock",
     "clock=now     the analyser's clock from this computer's local time, or\n"
     "  clock=\"MM/DD/CCYY HH:MM:SS\"  a day that exists, 1900..2099",
     "QuorSetTime", false, ClockProblem, SetClock},
    {"date", "date=MM/DD/CCYY  the date alone", "QuorSetDate", false, CheckDateText,
     [](const std::string& v) { return QuorSetDate(v.c_str()); }},
    {"time", "time=HH:MM:SS    the time of day alone", "QuorSetTime", false, CheckTimeText,
     [](const std::string& v) { return QuorSetTime(v.c_str()); }},
};

// The key must match in full and in case; null tells the caller that there is no such setting.
const Setting* FindSetting(const std::string& key) {
    for (const Setting& setting : kSettings) {
        if (key == setting.key) return &setting;
    }
    return nullptr;
}

// Carries the settings through three stages: Check splits and tests the words, CheckAnalyser
// compares them with the connected device, and Run sends them. The later stages work from parsed_,
// so Check has to come first.
class SetLine : public CommandLine {
  public:
    std::vector<std::string> args;

    int Check(Session& session) override {
        // Emptied so that checking again does not apply each setting twice.
        parsed_.clear();
        for (const std::string& arg : args) {
            // The cut is at the first '=', so a value may itself contain one. "clock=now" gives
            // the key "clock" and the value "now"; a word without '=' finds no setting and is
            // refused.
            std::size_t equals = arg.find('=');
            const Setting* setting =
                equals == std::string::npos ? nullptr : FindSetting(arg.substr(0, equals));
            if (setting == nullptr)
                return UsageError(session, "set", "expected KEY=VALUE with a known KEY, not " + arg);
            std::string value = arg.substr(equals + 1);
            std::string problem = setting->problem(value);
            if (!problem.empty())
                return UsageError(session, "set", arg + ": " + setting->key + " " + problem);
            // The stored pointer refers to a row of kSettings, which lasts as long as the program.
            parsed_.push_back({setting, value});
        }
        return kExitOk;
    }

    int CheckAnalyser(Session& session) override {
        // Missing settings are gathered over the whole loop, so one message names them all instead
        // of stopping at the first.
        std::string lacking;
        for (const auto& [setting, value] : parsed_) {
            if (AnalyserLacks(session.deviceType, setting->operation))
                lacking += std::string(" ") + setting->key + "=";
            // Nothing has been sent yet, so the gain that will hold by then is worked out and kept
            // in the session for the groups after it, also in later commands of the chain. By the
            // rounding the help gives, gain=1000 counts as 1024 channels.
            if (std::strcmp(setting->key, "gain") == 0)
                session.chainChannels = ChannelsForGainValue(int(Number(value)));
            // The order of the words matters: in "group=100 gain=256" the group is judged by the
            // gain in force before it, in "gain=256 group=100" by 256 channels.
            if (std::strcmp(setting->key, "group") == 0) {
                int fits = CheckGroup(session, int(Number(value)));
                if (fits != kExitOk) return fits;
            }
        }
        if (lacking.empty()) return kExitOk;
        return UsageError(session, "set",
                          "the analyser on " + session.port.name +
                              " is of device type 1, which has no threshold, lock or clock: leave out" +
                              lacking);
    }

    int Run(Session& session) override {
        Json settings = Json::object();
        for (const auto& [setting, value] : parsed_) {
            // Settings are sent one by one, and a failure stops the loop. Those before it stay in
            // effect on the analyser; in text mode they have already been printed, while the JSON
            // object is sent only if all succeed.
            int result = setting->apply(value);
            if (result != 0) return ReportError(session, setting->key, result);
            Json shown = setting->numeric ? Json(Number(value)) : Json(value);
            if (std::strcmp(setting->key, "gain") == 0) {
                // The gain is read back because the analyser may hold another number than the one
                // asked for: 1000 is shown as 1024 channels. A negative answer is an error code,
                // not a count.
                int channels = QuorGetGain();
                if (channels < 0) return ReportError(session, "gain", channels);
                shown = channels;
                if (!session.options.json) std::fprintf(session.out, "gain: %d channels\n", channels);
            } else if (!session.options.json) {
                std::fprintf(session.out, "%s: %s\n", setting->key, value.c_str());
            }
            settings[setting->key] = shown;
        }
        if (session.options.json) session.EmitJson({{"command", "set"}, {"settings", settings}});
        return kExitOk;
    }

  private:
    // A group must fit the memory at the gain it will meet.
    static int CheckGroup(Session& session, int group) {
        int channels = session.chainChannels;
        // Zero means that no gain precedes this group in the chain, so the analyser's present gain
        // decides. This is why the test runs only once connected.
        if (channels == 0) {
            channels = QuorGetGain();
            if (channels < 0) return ReportError(session, "gain", channels);
        }
        // group * channels is where the group starts. As the number of channels is a power of two
        // that divides the memory, a group that starts inside it also ends inside it. At 256
        // channels of 32768, group 127 starts at 32512 and fits, while 128 would start at 32768
        // and is refused with "groups 0..127".
        if (group * channels < kMemoryChannels) return kExitOk;
        return UsageError(session, "set",
                          "group=" + std::to_string(group) + " does not fit the memory at " +
                              std::to_string(channels) + " channels (groups 0.." +
                              std::to_string(kMemoryChannels / channels - 1) + ")");
    }

    std::vector<std::pair<const Setting*, std::string>> parsed_;
};

std::string SetFooter() {
    std::string text = "Applies the settings in the order given:\n";
    for (const Setting& setting : kSettings) {
        // Asking what device type 1 lacks marks the rows for type 2, so the help and the refusal
        // in CheckAnalyser draw on the same list.
        text += std::string("  ") + setting.help +
                (AnalyserLacks(1, setting.operation) ? " (device type 2)" : "") + "\n";
    }
    return text + "Every value is checked before anything is sent.";
}

// ---- clear -----------------------------------------------------------------

class ClearLine : public CommandLine {
  public:
    // The words allowed are checked when the option is parsed, so Run can treat whatever is
    // neither "data" nor "time" as both.
    std::string what = "all";
    int Run(Session& session) override {
        int result = what == "data"   ? QuorClearData()
                     : what == "time" ? QuorClearTime()
                                      : QuorClearDataAndTime();
        if (result != 0) return ReportError(session, "clear", result);
        // Clearing only the data leaves the timers running on from the recorded start, so that
        // start stays valid.
        if (what != "data") session.recordedStart.reset();  // the timers start again from 0
        if (session.options.json) {
            session.EmitJson({{"command", "clear"}, {"cleared", what}});
        } else {
            std::fprintf(session.out, "cleared %s\n", what == "all" ? "data and time" : what.c_str());
        }
        return kExitOk;
    }
};

// ---- start and stop: acquisitions that outlive quorctl --------------------

class StartLine : public CommandLine {
  public:
    bool clear = false;
    // -1 means that no preset was given; the option accepts 0 and up, so a preset of 0 is a real
    // request and is sent.
    int preset = -1;
    bool setClock = false;

    int CheckAnalyser(Session& session) override {
        // Refused while the chain is still being checked, so no earlier command has changed
        // anything when the user learns of it.
        if (setClock && AnalyserLacks(session.deviceType, "QuorSetTime"))
            return UsageError(session, "start",
                              "the analyser is of device type 1, which has no clock to set");
        return kExitOk;
    }

    int Run(Session& session) override {
        StartResult started =
            StartSequence({clear, preset >= 0 ? std::optional<int>(preset) : std::nullopt, setClock});
        // Looked at before the result, because the clear may have worked although a later step of
        // the sequence failed, and the recorded start is out of date either way.
        if (started.cleared) session.recordedStart.reset();
        if (started.result != 0) return ReportError(session, started.failedStep, started.result);
        TimerReading timers;
        // Read after the start, so the output shows the analyser's own word on whether it is
        // acquiring and which timer the preset counts.
        int result = ReadTimers(&timers);
        if (result != 0) return ReportError(session, "status", result);
        const char* timer = timers.liveSelected ? "live" : "real";
        // The built-in simulated analyser lives in this process: its run
        // ends with quorctl, and only the commands chained after start see it.
        const bool outlives = !session.port.simulated;
        if (session.options.json) {
            session.EmitJson({{"command", "start"},
                              {"acquiring", timers.acquiring},
                              {"timer", timer},
                              {"preset_s", preset >= 0 ? Json(preset) : Json(nullptr)},
                              {"outlives_quorctl", outlives}});
            return kExitOk;
        }
        std::string presetText =
            preset >= 0 ? "the preset of " + std::to_string(preset) + " s of the " + timer + " timer"
                        : "the analyser's preset";
        // The two wordings differ because "quorctl stop" in a later run can reach a real analyser
        // but not this simulated one.
        if (!outlives) {
            std::fprintf(session.out,
                         "acquisition started on the built-in simulated analyser: it runs until %s or until "
                         "this quorctl ends, as the simulated analyser ends with it; chain what should see "
                         "it with then (quorctl start then status)\n",
                         presetText.c_str());
            return kExitOk;
        }
        std::fprintf(session.out,
                     "acquisition started: it runs until %s, or until quorctl stop (quorctl status shows how "
                     "far)\n",
                     presetText.c_str());
        return kExitOk;
    }
};

class StopLine : public CommandLine {
  public:
    int Run(Session& session) override {
        // Whether one ran is read first: the stop is sent either way.
        TimerReading before;
        int result = ReadTimers(&before);
        if (result != 0) return ReportError(session, "status", result);
        result = QuorStopAcquisition();
        if (result != 0) return ReportError(session, "stop", result);
        TimerReading timers;
        // Read again after the stop, so the times shown are the final ones; the first reading only
        // answers whether an acquisition was running.
        result = ReadTimers(&timers);
        if (result != 0) return ReportError(session, "status", result);
        if (session.options.json) {
            session.EmitJson({{"command", "stop"},
                              {"was_acquiring", before.acquiring},
                              {"live_s", JsonSeconds(timers.liveMs)},
                              {"real_s", JsonSeconds(timers.realMs)}});
            return kExitOk;
        }
        std::string times = "live " + TimerText(timers.liveMs) + ", real " + TimerText(timers.realMs);
        if (before.acquiring) {
            std::fprintf(session.out, "acquisition stopped: %s\n", times.c_str());
        } else if (session.port.simulated && before.realMs < 1000 / 75) {
            // Less than a tick of real time: nothing ran on this simulated analyser.
            std::fprintf(session.out,
                         "no acquisition was running (%s): the built-in simulated analyser starts afresh "
                         "with every quorctl, so a run of an earlier quorctl start ended with it\n",
                         times.c_str());
        } else {
            std::fprintf(session.out, "no acquisition was running (%s)\n", times.c_str());
        }
        return kExitOk;
    }
};

// ---- commands that parse their own words ----------------------------------

class WordsLine : public CommandLine {
  public:
    // The command's work is in one function that takes a flag: true only checks the words, false
    // does the job. In a single chain it may be called with the same words up to three times, so a
    // call with true must leave nothing behind that disturbs the next.
    explicit WordsLine(WordsCommand run) : run_(run) {}
    bool TakeWords(const std::vector<std::string>& words) override {
        // The words are kept as they are and accepted without a look, so a wrong one is not
        // refused during parsing but by the function itself when Check calls it.
        args_ = words;
        return true;
    }
    int Check(Session& session) override { return run_(session, args_, true); }
    // Once connected, what only the analyser tells (roi's saved calibration).
    int CheckAnalyser(Session& session) override { return run_(session, args_, true); }
    int Run(Session& session) override { return run_(session, args_, false); }
    bool NeedsAnalyser() const override { return false; }  // it connects when it needs to
    bool KeepsSpectrum() const override { return true; }   // it changes nothing on the analyser

  private:
    WordsCommand run_;
    Arguments args_;
};

// ---- help ------------------------------------------------------------------

class HelpLine : public CommandLine {
  public:
    std::string command;
    // Refusing unknown names here keeps CommandHelp from asking CLI11 for a command it does not
    // have. An empty name is valid and stands for the general help.
    int Check(Session& session) override {
        for (const CommandEntry& entry : Commands()) {
            if (command == entry.name) return kExitOk;
        }
        return command.empty() ? kExitOk : UsageError(session, "help", "unknown command " + command);
    }
    int Run(Session& session) override {
        std::string text = command.empty() ? GeneralHelp() : CommandHelp(command);
        if (session.options.json) {
            session.EmitJson({{"command", "help"}, {"text", text}});
        } else {
            std::fputs(text.c_str(), session.out);
        }
        return kExitOk;
    }
    // Keeps "quorctl help" from opening a port or starting the simulator.
    bool NeedsAnalyser() const override { return false; }
    bool KeepsSpectrum() const override { return true; }
};

}  // namespace

std::unique_ptr<CommandLine> DefineStatus(CLI::App& command) {
    command.footer(
        "Every status field in words: device type, serial number, channels (gain),\n"
        "threshold, peak mode, timer, acquisition (on, and how far, for one started by\n"
        "quorctl start), live and real time, memory group, battery type, condition\n"
        "and level, and the clock. Fields device type 1 lacks are marked so (null in\n"
        "JSON, where the clock is ISO 8601).");
    return std::make_unique<StatusLine>();
}

std::unique_ptr<CommandLine> DefineSet(CLI::App& command) {
    // CLI11 keeps a reference to args inside this object. Handing on the unique_ptr moves only the
    // pointer, so the reference stays good for as long as the object lives. The other define
    // functions that bind options depend on the same thing.
    auto line = std::make_unique<SetLine>();
    command.add_option("SETTING", line->args, "KEY=VALUE, applied in the order given")
        ->type_name("KEY=VALUE")
        ->required();
    command.footer(SetFooter());
    return line;
}

std::unique_ptr<CommandLine> DefineClear(CLI::App& command) {
    // The member starts as "all", and CLI11 leaves it so when the word is not given.
    auto line = std::make_unique<ClearLine>();
    command.add_option("WHAT", line->what, "data (the spectrum), time (the timers) or all (the default)")
        ->type_name("WHAT")
        ->check(CLI::IsMember({"data", "time", "all"}).description(""));
    command.footer("The analyser needs up to 10 seconds for it.");
    return line;
}

std::unique_ptr<CommandLine> DefineStart(CLI::App& command) {
    // Without options the three members keep their defaults: nothing is cleared, and preset and
    // clock stay as the analyser has them.
    auto line = std::make_unique<StartLine>();
    command.add_flag("--clear", line->clear, "clear data and time first");
    command.add_option("--preset", line->preset, "set the preset first: N seconds of the selected timer")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxPreset).description(""));
    command.add_flag("--set-clock", line->setClock, "set the analyser's clock from this computer's (type 2)");
    command.footer(
        "Starts an acquisition and ends: it goes on while the computer is unplugged,\n"
        "until the analyser's preset or quorctl stop. quorctl status shows whether one\n"
        "runs and how far it is. The built-in simulated analyser ends with quorctl, and\n"
        "its run with it: chain what should see the run with then.");
    return line;
}

std::unique_ptr<CommandLine> DefineStop(CLI::App& command) {
    command.footer(
        "Stops an acquisition (one started by quorctl start) and shows its times, or\n"
        "says that none was running.");
    return std::make_unique<StopLine>();
}

std::unique_ptr<CommandLine> DefineHelp(CLI::App& command) {
    auto line = std::make_unique<HelpLine>();
    // The name is not checked during parsing, so that HelpLine::Check can report an unknown
    // command in quorctl's own words.
    command.add_option("COMMAND", line->command, "the command to explain")->type_name("COMMAND");
    return line;
}

std::unique_ptr<CommandLine> DefineWordsCommand(CLI::App& command, WordsCommand run,
                                                const std::string& usage) {
    // Its words reach quorctl's own options first (--json, --port, ...);
    // the rest are left to it.
    command.allow_extras();
    std::string text = usage;
    // The first blank line parts the synopsis from the rest. "usage: quorctl roi FILE" followed by
    // a blank line and "Counts" gives the usage line "Usage: quorctl roi FILE" and the footer
    // "Counts". The seven characters of "usage: " are cut off because HelpFormatter puts its own
    // in front. With no blank line the whole text is the synopsis and the footer is empty.
    std::size_t end = text.find("\n\n");
    UseSynopsis(command, text.substr(0, end).substr(text.rfind("usage: ", 0) == 0 ? 7 : 0));
    command.footer(end == std::string::npos ? std::string() : text.substr(end + 2));
    return std::make_unique<WordsLine>(run);
}

// The table behind parsing, the help and HelpLine::Check. It is built once, and its order fixes
// both the order in the help and the index by which ParseSegment pairs an entry with its object,
// so the order must not change while the program runs.
const std::vector<CommandEntry>& Commands() {
    // Static, and built ahead of the table, because the entry for read takes a pointer to its
    // characters.
    static const std::string readSummary = "read the spectrum into files (" + ExtensionList(false, " ") + ")";
    static const std::vector<CommandEntry> commands = {
        {"status", "show every status field", DefineStatus},
        {"set", "change settings: KEY=VALUE...", DefineSet},
        {"clear", "clear the spectrum and/or the timers", DefineClear},
        {"acquire", "run an acquisition, showing its progress", DefineAcquire},
        {"start", "start an acquisition that runs on without quorctl", DefineStart},
        {"stop", "stop the acquisition", DefineStop},
        {"read", readSummary.c_str(), DefineRead},
        {"plot", "draw the spectrum, or a saved one, as an SVG", DefinePlot},
        {"roi", "counts and rates in regions of interest", DefineRoi},
        {"convert", "convert a saved spectrum to other formats", DefineConvert},
        {"calibrate", "fit and save an energy calibration from known peaks", DefineCalibrate},
        {"ports", "list the serial devices of this machine", DefinePorts},
#ifdef QUOR_HAVE_SERVE
        {"serve", "serve the live page and the HTTP API to any number of viewers", DefineServe},
#endif
        {"help", "show the help of a command", DefineHelp},
    };
    return commands;
}

}  // namespace quor::tools
