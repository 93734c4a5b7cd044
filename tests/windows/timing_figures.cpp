// Prints the timing figures the link rests on, as this Windows (or Wine)
// machine gives them: counter resolution and cost, spun-wait overshoot for
// the link's spans, sleeps, an event hand-over between threads, and whole
// operations against the simulated analyser in both handshake modes.
// A measurement, not a test: run it by hand (under Wine: wine timing_figures.exe).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "quordll.h"
#include "sim/sim.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

// The unit is whatever the samples were in: microseconds for the spun waits and the hand-over,
// milliseconds for the sleeps.
struct Spread {
    double median, p99, worst;
};

// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample. The
// 99th percentile is picked by index: of 2000 samples it is number 1980 counting from 0, but of 50
// it is number 49, the same as the worst.
Spread Summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return {samples[n / 2], samples[std::min(n - 1, n * 99 / 100)], samples[n - 1]};
}

void CounterFigures() {
    const std::int64_t frequency = CounterFrequency();
    const int reads = 1000000;
    const std::int64_t start = CounterRead();
    // One reading short of the total, because the closing reading in the next statement is the
    // millionth.
    for (int i = 0; i < reads - 1; ++i) CounterRead();
    const double perRead = static_cast<double>(CounterRead() - start) * 1e9 / frequency / reads;
    std::printf("counter: %lld Hz (%.1f ns a tick), %.1f ns a reading\n", static_cast<long long>(frequency),
                1e9 / frequency, perRead);
}

void BusyWaitFigures() {
    MicroClock clock{};
    Start(clock);
    // A span of 0 shows what the clock readings and the call cost by themselves; that cost is part
    // of every other overshoot too.
    for (double span : {0.0, 104.17, 130.21, 200.0, 500.0, 1562.5}) {
        std::vector<double> over;
        for (int i = 0; i < 2000; ++i) {
            const double t0 = ElapsedMicros(clock);
            BusyWaitMicros(clock, span);
            over.push_back(ElapsedMicros(clock) - t0 - span);
        }
        const Spread s = Summarise(over);
        std::printf("spun wait %7.2f us: overshoot median %.2f, p99 %.2f, worst %.1f us\n", span, s.median,
                    s.p99, s.worst);
    }
}

void SleepFigures() {
    MicroClock clock{};
    Start(clock);
    for (int ms : {1, 20}) {
        // Kept in milliseconds, unlike the other samples, to compare directly with the sleep asked
        // for.
        std::vector<double> took;
        for (int i = 0; i < 50; ++i) {
            const double t0 = ElapsedMicros(clock);
            SleepMillis(ms);
            took.push_back((ElapsedMicros(clock) - t0) / 1000.0);
        }
        const Spread s = Summarise(took);
        std::printf("Sleep(%d): median %.2f ms, worst %.2f ms\n", ms, s.median, s.worst);
    }
}

PlatformEvent* gPing = nullptr;
PlatformEvent* gPong = nullptr;
std::atomic<int> gRounds{0};

// Answers each ping with one pong. It must run as many rounds as the loop in HandOverFigures,
// since every wait on either side uses up one signal from the other.
void Ponger() {
    for (int i = 0; i < gRounds.load(); ++i) {
        EventWait(gPing, -1);
        EventSignal(gPong);
    }
}

void HandOverFigures() {
    MicroClock clock{};
    Start(clock);
    // Both events are auto-reset: a wait consumes its signal. With manual reset, every wait after
    // the first would return at once and no hand-over would be measured.
    gPing = EventCreate(false);
    gPong = EventCreate(false);
    // Set before the thread starts, as Ponger reads it for its loop bound.
    gRounds = 2000;
    ThreadRef thread = 0;
    if (!ThreadStart(Ponger, &thread)) return;
    std::vector<double> rounds;
    for (int i = 0; i < gRounds.load(); ++i) {
        const double t0 = ElapsedMicros(clock);
        EventSignal(gPing);
        EventWait(gPong, -1);
        rounds.push_back(ElapsedMicros(clock) - t0);
    }
    ThreadAwaitEnd(thread, 10000);
    const Spread s = Summarise(rounds);
    std::printf("event round trip between two threads: median %.1f us, p99 %.1f us\n", s.median, s.p99);
}

// Milliseconds per call of an operation, over `calls` calls.
template <typename Operation>
double MillisPerCall(int calls, Operation operation) {
    MicroClock clock{};
    Start(clock);
    const double t0 = ElapsedMicros(clock);
    for (int i = 0; i < calls; ++i) operation();
    // A mean over the whole run, so one slow call is spread over the rest: 50000 us for 20 calls
    // gives 2.5 ms.
    return (ElapsedMicros(clock) - t0) / 1000.0 / calls;
}

void OperationFigures(bool blockMode) {
    sim::SimConfig config;
    config.blockMode = blockMode;
    sim::Simulator* simulator = sim::CreateSimulator(config);
    // Attached before the power-up, so that port 3 already leads to the simulator when the link
    // opens it.
    sim::AttachSimulator(3, simulator);
    QuorSetPriority(3);
    if (QuorPowerUp(3) != 0 || QuorConnect(3, 115200, 0) != 0) {
        std::printf("%s mode: no link to the simulator\n", blockMode ? "block" : "paced");
        return;
    }
    // Static, so the lambda below can use it without a capture.
    static unsigned int counts[1024];
    const double status = MillisPerCall(20, [] { QuorGetLiveTime(); });
    const double data = MillisPerCall(3, [] { QuorGetData(counts, 0, 1024); });
    std::printf("%s mode, 115200 baud: status query %.2f ms, 1024 channels %.1f ms\n",
                blockMode ? "block" : "paced", status, data);
    // The link is ended first, while the simulator behind its port still exists.
    QuorTerminateCom();
    sim::DestroySimulator(simulator);
}

}  // namespace
}  // namespace quor

int main() {
    quor::CounterFigures();
    quor::BusyWaitFigures();
    quor::SleepFigures();
    quor::HandOverFigures();
    quor::OperationFigures(false);
    quor::OperationFigures(true);
    return 0;
}
