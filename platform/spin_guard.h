// A spin lock for what is rare and brief (attach, open, starting a trace):
// it has to build where the C++ runtime offers no std::mutex (32-bit mingw
// with win32 threads), and a constant-initialised one is safe to take from
// any static initialiser.
#pragma once

#include <atomic>

#include "platform/thread_safety.h"

namespace quor {

class QUOR_CAPABILITY("spin lock") SpinLock {
  public:
    constexpr SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void Acquire() QUOR_ACQUIRE() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void Release() QUOR_RELEASE() { flag_.clear(std::memory_order_release); }
    // Only says that someone holds it: enough to catch a caller that took none.
    bool Taken() const { return flag_.test(std::memory_order_relaxed); }

  private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class QUOR_SCOPED_CAPABILITY SpinGuard {
  public:
    explicit SpinGuard(SpinLock& lock) QUOR_ACQUIRE(lock) : lock_(lock) { lock_.Acquire(); }
    ~SpinGuard() QUOR_RELEASE() { lock_.Release(); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    SpinLock& lock_;
};

}  // namespace quor
