// Request numbers, QuorWait and QuorCancel on queued, executing and finished
// requests, flushes, and refusals for want of resources.
#include <future>

#include "quordll.h"
#include "support/engine_fixture.h"

namespace quor::testing {
namespace {

constexpr int kUntouched = 0x5EED;

using RequestsTest = EngineTest;

TEST_F(RequestsTest, NumbersStartAtOneAndRefusalsUseNone) {
    int slot = kUntouched;
    EXPECT_EQ(QuorAsyncGetGain(&slot), ERR_NOT_CONNECTED);
    EXPECT_EQ(QuorAsyncPowerUp(&slot, 2), 1);
    EXPECT_TRUE(Eventually([&] { return gLink.linkOpen.load() == 1; }));
    gLink.linkOpen.store(0);
    EXPECT_EQ(QuorAsyncClearData(&slot), ERR_NOT_CONNECTED);
    gLink.linkOpen.store(1);
    EXPECT_EQ(QuorGetGain(), 100 + kGetGain);  // synchronous requests are numbered too
    EXPECT_EQ(QuorAsyncGetGain(&slot), 3);
    Drain();
    EXPECT_EQ(slot, 100 + kGetGain);
}

TEST_F(RequestsTest, NumbersWrapToZeroAfterThirtyBits) {
    Connect();
    Hold(kStartAcquisition);
    int held = 0;
    QuorAsyncStartAcquisition(&held, 0);
    AwaitHeld();
    MutexLock(gEngine.requestQueue.lock);
    gEngine.requestQueue.lastId = 0x3FFFFFFE;
    MutexUnlock(gEngine.requestQueue.lock);
    int slots[3] = {};
    EXPECT_EQ(QuorAsyncGetGain(&slots[0]), 0x3FFFFFFF);
    EXPECT_EQ(QuorAsyncGetGain(&slots[1]), 0);
    EXPECT_EQ(QuorAsyncGetGain(&slots[2]), 1);
    EXPECT_EQ(QuorCancel(0), 0);
    Release();
    Drain();
    EXPECT_EQ(slots[2], 100 + kGetGain);
    EXPECT_EQ(slots[0], 100 + kGetGain);
    EXPECT_EQ(slots[1], ERR_CANCELLED);
}

// One request executing (held), two queued behind it.
class QueuedRequestsTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        Connect();
        Hold(kStartAcquisition);
        executing = QuorAsyncStartAcquisition(&executingSlot, 0);
        AwaitHeld();
        first = QuorAsyncGetGain(&firstSlot);
        second = QuorAsyncGetLiveTime(&secondSlot);
    }
    int executing = 0, first = 0, second = 0;
    int executingSlot = kUntouched, firstSlot = kUntouched, secondSlot = kUntouched;
};

