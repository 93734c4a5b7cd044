// The watchdog: every tick it raises a stalled worker's priority (and
// lowers it again on the next tick or when the transfer moves), and in
// paced mode it keeps an idle link alive.
#include "api/watchdog.h"

#include "api/engine.h"
#include "link/link_state.h"

namespace quor {

namespace {

void SetWorkerLevel(int level) {
    if (gEngine.engineRunning.load(std::memory_order_relaxed) == 0) return;
    gEngineHooks.setThreadPriority(gEngine.workerThread.load(std::memory_order_relaxed), level);
}

int NormalLevel() { return kPriorityTable[gEngine.priorityIndex.load(std::memory_order_relaxed)]; }

bool Stalled(const WatchdogState& state) {
    const bool readStalled = gLink.reading.load(std::memory_order_relaxed) != 0 &&
                             gLink.readProgress.load(std::memory_order_relaxed) == state.lastReadProgress;
    const bool writeStalled = gLink.writing.load(std::memory_order_relaxed) != 0 &&
                              gLink.writeProgress.load(std::memory_order_relaxed) == state.lastWriteProgress;
    return readStalled || writeStalled;
}

// A stall raises the priority; the next stalled tick lowers it again, so
// that a worker which cannot make use of it does not keep it.
void AdjustPriority(WatchdogState& state, bool stalled) {
    if (stalled && !state.boosted) {
        SetWorkerLevel(kPriorityHighest);
        state.boosted = true;
    } else if (state.boosted) {
        SetWorkerLevel(NormalLevel());
        state.boosted = false;
    }
}

bool LinkIdle() {
    return gLink.writing.load(std::memory_order_relaxed) == 0 &&
           gLink.reading.load(std::memory_order_relaxed) == 0 &&
           gLink.blockMode.load(std::memory_order_relaxed) == 0;
}

void CountIdleTick(WatchdogState& state) {
    if (!LinkIdle()) return;
    state.keepAliveCountdown -= 1;
    if (state.keepAliveCountdown > 0) return;
    state.keepAliveCountdown = kKeepAliveTicks;
    // A refusal (the link closed meanwhile) has freed the request.
    if (Request* keepAlive = NewInternalRequest(kKeepAlive)) SubmitRequest(keepAlive);
}

void ClaimAndSignalExit() {
    ExitSignal* exited = gEngine.watchdogExited.exchange(nullptr, std::memory_order_acq_rel);
    // Cleared before the signal, so that a start right after the stop finds
    // this watchdog gone.
    gEngine.watchdogAlive.store(0);
    if (exited != nullptr) SignalExit(exited);
}

}  // namespace

WatchdogState StartWatchdogState() {
    gLink.readProgress.store(0, std::memory_order_relaxed);
    gLink.writeProgress.store(0, std::memory_order_relaxed);
    return WatchdogState{false, 0, 0, kKeepAliveTicks};
}

void WatchdogTick(WatchdogState& state) {
    if (gLink.linkOpen.load(std::memory_order_relaxed) == 0) return;
    AdjustPriority(state, Stalled(state));
    CountIdleTick(state);
    state.lastReadProgress = gLink.readProgress.load(std::memory_order_relaxed);
    state.lastWriteProgress = gLink.writeProgress.load(std::memory_order_relaxed);
}

void WatchdogMain() {
    WatchdogState state = StartWatchdogState();
    while (gEngine.stopWatchdog.load(std::memory_order_acquire) == 0) {
        SleepMillis(kWatchdogTickMillis);
        WatchdogTick(state);
    }
    ClaimAndSignalExit();
}

}  // namespace quor
