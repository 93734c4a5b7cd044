// The worker thread: one request at a time, strictly in queue order.
#include "api/engine.h"
#include "link/abort.h"
#include "link/link_state.h"
#include "link/port.h"

namespace quor {

namespace {

int GuardedBody(void* context) {
    try {
        return gEngineHooks.runCommand(*static_cast<const Request*>(context));
    } catch (...) {
        return ERR_EXCEPTION;
    }
}

// The command inside the catch-all: its result, or ERR_EXCEPTION after an
// exception or a processor fault.
int RunInsideCatchAll(const Request& request) {
    int result = ERR_EXCEPTION;
    void* context = const_cast<Request*>(&request);
    if (!RunCatchingFaults(GuardedBody, context, &result)) return ERR_EXCEPTION;
    return result;
}

// An operation that opens the link closes one it finds open, and one that
// closes it does so anyway: what was queued behind them is cancelled first.
bool CancelsWhatIsQueued(const Operation& operation) {
    if (operation.link == LinkUse::kCloses) return true;
    return operation.link == LinkUse::kOpens && gLink.linkOpen.load(std::memory_order_relaxed) != 0;
}

// A time-critical command (the power-up's pulse train and pause) runs at
// that priority; the normal level comes back afterwards. Neither result is
// looked at.
int RunTimeCritical(const Request& request) {
    ApplyPriorityIndex(kTimeCriticalIndex);
    const int result = RunInsideCatchAll(request);
    ApplyPriorityIndex(gEngine.priorityIndex.load(std::memory_order_relaxed));
    return result;
}

int RunOperation(const Operation& operation, const Request& request) {
    if (CancelsWhatIsQueued(operation)) FlushQueue();
    if (operation.timeCritical) return RunTimeCritical(request);
    return RunInsideCatchAll(request);
}

// A command that failed while a stop or a disconnect was asked for failed
// for that reason, whatever its last exchange reported.
int Execute(const Request& request) {
    const Operation* operation = FindOperation(request.kind);
    if (operation == nullptr || operation->run == nullptr) return ERR_UNKNOWN_REQUEST;
    if (operation->link == LinkUse::kNone) return operation->run(request.params);  // the engine's own
    const int result = RunOperation(*operation, request);
    return result < 0 && result != ERR_EXCEPTION && AbortRequested() ? ERR_CANCELLED : result;
}

// The shutdown request ends the worker. A QuorWait on it gets 0.
void RunShutdown(Request* shutdown) {
    ExitSignal* workerExited = shutdown->exitSignals.workerExited;
    ExitSignal* watchdogExited = shutdown->exitSignals.watchdogExited;
    shutdown->result = 0;
    gEngine.currentRequest.store(nullptr, std::memory_order_relaxed);
    FinishRequest(shutdown);
    FlushQueue();
    CloseLink();
    if (watchdogExited != nullptr) {
        const bool ended = AwaitExit(watchdogExited, kStopWaitMillis) != kWaitTimedOut;
        ThreadAwaitEnd(gEngine.watchdogThread.load(std::memory_order_relaxed), ended ? kStopWaitMillis : 0);
    }
    // Cleared before the signal, so that a start right after the stop
    // finds this engine gone.
    gEngine.workerAlive.store(0);
    if (workerExited != nullptr) SignalExit(workerExited);
}

}  // namespace

void WorkerMain() {
    const std::uint32_t run = gEngine.workerRun;
    for (;;) {
        Request* request = PopWait(run);
        if (request->kind == kShutdown) {
            RunShutdown(request);
            return;
        }
        CompleteRequest(request, Execute(*request));
    }
}

}  // namespace quor
