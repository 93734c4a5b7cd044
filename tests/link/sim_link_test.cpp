// The link against the simulated analyser: the link layer's operations in
// both handshake modes and at two line rates, and the faults that cost time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "commands/clock_text.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "link/status.h"
#include "platform/port.h"
#include "platform/port_endpoint.h"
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
        ASSERT_EQ(OpenPort(OpenedNumber()), 0);
        gLink.blockMode.store(GetParam() ? 1 : 0);
        Connect(9600);
    }
    void TearDown() override {
        ReleasePort();
        DestroySimulator(sim);
    }
    virtual int OpenedNumber() { return kPort; }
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

// The simulated analyser behind a port whose modem-status reads can hold
// the library's thread up once they have read the lines, as a busy machine
// does between two calls: everything else is the simulator's own.
class HeldUpPort {
  public:
    explicit HeldUpPort(const PortEndpoint& inner) : inner_(inner) {}

    PortEndpoint Endpoint() {
        PortEndpoint e = inner_;
        e.context = this;
        ForwardAll<&PortEndpoint::open, &PortEndpoint::close, &PortEndpoint::getProperties,
                   &PortEndpoint::setupQueues, &PortEndpoint::setReadTimeouts, &PortEndpoint::configureLine,
                   &PortEndpoint::getLineSettings, &PortEndpoint::setLineSettings, &PortEndpoint::setDtr,
                   &PortEndpoint::writeByte, &PortEndpoint::read, &PortEndpoint::purgeReceive>(e);
        e.setRts = [](void* c, bool raised) {
            HeldUpPort& self = *static_cast<HeldUpPort*>(c);
            if (raised) self.rtsRoseAt = ElapsedMicros();
            self.rtsUp = raised;
            return self.inner_.setRts(self.inner_.context, raised);
        };
        e.getModemStatus = [](void* c, std::uint32_t* status) {
            HeldUpPort& self = *static_cast<HeldUpPort*>(c);
            const int error = self.inner_.getModemStatus(self.inner_.context, status);
            if (error == 0 && self.afterModemRead) self.afterModemRead(self, *status);
            return error;
        };
        return e;
    }

    // Spins the library's clock on to `until`, as a thread held off the processor.
    static void HoldUntil(double until) {
        while (ElapsedMicros() < until) {
        }
    }

    std::function<void(HeldUpPort&, std::uint32_t status)> afterModemRead;
    double rtsRoseAt = 0;
    bool rtsUp = false;

  private:
    template <typename Entry, Entry PortEndpoint::*Member>
    struct Forwarder;
    template <typename R, typename... A, R (*PortEndpoint::*Member)(void*, A...)>
    struct Forwarder<R (*)(void*, A...), Member> {
        static R Call(void* c, A... args) {
            const PortEndpoint& inner = static_cast<HeldUpPort*>(c)->inner_;
            return (inner.*Member)(inner.context, args...);
        }
    };
    // Every entry named passes the call on to the simulator's, a null one staying null.
    template <auto... Members>
    static void ForwardAll(PortEndpoint& e) {
        (Forward<Members>(e.*Members), ...);
    }
    template <auto Member, typename Entry>
    static void Forward(Entry& entry) {
        if (entry != nullptr) entry = &Forwarder<Entry, Member>::Call;
    }

    PortEndpoint inner_;
};

// Block mode with the worker held up at the moments where a busy machine
// once cost a reply: the simulator behind a port of its own.
class HeldUpLink : public LinkOnSim {
  protected:
    static constexpr int kHeldUpPort = 7;
    int OpenedNumber() override {
        PortEndpoint inner;
        EXPECT_TRUE(AttachedPortEndpoint(kPort, &inner));
        held = std::make_unique<HeldUpPort>(inner);
        const PortEndpoint endpoint = held->Endpoint();
        EXPECT_TRUE(AttachPortEndpoint(kHeldUpPort, &endpoint));
        return kHeldUpPort;
    }
    void TearDown() override {
        LinkOnSim::TearDown();
        DetachPortEndpoint(kHeldUpPort);
    }
    int Strobes() {
        const auto trace = Trace(sim);
        int strobes = 0;
        bool bytes = false;
        for (const SimTraceEntry& e : trace) {
            if (e.what == 'R' && e.value == 1) bytes = false;
            if (e.what == 'W') bytes = true;
            if (e.what == 'R' && e.value == 0 && !bytes) ++strobes;
        }
        return strobes;
    }
    std::unique_ptr<HeldUpPort> held;
};
INSTANTIATE_TEST_SUITE_P(Sim, HeldUpLink, ::testing::Values(true), [](const auto&) { return "Block"; });

