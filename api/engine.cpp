// The engine's state, its start and stop, the worker's priority, and what
// happens when the library is loaded and unloaded.
#include "api/engine.h"

#include <cassert>
#include <new>

#include "commands/commands.h"
#include "platform/library.h"

namespace quor {

EngineState gEngine;

namespace {

Request* AllocateRequest() { return new (std::nothrow) Request; }
void DeleteRequest(Request* request) { delete request; }
int RunRequestCommand(const Request& request) { return RunCommand(request.kind, request.params); }

thread_local bool tHoldsStartLock = false;

void StopAtUnload() { StopEngine(); }

// When the whole process ends, the system has ended our threads already.
void MarkAbandoned() { gEngine.engineRunning.store(0, std::memory_order_relaxed); }

// At load: the queue, and the two locks, made here and never deleted, so
// that they can be used before the first start, after a stop, and by a
// worker that outlived a stop's time limit; then the unload hooks.
struct LoadTimeSetup {
    LoadTimeSetup() {
        BuildRequestQueue(gEngine.requestQueue);
        gEngine.completionLock = LockCreate();
        gEngine.startLock = LockCreate();
        SetUnloadHooks({StopAtUnload, MarkAbandoned});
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

int StopEngineLocked();

}  // namespace

constexpr EngineHooks kDefaultHooks{RunRequestCommand, ThreadStart,   EventCreate,
                                    AllocateRequest,   DeleteRequest, ThreadSetPriority};
EngineHooks gEngineHooks = kDefaultHooks;
EngineHooks DefaultEngineHooks() { return kDefaultHooks; }

Holding<PlatformLock> HoldStartLock() { return {gEngine.startLock, tHoldsStartLock}; }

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
    gEngine.stopWatchdog.store(0, std::memory_order_relaxed);
    gEngine.workerAlive.store(1, std::memory_order_relaxed);
    ThreadRef worker = 0;
    if (!gEngineHooks.startThread(WorkerMain, &worker)) {
        gEngine.workerAlive.store(0, std::memory_order_relaxed);
        return ERR_THREAD_START;
    }
    gEngine.workerThread.store(worker, std::memory_order_relaxed);
    gEngine.engineRunning.store(1, std::memory_order_relaxed);
    // At exit the stop must come before the destructors of the objects
    // that exist now, which a running worker may still be using.
    RunUnloadingAtExit();
    gEngineHooks.setThreadPriority(worker,
                                   kPriorityTable[gEngine.priorityIndex.load(std::memory_order_relaxed)]);
    if (StartWatchdog() != 0) {
        StopEngineLocked();
        return ERR_THREAD_START;
    }
    for (RequestKind kind : kRefusedOnType1) gEngine.unsupportedOnType1[kind].store(true);
    return 0;
}

int StopEngine() {
    const Holding<PlatformLock> held = HoldStartLock();
    return StopEngineLocked();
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

// True when the worker ended in time. Its own hold on the exit signal is
// released whatever happens.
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
    gEngine.stopWatchdog.store(1, std::memory_order_release);
    return AwaitExit(workerExited, kStopWaitMillis) != kWaitTimedOut;
}

int StopEngineLocked() {
    assert(tHoldsStartLock);
    if (gEngine.engineRunning.load(std::memory_order_relaxed) == 0) return 0;
    Request* shutdown = MakeShutdownRequest();
    if (shutdown == nullptr) return ERR_NO_RESOURCES;
    ExitSignal* watchdogExited = shutdown->exitSignals.watchdogExited;
    PublishWatchdogSignal(watchdogExited);
    FlushQueue();
    const bool ended = AwaitWorker(shutdown);
    // Past its signal the worker still runs a few instructions of ours;
    // wait for its very end, so that the library can be unloaded.
    ThreadAwaitEnd(gEngine.workerThread.load(std::memory_order_relaxed), ended ? kStopWaitMillis : 0);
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
