// Every device command against the simulated analyser, in both handshake
// modes: the packets it received and the results.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/device_fixture.h"

namespace quor::testing {
namespace {

// Runs the exported calls against a simulated analyser and checks both sides: the value the caller
// gets, and the packets that reached the analyser. The simulator's own status record serves as the
// reference, both for decoded queries and for the control packet a setting should send. Received
// packets pile up until a check or TakePackets() removes them, so a setup call that sends
// something has to be followed by a take before the next expectation. The parameterised tests run
// in both handshake modes, the others start the link with a configuration of their own.
TEST(GainCodeForChannels, RoundsUpToAPowerOfTwoOf256AtLeast) {
    // The code is how far 16384 is shifted right to get the channel count: 257 rounds up to 512,
    // which is 16384 >> 5, so its code is 5.
    const struct {
        int channels, code;
    } cases[] = {{129, 6},  {256, 6},  {257, 5},  {512, 5},  {513, 4},  {1024, 4}, {1025, 3},
                 {2048, 3}, {2049, 2}, {4096, 2}, {4097, 1}, {8192, 1}, {8193, 0}, {16384, 0}};
    for (const auto& c : cases) EXPECT_EQ(GainCodeForChannels(c.channels), c.code) << c.channels;
}

// Timer field to milliseconds, computed here independently of the library.
int Millis(std::uint32_t timer) {
    // The low byte counts ticks of 1/75 second that are taken off the next full second, and the
    // rest is seconds. 13981013 / 2^20 is just under 13.333, so 0x0A1E gives 11 * 1000 - 399 =
    // 10601 ms. The largest product, 255 * 13981013, still fits in 32 unsigned bits.
    const std::uint32_t ticks = timer & 0xFF;
    return static_cast<int>(((timer >> 8) + 1) * 1000 - ((ticks * 13981013u) >> 20));
}

using CommandsTest = BothModes;

TEST_P(CommandsTest, QueriesDecodeTheStatusAndSendNoPacket) {
    const StatusRecord s = sim::CurrentStatus(sim_);
    EXPECT_EQ(QuorGetSerialNumber(), s.serialNumber);
    EXPECT_EQ(QuorGetSerialNumber(), 4711);
    EXPECT_EQ(QuorGetBatteryType(), (s.control >> 6) & 1);
    EXPECT_EQ(QuorGetBatteryCondition(), (s.control >> 7) & 1);
    EXPECT_EQ(QuorGetGroup(), s.group & 0x3FF);
    // The low three control bits hold the gain code, so code 0 reads as 16384 channels and code 6
    // as 256.
    EXPECT_EQ(QuorGetGain(), 16384 >> (s.control & 7));
    EXPECT_EQ(QuorGetRealTime(), Millis(s.realTime));
    EXPECT_EQ(QuorGetLiveTime(), Millis(s.liveTime));
    EXPECT_EQ(QuorGetThreshold(), s.threshold & 0x7FFF);
    ExpectPackets({}, "queries only strobe");

    unsigned char flags[2] = {0xEE, 0xEE};
    EXPECT_EQ(QuorGetFlags(flags), 0);
    EXPECT_EQ(flags[0], s.control);
    EXPECT_EQ(flags[1], 0xEE) << "GetFlags writes one byte";

    // Four bytes more than the call may fill, so that an overrun lands on a known 0xEE and stays
    // inside the array.
    unsigned char status[24];
    std::memset(status, 0xEE, sizeof status);
    EXPECT_EQ(QuorGetStatus(reinterpret_cast<StatusRecord*>(status)), 0);
    EXPECT_EQ(std::memcmp(status, &s, 20), 0);
    EXPECT_EQ(status[20], 0xEE) << "GetStatus writes 20 bytes";
}

TEST_P(CommandsTest, BatteryCapacityInterpolatesTheLevel) {
    // The type comes first because the percentage for a level depends on it.
    ASSERT_EQ(QuorSetBatteryType(0), 0);
    EXPECT_EQ(QuorGetBatteryCapacity(), 95);  // level 200 on type 0
}

// Each setting sends one control packet: the bytes just read with only its
// own bits changed.
TEST_P(CommandsTest, SettingsSendTheControlPacketWithOnlyTheirBits) {
    struct Case {
        const char* name;
        std::function<int()> call;
        std::function<void(StatusRecord&)> change;
    };
    const auto gain = [](int code) {
        return [code](StatusRecord& r) { r.control = static_cast<unsigned char>((r.control & ~7) | code); };
    };
    // The order matters, since the cases share one analyser and build on each other.
    // SetThreshold(100) expects 0x8064, which is 0x0064 with the mode bit 0x8000 set by the case
    // before it, and 0x7FFF is expected only after SetFirstPeakMode has cleared that bit. For the
    // battery type the lowest bit decides: 3 sets 0x40 and 2 clears it.
    const Case cases[] = {
        {"SetGain(129)", [] { return QuorSetGain(129); }, gain(6)},
        {"SetGain(256)", [] { return QuorSetGain(256); }, gain(6)},
        {"SetGain(257)", [] { return QuorSetGain(257); }, gain(5)},
        {"SetGain(8192)", [] { return QuorSetGain(8192); }, gain(1)},
        {"SetGain(8193)", [] { return QuorSetGain(8193); }, gain(0)},
        {"SetAbsolutePeakMode", QuorSetAbsolutePeakMode, [](StatusRecord& r) { r.threshold |= 0x8000; }},
        {"SetThreshold(100)", [] { return QuorSetThreshold(100); },
         [](StatusRecord& r) { r.threshold = 0x8064; }},
        {"SetFirstPeakMode", QuorSetFirstPeakMode, [](StatusRecord& r) { r.threshold &= 0x7FFF; }},
        {"SetThreshold(0x7FFF)", [] { return QuorSetThreshold(0x7FFF); },
         [](StatusRecord& r) { r.threshold = 0x7FFF; }},
        {"SelectLiveTimer", QuorSelectLiveTimer, [](StatusRecord& r) { r.control |= 0x08; }},
        {"SelectRealTimer", QuorSelectRealTimer, [](StatusRecord& r) { r.control &= ~0x08; }},
        {"SetBatteryType(3)", [] { return QuorSetBatteryType(3); },
         [](StatusRecord& r) { r.control |= 0x40; }},
        {"SetBatteryType(2)", [] { return QuorSetBatteryType(2); },
         [](StatusRecord& r) { r.control &= ~0x40; }},
        {"StopAcquisition", QuorStopAcquisition, [](StatusRecord& r) { r.control &= ~0x10; }},
    };
    for (const Case& c : cases) {
        StatusRecord expected = sim::CurrentStatus(sim_);
        c.change(expected);
        EXPECT_EQ(c.call(), 0) << c.name;
        // The threshold goes out low byte first: 0x8064 is sent as 0x64, 0x80.
        ExpectPackets({Packet({0x01, expected.control, expected.threshold & 0xFF, expected.threshold >> 8})},
                      c.name);
    }
    EXPECT_EQ(QuorGetGain(), 16384);
    EXPECT_EQ(QuorGetThreshold(), 0x7FFF);
    EXPECT_EQ(QuorGetBatteryType(), 0);
}

TEST_P(CommandsTest, DirectPacketsCarryTheirArgument) {
    EXPECT_EQ(QuorSetAcquisitionTime(0x123456), 0);
    ExpectPackets({Packet({0x02, 0x56, 0x34, 0x12})}, "SetAcquisitionTime");
    EXPECT_EQ(sim::PresetTime(sim_), 0x123456u);
    EXPECT_EQ(QuorSetLock(0x71234), 0);
    // 0x71234 & 0xFFFF is 0x1234, sent as 0x34, 0x12; the 7 is dropped without an error.
    ExpectPackets({Packet({0x75, 0x34, 0x12, 0x01})}, "SetLock: low 16 bits");
    EXPECT_EQ(sim::LockValue(sim_), 0x1234);
}

TEST_P(CommandsTest, GroupMustFitTheMemoryAtTheCurrentGain) {
    // The limits are those of 32768 channels in all: 2 groups of 16384, 128 of 256 or 32 of 1024.
    // Groups count from 0, so at 1024 channels 31 is the last one and 32 is refused.
    const struct {
        int gain, group, result;
    } cases[] = {{16384, 1, 0}, {16384, 2, ERR_GROUP_RANGE}, {256, 127, 0}, {256, 128, ERR_GROUP_RANGE},
                 {1024, 31, 0}, {1024, 32, ERR_GROUP_RANGE}};
    for (const auto& c : cases) {
        ASSERT_EQ(QuorSetGain(c.gain), 0);
        TakePackets();
        EXPECT_EQ(QuorSetGroup(c.group), c.result) << c.gain << " channels, group " << c.group;
        if (c.result == 0) {
            ExpectPackets({Packet({0x11, 0x00, c.group, 0x01})}, "SetGroup");
            EXPECT_EQ(QuorGetGroup(), c.group);
        } else {
            ExpectPackets({}, "a refused group sends nothing");
        }
    }
}

// Fields run from seconds up to years, with the month counted from 0 and the year from 1900: 11
// and 108 mean December 2008.
LocalTime NewYearsEve() { return {58, 59, 23, 31, 11, 108}; }

TEST_P(CommandsTest, StartAcquisitionStampsTheClockOnlyWhenAsked) {
    SetLocalTimeSource(&NewYearsEve);
    StatusRecord expected = sim::CurrentStatus(sim_);
    expected.control |= 0x10;
    const std::string start =
        Packet({0x01, expected.control, expected.threshold & 0xFF, expected.threshold >> 8});
    EXPECT_EQ(QuorStartAcquisition(1), 0);
    ExpectPackets({Packet({0x25, 0x23, 0x59, 0x58}), Packet({0x20, 0x08, 0x12, 0x31}), start}, "setClock 1");
    EXPECT_TRUE(sim::Acquiring(sim_));
    std::uint8_t clock[8];
    sim::ClockBytes(sim_, clock);
    EXPECT_EQ(clock[0], 0x20);
    EXPECT_EQ(clock[1], 0x08);
    ASSERT_EQ(QuorStopAcquisition(), 0);
    TakePackets();
    EXPECT_EQ(QuorStartAcquisition(0), 0);
    // Stopping cleared 0x10 again, so the same start packet is expected, this time alone.
    ExpectPackets({start}, "setClock 0");
    SetLocalTimeSource(nullptr);
}

TEST_P(CommandsTest, ClockTextsSetAndReadTheAnalysersClock) {
    EXPECT_EQ(QuorSetTime("23:59:59"), 0);
    ExpectPackets({Packet({0x25, 0x23, 0x59, 0x59})}, "SetTime");
    EXPECT_EQ(QuorSetDate("12/31/2008"), 0);
    ExpectPackets({Packet({0x20, 0x08, 0x12, 0x31})}, "SetDate");
    char text[24];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(QuorGetDateAndTime(text), 0);
    ExpectPackets({Packet({0x30, 0x01, 0x01, 0x01})}, "clock request");
    EXPECT_EQ(std::string(text, 16), "12/31/2008 23:59") << text;
    EXPECT_EQ(text[19], '\0');
    EXPECT_EQ(text[20], 'x');

    // Texts refused before any request: the century that would make a clear packet among them.
    EXPECT_EQ(QuorSetDate("01/01/0500"), ERR_DATE_TEXT);
    EXPECT_EQ(QuorSetDate("01/01/2108"), ERR_DATE_TEXT);
    EXPECT_EQ(QuorSetTime("24:00:00"), ERR_TIME_TEXT);
    ExpectPackets({}, "refused texts");
}

TEST_P(CommandsTest, ClearSendsItsFlagsAndWaitsForTheAnalyser) {
    // The clear waits longer with more channels, so 256 of them keep the test short.
    ASSERT_EQ(QuorSetGain(256), 0);
    TakePackets();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QuorClearDataAndTime(), 0);
    EXPECT_GE(MillisSince(start), 288);  // 256 / 8 + 256 on device type 2
    ExpectPackets({Packet({0x05, 0x01, 0x01, 0x01})}, "ClearDataAndTime");
    for (std::uint32_t count : sim::Memory(sim_, 0, 256)) ASSERT_EQ(count, 0u);
    EXPECT_EQ(QuorClearTime(), 0);
    // The second byte alone tells the two clears apart: 1 when the data is cleared too, 0 for the
    // time alone.
    ExpectPackets({Packet({0x05, 0x00, 0x01, 0x01})}, "ClearTime");
}

TEST_P(CommandsTest, FailedStatusReadEndsTheCommandWithNothingSent) {
    sim::SimFaults faults;
    faults.badStatusChecksums = 10;
    sim::SetFaults(sim_, faults);
    EXPECT_EQ(QuorSetAbsolutePeakMode(), ERR_STATUS_CHECKSUM);
    ExpectPackets({}, "setting after a bad status");
    // Set anew so that the second command also meets ten bad replies, enough to fail it.
    faults.badStatusChecksums = 10;
    sim::SetFaults(sim_, faults);
    unsigned char flags = 0xEE;
    EXPECT_EQ(QuorGetFlags(&flags), ERR_STATUS_CHECKSUM);
    EXPECT_EQ(flags, 0xEE);
    faults = {};
    faults.failModemStatus = true;
    faults.systemError = 5;
    sim::SetFaults(sim_, faults);
    EXPECT_EQ(QuorGetGain(), 5);
    EXPECT_EQ(QuorClearData(), 5);
    ExpectPackets({}, "modem status failing");
    sim::SetFaults(sim_, {});
    // The link stays open through these failures, so the next command works without a new connect.
    EXPECT_EQ(QuorGetGain(), 16384);
}

// The analyser unplugged while the link is open: the port stays open on a
// silent line. A packet that nothing answered is not reported as sent.
TEST_P(CommandsTest, PacketsToAnUnpluggedAnalyserAreNotReportedAsSent) {
    sim::DestroySimulator(sim_);  // as QuorSimDetach does
    // The object is gone, so the fixture must not keep a pointer to it.
    sim_ = nullptr;
    EXPECT_EQ(QuorSetLock(0x1234), ERR_NO_ANSWER);
    EXPECT_EQ(QuorSetAcquisitionTime(60), ERR_NO_ANSWER);
    EXPECT_EQ(QuorSetTime("12:34:56"), ERR_NO_ANSWER);
    EXPECT_EQ(QuorSetDate("02/29/2024"), ERR_NO_ANSWER);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandsTest, ::testing::Bool(), ModeName);

TEST_F(DeviceTest, DeviceType1RefusesWhatItLacks) {
    sim::SimConfig config;
    config.deviceType = 1;
    config.batteryLevel = 0;
    Start(config);
    EXPECT_EQ(QuorGetDeviceType(), 1);
    char text[20];
    // The calls run while this array is initialised, so all seven are done before the checks on
    // RTS and packets below.
    const struct {
        const char* name;
        int result;
    } refused[] = {
        {"GetSerialNumber", QuorGetSerialNumber()},
        {"GetGroup", QuorGetGroup()},
        {"GetThreshold", QuorGetThreshold()},
        {"GetDateAndTime", QuorGetDateAndTime(text)},
        {"SetTime", QuorSetTime("12:00:00")},
        {"SetDate", QuorSetDate("01/01/2009")},
        {"SetLock", QuorSetLock(1)},
    };
    for (const auto& r : refused) EXPECT_EQ(r.result, ERR_NOT_SUPPORTED) << r.name;
    // A text is parsed before the device type is looked at: a bad one gets the text error even
    // here, while the good ones above get ERR_NOT_SUPPORTED.
    EXPECT_EQ(QuorSetTime("25:00:00"), ERR_TIME_TEXT);
    EXPECT_EQ(QuorSetDate("13/01/2009"), ERR_DATE_TEXT);
    EXPECT_EQ(RtsRises(), 0) << "refusals never reach the analyser";
    ExpectPackets({}, "refusals");
    EXPECT_EQ(QuorGetBatteryCapacity(), 101) << "no level reported";

    // The time stamp is skipped on type 1, and a clear waits the longer time.
    SetLocalTimeSource(&NewYearsEve);
    EXPECT_EQ(QuorStartAcquisition(1), 0);
    ASSERT_EQ(TakePackets().size(), 1u);
    SetLocalTimeSource(nullptr);
    ASSERT_EQ(QuorStopAcquisition(), 0);
    ASSERT_EQ(QuorSetGain(256), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QuorClearData(), 0);
    EXPECT_GE(MillisSince(start), 1664);  // 256 / 2 + 1536
}

TEST_F(DeviceTest, ClockReadThatNeverCompletesLeavesTheTextAlone) {
    sim::SimConfig config;
    config.blockMode = true;
    Start(config);
    sim::SimFaults faults;
    faults.dropBytes = 80;  // every byte of ten clock replies
    sim::SetFaults(sim_, faults);
    char text[20];
    std::memset(text, 'x', sizeof text);
    // Each attempt sends its own request and loses its eight reply bytes. The text is written only
    // from a complete reply, so the 'x' fill must survive.
    EXPECT_EQ(QuorGetDateAndTime(text), ERR_READ_TIMEOUT);
    EXPECT_EQ(std::string(text, 20), std::string(20, 'x'));
    EXPECT_EQ(TakePackets().size(), 10u) << "ten clock requests";
}

TEST_F(DeviceTest, KeepAliveCarriesTheBaudDivisor) {
    gPassKeepAlives = true;
    sim::SimConfig config;
    Start(config, 9600);
    // The watchdog queues one about every second on an idle paced link.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> packets;
    // Taking packets empties the list, so the loop ends on the first batch; after 5 seconds it
    // gives up and the check below fails.
    while (packets.empty() && MillisSince(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        packets = TakePackets();
    }
    ASSERT_FALSE(packets.empty());
    // 115200 / 9600 is 12, or 0x0C, in the last byte. It is the divisor already in use, so a
    // keep-alive leaves the analyser at 9600.
    EXPECT_EQ(packets[0], Packet({0x00, 0x00, 0x00, 0x0C}));
    EXPECT_EQ(sim::LineBaud(sim_), 9600u);
}

}  // namespace
}  // namespace quor::testing
