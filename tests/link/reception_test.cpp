// Counted replies: pacing, chunks, DTR clocking and deadlines.
#include "link/reception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "quordll.h"
#include "support/clock_warp.h"
#include "support/link_fixture.h"
#include "support/process_cpu.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

using testing::ClockOutOnDtr;
using testing::kSlowClock;
using testing::LinkTest;
using testing::ScopedClockWarp;
using Bytes = std::vector<std::uint8_t>;

Bytes Counting(int n) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
    return bytes;
}

class Reception : public LinkTest {};

TEST_F(Reception, ZeroBytesInPacedModeStillEmptiesTheQueue) {
    OpenLink(false);
    fake.ArriveNow(0x55);
    std::uint8_t buffer[1];
    EXPECT_EQ(ReadBytes(0, buffer), 0);
    EXPECT_EQ(fake.purges, 1);
    EXPECT_TRUE(fake.received.empty());
    EXPECT_TRUE(fake.lines.empty());
    EXPECT_EQ(fake.reads, 0);
    EXPECT_EQ(gLink.reading.load(), 0);
}

TEST_F(Reception, PacedReplyIsClockedOutInChunksOneEdgePerByte) {
    OpenLink(false);
    ASSERT_EQ(gLink.readChunk.load(), 1024);
    const Bytes reply = Counting(2500);
    ClockOutOnDtr(fake, reply);
    const std::int32_t progress = gLink.readProgress.load();
    Bytes buffer(2500);
    EXPECT_EQ(ReadBytes(2500, buffer.data()), 0);
    EXPECT_EQ(buffer, reply);
    EXPECT_EQ(fake.lines.size(), 2500u);
    EXPECT_EQ(gLink.readProgress.load(), progress + 2500);
    ASSERT_EQ(fake.readCalls.size(), 3u);  // every chunk queued whole before its one read
    EXPECT_EQ(fake.readCalls[0].wanted, 1024);
    EXPECT_EQ(fake.readCalls[0].linesBefore, 1024u);
    EXPECT_EQ(fake.readCalls[1].wanted, 1024);
    EXPECT_EQ(fake.readCalls[1].linesBefore, 2048u);
    EXPECT_EQ(fake.readCalls[2].wanted, 452);
    EXPECT_EQ(fake.readCalls[2].linesBefore, 2500u);
    EXPECT_EQ(gLink.reading.load(), 0);
}

#ifndef _WIN32
// A loaded machine whose sleeps now and then wake milliseconds late: the
// paced clock still sleeps most of every byte's span, since a span that
// comes out a little long only slows the reply. (Wine's timers wake about a
// millisecond late at the median, where sleeping a 130 us span cannot work.)
TEST_F(Reception, PacedClockSleepsThroughLateWakeUps) {
    OpenLink(false);
    const Bytes reply = Counting(2048);
    ClockOutOnDtr(fake, reply);
    const WakeLatency measured = CurrentWakeLatency();
    SetWakeLatency({measured.median, 2000});
    const double cpuStart = testing::ProcessCpuSeconds();
    const double start = ElapsedMicros();
    Bytes buffer(reply.size());
    const int result = ReadBytes(static_cast<int>(buffer.size()), buffer.data());
    const double wallSeconds = (ElapsedMicros() - start) / 1e6;
    const double cpuShare = (testing::ProcessCpuSeconds() - cpuStart) / wallSeconds;
    SetWakeLatency(measured);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(buffer, reply);
    EXPECT_LT(cpuShare, 0.5) << "the 2048 spans were spun, not slept";
}
#endif

TEST_F(Reception, DtrLevelCarriesOverFromReplyToReply) {
    OpenLink(false);
    gLink.dtrLevel.store(0);
    ClockOutOnDtr(fake, Counting(10));
    std::uint8_t buffer[7];
    ASSERT_EQ(ReadBytes(3, buffer), 0);
    EXPECT_EQ(fake.lines, (std::vector<std::string>{"T1", "T0", "T1"}));
    EXPECT_EQ(gLink.dtrLevel.load(), 1);
    ASSERT_EQ(ReadBytes(2, buffer), 0);
    EXPECT_EQ(fake.lines.back(), "T1");
    EXPECT_EQ(fake.lines[3], "T0");
}

