// Threads, synchronisation objects, sleeps and fault catching, as the
// operating system gives them. Three sources per platform implement this
// header: sync_* the synchronisation objects, thread_* the threads and
// sleeps, fault_* the fault guard; callers never see which platform's.
#pragma once

#include <cstdint>

#include "platform/thread_safety.h"

namespace quor {

// Opaque objects, created and destroyed only through the functions below.
struct PlatformEvent;                                     // auto-reset or manual-reset event
struct PlatformSemaphore;                                 // counting semaphore with a maximum
struct QUOR_CAPABILITY("mutex") PlatformMutex;            // the request queue's mutex
struct QUOR_CAPABILITY("critical section") PlatformLock;  // a critical section

enum WaitResult { kWaitSignalled = 0, kWaitTimedOut = 1, kWaitFailed = 2 };

// Events. EventCreate returns nullptr when the system refuses.
PlatformEvent* EventCreate(bool manualReset);
void EventSignal(PlatformEvent* event);
WaitResult EventWait(PlatformEvent* event, int timeoutMs);  // timeoutMs < 0: forever
void EventClose(PlatformEvent* event);

// An auto-reset event for the calling thread's own waits, one at a time,
// made by `create` (nullptr when it cannot be). Where events are heap
// objects (Linux) the thread keeps the one it made for its later calls and
// closes it when it ends, and ReleaseThreadEvent does nothing; where they are
// kernel objects each call makes one and ReleaseThreadEvent closes it.
PlatformEvent* AcquireThreadEvent(PlatformEvent* (*create)(bool manualReset));
void ReleaseThreadEvent(PlatformEvent* event);

// Counting semaphore. SemaphoreRelease returns false (and adds nothing) when
// the count is already at its maximum. SemaphoreTryWait never blocks.
PlatformSemaphore* SemaphoreCreate(int initialCount, int maximumCount);
bool SemaphoreRelease(PlatformSemaphore* semaphore);
void SemaphoreWait(PlatformSemaphore* semaphore);
bool SemaphoreTryWait(PlatformSemaphore* semaphore);
void SemaphoreClose(PlatformSemaphore* semaphore);  // null: nothing

PlatformMutex* MutexCreate();
void MutexLock(PlatformMutex* mutex) QUOR_ACQUIRE(mutex);
void MutexUnlock(PlatformMutex* mutex) QUOR_RELEASE(mutex);
void MutexClose(PlatformMutex* mutex);  // null: nothing

PlatformLock* LockCreate();
void LockEnter(PlatformLock* lock) QUOR_ACQUIRE(lock);
void LockLeave(PlatformLock* lock) QUOR_RELEASE(lock);
void LockDelete(PlatformLock* lock);

// A started thread, as far as priorities go: a Windows thread handle, or the
// kernel thread id on Linux. 0 means none.
using ThreadRef = std::intptr_t;

// Starts body on a new detached thread; false when the system refuses.
bool ThreadStart(void (*body)(), ThreadRef* started);

// For a thread of ThreadStart: waits up to timeoutMs (< 0: without limit)
// until it has run its last instruction, so that the code it ran can be
// unloaded. True when it has (or the platform needs no such wait); false
// after the time-out, and the thread may be awaited again. Once it has
// returned true for a thread, the platform has let go of what it kept for
// it and the thread is not awaited again.
bool ThreadAwaitEnd(ThreadRef thread, int timeoutMs);

// Sets a thread's priority from a Windows priority level (-15 idle, -2, -1,
// 0 normal, 1, 2 highest, 15 time critical); false when the system refuses.
bool ThreadSetPriority(ThreadRef thread, int windowsLevel);

// Reads a thread's priority back as the nearest Windows level (for tests).
int ThreadGetPriority(ThreadRef thread);

void SleepMillis(int milliseconds);

// Sleeps about this many nanoseconds of real time, as finely as the system
// can time it; how far past the span it wakes is the system's wake-up
// latency, which callers measure (timing/). Spans of 0 or less return.
void SleepNanos(std::int64_t nanoseconds);

// Lets the calling thread's timed sleeps end as close to their span as the
// system allows (on Linux a timer slack of 1 ns instead of 50 us). Where the
// system has no such setting it does nothing.
void MinimizeTimerSlack();

// Runs body(context) so that a processor fault (invalid memory access) raised
// on this thread inside it ends the call instead of the process. Returns true
// when body returned normally (its value in *result), false after a fault.
// body must not hold locks or own resources that a fault would leak.
bool RunCatchingFaults(int (*body)(void*), void* context, int* result);

// Removes what RunCatchingFaults installed (Linux: the signal handlers that
// were there before come back, unless the program has replaced ours since;
// Windows: the vectored handler and its TLS slot). Called at unload, once
// no thread of the library runs, so that nothing points into unmapped code.
void ReleaseFaultGuard();

}  // namespace quor
