// A scripted stand-in for the device commands, so that the engine can be
// driven without an analyser: commands return 100 + kind unless told
// otherwise, a chosen kind can be held until released, and every request
// allocation and free is counted.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "link/link_state.h"
#include "support/request_counts.h"

namespace quor::testing {

struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    int heldKind = -1;  // requests of this kind wait in the command until released
    int entered = 0;    // held requests that have entered the command so far
    int released = 0;   // the first `released` of them may go on
    bool releaseAll = false;
    std::vector<int> ranKinds;
    std::vector<OperationParams> ranParams;
    std::atomic<int> keepAlives{0};
    std::atomic<int> failEvents{0};  // the next N event creations fail
    std::atomic<int> threadStarts{0};
    std::atomic<int> failThreadStart{-1};  // the start with this index (0 worker, 1 watchdog) fails
};

inline Script& TheScript() {
    static Script* script = new Script;  // outlives every thread of the engine
    return *script;
}

inline int ScriptedCommand(const Request& request) {
    Script& s = TheScript();
    if (request.kind == kPowerUp || request.kind == kConnect) gLink.linkOpen.store(1);
    if (request.kind == kKeepAlive) s.keepAlives.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.ranKinds.push_back(request.kind);
        s.ranParams.push_back(request.params);
        if (request.kind == s.heldKind) {
            const int ticket = ++s.entered;
            s.changed.notify_all();
            s.changed.wait(lock, [&] { return s.releaseAll || s.released >= ticket; });
        }
    }
    if (request.kind == kDisconnect) gLink.linkOpen.store(0);
    return 100 + request.kind;
}

inline PlatformEvent* FailingEventCreate(bool manualReset) {
    Script& s = TheScript();
    if (s.failEvents.load() > 0) {
        s.failEvents.fetch_sub(1);
        return nullptr;
    }
    return EventCreate(manualReset);
}

inline bool CountedThreadStart(void (*body)(), ThreadRef* started) {
    Script& s = TheScript();
    if (s.threadStarts.fetch_add(1) == s.failThreadStart.load()) return false;
    return ThreadStart(body, started);
}

#ifdef _WIN32
inline int OwnThreadId() { return static_cast<int>(GetCurrentThreadId()); }
#else
inline int OwnThreadId() { return static_cast<int>(syscall(SYS_gettid)); }
#endif

// Waits up to about five seconds for a condition that another thread makes true.
template <typename Condition>
bool Eventually(Condition condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gEngineHooks.runCommand = ScriptedCommand;
        gEngineHooks.allocateRequest = CountedAllocate;
        gEngineHooks.freeRequest = CountedFree;
        gEngineHooks.createEvent = FailingEventCreate;
        gEngineHooks.startThread = CountedThreadStart;
        gLink.blockMode.store(1);  // no keep-alives unless a test wants them
    }

    void TearDown() override {
        ReleaseAll();
        EXPECT_EQ(StopEngine(), 0);
        EXPECT_EQ(Counts().allocated.load(), Counts().freed.load()) << "requests leaked or freed twice";
    }

    // Returns once everything queued before it has ended: a synchronous
    // no-op request behind them.
    static void Drain() { ASSERT_EQ(SubmitRequest(NewRequest(kNop, nullptr)), 0); }

    // The engine running with the link open, as after a connect.
    void Connect() { ASSERT_EQ(QuorConnect(1, 9600, 0), 100 + kConnect); }

    void Hold(int kind) {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        TheScript().heldKind = kind;
    }

    // Blocks until `count` held requests have entered their command.
    void AwaitHeld(int count = 1) {
        Script& s = TheScript();
        std::unique_lock<std::mutex> lock(s.mutex);
        ASSERT_TRUE(s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.entered >= count; }));
    }

    // Lets the held requests that have entered go on; later ones are held.
    void Release() {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        TheScript().released = TheScript().entered;
        TheScript().changed.notify_all();
    }

    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        TheScript().releaseAll = true;
        TheScript().changed.notify_all();
    }

    static int QueueLength() {
        MutexLock(gEngine.requestQueue.lock);
        const int length = gEngine.requestQueue.length;
        MutexUnlock(gEngine.requestQueue.lock);
        return length;
    }

    // Registered waiters of the queued request with that number, or -1.
    static int WaitersOn(int number) {
        MutexLock(gEngine.requestQueue.lock);
        int waiters = -1;
        for (Request* r = gEngine.requestQueue.first; r != nullptr; r = r->next) {
            if (r->id == static_cast<std::uint32_t>(number)) waiters = r->waiters;
        }
        MutexUnlock(gEngine.requestQueue.lock);
        return waiters;
    }

    // The executing request is read under both locks: the queue's orders
    // what was written while it was queued, completionLock keeps it from
    // being freed meanwhile. (The engine itself never holds both.)
    template <typename Read>
    static auto ReadCurrent(Read read) {
        MutexLock(gEngine.requestQueue.lock);
        LockEnter(gEngine.completionLock);
        const auto value = read(gEngine.currentRequest.load());
        LockLeave(gEngine.completionLock);
        MutexUnlock(gEngine.requestQueue.lock);
        return value;
    }

    // The number of the executing request if it is of that kind, or -1.
    static int CurrentNumber(RequestKind kind) {
        return ReadCurrent(
            [&](Request* r) { return r != nullptr && r->kind == kind ? static_cast<int>(r->id) : -1; });
    }

    static bool WaitersOnCurrent(int count) {
        return ReadCurrent([&](Request* r) { return r != nullptr && r->waiters >= count; });
    }

    static std::uint32_t LastNumber() {
        MutexLock(gEngine.requestQueue.lock);
        const std::uint32_t last = gEngine.requestQueue.lastId;
        MutexUnlock(gEngine.requestQueue.lock);
        return last;
    }
};

}  // namespace quor::testing