TEST_F(Reception, BlockReplyIsWaitedForAndReadInChunksWithoutDtr) {
    OpenLink(true);
    const Bytes reply = Counting(2500);
    fake.onRead = [&reply, sent = false](testing::FakeEndpoint& f) mutable {
        if (!sent) f.Arrive(reply, 0);
        sent = true;
    };
    const std::int32_t progress = gLink.readProgress.load();
    Bytes buffer(2500);
    EXPECT_EQ(ReadBytes(2500, buffer.data()), 0);
    EXPECT_EQ(buffer, reply);
    EXPECT_TRUE(fake.lines.empty());
    EXPECT_EQ(fake.purges, 0);
    EXPECT_EQ(gLink.readProgress.load(), progress);
    ASSERT_EQ(fake.readCalls.size(), 3u);
    EXPECT_EQ(fake.readCalls[2].wanted, 452);
}

// Per-byte waits are spun and never end early, so they bound the time to
// the first read from below: 15 bit times paced (plus the 200 us settle),
// 12 bit times in block mode, at 115200 / baudDivisor.
TEST_F(Reception, ChunkSpendsTheExpectedTransmissionTimeBeforeItsFirstRead) {
    struct Case {
        bool block;
        int divisor;
        double perByte;
    };
    const Case cases[] = {{false, 1, 130.208}, {true, 1, 104.166}, {false, 12, 1562.5}, {true, 12, 1250}};
    const ScopedClockWarp slow(kSlowClock);
    for (const Case& c : cases) {
        OpenLink(c.block, c.divisor);
        double firstRead = 0;
        fake.onRead = [&firstRead](testing::FakeEndpoint& f) {
            if (firstRead != 0) return;
            firstRead = ElapsedMicros();
            for (int i = 0; i < 20; ++i) f.ArriveNow(static_cast<std::uint8_t>(i));
        };
        std::uint8_t buffer[20];
        const double start = ElapsedMicros();
        ASSERT_EQ(ReadBytes(20, buffer), 0);
        const double floor = 20 * c.perByte + (c.block ? 0 : 200);
        EXPECT_GE(firstRead - start, floor) << c.divisor << (c.block ? " block" : " paced");
        EXPECT_LT(firstRead - start, floor * 5 + 50000);
    }
}

// Nothing arrives: the deadline after the per-byte waits, read after read.
TEST_F(Reception, SilentAnalyserEndsWithReadTimeoutAtTheDeadline) {
    struct Case {
        bool block;
        double deadline;
    };
    const ScopedClockWarp slow(kSlowClock);
    for (const Case c : {Case{false, 500000}, Case{true, 750000}}) {
        OpenLink(c.block);
        double firstRead = 0;
        fake.onRead = [&firstRead](testing::FakeEndpoint&) {
            if (firstRead == 0) firstRead = ElapsedMicros();
        };
        fake.reads = 0;
        std::uint8_t buffer[20];
        EXPECT_EQ(ReadBytes(20, buffer), ERR_READ_TIMEOUT);
        const double took = ElapsedMicros() - firstRead;
        EXPECT_GE(took, c.deadline);
        EXPECT_LT(took, c.deadline * 2);
        EXPECT_GE(fake.reads, c.deadline / 10000 / 2);  // the driver waits about 10 ms per empty read
        EXPECT_EQ(gLink.reading.load(), 0);
    }
}

