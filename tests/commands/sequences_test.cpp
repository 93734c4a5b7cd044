// Power-up, connect and disconnect against the simulated analyser.
#include "commands/sequences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "link/link_state.h"
#include "support/device_fixture.h"

namespace quor::testing {
namespace {

// Rows of the handshake-mode decision, by what the analyser does at power-up.
struct PowerUpCase {
    const char* name;
    // How the analyser really works, as against blockModeAfter, which is what power-up concludes
    // from the lines: the two differ when no line answers.
    bool blockMode;
    bool awake;
    sim::SimFaults faults;
    int blockModeAfter;
    int result;  // 0 when a line answered
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PowerUpCase; without it a failure would print the raw bytes.
void PrintTo(const PowerUpCase& c, std::ostream* os) { *os << c.name; }

class PowerUpTest : public DeviceTest, public ::testing::WithParamInterface<PowerUpCase> {};

TEST_P(PowerUpTest, ChoosesTheModeFromTheLinesAndClosesThePort) {
    sim::SimConfig config;
    config.blockMode = GetParam().blockMode;
    config.awake = GetParam().awake;
    ASSERT_NO_FATAL_FAILURE(Attach(config));
    sim::SetFaults(sim_, GetParam().faults);
    EXPECT_EQ(QuorPowerUp(kTestPort), GetParam().result);
    EXPECT_EQ(gLink.blockMode.load(), GetParam().blockModeAfter);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    // Power-up only settles the mode and does not open the link, so commands still need a connect.
    EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
}

sim::SimFaults Faults(bool noModemAnswer, bool failModemStatus) {
    sim::SimFaults f;
    f.noModemAnswer = noModemAnswer;
    f.failModemStatus = failModemStatus;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Rows, PowerUpTest,
                         ::testing::Values(PowerUpCase{"Block", true, true, {}, 1, 0},
                                           PowerUpCase{"Paced", false, true, {}, 0, 0},
                                           // Woken by the train: CTS, and in paced mode DSR too.
                                           PowerUpCase{"AsleepBlock", true, false, {}, 1, 0},
                                           PowerUpCase{"AsleepPaced", false, false, {}, 0, 0},
                                           // No answer: paced mode all the same, and said so.
                                           PowerUpCase{"NoLineChanges", true, true, Faults(true, false), 0,
                                                       ERR_NO_ANSWER},
                                           // A failed modem-status read is no evidence of any answer.
                                           PowerUpCase{"ModemStatusFails", true, true, Faults(false, true), 0,
                                                       ERR_NO_ANSWER}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, PowerUpTrainIs199PulsesUnderRaisedRts) {
    ASSERT_NO_FATAL_FAILURE(Attach({}));
    ASSERT_EQ(QuorPowerUp(kTestPort), 0);
    const std::vector<sim::SimTraceEntry> trace = sim::Trace(sim_);
    std::size_t up = 0;
    while (up < trace.size() && !(trace[up].what == 'R' && trace[up].value)) ++up;
    // The search goes on from the rise, so a fall recorded earlier is not taken; with no rise it
    // starts at the end, and the assertion below stops the test before trace[down] is read.
    std::size_t down = up;
    while (down < trace.size() && !(trace[down].what == 'R' && !trace[down].value)) ++down;
    ASSERT_LT(down, trace.size()) << "RTS never rose and fell";
    int rises = 0, outside = 0;
    double lastRise = -1, lastFall = -1;
    std::vector<double> highs;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const sim::SimTraceEntry& e = trace[i];
        if (e.what == 'T' && e.value && (i < up || i > down)) ++outside;
    }
    // Busy waits end late on a loaded machine, never early.
    for (std::size_t i = up; i < down; ++i) {
        const sim::SimTraceEntry& e = trace[i];
        if (e.what != 'T') continue;
        if (e.value) {
            if (lastFall >= 0) {
                EXPECT_GE(e.micros - lastFall, 500) << "low time of pulse " << rises;
            }
            lastRise = e.micros;
            ++rises;
        } else if (lastRise >= 0) {
            EXPECT_GE(e.micros - lastRise, 500) << "high time of pulse " << rises;
            highs.push_back(e.micros - lastRise);
            lastFall = e.micros;
        }
    }
    ASSERT_FALSE(highs.empty());
    std::sort(highs.begin(), highs.end());
    // Only the median is held to an upper limit, so that a few pulses stretched by the scheduler
    // do not fail the test. With 199 pulses it is the sorted entry 99, with 99 on either side.
    EXPECT_LT(highs[highs.size() / 2], 2500) << "median high time";
    EXPECT_EQ(rises, 199);
    EXPECT_EQ(outside, 0) << "DTR pulses outside the raised RTS";
    EXPECT_GT(trace[down].micros - lastFall, 3800000) << "RTS held through the pause";
}

TEST_F(DeviceTest, PowerUpOnAPortThatFailsToOpenKeepsTheMode) {
    sim::SimConfig config;
    config.blockMode = true;
    Start(config);
    // Leaves a block mode of 1 behind from the first port, which a failed open elsewhere must not
    // change.
    QuorDisconnect();
    config.properties.serviceMask = 2;  // not a serial port
    sim::Simulator* other = sim::CreateSimulator(config);
    ASSERT_TRUE(sim::AttachSimulator(kTestPort + 1, other));
    EXPECT_EQ(QuorPowerUp(kTestPort + 1), ERR_NOT_SERIAL_PORT);
    EXPECT_EQ(gLink.blockMode.load(), 1);
    sim::DestroySimulator(other);
}

struct BaudCase {
    int baud;
    std::uint32_t maxBaud;
    // 115200 divided by the line rate; it is sent as one byte.
    int divisor;
    std::uint32_t lineBaud;
};

TEST_F(DeviceTest, ConnectSendsTheDivisorAt4800ThenRunsAtTheRate) {
    // With a cap, the divisor is the smallest one that divides 115200 evenly and keeps the rate
    // within the cap. For 57600 on a 56000 port, 2 is too fast and 3 gives 38400. For 9600 on a
    // 500 port, at least 231 is needed, and the first exact divisor from there is 240, or 0xF0,
    // for 480 baud.
    const BaudCase cases[] = {
        {115200, 115200, 0x01, 115200}, {19200, 115200, 0x06, 19200},
        {9600, 115200, 0x0C, 9600},     {600, 115200, 0xC0, 600},
        {28800, 115200, 0x04, 28800},
        {115200, 9600, 0x0C, 9600},     {57600, 0, 0x02, 57600},  // 0: no maximum
        // A capped port: the highest rate the analyser runs that the port carries.
        {115200, 100000, 0x02, 57600},  {57600, 56000, 0x03, 38400},
        {9600, 500, 0xF0, 480},
    };
    for (const BaudCase& c : cases) {
        sim::SimConfig config;
        config.properties.maxBaud = c.maxBaud;
        ASSERT_NO_FATAL_FAILURE(Attach(config));
        EXPECT_EQ(QuorConnect(kTestPort, c.baud, 0), 0) << c.baud;
        const std::vector<sim::SimPacket> packets = sim::ReceivedPackets(sim_);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(PacketText(packets[0].bytes), Packet({0, 0, 0, c.divisor})) << c.baud;
        // The analyser can read the divisor only at the rate it already listens at, so the packet
        // goes out at 4800 before either side switches.
        EXPECT_EQ(packets[0].lineBaud, 4800u);
        EXPECT_EQ(sim::LineBaud(sim_), 115200u / c.divisor);
        EXPECT_EQ(gLink.baudDivisor.load(), c.divisor);
        EXPECT_EQ(QuorGetGain(), 16384) << "talks at " << c.lineBaud;
        sim::ClearReceivedPackets(sim_);
        ASSERT_EQ(QuorSetAcquisitionTime(1), 0);
        const std::vector<sim::SimPacket> setting = sim::ReceivedPackets(sim_);
        ASSERT_EQ(setting.size(), 1u) << "the analyser has the setting once it is reported sent";
        EXPECT_EQ(setting[0].lineBaud, c.lineBaud) << "the port's final rate";
        EXPECT_EQ(QuorDisconnect(), 0);
        // The next row needs a port with another limit, so the simulator is replaced, and sim_ is
        // cleared once its object is gone.
        sim::DestroySimulator(sim_);
        sim_ = nullptr;
    }
}

TEST_F(DeviceTest, RatesTheBaudPacketCannotCarryAreRefused) {
    sim::SimConfig config;
    config.properties.maxBaud = 300;
    ASSERT_NO_FATAL_FAILURE(Attach(config));
    // One byte holds divisors up to 255, so about 452 baud is the lowest rate: 300 would need 384
    // and 450 would need 256. 76800 would need 1.5, which is no whole divisor.
    EXPECT_EQ(QuorConnect(kTestPort, 9600, 0), ERR_BAUD_RANGE) << "no link rate up to 300";
    EXPECT_EQ(QuorConnect(kTestPort, 300, 0), ERR_BAUD_RANGE);
    EXPECT_EQ(QuorConnect(kTestPort, 450, 0), ERR_BAUD_RANGE);
    EXPECT_EQ(QuorConnect(kTestPort, 76800, 0), ERR_BAUD_RANGE);
    EXPECT_TRUE(sim::ReceivedPackets(sim_).empty());
    EXPECT_EQ(gLink.linkOpen.load(), 0);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
}

TEST_F(DeviceTest, ExpectedTypeMustMatchTheAnalyser) {
    const struct {
        int deviceType, expected, result;
    } cases[] = {{2, 0, 0}, {2, 2, 0}, {2, 1, ERR_DEVICE_TYPE}, {2, 3, ERR_DEVICE_TYPE},
                 {1, 0, 0}, {1, 1, 0}, {1, 2, ERR_DEVICE_TYPE}};
    for (const auto& c : cases) {
        sim::SimConfig config;
        config.deviceType = c.deviceType;
        ASSERT_NO_FATAL_FAILURE(Attach(config));
        EXPECT_EQ(QuorConnect(kTestPort, 115200, c.expected), c.result) << c.deviceType << " " << c.expected;
        // The type was read before the comparison, so it stays known even when the connect is
        // refused for it.
        EXPECT_EQ(QuorGetDeviceType(), c.deviceType);
        EXPECT_EQ(QuorGetGain(), c.result == 0 ? 16384 : ERR_NOT_CONNECTED);
        QuorDisconnect();
        sim::DestroySimulator(sim_);
        sim_ = nullptr;
    }
}

TEST_F(DeviceTest, ConnectOnAnOpenLinkCancelsWhatIsQueuedBehindIt) {
    Start({});
    // Clearing 256 channels still takes the worker over a quarter of a second, time enough to
    // queue the calls below.
    ASSERT_EQ(QuorSetGain(256), 0);
    int clear = 0, connect = 0, behind[2] = {0, 0};
    ASSERT_GE(QuorAsyncClearData(&clear), 0);  // keeps the worker busy
    const int connectId = QuorAsyncConnect(&connect, kTestPort, 115200, 0);
    ASSERT_GE(connectId, 0);
    ASSERT_GE(QuorAsyncGetGain(&behind[0]), 0);
    ASSERT_GE(QuorAsyncGetGain(&behind[1]), 0);
    // Waiting for the connect is enough: the requests behind it are cancelled before it reports
    // its result.
    EXPECT_EQ(QuorWait(connectId), 0);
    EXPECT_EQ(clear, 0);
    EXPECT_EQ(behind[0], ERR_CANCELLED);
    EXPECT_EQ(behind[1], ERR_CANCELLED);
    EXPECT_EQ(QuorGetGain(), 256);
}

TEST_F(DeviceTest, FailedStatusExchangeClosesTheLink) {
    ASSERT_NO_FATAL_FAILURE(Attach({}));
    sim::SimFaults faults;
    faults.badStatusChecksums = 10;
    sim::SetFaults(sim_, faults);
    EXPECT_EQ(QuorConnect(kTestPort, 115200, 0), ERR_STATUS_CHECKSUM);
    // No good status was read, so there is no type to keep, unlike after a mismatch.
    EXPECT_EQ(QuorGetDeviceType(), 0);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
}

// A request queued once the connect has opened the link, behind a connect
// that then fails, meets a closed port: it is answered as not connected.
TEST_F(DeviceTest, RequestQueuedBehindAFailingConnectIsNotConnected) {
    ASSERT_NO_FATAL_FAILURE(Attach({}));
    sim::SimFaults faults;
    faults.badStatusChecksums = 20;
    sim::SetFaults(sim_, faults);
    int connect = 1, gain = 1;
    const int id = QuorAsyncConnect(&connect, kTestPort, 115200, 0);
    ASSERT_GE(id, 0);
    int queued = ERR_NOT_CONNECTED;
    const auto start = std::chrono::steady_clock::now();
    while (gLink.linkOpen.load() == 0 && MillisSince(start) < 5000) std::this_thread::yield();
    queued = QuorAsyncGetGain(&gain);
    QuorWait(id);
    EXPECT_EQ(connect, ERR_STATUS_CHECKSUM);
    // Either outcome is right, depending on whether the connect had failed by then: the request
    // was queued and gets ERR_NOT_CONNECTED as its result, or it was refused at once with the same
    // code.
    if (queued >= 0) {
        QuorWait(queued);  // or already finished
        EXPECT_EQ(gain, ERR_NOT_CONNECTED);
    } else {
        EXPECT_EQ(queued, ERR_NOT_CONNECTED);
    }
}

TEST_F(DeviceTest, DisconnectClosesAndKeepsTheDeviceType) {
    Start({});
    EXPECT_EQ(QuorDisconnect(), 0);
    // The link is already closed, so a second disconnect is refused, yet the type from the last
    // connect can still be read.
    EXPECT_EQ(QuorDisconnect(), ERR_NOT_CONNECTED);
    EXPECT_EQ(QuorGetDeviceType(), 2);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
}

TEST_F(DeviceTest, ConnectWithoutPowerUpRunsPaced) {
    ASSERT_NO_FATAL_FAILURE(Attach({}));
    EXPECT_EQ(QuorConnect(kTestPort, 115200, 0), 0);
    // No power-up has looked at the lines, so the mode is the paced one, 0.
    EXPECT_EQ(gLink.blockMode.load(), 0);
    EXPECT_EQ(QuorGetSerialNumber(), 4711);
}

}  // namespace
}  // namespace quor::testing
