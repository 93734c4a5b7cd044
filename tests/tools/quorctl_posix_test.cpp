// quorctl end to end: the built program against its built-in simulated
// analyser, checked by its output, its files and its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "support/readers.h"

#ifndef QUORCTL_PATH
#define QUORCTL_PATH "quorctl"
#endif

namespace quor::testing {
namespace {

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs quorctl with args through the shell; wrap is the shell text around
// the command, at its %s (e.g. to interrupt it).
RunResult RunQuorctlProgram(const std::vector<std::string>& args, const std::string& wrap = "%s") {
    std::string command = Quote(QUORCTL_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    std::string out = TempPath("quorctl.out"), err = TempPath("quorctl.err");
    command += " >" + Quote(out) + " 2>" + Quote(err);
    std::string shell = wrap;
    shell.replace(shell.find("%s"), 2, command);
    int status = std::system(shell.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Quorctl, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* inOut;
        const char* inErr;
    };
    const Case cases[] = {
        {{"--help"}, 0, "exit codes: 0 done", ""},
        {{"read", "--help"}, 0, "usage: quorctl read FILE...", ""},
        {{"help", "acquire"}, 0, "usage: quorctl acquire", ""},
        {{}, 2, "", "commands:"},
        {{"frobnicate"}, 2, "", "unknown command frobnicate"},
        {{"set", "gain=lots"}, 2, "", "gain takes a number of channels"},
        {{"set", "colour=blue"}, 2, "", "known KEY"},
        {{"read", "spectrum.txt"}, 2, "", "not a file of a known type"},
        {{"plot", "spectrum.csv"}, 2, "", "not a .svg file"},
        {{"status", "then"}, 2, "", "'then' must join two commands"},
        {{"--port", "1", "--sim", "type=1", "status"}, 2, "", "--sim is for the built-in simulator"},
        {{"status", "then", "acquire", "--seconds", "-1"}, 2, "", "bad argument --seconds"},
    };
    for (const Case& c : cases) {
        RunResult run = RunQuorctlProgram(c.args);
        std::string line = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(run.exitCode, c.exitCode) << line << "\n" << run.err;
        EXPECT_TRUE(Contains(run.out, c.inOut)) << line << "\n" << run.out;
        EXPECT_TRUE(Contains(run.err, c.inErr)) << line << "\n" << run.err;
        // Nothing reached for an analyser on any of these.
        EXPECT_FALSE(Contains(run.err, "no --port given")) << line;
    }
}

TEST(Quorctl, StatusSaysItUsesTheSimulatorAndShowsEveryField) {
    RunResult run = RunQuorctlProgram({"status"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.rfind("quorctl: no --port given: using the built-in simulated analyser", 0), 0u)
        << run.err;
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
    EXPECT_TRUE(Contains(run.out, "gain: 1024 channels\n")) << run.out;
    for (const char* field : {"\"channels\": 1024", "\"threshold\": 100", "\"peakMode\": \"absolute\"",
                              "\"timer\": \"live\"", "\"group\": 3", "\"deviceType\": 2"}) {
        EXPECT_TRUE(Contains(run.out, field)) << field << " in " << run.out;
    }
}

TEST(Quorctl, LibraryErrorsInWordsWithExitCodeOne) {
    struct Case {
        std::vector<std::string> args;
        const char* inErr;
    };
    const Case cases[] = {
        {{"--sim", "type=1", "set", "lock=1"}, "quorctl: lock: ERR_NOT_SUPPORTED (-21)"},
        {{"set", "gain=128"}, "quorctl: gain: ERR_GAIN_RANGE (-13): the gain is outside 129..16384 channels"},
        {{"--sim", "colour=blue", "status"}, "ERR_SIM_OPTIONS (-60)"},
        {{"--type", "1", "status"}, "quorctl: connect: ERR_DEVICE_TYPE (-22)"},
        {{"--baud", "50", "status"}, "quorctl: connect: ERR_BAUD_RANGE (-12)"},
        {{"--sim", "failread=1,errno=5", "status"}, "system error 5: Input/output error"},
    };
    for (const Case& c : cases) {
        RunResult run = RunQuorctlProgram(c.args);
        EXPECT_EQ(run.exitCode, 1) << c.inErr << "\n" << run.err;
        EXPECT_TRUE(Contains(run.err, c.inErr)) << run.err;
    }
}

TEST(Quorctl, UnwritableFileGivesExitCodeThree) {
    RunResult run = RunQuorctlProgram({"set", "gain=256", "then", "read", "/nonexistent-dir/spectrum.csv"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(Contains(run.err, "/nonexistent-dir/spectrum.csv: No such file or directory")) << run.err;
}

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

std::vector<std::uint32_t> N42Counts(const std::string& path) {
    XmlDocument doc = ReadXml(ReadFile(path));
    EXPECT_TRUE(doc.wellFormed) << doc.error;
    std::vector<std::uint32_t> counts;
    if (doc.texts["ChannelData"].empty()) return counts;
    std::istringstream in(doc.texts["ChannelData"][0]);
    for (unsigned long long count; in >> count;) counts.push_back(static_cast<std::uint32_t>(count));
    return counts;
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
    std::vector<std::uint32_t> counts = SpeCounts(spe, &range, &live, &real);
    EXPECT_EQ(range, "0 1023");
    ASSERT_EQ(counts.size(), 1024u);
    EXPECT_GT(std::accumulate(counts.begin(), counts.end(), 0ull), 0ull);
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
    RunResult run = RunQuorctlProgram({"set", "gain=256", "then", "acquire", "then", "read", csv},
                                      "%s & pid=$!; sleep 1.5; kill -INT $pid; wait $pid");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "acquisition ended, stopped by Ctrl-C")) << run.out;
    EXPECT_EQ(ReadCsvCounts(ReadFile(csv), 0).size(), 256u);
}

}  // namespace
}  // namespace quor::testing
