// Requests, their queue and the completion protocol.
#pragma once

#include <cstdint>

#include "commands/operation.h"
#include "platform/thread.h"
#include "platform/thread_safety.h"

namespace quor {

struct ExitSignal;

// The shutdown request's cargo: the worker signals the first when it has
// ended and waits for the second, the watchdog's.
struct ShutdownSignals {
    ExitSignal* workerExited;
    ExitSignal* watchdogExited;
};

// Marker values of Request::event before the first waiter registers.
inline PlatformEvent* const kAsyncMarker = nullptr;
inline PlatformEvent* const kSyncMarker = reinterpret_cast<PlatformEvent*>(1);

struct Request {
    Request* prev;      // next older queued request; null at the head
    Request* next;      // next newer queued request; null at the tail
    std::uint32_t id;   // request number, given by Push
    std::uint32_t run;  // the engine run it was accepted for (EngineState::acceptingRun)
    RequestKind kind;
    PlatformEvent* event;  // marker, then the completion event once someone waits
    int waiters;           // registered waiters not yet released, the synchronous caller included
    PlatformEvent* owner;  // the synchronous caller's own event until it is signalled, or null
    int* resultSlot;       // the asynchronous caller's slot, or null
    int result;            // the result, kept here for every waiter, also late ones
    union {
        OperationParams params;       // every kind but Shutdown
        ShutdownSignals exitSignals;  // kind Shutdown
    };
};

struct RequestQueue {
    Request* first QUOR_GUARDED_BY(lock);
    Request* last QUOR_GUARDED_BY(lock);
    std::uint32_t lastId QUOR_GUARDED_BY(lock);
    PlatformSemaphore* itemCount;
    PlatformMutex* lock;
    int length QUOR_GUARDED_BY(lock);          // requests in the list
    int unbackedClaims QUOR_GUARDED_BY(lock);  // counts claimed by PopWait whose request a removal took
    bool abortRunning QUOR_GUARDED_BY(lock);   // a disconnect came after the request now running
};

// At most this many requests wait in the queue; one more is ERR_QUEUE_FULL.
// A shutdown request may take one place beyond it.
constexpr int kQueueCapacity = 100000;

// Builds the queue; run once at load. False when the system refuses.
bool BuildRequestQueue(RequestQueue& queue);

// Allocation; nullptr when memory cannot be had.
Request* NewRequest(RequestKind kind, int* slot);
// An internal request (keep-alive, shutdown): no slot, queued like an
// asynchronous one; a waiter gets its result from the request itself.
Request* NewInternalRequest(RequestKind kind);
void FreeRequest(Request* request);

// Requests are accepted for the run opened here, until the shutdown request
// of that run is queued; one accepted for an earlier run is refused with
// ERR_CANCELLED, and never runs in a later one.
void OpenRun(std::uint32_t run);

// Synchronous: the result. Asynchronous and internal: the request number.
// Or a refusal; a refused request is freed and consumes no number.
int SubmitRequest(Request* request);
int WaitRequest(int number);    // QuorWait
int CancelRequest(int number);  // QuorCancel
// Ends every queued request with ERR_CANCELLED, except shutdown requests:
// those stay queued so that the worker they are meant for still ends.
void FlushQueue();
// The worker's completion of the request it runs: result stored, then
// currentRequest cleared, then the hand-over.
void CompleteRequest(Request* request, int result);
void FinishRequest(Request* request);
// Blocks for the oldest request of `run`, the worker's; it is currentRequest
// when this returns. On the way it ends with ERR_CANCELLED any accepted for
// another run.
Request* PopWait(std::uint32_t run);

}  // namespace quor
