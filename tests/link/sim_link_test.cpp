// The link against the simulated analyser, in both handshake modes and at
// two line rates: status, settings and the faults that cost time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/status.h"
#include "platform/port.h"
#include "quordll.h"
#include "sim/sim.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

constexpr int kSimPort = 6;

struct LinkCase {
    bool block;
    std::uint32_t baud;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << (c.block ? "block " : "paced ") << c.baud; }

std::string Name(const ::testing::TestParamInfo<LinkCase>& info) {
    return std::string(info.param.block ? "Block" : "Paced") + std::to_string(info.param.baud);
}

class SimLink : public ::testing::TestWithParam<LinkCase> {
  protected:
    void SetUp() override {
        sim::SimConfig config;
        config.blockMode = GetParam().block;
        analyser = sim::CreateSimulator(config);
        ASSERT_TRUE(sim::AttachSimulator(kSimPort, analyser));
        gLink.blockMode.store(GetParam().block ? 1 : 0);
        ASSERT_EQ(OpenPort(kSimPort), 0);
        Connect(GetParam().baud);
    }
    void TearDown() override {
        gLink.linkOpen.store(0);
        ReleasePort();
        sim::DestroySimulator(analyser);
    }
    // The baud-rate packet at 4800 with DTR high, then the port at the rate.
    void Connect(std::uint32_t baud) {
        SerialPort* port = gLink.portHandle.load();
        LineSettings settings;
        ASSERT_EQ(PortGetLineSettings(port, &settings), 0);
        gLink.baudDivisor.store(static_cast<int>(115200 / baud));
        gLink.linkOpen.store(1);
        settings.baudRate = 4800;
        ASSERT_EQ(PortSetLineSettings(port, &settings), 0);
        PortSetDtr(port, true);
        gLink.dtrLevel.store(1);
        ASSERT_EQ(SendPacket4(0, 0, 0, static_cast<std::uint8_t>(115200 / baud)), 0);
        PortSetDtr(port, false);
        gLink.dtrLevel.store(0);
        settings.baudRate = baud;
        ASSERT_EQ(PortSetLineSettings(port, &settings), 0);
        ASSERT_EQ(sim::LineBaud(analyser), baud);
    }
    int ReadRecord(StatusRecord& record) {
        const int strobe = RequestStatus();
        return strobe != 0 ? strobe : ReadStatus(record);
    }
    int StrobesSeen() {
        const auto trace = sim::Trace(analyser);
        return static_cast<int>(std::count_if(trace.begin(), trace.end(),
                                              [](const auto& e) { return e.what == 'R' && e.value == 1; }));
    }
    sim::Simulator* analyser = nullptr;
};

TEST_P(SimLink, StatusReadGivesTheAnalysersRecord) {
    StatusRecord record{};
    ASSERT_EQ(ReadRecord(record), 0);
    const StatusRecord expected = sim::CurrentStatus(analyser);
    EXPECT_EQ(record.serialNumber, 4711);
    EXPECT_EQ(record.control, expected.control);
    EXPECT_EQ(record.batteryLevel, expected.batteryLevel);
    EXPECT_EQ(record.group, expected.group);
}

TEST_P(SimLink, ControlPacketChangesTheAnalysersGain) {
    StatusRecord record{};
    ASSERT_EQ(ReadRecord(record), 0);
    record.control = static_cast<unsigned char>((record.control & ~7) | 3);
    ASSERT_EQ(SendControl(record), 0);
    EXPECT_EQ(sim::ChannelCount(analyser), 2048u);
    StatusRecord again{};
    ASSERT_EQ(ReadRecord(again), 0);
    EXPECT_EQ(ChannelsForGain(again.control & 7), 2048);
}

TEST_P(SimLink, BadChecksumsAreRetriedWithAStrobeEach) {
    sim::SimFaults faults;
    faults.badStatusChecksums = 3;
    sim::SetFaults(analyser, faults);
    sim::ClearTrace(analyser);
    StatusRecord record{};
    EXPECT_EQ(ReadRecord(record), 0);
    EXPECT_EQ(StrobesSeen(), 1 + 3);
    EXPECT_EQ(record.serialNumber, 4711);
}

// A silent analyser: every edge wait times out, so a packet still
// "succeeds" after 2 (block) or 6 (paced) waits, and the reply times out.
class SimLinkSilent : public SimLink {};

TEST_P(SimLinkSilent, SilentAnalyserCostsTheTimeOuts) {
    sim::SimFaults faults;
    faults.silent = true;
    sim::SetFaults(analyser, faults);
    const double waits = GetParam().block ? 2 : 6;
    double start = ElapsedMicros();
    EXPECT_EQ(SendPacket4(0x11, 0, 5, 1), 0);
    EXPECT_GE(ElapsedMicros() - start, waits * 200000);
    EXPECT_LT(ElapsedMicros() - start, waits * 200000 * 5);
    EXPECT_EQ(RequestStatus(), 0);
    start = ElapsedMicros();
    StatusRecord record;
    EXPECT_EQ(ReadStatusReply(record), ERR_READ_TIMEOUT);
    EXPECT_GE(ElapsedMicros() - start, GetParam().block ? 750000 : 500000);
}

TEST_P(SimLink, UnpluggedAdapterErrorsComeUp) {
    sim::SimFaults faults;
    faults.failModemStatus = true;
    faults.systemError = 19;
    sim::SetFaults(analyser, faults);
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 19);
    EXPECT_EQ(RequestStatus(), 19);
    faults.failModemStatus = false;
    faults.failRead = true;
    sim::SetFaults(analyser, faults);
    StatusRecord record;
    EXPECT_EQ(ReadStatusReply(record), 19);
}

INSTANTIATE_TEST_SUITE_P(Modes, SimLink,
                         ::testing::Values(LinkCase{true, 115200}, LinkCase{false, 115200},
                                           LinkCase{true, 9600}, LinkCase{false, 9600}),
                         Name);
INSTANTIATE_TEST_SUITE_P(Modes, SimLinkSilent,
                         ::testing::Values(LinkCase{true, 115200}, LinkCase{false, 115200}), Name);

}  // namespace
}  // namespace quor
