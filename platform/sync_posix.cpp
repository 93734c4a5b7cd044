// Events, semaphores, mutexes and critical sections on pthreads.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

#include "platform/pthread_calls.h"
#include "platform/thread.h"

namespace quor {

struct PlatformEvent {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    bool manualReset;
    bool signalled;
};

struct PlatformSemaphore {
    pthread_mutex_t mutex;
    pthread_cond_t posted;
    int count;
    int maximum;
};

struct PlatformMutex {
    pthread_mutex_t mutex;
};

struct PlatformLock {
    pthread_mutex_t mutex;
};

namespace {

// Condition variables wait on the monotonic clock so that a change of the
// wall clock neither shortens nor stretches a timed wait.
bool InitCondition(pthread_cond_t* condition) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

}  // namespace

PlatformEvent* EventCreate(bool manualReset) {
    auto* event = new (std::nothrow) PlatformEvent;
    if (event == nullptr) return nullptr;
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        delete event;
        return nullptr;
    }
    if (!InitCondition(&event->changed)) {
        pthread_mutex_destroy(&event->mutex);
        delete event;
        return nullptr;
    }
    event->manualReset = manualReset;
    event->signalled = false;
    return event;
}

void EventSignal(PlatformEvent* event) {
    LockMutex(&event->mutex);
    event->signalled = true;
    // An auto-reset event releases one waiter; a manual-reset one all.
    WakeWaiters(&event->changed, event->manualReset);
    UnlockMutex(&event->mutex);
}

WaitResult EventWait(PlatformEvent* event, int timeoutMs) {
    if (pthread_mutex_lock(&event->mutex) != 0) return kWaitFailed;
    const timespec deadline =
        TimeAfter(CLOCK_MONOTONIC, (timeoutMs < 0 ? 0 : timeoutMs) * std::int64_t{1000000});
    WaitResult outcome = kWaitSignalled;
    while (!event->signalled) {
        const int rc = timeoutMs < 0 ? pthread_cond_wait(&event->changed, &event->mutex)
                                     : pthread_cond_timedwait(&event->changed, &event->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            outcome = kWaitTimedOut;
            break;
        }
        if (rc != 0) {
            outcome = kWaitFailed;
            break;
        }
    }
    if (outcome == kWaitSignalled && !event->manualReset) event->signalled = false;
    UnlockMutex(&event->mutex);
    return outcome;
}

void EventClose(PlatformEvent* event) {
    if (event == nullptr) return;
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

namespace {

// The thread's kept event hangs under a key whose destructor closes it when
// the thread ends. The key goes when the library is unloaded, so that no
// thread ending later calls into unmapped code; from then on every call
// makes its own event.
pthread_key_t gKeptEventKey;
std::atomic<bool> gKeepingEvents{false};
pthread_once_t gKeptEventKeyOnce = PTHREAD_ONCE_INIT;

void CloseKeptEvent(void* event) { EventClose(static_cast<PlatformEvent*>(event)); }

void MakeKeptEventKey() { gKeepingEvents.store(pthread_key_create(&gKeptEventKey, CloseKeptEvent) == 0); }

PlatformEvent* KeptEvent() { return static_cast<PlatformEvent*>(pthread_getspecific(gKeptEventKey)); }

// At unload, and at exit: the calling thread's own event goes with the key.
__attribute__((destructor)) void ForgetKeptEvents() {
    if (!gKeepingEvents.exchange(false)) return;
    EventClose(KeptEvent());
    pthread_key_delete(gKeptEventKey);
}

}  // namespace

PlatformEvent* AcquireThreadEvent(PlatformEvent* (*create)(bool manualReset)) {
    pthread_once(&gKeptEventKeyOnce, MakeKeptEventKey);
    if (!gKeepingEvents.load()) return create(false);
    if (PlatformEvent* kept = KeptEvent()) return kept;
    PlatformEvent* made = create(false);
    // Should the key refuse it, ReleaseThreadEvent finds it not kept and closes it.
    if (made != nullptr) pthread_setspecific(gKeptEventKey, made);
    return made;
}

void ReleaseThreadEvent(PlatformEvent* event) {
    if (!gKeepingEvents.load() || KeptEvent() != event) EventClose(event);
}

PlatformSemaphore* SemaphoreCreate(int initialCount, int maximumCount) {
    auto* semaphore = new (std::nothrow) PlatformSemaphore;
    if (semaphore == nullptr) return nullptr;
    if (pthread_mutex_init(&semaphore->mutex, nullptr) != 0) {
        delete semaphore;
        return nullptr;
    }
    if (!InitCondition(&semaphore->posted)) {
        pthread_mutex_destroy(&semaphore->mutex);
        delete semaphore;
        return nullptr;
    }
    semaphore->count = initialCount;
    semaphore->maximum = maximumCount;
    return semaphore;
}

bool SemaphoreRelease(PlatformSemaphore* semaphore) {
    LockMutex(&semaphore->mutex);
    const bool room = semaphore->count < semaphore->maximum;
    if (room) {
        semaphore->count += 1;
        WakeWaiters(&semaphore->posted, false);
    }
    UnlockMutex(&semaphore->mutex);
    return room;
}

void SemaphoreWait(PlatformSemaphore* semaphore) {
    LockMutex(&semaphore->mutex);
    while (semaphore->count == 0) AwaitCondition(&semaphore->posted, &semaphore->mutex);
    semaphore->count -= 1;
    UnlockMutex(&semaphore->mutex);
}

bool SemaphoreTryWait(PlatformSemaphore* semaphore) {
    LockMutex(&semaphore->mutex);
    const bool taken = semaphore->count > 0;
    if (taken) semaphore->count -= 1;
    UnlockMutex(&semaphore->mutex);
    return taken;
}

void SemaphoreClose(PlatformSemaphore* semaphore) {
    if (semaphore == nullptr) return;
    pthread_cond_destroy(&semaphore->posted);
    pthread_mutex_destroy(&semaphore->mutex);
    delete semaphore;
}

PlatformMutex* MutexCreate() {
    auto* mutex = new (std::nothrow) PlatformMutex;
    if (mutex != nullptr && pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

// The annotated wrappers over calls the analysis does not know.
void MutexLock(PlatformMutex* mutex) QUOR_NO_THREAD_SAFETY_ANALYSIS { LockMutex(&mutex->mutex); }
void MutexUnlock(PlatformMutex* mutex) QUOR_NO_THREAD_SAFETY_ANALYSIS { UnlockMutex(&mutex->mutex); }

void MutexClose(PlatformMutex* mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->mutex);
    delete mutex;
}

// A critical section may be entered again by the thread that holds it.
PlatformLock* LockCreate() {
    auto* lock = new (std::nothrow) PlatformLock;
    if (lock == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        delete lock;
        return nullptr;
    }
    const bool made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutex_init(&lock->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made) {
        delete lock;
        return nullptr;
    }
    return lock;
}

void LockEnter(PlatformLock* lock) QUOR_NO_THREAD_SAFETY_ANALYSIS { LockMutex(&lock->mutex); }
void LockLeave(PlatformLock* lock) QUOR_NO_THREAD_SAFETY_ANALYSIS { UnlockMutex(&lock->mutex); }

void LockDelete(PlatformLock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}
}  // namespace quor
