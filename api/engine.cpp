// The engine's state, its start and stop, the worker's priority, and what
// happens when the library is loaded and unloaded.
#include "api/engine.h"

#include <cassert>
#include <new>

#include "commands/commands.h"
#include "link/port.h"
#include "link/trace_file.h"
#include "platform/library.h"

namespace quor {

EngineState gEngine;

namespace {

Request* AllocateRequest() { return new (std::nothrow) Request; }
void DeleteRequest(Request* request) { delete request; }
int RunRequestCommand(const Request& request) { return RunCommand(request.kind, request.params); }

thread_local bool tHoldsStartLock = false;

bool AwaitLastWorker(int timeoutMs);

// What was made at load, given back at unload once no thread of ours runs.
void ReleaseLoadTimeObjects() {
    SemaphoreClose(gEngine.requestQueue.itemCount);
    MutexClose(gEngine.requestQueue.lock);
    LockDelete(gEngine.completionLock);
    LockDelete(gEngine.startLock);
    gEngine.requestQueue.itemCount = nullptr;
    gEngine.requestQueue.lock = nullptr;
    gEngine.completionLock = nullptr;
    gEngine.startLock = nullptr;
}

// An unload cannot be called off once it has begun: when the worker
// outlives the stop, the unload waits for it rather than unmap the code it
// runs. A library pinned by an earlier stop is unloaded only with the
// process, which ends whatever still runs.
void StopAtUnload() {
    if (gEngine.startLock == nullptr) return;
    if (StopEngine() != 0 && !gEngine.pinned.load()) AwaitLastWorker(-1);
}

// Only once no thread of ours runs: the fault handlers are the process's
// again, the trace file is closed, and nothing made at load is left behind.
void ReleaseAtUnload() {
    if (gEngine.startLock == nullptr || gEngine.workerThread.load() != 0) return;
    ReleaseFaultGuard();
    StartTraceFile(nullptr);
    ReleaseLoadTimeObjects();
}

void StopAtExit() {
    if (gEngine.startLock != nullptr) StopEngine();
}

// When the whole process ends, the system has ended our threads already.
void MarkAbandoned() { gEngine.engineRunning.store(0, std::memory_order_relaxed); }

void MakeLoadTimeObjects() {
    BuildRequestQueue(gEngine.requestQueue);
    gEngine.completionLock = LockCreate();
    gEngine.startLock = LockCreate();
}

// The child of a fork has only the thread that forked: no worker, no
// watchdog, and no link, since the port is the parent's. It starts as after
// load, its first power-up or connect starting an engine of its own. What
// the parent's threads held (locks, queued requests) is left as it was.
void ForgetParentEngine() {
    gEngine.engineRunning.store(0, std::memory_order_relaxed);
    gEngine.stopWatchdog.store(0, std::memory_order_relaxed);
    gEngine.workerAlive.store(0, std::memory_order_relaxed);
    gEngine.watchdogAlive.store(0, std::memory_order_relaxed);
    gEngine.workerThread.store(0, std::memory_order_relaxed);
    gEngine.watchdogThread.store(0, std::memory_order_relaxed);
    gEngine.watchdogExited.store(nullptr, std::memory_order_relaxed);
    gEngine.currentRequest.store(nullptr, std::memory_order_relaxed);
    gEngine.acceptingRun.store(0, std::memory_order_relaxed);
    MakeLoadTimeObjects();
    ForgetLink();
}

// At load: the queue, and the two locks, made here and deleted only at
// unload, so that they can be used before the first start, after a stop,
// and by a worker that outlived a stop's time limit; then the library hooks.
struct LoadTimeSetup {
    LoadTimeSetup() {
        MakeLoadTimeObjects();
        SetLibraryHooks({StopAtUnload, StopAtExit, ReleaseAtUnload, MarkAbandoned, ForgetParentEngine});
    }
};
LoadTimeSetup gLoadTimeSetup;

ExitSignal* NewExitSignal() {
    PlatformEvent* event = gEngineHooks.createEvent(true);
    if (event == nullptr) return nullptr;
    auto* signal = new (std::nothrow) ExitSignal{event, {2}};
    if (signal == nullptr) EventClose(event);
    return signal;
}

int StartWatchdog() {
    gEngine.watchdogAlive.store(1, std::memory_order_relaxed);
    ThreadRef watchdog = 0;
    if (!gEngineHooks.startThread(WatchdogMain, &watchdog)) {
        gEngine.watchdogAlive.store(0, std::memory_order_relaxed);
        gEngine.watchdogThread.store(0, std::memory_order_relaxed);
        return ERR_THREAD_START;
    }
    gEngine.watchdogThread.store(watchdog, std::memory_order_relaxed);
    gEngineHooks.setThreadPriority(watchdog, kPriorityTimeCritical);
    return 0;
}

int StopEngineLocked() QUOR_REQUIRES(gEngine.startLock);

}  // namespace

constexpr EngineHooks kDefaultHooks{RunRequestCommand, ThreadStart,   EventCreate,
                                    AllocateRequest,   DeleteRequest, ThreadSetPriority};
EngineHooks gEngineHooks = kDefaultHooks;
EngineHooks DefaultEngineHooks() { return kDefaultHooks; }

StartLockHold::StartLockHold() : Holding(gEngine.startLock, tHoldsStartLock) {}

void SignalExit(ExitSignal* signal) {
    EventSignal(signal->event);
    ReleaseExitSignal(signal);
}

WaitResult AwaitExit(ExitSignal* signal, int timeoutMs) {
    const WaitResult waited = EventWait(signal->event, timeoutMs);
    ReleaseExitSignal(signal);
    return waited;
}

void ReleaseExitSignal(ExitSignal* signal) {
    if (signal->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    EventClose(signal->event);
    delete signal;
}

int StartEngine() {
    assert(tHoldsStartLock);
    // A thread of the last engine that outlived its stop still runs.
    if (gEngine.workerAlive.load() != 0 || gEngine.watchdogAlive.load() != 0) return ERR_THREAD_START;
    if (!AwaitLastWorker(kStopWaitMillis)) return ERR_THREAD_START;
    gEngine.stopWatchdog.store(0, std::memory_order_relaxed);
    gEngine.lastRun = gEngine.lastRun + 1 != 0 ? gEngine.lastRun + 1 : 1;
    gEngine.workerRun = gEngine.lastRun;
    gEngine.workerAlive.store(1, std::memory_order_relaxed);
    ThreadRef worker = 0;
    if (!gEngineHooks.startThread(WorkerMain, &worker)) {
        gEngine.workerAlive.store(0, std::memory_order_relaxed);
        return ERR_THREAD_START;
    }
    gEngine.workerThread.store(worker, std::memory_order_relaxed);
    gEngine.engineRunning.store(1, std::memory_order_relaxed);
    OpenRun(gEngine.workerRun);
    // At exit the stop must come before the destructors of the objects
    // that exist now, which a running worker may still be using.
    RunUnloadingAtExit();
    gEngineHooks.setThreadPriority(worker,
                                   kPriorityTable[gEngine.priorityIndex.load(std::memory_order_relaxed)]);
    if (StartWatchdog() != 0) {
        StopEngineLocked();
        return ERR_THREAD_START;
    }
    return 0;
}

int StopEngine() {
    const StartLockHold held;
    return StopEngineLocked();
}

int TerminateEngine() {
    const int result = StopEngine();
    if (result == ERR_TERMINATE_TIMEOUT && !gEngine.pinned.load()) gEngine.pinned.store(PinLibrary());
    return result;
}

namespace {

// The shutdown request carries the worker's holds on both exit signals;
// StopEngine keeps the other hold on the worker's, and the watchdog takes
// the other hold on its own from gEngine.watchdogExited.
Request* MakeShutdownRequest() {
    Request* shutdown = NewInternalRequest(kShutdown);
    ExitSignal* workerExited = NewExitSignal();
    ExitSignal* watchdogExited = NewExitSignal();
    if (shutdown != nullptr && workerExited != nullptr && watchdogExited != nullptr) {
        shutdown->exitSignals.workerExited = workerExited;
        shutdown->exitSignals.watchdogExited = watchdogExited;
        return shutdown;
    }
    for (ExitSignal* signal : {workerExited, watchdogExited}) {
        if (signal == nullptr) continue;
        ReleaseExitSignal(signal);
        ReleaseExitSignal(signal);
    }
    if (shutdown != nullptr) FreeRequest(shutdown);
    return nullptr;
}

// A watchdog that never started cannot signal; its exit is signalled for it.
void PublishWatchdogSignal(ExitSignal* watchdogExited) {
    gEngine.watchdogExited.store(watchdogExited, std::memory_order_release);
    if (gEngine.watchdogAlive.load() != 0) return;
    ExitSignal* unclaimed = gEngine.watchdogExited.exchange(nullptr, std::memory_order_acq_rel);
    if (unclaimed != nullptr) SignalExit(unclaimed);
}

// True when the worker ended its work in time. Its own hold on the exit
// signal is released whatever happens. The shutdown request closes the run
// and asks the running command to stop; what is queued ahead of it is
// cancelled here.
bool AwaitWorker(Request* shutdown) {
    ExitSignal* workerExited = shutdown->exitSignals.workerExited;
    ExitSignal* watchdogExited = shutdown->exitSignals.watchdogExited;
    if (SubmitRequest(shutdown) < 0) {
        // Refused and freed: the worker will never take up its holds.
        ReleaseExitSignal(workerExited);
        ReleaseExitSignal(watchdogExited);
        ReleaseExitSignal(workerExited);
        return false;
    }
    FlushQueue();
    gEngine.stopWatchdog.store(1, std::memory_order_release);
    return AwaitExit(workerExited, kStopWaitMillis) != kWaitTimedOut;
}

// Past its exit signal the worker still runs a few instructions of ours:
// this waits for its very end, so that the library can be unloaded. A
// worker that has not ended stays recorded, for the next stop, start or
// unload to wait for.
bool AwaitLastWorker(int timeoutMs) {
    const ThreadRef worker = gEngine.workerThread.load(std::memory_order_relaxed);
    if (worker == 0) return true;
    if (!ThreadAwaitEnd(worker, timeoutMs)) return false;
    gEngine.workerThread.store(0, std::memory_order_relaxed);
    return true;
}

// A stop after one that ran out of time reports whether that worker has
// ended since.
int StopEngineLocked() {
    assert(tHoldsStartLock);
    if (gEngine.engineRunning.load(std::memory_order_relaxed) == 0) {
        return AwaitLastWorker(kStopWaitMillis) ? 0 : ERR_TERMINATE_TIMEOUT;
    }
    Request* shutdown = MakeShutdownRequest();
    if (shutdown == nullptr) return ERR_NO_RESOURCES;
    PublishWatchdogSignal(shutdown->exitSignals.watchdogExited);
    const bool ended = AwaitWorker(shutdown) && AwaitLastWorker(kStopWaitMillis);
    gEngine.stopWatchdog.store(1, std::memory_order_release);
    gEngine.engineRunning.store(0, std::memory_order_relaxed);
    FlushQueue();
    return ended ? 0 : ERR_TERMINATE_TIMEOUT;
}

}  // namespace

int SetPriorityIndex(int index) {
    const int applied = ApplyPriorityIndex(index);
    if (applied != 0) return applied;
    gEngine.priorityIndex.store(index, std::memory_order_relaxed);
    return 0;
}

int ApplyPriorityIndex(int index) {
    if (index < 0 || index >= kPriorityIndexCount) return ERR_PRIORITY;
    if (gEngine.engineRunning.load(std::memory_order_relaxed) == 0) return 0;
    const ThreadRef worker = gEngine.workerThread.load(std::memory_order_relaxed);
    return gEngineHooks.setThreadPriority(worker, kPriorityTable[index]) ? 0 : ERR_PRIORITY;
}

}  // namespace quor
