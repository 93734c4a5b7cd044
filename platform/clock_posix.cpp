#include <time.h>

#include "platform/clock.h"

namespace quor {

// CLOCK_MONOTONIC in nanoseconds: a constant frequency of 1e9.
std::int64_t CounterFrequency() { return 1000000000; }

std::int64_t CounterRead() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::tm LocalTimeOf(std::time_t moment) {
    std::tm parts{};
    localtime_r(&moment, &parts);
    return parts;
}

}  // namespace quor
