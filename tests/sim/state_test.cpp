// The simulated analyser's state: acquisition, timers, preset, spectrum,
// commands, clock and device type.
#include <chrono>
#include <numeric>
#include <thread>

#include "sim/model.h"
#include "support/sim_driver.h"

namespace quor::testing {
using namespace sim;
namespace {

// The library's decoding of a timer field.
std::int64_t TimerMillis(std::uint32_t field) {
    // The upper 24 bits are whole seconds and the low byte counts 1/75 s ticks down to the next
    // second. 13981013 / 2^20 is about 1000/75 ms per tick. The shift rounds down, so a field of
    // 75 gives 1000 - 999 = 1 ms, not 0.
    const std::int64_t seconds = field >> 8, ticks = field & 0xFF;
    return (seconds + 1) * 1000 - ((ticks * 13981013) >> 20);
}

void WaitUntilStopped(Simulator* sim, double timeoutMicros) {
    const double deadline = ElapsedMicros() + timeoutMicros;
    // Gives up quietly at the deadline, so a caller that depends on the stop must check Acquiring
    // itself.
    while (Acquiring(sim) && ElapsedMicros() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::uint64_t Total(const std::vector<std::uint32_t>& counts) {
    // The type of the start value is the type of the sum; a plain 0 would add up in int.
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

TEST(SimTimer, EncodingDecodesToTheSimulatedTimeWithinATick) {
    for (double micros : {0.0, 1.0, 13333.0, 500000.0, 999999.0, 1e6, 10.5e6, 3600e6, 86400e6 + 1}) {
        const double ms = micros / 1000;
        const std::int64_t decoded = TimerMillis(EncodeTimer(micros));
        // Rounding in the decoder can put the result up to 1 ms ahead, and the tick can leave it
        // up to 13.3 ms behind.
        EXPECT_LE(decoded, ms + 1) << micros;
        EXPECT_GT(decoded, ms - 1000.0 / 75) << micros;
    }
}

class SimState : public SimTest {};

// Real timer selected, preset 1 s: acquisition stops when real time reaches
// it, live time is behind by the dead-time fraction, and the spectrum holds
// exactly the pulses of that live time.
TEST_F(SimState, PresetStopsAcquisitionOnTheSelectedTimer) {
    SimConfig config;
    config.countRatePerSecond = 50000;
    Start(config);
    // The preset is sent before the acquire bit, so it is in force from the first moment.
    SendRawPacket(d, {0x02, 0x01, 0x00, 0x00});
    EXPECT_EQ(PresetTime(d.sim), 1u);
    SendRawPacket(d, {0x01, 0x10, 0x00, 0x00});
    EXPECT_TRUE(Acquiring(d.sim));
    WaitUntilStopped(d.sim, 5e6);
    ASSERT_FALSE(Acquiring(d.sim));
    const StatusRecord status = CurrentStatus(d.sim);
    EXPECT_EQ(status.control & 0x10, 0);
    EXPECT_NEAR(TimerMillis(status.realTime), 1000, 1);
    // The default dead time is 5%, so 1000 ms of real time leaves 950 ms live, and 50000 pulses a
    // second give 47500 counts. The tolerance of 14 ms is one tick rounded up.
    EXPECT_NEAR(TimerMillis(status.liveTime), 950, 14);
    EXPECT_EQ(Total(Memory(d.sim, 0, 16384)), 47500u);
}

TEST_F(SimState, LiveTimerPresetRunsRealTimeLonger) {
    SimConfig config;
    config.deadTimeFraction = 0.5;
    Start(config);
    SendRawPacket(d, {0x02, 0x01, 0x00, 0x00});
    SendRawPacket(d, {0x01, 0x18, 0x00, 0x00});  // live timer, acquire
    WaitUntilStopped(d.sim, 8e6);
    const StatusRecord status = CurrentStatus(d.sim);
    EXPECT_NEAR(TimerMillis(status.liveTime), 1000, 1);
    // With half the time dead, one live second takes two real ones.
    EXPECT_NEAR(TimerMillis(status.realTime), 2000, 14);
}

// Three analysers acquire side by side for the same preset: equal seeds give
// the same spectrum, count for count; another seed gives another.
TEST_F(SimState, SpectrumIsRepeatableForASeedAndHasPeaksOnAContinuum) {
    SimConfig config;
    config.countRatePerSecond = 400000;
    Start(config);
    SimConfig other = config;
    other.seed = 2;
    Simulator* twin = CreateSimulator(config);
    Simulator* stranger = CreateSimulator(other);
    Driver drivers[2];
    Simulator* sims[2] = {twin, stranger};
    for (int i = 0; i < 2; ++i) OpenAndConnect(drivers[i], sims[i], i);
    for (Driver* each : {&d, &drivers[0], &drivers[1]}) {
        // The channel count and the preset are set while stopped; the third packet repeats the
        // control byte with the acquire bit, 0x10, added.
        SendRawPacket(*each, {0x01, 0x07, 0x00, 0x00});  // 128 channels, real timer
        SendRawPacket(*each, {0x02, 0x01, 0x00, 0x00});
        SendRawPacket(*each, {0x01, 0x17, 0x00, 0x00});
    }
    for (Simulator* sim : {d.sim, twin, stranger}) WaitUntilStopped(sim, 5e6);
    const std::vector<std::uint32_t> spectrum = Memory(d.sim, 0, 128);
    EXPECT_EQ(Memory(twin, 0, 128), spectrum);
    EXPECT_NE(Memory(stranger, 0, 128), spectrum);
    // 400000 pulses a second for 0.95 s of live time.
    EXPECT_EQ(Total(spectrum), 380000u);
    std::vector<std::uint32_t> sorted = spectrum;
    std::sort(sorted.begin(), sorted.end());
    // Entry 64 of the 128 sorted counts serves as the median.
    EXPECT_GT(sorted.back(), 4 * sorted[64]) << "a peak stands well above the median channel";
    EXPECT_GT(sorted[64], 0u) << "the continuum fills the middle channels";
    for (int i = 0; i < 2; ++i) PortClose(drivers[i].port);
    DestroySimulator(twin);
    DestroySimulator(stranger);
}

TEST_F(SimState, ThresholdDiscardsLowPulses) {
    SimConfig config;
    config.countRatePerSecond = 200000;
    Start(config);
    SendRawPacket(d, {0x01, 0x07, 0x00, 0x40});  // 128 channels, threshold 0x4000: the upper half only
    SendRawPacket(d, {0x01, 0x17, 0x00, 0x40});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendRawPacket(d, {0x01, 0x07, 0x00, 0x40});
    EXPECT_EQ(Total(Memory(d.sim, 0, 64)), 0u);
    // Without this check, an analyser that acquired nothing would pass the one above.
    EXPECT_GT(Total(Memory(d.sim, 64, 64)), 0u);
}

TEST_F(SimState, CountsGoBeyondSixteenBitsAndClearEmptiesTheGroup) {
    Start(SimConfig{});
    // 70000 does not fit in sixteen bits, so a narrower counter would show.
    SetMemory(d.sim, 0, {70000, 5});
    // The third byte of packet 0x11 selects the group that Memory and SetMemory then work on. The
    // 9 goes into group 1, and the clear must leave group 0 alone.
    SendRawPacket(d, {0x11, 0x00, 0x01, 0x01});
    SetMemory(d.sim, 0, {9});
    SendRawPacket(d, {0x05, 0x01, 0x00, 0x01});
    EXPECT_EQ(Memory(d.sim, 0, 1)[0], 0u);
    SendRawPacket(d, {0x11, 0x00, 0x00, 0x01});
    EXPECT_EQ(Memory(d.sim, 0, 2), (std::vector<std::uint32_t>{70000, 5}));
}

TEST_F(SimState, ClearTimeResetsBothTimers) {
    Start(SimConfig{});
    SendRawPacket(d, {0x01, 0x10, 0x00, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendRawPacket(d, {0x01, 0x00, 0x00, 0x00});
    EXPECT_GT(TimerMillis(CurrentStatus(d.sim).realTime), 90);
    // In packet 0x05 the second byte clears the spectrum and the third the timers.
    SendRawPacket(d, {0x05, 0x00, 0x01, 0x01});
    const StatusRecord status = CurrentStatus(d.sim);
    // A cleared timer decodes to 1 ms because the decoder rounds the 75 remaining ticks down to
    // 999 ms.
    EXPECT_EQ(TimerMillis(status.realTime), 1);
    EXPECT_EQ(TimerMillis(status.liveTime), 1);
}

TEST_F(SimState, CommandsChangeWhatTheStatusAndAccessorsReport) {
    SimConfig config;
    config.batteryLevel = 77;
    config.batteryCondition = 1;
    Start(config);
    SendRawPacket(d, {0x75, 0x34, 0x12, 0x01});
    EXPECT_EQ(LockValue(d.sim), 0x1234);
    // The three bytes of the preset go low byte first, so 0x56, 0x34, 0x12 is 0x123456.
    SendRawPacket(d, {0x02, 0x56, 0x34, 0x12});
    EXPECT_EQ(PresetTime(d.sim), 0x123456u);
    SendRawPacket(d, {0x01, 0xE9, 0x07, 0x00});  // bit 7 is the battery's own
    const StatusRecord status = CurrentStatus(d.sim);
    EXPECT_EQ(status.control, 0xE9);
    EXPECT_EQ(status.threshold, 7);
    EXPECT_EQ(status.batteryLevel, 77);
    // The low three bits of 0xE9 are 1, and 16384 >> 1 is 8192.
    EXPECT_EQ(ChannelCount(d.sim), 8192u);
    // A packet with a wrong checksum byte changes nothing.
    const std::uint8_t bad[5] = {0x75, 0x01, 0x00, 0x01, 0x00};
    // Written byte by byte to control the checksum in the fifth byte. RTS frames the packet, and
    // the pause lets the last byte arrive before it falls.
    PortSetRts(d.port, true);
    for (std::uint8_t b : bad) PortWriteByte(d.port, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PortSetRts(d.port, false);
    EXPECT_EQ(LockValue(d.sim), 0x1234);
}

TEST_F(SimState, DeviceTypeOneReportsSerialNumberZero) {
    SimConfig config;
    config.deviceType = 1;
    Start(config);
    const std::vector<std::uint8_t> record = Status();
    ASSERT_TRUE(RecordChecksumHolds(record));
    // Bytes 18 and 19 hold the serial number.
    EXPECT_EQ(record[18], 0);
    EXPECT_EQ(record[19], 0);
}

// Just before a new year; then set by the time and date packets.
TEST_F(SimState, ClockTicksAsACalendarAndTakesTheClockPackets) {
    SimConfig config;
    config.clockStartSeconds = 1230767999;  // 2008-12-31 23:59:59
    Start(config);
    std::uint8_t clock[8];
    ClockBytes(d.sim, clock);
    EXPECT_EQ(clock[7], 0x59);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ClockBytes(d.sim, clock);
    const std::uint8_t newYear[7] = {0x20, 0x09, 0x01, 0x01, 0x00, 0x00, 0x00};
    // Seconds are left out, since a slow machine may read the clock later than 00.
    EXPECT_TRUE(std::equal(newYear, newYear + 7, clock)) << std::hex << int(clock[0]) << int(clock[1]);

    // Packet 0x25 sets the time, here 12:34:56 in BCD. The date packet after it must leave that
    // time running, and 29 February exists in 2008.
    SendRawPacket(d, {0x25, 0x12, 0x34, 0x56});
    SendRawPacket(d, {0x20, 0x08, 0x02, 0x29});
    ClockBytes(d.sim, clock);
    const std::uint8_t set[7] = {0x20, 0x08, 0x02, 0x29, 0x00, 0x12, 0x34};
    EXPECT_TRUE(std::equal(set, set + 7, clock));
    EXPECT_EQ(clock[7], 0x56);

    // 0x19 is a date packet too, for years that begin with 19.
    SendRawPacket(d, {0x19, 0x99, 0x02, 0x31});  // no such day: kept as set
    ClockBytes(d.sim, clock);
    const std::uint8_t odd[4] = {0x19, 0x99, 0x02, 0x31};
    EXPECT_TRUE(std::equal(odd, odd + 4, clock));
}

}  // namespace
}  // namespace quor::testing
