// quorctl end to end: the built program against its built-in simulated
// analyser, checked by its output, its files and its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "support/readers.h"

#ifndef QUORCTL_PATH
// Without a path from the build, the command is a bare name with no slash in it, so the shell
// looks it up on PATH.
#define QUORCTL_PATH "quorctl"
#endif
#ifndef QUOR_TEST_VERSION
// A value from the build must be a string literal with its quotes, because the --version case
// joins it to the literals on either side of it.
#define QUOR_TEST_VERSION ""
#endif

namespace quor::testing {
namespace {

// exitCode is -1 when the shell did not exit normally. When both streams share one file, err stays
// empty and the error text is found in out.
struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

// Makes one shell word of arg. Inside single quotes the shell treats everything but the quote
// itself as plain text, so a quote is written as: close, escaped quote, reopen. For example, it's
// becomes 'it'\''s'. An empty arg becomes '', which still reaches quorctl as an argument.
std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs quorctl with args through the shell; wrap is the shell text around
// the command, at its %s (e.g. to interrupt it). Standard output goes to
// outPath if given, and standard error with it when together is set.
RunResult RunQuorctlProgram(const std::vector<std::string>& args, const std::string& wrap = "%s",
                            std::string outPath = "", bool together = false) {
    std::string command = Quote(QUORCTL_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    // The default file names are the same for every run, so a run overwrites the output of the one
    // before. Callers compare the strings returned, not the files.
    if (outPath.empty()) outPath = TempPath("quorctl.out");
    std::string err = TempPath("quorctl.err");
    // The order matters when the streams are joined: 2>&1 copies wherever standard output points
    // at that moment, so it has to come after the redirection to the file.
    command += " >" + Quote(outPath) + (together ? " 2>&1" : " 2>" + Quote(err));
    std::string shell = wrap;
    // wrap must contain a %s. Without one, find returns npos and replace throws std::out_of_range.
    // Just the first is replaced, so a %s within the arguments is left alone.
    shell.replace(shell.find("%s"), 2, command);
    // The status is that of the shell, which passes on the status of its last command. A wrap that
    // puts quorctl in the background must therefore end by waiting for it.
    int status = std::system(shell.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(outPath), together ? "" : ReadFile(err)};
}

// An empty part is found at position 0 of any text, so a table row that expects an empty text
// passes this check whatever was printed.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every row must be settled from the command line alone: help and version with exit code 0, a
// usage error with 2. The notice that the simulator is being used serves as the sign that a run
// got as far as choosing an analyser.
TEST(Quorctl, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* inOut;
        const char* inErr;
    };
    // Several rows sit right at a limit: gain 128 is one below the range, lock 65536 one above.
    // 76800 baud would need n = 1.5. 300 baud is 115200 / 384 and is refused too, so dividing
    // evenly is not enough. 1900 was no leap year, being divisible by 100 but not by 400. Help in
    // a chain is that of the command it follows, so "status then read x.spe --help" describes
    // read.
    const Case cases[] = {
        {{"--help"}, 0, "Exit codes:\n  0  done", ""},
        {{"--version"}, 0, "quorctl " QUOR_TEST_VERSION "\n", ""},
        {{"read", "--help"}, 0, "Usage: quorctl read FILE...", ""},
        {{"status", "then", "read", "x.spe", "--help"}, 0, "Usage: quorctl read FILE...", ""},
        {{"--json", "status", "--help"}, 0, "Usage: quorctl status", ""},
        {{"help", "acquire"}, 0, "Usage: quorctl acquire", ""},
        {{}, 2, "", "Subcommands:"},
        {{"frobnicate"}, 2, "", "unknown command frobnicate"},
        {{"set", "gain=lots"}, 2, "", "gain takes 129..16384"},
        {{"set", "colour=blue"}, 2, "", "known KEY"},
        {{"read", "spectrum.txt"}, 2, "", "not a file of a known type"},
        {{"plot", "spectrum.csv"}, 2, "", "not a .svg file"},
        {{"status", "then"}, 2, "", "'then' must join two commands"},
        {{"--port", "1", "--sim", "type=1", "status"}, 2, "", "--sim is for the built-in simulator"},
        {{"--device", "", "status"}, 2, "", "--device needs the path of a serial device"},
        {{"status", "--device="}, 2, "", "--device"},
        {{"--device", "/dev/ttyUSB0", "--sim", "type=1", "status"},
         2,
         "",
         "--sim is for the built-in simulator"},
        {{"--device", "/dev/ttyUSB0", "--port", "1", "status"}, 2, "", "give --port or --device, not both"},
        {{"status", "then", "acquire", "--seconds", "-1"}, 2, "", "--seconds: takes seconds above 0"},
        // What the library would refuse, refused before anything is sent.
        {{"set", "gain=128"}, 2, "", "gain=128: gain takes 129..16384"},
        {{"set", "gain=0"}, 2, "", "gain=0: gain takes 129..16384"},
        {{"set", "preset=-1"}, 2, "", "preset takes 0..16777215"},
        {{"set", "threshold=-1"}, 2, "", "threshold takes 0..32767"},
        {{"set", "group=200"}, 2, "", "group takes 0..128"},
        {{"set", "lock=65536"}, 2, "", "lock takes 0..65535"},
        {{"--baud", "300", "status"}, 2, "", "the rate is 115200 / n baud"},
        {{"--baud", "76800", "status"}, 2, "", "the rate is 115200 / n baud"},
        {{"--port", "10", "status"}, 2, "", "--port"},
        {{"set", "clock=02/30/2026 00:00:00"}, 2, "", "02/30/2026 is not a day of the calendar"},
        {{"set", "date=02/29/1900"}, 2, "", "not a day of the calendar"},
        {{"set", "time=24:00:00"}, 2, "", "is not a time of day"},
        {{"clear", "then", "set", "timer=live", "gain=50"}, 2, "", "gain=50"},
        {{"read", "--first", "16384", "x.csv"}, 2, "", "--first"},
        {{"--progress", "fast", "status"}, 2, "", "--progress"},
    };
    for (const Case& c : cases) {
        RunResult run = RunQuorctlProgram(c.args);
        // The run without arguments has no args[0] to read, so it gets a label of its own.
        std::string line = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(run.exitCode, c.exitCode) << line << "\n" << run.err;
        EXPECT_TRUE(Contains(run.out, c.inOut)) << line << "\n" << run.out;
        EXPECT_TRUE(Contains(run.err, c.inErr)) << line << "\n" << run.err;
        // Nothing reached for an analyser on any of these.
        EXPECT_FALSE(Contains(run.err, "no --port given")) << line;
    }
}

// Errors of the device itself name it, with what to try.
TEST(Quorctl, DeviceErrorsNameTheDevice) {
    // Nothing creates this path, so opening it fails with ENOENT.
    const std::string missing = TempPath("no-such-adapter");
    RunResult run = RunQuorctlProgram({"--device", missing, "status"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "connect: " + missing + ": No such file or directory")) << run.err;
    EXPECT_TRUE(Contains(run.err, "quorctl ports")) << run.err;
    // /dev/null exists and can be opened but is no terminal, so this reaches a later check than
    // the missing path does.
    run = RunQuorctlProgram({"--device", "/dev/null", "status"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "connect: /dev/null at 115200 baud: ERR_NOT_SERIAL_PORT")) << run.err;
    run = RunQuorctlProgram({"--json", "--device", missing, "status"});
    // With --json the error is an object on standard output, which is why out is parsed here and
    // not err.
    const nlohmann::json error = nlohmann::json::parse(run.out)["error"];
    EXPECT_EQ(error["port"], missing);
    // A failure of the system keeps its positive errno as the code, while the library's own errors
    // are negative, such as -22 for ERR_DEVICE_TYPE.
    EXPECT_EQ(error["code"], ENOENT);
}

// The serial devices sysfs knows with a UART behind them, as ports lists them.
std::vector<std::string> SysfsSerialDevices() {
    std::vector<std::string> devices;
    for (int n = 0; n < 64; ++n) {
        const std::string type = ReadFile("/sys/class/tty/ttyS" + std::to_string(n) + "/type");
        // Sysfs ends the value with a newline, so the comparison includes it. Type 0 is the
        // kernel's mark for a port where it found no UART. An empty text is taken to mean that
        // there is no such port.
        if (!type.empty() && type != "0\n") devices.push_back("/dev/ttyS" + std::to_string(n));
    }
    return devices;
}

TEST(Quorctl, PortsListsTheSerialDevicesInTextAndJson) {
    const std::vector<std::string> expected = SysfsSerialDevices();
    RunResult text = RunQuorctlProgram({"ports"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    RunResult json = RunQuorctlProgram({"--json", "ports"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json listed = nlohmann::json::parse(json.out);
    EXPECT_EQ(listed["command"], "ports");
    std::vector<std::string> paths;
    for (const nlohmann::json& port : listed["ports"]) {
        paths.push_back(port["device"]);
        EXPECT_TRUE(port["in_use"].is_boolean());
        EXPECT_TRUE(port["by_id"].is_array());
        EXPECT_TRUE(port["usb"].is_null() || port["usb"]["vendor"].is_string());
        // The flag and the list of users must agree: a port is in use exactly when somebody is
        // listed as using it.
        EXPECT_EQ(port["in_use"], !port["users"].empty());
        EXPECT_TRUE(Contains(text.out, port["device"].get<std::string>() + "  driver ")) << text.out;
    }
    // Checked in one direction: each device found in sysfs must be listed, but quorctl may list
    // others, such as USB adapters.
    for (const std::string& device : expected) {
        EXPECT_NE(std::find(paths.begin(), paths.end(), device), paths.end()) << device << " missing";
    }
    if (expected.empty()) {
        EXPECT_TRUE(Contains(text.out, "no serial devices found")) << text.out;
    }
}

TEST(Quorctl, StatusSaysItUsesTheSimulatorAndShowsEveryField) {
    RunResult run = RunQuorctlProgram({"status"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // rfind with position 0 can match only at the very start, so this demands that the notice be
    // the first thing on standard error.
    EXPECT_EQ(run.err.rfind("quorctl: no --port given: using the built-in simulated analyser", 0), 0u)
        << run.err;
    // The two spaces after "battery" tell that field from "battery type" and "battery condition",
    // which would otherwise satisfy the search by themselves.
    for (const char* field :
         {"device type        2\n", "serial number      4711\n", "channels (gain)", "threshold", "peak mode",
          "timer", "acquisition        off\n", "live time", "real time", "memory group", "battery type",
          "battery condition", "battery  ", "clock"}) {
        EXPECT_TRUE(Contains(run.out, field)) << field << " in\n" << run.out;
    }
}

TEST(Quorctl, SettingsShowInTheStatusOfTheSameRun) {
    RunResult run = RunQuorctlProgram({"set", "gain=1000", "threshold=100", "peak=absolute", "timer=live",
                                       "group=3", "then", "status", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    // A chain prints one JSON object per line and per command. --json stands after status here,
    // yet it holds for the set before it too.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    nlohmann::json set = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(set["command"], "set");
    EXPECT_EQ(set["settings"]["gain"], 1024);  // as the analyser rounded it
    EXPECT_EQ(set["settings"]["peak"], "absolute");
    nlohmann::json status = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(status["command"], "status");
    // The status must report the rounded 1024 and not the 1000 asked for, in agreement with what
    // set printed.
    EXPECT_EQ(status["channels"], 1024);
    EXPECT_EQ(status["threshold"], 100);
    EXPECT_EQ(status["peak_mode"], "absolute");
    EXPECT_EQ(status["timer"], "live");
    EXPECT_EQ(status["group"], 3);
    EXPECT_EQ(status["device_type"], 2);
    EXPECT_EQ(status["quorctl_version"], QUOR_TEST_VERSION);
    // The analyser's clock in ISO 8601: CCYY-MM-DDTHH:MM:SS.
    std::string clock = status["clock"];
    // Ten characters of date, the T and eight of time make 19. That puts the first hyphen at index
    // 4 and the T at index 10.
    EXPECT_EQ(clock.size(), 19u);
    EXPECT_EQ(clock[4], '-');
    EXPECT_EQ(clock[10], 'T');
}

// Exit code 1 is for errors the library reports. Bad --sim options belong here and not with the
// usage errors, because it is the library that refuses them.
TEST(Quorctl, LibraryErrorsInWordsWithExitCodeOne) {
    struct Case {
        std::vector<std::string> args;
        const char* inErr;
    };
    // The hint must single out the key or value at fault, even when a good one such as seed=7
    // comes before it. In the last row the simulated read fails with errno 5, which is EIO, and
    // its system text must appear.
    const Case cases[] = {
        {{"--sim", "colour=blue", "status"}, "ERR_SIM_OPTIONS (-60)"},
        {{"--sim", "seed=7,colour=blue", "status"},
         "quorctl: try: one of the simulator's keys in place of colour in colour=blue: mode, type, serial, "
         "seed,"},
        {{"--sim", "seed=7,type=3", "status"}, "quorctl: try: a value that type takes in place of type=3"},
        {{"--type", "1", "status"},
         "quorctl: connect: the built-in simulated analyser: ERR_DEVICE_TYPE (-22): the analyser is not of "
         "the "
         "device type asked for\nquorctl: try: leave out --type"},
        {{"--sim", "failread=1,errno=5", "status"}, "Input/output error (system error 5)"},
    };
    for (const Case& c : cases) {
        RunResult run = RunQuorctlProgram(c.args);
        EXPECT_EQ(run.exitCode, 1) << c.inErr << "\n" << run.err;
        EXPECT_TRUE(Contains(run.err, c.inErr)) << run.err;
    }
}

TEST(Quorctl, ErrorsAsJsonWithJson) {
    // The same mismatch of device type as in the text test above, now taken apart into code, name,
    // message and step.
    RunResult device = RunQuorctlProgram({"status", "--type", "1", "--json"});
    EXPECT_EQ(device.exitCode, 1);
    nlohmann::json error = nlohmann::json::parse(device.out)["error"];
    EXPECT_EQ(error["code"], -22);
    EXPECT_EQ(error["name"], "ERR_DEVICE_TYPE");
    EXPECT_EQ(error["message"], "the analyser is not of the device type asked for");
    EXPECT_EQ(error["step"], "connect");
    // A usage error is reported as JSON as well, but keeps its exit code of 2.
    RunResult usage = RunQuorctlProgram({"--json", "set", "gain=1"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(nlohmann::json::parse(usage.out)["error"]["name"], "usage");
}

TEST(Quorctl, Type1AnalyserRefusesWhatItLacksAfterConnecting) {
    // The first list spells out its type so that the type of the loop's list can be deduced; the
    // other two convert to it.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--sim", "type=1", "set", "gain=256", "lock=1"},
          {"--sim", "type=1", "set", "threshold=5"},
          {"--sim", "type=1", "acquire", "--set-clock", "--seconds", "1"}}) {
        RunResult run = RunQuorctlProgram(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(Contains(run.err, "device type 1, which has no")) << run.err;
        // In the first row gain=256 comes before the refused lock=1. If settings were sent one by
        // one as they were checked, the gain would already have been changed and printed.
        EXPECT_FALSE(Contains(run.out, "gain:")) << "a setting went out before the refusal";
    }
    // Every setting that type 1 lacks is named, and only those.
    RunResult run = RunQuorctlProgram({"--sim", "type=1", "set", "gain=256", "clock=now", "group=1",
                                       "date=01/01/2020", "battery=1", "time=12:00:00", "lock=1"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    // The names must stand side by side, from "leave out" to the opening bracket. Had gain, group
    // or battery been listed among them, the text would not match.
    EXPECT_TRUE(Contains(run.err, "leave out clock= date= time= lock= (")) << run.err;
}

TEST(Quorctl, StandardOutputThatCannotBeWrittenIsExitThree) {
    // /dev/full can be opened, but writes to it fail with ENOSPC, so the failure shows when the
    // output is written or flushed.
    RunResult run = RunQuorctlProgram({"status"}, "%s >/dev/full");  // the later redirection holds
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(Contains(run.err, "quorctl: standard output: No space left on device")) << run.err;
}

TEST(Quorctl, ErrorLinesFollowTheOutputBeforeThemInOneLog) {
    std::string log = TempPath("together.log"), csv = TempPath("never.csv");
    RunResult run =
        RunQuorctlProgram({"--sim", "baddata=1000", "set", "gain=256", "then", "read", csv}, "%s", log, true);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    // Standard output is usually block-buffered when it goes to a file. To keep this order,
    // quorctl has to flush it before it writes the error line.
    std::size_t output = run.out.find("gain: 256 channels\n"), error = run.out.find("ERR_DATA_CHECKSUM");
    ASSERT_NE(output, std::string::npos) << run.out;
    ASSERT_NE(error, std::string::npos) << run.out;
    EXPECT_LT(output, error) << run.out;
}

TEST(Quorctl, UnwritableFileGivesExitCodeThreeBeforeAnythingIsSent) {
    std::string ok = TempPath("ok.spe");
    RunResult run =
        RunQuorctlProgram({"set", "gain=256", "then", "read", "/nonexistent-dir/spectrum.csv", ok});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(Contains(run.err, "/nonexistent-dir/spectrum.csv: No such file or directory")) << run.err;
    // Without this notice the run never chose an analyser. The file that cannot be written comes
    // in the second command of the chain, so the files are tried before the first command starts.
    EXPECT_FALSE(Contains(run.err, "no --port given")) << run.err;
    EXPECT_FALSE(Contains(run.out, "gain:")) << run.out;
}

// The first line of DATA is the channel range and each line after it one count, so "0 1023" is
// followed by 1024 lines. MEAS_TIM holds live and real seconds on one line. When a section is
// missing, its outputs keep the values they had, so callers should set them beforehand. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<std::uint32_t> SpeCounts(const std::string& path, std::string* range, double* live,
                                     double* real) {
    auto sections = ReadSpeSections(ReadFile(path));
    std::vector<std::string>& data = sections["DATA"];
    EXPECT_FALSE(data.empty());
    std::vector<std::uint32_t> counts;
    if (data.empty()) return counts;
    *range = data[0];
    for (std::size_t i = 1; i < data.size(); ++i)
        counts.push_back(static_cast<std::uint32_t>(std::stoull(data[i])));
    EXPECT_EQ(sections["MEAS_TIM"].size(), 1u);
    if (!sections["MEAS_TIM"].empty()) std::istringstream(sections["MEAS_TIM"][0]) >> *live >> *real;
    return counts;
}

// The counts stand in one text, separated by white space. Reading stops at the first thing that is
// not a number, so a damaged list comes back short and fails the comparison of the caller.
std::vector<std::uint32_t> N42Counts(const std::string& path) {
    XmlDocument doc = ReadXml(ReadFile(path));
    EXPECT_TRUE(doc.wellFormed) << doc.error;
    std::vector<std::uint32_t> counts;
    if (doc.texts["ChannelData"].empty()) return counts;
    std::istringstream in(doc.texts["ChannelData"][0]);
    for (unsigned long long count; in >> count;) counts.push_back(static_cast<std::uint32_t>(count));
    return counts;
}

// Calibrations the command line takes, however extreme: a region in keV
// that reaches no channel is refused in words, and the plot ends at once.
TEST(Quorctl, ExtremeCalibrationsAreRefusedOrDrawnNeverCrash) {
    std::string input = TempPath("in.csv");
    { std::ofstream(input) << "channel,counts\n0,5\n1,6\n2,7\n"; }
    // Both ends lie close to the largest double, about 1.8e308, where further arithmetic easily
    // overflows to infinity.
    RunResult roi =
        RunQuorctlProgram({"roi", "1e308-1.7e308keV", "--calibration", "0,1,1", "--input", input});
    EXPECT_EQ(roi.exitCode, 2) << roi.err;
    EXPECT_TRUE(Contains(roi.err, "reaches no channel")) << roi.err;
    for (const char* calibration : {"1e20,1", "0,1,0.5", "1e308,1e308"}) {
        std::string svg = TempPath("plot.svg");
        // timeout ends a plot that hangs after 20 seconds and exits with 124, so a hang fails the
        // exit code check instead of blocking the tests. The closing tag shows that the drawing
        // was written to its end.
        RunResult plot =
            RunQuorctlProgram({"plot", svg, "--input", input, "--calibration", calibration}, "timeout 20 %s");
        EXPECT_EQ(plot.exitCode, 0) << calibration << ": " << plot.err;
        EXPECT_TRUE(Contains(ReadFile(svg), "</svg>")) << calibration;
    }
}

TEST(Quorctl, AcquireThenReadWritesTheSameCountsInEveryFormat) {
    std::string spe = TempPath("run.spe"), n42 = TempPath("run.n42"), csv = TempPath("run.csv");
    std::string svg = TempPath("run.svg");
    RunResult run = RunQuorctlProgram({"set", "gain=1024", "timer=real", "then", "acquire", "--clear",
                                       "--seconds", "1", "then", "read", spe, n42, csv, "then", "plot", svg});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "acquisition ended, real time reached: live ")) << run.out;
    std::string range;
    double live = 0, real = 0;
    // The SPE file is the reference that the N42 and CSV counts are compared with.
    std::vector<std::uint32_t> counts = SpeCounts(spe, &range, &live, &real);
    EXPECT_EQ(range, "0 1023");
    ASSERT_EQ(counts.size(), 1024u);
    // Empty spectra would agree in every format, so there must be some counts for the comparisons
    // below to mean anything.
    EXPECT_GT(std::accumulate(counts.begin(), counts.end(), 0ull), 0ull);
    // The run stops on the real timer at 1 second, so real time has reached it. Live time leaves
    // out the time the analyser was busy and cannot exceed real time.
    EXPECT_GE(real, 1.0);
    EXPECT_LE(live, real);
    EXPECT_EQ(N42Counts(n42), counts);
    EXPECT_EQ(ReadCsvCounts(ReadFile(csv), 0), counts);
    XmlDocument plot = ReadXml(ReadFile(svg));
    ASSERT_TRUE(plot.wellFormed) << plot.error;
    EXPECT_EQ(plot.root, "svg");
    EXPECT_FALSE(plot.attributes["polyline"]["points"].empty());
}

TEST(Quorctl, ClearEmptiesTheSpectrumOfAnAcquisition) {
    std::string before = TempPath("before.csv"), after = TempPath("after.csv");
    RunResult run =
        RunQuorctlProgram({"set", "gain=256", "then", "acquire", "--seconds", "0.5", "--no-counts", "then",
                           "read", before, "then", "clear", "data", "then", "read", after});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, ", counts not read\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "cleared data\n")) << run.out;
    std::vector<std::uint32_t> counts = ReadCsvCounts(ReadFile(before), 0);
    // Shows that there was something to clear; without it, the zeros below would prove nothing.
    EXPECT_GT(std::accumulate(counts.begin(), counts.end(), 0ull), 0ull);
    EXPECT_EQ(ReadCsvCounts(ReadFile(after), 0), std::vector<std::uint32_t>(256, 0));
}

TEST(Quorctl, PowerUpFindsAnAnalyserInBlockMode) {
    std::string csv = TempPath("block.csv");
    RunResult run = RunQuorctlProgram(
        {"--power-up", "--sim", "mode=block", "set", "gain=256", "then", "status", "then", "read", csv});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "channels (gain)    256\n")) << run.out;
    EXPECT_EQ(ReadCsvCounts(ReadFile(csv), 0).size(), 256u);
}

TEST(Quorctl, CtrlCEndsAnAcquisitionAndTheRunGoesOn) {
    std::string csv = TempPath("interrupted.csv");
    // The redirections stand before the &, so they belong to quorctl, and wait makes its exit code
    // that of the shell. A shell without job control starts background commands with SIGINT
    // ignored, so quorctl must set its own handling for the signal to have effect. acquire has no
    // time limit here; the interrupt is what ends it.
    RunResult run = RunQuorctlProgram({"set", "gain=256", "then", "acquire", "then", "read", csv},
                                      "%s & pid=$!; sleep 1.5; kill -INT $pid; wait $pid");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "acquisition ended, stopped by Ctrl-C")) << run.out;
    EXPECT_EQ(ReadCsvCounts(ReadFile(csv), 0).size(), 256u);
}

// A Ctrl-C during acquire's final read keeps what was read for the read that
// follows, which writes it without reading the analyser again.
TEST(Quorctl, CtrlCDuringTheFinalReadKeepsWhatWasRead) {
    // err must be the very name RunQuorctlProgram uses for standard error, since the shell loop
    // watches that file while quorctl is still writing it. The loop looks up to 600 times, 0.1 s
    // apart, and then interrupts in any case.
    std::string csv = TempPath("cut.csv"), err = TempPath("quorctl.err");
    // Interrupted once the final read has shown its first piece.
    std::string wrap = "%s & pid=$!; for i in $(seq 600); do grep -q '\"command\":\"read\"' " + Quote(err) +
                       " && break; sleep 0.1; done; kill -INT $pid; wait $pid";
    RunResult run = RunQuorctlProgram(
        {"--progress", "json", "set", "gain=16384", "then", "acquire", "--seconds", "1", "then", "read", csv},
        wrap);
    // 130 is 128 plus 2, the number of SIGINT. Cutting a read short makes the run count as
    // interrupted, unlike ending an acquisition, which gives 0 in the test above.
    EXPECT_EQ(run.exitCode, 130) << run.err;
    std::size_t at = run.err.find("read: interrupted after ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // 24 is the length of "read: interrupted after ", so atoi starts at the number and stops at
    // the first character that is not a digit.
    int read = std::atoi(run.err.c_str() + at + 24);
    EXPECT_GT(read, 0);
    // A count of 16384 would mean that the interrupt came after the whole spectrum had been read,
    // and the test would show nothing.
    EXPECT_LT(read, 16384);
    // The search starts behind the first match, so a hit here would be a second read that was cut
    // short.
    EXPECT_EQ(run.err.find("interrupted after", at + 24), std::string::npos) << "read twice:\n" << run.err;
    // The file must hold just the channels that were reported as read, not a spectrum filled up to
    // 16384.
    EXPECT_EQ(ReadCsvCounts(ReadFile(csv), 0).size(), static_cast<std::size_t>(read));
}

}  // namespace
}  // namespace quor::testing
