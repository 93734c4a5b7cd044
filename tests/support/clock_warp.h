// The library clock run at a multiple of real time, for tests whose every
// part keeps time on it (the library's waits and deadlines, the fake
// endpoint, the simulated analyser); only the library's sleeps stay real.
// Faster makes long exchanges cheap. Slower makes a test immune to a
// loaded machine: a thread held off the processor for a while loses only a
// fraction of that in library time, so a bound well under a time-out still
// tells a time-out apart from a stall.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "timing/micro_clock.h"

namespace quor::testing {

// Library time at a tenth of real time: a stall of a second costs 100 ms,
// still well under the 200 ms edge wait.
constexpr double kSlowClock = 0.1;

inline double RealMicrosPerTick() { return 1e6 / static_cast<double>(CounterFrequency()); }

// Library time runs `factor` times as fast as real time from here on. The
// reading goes on from where it is, so deadlines already taken and the
// simulator's own "now" stay valid. Setting the same factor again changes
// nothing. Only while no other thread reads the clock.
inline void WarpLibraryClock(double factor) {
    MicroClock& clock = ProcessClock();
    const double now = ElapsedMicros(clock);
    clock.microsecondsPerTick = RealMicrosPerTick() * factor;
    clock.startCount = CounterRead() - static_cast<std::int64_t>(now / clock.microsecondsPerTick);
}

// Warped while it lives; the rate it found comes back after.
class ScopedClockWarp {
  public:
    explicit ScopedClockWarp(double factor)
        : previous_(ProcessClock().microsecondsPerTick / RealMicrosPerTick()) {
        WarpLibraryClock(factor);
    }
    ~ScopedClockWarp() { WarpLibraryClock(previous_); }
    ScopedClockWarp(const ScopedClockWarp&) = delete;
    ScopedClockWarp& operator=(const ScopedClockWarp&) = delete;

  private:
    double previous_;
};

}  // namespace quor::testing
