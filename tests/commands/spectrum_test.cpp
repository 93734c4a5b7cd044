// Spectrum reads against the simulated analyser, in both handshake modes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/device_fixture.h"

namespace quor::testing {
namespace {

using SpectrumTest = BothModes;

// The read request and checksum request of one run of words at an address,
// as each mode lays them out (the paced pair carries the divisor, 1 here).
std::vector<std::string> RunPackets(bool block, int address, int words) {
    const int n = words - 1;
    if (!block) {
        const std::string p = Packet({0x00, address & 0xFF, address >> 8, 0x01});
        return {p, p};
    }
    const int half = 0x40 + (address & 2);
    return {Packet({half, (address & 0xFC) | (n >> 8), address >> 8, n & 0xFF}),
            Packet({half, address & 0xFC, address >> 8, 0x00})};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(SpectrumTest, ReadsLowThenHighHalvesAndAssemblesCounts) {
    // Counts whose halves differ, one above 65535 from both halves.
    sim::SetMemory(sim_, 5, {70196, 0xFFFFFFFFu, 0x00010000u});
    unsigned int buffer[4] = {0, 0, 0, 0xEEEEEEEEu};
    EXPECT_EQ(QuorGetData(buffer, 5, 3), 0);
    EXPECT_EQ(buffer[0], 70196u);
    EXPECT_EQ(buffer[1], 0xFFFFFFFFu);
    EXPECT_EQ(buffer[2], 0x00010000u);
    EXPECT_EQ(buffer[3], 0xEEEEEEEEu) << "wrote past channelCount";
    ExpectPackets(Concat(RunPackets(Block(), 0x14, 3), RunPackets(Block(), 0x16, 3)),
                  "firstChannel 5, count 3");
    // RTS rises: the four packets, the opening strobe, and in block mode a
    // status exchange after each half and a closing one.
    EXPECT_EQ(RtsRises(), Block() ? 8 : 5);
}

TEST_P(SpectrumTest, LastChannelAndSumsAbove65535) {
    // 150 words of 0xFFFF in each half: a data sum of 76500 each.
    sim::SetMemory(sim_, 16384 - 150, std::vector<std::uint32_t>(150, 0xFFFFFFFFu));
    std::vector<unsigned int> buffer(150);
    EXPECT_EQ(QuorGetData(buffer.data(), 16384 - 150, 150), 0);
    for (unsigned int count : buffer) ASSERT_EQ(count, 0xFFFFFFFFu);
    TakePackets();
    unsigned int last = 0;
    EXPECT_EQ(QuorGetData(&last, 16383, 1), 0);
    EXPECT_EQ(last, 0xFFFFFFFFu);
    const std::vector<std::string> high = RunPackets(Block(), 0xFFFE, 1);
    if (Block()) {
        EXPECT_EQ(high[0], Packet({0x42, 0xFC, 0xFF, 0x00}));
    }
    ExpectPackets(Concat(RunPackets(Block(), 0xFFFC, 1), high), "channel 16383");
}

TEST_P(SpectrumTest, FullMemoryReadMatchesWordForWord) {
    const std::vector<std::uint32_t> expected = sim::Memory(sim_, 0, 16384);
    std::vector<unsigned int> buffer(16384, 0xEEEEEEEEu);
    ASSERT_EQ(QuorGetData(buffer.data(), 0, 16384), 0);
    for (int i = 0; i < 16384; ++i) ASSERT_EQ(buffer[i], expected[i]) << "channel " << i;
    // Block mode names at most 1024 words per request: sixteen runs per half.
    std::vector<std::string> packets;
    for (int half = 0; half < 2; ++half) {
        const int runs = Block() ? 16 : 1;
        for (int run = 0; run < runs; ++run) {
            packets = Concat(packets, RunPackets(Block(), run * 4096 + 2 * half, Block() ? 1024 : 16384));
        }
    }
    ExpectPackets(packets, "16384 channels");
}

TEST_P(SpectrumTest, RefusesChannelsOutsideTheMemory) {
    ASSERT_EQ(QuorSetGain(256), 0);
    TakePackets();
    sim::ClearTrace(sim_);
    unsigned int buffer[2] = {0xEEEEEEEEu, 0xEEEEEEEEu};
    const struct { int first, count; } before[] = {{-1, 1}, {-16384, 1}, {0, 0}, {0, -1}};
    for (const auto& c : before)
        EXPECT_EQ(QuorGetData(buffer, c.first, c.count), ERR_CHANNEL_RANGE) << c.first;
    EXPECT_EQ(RtsRises(), 0) << "refused before any exchange";
    EXPECT_EQ(QuorGetData(buffer, 256, 1), ERR_CHANNEL_RANGE);
    ExpectPackets({}, "first channel beyond the gain");
    EXPECT_EQ(buffer[0], 0xEEEEEEEEu);
    EXPECT_EQ(QuorGetData(buffer, 255, 1), 0);
    EXPECT_EQ(buffer[0], sim::Memory(sim_, 255, 1)[0]);
}

// Only the first channel is checked: a window past the group's end reads on
// into the memory that follows, the next group's channels.
TEST_P(SpectrumTest, WindowPastTheGroupsEndReadsTheNextGroup) {
    ASSERT_EQ(QuorSetGain(1024), 0);
    std::vector<std::uint32_t> counts(100);
    for (int k = 0; k < 100; ++k) counts[k] = 0x00030001u * (k + 1);
    sim::SetMemory(sim_, 1000, counts);
    std::vector<unsigned int> window(101, 0xEEEEEEEEu);
    EXPECT_EQ(QuorGetData(window.data(), 1000, 100), 0);
    EXPECT_EQ(std::vector<std::uint32_t>(window.begin(), window.begin() + 100), counts);
    EXPECT_EQ(window[100], 0xEEEEEEEEu);
    ASSERT_EQ(QuorSetGroup(1), 0);
    std::vector<unsigned int> next(76);
    EXPECT_EQ(QuorGetData(next.data(), 0, 76), 0);
    EXPECT_EQ(std::vector<unsigned int>(window.begin() + 24, window.begin() + 100), next);
}

TEST_P(SpectrumTest, ChecksumThatNeverMatchesGivesUpAfterTenRequests) {
    sim::SimFaults faults;
    faults.badDataChecksums = 100;
    sim::SetFaults(sim_, faults);
    unsigned int buffer[3];
    EXPECT_EQ(QuorGetData(buffer, 5, 3), ERR_DATA_CHECKSUM);
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected = Concat(expected, RunPackets(Block(), 0x14, 3));
    ExpectPackets(expected, "ten attempts of the low halves, no high halves");
}

TEST_P(SpectrumTest, LostByteCostsOneAttempt) {
    sim::SimFaults faults;
    faults.dropBytes = 1;
    sim::SetFaults(sim_, faults);
    sim::SetMemory(sim_, 0, {1, 2, 3, 4});
    unsigned int buffer[4] = {};
    EXPECT_EQ(QuorGetData(buffer, 0, 4), 0);
    EXPECT_EQ(std::vector<unsigned int>(buffer, buffer + 4), (std::vector<unsigned int>{1, 2, 3, 4}));
}

TEST_P(SpectrumTest, FailedOpeningStatusIsTheResult) {
    sim::SimFaults faults;
    faults.badStatusChecksums = 10;
    sim::SetFaults(sim_, faults);
    unsigned int buffer[1] = {0xEEEEEEEEu};
    EXPECT_EQ(QuorGetData(buffer, 0, 1), ERR_STATUS_CHECKSUM);
    ExpectPackets({}, "nothing read");
    EXPECT_EQ(buffer[0], 0xEEEEEEEEu);
}

INSTANTIATE_TEST_SUITE_P(Modes, SpectrumTest, ::testing::Bool(), ModeName);

}  // namespace
}  // namespace quor::testing
