// The microsecond clock and its waits.
#include "timing/micro_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "support/process_cpu.h"

namespace quor {
namespace {

double WallMicrosSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Near zero: no more than an independent clock saw pass since the start.
TEST(MicroClock, StartsNearZeroWithTheCountersTickLength) {
    const auto wallStart = std::chrono::steady_clock::now();
    MicroClock clock;
    Start(clock);
    EXPECT_DOUBLE_EQ(clock.microsecondsPerTick, 1e6 / static_cast<double>(CounterFrequency()));
    const double first = ElapsedMicros(clock);
    const double wall = WallMicrosSince(wallStart);
    EXPECT_GE(first, 0);
    EXPECT_LE(first, wall + 1);  // the two clocks read a little apart
}

TEST(MicroClock, ReadingsNeverDecrease) {
    double previous = ElapsedMicros();
    for (int i = 0; i < 200000; ++i) {
        const double now = ElapsedMicros();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

// The wait never ends early, measured on the clock and on an independent one.
TEST(MicroClock, BusyWaitLastsAtLeastTheSpan) {
    for (double span : {1.0, 50.0, 100.0, 200.0, 1562.5}) {
        for (int i = 0; i < 50; ++i) {
            const auto wallStart = std::chrono::steady_clock::now();
            const double start = ElapsedMicros();
            BusyWaitMicros(span);
            const double took = ElapsedMicros() - start;
            const double wall = WallMicrosSince(wallStart);
            ASSERT_GE(took, span);
            ASSERT_GE(wall, span - 1);  // the two clocks read a little apart
        }
    }
}

// On a clock running at a hundredth of real time, so that being held off
// the processor for a while does not count as waiting.
TEST(MicroClock, ZeroOrNegativeSpansReturnAtOnce) {
    MicroClock slow;
    Start(slow);
    slow.microsecondsPerTick /= 100;
    for (double span : {0.0, -5.0, -1e9}) {
        const double start = ElapsedMicros(slow);
        BusyWaitMicros(slow, span);
        EXPECT_LT(ElapsedMicros(slow) - start, 50000) << span;
    }
}

TEST(MicroClock, SleepingWaitsOfZeroOrNegativeSpansReturnAtOnce) {
    for (void (*wait)(double) : {WaitMicros, PauseMicros}) {
        for (double span : {0.0, -5.0, -1e9}) {
            const double start = ElapsedMicros();
            wait(span);
            EXPECT_LT(ElapsedMicros() - start, 50000) << span;
        }
    }
}

// The sleeping wait never ends early either, at spans below and above the
// wake-up latency, and gives the processor back for most of a long span.
TEST(MicroClock, WaitLastsAtLeastTheSpanAndSleepsMostOfALongOne) {
    for (double span : {1.0, 50.0, 130.2, 200.0, 1562.5, 20000.0}) {
        for (int i = 0; i < 20; ++i) {
            const auto wallStart = std::chrono::steady_clock::now();
            const double start = ElapsedMicros();
            WaitMicros(span);
            const double took = ElapsedMicros() - start;
            ASSERT_GE(took, span);
            ASSERT_GE(WallMicrosSince(wallStart), span - 1);
        }
    }
    const WakeLatency latency = CurrentWakeLatency();
    EXPECT_GE(latency.high, latency.median);
    EXPECT_LE(latency.high, 2000);
    const double cpuStart = testing::ProcessCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) WaitMicros(20000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = testing::ProcessCpuSeconds() - cpuStart;
    EXPECT_LT(cpu, 0.5 * wall) << "spans far above the wake-up latency are slept, not spun";
}

TEST(MicroClock, PauseLastsAtLeastTheSpan) {
    for (double span : {1.0, 100.0, 1000.0, 10000.0}) {
        for (int i = 0; i < 20; ++i) {
            const double start = ElapsedMicros();
            PauseMicros(span);
            ASSERT_GE(ElapsedMicros() - start, span);
        }
    }
}

// Library time that runs faster than real time (tests warp it) shortens
// the real sleeps in proportion: the wait still lasts its span on the clock,
// and takes about a tenth of it in real time. A wait that kept to real time
// would take the whole span every time; one of a few tries on a loaded
// machine may still wake late, so the quickest is the one judged.
TEST(MicroClock, WaitsFollowAWarpedClock) {
    MicroClock& clock = ProcessClock();
    const double normal = clock.microsecondsPerTick;
    clock.microsecondsPerTick = normal * 10;
    double quickest = 1e9;
    for (int i = 0; i < 5 && quickest >= 0.05; ++i) {
        const auto wallStart = std::chrono::steady_clock::now();
        const double start = ElapsedMicros();
        WaitMicros(100000);
        const double took = ElapsedMicros() - start;
        quickest = std::min(
            quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
        EXPECT_GE(took, 100000);
    }
    clock.microsecondsPerTick = normal;
    EXPECT_LT(quickest, 0.05) << "a tenth of the span in real time, and some wake-up latency";
}

}  // namespace
}  // namespace quor
