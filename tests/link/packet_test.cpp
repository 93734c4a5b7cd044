// Command packets under both handshakes, and the modem-line edge waits.
#include "link/packet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "link/reception.h"
#include "quordll.h"
#include "support/clock_warp.h"
#include "support/link_fixture.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

using testing::AnswerBlockPackets;
using testing::AnswerPacedPackets;
using testing::kSlowClock;
using testing::LinkTest;
using testing::ScopedClockWarp;

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

class Packet : public LinkTest {};

struct ChecksumCase {
    Bytes command;
    Bytes wire;
};

TEST_F(Packet, WireBytesEndWithTheSumModulo256InBothModes) {
    const ChecksumCase cases[] = {
        {{0x11, 0x00, 0x05, 0x01}, {0x11, 0x00, 0x05, 0x01, 0x17}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFC}},
        {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x01, 0x80, 0x40, 0xC0}, {0x01, 0x80, 0x40, 0xC0, 0x81}},
    };
    for (bool block : {true, false}) {
        OpenLink(block);
        block ? AnswerBlockPackets(fake) : AnswerPacedPackets(fake);
        for (const ChecksumCase& c : cases) {
            fake.written.clear();
            std::uint8_t packet[5] = {c.command[0], c.command[1], c.command[2], c.command[3], 0x99};
            EXPECT_EQ(SendPacket(packet), 0);
            EXPECT_EQ(packet[4], c.wire[4]);
            EXPECT_EQ(fake.written, c.wire) << (block ? "block" : "paced");
        }
    }
}

TEST_F(Packet, BlockModeFramesTheBytesWithRtsAndPurgesBeforeTheLast) {
    OpenLink(true);
    AnswerBlockPackets(fake);
    const std::int32_t progress = gLink.writeProgress.load();
    EXPECT_EQ(SendPacket4(0x11, 0x00, 0x05, 0x01), 0);
    EXPECT_EQ(fake.events, (Events{"R1", "W11", "W00", "W05", "W01", "P", "W17", "R0"}));
    EXPECT_EQ(gLink.writeProgress.load(), progress + 1);
    EXPECT_EQ(gLink.writing.load(), 0);
}

// An analyser whose reply is already queued when the worker comes back from
// writing the last byte (a worker held up there, as on a busy machine): the
// reply is kept whole. What came before the last byte is still discarded.
TEST_F(Packet, BlockReplyQueuedRightAfterTheLastByteIsKept) {
    OpenLink(true);
    const Bytes reply = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    fake.onEvent = [&reply, count = 0](testing::FakeEndpoint& f, char what, int value) mutable {
        if (what == 'R' && value == 1) {
            count = 0;
            f.ArriveNow(0xEE);  // a stray byte from before the packet
            f.ToggleAfter(kModemCts, testing::kAnswerMicros);
        }
        if (what == 'W' && ++count == 5) {
            for (std::uint8_t byte : reply) f.ArriveNow(byte);
            f.ToggleAfter(kModemCts, testing::kAnswerMicros);
        }
    };
    ASSERT_EQ(SendPacket4(0x11, 0x00, 0x05, 0x01), 0);
    Bytes got(reply.size());
    ASSERT_EQ(ReadBytes(static_cast<int>(got.size()), got.data()), 0);
    EXPECT_EQ(got, reply);
}

TEST_F(Packet, PacedModeCountsEveryByte) {
    OpenLink(false);
    AnswerPacedPackets(fake);
    const std::int32_t progress = gLink.writeProgress.load();
    EXPECT_EQ(SendPacket4(0x11, 0x00, 0x05, 0x01), 0);
    EXPECT_EQ(fake.events, (Events{"R1", "W11", "W00", "W05", "W01", "W17", "R0"}));
    EXPECT_EQ(gLink.writeProgress.load(), progress + 5);
    EXPECT_EQ(gLink.writing.load(), 0);
}

TEST_F(Packet, ProgressWrapsAfterTheLargestCount) {
    OpenLink(false);
    AnswerPacedPackets(fake);
    gLink.writeProgress.store(0x7FFFFFFD);
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 0);
    EXPECT_EQ(gLink.writeProgress.load(), 2);
}

