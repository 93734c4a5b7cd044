// Threads and synchronisation on Linux: pthreads, nice values, signals.
#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <new>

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

// These fail only on an object that was never made, or on a mutex that this
// thread does not hold: a fault of ours, which debug builds stop at.
void Lock(pthread_mutex_t* mutex) {
    [[maybe_unused]] const int rc = pthread_mutex_lock(mutex);
    assert(rc == 0);
}

void Unlock(pthread_mutex_t* mutex) {
    [[maybe_unused]] const int rc = pthread_mutex_unlock(mutex);
    assert(rc == 0);
}

void WakeWaiters(pthread_cond_t* condition, bool all) {
    [[maybe_unused]] const int rc = all ? pthread_cond_broadcast(condition) : pthread_cond_signal(condition);
    assert(rc == 0);
}

void Await(pthread_cond_t* condition, pthread_mutex_t* mutex) {
    [[maybe_unused]] const int rc = pthread_cond_wait(condition, mutex);
    assert(rc == 0);
}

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

timespec DeadlineAfter(int milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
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
    Lock(&event->mutex);
    event->signalled = true;
    // An auto-reset event releases one waiter; a manual-reset one all.
    WakeWaiters(&event->changed, event->manualReset);
    Unlock(&event->mutex);
}

WaitResult EventWait(PlatformEvent* event, int timeoutMs) {
    if (pthread_mutex_lock(&event->mutex) != 0) return kWaitFailed;
    const timespec deadline = DeadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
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
    Unlock(&event->mutex);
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
    Lock(&semaphore->mutex);
    const bool room = semaphore->count < semaphore->maximum;
    if (room) {
        semaphore->count += 1;
        WakeWaiters(&semaphore->posted, false);
    }
    Unlock(&semaphore->mutex);
    return room;
}

void SemaphoreWait(PlatformSemaphore* semaphore) {
    Lock(&semaphore->mutex);
    while (semaphore->count == 0) Await(&semaphore->posted, &semaphore->mutex);
    semaphore->count -= 1;
    Unlock(&semaphore->mutex);
}

bool SemaphoreTryWait(PlatformSemaphore* semaphore) {
    Lock(&semaphore->mutex);
    const bool taken = semaphore->count > 0;
    if (taken) semaphore->count -= 1;
    Unlock(&semaphore->mutex);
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

void MutexLock(PlatformMutex* mutex) { Lock(&mutex->mutex); }
void MutexUnlock(PlatformMutex* mutex) { Unlock(&mutex->mutex); }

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

void LockEnter(PlatformLock* lock) { Lock(&lock->mutex); }
void LockLeave(PlatformLock* lock) { Unlock(&lock->mutex); }

void LockDelete(PlatformLock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

namespace {

// Handed from ThreadStart to the new thread, which reports its kernel id.
struct ThreadLaunch {
    void (*body)();
    pthread_mutex_t mutex;
    pthread_cond_t reported;
    pid_t tid;
};

void* ThreadTrampoline(void* argument) {
    auto* launch = static_cast<ThreadLaunch*>(argument);
    void (*body)() = launch->body;
    Lock(&launch->mutex);
    launch->tid = static_cast<pid_t>(syscall(SYS_gettid));
    WakeWaiters(&launch->reported, false);
    Unlock(&launch->mutex);
    // launch belongs to ThreadStart's frame and may be gone from here on.
    // The name only helps debuggers and ps: a refusal changes nothing.
    pthread_setname_np(pthread_self(), "quor");
    body();
    return nullptr;
}

// Threads are started joinable so that ThreadAwaitEnd can wait for their
// very end; until then they are kept here by kernel id. A plain table, so
// that it outlives every static destructor.
struct StartedThread {
    pid_t tid;
    pthread_t thread;
};
constexpr int kMaxStartedThreads = 64;
StartedThread gStarted[kMaxStartedThreads];
pthread_mutex_t gStartedMutex = PTHREAD_MUTEX_INITIALIZER;

bool KeepStarted(pid_t tid, pthread_t thread) {
    Lock(&gStartedMutex);
    bool kept = false;
    for (StartedThread& entry : gStarted) {
        if (entry.tid != 0) continue;
        entry = StartedThread{tid, thread};
        kept = true;
        break;
    }
    Unlock(&gStartedMutex);
    return kept;
}

bool FindStarted(pid_t tid, pthread_t* thread) {
    Lock(&gStartedMutex);
    bool found = false;
    for (const StartedThread& entry : gStarted) {
        if (entry.tid != tid) continue;
        *thread = entry.thread;
        found = true;
        break;
    }
    Unlock(&gStartedMutex);
    return found;
}

void ForgetStarted(pid_t tid) {
    Lock(&gStartedMutex);
    for (StartedThread& entry : gStarted) {
        if (entry.tid == tid) entry.tid = 0;
    }
    Unlock(&gStartedMutex);
}

// In the child of a fork the parent's threads do not exist, and the table's
// mutex may have been held by one of them.
void ForgetAllStarted() {
    pthread_mutex_init(&gStartedMutex, nullptr);
    for (StartedThread& entry : gStarted) entry.tid = 0;
}

pthread_once_t gForkHandlerOnce = PTHREAD_ONCE_INIT;
void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForgetAllStarted); }

// Fails only for a thread that is not joinable: a fault of ours.
void Detach(pthread_t thread) {
    [[maybe_unused]] const int rc = pthread_detach(thread);
    assert(rc == 0);
}

pid_t AwaitReport(ThreadLaunch& launch) {
    Lock(&launch.mutex);
    while (launch.tid == 0) Await(&launch.reported, &launch.mutex);
    Unlock(&launch.mutex);
    pthread_cond_destroy(&launch.reported);
    pthread_mutex_destroy(&launch.mutex);
    return launch.tid;
}

}  // namespace