// The read that brings the last byte succeeds, however late it returns.
TEST_F(Reception, LastByteReadAfterTheDeadlineIsASuccess) {
    OpenLink(true);
    double firstRead = 0;
    fake.onRead = [&firstRead](testing::FakeEndpoint& f) {
        const double now = ElapsedMicros();
        if (firstRead == 0) {
            firstRead = now;
            for (int i = 0; i < 19; ++i) f.ArriveNow(static_cast<std::uint8_t>(i));
        } else if (now + 30000 > firstRead + 750000 && f.received.empty()) {
            // The read that began before the deadline returns after it, with the last byte.
            while (ElapsedMicros() < firstRead + 750500) {
            }
            f.ArriveNow(19);
        }
    };
    std::uint8_t buffer[20];
    EXPECT_EQ(ReadBytes(20, buffer), 0);
    EXPECT_GT(ElapsedMicros(), firstRead + 750000);
    EXPECT_EQ(buffer[19], 19);
}

// The thread held up between a read and its look at the clock: the byte
// that came before the deadline is still taken, by one more read after it.
TEST_F(Reception, ByteInTimeIsTakenAfterAStallPastTheDeadline) {
    OpenLink(true);
    double firstRead = 0;
    fake.onRead = [&firstRead](testing::FakeEndpoint& f) {
        if (firstRead != 0) return;
        firstRead = ElapsedMicros();
        for (int i = 0; i < 19; ++i) f.ArriveNow(static_cast<std::uint8_t>(i));
        f.Arrive({19}, 700000);  // the deadline is 750 ms after the first read
    };
    fake.afterRead = [&firstRead](testing::FakeEndpoint& f) {
        if (f.reads != 1) return;
        while (ElapsedMicros() < firstRead + 800000) {
        }
    };
    std::uint8_t buffer[20];
    EXPECT_EQ(ReadBytes(20, buffer), 0);
    EXPECT_EQ(buffer[19], 19);
    EXPECT_EQ(fake.reads, 2);
}

TEST_F(Reception, FailedReadEndsTheReplyAndLaterChunksAreNotClocked) {
    OpenLink(false);
    fake.readError = 5;
    std::vector<std::uint8_t> buffer(2500);
    EXPECT_EQ(ReadBytes(2500, buffer.data()), 5);
    EXPECT_EQ(fake.lines.size(), 1024u);
    EXPECT_EQ(fake.reads, 1);
    EXPECT_EQ(gLink.reading.load(), 0);
}

// A paced reply whose purge or clock edge fails ends with the system's
// error at once, not at the deadline: nothing more is clocked or read.
TEST_F(Reception, FailedPurgeOrDtrEdgeEndsThePacedReplyAtOnce) {
    for (const bool purge : {true, false}) {
        OpenLink(false);
        ClockOutOnDtr(fake, Counting(20));
        if (purge) fake.purgeError = EIO;
        if (!purge) {
            fake.onEvent = [clock = fake.onEvent](testing::FakeEndpoint& f, char what, int value) {
                clock(f, what, value);
                if (what == 'T' && f.lines.size() == 3) f.dtrError = EIO;
            };
        }
        const std::int32_t progress = gLink.readProgress.load();
        std::uint8_t buffer[20];
        EXPECT_EQ(ReadBytes(20, buffer), EIO) << (purge ? "purge" : "edge");
        EXPECT_EQ(fake.lines.size(), purge ? 0u : 3u);
        EXPECT_EQ(gLink.readProgress.load(), progress + (purge ? 0 : 3));
        EXPECT_EQ(gLink.dtrLevel.load(), purge ? 0 : 1);  // the level last set
        EXPECT_EQ(fake.reads, 0);
        EXPECT_EQ(gLink.reading.load(), 0);
        fake.purgeError = 0;
        fake.dtrError = 0;
    }
}

TEST_F(Reception, ChunkMissingBytesEndsTheReplyWithoutTheNextChunk) {
    OpenLink(false);
    ClockOutOnDtr(fake, Counting(1000));  // 24 short of the first chunk
    std::vector<std::uint8_t> buffer(2500);
    EXPECT_EQ(ReadBytes(2500, buffer.data()), ERR_READ_TIMEOUT);
    EXPECT_EQ(fake.lines.size(), 1024u);
}

}  // namespace
}  // namespace quor
