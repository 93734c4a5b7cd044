// Injected faults, the power-up answer, options, and use from several threads.
#include <atomic>
#include <thread>

#include "sim/model.h"
#include "support/sim_driver.h"

namespace quor::testing {
using namespace sim;
namespace {

// Runs each test twice, with the parameter choosing the handshake: true for block mode, false for
// paced. The simulator starts without faults and gets them afterwards, so a failure belongs to the
// exchange under test and not to the start.
class SimFault : public SimTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Start comes first because it provides the d.sim that SetFaults needs. The struct passed
    // replaces the whole fault set, so a test that changes one fault later must hand over the
    // others as well.
    void StartWith(const SimFaults& faults) {
        SimConfig config;
        config.blockMode = GetParam();
        Start(config);
        SetFaults(d.sim, faults);
    }
};
INSTANTIATE_TEST_SUITE_P(Sim, SimFault, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Block" : "Paced"; });

TEST_P(SimFault, SilentAnalyserAnswersNothing) {
    SimFaults faults;
    faults.silent = true;
    StartWith(faults);
    EXPECT_FALSE(SendStrobe(d));
    EXPECT_TRUE(ReadReply(d, 20, 30000).empty());
    // This packet stores its second and third bytes, low byte first, as the lock value: 0x01, 0x00
    // gives 1. That makes it a probe for whether the analyser heard anything when no line answers.
    EXPECT_EQ(SendRawPacket(d, {0x75, 0x01, 0x00, 0x01}), 0);
    EXPECT_EQ(LockValue(d.sim), 1) << "it still acts on what it hears";
}

TEST_P(SimFault, NoModemAnswerStillSendsReplies) {
    SimFaults faults;
    faults.noModemAnswer = true;
    StartWith(faults);
    // The line answer and the reply bytes are separate: the strobe goes unanswered, yet a complete
    // record with a good checksum follows.
    EXPECT_FALSE(SendStrobe(d));
    EXPECT_TRUE(RecordChecksumHolds(ReadRecordReply(d)));
}

TEST_P(SimFault, BadStatusChecksumsCountDown) {
    SimFaults faults;
    faults.badStatusChecksums = 2;
    StartWith(faults);
    // Each bad reply uses up one count, 2 to 1 to 0, so the third read is the first good one.
    EXPECT_FALSE(RecordChecksumHolds(Status()));
    EXPECT_FALSE(RecordChecksumHolds(Status()));
    EXPECT_TRUE(RecordChecksumHolds(Status()));
    EXPECT_EQ(GetFaults(d.sim).badStatusChecksums, 0);
}

TEST_P(SimFault, BadDataChecksumIsWrongBeyondSixteenBits) {
    SimFaults faults;
    faults.badDataChecksums = 1;
    StartWith(faults);
    // One channel holding 0x0101 sends the bytes 1 and 1, a sum of 2. The fault reports 0x10002,
    // whose low sixteen bits are still right, so a check that compared only those would miss it.
    SetMemory(d.sim, 0, {0x0101});
    for (std::uint32_t expected : {0x10002u, 0x2u}) {
        const std::vector<std::uint8_t> request =
            d.block ? std::vector<std::uint8_t>{0x40, 0, 0, 0} : std::vector<std::uint8_t>{0, 0, 0, 1};
        // The sum is taken from the record after the second request, once the record and two data
        // bytes of the first have been read. The first pass uses up the single fault, so the
        // second pass must find plain 0x2.
        SendRawPacket(d, request);
        ReadRecordReply(d);
        ReadReply(d, 2);
        SendRawPacket(d, request);
        const std::vector<std::uint8_t> reply = ReadRecordReply(d);
        ASSERT_TRUE(RecordChecksumHolds(reply));
        // The data sum sits in bytes 16 to 18, low byte first. The record's own checksum holds
        // even when this sum is wrong.
        EXPECT_EQ(reply[16] | reply[17] << 8 | reply[18] << 16, static_cast<int>(expected));
    }
}

TEST_P(SimFault, DroppedAndStrayBytes) {
    SimFaults faults;
    faults.dropBytes = 1;
    StartWith(faults);
    SendStrobe(d);
    EXPECT_EQ(ReadReply(d, 20, 30000).size(), 19u);

    // Cleared by hand because this local copy still says 1; passing it on unchanged would arm the
    // dropped byte again.
    faults.dropBytes = 0;
    faults.addBytes = 1;
    SetFaults(d.sim, faults);
    SendStrobe(d);
    const std::vector<std::uint8_t> wire = ReadReply(d, 21);
    // Fatal on purpose: on a short read, wire[0] and the iterators below would reach outside the
    // vector.
    ASSERT_EQ(wire.size(), 21u);
    EXPECT_EQ(wire[0], 0xFF);
    // The record travels last byte first. Reading backwards restores its order, and stopping one
    // short of rend() leaves out the stray byte at wire[0].
    const std::vector<std::uint8_t> record(wire.rbegin(), wire.rend() - 1);
    EXPECT_TRUE(RecordChecksumHolds(record));
}

// Line answers just inside and just outside the library's 200 ms edge wait.
TEST_P(SimFault, LateLineAnswersAroundTheEdgeDeadline) {
    SimFaults faults;
    faults.lateLineMicros = 150000;
    StartWith(faults);
    EXPECT_TRUE(SendStrobe(d));
    // Takes the first reply off the line so that it is not still waiting when the second strobe
    // goes out.
    ReadRecordReply(d);
    faults.lateLineMicros = 250000;
    SetFaults(d.sim, faults);
    EXPECT_FALSE(SendStrobe(d));
}

// A reply whose first byte comes later than the reception deadline.
TEST_P(SimFault, LateFirstByteMissesTheReceptionDeadline) {
    SimFaults faults;
    faults.lateByteMicros = 100000;
    StartWith(faults);
    SendStrobe(d);
    // The first byte comes after 100 ms, so a read that waits 30 ms gets nothing; the 300 ms read
    // below gets a whole record under the same fault.
    EXPECT_TRUE(ReadReply(d, 20, 30000).empty());
    SendStrobe(d);
    EXPECT_TRUE(RecordChecksumHolds(ReadRecordReply(d, 300000)));
}

TEST_P(SimFault, UnpluggedPortFailsWithTheSystemError) {
    SimFaults faults;
    // The three flags cover reading, writing and line status separately. A quiet line reads as
    // result 0 with no bytes, so the 19 returned below tells a failing port from a silent one.
    faults.failRead = faults.failWrite = faults.failModemStatus = true;
    faults.systemError = 19;
    StartWith(faults);
    std::uint8_t byte;
    int got = 0;
    std::uint32_t status = 0;
    EXPECT_EQ(PortRead(d.port, &byte, 1, &got), 19);
    EXPECT_EQ(PortWriteByte(d.port, 0x11), 19);
    EXPECT_EQ(PortGetModemStatus(d.port, &status), 19);
}

// RTS raised, 199 DTR pulses of 1 ms, then the two lines are compared with
// their levels before the train.
struct PowerUpAnswer {
    // Set when the level after the train differs from the one before it, in either direction.
    bool ctsChanged;
    bool dsrChanged;
};

// The first reading must precede the rise of RTS, or the train's own effect would be in it. RTS
// falls only after the second reading, because that fall acts as a strobe. settleMicros is how
// long the analyser gets to answer after the last pulse.
PowerUpAnswer PowerUpTrain(Driver& d, double settleMicros) {
    const std::uint32_t before = ReadModemBits(d);
    PortSetRts(d.port, true);
    for (int i = 0; i < 199; ++i) {
        PortSetDtr(d.port, true);
        // Spins because a sleep can overrun 500 microseconds by far, which would stretch the gaps
        // between pulses.
        BusyWaitMicros(500);
        PortSetDtr(d.port, false);
        BusyWaitMicros(500);
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(settleMicros));
    const std::uint32_t after = ReadModemBits(d);
    PortSetRts(d.port, false);
    // XOR leaves a bit set only where the two readings differ, so a line that moved and came back
    // counts as unchanged.
    return {((before ^ after) & kModemCts) != 0, ((before ^ after) & kModemDsr) != 0};
}

class SimPowerUp : public SimTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Sim, SimPowerUp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Block" : "Paced"; });

TEST_P(SimPowerUp, AwakeAnalyserAnswersInItsMode) {
    SimConfig config;
    config.blockMode = GetParam();
    Start(config);
    const PowerUpAnswer answer = PowerUpTrain(d, 1000);
    // The line that moves names the mode: CTS alone for block, DSR alone for paced.
    EXPECT_EQ(answer.ctsChanged, GetParam());
    EXPECT_EQ(answer.dsrChanged, !GetParam());
}

TEST_P(SimPowerUp, AsleepAnalyserWakesOnlyOnTheTrain) {
    SimConfig config;
    config.blockMode = GetParam();
    config.awake = false;
    // Set up by hand with no connect, since a sleeping analyser takes no packets. Connect follows
    // below, once the train has woken it.
    d.sim = CreateSimulator(config);
    d.block = GetParam();
    ASSERT_TRUE(AttachSimulator(kSimPort, d.sim));
    ASSERT_EQ(PortOpen(kSimPort, &d.port), 0);
    EXPECT_FALSE(SendStrobe(d));
    EXPECT_EQ(SendRawPacket(d, {0x75, 0x01, 0x00, 0x01}), 0);
    // Unlike a silent analyser, which still acts on packets, a sleeping one leaves the lock value
    // at 0.
    EXPECT_EQ(LockValue(d.sim), 0);
    const PowerUpAnswer answer = PowerUpTrain(d, 1200000);
    // Waking moves CTS in both modes, so here only DSR tells the modes apart. The analyser gets
    // 1.2 s to settle, against 1 ms when already awake.
    EXPECT_TRUE(answer.ctsChanged);
    EXPECT_EQ(answer.dsrChanged, !GetParam());
    // The train's RTS fall was a strobe: let that reply (at the analyser's
    // first 4800 baud) end before the link rate changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Connect(115200);
    EXPECT_TRUE(RecordChecksumHolds(Status()));
}

TEST(SimOptions, ParsesEveryKindOfKeyAndRefusesBadOnes) {
    SimConfig config;
    SimFaults faults;
    std::string error;
    ASSERT_TRUE(ParseOptions(
                    "mode=block,type=1,seed=7,delay=30.5,silent=1,badstatus=3,maxbaud=9600,clock=0,channels=2048,",
                    &config, &faults, &error))
        << error;
    EXPECT_TRUE(config.blockMode);
    EXPECT_EQ(config.deviceType, 1);
    EXPECT_EQ(config.seed, 7u);
    EXPECT_DOUBLE_EQ(config.responseDelayMicros, 30.5);
    EXPECT_EQ(config.properties.maxBaud, 9600u);
    EXPECT_EQ(config.clockStartSeconds, 0);
    // The channel count is stored as a shift of 16384: 16384 >> 3 is 2048.
    EXPECT_EQ(config.gainCode, 3);
    EXPECT_TRUE(faults.silent);
    EXPECT_EQ(faults.badStatusChecksums, 3);
    ASSERT_TRUE(ParseOptions("", &config, &faults, &error));
    EXPECT_TRUE(config.blockMode) << "an empty text changes nothing";

    // Covers unknown words and keys, a missing value, and numbers malformed or out of range. Of
    // the channel counts, 1000 is no power of two, 32768 is above 16384 and 64 is below 128.
    for (const char* bad : {"mode=fast", "type=3", "seed=-1", "delay=x", "silent=2", "colour=red",
                            "badstatus", "battery=256", "rate=1e9", "channels=1000",
                            "channels=32768", "channels=64"}) {
        SimConfig before = config;
        // Cleared each round, or the message from the previous bad text would satisfy the check
        // below.
        error.clear();
        // The valid seed=9 comes first, so a parser that stored keys as it went would leave 9
        // behind instead of 7.
        EXPECT_FALSE(ParseOptions(std::string("seed=9,") + bad, &config, &faults, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_EQ(config.seed, before.seed) << "a refused text leaves the config as it was";
    }
}

// Tests and tools read the analyser while the library's thread talks to it.
TEST_F(SimTest, StateCanBeReadFromAnotherThreadDuringExchanges) {
    Start(SimConfig{});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            CurrentStatus(d.sim);
            Trace(d.sim);
            Memory(d.sim, 0, 16);
            // Writes back what it has just read, so the setter runs alongside the exchanges
            // without changing a fault.
            SetFaults(d.sim, GetFaults(d.sim));
        }
    });
    for (int i = 0; i < 5; ++i) {
        SendRawPacket(d, {0x01, 0x10, 0x00, 0x00});
        // Not an ASSERT: leaving early would destroy a thread that is still joinable, which ends
        // the whole program.
        EXPECT_TRUE(RecordChecksumHolds(Status()));
    }
    stop.store(true);
    reader.join();
}

}  // namespace
}  // namespace quor::testing