bool ThreadStart(void (*body)(), ThreadRef* started) {
    pthread_once(&gForkHandlerOnce, RegisterForkHandler);
    ThreadLaunch launch{body, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ThreadTrampoline, &launch) != 0) return false;
    const pid_t tid = AwaitReport(launch);
    // With the table full the thread runs detached; ThreadAwaitEnd then
    // finds nothing to wait for.
    if (!KeepStarted(tid, thread)) Detach(thread);
    *started = static_cast<ThreadRef>(tid);
    return true;
}

// Only the engine awaits its threads, one call at a time for each.
bool ThreadAwaitEnd(ThreadRef thread, int timeoutMs) {
    pthread_t handle;
    const auto tid = static_cast<pid_t>(thread);
    if (thread <= 0 || !FindStarted(tid, &handle)) return true;
    int joined;
    if (timeoutMs < 0) {
        joined = pthread_join(handle, nullptr);
    } else {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);  // the clock pthread_timedjoin_np measures against
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        joined = pthread_timedjoin_np(handle, nullptr, &deadline);
    }
    if (joined != 0) return false;  // still running: kept for the next wait
    ForgetStarted(tid);
    return true;
}

namespace {

// The Windows priority levels as nice values of the one kernel thread:
//   idle -15 -> 19, lowest -2 -> 10, below normal -1 -> 5, normal 0 -> 0,
//   above normal 1 -> -5, highest 2 -> -10, time critical 15 -> -20.
// Lowering a nice value needs CAP_SYS_NICE or a large enough RLIMIT_NICE;
// where the system refuses, the level is refused.
struct NiceLevel {
    int windowsLevel;
    int nice;
};
constexpr NiceLevel kNiceLevels[] = {{-15, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20}};

}  // namespace

bool ThreadSetPriority(ThreadRef thread, int windowsLevel) {
    if (thread <= 0) return false;
    for (const NiceLevel& level : kNiceLevels) {
        if (level.windowsLevel != windowsLevel) continue;
        return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), level.nice) == 0;
    }
    return false;
}

int ThreadGetPriority(ThreadRef thread) {
    if (thread <= 0) return 0;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (nice == -1 && errno != 0) return 0;
    int nearest = 0;
    int distance = 1000;
    for (const NiceLevel& level : kNiceLevels) {
        const int d = std::abs(level.nice - nice);
        if (d < distance) {
            distance = d;
            nearest = level.windowsLevel;
        }
    }
    return nearest;
}

void SleepMillis(int milliseconds) { SleepNanos(static_cast<std::int64_t>(milliseconds) * 1000000); }

// Against an absolute end, so that a signal's interruption costs no extra time.
void SleepNanos(std::int64_t nanoseconds) {
    if (nanoseconds <= 0) return;
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    end.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

// A refusal leaves the default slack: sleeps then merely end later.
void MinimizeTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

namespace {

// The fault guard of the running thread: set only while RunCatchingFaults
// runs a body on it.
thread_local sigjmp_buf* tFaultGuard = nullptr;

struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;
// Guards the handlers' installation and removal; set while they are ours.
pthread_mutex_t gHandlersMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> gHandlersInstalled{false};

void ForwardFault(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal == SIGSEGV ? gPreviousSegv : gPreviousBus;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // Default action: restore it; the faulting instruction runs again and
    // the process ends as it would have without us.
    ::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    sigjmp_buf* guard = tFaultGuard;
    if (guard != nullptr) {
        siglongjmp(*guard, 1);
    }
    ForwardFault(signal, info, context);
}

void InstallFaultHandlers() {
    Lock(&gHandlersMutex);
    if (!gHandlersInstalled.load(std::memory_order_relaxed)) {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &gPreviousSegv);
        sigaction(SIGBUS, &action, &gPreviousBus);
        gHandlersInstalled.store(true, std::memory_order_release);
    }
    Unlock(&gHandlersMutex);
}

// A handler the program set after ours stays; it may still forward to ours,
// which is its own affair.
void RestoreIfOurs(int signal, const struct sigaction& previous) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFault) {
        sigaction(signal, &previous, nullptr);
    }
}

}  // namespace

bool RunCatchingFaults(int (*body)(void*), void* context, int* result) {
    if (!gHandlersInstalled.load(std::memory_order_acquire)) InstallFaultHandlers();
    sigjmp_buf* const outer = tFaultGuard;
    sigjmp_buf guard;
    if (sigsetjmp(guard, 1) != 0) {  // back from a fault in body
        tFaultGuard = outer;
        return false;
    }
    tFaultGuard = &guard;
    const int value = body(context);
    tFaultGuard = outer;
    *result = value;
    return true;
}

void ReleaseFaultGuard() {
    Lock(&gHandlersMutex);
    if (gHandlersInstalled.load(std::memory_order_relaxed)) {
        RestoreIfOurs(SIGSEGV, gPreviousSegv);
        RestoreIfOurs(SIGBUS, gPreviousBus);
        gHandlersInstalled.store(false, std::memory_order_relaxed);
    }
    Unlock(&gHandlersMutex);
}

}  // namespace quor
