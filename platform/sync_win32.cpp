// Events, semaphores, mutexes and critical sections on kernel32.
#include <windows.h>

#include <new>

#include "platform/thread.h"

namespace quor {

// The opaque types are the kernel objects themselves: a HANDLE stands in for
// PlatformEvent*, PlatformSemaphore* and PlatformMutex*.
namespace {

HANDLE AsHandle(const void* object) { return const_cast<void*>(object); }

DWORD WaitMillis(int timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }

}  // namespace

PlatformEvent* EventCreate(bool manualReset) {
    return static_cast<PlatformEvent*>(CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr));
}

void EventSignal(PlatformEvent* event) { SetEvent(AsHandle(event)); }

WaitResult EventWait(PlatformEvent* event, int timeoutMs) {
    switch (WaitForSingleObject(AsHandle(event), WaitMillis(timeoutMs))) {
        case WAIT_OBJECT_0:
            return kWaitSignalled;
        case WAIT_TIMEOUT:
            return kWaitTimedOut;
        default:
            return kWaitFailed;
    }
}

void EventClose(PlatformEvent* event) {
    if (event != nullptr) CloseHandle(AsHandle(event));
}

// A kernel event costs the heap nothing; one kept per thread would outlive
// the DLL in a thread that ends after its unload.
PlatformEvent* AcquireThreadEvent(PlatformEvent* (*create)(bool manualReset)) { return create(false); }

void ReleaseThreadEvent(PlatformEvent* event) { EventClose(event); }

PlatformSemaphore* SemaphoreCreate(int initialCount, int maximumCount) {
    return static_cast<PlatformSemaphore*>(CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr));
}

// ReleaseSemaphore refuses (and adds nothing) when the count would pass the
// maximum, which is the contract.
bool SemaphoreRelease(PlatformSemaphore* semaphore) {
    return ReleaseSemaphore(AsHandle(semaphore), 1, nullptr) != FALSE;
}

void SemaphoreWait(PlatformSemaphore* semaphore) { WaitForSingleObject(AsHandle(semaphore), INFINITE); }

bool SemaphoreTryWait(PlatformSemaphore* semaphore) {
    return WaitForSingleObject(AsHandle(semaphore), 0) == WAIT_OBJECT_0;
}

void SemaphoreClose(PlatformSemaphore* semaphore) {
    if (semaphore != nullptr) CloseHandle(AsHandle(semaphore));
}

PlatformMutex* MutexCreate() { return static_cast<PlatformMutex*>(CreateMutexA(nullptr, FALSE, nullptr)); }

// The annotated wrappers over calls the analysis does not know.
void MutexLock(PlatformMutex* mutex) QUOR_NO_THREAD_SAFETY_ANALYSIS {
    WaitForSingleObject(AsHandle(mutex), INFINITE);
}

void MutexUnlock(PlatformMutex* mutex) QUOR_NO_THREAD_SAFETY_ANALYSIS { ReleaseMutex(AsHandle(mutex)); }

void MutexClose(PlatformMutex* mutex) {
    if (mutex != nullptr) CloseHandle(AsHandle(mutex));
}

struct PlatformLock {
    CRITICAL_SECTION section;
};

PlatformLock* LockCreate() {
    PlatformLock* lock = new (std::nothrow) PlatformLock;
    if (lock != nullptr) InitializeCriticalSection(&lock->section);
    return lock;
}

void LockEnter(PlatformLock* lock) QUOR_NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(&lock->section); }

void LockLeave(PlatformLock* lock) QUOR_NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(&lock->section); }

void LockDelete(PlatformLock* lock) {
    if (lock == nullptr) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

}  // namespace quor
