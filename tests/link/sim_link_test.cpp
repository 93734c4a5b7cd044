// The link against the simulated analyser: the link layer's operations in
// both handshake modes and at two line rates, and the faults that cost time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "link/status.h"
#include "platform/port.h"
#include "quordll.h"
#include "sim/sim.h"
#include "support/clock_warp.h"
#include "timing/micro_clock.h"

// The link against the simulated analyser, in both handshake modes and at
// two line rates: status, settings and the faults that cost time.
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
    EXPECT_EQ(ChannelsForGainCode(again.control & 7), 2048);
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

// A silent analyser: every edge wait times out, so a packet ends unanswered
// after 2 (block) or 6 (paced) waits, and the reply times out.
class SimLinkSilent : public SimLink {};

TEST_P(SimLinkSilent, SilentAnalyserCostsTheTimeOuts) {
    sim::SimFaults faults;
    faults.silent = true;
    sim::SetFaults(analyser, faults);
    const double waits = GetParam().block ? 2 : 6;
    double start = ElapsedMicros();
    EXPECT_EQ(SendPacket4(0x11, 0, 5, 1), ERR_NO_ANSWER);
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

// The library's own link operations against the simulated analyser, in both
// handshake modes: packets, status with its retries, control, clock.
namespace quor::sim {
namespace {

constexpr int kPort = 6;

class LinkOnSim : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        SimConfig config;
        config.blockMode = GetParam();
        config.clockStartSeconds = 1230767990;  // 2008-12-31 23:59:50
        sim = CreateSimulator(config);
        ASSERT_TRUE(AttachSimulator(kPort, sim));
        ASSERT_EQ(OpenPort(kPort), 0);
        gLink.blockMode.store(GetParam() ? 1 : 0);
        Connect(9600);
    }
    void TearDown() override {
        ReleasePort();
        DestroySimulator(sim);
    }
    // What the connect sequence does on the line.
    void Connect(std::uint32_t baud) {
        gLink.baudDivisor.store(static_cast<int>(115200 / baud));
        gLink.linkOpen.store(1);
        SetBaud(4800);
        PortSetDtr(gLink.portHandle.load(), true);
        gLink.dtrLevel.store(1);
        ASSERT_EQ(SendPacket4(0, 0, 0, static_cast<std::uint8_t>(115200 / baud)), 0);
        PortSetDtr(gLink.portHandle.load(), false);
        gLink.dtrLevel.store(0);
        SetBaud(baud);
    }
    void SetBaud(std::uint32_t baud) {
        LineSettings settings{};
        ASSERT_EQ(PortGetLineSettings(gLink.portHandle.load(), &settings), 0);
        settings.baudRate = baud;
        ASSERT_EQ(PortSetLineSettings(gLink.portHandle.load(), &settings), 0);
    }
    int StatusExchange(StatusRecord& record) {
        const int strobe = RequestStatus();
        return strobe != 0 ? strobe : ReadStatus(record);
    }
    Simulator* sim = nullptr;
};
INSTANTIATE_TEST_SUITE_P(Sim, LinkOnSim, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Block" : "Paced"; });

TEST_P(LinkOnSim, StatusAndControlRoundTrip) {
    EXPECT_EQ(LineBaud(sim), 9600u);
    StatusRecord record{};
    ASSERT_EQ(StatusExchange(record), 0);
    EXPECT_EQ(record.serialNumber, 4711);
    record.control = static_cast<std::uint8_t>((record.control & ~7) | 6 | 0x10);  // 256 channels, acquire
    record.threshold = 0x8064;
    ASSERT_EQ(SendControl(record), 0);
    EXPECT_TRUE(Acquiring(sim));
    EXPECT_EQ(ChannelCount(sim), 256u);
    StatusRecord after{};
    ASSERT_EQ(StatusExchange(after), 0);
    EXPECT_EQ(after.threshold, 0x8064);
    EXPECT_GT(TimerMilliseconds(after.realTime), 0);
}

// The library's retries: strobes after bad checksums, and after a reply
// that lost a byte and ran into the reception deadline.
TEST_P(LinkOnSim, StatusReadRecoversFromInjectedFaults) {
    SimFaults faults;
    faults.badStatusChecksums = 3;
    faults.dropBytes = 1;
    SetFaults(sim, faults);
    StatusRecord record{};
    EXPECT_EQ(StatusExchange(record), 0);
    StatusRecord expected = CurrentStatus(sim);
    EXPECT_EQ(std::memcmp(&record, &expected, 4), 0);
    EXPECT_EQ(GetFaults(sim).badStatusChecksums, 0);
}

TEST_P(LinkOnSim, ClockReadAndDateSet) {
    if (GetParam()) PortPurgeReceive(gLink.portHandle.load());
    ASSERT_EQ(SendPacket4(0x30, 0x01, 0x01, 0x01), 0);
    std::uint8_t wire[8];
    ASSERT_EQ(ReadBytes(8, wire), 0);
    EXPECT_EQ(wire[7], 0x20);
    EXPECT_EQ(wire[6], 0x08);
    EXPECT_EQ(wire[2], 0x23);
    ASSERT_EQ(SendPacket4(0x20, 0x09, 0x06, 0x15), 0);
    if (GetParam()) PortPurgeReceive(gLink.portHandle.load());
    ASSERT_EQ(SendPacket4(0x30, 0x01, 0x01, 0x01), 0);
    ASSERT_EQ(ReadBytes(8, wire), 0);
    EXPECT_EQ(wire[7], 0x20);
    EXPECT_EQ(wire[6], 0x09);
    EXPECT_EQ(wire[5], 0x06);
    EXPECT_EQ(wire[4], 0x15);
}

TEST_P(LinkOnSim, PacketsCostNoTimeoutAgainstALiveAnalyser) {
    // A packet at 9600 baud takes about 6 ms; a missed edge would cost 200 ms.
    const testing::ScopedClockWarp slow(testing::kSlowClock);
    double longest = 0;
    for (int i = 0; i < 20; ++i) {
        const double start = ElapsedMicros();
        ASSERT_EQ(SendPacket4(0x75, static_cast<std::uint8_t>(i), 0, 1), 0);
        longest = std::max(longest, ElapsedMicros() - start);
    }
    EXPECT_EQ(LockValue(sim), 19);
    EXPECT_LT(longest, 150000);
}

}  // namespace
}  // namespace quor::sim
