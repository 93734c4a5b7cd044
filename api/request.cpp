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

class QUOR_SCOPED_CAPABILITY QueueHold : public Holding<PlatformMutex> {
  public:
    QueueHold() QUOR_ACQUIRE(Queue().lock) : Holding(Queue().lock, tHoldsQueueLock) {}
    ~QueueHold() QUOR_RELEASE() {}
};

class QUOR_SCOPED_CAPABILITY CompletionHold : public Holding<PlatformLock> {
  public:
    CompletionHold() QUOR_ACQUIRE(gEngine.completionLock)
        : Holding(gEngine.completionLock, tHoldsCompletionLock) {}
    ~CompletionHold() QUOR_RELEASE() {}
};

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
void UpdateAbortLocked() QUOR_REQUIRES(Queue().lock) {
    assert(tHoldsQueueLock);
    SetAbortRequested(gEngine.acceptingRun.load(std::memory_order_relaxed) == 0 || Queue().abortRunning);
}

// The request number, ERR_QUEUE_FULL, or ERR_CANCELLED for a request of a
// run that no longer accepts any. The semaphore is raised first so that a
// full queue is refused before the request is linked or numbered. A
// shutdown request may take the one place beyond the capacity: a stop must
// reach the worker however full the queue; it also closes its run.
int PushLocked(Request* request) QUOR_REQUIRES(Queue().lock) {
    assert(tHoldsQueueLock);
    if (request->run == 0 || request->run != gEngine.acceptingRun.load(std::memory_order_relaxed)) {
        return ERR_CANCELLED;
    }
    const int capacity = request->kind == kShutdown ? kQueueCapacity + 1 : kQueueCapacity;
    if (Queue().length >= capacity || !SemaphoreRelease(Queue().itemCount)) return ERR_QUEUE_FULL;
    request->prev = Queue().last;
    request->next = nullptr;
    if (Queue().last != nullptr) {
        Queue().last->next = request;
    } else {
        Queue().first = request;
    }
    Queue().last = request;
    Queue().length += 1;
    Queue().lastId = (Queue().lastId + 1) & kRequestNumberMask;
    request->id = Queue().lastId;
    if (ClosesTheLink(request->kind)) Queue().abortRunning = true;
    if (request->kind == kShutdown) gEngine.acceptingRun.store(0, std::memory_order_relaxed);
    UpdateAbortLocked();
    return static_cast<int>(request->id);
}

// The request number, or a refusal with nothing queued.
int Push(Request* request) {
    const QueueHold held;
    return PushLocked(request);
}

void UnlinkLocked(Request* request) QUOR_REQUIRES(Queue().lock) {
    assert(tHoldsQueueLock);
    if (request->prev != nullptr) {
        request->prev->next = request->next;
    } else {
        Queue().first = request->next;
    }
    if (request->next != nullptr) {
        request->next->prev = request->prev;
    } else {
        Queue().last = request->prev;
    }
    request->prev = nullptr;
    request->next = nullptr;
    Queue().length -= 1;
}

// A removal takes the count of the request it unlinks. When PopWait has
// already claimed every count (it is between its wait and its lock), the
// claim it holds is marked unbacked, and PopWait drops it instead of taking
// a request whose count is still in the semaphore.
void RemoveLocked(Request* request) QUOR_REQUIRES(Queue().lock) {
    assert(tHoldsQueueLock);
    if (!SemaphoreTryWait(Queue().itemCount)) Queue().unbackedClaims += 1;
    UnlinkLocked(request);
}

// A negative number stands for the oldest. Shutdown requests are found for
// waiting but never taken for cancelling: the worker must meet them.
Request* FindInList(int number, bool cancellable) QUOR_REQUIRES(Queue().lock) {
    assert(tHoldsQueueLock);
    for (Request* request = Queue().first; request != nullptr; request = request->next) {
        if (cancellable && request->kind == kShutdown) continue;
        if (number < 0 || request->id == static_cast<std::uint32_t>(number)) return request;
    }
    return nullptr;
}

