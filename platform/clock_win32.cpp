// The performance counter: monotonic, with a frequency fixed at boot.
#include <windows.h>

#include <atomic>

#include "platform/clock.h"

namespace quor {

std::int64_t CounterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// Windows promises a monotonic counter, but Wine's can step back by a tick
// between two readings; every deadline and pace assumes it never does, so
// no reading is let below the highest one handed out.
std::int64_t CounterRead() {
    static std::atomic<std::int64_t> highest{0};
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    std::int64_t seen = highest.load(std::memory_order_relaxed);
    while (count.QuadPart > seen &&
           !highest.compare_exchange_weak(seen, count.QuadPart, std::memory_order_relaxed)) {
    }
    return count.QuadPart > seen ? count.QuadPart : seen;
}

std::tm LocalTimeOf(std::time_t moment) {
    std::tm parts{};
    localtime_s(&parts, &moment);
    return parts;
}

}  // namespace quor
