// The status strobe, the reply and its retries, and the record's conversions.
#include "link/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quordll.h"
#include "support/clock_warp.h"
#include "support/link_fixture.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

using testing::FakeEndpoint;
using testing::LinkTest;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

// A reply as it travels: record bytes reversed, the checksum last.
Bytes WireOf(Bytes record) {
    // The sum skips record[0], whose old value is overwritten, and the cast keeps only its low
    // byte. A record counting 0 to 19 adds up to 190, so 0xBE goes into record[0] and the reversal
    // makes it the last byte sent.
    unsigned sum = 0;
    for (int k = 1; k < 20; ++k) sum += record[k];
    record[0] = static_cast<std::uint8_t>(sum);
    std::reverse(record.begin(), record.end());
    return record;
}

// A paced analyser that acknowledges strobes on DSR and clocks out one
// reply per strobe, the first badReplies of them with a wrong checksum.
void AnswerStrobes(FakeEndpoint& fake, Bytes wire, int badReplies) {
    // next is the index of the byte to send; starting at 20 means no reply is pending, so DTR
    // edges before the first strobe bring nothing.
    fake.onEvent = [wire, badReplies, next = std::size_t{20}](FakeEndpoint& f, char what, int value) mutable {
        if (what == 'R' && value == 1) f.ToggleAfter(kModemDsr, 30);
        // Each lowering of RTS rewinds to the first byte. A strobe lowers it twice, which does no
        // harm because no DTR edge comes between the two.
        if (what == 'R' && value == 0) next = 0;
        if (what == 'T' && next < wire.size()) {
            std::uint8_t byte = wire[next];
            // Flipping one bit of the checksum guarantees a mismatch. The bad reply is counted off
            // only once its last byte has been clocked out, so a reply broken off early does not
            // use one up.
            if (next == 19 && badReplies > 0) byte ^= 0x01;
            if (++next == 20 && badReplies > 0) --badReplies;
            f.ArriveNow(byte);
        }
    };
}

// Counts raises, because a strobe raises RTS once but lowers it twice.
int Strobes(const FakeEndpoint& fake) {
    return static_cast<int>(std::count(fake.lines.begin(), fake.lines.end(), "R1"));
}

class Status : public LinkTest {};

// Block mode is answered on CTS and purges between the answer and the last lowering; paced mode is
// answered on DSR and does not purge. The purge has to come before RTS falls, since the reply
// starts only then and a later purge could discard its first bytes.
TEST_F(Status, StrobeLowersRaisesAndLowersRts) {
    struct Case {
        bool block;
        std::uint32_t line;
        Events events;
    };
    const Case cases[] = {{true, kModemCts, {"R0", "R1", "P", "R0"}}, {false, kModemDsr, {"R0", "R1", "R0"}}};
    const testing::ScopedClockWarp slow(testing::kSlowClock);
    for (const Case& c : cases) {
        OpenLink(c.block);
        fake.onEvent = [&c](FakeEndpoint& f, char what, int value) {
            if (what == 'R' && value == 1) f.ToggleAfter(c.line, 30);
        };
        const double start = ElapsedMicros();
        EXPECT_EQ(RequestStatus(), 0);
        EXPECT_GE(ElapsedMicros() - start, 400);  // both settles
        // An edge wait that times out takes 200000 us by itself, so staying below 100000 shows
        // that the toggled line ended the wait.
        EXPECT_LT(ElapsedMicros() - start, 100000);
        EXPECT_EQ(fake.events, c.events);
    }
}

// No handler toggles CTS here, so the edge wait runs its full 200 ms. RequestStatus still returns
// 0; a silent analyser shows up only when the reply is read.
TEST_F(Status, UnansweredStrobeSucceedsAfterTheWaitAndBlockModeStillPurges) {
    OpenLink(true);
    const double start = ElapsedMicros();
    EXPECT_EQ(RequestStatus(), 0);
    EXPECT_GE(ElapsedMicros() - start, 200000);
    EXPECT_EQ(fake.events, (Events{"R0", "R1", "P", "R0"}));
}

