// Checked pthread calls and deadline arithmetic for the POSIX platform files.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cassert>
#include <cstdint>

namespace quor {

// These fail only on an object that was never made, or on a mutex that this
// thread does not hold: a fault of ours, which assertion builds stop at.
inline void LockMutex(pthread_mutex_t* mutex) {
    [[maybe_unused]] const int rc = pthread_mutex_lock(mutex);
    assert(rc == 0);
}

inline void UnlockMutex(pthread_mutex_t* mutex) {
    [[maybe_unused]] const int rc = pthread_mutex_unlock(mutex);
    assert(rc == 0);
}

inline void WakeWaiters(pthread_cond_t* condition, bool all) {
    [[maybe_unused]] const int rc = all ? pthread_cond_broadcast(condition) : pthread_cond_signal(condition);
    assert(rc == 0);
}

inline void AwaitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex) {
    [[maybe_unused]] const int rc = pthread_cond_wait(condition, mutex);
    assert(rc == 0);
}

// The time on clock this many nanoseconds (>= 0) from now.
inline timespec TimeAfter(clockid_t clock, std::int64_t nanoseconds) {
    timespec moment;
    clock_gettime(clock, &moment);
    moment.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    moment.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
    if (moment.tv_nsec >= 1000000000L) {
        moment.tv_sec += 1;
        moment.tv_nsec -= 1000000000L;
    }
    return moment;
}

}  // namespace quor
