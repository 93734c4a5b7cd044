// The simulated analyser's exchanges, driven as the library drives them:
// status strobes, packets, memory reads and the line rate, in both modes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/model.h"
#include "support/sim_driver.h"
#include "timing/micro_clock.h"

namespace quor::testing {
using namespace sim;
namespace {

std::vector<std::uint8_t> BytesOfRecord(const StatusRecord& record) {
    std::vector<std::uint8_t> bytes(20);
    std::memcpy(bytes.data(), &record, 20);
    return bytes;
}

SimConfig Mode(bool block) {
    SimConfig config;
    config.blockMode = block;
    return config;
}

std::vector<SimTraceEntry> Only(const std::vector<SimTraceEntry>& trace, char what) {
    std::vector<SimTraceEntry> kept;
    for (const SimTraceEntry& e : trace) {
        if (e.what == what) kept.push_back(e);
    }
    return kept;
}

class BothModes : public SimTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Sim, BothModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Block" : "Paced"; });

TEST_P(BothModes, StatusReplyIsTheCurrentRecordReversedWithItsChecksum) {
    Start(Mode(GetParam()));
    const std::vector<std::uint8_t> record = Status();
    EXPECT_TRUE(RecordChecksumHolds(record));
    EXPECT_EQ(record, BytesOfRecord(CurrentStatus(d.sim)));
    EXPECT_EQ(record[18] | record[19] << 8, 4711);
}

TEST_P(BothModes, PacketHandshakeGivesTheModesLineChanges) {
    Start(Mode(GetParam()));
    ClearReceivedPackets(d.sim);
    EXPECT_EQ(SendRawPacket(d, {0x01, 0x05, 0x64, 0x80}), GetParam() ? 2 : 6);
    const std::vector<SimPacket> packets = ReceivedPackets(d.sim);
    ASSERT_EQ(packets.size(), 1u);
    const std::uint8_t expected[5] = {0x01, 0x05, 0x64, 0x80, 0xEA};
    EXPECT_EQ(std::memcmp(packets[0].bytes, expected, 5), 0);
    EXPECT_EQ(packets[0].lineBaud, 115200u);
    const StatusRecord status = CurrentStatus(d.sim);
    EXPECT_EQ(status.control, 0x05);
    EXPECT_EQ(status.threshold, 0x8064);
    EXPECT_EQ(ChannelCount(d.sim), 512u);
}

// Reply bytes follow each other at eleven bit times of the line rate: in
// block mode from the strobe's RTS fall on, in paced mode one per DTR edge.
TEST_P(BothModes, ReplyBytesGoOutAtTheLineRate) {
    SimConfig config = Mode(GetParam());
    config.responseDelayMicros = 40;
    Start(config, 9600);
    ClearTrace(d.sim);
    ASSERT_EQ(Status().size(), 20u);
    const std::vector<SimTraceEntry> trace = Trace(d.sim);
    const std::vector<SimTraceEntry> sent = Only(trace, 'S');
    ASSERT_EQ(sent.size(), 20u);
    const double frame = 11e6 / 9600;
    if (GetParam()) {
        const std::vector<SimTraceEntry> rts = Only(trace, 'R');
        ASSERT_FALSE(rts.empty());
        EXPECT_NEAR(sent[0].micros, rts.back().micros + 40, 1e-6);
        for (std::size_t i = 1; i < sent.size(); ++i)
            EXPECT_NEAR(sent[i].micros - sent[i - 1].micros, frame, 1e-6);
    } else {
        const std::vector<SimTraceEntry> dtr = Only(trace, 'T');
        ASSERT_EQ(dtr.size(), 20u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const double earliest = i == 0 ? 0 : sent[i - 1].micros + frame;
            EXPECT_NEAR(sent[i].micros, std::max(dtr[i].micros + 40, earliest), 1e-6) << i;
        }
    }
}

class PacedSim : public SimTest {};

TEST_F(PacedSim, SendsOneReplyByteForEachDtrEdgeAndNoneWithout) {
    Start(Mode(false));
    SendStrobe(d);
    std::uint8_t buffer[20];
    int got = -1;
    ASSERT_EQ(PortRead(d.port, buffer, 20, &got), 0);
    EXPECT_EQ(got, 0);
    const std::vector<std::uint8_t> first = ReadReply(d, 5);
    const std::vector<std::uint8_t> rest = ReadReply(d, 15);
    std::vector<std::uint8_t> wire = first;
    wire.insert(wire.end(), rest.begin(), rest.end());
    EXPECT_EQ(std::vector<std::uint8_t>(wire.rbegin(), wire.rend()), BytesOfRecord(CurrentStatus(d.sim)));
}

// The library purges its receive queue right after writing a block-mode
// packet; the reply must not start before the "taken" CTS change.
TEST_P(BothModes, ClockReplyArrivesWholeAfterTheRequest) {
    SimConfig config = Mode(GetParam());
    config.clockStartSeconds = 1230724800;  // 2008-12-31 12:00:00
    Start(config);
    ClearTrace(d.sim);
    SendRawPacket(d, {0x30, 0x01, 0x01, 0x01});
    const std::vector<std::uint8_t> wire = ReadReply(d, 8);
    ASSERT_EQ(wire.size(), 8u);
    std::uint8_t clock[8];
    ClockBytes(d.sim, clock);
    const std::uint8_t expected[7] = {0x20, 0x08, 0x12, 0x31, 0x00, 0x12, 0x00};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(wire[7 - k], expected[k]) << k;
    EXPECT_EQ(wire[0], clock[7]);
    if (GetParam()) {
        const std::vector<SimTraceEntry> trace = Trace(d.sim);
        const std::vector<SimTraceEntry> cts = Only(trace, 'C');
        ASSERT_EQ(cts.size(), 2u);
        EXPECT_GE(Only(trace, 'S').front().micros, cts[1].micros);
    }
}

TEST_P(BothModes, BaudPacketSetsTheLineRateAndAWrongPortRateGarbles) {
    Start(Mode(GetParam()), 9600);
    EXPECT_EQ(LineBaud(d.sim), 9600u);
    EXPECT_TRUE(RecordChecksumHolds(Status()));

    SetPortBaud(19200);  // the analyser still talks at 9600
    const std::vector<std::uint8_t> garbled = Status();
    EXPECT_NE(garbled, BytesOfRecord(CurrentStatus(d.sim)));
    ClearReceivedPackets(d.sim);
    SendRawPacket(d, {0x75, 0x34, 0x12, 0x01});
    const std::vector<SimPacket> packets = ReceivedPackets(d.sim);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_NE(packets[0].bytes[0], 0x75);
    EXPECT_EQ(LockValue(d.sim), 0);

    Connect(19200);
    EXPECT_EQ(LineBaud(d.sim), 19200u);
    EXPECT_TRUE(RecordChecksumHolds(Status()));
}

TEST(SimGarble, SmallRateErrorsPassLargeOnesCorrupt) {
    EXPECT_EQ(Garble(0x5A, 7200, 7000), 0x5A);  // 2.9 % apart
    EXPECT_NE(Garble(0x5A, 9600, 19200), 0x5A);
    EXPECT_NE(Garble(0x5A, 19200, 9600), 0x5A);
    EXPECT_EQ(Garble(0x00, 115200, 4800), 0xFF);  // the whole frame is over before the first sample
}

// Divisors that do not fit the baud packet's byte (300 and 450 baud): the
// analyser takes the low 8 bits, and counts 256 for a 0.
TEST(SimBaud, DivisorByteWrapsAsTheRegisterCounts) {
    struct Case {
        std::uint32_t baud;
        std::uint32_t lineBaud;
    };
    for (const Case c : {Case{115200, 115200}, Case{9600, 9600}, Case{300, 900}, Case{450, 450}}) {
        Driver d;
        OpenAndConnect(d, CreateSimulator(SimConfig{}), kSimPort, c.baud);
        EXPECT_EQ(LineBaud(d.sim), c.lineBaud) << c.baud;
        PortClose(d.port);
        DestroySimulator(d.sim);
    }
}

// One half of a memory read as the library makes it: request, status reply,
// data words, checksum request, checksum reply. Returns the data bytes; the
// checksum field of the reply goes to *sum.
std::vector<std::uint8_t> ReadHalf(Driver& d, int channel, bool high, int words, std::uint32_t* sum) {
    const int address = 4 * channel + (high ? 2 : 0);
    const int n = words - 1;
    std::vector<std::uint8_t> request, checksum;
    if (d.block) {
        const auto b0 = static_cast<std::uint8_t>(0x40 + (address & 2));
        request = {b0, static_cast<std::uint8_t>((address & 0xFC) | (n >> 8 & 3)),
                   static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(n)};
        checksum = {b0, static_cast<std::uint8_t>(address & 0xFC), static_cast<std::uint8_t>(address >> 8),
                    0};
    } else {
        request = {0, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                   static_cast<std::uint8_t>(d.divisor)};
        checksum = request;
    }
    SendRawPacket(d, request);
    EXPECT_TRUE(RecordChecksumHolds(ReadRecordReply(d)));
    const std::vector<std::uint8_t> data = ReadReply(d, 2 * words);
    SendRawPacket(d, checksum);
    const std::vector<std::uint8_t> reply = ReadRecordReply(d);
    EXPECT_TRUE(RecordChecksumHolds(reply));
    *sum = reply.size() == 20 ? reply[16] | reply[17] << 8 | reply[18] << 16 | std::uint32_t{reply[19]} << 24
                              : 0;
    return data;
}

std::uint32_t SumOf(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return sum;
}

TEST_P(BothModes, MemoryReadSendsHalvesLowByteFirstAndTheirSum) {
    Start(Mode(GetParam()));
    SetMemory(d.sim, 5, {0x00011234, 0xFFFFFFFF, 7});
    std::uint32_t sum = 0;
    const std::vector<std::uint8_t> low = ReadHalf(d, 5, false, 3, &sum);
    EXPECT_EQ(low, (std::vector<std::uint8_t>{0x34, 0x12, 0xFF, 0xFF, 0x07, 0x00}));
    EXPECT_EQ(sum, SumOf(low));
    const std::vector<std::uint8_t> high = ReadHalf(d, 5, true, 3, &sum);
    EXPECT_EQ(high, (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(sum, SumOf(high));
}

// A sum beyond 16 bits, and a one-word read whose request and checksum
// request are the same packet.
TEST_P(BothModes, MemoryReadSumsAreFullWidth) {
    Start(Mode(GetParam()));
    SetMemory(d.sim, 0, std::vector<std::uint32_t>(300, 0xFFFFFFFF));
    SetMemory(d.sim, 16383, {0xABCD0000});
    std::uint32_t sum = 0;
    EXPECT_EQ(SumOf(ReadHalf(d, 0, false, 300, &sum)), 153000u);
    EXPECT_EQ(sum, 153000u);
    EXPECT_EQ(ReadHalf(d, 16383, true, 1, &sum), (std::vector<std::uint8_t>{0xCD, 0xAB}));
    EXPECT_EQ(sum, 0xCDu + 0xABu);
}

// The library's status retry inside a memory read strobes again; in paced
// mode the read goes on after the repeated status.
TEST_F(PacedSim, StrobeBeforeTheDataKeepsTheMemoryRead) {
    Start(Mode(false));
    SetMemory(d.sim, 1, {0x0102, 0x0304});
    SendRawPacket(d, {0x00, 0x04, 0x00, 0x01});
    ReadReply(d, 8);  // part of the status reply, then the library gives up on it
    SendStrobe(d);
    EXPECT_TRUE(RecordChecksumHolds(ReadRecordReply(d)));
    EXPECT_EQ(ReadReply(d, 4), (std::vector<std::uint8_t>{0x02, 0x01, 0x04, 0x03}));
    SendRawPacket(d, {0x00, 0x04, 0x00, 0x01});
    const std::vector<std::uint8_t> reply = ReadRecordReply(d);
    ASSERT_TRUE(RecordChecksumHolds(reply));
    EXPECT_EQ(reply[16], 0x0A);
}

// A paced keep-alive is the read request of address 0; a read of channel 0
// after it and a status exchange is still a read, not a checksum request.
TEST_F(PacedSim, KeepAliveBeforeAReadOfChannelZero) {
    Start(Mode(false));
    SetMemory(d.sim, 0, {0x0201});
    SendRawPacket(d, {0x00, 0x00, 0x00, 0x01});
    EXPECT_TRUE(RecordChecksumHolds(Status()));
    std::uint32_t sum = 0;
    EXPECT_EQ(ReadHalf(d, 0, false, 1, &sum), (std::vector<std::uint8_t>{0x01, 0x02}));
    EXPECT_EQ(sum, 3u);
}

TEST_P(BothModes, GroupSelectsWhichPartOfMemoryIsRead) {
    Start(Mode(GetParam()));
    SendRawPacket(d, {0x01, 0x06, 0x00, 0x00});  // 256 channels
    SendRawPacket(d, {0x11, 0x00, 0x7F, 0x01});
    EXPECT_EQ(CurrentStatus(d.sim).group, 127);
    SendRawPacket(d, {0x11, 0x00, 0x80, 0x01});  // 128 x 256 is beyond memory: ignored
    EXPECT_EQ(CurrentStatus(d.sim).group, 127);
    SetMemory(d.sim, 0, {42, 43});
    std::uint32_t sum = 0;
    EXPECT_EQ(ReadHalf(d, 0, false, 2, &sum), (std::vector<std::uint8_t>{42, 0, 43, 0}));
    SendRawPacket(d, {0x11, 0x00, 0x00, 0x01});
    EXPECT_EQ(Memory(d.sim, 0, 2), (std::vector<std::uint32_t>{0, 0}));
}

// Through a USB adapter a line change costs its round trip, and the
// analyser's answer shows only in the adapter's next status packet, as do
// the bytes it sends.
TEST_F(SimTest, UsbAdapterDelaysLineChangesStatusAndBytes) {
    SimConfig config = Mode(true);
    config.usbTurnMicros = 2000;
    config.usbReportMicros = 8000;
    Start(config);
    double start = ElapsedMicros();
    PortSetRts(d.port, true);  // the strobe: the analyser answers on CTS 30 us after it arrives
    EXPECT_GE(ElapsedMicros() - start, 2000.0) << "the call waits for the round trip";
    const double moved = Only(Trace(d.sim), 'R').back().micros;
    EXPECT_GE(moved - start, 1000.0) << "the line moves halfway through";
    const double answered = Only(Trace(d.sim), 'C').back().micros;
    const double packet = std::ceil(answered / 8000) * 8000;
    std::uint32_t status = 0;
    bool seen = false;
    while (!seen && ElapsedMicros() < packet + 50000) {
        ASSERT_EQ(PortGetModemStatus(d.port, &status), 0);
        const double at = ElapsedMicros();
        seen = (status & kModemCts) != 0;
        if (seen) {
            EXPECT_GE(at, packet) << "seen before the packet that reports it";
        }
    }
    EXPECT_TRUE(seen);
    PortSetRts(d.port, false);
    std::uint8_t byte;
    int got = 0;
    for (int i = 0; i < 10 && got == 0; ++i) ASSERT_EQ(PortRead(d.port, &byte, 1, &got), 0);
    ASSERT_EQ(got, 1);
    const double sent = Only(Trace(d.sim), 'S').front().micros;
    EXPECT_GE(ElapsedMicros(), std::ceil((sent + 11e6 / 115200) / 8000) * 8000)
        << "readable from a packet on";
}

}  // namespace
}  // namespace quor::testing
