// Scoped holds on the engine's locks. A hold marks its lock as held by this
// thread, so that the functions that need the lock assert that they have it;
// clang's analysis checks the same at build time.
#pragma once

#include "platform/thread.h"
#include "platform/thread_safety.h"

namespace quor {

inline void Take(PlatformMutex* mutex) QUOR_ACQUIRE(mutex) { MutexLock(mutex); }
inline void Give(PlatformMutex* mutex) QUOR_RELEASE(mutex) { MutexUnlock(mutex); }
inline void Take(PlatformLock* lock) QUOR_ACQUIRE(lock) { LockEnter(lock); }
inline void Give(PlatformLock* lock) QUOR_RELEASE(lock) { LockLeave(lock); }

// heldHere is the lock's mark for this thread (a thread_local flag). The
// engine never takes a lock it holds already, so the mark is a flag.
template <typename Lock>
class QUOR_SCOPED_CAPABILITY Holding {
  public:
    Holding(Lock* lock, bool& heldHere) QUOR_ACQUIRE(lock) : lock_(lock), heldHere_(heldHere) {
        Take(lock_);
        heldHere_ = true;
    }
    ~Holding() QUOR_RELEASE() { Leave(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    // Lets go before the end of the scope; a second call does nothing.
    void Leave() QUOR_RELEASE() {
        if (lock_ == nullptr) return;
        heldHere_ = false;
        Give(lock_);
        lock_ = nullptr;
    }

  private:
    Lock* lock_;
    bool& heldHere_;
};

}  // namespace quor
