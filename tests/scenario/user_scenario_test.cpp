// What a user does with the analyser, start to finish, through the exports.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/device_fixture.h"

namespace quor::testing {
namespace {

class UserScenario : public DeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UserScenario, PresetAcquisitionOf1024Channels) {
    sim::SimConfig config;
    config.blockMode = GetParam();
    ASSERT_NO_FATAL_FAILURE(Attach(config));
    ASSERT_EQ(QuorPowerUp(kTestPort), 0);
    ASSERT_EQ(QuorConnect(kTestPort, 115200, 0), 0);
    ASSERT_EQ(QuorSetGain(1024), 0);
    ASSERT_EQ(QuorGetGain(), 1024);
    ASSERT_EQ(QuorClearDataAndTime(), 0);
    constexpr int kPresetSeconds = 2;
    ASSERT_EQ(QuorSetAcquisitionTime(kPresetSeconds), 0);
    ASSERT_EQ(QuorSelectLiveTimer(), 0);
    ASSERT_EQ(QuorStartAcquisition(1), 0);

    // Poll the live time until the analyser ends the preset by itself.
    const auto start = std::chrono::steady_clock::now();
    unsigned char flags = 0x10;
    int live = 0;
    while ((flags & 0x10) != 0 && MillisSince(start) < 5 * 1000 * kPresetSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = QuorGetLiveTime();
        ASSERT_GE(now, live) << "live time went back";
        live = now;
        ASSERT_EQ(QuorGetFlags(&flags), 0);
    }
    EXPECT_EQ(flags & 0x10, 0) << "the preset never ended";
    // Read again: the last reading in the loop may come from just before the end.
    const int ended = QuorGetLiveTime();
    EXPECT_GE(ended, live);
    EXPECT_GE(ended, 1000 * kPresetSeconds - 100);
    EXPECT_EQ(QuorGetLiveTime(), ended) << "the live timer ran on after the preset";

    std::vector<unsigned int> counts(1024, 0xEEEEEEEEu);
    ASSERT_EQ(QuorGetData(counts.data(), 0, 1024), 0);
    const std::vector<std::uint32_t> memory = sim::Memory(sim_, 0, 1024);
    std::uint64_t total = 0;
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(counts[i], memory[i]) << "channel " << i;
        total += counts[i];
    }
    EXPECT_GT(total, 0u) << "nothing was acquired";
    EXPECT_EQ(QuorDisconnect(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, UserScenario, ::testing::Bool(), ModeName);

}  // namespace
}  // namespace quor::testing