// A silent analyser costs one attempt's time-outs, 2 waits in block mode and
// 6 paced; the bytes go out, but with no line moved the packet is not
// reported as sent, and no attempt follows.
TEST_F(Packet, SilentAnalyserCostsOneAttemptAndIsNoAnswer) {
    struct Case {
        bool block;
        double waits;
        std::int32_t progress;
    };
    for (const Case c : {Case{true, 2, 1}, Case{false, 6, 5}}) {
        OpenLink(c.block);
        const std::int32_t before = gLink.writeProgress.load();
        const double start = ElapsedMicros();
        EXPECT_EQ(SendPacket4(0x11, 0, 5, 1), ERR_NO_ANSWER);
        const double took = ElapsedMicros() - start;
        EXPECT_GE(took, c.waits * 200000 + 200);
        EXPECT_LT(took, c.waits * 200000 * 5);
        EXPECT_EQ(gLink.writeProgress.load(), before + c.progress);
        EXPECT_EQ(fake.written.size(), 5u);
        EXPECT_EQ(fake.lines, (Events{"R1", "R0"}));
        EXPECT_EQ(gLink.writing.load(), 0);
        fake.written.clear();
    }
}

// One line change in the attempt is an answer: the waits that ran out count
// as edges, as ever.
TEST_F(Packet, OneEdgeInTheAttemptIsAnAnswer) {
    struct Case {
        const char* name;
        bool block;
        std::uint32_t line;
        std::size_t afterWrites;  // the change comes after this many bytes
    };
    const Case cases[] = {
        {"block: ready only", true, kModemCts, 0},
        {"block: taken only", true, kModemCts, 5},
        {"paced: before the first byte only", false, kModemDsr, 0},
        {"paced: after the last byte only", false, kModemDsr, 5},
    };
    for (const Case& c : cases) {
        OpenLink(c.block);
        fake.onEvent = [c](testing::FakeEndpoint& f, char what, int value) {
            const bool due = c.afterWrites == 0 ? what == 'R' && value == 1
                                                : what == 'W' && f.written.size() == c.afterWrites;
            if (due) f.ToggleAfter(c.line, 30);
        };
        EXPECT_EQ(SendPacket4(1, 2, 3, 4), 0) << c.name;
        EXPECT_EQ(fake.lines, (Events{"R1", "R0"})) << c.name;
        fake.written.clear();
    }
}

// The other line moving is no answer to this handshake.
TEST_F(Packet, ChangeOfTheUnwatchedLineIsNoAnswer) {
    OpenLink(true);
    fake.onEvent = [](testing::FakeEndpoint& f, char what, int value) {
        if (what == 'R' && value == 1) f.ToggleAfter(kModemDsr, 30);
    };
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), ERR_NO_ANSWER);
}

TEST_F(Packet, ClosedLinkInPacedModeMakesTenAttemptsWithoutWriting) {
    OpenLink(false);
    gLink.linkOpen.store(0);
    const double start = ElapsedMicros();
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), ERR_LINK_CLOSED);
    EXPECT_GE(ElapsedMicros() - start, 9 * 20000.0);
    Events expected;
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {"R1", "R0"});
    EXPECT_EQ(fake.lines, expected);
    EXPECT_TRUE(fake.written.empty());
    EXPECT_EQ(gLink.writing.load(), 0);
}

TEST_F(Packet, ClosedLinkInBlockModeStopsAtOnceWithRtsRaised) {
    OpenLink(true);
    gLink.linkOpen.store(0);
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), ERR_LINK_CLOSED);
    EXPECT_EQ(fake.lines, Events{"R1"});
    EXPECT_TRUE(fake.written.empty());
    EXPECT_EQ(gLink.writing.load(), 0);
}

TEST_F(Packet, FailedFirstStatusReadReturnsAtOnceAndTouchesNothing) {
    for (bool block : {true, false}) {
        OpenLink(block);
        fake.modemError = 22;
        const std::int32_t progress = gLink.writeProgress.load();
        EXPECT_EQ(SendPacket4(1, 2, 3, 4), 22);
        EXPECT_TRUE(fake.events.empty());
        EXPECT_EQ(gLink.writeProgress.load(), progress);
        fake.modemError = 0;
    }
}