TEST_F(QueuedRequestsTest, WaitOnQueuedExecutingAndFinished) {
    auto onQueued = std::async(std::launch::async, [&] { return QuorWait(second); });
    auto onExecuting = std::async(std::launch::async, [&] { return QuorWait(executing); });
    ASSERT_TRUE(Eventually([&] { return WaitersOnCurrent(1) && WaitersOn(second) == 1; }));
    EXPECT_EQ(onExecuting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    Release();
    EXPECT_EQ(onExecuting.get(), 100 + kStartAcquisition);
    EXPECT_EQ(onQueued.get(), 100 + kGetLiveTime);
    EXPECT_EQ(secondSlot, 100 + kGetLiveTime);
    EXPECT_EQ(QuorWait(second), ERR_NO_SUCH_REQUEST);  // finished
    EXPECT_EQ(QuorWait(first), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(firstSlot, 100 + kGetGain);
    EXPECT_EQ(QuorWait(12345), ERR_NO_SUCH_REQUEST);  // never existed
}

TEST_F(QueuedRequestsTest, CancelQueuedNotExecuting) {
    auto waiter = std::async(std::launch::async, [&] { return QuorWait(first); });
    ASSERT_TRUE(Eventually([&] { return WaitersOn(first) == 1; }));
    EXPECT_EQ(QuorCancel(first), 0);
    EXPECT_EQ(waiter.get(), ERR_CANCELLED);
    EXPECT_EQ(firstSlot, ERR_CANCELLED);
    EXPECT_EQ(QuorCancel(first), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorCancel(executing), ERR_NO_SUCH_REQUEST);
    Release();
    Drain();
    EXPECT_EQ(secondSlot, 100 + kGetLiveTime);
    EXPECT_EQ(executingSlot, 100 + kStartAcquisition);
}

TEST_F(QueuedRequestsTest, NegativeNumbersMeanTheOldestQueued) {
    EXPECT_EQ(QuorCancel(-1), 0);
    EXPECT_EQ(firstSlot, ERR_CANCELLED);
    auto waiter = std::async(std::launch::async, [] { return QuorWait(-1); });
    ASSERT_TRUE(Eventually([&] { return WaitersOn(second) == 1; }));
    Release();
    EXPECT_EQ(waiter.get(), 100 + kGetLiveTime);
    // The queue is empty now; -1 never means the executing request.
    Hold(kClearData);
    QuorAsyncClearData(&firstSlot);
    AwaitHeld(2);
    EXPECT_EQ(QuorWait(-1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorCancel(-1), ERR_NO_SUCH_REQUEST);
    Release();
}

TEST_F(QueuedRequestsTest, CancelledSynchronousCallReturnsCancelled) {
    auto call = std::async(std::launch::async, [] { return QuorGetGain(); });
    ASSERT_TRUE(Eventually([&] { return QueueLength() == 3; }));
    int number = static_cast<int>(LastNumber());
    EXPECT_EQ(QuorCancel(number), 0);
    EXPECT_EQ(call.get(), ERR_CANCELLED);
}

// The result lives in the request, so every waiter gets it however late it
// wakes; the last waiter frees the request (the fixture counts frees).
TEST_F(QueuedRequestsTest, SeveralWaitersOnOneRequest) {
    auto a = std::async(std::launch::async, [&] { return QuorWait(first); });
    auto b = std::async(std::launch::async, [&] { return QuorWait(first); });
    ASSERT_TRUE(Eventually([&] { return WaitersOn(first) == 2; }));
    // A synchronous call, executing, with a QuorWait on it as well.
    Hold(kClearTime);
    auto sync = std::async(std::launch::async, [] { return QuorClearTime(); });
    Release();
    ASSERT_TRUE(Eventually([&] { return CurrentNumber(kClearTime) >= 0; }));
    const int clearTime = CurrentNumber(kClearTime);
    auto late = std::async(std::launch::async, [&] { return QuorWait(clearTime); });
    ASSERT_TRUE(Eventually([&] { return WaitersOnCurrent(2); }));
    Release();
    EXPECT_EQ(a.get(), 100 + kGetGain);
    EXPECT_EQ(b.get(), 100 + kGetGain);
    EXPECT_EQ(sync.get(), 100 + kClearTime);
    EXPECT_EQ(late.get(), 100 + kClearTime);
}

// A synchronous caller waits on its thread's own event, kept for its next
// calls, and is released only after every other waiter on its request: no
// signal meant for them is left for its next call to take, so each call
// returns its own request's result.
TEST_F(RequestsTest, SynchronousCallsWithOtherWaitersEachGetTheirOwnResult) {
    Connect();
    Hold(kClearTime);
    constexpr int kCalls = 3;
    auto caller = std::async(std::launch::async, [] {
        std::vector<int> results;
        for (int i = 0; i < kCalls; ++i) results.push_back(QuorClearTime());
        return results;
    });
    for (int call = 1; call <= kCalls; ++call) {
        AwaitHeld(call);
        const int number = CurrentNumber(kClearTime);
        std::vector<std::future<int>> others;
        for (int i = 0; i < 2; ++i)
            others.push_back(std::async(std::launch::async, [number] { return QuorWait(number); }));
        ASSERT_TRUE(Eventually([&] { return WaitersOnCurrent(3); }));
        Release();
        for (auto& other : others) EXPECT_EQ(other.get(), 100 + kClearTime);
    }
    EXPECT_EQ(caller.get(), std::vector<int>(kCalls, 100 + kClearTime));
}

TEST_F(QueuedRequestsTest, WaitOnAnInternalRequestGetsItsResult) {
    Request* keepAlive = NewInternalRequest(kKeepAlive);
    const int number = SubmitRequest(keepAlive);
    ASSERT_GT(number, 0);
    auto waiter = std::async(std::launch::async, [&] { return QuorWait(number); });
    ASSERT_TRUE(Eventually([&] { return WaitersOn(number) == 1; }));
    Release();
    EXPECT_EQ(waiter.get(), 100 + kKeepAlive);
}

TEST_F(QueuedRequestsTest, DisconnectCancelsTheCallsBehindIt) {
    int disconnectSlot = kUntouched;
    const int disconnect = QuorAsyncDisconnect(&disconnectSlot);
    auto onDisconnect = std::async(std::launch::async, [&] { return QuorWait(disconnect); });
    auto sync1 = std::async(std::launch::async, [] { return QuorGetRealTime(); });
    auto sync2 = std::async(std::launch::async, [] { return QuorSelectLiveTimer(); });
    ASSERT_TRUE(Eventually([&] { return QueueLength() == 5 && WaitersOn(disconnect) == 1; }));
    Release();
    EXPECT_EQ(sync1.get(), ERR_CANCELLED);
    EXPECT_EQ(sync2.get(), ERR_CANCELLED);
    EXPECT_EQ(onDisconnect.get(), 100 + kDisconnect);
    EXPECT_EQ(disconnectSlot, 100 + kDisconnect);
    EXPECT_EQ(QuorWait(-1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(firstSlot, 100 + kGetGain);
    EXPECT_EQ(secondSlot, 100 + kGetLiveTime);
    EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
}

TEST_F(QueuedRequestsTest, UnknownAndNopKinds) {
    Request* unknown = NewInternalRequest(kNop);
    unknown->kind = static_cast<RequestKind>(99);
    const int unknownNumber = SubmitRequest(unknown);
    Request* negative = NewInternalRequest(kNop);
    negative->kind = static_cast<RequestKind>(-3);
    const int negativeNumber = SubmitRequest(negative);
    const int nopNumber = SubmitRequest(NewInternalRequest(kNop));
    auto w1 = std::async(std::launch::async, [&] { return QuorWait(unknownNumber); });
    auto w2 = std::async(std::launch::async, [&] { return QuorWait(negativeNumber); });
    auto w3 = std::async(std::launch::async, [&] { return QuorWait(nopNumber); });
    ASSERT_TRUE(Eventually([&] {
        return WaitersOn(unknownNumber) == 1 && WaitersOn(negativeNumber) == 1 && WaitersOn(nopNumber) == 1;
    }));
    Release();
    EXPECT_EQ(w1.get(), ERR_UNKNOWN_REQUEST);
    EXPECT_EQ(w2.get(), ERR_UNKNOWN_REQUEST);
    EXPECT_EQ(w3.get(), 0);
}

TEST_F(RequestsTest, NoMemoryForTheRequest) {
    Connect();
    const std::uint32_t before = LastNumber();
    int slot = kUntouched;
    Counts().failAllocations.store(2);
    EXPECT_EQ(QuorAsyncGetGain(&slot), ERR_NO_RESOURCES);
    EXPECT_EQ(QuorGetGain(), ERR_NO_RESOURCES);
    EXPECT_EQ(slot, kUntouched);
    EXPECT_EQ(LastNumber(), before);
    EXPECT_EQ(QuorGetGain(), 100 + kGetGain);
}

TEST_F(RequestsTest, NoCompletionEvent) {
    Connect();
    const std::uint32_t before = LastNumber();
    // A thread makes the event its synchronous calls wait on at its first one.
    TheScript().failEvents.store(1);
    EXPECT_EQ(std::async(std::launch::async, [] { return QuorGetGain(); }).get(), ERR_NO_RESOURCES);
    EXPECT_EQ(LastNumber(), before);  // nothing was queued
    Hold(kStartAcquisition);
    int slot = kUntouched;
    const int number = QuorAsyncStartAcquisition(&slot, 0);
    AwaitHeld();
    TheScript().failEvents.store(1);
    EXPECT_EQ(QuorWait(number), ERR_NO_RESOURCES);
    auto waiter = std::async(std::launch::async, [&] { return QuorWait(number); });
    ASSERT_TRUE(Eventually([&] { return WaitersOnCurrent(1); }));  // the next wait works
    Release();
    EXPECT_EQ(waiter.get(), 100 + kStartAcquisition);
    EXPECT_EQ(slot, 100 + kStartAcquisition);
}

TEST_F(RequestsTest, AFullQueueRefusesMore) {
    Connect();
    Hold(kStartAcquisition);
    int held = 0;
    QuorAsyncStartAcquisition(&held, 0);
    AwaitHeld();
    std::vector<int> slots(kQueueCapacity, kUntouched);
    for (int& slot : slots) ASSERT_GT(QuorAsyncGetGain(&slot), 0);
    const std::uint32_t last = LastNumber();
    int refused = kUntouched;
    EXPECT_EQ(QuorAsyncGetGain(&refused), ERR_QUEUE_FULL);
    EXPECT_EQ(QuorGetGain(), ERR_QUEUE_FULL);
    EXPECT_EQ(refused, kUntouched);
    EXPECT_EQ(LastNumber(), last);
    Request* shutdown = NewInternalRequest(kShutdown);  // a stop still gets through
    EXPECT_EQ(SubmitRequest(shutdown), static_cast<int>(last) + 1);
    MutexLock(gEngine.requestQueue.lock);
    EXPECT_TRUE(SemaphoreTryWait(gEngine.requestQueue.itemCount));  // taken back out by hand
    gEngine.requestQueue.last = shutdown->prev;
    gEngine.requestQueue.last->next = nullptr;
    gEngine.requestQueue.length -= 1;
    MutexUnlock(gEngine.requestQueue.lock);
    FinishRequest(shutdown);
    OpenRun(gEngine.workerRun);  // which the shutdown had closed
    EXPECT_EQ(QuorCancel(-1), 0);
    EXPECT_GT(QuorAsyncGetGain(&refused), 0);  // room for one again
    FlushQueue();
    EXPECT_EQ(slots[0], ERR_CANCELLED);
    EXPECT_EQ(slots.back(), ERR_CANCELLED);
    EXPECT_EQ(refused, ERR_CANCELLED);
    Release();
    EXPECT_EQ(QuorGetGain(), 100 + kGetGain);
}

// Before the first start and after a stop, waits and cancels find nothing.
TEST_F(RequestsTest, WaitAndCancelWithoutAnEngine) {
    EXPECT_EQ(QuorWait(1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorWait(-1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorCancel(1), ERR_NO_SUCH_REQUEST);
    Connect();
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_EQ(QuorWait(1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorCancel(-1), ERR_NO_SUCH_REQUEST);
}

// A cancel that runs after the worker has claimed a count but before it
// takes the lock: the cancel neither blocks nor leaves a spare count, and
// the worker drops its claim instead of taking a request without one.
TEST(RequestQueue, CancelBetweenTheWorkersClaimAndItsLock) {
    gLink.linkOpen.store(1);
    gEngine.engineRunning.store(1);  // pretended: no thread runs
    OpenRun(1);
    int firstSlot = kUntouched, secondSlot = kUntouched;
    const int first = SubmitRequest(NewRequest(kGetGain, &firstSlot));
    SemaphoreWait(gEngine.requestQueue.itemCount);  // the worker's first step
    EXPECT_EQ(CancelRequest(first), 0);
    EXPECT_EQ(firstSlot, ERR_CANCELLED);
    const int second = SubmitRequest(NewRequest(kGetGain, &secondSlot));
    MutexLock(gEngine.requestQueue.lock);  // the worker's second step finds its claim unbacked
    EXPECT_EQ(gEngine.requestQueue.unbackedClaims, 1);
    gEngine.requestQueue.unbackedClaims -= 1;
    MutexUnlock(gEngine.requestQueue.lock);
    Request* popped = PopWait(1);
    EXPECT_EQ(popped->id, static_cast<std::uint32_t>(second));
    EXPECT_FALSE(SemaphoreTryWait(gEngine.requestQueue.itemCount));  // no count left over
    CompleteRequest(popped, 7);
    EXPECT_EQ(secondSlot, 7);
    gEngine.engineRunning.store(0);
}

}  // namespace
}  // namespace quor::testing