TEST_F(Status, StrobeFailures) {
    OpenLink(false);
    fake.modemError = 13;
    EXPECT_EQ(RequestStatus(), 13);
    EXPECT_EQ(fake.lines, Events{"R0"});  // no strobe sent, RTS low
    fake.modemError = 0;
    fake.lines.clear();
    // A closed link is reported only after the whole strobe has gone out, with RTS left low,
    // unlike the failed modem read above, which stops before the raise.
    gLink.linkOpen.store(0);
    EXPECT_EQ(RequestStatus(), ERR_LINK_CLOSED);
    EXPECT_EQ(fake.lines, (Events{"R0", "R1", "R0"}));
}

// A line change or purge of the strobe that fails is its result: with RTS
// still low nothing is waited for; once RTS is up, the strobe still brings
// it down.
TEST_F(Status, FailedLineChangeOrPurgeFailsTheStrobe) {
    struct Case {
        const char* name;
        bool block;
        char failing;  // 'F' the first lowering, 'R' the raise, 'L' the last lowering, 'P' the purge
        // Holds only the operations that succeeded, so the failing one is absent: the purge case
        // lists both lowerings and the raise but no "P".
        Events events;
    };
    const Case cases[] = {
        {"first lowering", false, 'F', {}},
        {"raise", false, 'R', {"R0"}},
        {"last lowering", false, 'L', {"R0", "R1"}},
        {"purge", true, 'P', {"R0", "R1", "R0"}},
    };
    for (const Case& c : cases) {
        OpenLink(c.block);
        const std::uint32_t line = c.block ? kModemCts : kModemDsr;
        fake.onEvent = [&c, line](FakeEndpoint& f, char what, int value) {
            if (what == 'R' && value == 1) f.ToggleAfter(line, 30);
            // The error is armed by the event before the one meant to fail: the first lowering
            // succeeds and the raise after it fails. In the same way 'L' arms on the raise.
            if (c.failing == 'R' && what == 'R' && value == 0) f.rtsError = EIO;
            if (c.failing == 'L' && what == 'R' && value == 1) f.rtsError = EIO;
        };
        if (c.failing == 'F') fake.rtsError = EIO;
        if (c.failing == 'P') fake.purgeError = EIO;
        const int readsBefore = fake.modemReads;
        EXPECT_EQ(RequestStatus(), EIO) << c.name;
        EXPECT_EQ(fake.events, c.events) << c.name;
        if (c.failing == 'F') {
            EXPECT_EQ(fake.modemReads, readsBefore) << c.name;
        }
        fake.rtsError = 0;
        fake.purgeError = 0;
    }
}

struct ReplyCase {
    const char* name;
    Bytes wire;  // w0 .. w19
    int result;
};

// Wire byte 19 - k lands in record byte k. With w18 = 5 the sum is 5, so w19 = 5 passes and 6
// fails. The bytes are compared in every case, so a reply with a wrong checksum is still copied
// into the record.
TEST_F(Status, ReplyIsReversedAndItsChecksumChecked) {
    Bytes checked(20, 0);
    checked[18] = 0x05;
    checked[19] = 0x05;
    Bytes wrong = checked;
    wrong[19] = 0x06;
    const ReplyCase cases[] = {
        {"all zero", Bytes(20, 0), 0},
        {"w18 = w19 = 5", checked, 0},
        {"w19 = 6", wrong, ERR_STATUS_CHECKSUM},
        {"counting", WireOf(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), 0},
    };
    for (const ReplyCase& c : cases) {
        OpenLink(false);
        testing::ClockOutOnDtr(fake, c.wire);
        StatusRecord record{};
        EXPECT_EQ(ReadStatusReply(record), c.result) << c.name;
        const std::uint8_t* bytes = RecordBytes(record);
        for (int k = 0; k < 20; ++k) EXPECT_EQ(bytes[k], c.wire[19 - k]) << c.name << " byte " << k;
    }
}

TEST_F(Status, AllZeroReplyDecodesToTheDefaults) {
    OpenLink(false);
    testing::ClockOutOnDtr(fake, Bytes(20, 0));
    StatusRecord record;
    ASSERT_EQ(ReadStatusReply(record), 0);
    EXPECT_EQ(ChannelsForGainCode(record.control & 7), 16384);
    EXPECT_EQ(record.threshold, 0);
    EXPECT_EQ(TimerMilliseconds(record.liveTime), 1000);
    EXPECT_EQ(TimerMilliseconds(record.realTime), 1000);
    EXPECT_EQ(record.batteryLevel, 0);
    EXPECT_EQ(record.group, 0);
    EXPECT_EQ(record.serialNumber, 0);
}

