// Threads, their priorities, and sleeps on Linux: kernel thread ids, nice
// values of one thread, timed joins and the timer slack are Linux's own.
#include <errno.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>

#include "platform/pthread_calls.h"
#include "platform/thread.h"

namespace quor {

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
    LockMutex(&launch->mutex);
    launch->tid = static_cast<pid_t>(syscall(SYS_gettid));
    WakeWaiters(&launch->reported, false);
    UnlockMutex(&launch->mutex);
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
    LockMutex(&gStartedMutex);
    bool kept = false;
    for (StartedThread& entry : gStarted) {
        if (entry.tid != 0) continue;
        entry = StartedThread{tid, thread};
        kept = true;
        break;
    }
    UnlockMutex(&gStartedMutex);
    return kept;
}

bool FindStarted(pid_t tid, pthread_t* thread) {
    LockMutex(&gStartedMutex);
    bool found = false;
    for (const StartedThread& entry : gStarted) {
        if (entry.tid != tid) continue;
        *thread = entry.thread;
        found = true;
        break;
    }
    UnlockMutex(&gStartedMutex);
    return found;
}

void ForgetStarted(pid_t tid) {
    LockMutex(&gStartedMutex);
    for (StartedThread& entry : gStarted) {
        if (entry.tid == tid) entry.tid = 0;
    }
    UnlockMutex(&gStartedMutex);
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
    LockMutex(&launch.mutex);
    while (launch.tid == 0) AwaitCondition(&launch.reported, &launch.mutex);
    UnlockMutex(&launch.mutex);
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
        // The clock pthread_timedjoin_np measures against.
        const timespec deadline = TimeAfter(CLOCK_REALTIME, timeoutMs * std::int64_t{1000000});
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
    const timespec end = TimeAfter(CLOCK_MONOTONIC, nanoseconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

// A refusal leaves the default slack: sleeps then merely end later.
void MinimizeTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }
}  // namespace quor
