// Threads and synchronisation on kernel32, and the worker's fault guard.
#include <process.h>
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

PlatformMutex* MutexCreate() { return static_cast<PlatformMutex*>(CreateMutexA(nullptr, FALSE, nullptr)); }

void MutexLock(PlatformMutex* mutex) { WaitForSingleObject(AsHandle(mutex), INFINITE); }

void MutexUnlock(PlatformMutex* mutex) { ReleaseMutex(AsHandle(mutex)); }

struct PlatformLock {
    CRITICAL_SECTION section;
};

PlatformLock* LockCreate() {
    PlatformLock* lock = new (std::nothrow) PlatformLock;
    if (lock != nullptr) InitializeCriticalSection(&lock->section);
    return lock;
}

void LockEnter(PlatformLock* lock) { EnterCriticalSection(&lock->section); }

void LockLeave(PlatformLock* lock) { LeaveCriticalSection(&lock->section); }

void LockDelete(PlatformLock* lock) {
    if (lock == nullptr) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

namespace {

unsigned __stdcall ThreadEntry(void* body) {
    reinterpret_cast<void (*)()>(body)();
    return 0;
}

}  // namespace

// The C runtime's thread start, so the thread has the runtime's per-thread
// state. The handle is kept open, never closed: the engine sets priorities
// through it at any time, and a handle closed at thread end could be reused
// by an unrelated object before a late SetThreadPriority. The cost is one
// handle per thread started.
bool ThreadStart(void (*body)(), ThreadRef* started) {
    const std::uintptr_t handle =
        _beginthreadex(nullptr, 0, ThreadEntry, reinterpret_cast<void*>(body), 0, nullptr);
    if (handle == 0) return false;
    *started = static_cast<ThreadRef>(handle);
    return true;
}

bool ThreadSetPriority(ThreadRef thread, int windowsLevel) {
    return SetThreadPriority(reinterpret_cast<HANDLE>(thread), windowsLevel) != FALSE;
}

int ThreadGetPriority(ThreadRef thread) { return GetThreadPriority(reinterpret_cast<HANDLE>(thread)); }

void SleepMillis(int milliseconds) { Sleep(milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds)); }

}  // namespace quor
