// The spectrum read with the simulated analyser attached in-process, at the
// port seam: the figure that the serial-path tests (serial_path.cpp) set
// their own next to. Same session shape: power-up, connect, 1024 channels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "quordll.h"
#include "sim/sim.h"
#include "support/process_cpu.h"

namespace quor {
namespace {

constexpr int kPort = 4;
constexpr int kChannels = 1024;

// Counts with both 16-bit halves busy.
std::vector<std::uint32_t> Pattern(std::uint32_t seed) {
    std::vector<std::uint32_t> counts(kChannels);
    for (std::uint32_t& value : counts) {
        seed = seed * 1664525u + 1013904223u;
        value = seed;
    }
    return counts;
}

class InProcessSpectrumRead : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        sim::SimConfig config;
        config.blockMode = GetParam();
        sim_ = sim::CreateSimulator(config);
        ASSERT_TRUE(sim::AttachSimulator(kPort, sim_));
    }
    void TearDown() override {
        QuorTerminateCom();
        sim::DestroySimulator(sim_);
    }
    sim::Simulator* sim_ = nullptr;
};

TEST_P(InProcessSpectrumRead, MatchesTheAnalyserAtBothRates) {
    ASSERT_EQ(QuorPowerUp(kPort), 0);
    double millis[2] = {0, 0};
    double cpuShare[2] = {0, 0};  // of one processor, over the read
    const int rates[2] = {9600, 115200};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(QuorConnect(kPort, rates[i], 0), 0) << rates[i];
        ASSERT_EQ(QuorSetGain(kChannels), 0);
        sim::SetMemory(sim_, 0, Pattern(rates[i]));
        std::vector<unsigned int> counts(kChannels);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = testing::ProcessCpuSeconds();
        ASSERT_EQ(QuorGetData(counts.data(), 0, kChannels), 0);
        millis[i] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        cpuShare[i] = (testing::ProcessCpuSeconds() - cpuStart) * 1000 / millis[i];
        const std::vector<std::uint32_t> held = sim::Memory(sim_, 0, kChannels);
        ASSERT_EQ(std::vector<std::uint32_t>(counts.begin(), counts.end()), held);
    }
    std::printf("[ figure ] in-process %s: %d channels in %.1f ms at 9600 baud, %.1f ms at 115200 baud\n",
                GetParam() ? "block" : "paced", kChannels, millis[0], millis[1]);
    std::printf("[ figure ] processor share of the read: %.2f at 9600 baud, %.2f at 115200 baud\n",
                cpuShare[0], cpuShare[1]);
    // Generous bounds (the goals are a tenth and a fifth): the waits that
    // only let a reply's time pass sleep, and the paced clock sleeps most of
    // each byte's span where the system's sleeps wake within microseconds
    // (Linux; Wine's timers wake about a millisecond late, and the clock
    // then spins to keep its span).
    if (GetParam()) {
        EXPECT_LT(cpuShare[0], 0.5);
        EXPECT_LT(cpuShare[1], 0.5);
    } else {
#ifndef _WIN32
        EXPECT_LT(cpuShare[0], 0.6);
        EXPECT_LT(cpuShare[1], 0.6);
#endif
    }
    RecordProperty("millis_9600", std::to_string(millis[0]));
    RecordProperty("millis_115200", std::to_string(millis[1]));
}

#ifdef __linux__
// The paced clock wants its sleeps to end on time and sets the timer slack
// of the library's own worker for that; the application's threads keep
// theirs, whatever they had set.
TEST(InProcessPacedRead, LeavesTheApplicationsTimerSlackAsItWas) {
    constexpr unsigned long kOwnSlack = 123457;  // nanoseconds
    sim::Simulator* analyser = sim::CreateSimulator(sim::SimConfig{});
    ASSERT_TRUE(sim::AttachSimulator(kPort, analyser));
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, kOwnSlack, 0UL, 0UL, 0UL), 0);
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    std::vector<unsigned int> counts(64);
    EXPECT_EQ(QuorGetData(counts.data(), 0, 64), 0);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), static_cast<int>(kOwnSlack));
    QuorTerminateCom();
    sim::DestroySimulator(analyser);
}
#endif

INSTANTIATE_TEST_SUITE_P(Modes, InProcessSpectrumRead, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Block" : "Paced";
                         });

}  // namespace
}  // namespace quor