// A request taken out of the list ends cancelled. Its result is stored
// before the queue's lock goes: a QuorWait that no longer finds the request
// returns ERR_NO_SUCH_REQUEST, and the caller then reads the slot, which the
// lock has made visible to it.
Request* RemoveCancelled(int number) {
    const QueueHold held;
    Request* request = FindInList(number, true);
    if (request == nullptr) return nullptr;
    RemoveLocked(request);
    StoreResult(request, ERR_CANCELLED);
    return request;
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

// Blocks until the request has ended, then takes part in the hand-over.
int AwaitResult(Request* request, PlatformEvent* event) {
    while (EventWait(event, -1) == kWaitFailed) SleepMillis(1);
    const int result = request->result;
    FinishRequest(request);
    return result;
}

// A waiter of QuorWait on a request found queued or executing, registered
// under the lock that keeps the request from ending meanwhile and waiting
// once that lock is let go.
struct Waiter {
    Request* request;
    PlatformEvent* event;
    bool registered;
};

Waiter RegisterWaiter(Request* request) {
    const bool registered = Register(request);
    return {request, request->event, registered};
}

int AwaitWaiter(const Waiter& waiter) {
    return waiter.registered ? AwaitResult(waiter.request, waiter.event) : ERR_NO_RESOURCES;
}

// Queues the request: its number, or a refusal with nothing queued. A
// synchronous caller will wait on its thread's own event, which the request
// holds until it signals it; *event is that event, or null.
int Place(Request* request, PlatformEvent** event) {
    *event = nullptr;
    if (request->event == kAsyncMarker) return Push(request);
    PlatformEvent* const own = AcquireThreadEvent(gEngineHooks.createEvent);
    if (own == nullptr) return ERR_NO_RESOURCES;
    request->owner = own;
    request->waiters = 1;
    *event = own;
    return Push(request);
}

// Once Place's caller holds no lock: a refused request is freed; a
// synchronous one gives its result, any other its number.
int Conclude(Request* request, PlatformEvent* event, int placed) {
    if (placed < 0) FreeRequest(request);
    if (event == nullptr) return placed;
    const int result = placed < 0 ? placed : AwaitResult(request, event);
    ReleaseThreadEvent(event);
    return result;
}

// Synchronous: the result. Otherwise the request number.
int Enqueue(Request* request) {
    PlatformEvent* event = nullptr;
    const int placed = Place(request, &event);
    return Conclude(request, event, placed);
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
    return Enqueue(request);
}

// A power-up or connect on a closed link: the engine is started if need be
// and the request queued under the start lock, so that two first calls
// start one engine, and a stop running meanwhile either flushes the
// request or comes before the start. The request is accepted for the run
// found or started under the lock.
int AdmitStarting(Request* request) {
    PlatformEvent* event = nullptr;
    int placed = 0;
    {
        const StartLockHold held;
        if (gEngine.engineRunning.load(std::memory_order_relaxed) == 0) placed = StartEngine();
        if (placed == 0) {
            request->run = gEngine.acceptingRun.load(std::memory_order_relaxed);
            placed = Place(request, &event);
        }
    }
    return Conclude(request, event, placed);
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
    const QueueHold held;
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
    for (;;) {
        SemaphoreWait(Queue().itemCount);
        QueueHold held;
        Request* request = Queue().first;
        if (Queue().unbackedClaims > 0 || request == nullptr) {
            if (Queue().unbackedClaims > 0) Queue().unbackedClaims -= 1;
            continue;
        }
        UnlinkLocked(request);
        Queue().abortRunning = false;
        UpdateAbortLocked();
        if (request->kind != kShutdown && request->run != run) {
            StoreResult(request, ERR_CANCELLED);
            held.Leave();
            FinishRequest(request);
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
    const CompletionHold held;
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

// Released, so that a QuorWait that finds no request running any more also
// finds the result in its slot.
void CompleteRequest(Request* request, int result) {
    StoreResult(request, result);
    gEngine.currentRequest.store(nullptr, std::memory_order_release);
    FinishRequest(request);
}

void FlushQueue() {
    while (Request* request = RemoveCancelled(-1)) FinishRequest(request);
}

int CancelRequest(int number) {
    Request* request = RemoveCancelled(number);
    if (request == nullptr) return ERR_NO_SUCH_REQUEST;
    FinishRequest(request);
    return 0;
}

int WaitRequest(int number) {
    Waiter waiter{};
    {
        const QueueHold held;
        if (Request* request = FindInList(number, false)) waiter = RegisterWaiter(request);
    }
    if (waiter.request != nullptr) return AwaitWaiter(waiter);
    {
        const CompletionHold held;
        Request* executing = gEngine.currentRequest.load(std::memory_order_acquire);
        if (number < 0 || executing == nullptr || executing->id != static_cast<std::uint32_t>(number)) {
            return ERR_NO_SUCH_REQUEST;
        }
        waiter = RegisterWaiter(executing);
    }
    return AwaitWaiter(waiter);
}

}  // namespace quor
