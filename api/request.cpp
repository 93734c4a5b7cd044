// Requests, their queue and the completion protocol.
//
// Two locks, never held together: the queue's lock guards the list and the
// waiters of queued requests; completionLock guards the waiters of a request
// that has left the queue, the freeing of every queued request, and the
// reading of currentRequest by WaitRequest.
#include "api/request.h"

#include <cassert>

#include "api/engine.h"
#include "api/holding.h"
#include "link/abort.h"
#include "link/link_state.h"

namespace quor {

namespace {

constexpr std::uint32_t kRequestNumberMask = 0x3FFFFFFF;

RequestQueue& Queue() { return gEngine.requestQueue; }

thread_local bool tHoldsQueueLock = false;
thread_local bool tHoldsCompletionLock = false;

Holding<PlatformMutex> HoldQueue() { return {Queue().lock, tHoldsQueueLock}; }
Holding<PlatformLock> HoldCompletion() { return {gEngine.completionLock, tHoldsCompletionLock}; }

bool IsEvent(const PlatformEvent* event) { return event != kAsyncMarker && event != kSyncMarker; }

// Every ending goes through here: the request keeps the result for its
// waiters, and the asynchronous caller's slot is written once.
void StoreResult(Request* request, int result) {
    request->result = result;
    if (request->resultSlot != nullptr) *request->resultSlot = result;
}

bool ClosesTheLink(RequestKind kind) {
    const Operation* operation = FindOperation(kind);
    return operation != nullptr && operation->link == LinkUse::kCloses;
}

// The running command is asked to stop once its run is closing, and when a
// disconnect is queued behind it, which undoes whatever it would still do.
// The requests after it run as before.
void UpdateAbortLocked() {
    assert(tHoldsQueueLock);
    SetAbortRequested(gEngine.acceptingRun.load(std::memory_order_relaxed) == 0 || Queue().abortRunning);
}

// The request number, ERR_QUEUE_FULL, or ERR_CANCELLED for a request of a
// run that no longer accepts any. The semaphore is raised first so that a
// full queue is refused before the request is linked or numbered. A
// shutdown request may take the one place beyond the capacity: a stop must
// reach the worker however full the queue; it also closes its run.
int PushLocked(Request* request) {
    assert(tHoldsQueueLock);
    RequestQueue& queue = Queue();
    if (request->run == 0 || request->run != gEngine.acceptingRun.load(std::memory_order_relaxed)) {
        return ERR_CANCELLED;
    }
    const int capacity = request->kind == kShutdown ? kQueueCapacity + 1 : kQueueCapacity;
    if (queue.length >= capacity || !SemaphoreRelease(queue.itemCount)) return ERR_QUEUE_FULL;
    request->prev = queue.last;
    request->next = nullptr;
    if (queue.last != nullptr) {
        queue.last->next = request;
    } else {
        queue.first = request;
    }
    queue.last = request;
    queue.length += 1;
    queue.lastId = (queue.lastId + 1) & kRequestNumberMask;
    request->id = queue.lastId;
    if (ClosesTheLink(request->kind)) queue.abortRunning = true;
    if (request->kind == kShutdown) gEngine.acceptingRun.store(0, std::memory_order_relaxed);
    UpdateAbortLocked();
    return static_cast<int>(request->id);
}

// The request number, or a refusal with nothing queued.
int Push(Request* request) {
    const Holding<PlatformMutex> held = HoldQueue();
    return PushLocked(request);
}

void UnlinkLocked(Request* request) {
    assert(tHoldsQueueLock);
    RequestQueue& queue = Queue();
    if (request->prev != nullptr) {
        request->prev->next = request->next;
    } else {
        queue.first = request->next;
    }
    if (request->next != nullptr) {
        request->next->prev = request->prev;
    } else {
        queue.last = request->prev;
    }
    request->prev = nullptr;
    request->next = nullptr;
    queue.length -= 1;
}

// A removal takes the count of the request it unlinks. When PopWait has
// already claimed every count (it is between its wait and its lock), the
// claim it holds is marked unbacked, and PopWait drops it instead of taking
// a request whose count is still in the semaphore.
void RemoveLocked(Request* request) {
    assert(tHoldsQueueLock);
    if (!SemaphoreTryWait(Queue().itemCount)) Queue().unbackedClaims += 1;
    UnlinkLocked(request);
}

// A negative number stands for the oldest. Shutdown requests are found for
// waiting but never taken for cancelling: the worker must meet them.
Request* FindInList(int number, bool cancellable) {
    assert(tHoldsQueueLock);
    for (Request* request = Queue().first; request != nullptr; request = request->next) {
        if (cancellable && request->kind == kShutdown) continue;
        if (number < 0 || request->id == static_cast<std::uint32_t>(number)) return request;
    }
    return nullptr;
}

Request* Remove(int number) {
    const Holding<PlatformMutex> held = HoldQueue();
    Request* request = FindInList(number, true);
    if (request != nullptr) RemoveLocked(request);
    return request;
}

void EndCancelled(Request* request) {
    StoreResult(request, ERR_CANCELLED);
    FinishRequest(request);
}

// A waiter on a request that others can see: a queued one is registered on
// under the queue's lock, one that has left the queue under completionLock.
// The first makes the completion event. False when it cannot be made.
bool Register(Request* request) {
    assert(tHoldsQueueLock || tHoldsCompletionLock);
    if (!IsEvent(request->event)) {
        PlatformEvent* event = gEngineHooks.createEvent(false);
        if (event == nullptr) return false;
        request->event = event;
    }
    request->waiters += 1;
    return true;
}

void LeaveIfHeld(Holding<PlatformLock>* held) {
    if (held != nullptr) held->Leave();
}

// Blocks until the request has ended, then takes part in the hand-over.
int AwaitResult(Request* request, PlatformEvent* event) {
    while (EventWait(event, -1) == kWaitFailed) SleepMillis(1);
    const int result = request->result;
    FinishRequest(request);
    return result;
}

// QuorWait on a request found queued or executing, under the lock that
// keeps it from ending meanwhile.
template <typename Lock>
int WaitForRequest(Request* request, Holding<Lock>& found) {
    const bool registered = Register(request);
    PlatformEvent* const event = request->event;
    found.Leave();
    return registered ? AwaitResult(request, event) : ERR_NO_RESOURCES;
}

// A synchronous caller waits on its thread's own event, which the request
// holds until it signals it. `held` is let go once the request is queued
// (or refused).
int QueueAndWait(Request* request, Holding<PlatformLock>* held) {
    PlatformEvent* const event = AcquireThreadEvent(gEngineHooks.createEvent);
    if (event == nullptr) {
        LeaveIfHeld(held);
        FreeRequest(request);
        return ERR_NO_RESOURCES;
    }
    request->owner = event;
    request->waiters = 1;
    const int pushed = Push(request);
    LeaveIfHeld(held);
    const int result = pushed < 0 ? pushed : AwaitResult(request, event);
    if (pushed < 0) FreeRequest(request);
    ReleaseThreadEvent(event);
    return result;
}

// Synchronous: the result. Otherwise the request number.
int Enqueue(Request* request, Holding<PlatformLock>* held) {
    if (request->event != kAsyncMarker) return QueueAndWait(request, held);
    const int number = Push(request);
    LeaveIfHeld(held);
    if (number < 0) FreeRequest(request);
    return number;
}

bool UnsupportedHere(RequestKind kind) {
    if (gLink.deviceType.load(std::memory_order_relaxed) != 1) return false;
    const Operation* operation = FindOperation(kind);
    return operation != nullptr && operation->refusedOnType1;
}

bool OpensTheLink(RequestKind kind) {
    const Operation* operation = FindOperation(kind);
    return operation != nullptr && operation->link == LinkUse::kOpens;
}

// The gates past the link test.
int Admit(Request* request) {
    if (UnsupportedHere(request->kind)) {
        FreeRequest(request);
        return ERR_NOT_SUPPORTED;
    }
    return Enqueue(request, nullptr);
}

// A power-up or connect on a closed link: the engine is started if need be
// and the request queued under the start lock, so that two first calls
// start one engine, and a stop running meanwhile either flushes the
// request or comes before the start. The request is accepted for the run
// found or started under the lock.
int AdmitStarting(Request* request) {
    Holding<PlatformLock> held = HoldStartLock();
    if (gEngine.engineRunning.load(std::memory_order_relaxed) == 0) {
        const int started = StartEngine();
        if (started != 0) {
            held.Leave();
            FreeRequest(request);
            return started;
        }
    }
    request->run = gEngine.acceptingRun.load(std::memory_order_relaxed);
    return Enqueue(request, &held);
}

Request* MakeRequest(RequestKind kind, int* slot, PlatformEvent* marker) {
    Request* request = gEngineHooks.allocateRequest();
    if (request == nullptr) return nullptr;
    *request = Request{};
    request->kind = kind;
    request->event = marker;
    request->resultSlot = slot;
    return request;
}

}  // namespace

bool BuildRequestQueue(RequestQueue& queue) {
    queue = RequestQueue{};
    queue.itemCount = SemaphoreCreate(0, kQueueCapacity + 1);
    queue.lock = MutexCreate();
    return queue.itemCount != nullptr && queue.lock != nullptr;
}

Request* NewRequest(RequestKind kind, int* slot) {
    return MakeRequest(kind, slot, slot == nullptr ? kSyncMarker : kAsyncMarker);
}

Request* NewInternalRequest(RequestKind kind) { return MakeRequest(kind, nullptr, kAsyncMarker); }

void FreeRequest(Request* request) { gEngineHooks.freeRequest(request); }

void OpenRun(std::uint32_t run) {
    const Holding<PlatformMutex> held = HoldQueue();
    gEngine.acceptingRun.store(run, std::memory_order_relaxed);
    UpdateAbortLocked();
}

// A request is accepted for the run open when it arrives: one that a stop
// overtakes between here and the queue is refused there. A link left open
// by a worker that outlived its stop is closed as far as callers go: no
// worker would serve what they queue.
int SubmitRequest(Request* request) {
    request->run = gEngine.acceptingRun.load(std::memory_order_relaxed);
    if (gLink.linkOpen.load(std::memory_order_relaxed) == 0 ||
        gEngine.engineRunning.load(std::memory_order_relaxed) == 0) {
        const RequestKind kind = request->kind;
        if (OpensTheLink(kind)) return AdmitStarting(request);
        if (kind != kShutdown || gEngine.engineRunning.load(std::memory_order_relaxed) == 0) {
            FreeRequest(request);
            return ERR_NOT_CONNECTED;
        }
    }
    return Admit(request);
}

Request* PopWait(std::uint32_t run) {
    RequestQueue& queue = Queue();
    for (;;) {
        SemaphoreWait(queue.itemCount);
        Holding<PlatformMutex> held = HoldQueue();
        Request* request = queue.first;
        if (queue.unbackedClaims > 0 || request == nullptr) {
            if (queue.unbackedClaims > 0) queue.unbackedClaims -= 1;
            continue;
        }
        UnlinkLocked(request);
        queue.abortRunning = false;
        UpdateAbortLocked();
        if (request->kind != kShutdown && request->run != run) {
            held.Leave();
            EndCancelled(request);
            continue;
        }
        // Recorded before the lock goes, so that QuorWait finds the request
        // either in the list or as currentRequest, never in between.
        gEngine.currentRequest.store(request, std::memory_order_release);
        return request;
    }
}

// Never under the queue's lock: the two are never held together. The
// synchronous caller is released after every other waiter, so that nothing
// signals its event once it has moved on to its next call; it then frees
// the request.
void FinishRequest(Request* request) {
    assert(!tHoldsQueueLock);
    const Holding<PlatformLock> held = HoldCompletion();
    const int others = request->waiters - (request->owner != nullptr ? 1 : 0);
    if (others > 0) {
        request->waiters -= 1;
        EventSignal(request->event);
    } else if (request->owner != nullptr) {
        request->waiters -= 1;
        EventSignal(request->owner);
        request->owner = nullptr;
    } else {
        if (IsEvent(request->event)) EventClose(request->event);
        FreeRequest(request);
    }
}

void CompleteRequest(Request* request, int result) {
    StoreResult(request, result);
    gEngine.currentRequest.store(nullptr, std::memory_order_relaxed);
    FinishRequest(request);
}

void FlushQueue() {
    while (Request* request = Remove(-1)) EndCancelled(request);
}

int CancelRequest(int number) {
    Request* request = Remove(number);
    if (request == nullptr) return ERR_NO_SUCH_REQUEST;
    EndCancelled(request);
    return 0;
}

int WaitRequest(int number) {
    {
        Holding<PlatformMutex> queued = HoldQueue();
        if (Request* request = FindInList(number, false)) return WaitForRequest(request, queued);
    }
    Holding<PlatformLock> completion = HoldCompletion();
    Request* executing = gEngine.currentRequest.load(std::memory_order_acquire);
    if (number >= 0 && executing != nullptr && executing->id == static_cast<std::uint32_t>(number)) {
        return WaitForRequest(executing, completion);
    }
    return ERR_NO_SUCH_REQUEST;
}

}  // namespace quor