// Block mode: a failure in the closing wait leads to another attempt, a
// failure in the opening wait ends the call with RTS raised.
TEST_F(Packet, StatusFailureInsideAnAttempt) {
    OpenLink(true);
    fake.onEvent = [](testing::FakeEndpoint& f, char what, int value) {
        if (what == 'R' && value == 1) f.ToggleAfter(kModemCts, 30);
        if (what == 'W' && f.written.size() == 5) f.modemError = 5;  // the unplugged adapter
    };
    const std::int32_t progress = gLink.writeProgress.load();
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 5);
    EXPECT_EQ(fake.lines, (Events{"R1", "R0", "R1"}));
    EXPECT_EQ(fake.written.size(), 5u);
    EXPECT_EQ(gLink.writeProgress.load(), progress + 1);
}

// An RTS change that fails fails its attempt with the system's error at once
// instead of waiting on the analyser. Raising it: nothing is written and no
// edge is waited for, in any of the attempts. Lowering it: the packet may
// have been taken, so no further attempt follows. The block-mode purge
// before the last byte: that byte is not sent, nor is any other attempt.
TEST_F(Packet, FailedLineChangeOrPurgeFailsTheAttemptWithTheSystemsError) {
    struct Case {
        const char* name;
        bool block;
        char failing;        // 'R' raising RTS, 'L' lowering it, 'P' the purge
        std::size_t writes;  // bytes written in all
        Events lines;
    };
    const Case cases[] = {
        {"block: raise", true, 'R', 0, {}},
        {"paced: raise", false, 'R', 0, {}},
        {"block: lower", true, 'L', 5, {"R1"}},
        {"paced: lower", false, 'L', 5, {"R1"}},
        {"block: purge", true, 'P', 4, {"R1", "R0"}},
    };
    for (const Case& c : cases) {
        OpenLink(c.block);
        c.block ? AnswerBlockPackets(fake) : AnswerPacedPackets(fake);
        if (c.failing == 'R') fake.rtsError = EIO;
        if (c.failing == 'P') fake.purgeError = EIO;
        if (c.failing == 'L') {
            fake.onEvent = [answer = fake.onEvent](testing::FakeEndpoint& f, char what, int value) {
                answer(f, what, value);
                if (what == 'R' && value == 1) f.rtsError = EIO;
            };
        }
        const int readsBefore = fake.modemReads;
        EXPECT_EQ(SendPacket4(1, 2, 3, 4), EIO) << c.name;
        EXPECT_EQ(fake.written.size(), c.writes) << c.name;
        EXPECT_EQ(fake.lines, c.lines) << c.name;
        if (c.failing == 'R') {
            EXPECT_EQ(fake.modemReads - readsBefore, 1) << c.name;  // the first status read
        }
        EXPECT_EQ(gLink.writing.load(), 0) << c.name;
        fake.written.clear();
        fake.rtsError = 0;
        fake.purgeError = 0;
    }
}

TEST_F(Packet, PacedStatusFailureRetriesEveryAttempt) {
    OpenLink(false);
    AnswerPacedPackets(fake);
    fake.modemError = 5;
    fake.modemReadsBeforeError = 1;
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 5);
    EXPECT_EQ(fake.lines.size(), 20u);
    EXPECT_TRUE(fake.written.empty());
}

// A failed write ends the bytes of the attempt, which still closes its
// handshake; a packet not written is not reported as sent: every attempt
// fails with the write's error.
TEST_F(Packet, FailedWriteFailsTheAttemptAfterItsClosingWait) {
    OpenLink(true);
    AnswerBlockPackets(fake);
    fake.writeError = 5;
    const std::int32_t progress = gLink.writeProgress.load();
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 5);
    Events block;
    for (int i = 0; i < 10; ++i) block.insert(block.end(), {"R1", "P", "R0"});
    EXPECT_EQ(fake.events, block);
    EXPECT_EQ(gLink.writeProgress.load(), progress + 10);

    OpenLink(false);
    AnswerPacedPackets(fake);
    fake.writeError = 5;
    const std::int32_t pacedProgress = gLink.writeProgress.load();
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 5);
    Events paced;
    for (int i = 0; i < 10; ++i) paced.insert(paced.end(), {"R1", "R0"});
    EXPECT_EQ(fake.events, paced);
    EXPECT_EQ(gLink.writeProgress.load(), pacedProgress);
}

