// The microsecond clock and its spun wait.
#include "timing/micro_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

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

}  // namespace
}  // namespace quor