namespace quor::testing {
using namespace sim;
namespace {

// The port layer holds the endpoint while the port is open: a simulator
// destroyed then goes silent and is freed at the close.
TEST(SimLifetime, DestroyedWhileOpenFallsSilentUntilClosed) {
    Driver d;
    OpenAndConnect(d, CreateSimulator(SimConfig{}), kSimPort);
    DestroySimulator(d.sim);
    EXPECT_FALSE(SendStrobe(d));
    std::uint8_t byte;
    // Starts at -1 so that the 0 checked below must have been written by PortRead.
    int got = -1;
    EXPECT_EQ(PortRead(d.port, &byte, 1, &got), 0);
    EXPECT_EQ(got, 0);
    PortClose(d.port);  // frees it; the address sanitizer build checks that
}

// An endpoint the port layer took before the simulator went away opens as
// a missing device.
TEST(SimLifetime, StaleEndpointOpensAsAMissingDevice) {
    Simulator* sim = CreateSimulator(SimConfig{});
    // Copied while the simulator still exists; the copy outlives it and keeps its old values.
    const PortEndpoint stale = sim->endpoint;
    DestroySimulator(sim);
    ASSERT_TRUE(AttachPortEndpoint(kSimPort, &stale));
    SerialPort* port = nullptr;
    EXPECT_GT(PortOpen(kSimPort, &port), 0);
    EXPECT_EQ(port, nullptr);
    // Frees the number by hand, so that a later test on the same port does not meet the stale
    // endpoint.
    DetachPortEndpoint(kSimPort);
}

// The seam is the one record of which simulator sits on which number: a
// destroyed simulator leaves every number it was on, and only those.
TEST(SimLifetime, DestroyDetachesTheSimulatorFromEveryNumberItIsOn) {
    Simulator* first = CreateSimulator(SimConfig{});
    Simulator* second = CreateSimulator(SimConfig{});
    ASSERT_TRUE(AttachSimulator(1, first));
    ASSERT_TRUE(AttachSimulator(2, first));
    ASSERT_TRUE(AttachSimulator(3, second));
    EXPECT_EQ(AttachedSimulator(1), first);
    EXPECT_EQ(AttachedSimulator(2), first);
    EXPECT_EQ(AttachedSimulator(3), second);
    EXPECT_EQ(AttachedSimulator(4), nullptr);
    // Port numbers end at QUOR_PORT_COUNT - 1, so this is the first one out of range.
    EXPECT_FALSE(AttachSimulator(QUOR_PORT_COUNT, first));
    DestroySimulator(first);
    EXPECT_FALSE(AttachSimulator(1, first)) << "a destroyed simulator attaches nowhere";
    PortEndpoint left;
    // Asks the seam itself, because AttachedSimulator also returns null for a number held by some
    // other endpoint.
    EXPECT_FALSE(AttachedPortEndpoint(1, &left));
    EXPECT_FALSE(AttachedPortEndpoint(2, &left));
    EXPECT_EQ(AttachedSimulator(3), second);
    DestroySimulator(second);
    EXPECT_FALSE(AttachedPortEndpoint(3, &left));
}

// An endpoint that is not a simulator is no simulator's, whatever it holds.
TEST(SimLifetime, OtherEndpointsAreNoSimulator) {
    Simulator* sim = CreateSimulator(SimConfig{});
    PortEndpoint borrowed{};
    borrowed.context = sim;  // a simulator's address, but not its table
    ASSERT_TRUE(AttachPortEndpoint(5, &borrowed));
    EXPECT_EQ(AttachedSimulator(5), nullptr);
    // Detached before the simulator goes, so that no attached endpoint is left with a pointer to
    // it.
    DetachPortEndpoint(5);
    DestroySimulator(sim);
}

}  // namespace
}  // namespace quor::testing
