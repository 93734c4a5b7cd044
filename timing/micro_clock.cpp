#include "timing/micro_clock.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/thread.h"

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

constexpr int kProbeSleeps = 32;
constexpr double kProbeMicros = 80;
// Beyond this the latency is a stall, not the timer's: the estimates stop
// there, so that sleeps still save what they can.
constexpr double kLatencyCap = 2000;
// Step sizes of the running quantile estimates, in microseconds.
constexpr double kHighStep = 20;
// The high mark: a sleep wakes later than it one time in a thousand, so
// that the paced clock's 99th percentile period stays where spinning puts it.
constexpr double kHighQuantile = 0.999;
constexpr double kMedianStep = 1;

// Real microseconds per microsecond of the process clock: 1, unless a test
// has made the clock run faster than real time.
double RealPerClockMicro() {
    const double realMicrosPerTick = 1e6 / static_cast<double>(CounterFrequency());
    return realMicrosPerTick / ProcessClock().microsecondsPerTick;
}

// Sleeps `micros` of the process clock; returns how late it woke, in real
// microseconds.
double SleepAndMeasure(double micros) {
    const double realPerClock = RealPerClockMicro();
    const double before = ElapsedMicros();
    SleepNanos(static_cast<std::int64_t>(micros * realPerClock * 1000));
    return std::max(0.0, (ElapsedMicros() - before - micros) * realPerClock);
}

// Running estimates of a quantile, each sample moving it one step: up by
// q of a step when the sample lies above, down by 1 - q below, so that it
// settles where a fraction 1 - q of the samples lie above it. Shared by all
// threads; a lost update between two of them only costs a step.
class QuantileEstimate {
  public:
    QuantileEstimate(double start, double quantile, double step)
        : value_(static_cast<float>(start)), quantile_(quantile), step_(step) {}
    double Value() const { return value_.load(std::memory_order_relaxed); }
    void Set(double value) {
        value_.store(static_cast<float>(std::clamp(value, 0.0, kLatencyCap)), std::memory_order_relaxed);
    }
    void Add(double sample) {
        const double value = Value();
        const double moved = sample > value ? value + step_ * quantile_ : value - step_ * (1 - quantile_);
        value_.store(static_cast<float>(std::clamp(moved, 0.0, kLatencyCap)), std::memory_order_relaxed);
    }

  private:
    std::atomic<float> value_;  // lock-free on every target, 32-bit ones too
    double quantile_;
    double step_;
};

struct LatencyEstimates {
    QuantileEstimate median;
    QuantileEstimate high;
};

// The start-up measurement: the probes' middle, and their second largest as
// the high mark (the largest is as often a preemption as the timer's own).
LatencyEstimates& Estimates() {
    static LatencyEstimates estimates = [] {
        MinimizeTimerSlack();
        double late[kProbeSleeps];
        for (double& sample : late) sample = SleepAndMeasure(kProbeMicros);
        std::sort(late, late + kProbeSleeps);
        const double median = std::min(late[kProbeSleeps / 2], kLatencyCap);
        const double high = std::min(late[kProbeSleeps - 2], kLatencyCap);
        return LatencyEstimates{{median, 0.5, kMedianStep}, {high, kHighQuantile, kHighStep}};
    }();
    return estimates;
}

void Record(double late) {
    LatencyEstimates& estimates = Estimates();
    estimates.median.Add(late);
    estimates.high.Add(late);
}

// Once per thread: the timer slack is a thread's own.
void PrepareThread() {
    thread_local bool prepared = false;
    if (prepared) return;
    MinimizeTimerSlack();
    prepared = true;
}

}  // namespace

WakeLatency CurrentWakeLatency() {
    const LatencyEstimates& estimates = Estimates();
    return WakeLatency{estimates.median.Value(), estimates.high.Value()};
}

void SetWakeLatency(WakeLatency latency) {
    LatencyEstimates& estimates = Estimates();
    estimates.median.Set(latency.median);
    estimates.high.Set(latency.high);
}

namespace {

// Sleeps while more than `guard` real microseconds of the span are left (a
// wake-up that came early sleeps again), then spins to the span's end.
void SleepThenSpin(double micros, double guard) {
    const MicroClock& clock = ProcessClock();
    const double t0 = ElapsedMicros(clock);
    if (micros <= 0) return;
    PrepareThread();
    const double guardOnClock = guard / RealPerClockMicro();
    for (double left = micros; left > guardOnClock; left = micros - (ElapsedMicros(clock) - t0)) {
        Record(SleepAndMeasure(left - guardOnClock));
    }
    while (ElapsedMicros(clock) - t0 < micros) {
    }
}

}  // namespace

void WaitMicros(double micros) { SleepThenSpin(micros, CurrentWakeLatency().high); }

void PauseMicros(double micros) { SleepThenSpin(micros, CurrentWakeLatency().median); }

}  // namespace quor