TEST_F(Status, MultiByteFieldsArriveMostSignificantFirst) {
    OpenLink(false);
    Bytes record(20, 0);
    // The record holds the low byte at the lower offset, 0x4B at 4 and 0x0A at 5; reversing it for
    // the wire is what puts the high byte first.
    record[4] = 0x4B;  // liveTime 0x00000A4B
    record[5] = 0x0A;
    record[18] = 0x67;  // serialNumber 0x1267
    record[19] = 0x12;
    testing::ClockOutOnDtr(fake, WireOf(record));
    StatusRecord status;
    ASSERT_EQ(ReadStatusReply(status), 0);
    EXPECT_EQ(status.liveTime, 0xA4Bu);
    EXPECT_EQ(status.serialNumber, 0x1267);
}

TEST_F(Status, ShortReplyLeavesTheRecordUntouched) {
    OpenLink(false);
    testing::ClockOutOnDtr(fake, Bytes(12, 0x33));
    StatusRecord record;
    // The filler differs from the 0x33 that arrives, so even a partial copy of the 12 bytes would
    // show.
    std::fill_n(RecordBytes(record), 20, 0xEE);
    EXPECT_EQ(ReadStatusReply(record), ERR_READ_TIMEOUT);
    EXPECT_TRUE(std::all_of(RecordBytes(record), RecordBytes(record) + 20, [](auto b) { return b == 0xEE; }));
}

TEST_F(Status, RetriesWithAStrobeAfterEveryFailedAttempt) {
    // These bytes add up to 483, so the checksum is 483 - 256 = 227 and the sum's overflow is
    // covered too.
    const Bytes wire =
        WireOf(Bytes{0, 0x12, 0x34, 0x56, 1, 0, 0, 0, 2, 0, 0, 0, 200, 0, 0, 0, 3, 0, 0x67, 0x12});
    struct Case {
        int bad;
        int result;
        int strobes;  // after the caller's own
    };
    // ReadStatus makes at most ten attempts and strobes after each failed one, the last included.
    // Nine bad replies therefore give nine strobes and success on the tenth attempt; ten give ten
    // strobes and the checksum error.
    for (const Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{9, 0, 9}, Case{10, ERR_STATUS_CHECKSUM, 10}}) {
        OpenLink(false);
        AnswerStrobes(fake, wire, c.bad);
        ASSERT_EQ(RequestStatus(), 0);
        // Drops the caller's own strobe from the count.
        fake.lines.clear();
        StatusRecord record{};
        EXPECT_EQ(ReadStatus(record), c.result) << c.bad << " bad replies";
        EXPECT_EQ(Strobes(fake), c.strobes) << c.bad << " bad replies";
        if (c.result == 0) {
            EXPECT_EQ(record.serialNumber, 0x1267);
            EXPECT_EQ(record.control, 0x12);
        }
    }
}

TEST_F(Status, SilentAnalyserEndsWithReadTimeoutAfterTenAttempts) {
    OpenLink(false);
    const double start = ElapsedMicros();
    EXPECT_EQ(RequestStatus(), 0);
    StatusRecord record;
    EXPECT_EQ(ReadStatus(record), ERR_READ_TIMEOUT);
    EXPECT_EQ(Strobes(fake), 11);
    // The caller's strobe and ten more each wait 200 ms for an edge, and ten paced replies each
    // run to their 500 ms deadline: 7.2 s at least.
    EXPECT_GE(ElapsedMicros() - start, 11 * 200000 + 10 * 500000);
}

TEST_F(Status, FailedStrobeBetweenAttemptsEndsTheRead) {
    OpenLink(false);
    // No strobe precedes ReadStatus, so its first attempt gets no bytes and times out; the replies
    // after that carry bad checksums.
    AnswerStrobes(fake, Bytes(20, 0), 20);
    int strobes = 0;
    auto answer = fake.onEvent;
    fake.onEvent = [&](FakeEndpoint& f, char what, int value) {
        answer(f, what, value);
        // The counter counts lowerings, two to a strobe, so it reaches 3 at the first lowering of
        // the second strobe that ReadStatus sends. The modem read that follows fails, and its
        // error replaces that of the last attempt.
        if (what == 'R' && value == 0 && ++strobes == 3)
            f.modemError = 19;  // the third strobe's snapshot fails
    };
    StatusRecord record;
    EXPECT_EQ(ReadStatus(record), 19);
}

