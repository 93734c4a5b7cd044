// quorctl run in-process against the static library, with a simulated
// analyser whose memory the test can see: the counts it writes are the
// analyser's, and its wire trace shows one operation's exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorsim.h"
#include "sim/library/sim_library.h"
#include "sim/sim.h"
#include "support/config_folder.h"
#include "support/in_process.h"
#include "support/readers.h"
#include "tools/common/acquisition.h"
#include "tools/quorctl/cli.h"
#include "tools/spectrum/formats.h"

namespace quor::testing {
using namespace tools;
namespace {

constexpr int kPort = 3;

TEST(QuorctlRun, CsvCountsAreTheAnalysersMemory) {
    ASSERT_EQ(QuorSimAttach(kPort, "seed=7"), 0);
    sim::Simulator* sim = AttachedSimulator(kPort);
    ASSERT_NE(sim, nullptr);
    // Wide values catch a lost or swapped 16-bit half; the range crosses
    // quorctl's read pieces.
    std::vector<std::uint32_t> pattern(1500);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint32_t>(i * 2654435761u);
    sim::SetMemory(sim, 1000, pattern);
    std::string csv = TempPath("memory.csv");
    InProcessRun run = RunInProcess({"--port", "3", "read", csv, "--first", "1000", "--count", "1500"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadCsvCounts(ReadFile(csv), 1000), sim::Memory(sim, 1000, 1500));
    EXPECT_EQ(sim::Memory(sim, 1000, 1500), pattern);
    EXPECT_NE(run.out.find("wrote " + csv + ": channels 1000 to 2499"), std::string::npos) << run.out;
}

struct TraceLine {
    double micros;
    std::string event;
    std::uint32_t value;
};

// "<micros with 3 decimals> <event> <value>": byte values as 0xNN, the
// others in decimal. Lines starting with # are comments.
bool ParseTraceLine(const std::string& line, TraceLine* parsed) {
    std::istringstream in(line);
    std::string micros, event, value, extra;
    if (!(in >> micros >> event >> value) || (in >> extra)) return false;
    std::size_t dot = micros.find('.');
    if (dot == std::string::npos || micros.size() - dot != 4) return false;
    static const std::set<std::string> kEvents = {"RTS", "DTR", "CTS", "DSR", "TX", "RX", "PURGE", "BAUD"};
    if (kEvents.count(event) == 0) return false;
    bool byte = event == "TX" || event == "RX";
    bool hex = value.size() == 4 && value.rfind("0x", 0) == 0 &&
               value.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
    bool decimal = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (byte ? !hex : !decimal) return false;
    *parsed = {std::stod(micros), event, static_cast<std::uint32_t>(std::stoul(value, nullptr, 0))};
    return true;
}

std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    for (const std::string& line : Lines(ReadFile(path))) {
        if (line.rfind("#", 0) == 0) continue;
        TraceLine parsed;
        if (ParseTraceLine(line, &parsed)) {
            lines.push_back(parsed);
        } else {
            ADD_FAILURE() << "not a trace line: " << line;
        }
    }
    return lines;
}

TEST(QuorctlRun, TraceShowsTheLockPacketByteByByteUnderItsHandshake) {
    ASSERT_EQ(QuorSimAttach(kPort, "mode=paced"), 0);
    std::string trace = TempPath("lock.trace");
    InProcessRun run = RunInProcess({"--port", "3", "--trace", trace, "set", "lock=0x1234"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<TraceLine> lines = ReadTrace(trace);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(lines[i - 1].micros, lines[i].micros) << "line " << i;
    // The lock packet and its checksum, each byte paced by a DSR change.
    const std::uint32_t packet[] = {0x75, 0x34, 0x12, 0x01, 0xBC};
    std::size_t found = lines.size();
    for (std::size_t i = 0; i < lines.size() && found == lines.size(); ++i) {
        if (lines[i].event == "TX" && lines[i].value == packet[0]) found = i;
    }
    ASSERT_LT(found, lines.size()) << "no lock packet in the trace";
    std::size_t next = 1;
    bool dsrSinceLast = false;
    for (std::size_t i = found + 1; i < lines.size() && next < 5; ++i) {
        if (lines[i].event == "DSR") dsrSinceLast = true;
        if (lines[i].event != "TX") continue;
        EXPECT_EQ(lines[i].value, packet[next]) << "byte " << next;
        EXPECT_TRUE(dsrSinceLast) << "no DSR change before byte " << next;
        dsrSinceLast = false;
        ++next;
    }
    EXPECT_EQ(next, 5u);
}

TEST(QuorctlRun, SimulatorOptionsAreCheckedBeforeAnythingRuns) {
    InProcessRun run = RunInProcess({"--sim", "mode=sideways", "status"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("ERR_SIM_OPTIONS (-60)"), std::string::npos) << run.err;
    EXPECT_EQ(QuorGetDeviceType(), 0);  // no connect was tried
}

// A first look at the built-in analyser sees whole reads go by every few
// seconds; asked for, it has every channel.
TEST(QuorctlRun, BuiltInAnalyserStartsAtChannelsThatReadInSeconds) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--json", "status"}, "\"channels\":4096,"},
        {{"--sim", "seed=3,channels=16384", "--json", "status"}, "\"channels\":16384,"},
    };
    for (const auto& [args, channels] : cases) {
        InProcessRun run = RunInProcess(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(channels), std::string::npos) << run.out;
    }
}

// What a refused chain must leave as it found it.
struct AnalyserState {
    StatusRecord status;
    std::vector<std::uint32_t> memory;
    std::uint16_t lock;
    std::uint32_t preset;
    bool operator==(const AnalyserState& o) const {
        return std::memcmp(&status, &o.status, sizeof status) == 0 && memory == o.memory && lock == o.lock &&
               preset == o.preset;
    }
};

AnalyserState StateOf(sim::Simulator* sim) {
    return {sim::CurrentStatus(sim), sim::Memory(sim, 0, 256), sim::LockValue(sim), sim::PresetTime(sim)};
}

// The state changes only by a packet other than the status strobe and the
// connect's baud packet: none of those may reach the analyser.
bool OnlyConnectAndStatus(const std::vector<sim::SimPacket>& packets, std::string* seen) {
    bool only = true;
    for (const sim::SimPacket& p : packets) {
        bool baud = p.bytes[0] == 0 && p.bytes[1] == 0 && p.bytes[2] == 0;
        char text[32];
        std::snprintf(text, sizeof text, "%02X %02X %02X %02X; ", p.bytes[0], p.bytes[1], p.bytes[2],
                      p.bytes[3]);
        *seen += text;
        if (!baud) only = false;
    }
    return only;
}

TEST(QuorctlRun, RefusedChainsSendNothingAndLeaveTheAnalyserAsItWas) {
    struct Case {
        const char* options;
        std::vector<std::string> args;
        bool connects;  // refused only once the device type (or serial number) is known
    };
    ConfigFolderForTest config;  // no calibration saved
    std::string missing = "/nonexistent-dir/x.csv", ok = TempPath("ok.spe");
    // A folder that takes no new file whatever its permissions say.
    std::string unwritable = "/proc/quorctl-test.spe";
    std::vector<Case> cases = {
        {"", {"clear", "then", "set", "timer=live", "gain=50"}, false},
        {"", {"set", "gain=0"}, false},
        {"", {"set", "preset=-1"}, false},
        {"", {"set", "threshold=-1"}, false},
        {"", {"set", "group=200"}, false},
        {"", {"set", "gain=abc"}, false},
        {"", {"set", "lock=65536"}, false},
        {"", {"set", "clock=02/30/2026 00:00:00"}, false},
        {"", {"clear", "then", "read", missing, ok}, false},
        {"", {"--baud", "300", "clear"}, false},
        {"", {"clear", "then", "set", "group=2"}, true},  // beyond the memory at 16384 channels
        {"", {"set", "gain=16384", "then", "set", "group=2"}, true},
        {"type=1", {"set", "timer=live", "threshold=5"}, true},
        {"type=1", {"clear", "then", "acquire", "--set-clock", "--seconds", "1"}, true},
        {"type=1", {"set", "clock=now"}, true},
        {"", {"read", unwritable}, false},
        {"", {"acquire", "--seconds", "1", "then", "read", ok, unwritable}, false},
        {"", {"roi", "100-200keV"}, true},
        {"", {"clear", "then", "acquire", "--seconds", "1", "then", "roi", "100-200,600-700keV"}, true},
        {"type=1", {"roi", "600-700keV"}, true},
    };
    for (const FileFormatRow& row : FileFormats()) {  // a format this build lacks (N42 without pugixml)
        if (row.built()) continue;
        cases.push_back({"",
                         {"clear", "then", "read", TempPath(std::string("lacking.") + row.extensions[0]), ok},
                         false});
        cases.push_back(
            {"", {"roi", "1-2", "--input", TempPath(std::string("lacking.") + row.extensions[0])}, false});
    }
    for (const Case& c : cases) {
        ASSERT_EQ(QuorSimAttach(kPort, c.options), 0);
        sim::Simulator* sim = AttachedSimulator(kPort);
        ASSERT_NE(sim, nullptr);
        std::vector<std::uint32_t> pattern(256, 7);
        sim::SetMemory(sim, 0, pattern);
        AnalyserState before = StateOf(sim);
        std::vector<std::string> args = {"--port", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        InProcessRun run = RunInProcess(args);
        std::string line = c.args[0] + " " + c.args.back();
        bool fileError = std::find(c.args.begin(), c.args.end(), missing) != c.args.end() ||
                         std::find(c.args.begin(), c.args.end(), unwritable) != c.args.end();
        EXPECT_EQ(run.exitCode, fileError ? 3 : 2) << line << "\n" << run.err;
        std::string seen;
        std::vector<sim::SimPacket> packets = sim::ReceivedPackets(sim);
        if (c.connects) {
            EXPECT_TRUE(OnlyConnectAndStatus(packets, &seen)) << line << ": " << seen;
        } else {
            EXPECT_TRUE(packets.empty()) << line << ": " << packets.size() << " packets";
        }
        EXPECT_TRUE(StateOf(sim) == before) << line;
        EXPECT_EQ(run.out, "") << line;
    }
    QuorSimDetach(kPort);
}

// The acquisition loop as a front end other than quorctl uses it: a cancel
// ends it and the analyser is stopped.
TEST(QuorctlRun, CancelledAcquisitionIsStopped) {
    ASSERT_EQ(QuorSimAttach(kPort, ""), 0);
    sim::Simulator* sim = AttachedSimulator(kPort);
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    auto began = std::chrono::steady_clock::now();
    AcquisitionCallbacks callbacks;
    std::vector<bool> running;
    int polls = 0;
    callbacks.progress = [&](const AcquisitionProgress&) { ++polls; };
    // Once a poll has been seen (a loaded machine starts slowly; 30 s is a hang).
    callbacks.cancelled = [&] {
        auto elapsed = std::chrono::steady_clock::now() - began;
        return (elapsed > std::chrono::milliseconds(800) && polls >= 1) || elapsed > std::chrono::seconds(30);
    };
    callbacks.running = [&](bool on) {
        running.push_back(on);
        EXPECT_EQ(sim::Acquiring(sim), on);
    };
    AcquisitionOutcome outcome;
    ASSERT_EQ(RunAcquisition(AcquisitionPlan{}, callbacks, &outcome), 0) << outcome.failedStep;
    EXPECT_EQ(outcome.end, AcquisitionEnd::kCancelled);
    EXPECT_FALSE(sim::Acquiring(sim));
    EXPECT_FALSE(outcome.final.acquiring);
    EXPECT_GT(outcome.final.realMs, outcome.start.realMs);
    EXPECT_EQ(running, (std::vector<bool>{true, false}));
    EXPECT_GE(polls, 1);
    QuorDisconnect();
    QuorSimDetach(kPort);
}

// A poll held up after the analyser answered it (a loaded machine; here
// the first byte of every reply of that poll comes 50 ms late) does not make
// the timer seem to run fast: the stop still comes once the time asked for
// is reached. The late poll is placed just before the one that decides the
// stop, by waiting in the progress callback (which no timing depends on).
TEST(QuorctlRun, APollHeldUpAfterItsAnswerDoesNotStopEarly) {
    ASSERT_EQ(QuorSimAttach(kPort, ""), 0);
    sim::Simulator* sim = AttachedSimulator(kPort);
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    ASSERT_EQ(QuorSelectRealTimer(), 0);
    AcquisitionPlan plan;
    plan.start.clear = true;
    plan.seconds = 2;
    plan.countsDisplay = false;
    AcquisitionCallbacks callbacks;
    int polls = 0;
    callbacks.progress = [&](const AcquisitionProgress& p) {
        sim::SimFaults faults;
        if (++polls == 1) {
            // The next poll, the late one, is answered some 0.48 s before
            // the end: too early to decide the stop, and the one after it
            // decides.
            faults.lateByteMicros = 50000;
            int left = 2000 - p.timers.realMs;
            if (left > 900) std::this_thread::sleep_for(std::chrono::milliseconds(left - 900));
        }
        sim::SetFaults(sim, faults);
    };
    AcquisitionOutcome outcome;
    ASSERT_EQ(RunAcquisition(plan, callbacks, &outcome), 0) << outcome.failedStep;
    EXPECT_EQ(outcome.end, AcquisitionEnd::kTimeReached);
    EXPECT_GE(outcome.final.realMs, 2000);
    EXPECT_LT(outcome.final.realMs, 10000);  // bounded generously: no hang
    QuorDisconnect();
    QuorSimDetach(kPort);
}

// The one start sequence of every front end: clear, preset, the front
// end's own reading, start, in that order; a failing step ends it there and
// is named.
TEST(QuorctlRun, StartSequenceRunsItsStepsInOrderAndEndsAtAFailure) {
    ASSERT_EQ(QuorSimAttach(kPort, ""), 0);
    sim::Simulator* sim = AttachedSimulator(kPort);
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    sim::SetMemory(sim, 0, {5, 6, 7});
    int readings = 0;
    StartResult started = StartSequence({true, 7, false}, [&](const char**) {
        ++readings;
        EXPECT_EQ(sim::Memory(sim, 0, 3), std::vector<std::uint32_t>(3, 0));
        EXPECT_EQ(sim::PresetTime(sim), 7u);
        EXPECT_FALSE(sim::Acquiring(sim));
        return 0;
    });
    EXPECT_EQ(started.result, 0) << started.failedStep;
    EXPECT_TRUE(started.cleared);
    EXPECT_EQ(readings, 1);
    EXPECT_TRUE(sim::Acquiring(sim));
    ASSERT_EQ(QuorStopAcquisition(), 0);

    StartResult failed = StartSequence({true, std::nullopt, false}, [](const char** step) {
        *step = "reading";
        return ERR_READ_TIMEOUT;
    });
    EXPECT_EQ(failed.result, ERR_READ_TIMEOUT);
    EXPECT_STREQ(failed.failedStep, "reading");
    EXPECT_TRUE(failed.cleared);  // the caller forgets what it knew of the cleared acquisition
    EXPECT_FALSE(sim::Acquiring(sim));

    const int refusal = QuorSetAcquisitionTime(-1);
    ASSERT_NE(refusal, 0);
    StartResult refused = StartSequence({false, -1, true}, [&](const char**) { return ++readings, 0; });
    EXPECT_EQ(refused.result, refusal);
    EXPECT_STREQ(refused.failedStep, "preset");
    EXPECT_FALSE(refused.cleared);
    EXPECT_EQ(readings, 1);
    EXPECT_FALSE(sim::Acquiring(sim));
    QuorDisconnect();
    QuorSimDetach(kPort);
}

// A steady source of 20,000 counts per live second: the rate and the total
// shown while acquiring are those of the live time shown, within counting
// statistics, whichever channels were read when.
TEST(QuorctlRun, SteadySourceProgressIsOfOneLiveTime) {
    constexpr double kRate = 20000;  // the simulator's, per live second
    ASSERT_EQ(QuorSimAttach(kPort, "rate=20000"), 0);
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    ASSERT_EQ(QuorSetGain(4096), 0);
    ASSERT_EQ(QuorClearDataAndTime(), 0);
    // Until a few rates and totals are shown (a loaded machine reads slowly).
    AcquisitionPlan plan;
    AcquisitionCallbacks callbacks;
    int rates = 0, totals = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    callbacks.cancelled = [&] { return (rates >= 3 && totals >= 3) || std::chrono::steady_clock::now() > until; };
    callbacks.progress = [&](const AcquisitionProgress& p) {
        double live = p.timers.liveMs / 1000.0;
        if (live < 2 || p.counts < 0) return;
        // Five standard deviations, 5 % for when within its piece a
        // channel was read, and the uncertainty given for reads a loaded
        // machine held off.
        double expected = kRate * live;
        double slack = 5 * std::sqrt(expected) + (0.05 + p.countsUncertainty) * expected;
        if (!p.countsPartial) {
            ++totals;
            EXPECT_NEAR(static_cast<double>(p.counts), expected, slack) << "at live " << live << " s";
        } else {
            EXPECT_LT(static_cast<double>(p.counts), expected + slack) << "at live " << live << " s";
        }
        if (p.countRate >= 0) {
            ++rates;
            EXPECT_NEAR(p.countRate, kRate, slack / live) << "at live " << live << " s";
        } else if (!p.countsPartial && p.countsUncertainty > SpectrumEstimate::kRateUncertainty) {
            ++rates;  // said to be too uncertain to give
        }
    };
    AcquisitionOutcome outcome;
    ASSERT_EQ(RunAcquisition(plan, callbacks, &outcome), 0) << outcome.failedStep;
    EXPECT_GE(rates, 3);
    EXPECT_GE(totals, 3);
    QuorDisconnect();
    QuorSimDetach(kPort);
}

TEST(SimulatorLibrary, CallsCheckTheirArguments) {
    EXPECT_EQ(QuorSimAttach(10, ""), ERR_PORT_RANGE);
    EXPECT_EQ(QuorSimAttach(-1, nullptr), ERR_PORT_RANGE);
    EXPECT_EQ(QuorSimAttach(9, nullptr), 0);
    EXPECT_NE(AttachedSimulator(9), nullptr);
    EXPECT_EQ(QuorSimAttach(9, "type=3"), ERR_SIM_OPTIONS);
    EXPECT_NE(AttachedSimulator(9), nullptr);  // a refused attach leaves the one there
    EXPECT_EQ(QuorSimDetach(9), 0);
    EXPECT_EQ(AttachedSimulator(9), nullptr);
    EXPECT_EQ(QuorSimDetach(9), 0);
    EXPECT_EQ(QuorSimDetach(10), ERR_PORT_RANGE);
    EXPECT_EQ(QuorSimTrace("/nonexistent-dir/trace.txt"), ENOENT);
    EXPECT_EQ(QuorSimTrace(nullptr), 0);
}

}  // namespace
}  // namespace quor::testing