// When the wait before a byte times out and DSR changes just after, the next
// wait sees that change at once: the library does not lose the edge.
TEST_F(Packet, LateEdgeIsSeenByTheNextWait) {
    const ScopedClockWarp slow(kSlowClock);
    OpenLink(false);
    fake.onEvent = [](testing::FakeEndpoint& f, char what, int value) {
        if (what == 'R' && value == 1) f.ToggleAfter(kModemDsr, 210000);  // after the first wait gives up
        if (what == 'W' && f.written.size() > 1) f.ToggleAfter(kModemDsr, 30);
    };
    const double start = ElapsedMicros();
    EXPECT_EQ(SendPacket4(1, 2, 3, 4), 0);
    const double took = ElapsedMicros() - start;
    EXPECT_EQ(fake.written.size(), 5u);
    EXPECT_GE(took, 210000);
    EXPECT_LT(took, 400000);  // one time-out, not two
}

struct EdgeCase {
    const char* name;
    std::uint32_t before;
    std::uint32_t toggle;  // what the analyser changes
    bool dsr;              // which line is watched
    bool edge;
};

TEST_F(Packet, EdgeWaitsSeeChangesInEitherDirection) {
    const EdgeCase cases[] = {
        {"CTS rises", 0, kModemCts, false, true},
        {"CTS falls", kModemCts | kModemDsr, kModemCts, false, true},
        {"DSR rises", kModemCts, kModemDsr, true, true},
        {"DSR falls", kModemDsr, kModemDsr, true, true},
        {"DSR change is not a CTS edge", 0, kModemDsr, false, false},
        {"CTS change is not a DSR edge", 0, kModemCts, true, false},
    };
    OpenLink(false);
    for (const EdgeCase& c : cases) {
        // Only a bound under the time-out needs the slow clock.
        const ScopedClockWarp slow(c.edge ? kSlowClock : 1);
        fake.modem = c.before;
        fake.toggles.clear();
        fake.ToggleAfter(c.toggle, 1000);
        std::uint32_t last = c.before;
        const double start = ElapsedMicros();
        EXPECT_EQ(c.dsr ? WaitDsrEdge(last) : WaitCtsEdge(last), 0) << c.name;
        const double took = ElapsedMicros() - start;
        if (c.edge) {
            EXPECT_EQ(last, c.before ^ c.toggle) << c.name;
            EXPECT_LT(took, 200000) << c.name;
        } else {
            EXPECT_EQ(last, c.before) << c.name << ": unchanged on a time-out";
            EXPECT_GE(took, 200000) << c.name;
        }
    }
}

TEST_F(Packet, EdgeCarriesTheOtherLineIntoLastStatus) {
    OpenLink(true);
    fake.modem = 0;
    fake.ToggleAfter(kModemDsr, 0);     // the unwatched line moves first
    fake.ToggleAfter(kModemCts, 2000);  // then the watched one
    std::uint32_t last = 0;
    EXPECT_EQ(WaitCtsEdge(last), 0);
    EXPECT_EQ(last, kModemCts | kModemDsr);
}

TEST_F(Packet, EdgeWaitStopsOnAClosedLinkOrAFailedRead) {
    OpenLink(true);
    std::uint32_t last = 0;
    gLink.linkOpen.store(0);
    EXPECT_EQ(WaitCtsEdge(last), ERR_LINK_CLOSED);
    EXPECT_EQ(fake.modemReads, 0);
    gLink.linkOpen.store(1);
    fake.modemError = 71;
    EXPECT_EQ(WaitDsrEdge(last), 71);
}

TEST_F(Packet, OneShotLineReads) {
    OpenLink(false);
    const struct {
        std::uint32_t modem;
        int cts, dsr;
    } cases[] = {{0, 0, 0}, {kModemCts, 1, 0}, {kModemDsr, 0, 1}, {kModemCts | kModemDsr | 0xC0, 1, 1}};
    for (const auto& c : cases) {
        fake.modem = c.modem;
        EXPECT_EQ(ReadCts(), c.cts);
        EXPECT_EQ(ReadDsr(), c.dsr);
    }
    fake.modemError = 5;
    EXPECT_EQ(ReadCts(), 0);
    EXPECT_EQ(ReadDsr(), 0);
}

// Requests queued behind a failed connect run with no port held.
TEST_F(Packet, NoPortHeldIsAnErrorNotACrash) {
    gLink.linkOpen.store(1);
    EXPECT_GT(SendPacket4(1, 2, 3, 4), 0);
    std::uint32_t last = 0;
    EXPECT_GT(WaitCtsEdge(last), 0);
    EXPECT_EQ(ReadCts(), 0);
    gLink.linkOpen.store(0);
}

}  // namespace
}  // namespace quor
