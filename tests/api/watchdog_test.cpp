// The watchdog's tick: the stall test with its alternating boost, and the
// keep-alive countdown; then the thread itself against a running engine.
#include "api/watchdog.h"

#include "quordll.h"
#include "support/engine_fixture.h"

namespace quor::testing {
namespace {

// SetUp stores this as the worker's reference, and RecordPriority checks that a tick hands the
// same value back.
constexpr ThreadRef kWorker = 4242;

// The list is static because RecordPriority is a free function with no fixture object to write to;
// SetUp empties it, so a test sees only its own calls.
std::vector<int>& PriorityCalls() {
    static std::vector<int> calls;
    return calls;
}

bool RecordPriority(ThreadRef thread, int level) {
    EXPECT_EQ(thread, kWorker);
    PriorityCalls().push_back(level);
    return true;
}

// Ticks driven by hand, on this thread, against a pretended running engine
// whose worker never takes the keep-alives off the queue.
class WatchdogTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before any tick runs, so that a boost is recorded here instead of being applied to a
        // thread.
        gEngineHooks.setThreadPriority = RecordPriority;
        PriorityCalls().clear();
        gEngine.workerThread.store(kWorker);
        gEngine.engineRunning.store(1);
        OpenRun(1);
        // Index 3 stands for level 0, the level the stall tests expect when a boost is taken back.
        gEngine.priorityIndex.store(3);
        gLink.linkOpen.store(1);
        gLink.reading.store(0);
        gLink.writing.store(0);
        gLink.blockMode.store(0);
        // Comes last because it also zeroes the progress counters: the first tick then compares
        // against a fresh snapshot, whatever an earlier test left.
        state = StartWatchdogState();
    }
    // No worker takes the queued keep-alives, so they are flushed here and cannot add to the next
    // test's count.
    void TearDown() override {
        gEngine.engineRunning.store(0);
        FlushQueue();
    }
    // Returns the length of the whole queue, which equals the number of keep-alives only while a
    // test submits nothing else.
    static int KeepAlivesQueued() {
        MutexLock(gEngine.requestQueue.lock);
        const int length = gEngine.requestQueue.length;
        MutexUnlock(gEngine.requestQueue.lock);
        return length;
    }
    // Reads through the head of the queue, so at least one request must be queued.
    static RequestKind OldestQueuedKind() {
        MutexLock(gEngine.requestQueue.lock);
        const RequestKind kind = gEngine.requestQueue.first->kind;
        MutexUnlock(gEngine.requestQueue.lock);
        return kind;
    }
    WatchdogState state{};
};

// Three ticks without progress boost, lower and boost again (2, 0, 2). The fourth sees the counter
// moved and lowers once more (0), and the fifth finds neither a transfer nor a boost.
TEST_F(WatchdogTickTest, StallAlternatesUntilTheTransferMoves) {
    gLink.reading.store(1);
    gLink.readProgress.store(0);
    for (int tick = 0; tick < 3; ++tick) WatchdogTick(state);
    AdvanceProgress(gLink.readProgress);
    WatchdogTick(state);
    gLink.reading.store(0);
    WatchdogTick(state);  // done; nothing more to lower
    EXPECT_EQ(PriorityCalls(), (std::vector<int>{2, 0, 2, 0}));
    EXPECT_FALSE(state.boosted);
}

TEST_F(WatchdogTickTest, AStalledWriteCountsAlikeAndAMovingOneNever) {
    gLink.writing.store(1);
    for (int tick = 0; tick < 4; ++tick) {
        AdvanceProgress(gLink.writeProgress);
        WatchdogTick(state);
    }
    EXPECT_TRUE(PriorityCalls().empty());
    // The counter has not moved since the previous tick, so this one tick is enough to count as a
    // stall.
    WatchdogTick(state);
    EXPECT_EQ(PriorityCalls(), (std::vector<int>{2}));
}

TEST_F(WatchdogTickTest, LoweringGoesBackToTheStoredIndex) {
    // Index 1 stands for level -2, so a tick that lowered to a fixed level 0 would fail here.
    gEngine.priorityIndex.store(1);
    gLink.reading.store(1);
    WatchdogTick(state);
    WatchdogTick(state);
    EXPECT_EQ(PriorityCalls(), (std::vector<int>{2, -2}));
}

