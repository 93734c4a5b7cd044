// The library's own link operations against the simulated analyser, in both
// handshake modes: packets, status with its retries, control, clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "link/status.h"
#include "platform/port.h"
#include "sim/sim.h"
#include "timing/clock_warp.h"
#include "timing/micro_clock.h"

namespace quor::sim {
namespace {

// The simulator is attached to this number and the library opens the same one.
constexpr int kPort = 6;

// Connects the library's global link state, gLink, to a fresh simulator for each test, once per
// handshake mode. Tests act through the link calls and check the outcome through the simulator's
// accessors.
class LinkOnSim : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        SimConfig config;
        config.blockMode = GetParam();
        config.clockStartSeconds = 1230767990;  // 2008-12-31 23:59:50
        sim = CreateSimulator(config);
        // The order matters: OpenPort needs the simulator already on the number, and the handshake
        // mode must be set before Connect sends its packet.
        ASSERT_TRUE(AttachSimulator(kPort, sim));
        ASSERT_EQ(OpenPort(kPort), 0);
        gLink.blockMode.store(GetParam() ? 1 : 0);
        Connect(9600);
    }
    void TearDown() override {
        // The port closes first, because an open port still holds the simulator's endpoint.
        ReleasePort();
        DestroySimulator(sim);
    }
    // What the connect sequence does on the line.
    void Connect(std::uint32_t baud) {
        // The divisor is also the last byte of the connect packet: 9600 baud gives 12. It must fit
        // in eight bits, so 450 baud, with 256, would wrap to 0.
        gLink.baudDivisor.store(static_cast<int>(115200 / baud));
        gLink.linkOpen.store(1);
        // The connect packet goes out at 4800 baud with DTR high, whatever rate is wanted. The
        // port changes to the new rate only after the packet has been sent, and dtrLevel is kept
        // in step with the line.
        SetBaud(4800);
        PortSetDtr(gLink.portHandle.load(), true);
        gLink.dtrLevel.store(1);
        ASSERT_EQ(SendPacket4(0, 0, 0, static_cast<std::uint8_t>(115200 / baud)), 0);
        PortSetDtr(gLink.portHandle.load(), false);
        gLink.dtrLevel.store(0);
        SetBaud(baud);
    }
    void SetBaud(std::uint32_t baud) {
        // Reads the settings first so that only the rate changes.
        LineSettings settings{};
        ASSERT_EQ(PortGetLineSettings(gLink.portHandle.load(), &settings), 0);
        settings.baudRate = baud;
        ASSERT_EQ(PortSetLineSettings(gLink.portHandle.load(), &settings), 0);
    }
    int StatusExchange(StatusRecord& record) {
        const int strobe = RequestStatus();
        // A failed strobe is returned at once, without waiting for a reply; 0 means that both
        // steps worked.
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
    // The low three bits are a shift of 16384, so 6 gives 256. They are cleared first, as OR alone
    // would mix in the old code.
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
    // Shows that the bad replies were really sent, so the success above came from retrying.
    EXPECT_EQ(GetFaults(sim).badStatusChecksums, 0);
}

TEST_P(LinkOnSim, ClockReadAndDateSet) {
    // Purged before the request, since stale bytes would be taken as the start of the eight and a
    // later purge could discard the reply.
    if (GetParam()) PortPurgeReceive(gLink.portHandle.load());
    ASSERT_EQ(SendPacket4(0x30, 0x01, 0x01, 0x01), 0);
    std::uint8_t wire[8];
    ASSERT_EQ(ReadBytes(8, wire), 0);
    // The clock arrives last byte first in BCD: wire[7] and wire[6] are the year, 20 and 08, and
    // wire[2] is the hour. The clock starts ten seconds before midnight, so these hold only until
    // the year turns.
    EXPECT_EQ(wire[7], 0x20);
    EXPECT_EQ(wire[6], 0x08);
    EXPECT_EQ(wire[2], 0x23);
    // Sets the date to 2009-06-15; the first byte is both the command and the century.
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
        // Keeps the slowest packet, not the average, so that a single missed edge of 200 ms goes
        // over the 150 ms limit.
        longest = std::max(longest, ElapsedMicros() - start);
    }
    EXPECT_EQ(LockValue(sim), 19);
    EXPECT_LT(longest, 150000);
}

}  // namespace
}  // namespace quor::sim
