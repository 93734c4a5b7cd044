// The worker thread: one request at a time, strictly in queue order.
#include "api/engine.h"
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

int Execute(const Request& request) {
    if (request.kind == kNop) return 0;
    if (request.kind >= kPowerUp && request.kind <= kKeepAlive) return RunGuarded(request);
    return ERR_UNKNOWN_REQUEST;
}

// The shutdown request ends the worker. A QuorWait on it gets 0.
void RunShutdown(Request* shutdown) {
    ExitSignal* workerExited = shutdown->params.shutdown.workerExited;
    ExitSignal* watchdogExited = shutdown->params.shutdown.watchdogExited;
    shutdown->result = 0;
    gEngine.currentRequest.store(nullptr, std::memory_order_relaxed);
    FinishRequest(shutdown);
    FlushQueue();
    ReleasePort();
    gLink.linkOpen.store(0, std::memory_order_relaxed);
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

int RunGuarded(const Request& request) {
    int result = ERR_EXCEPTION;
    void* context = const_cast<Request*>(&request);
    if (!RunCatchingFaults(GuardedBody, context, &result)) return ERR_EXCEPTION;
    return result;
}

void WorkerMain() {
    for (;;) {
        Request* request = PopWait();
        if (request->kind == kShutdown) {
            RunShutdown(request);
            return;
        }
        CompleteRequest(request, Execute(*request));
    }
}

}  // namespace quor
