#include "timing/micro_clock.h"

#include "platform/clock.h"

namespace quor {

void Start(MicroClock& clock) {
    const std::int64_t frequency = CounterFrequency();
    clock.microsecondsPerTick = 1000000.0 / static_cast<double>(frequency);
    clock.startCount = CounterRead();
}

double ElapsedMicros(const MicroClock& clock) {
    const std::int64_t ticks = CounterRead() - clock.startCount;
    return static_cast<double>(ticks) * clock.microsecondsPerTick;
}

void BusyWaitMicros(const MicroClock& clock, double micros) {
    const double t0 = ElapsedMicros(clock);
    double elapsed = ElapsedMicros(clock) - t0;
    while (elapsed < micros) elapsed = ElapsedMicros(clock) - t0;
}

MicroClock& ProcessClock() {
    static MicroClock clock = [] {
        MicroClock started{};
        Start(started);
        return started;
    }();
    return clock;
}

namespace {

[[maybe_unused]] const MicroClock& gStartedAtLoad = ProcessClock();

}  // namespace

}  // namespace quor