// The analyser answers 150 ms late, inside the 200 ms edge wait, and the
// worker, having looked at the lines just before the answer, is held up
// past the wait's end. The wait still sees the answer: taken for the next
// wait's, it once let RTS fall before the packet had reached the analyser,
// which took that for a status strobe, and the clock read took status
// bytes for its own.
TEST_P(HeldUpLink, LateAnswerSeenAfterAHoldUpPastTheEdgeWait) {
    SimFaults faults;
    faults.lateLineMicros = 150000;
    SetFaults(sim, faults);
    held->afterModemRead = [armed = true](HeldUpPort& port, std::uint32_t) mutable {
        if (!armed || !port.rtsUp) return;
        armed = false;
        HeldUpPort::HoldUntil(port.rtsRoseAt + 210000);
    };
    ClearTrace(sim);
    std::uint8_t clock[8];
    ASSERT_EQ(ReadClock(clock), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(clock, clock + 4),
              (std::vector<std::uint8_t>{0x20, 0x08, 0x12, 0x31}));
    EXPECT_EQ(Strobes(), 0);
}

// The status strobe empties the receive queue after the CTS answer; a
// worker held up between the two loses nothing, since the analyser cannot
// tell a strobe from a packet before RTS falls, and only then answers.
TEST_P(HeldUpLink, StrobeKeepsTheWholeReplyAfterAHoldUpBeforeItsPurge) {
    std::uint32_t before = 0;
    ASSERT_EQ(PortGetModemStatus(gLink.portHandle.load(), &before), 0);
    held->afterModemRead = [before, armed = true](HeldUpPort& port, std::uint32_t status) mutable {
        if (!armed || !port.rtsUp || ((status ^ before) & kModemCts) == 0) return;
        armed = false;
        HeldUpPort::HoldUntil(ElapsedMicros() + 20000);  // some 17 bytes' time at 9600
    };
    ClearTrace(sim);
    StatusRecord record{};
    ASSERT_EQ(StatusExchange(record), 0);
    const StatusRecord expected = CurrentStatus(sim);
    EXPECT_EQ(std::memcmp(&record, &expected, 4), 0);
    EXPECT_EQ(record.serialNumber, expected.serialNumber);
    EXPECT_EQ(Strobes(), 1);
}

// The same port in paced mode.
class HeldUpPacedLink : public HeldUpLink {};
INSTANTIATE_TEST_SUITE_P(Sim, HeldUpPacedLink, ::testing::Values(false), [](const auto&) { return "Paced"; });

// The analyser's ready answer comes 150 ms after RTS rises, its answers to
// the bytes at once, and the worker, having looked at the lines just before
// the late one, is held up past the edge wait. The wait still takes that
// answer: left for the next wait, every later wait took the answer before
// its own, and the packet was reported sent with its last byte still on the
// wire, before the analyser had the setting.
TEST_P(HeldUpPacedLink, PacketHasArrivedWhenReportedSentAfterAHoldUp) {
    Connect(600);  // 18 ms a byte
    SimFaults late;
    late.lateLineMicros = 150000;
    SetFaults(sim, late);
    held->afterModemRead = [this, armed = true](HeldUpPort& port, std::uint32_t) mutable {
        if (!armed || !port.rtsUp) return;
        armed = false;
        SetFaults(sim, SimFaults{});
        HeldUpPort::HoldUntil(port.rtsRoseAt + 210000);
    };
    ClearReceivedPackets(sim);
    ASSERT_EQ(SendPacket4(0x75, 0x34, 0x12, 0x00), 0);
    const double reported = ElapsedMicros();
    const std::vector<SimPacket> packets = ReceivedPackets(sim);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_LE(packets[0].micros, reported) << "the last byte arrived after the packet was reported sent";
    EXPECT_EQ(LockValue(sim), 0x1234u);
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
