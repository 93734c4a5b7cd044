// A spin lock for what is rare and brief (attach, open, starting a trace):
// it has to build where the C++ runtime offers no std::mutex (32-bit mingw
// with win32 threads), and a constant-initialised flag is safe to take from
// any static initialiser.
#pragma once

#include <atomic>

namespace quor {

inline void SpinAcquire(std::atomic_flag& flag) {
    while (flag.test_and_set(std::memory_order_acquire)) {
    }
}

class SpinGuard {
  public:
    explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) { SpinAcquire(flag_); }
    ~SpinGuard() { flag_.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    std::atomic_flag& flag_;
};

}  // namespace quor
