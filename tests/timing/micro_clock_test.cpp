// The microsecond clock and its spun wait.
#include "timing/micro_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace quor {
namespace {

TEST(MicroClock, StartsNearZeroWithTheCountersTickLength) {
    MicroClock clock;
    Start(clock);
    EXPECT_DOUBLE_EQ(clock.microsecondsPerTick, 1e6 / static_cast<double>(CounterFrequency()));
    const double first = ElapsedMicros(clock);
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 100000);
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
            const double wall =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart)
                    .count();
            ASSERT_GE(took, span);
            ASSERT_GE(wall, span - 1);  // the two clocks read a little apart
        }
    }
}

TEST(MicroClock, ZeroOrNegativeSpansReturnAtOnce) {
    for (double span : {0.0, -5.0, -1e9}) {
        const double start = ElapsedMicros();
        BusyWaitMicros(span);
        EXPECT_LT(ElapsedMicros() - start, 50000) << span;
    }
}

}  // namespace
}  // namespace quor