// The flag is the watchdog's own record and flips on a stall even when there is no running worker
// to apply the level to.
TEST_F(WatchdogTickTest, StoppedEngineFlipsTheFlagButSetsNothing) {
    gEngine.engineRunning.store(0);
    gLink.reading.store(1);
    WatchdogTick(state);
    EXPECT_TRUE(state.boosted);
    EXPECT_TRUE(PriorityCalls().empty());
}

// A closed link: no stall test, no countdown, no snapshot.
TEST_F(WatchdogTickTest, ClosedLinkTicksDoNothing) {
    gLink.reading.store(1);
    WatchdogTick(state);  // boosted
    gLink.linkOpen.store(0);
    // With a boost on and the counter moved, an open link would lower the priority and take a new
    // snapshot, so a tick that ignored the closed link would show.
    AdvanceProgress(gLink.readProgress);
    const WatchdogState before = state;
    for (int tick = 0; tick < 10; ++tick) WatchdogTick(state);
    EXPECT_EQ(state.boosted, before.boosted);
    EXPECT_EQ(state.lastReadProgress, before.lastReadProgress);
    EXPECT_EQ(state.keepAliveCountdown, before.keepAliveCountdown);
    EXPECT_EQ(PriorityCalls().size(), 1u);
    EXPECT_EQ(KeepAlivesQueued(), 0);
}

TEST_F(WatchdogTickTest, KeepAliveOnEveryFifthIdleTick) {
    for (int tick = 1; tick <= 4; ++tick) WatchdogTick(state);
    EXPECT_EQ(KeepAlivesQueued(), 0);
    // Busy ticks and closed-link ticks leave the countdown where it was.
    gLink.writing.store(1);
    for (int tick = 0; tick < 3; ++tick) {
        // Moving the counter before each tick keeps the write from counting as stalled.
        AdvanceProgress(gLink.writeProgress);
        WatchdogTick(state);
    }
    gLink.writing.store(0);
    gLink.linkOpen.store(0);
    WatchdogTick(state);
    gLink.linkOpen.store(1);
    EXPECT_EQ(KeepAlivesQueued(), 0);
    // The fifth idle tick: four ran before the busy and closed ones, which did not count.
    WatchdogTick(state);
    EXPECT_EQ(KeepAlivesQueued(), 1);
    EXPECT_EQ(OldestQueuedKind(), kKeepAlive);
    EXPECT_EQ(state.keepAliveCountdown, 5);
    // Ten more idle ticks are two full countdowns of five, making three keep-alives in all.
    for (int tick = 0; tick < 10; ++tick) WatchdogTick(state);
    EXPECT_EQ(KeepAlivesQueued(), 3);
}

TEST_F(WatchdogTickTest, NoKeepAliveInBlockMode) {
    gLink.blockMode.store(1);
    // On a paced link twenty idle ticks would queue four keep-alives; here the countdown does not
    // even start.
    for (int tick = 0; tick < 20; ++tick) WatchdogTick(state);
    EXPECT_EQ(KeepAlivesQueued(), 0);
    EXPECT_EQ(state.keepAliveCountdown, 5);
}

TEST_F(WatchdogTickTest, StartZeroesTheProgressCounters) {
    gLink.readProgress.store(77);
    gLink.writeProgress.store(78);
    const WatchdogState fresh = StartWatchdogState();
    EXPECT_EQ(gLink.readProgress.load(), 0);
    EXPECT_EQ(gLink.writeProgress.load(), 0);
    EXPECT_FALSE(fresh.boosted);
    EXPECT_EQ(fresh.keepAliveCountdown, 5);
}

using WatchdogThreadTest = EngineTest;

// About one keep-alive a second reaches the worker of an idle paced link.
TEST_F(WatchdogThreadTest, KeepsAnIdlePacedLinkAlive) {
    gLink.blockMode.store(0);
    Connect();
    // Waiting for a second keep-alive shows that the countdown starts over in the real thread too.
    EXPECT_TRUE(Eventually([] { return TheScript().keepAlives.load() >= 2; }));
}

TEST_F(WatchdogThreadTest, QuietInBlockModeAndWithTheLinkClosed) {
    Connect();
    // Longer than the roughly one second between keep-alives, so one sent by mistake would be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    gLink.blockMode.store(0);
    // A tick falling between these two stores does no harm, as a keep-alive needs five idle ticks.
    gLink.linkOpen.store(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(TheScript().keepAlives.load(), 0);
}

}  // namespace
}  // namespace quor::testing