TEST_F(Status, ControlPacketSendsTheRecordBytesAsRead) {
    OpenLink(false);
    testing::AnswerPacedPackets(fake);
    StatusRecord record{};
    std::uint8_t* bytes = RecordBytes(record);
    bytes[1] = 0xA5;  // bits 5 and 7 set as the analyser reported them
    bytes[2] = 0x34;
    bytes[3] = 0x92;
    EXPECT_EQ(SendControl(record), 0);
    // Record bytes 1 to 3 follow the leading 0x01 unmasked. The last byte is the low byte of their
    // sum: 0x01 + 0xA5 + 0x34 + 0x92 = 0x16C, hence 0x6C.
    EXPECT_EQ(fake.written, (Bytes{0x01, 0xA5, 0x34, 0x92, 0x6C}));
}

// The upper 24 bits count seconds, with one added, and the low byte is subtracted in steps of just
// under 13 1/3 ms, truncated. For 0xA4B that is 11000 - 999 = 10001. Large timers wrap into
// negative values: 2147483 seconds give 2147484000, which reads as -2147483296 in 32 bits.
TEST(StatusConversions, TimerMilliseconds) {
    const struct {
        std::uint32_t timer;
        std::int32_t ms;
    } cases[] = {
        {0, 1000},
        {0xA00, 11000},
        {0xA4B, 10001},
        {0xA25, 10507},
        {0x03, 1000 - 39},
        {0xFF, 1000 - 3399},
        {2147483u << 8, -2147483296},
        {0xFFFFFFFF, static_cast<std::int32_t>(16777216u * 1000u - 3399u)},
    };
    for (const auto& c : cases) EXPECT_EQ(TimerMilliseconds(c.timer), c.ms) << std::hex << c.timer;
    // The integer form equals the single-precision product, truncated.
    float step;
    const std::uint32_t pattern = 0x41555555;
    std::memcpy(&step, &pattern, sizeof step);
    for (std::uint32_t ticks = 0; ticks < 256; ++ticks) {
        // The product is taken in double, where it is exact. In single precision 3 * step would
        // round up to 40, while truncating the exact product gives the expected 39.
        EXPECT_EQ(TimerMilliseconds(ticks),
                  1000 - static_cast<std::int32_t>(static_cast<double>(ticks) * step));
    }
}

// The percentage does not follow the level evenly, and the type changes the curve: for type 0,
// going from 63 to 64 lifts it from 12 to 15, and level 254 already gives 100.
TEST(StatusConversions, BatteryPercent) {
    const struct {
        int type, level, percent;
    } cases[] = {
        {0, 1, 0},     {0, 10, 1},  {0, 50, 5},  {0, 63, 12},  {0, 64, 15},   {0, 200, 95}, {0, 254, 100},
        {0, 255, 100}, {1, 74, 25}, {1, 80, 87}, {1, 100, 89}, {1, 255, 100}, {1, 1, 0},    {1, 68, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BatteryPercent(c.type, c.level), c.percent) << c.type << "/" << c.level;
}

TEST(StatusConversions, ChannelsForGainCode) {
    // Each code halves the count, 16384 >> code, so the three-bit range ends at 128 for code 7.
    const int expected[] = {16384, 8192, 4096, 2048, 1024, 512, 256, 128};
    for (int code = 0; code < 8; ++code) EXPECT_EQ(ChannelsForGainCode(code), expected[code]);
}

TEST(StatusConversions, BatteryTablesRiseFromZeroTo255) {
    // The end values span every level a byte can hold, and the strict rise leaves no empty
    // interval between neighbouring entries.
    for (const auto& row : kBatteryLevelTable) {
        EXPECT_EQ(row[0], 0);
        EXPECT_EQ(row[9], 255);
        for (int i = 1; i < 10; ++i) EXPECT_LT(row[i - 1], row[i]);
    }
}

}  // namespace
}  // namespace quor
