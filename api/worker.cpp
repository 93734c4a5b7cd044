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

// Power-up and connect close a link they find open, and a disconnect closes
// it anyway: what was queued behind them is cancelled first.
bool CancelsWhatIsQueued(RequestKind kind) {
    if (kind == kDisconnect) return true;
    return (kind == kPowerUp || kind == kConnect) && gLink.linkOpen.load(std::memory_order_relaxed) != 0;
}

// The power-up's pulse train and pause run at time-critical priority; the
// normal level comes back afterwards. Neither result is looked at.
int RunPowerUp(const Request& request) {
    ApplyPriorityIndex(kPowerUpPriorityIndex);
    const int result = RunInsideCatchAll(request);
    ApplyPriorityIndex(gEngine.priorityIndex.load(std::memory_order_relaxed));
    return result;
}

int RunOperation(const Request& request) {
    if (CancelsWhatIsQueued(request.kind)) FlushQueue();
    if (request.kind == kPowerUp) return RunPowerUp(request);
    return RunInsideCatchAll(request);
}

// A command that failed while a stop or a disconnect was asked for failed
// for that reason, whatever its last exchange reported.
int Execute(const Request& request) {
    if (request.kind == kNop) return 0;
    if (!IsOperation(request.kind)) return ERR_UNKNOWN_REQUEST;
    const int result = RunOperation(request);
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
