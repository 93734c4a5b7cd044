// Start and stop of the engine, the worker's priority, and the catch-all
// around commands.
#include <signal.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <future>
#include <stdexcept>

#include "quordll.h"
#include "support/engine_fixture.h"

namespace quor::testing {
namespace {

using EngineLifecycleTest = EngineTest;

TEST_F(EngineLifecycleTest, TerminateWithoutAnEngineDoesNothing) {
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_EQ(TheScript().threadStarts.load(), 0);
    EXPECT_EQ(Counts().allocated.load(), 0);
}

TEST_F(EngineLifecycleTest, RestartAfterTerminate) {
    Connect();
    gLink.deviceType.store(2);
    const ThreadRef firstWorker = gEngine.workerThread.load();
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_EQ(gEngine.engineRunning.load(), 0);
    EXPECT_EQ(gLink.linkOpen.load(), 0);
    EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
    EXPECT_EQ(QuorGetDeviceType(), 2);  // kept across the stop
    EXPECT_EQ(QuorPowerUp(3), 100 + kPowerUp);
    EXPECT_NE(gEngine.workerThread.load(), firstWorker);
    EXPECT_EQ(TheScript().threadStarts.load(), 4);
    EXPECT_EQ(QuorGetGain(), 100 + kGetGain);
}

// The queued call is flushed; the executing one returns its own result;
// the watchdog ends within a tick or so.
TEST_F(EngineLifecycleTest, TerminateFlushesTheQueue) {
    Connect();
    Hold(kStartAcquisition);
    auto executing = std::async(std::launch::async, [] { return QuorStartAcquisition(0); });
    AwaitHeld();
    auto queued = std::async(std::launch::async, [] { return QuorGetGain(); });
    ASSERT_TRUE(Eventually([&] { return QueueLength() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    auto terminate = std::async(std::launch::async, [] { return QuorTerminateCom(); });
    EXPECT_EQ(queued.get(), ERR_CANCELLED);
    Release();
    EXPECT_EQ(executing.get(), 100 + kStartAcquisition);
    EXPECT_EQ(terminate.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(gEngine.workerAlive.load(), 0);
    EXPECT_EQ(gEngine.watchdogAlive.load(), 0);
}

// Many first calls at once: one worker, one watchdog.
TEST_F(EngineLifecycleTest, SimultaneousFirstCallsStartOneEngine) {
    constexpr int kCallers = 8;
    std::vector<std::future<int>> calls;
    std::atomic<int> ready{0};
    for (int i = 0; i < kCallers; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            ready.fetch_add(1);
            while (ready.load() < kCallers) std::this_thread::yield();
            return i % 2 == 0 ? QuorPowerUp(1) : QuorConnect(1, 9600, 0);
        }));
    }
    // A power-up or connect that finds the link open cancels those queued behind it.
    for (auto& call : calls) {
        const int result = call.get();
        EXPECT_TRUE(result > 100 || result == ERR_CANCELLED) << result;
    }
    EXPECT_EQ(TheScript().threadStarts.load(), 2);
}

TEST_F(EngineLifecycleTest, WorkerThatCannotStart) {
    TheScript().failThreadStart.store(0);
    int slot = 0x5EED;
    EXPECT_EQ(QuorAsyncPowerUp(&slot, 1), ERR_THREAD_START);
    EXPECT_EQ(slot, 0x5EED);
    EXPECT_EQ(gEngine.engineRunning.load(), 0);
    EXPECT_EQ(QuorPowerUp(1), 100 + kPowerUp);  // the next start works
}

// The worker waits for a watchdog that never ran: its exit is signalled
// for it, so the failure is reported at once, not after two time limits.
TEST_F(EngineLifecycleTest, WatchdogThatCannotStart) {
    TheScript().failThreadStart.store(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QuorConnect(1, 9600, 0), ERR_THREAD_START);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(gEngine.engineRunning.load(), 0);
    EXPECT_EQ(gEngine.workerAlive.load(), 0);
    EXPECT_EQ(QuorConnect(1, 9600, 0), 100 + kConnect);
}

// After the stop's time limit the stuck worker keeps what it uses; it
// still completes its request, ends, and a new engine can then start.
TEST_F(EngineLifecycleTest, TerminateTimeoutLeavesTheWorkerWhatItUses) {
    Connect();
    Hold(kGetData);
    static unsigned int buffer[4];
    auto stuck = std::async(std::launch::async, [] { return QuorGetData(buffer, 0, 4); });
    AwaitHeld();
    int queuedSlot = 0x5EED;
    QuorAsyncGetGain(&queuedSlot);
    EXPECT_EQ(QuorTerminateCom(), ERR_TERMINATE_TIMEOUT);
    EXPECT_EQ(queuedSlot, ERR_CANCELLED);
    EXPECT_EQ(gEngine.engineRunning.load(), 0);
    EXPECT_EQ(QuorPowerUp(1), ERR_THREAD_START);  // the old worker still runs
    Release();
    EXPECT_EQ(stuck.get(), 100 + kGetData);
    ASSERT_TRUE(Eventually([] { return gEngine.workerAlive.load() == 0; }));
    EXPECT_EQ(QuorPowerUp(1), 100 + kPowerUp);
}

// Two stops at once while a command that no stop can abort runs on: both
// report the time-out, since the worker is still there; a stop after it has
// ended reports 0.
TEST_F(EngineLifecycleTest, ConcurrentStopsReportTheTruth) {
    Connect();
    Hold(kGetData);
    static unsigned int buffer[4];
    auto stuck = std::async(std::launch::async, [] { return QuorGetData(buffer, 0, 4); });
    AwaitHeld();
    auto first = std::async(std::launch::async, [] { return QuorTerminateCom(); });
    auto second = std::async(std::launch::async, [] { return QuorTerminateCom(); });
    EXPECT_EQ(first.get(), ERR_TERMINATE_TIMEOUT);
    EXPECT_EQ(second.get(), ERR_TERMINATE_TIMEOUT);
    Release();
    EXPECT_EQ(stuck.get(), 100 + kGetData);
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_EQ(QuorPowerUp(1), 100 + kPowerUp);
}

// A command that flushes the queue while the stop's shutdown request waits
// behind it (as a disconnect's flush can), and a cancel of the oldest
// request, still leave the worker to end: neither removes the shutdown.
int FlushingDisconnect(const Request& request) {
    const int result = ScriptedCommand(request);
    if (request.kind == kDisconnect) FlushQueue();
    return result;
}

TEST_F(EngineLifecycleTest, ShutdownRequestIsNeverFlushedOrCancelled) {
    gEngineHooks.runCommand = FlushingDisconnect;
    Connect();
    Hold(kDisconnect);
    int disconnectSlot = 0;
    QuorAsyncDisconnect(&disconnectSlot);
    AwaitHeld();
    auto terminate = std::async(std::launch::async, [] { return QuorTerminateCom(); });
    ASSERT_TRUE(Eventually([&] { return QueueLength() == 1; }));
    EXPECT_EQ(QuorCancel(-1), ERR_NO_SUCH_REQUEST);
    Release();
    EXPECT_EQ(terminate.get(), 0);
    EXPECT_EQ(disconnectSlot, 100 + kDisconnect);
}

#ifndef _WIN32
// Runs until the stop has begun (it flushes the queue first), however late
// the program gets to its exit on a busy machine.
int CommandHeldUntilTheStop(const Request& request) {
    if (request.kind == kStartAcquisition) {
        while (gEngine.stopWatchdog.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ScriptedCommand(request);
}

int gQueuedAtExit = 0x5EED;

// The program ends while a command runs and another request waits: the stop
// registered at the first start runs before the handlers registered before
// it, cancels the waiting request and closes the link.
TEST_F(EngineLifecycleTest, ExitStopsARunningEngine) {
    EXPECT_EXIT(
        {
            // 42 when both hold; 1: the request was not cancelled, 2: the link stayed open.
            std::atexit([] {
                _exit(gQueuedAtExit != ERR_CANCELLED ? 1 : gLink.linkOpen.load() != 0 ? 2 : 42);
            });
            gEngineHooks.runCommand = CommandHeldUntilTheStop;
            QuorConnect(1, 9600, 0);
            int executing = 0;
            QuorAsyncStartAcquisition(&executing, 0);
            QuorAsyncGetGain(&gQueuedAtExit);
            std::exit(0);
        },
        ::testing::ExitedWithCode(42), "");
}
#endif

#ifdef _WIN32
bool CanRaisePriority() { return true; }  // within its priority class, any process may
#else
bool CanRaisePriority() {
    const int tid = OwnThreadId();
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, tid);
    if (setpriority(PRIO_PROCESS, tid, before - 1) != 0) return false;
    setpriority(PRIO_PROCESS, tid, before);
    return true;
}
#endif

using PriorityTest = EngineTest;

TEST_F(PriorityTest, WorkerStartsIdleByDefault) {
    Connect();
    EXPECT_EQ(ThreadGetPriority(gEngine.workerThread.load()), -15);
    EXPECT_EQ(ThreadGetPriority(gEngine.watchdogThread.load()), CanRaisePriority() ? 15 : 0);
}

TEST_F(PriorityTest, IndexSetBeforeTheStartIsApplied) {
    EXPECT_EQ(QuorSetPriority(3), 0);
    Connect();
    EXPECT_EQ(ThreadGetPriority(gEngine.workerThread.load()), 0);
}

TEST_F(PriorityTest, IndexChangesTheRunningWorker) {
    if (!CanRaisePriority()) GTEST_SKIP() << "the system refuses higher priorities here";
    Connect();
    const int expected[] = {-15, -2, -1, 0, 1, 2, 15};
    for (int index = 6; index >= 0; --index) {
        EXPECT_EQ(QuorSetPriority(index), 0);
        EXPECT_EQ(ThreadGetPriority(gEngine.workerThread.load()), expected[index]) << index;
        EXPECT_EQ(gEngine.priorityIndex.load(), index);
    }
    EXPECT_EQ(ApplyPriorityIndex(6), 0);  // applied, not stored
    EXPECT_EQ(ThreadGetPriority(gEngine.workerThread.load()), 15);
    EXPECT_EQ(gEngine.priorityIndex.load(), 0);
}

TEST_F(PriorityTest, IndexOutsideTheTableChangesNothing) {
    Connect();
    EXPECT_EQ(QuorSetPriority(2), 0);
    for (int index : {7, -1, 100}) {
        EXPECT_EQ(QuorSetPriority(index), ERR_PRIORITY) << index;
        EXPECT_EQ(ApplyPriorityIndex(index), ERR_PRIORITY) << index;
    }
    EXPECT_EQ(gEngine.priorityIndex.load(), 2);
    EXPECT_EQ(ThreadGetPriority(gEngine.workerThread.load()), -1);
}

// A page that faults on every access.
#ifdef _WIN32
void* InaccessiblePage() { return VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS); }
void FreePage(void* page) { VirtualFree(page, 0, MEM_RELEASE); }
#else
void* InaccessiblePage() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : page;
}
void FreePage(void* page) { munmap(page, 4096); }
#endif

int FaultingCommand(const Request& request) {
    if (request.kind == kGetStatus) {
        *request.params.status = StatusRecord{};
        return 0;
    }
    if (request.kind == kGetFlags) throw std::runtime_error("command failed");
    if (request.kind == kGetGain) throw 42;
    return ScriptedCommand(request);
}

using CatchAllTest = EngineTest;

TEST_F(CatchAllTest, FaultsAndExceptionsEndOnlyTheirRequest) {
    gEngineHooks.runCommand = FaultingCommand;
    Connect();
    auto* invalid = static_cast<StatusRecord*>(InaccessiblePage());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(QuorGetStatus(invalid), ERR_EXCEPTION);
    EXPECT_EQ(QuorGetLiveTime(), 100 + kGetLiveTime);
    StatusRecord valid;
    EXPECT_EQ(QuorGetStatus(&valid), 0);
    unsigned char flags = 0;
    EXPECT_EQ(QuorGetFlags(&flags), ERR_EXCEPTION);
    EXPECT_EQ(QuorGetGain(), ERR_EXCEPTION);
    EXPECT_EQ(QuorGetStatus(invalid), ERR_EXCEPTION);  // and again
    EXPECT_EQ(QuorGetRealTime(), 100 + kGetRealTime);
    FreePage(invalid);
}

// A fault on any other thread is not the engine's to swallow.
TEST_F(CatchAllTest, FaultsElsewhereStillEndTheProcess) {
    gEngineHooks.runCommand = FaultingCommand;
    Connect();
    auto* invalid = static_cast<StatusRecord*>(InaccessiblePage());
    ASSERT_EQ(QuorGetStatus(invalid), ERR_EXCEPTION);  // the handler is in place
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread other(
                [&] { *static_cast<volatile unsigned char*>(static_cast<void*>(invalid)) = 1; });
            other.join();
        },
        "");
}

}  // namespace
}  // namespace quor::testing
