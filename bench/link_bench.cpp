// Timing of the link's spun waits and modem-line polling.
//
// Each benchmark reports its figures as counters in microseconds: the
// median and the 99th percentile of many samples (a mean would hide the
// preemptions that matter on a shared machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "link/fake_endpoint.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "platform/port.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

void ReportPercentiles(benchmark::State& state, std::vector<double> samples, const char* prefix = "") {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    state.counters[std::string(prefix) + "p50_us"] = at(0.50);
    state.counters[std::string(prefix) + "p99_us"] = at(0.99);
    state.counters[std::string(prefix) + "max_us"] = samples.back();
}

// How far past the requested span BusyWaitMicros returns.
void BM_BusyWaitOvershoot(benchmark::State& state) {
    const double span = static_cast<double>(state.range(0));
    std::vector<double> overshoot;
    for (auto _ : state) {
        const double start = ElapsedMicros();
        BusyWaitMicros(span);
        overshoot.push_back(ElapsedMicros() - start - span);
    }
    ReportPercentiles(state, overshoot);
}
BENCHMARK(BM_BusyWaitOvershoot)->Arg(100)->Arg(200)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// From a CTS change becoming visible at the port to WaitCtsEdge returning,
// against an endpoint whose status read costs next to nothing: the cost of
// the polling loop itself.
void BM_EdgeWaitLatencyFake(benchmark::State& state) {
    testing::FakeEndpoint fake;
    const PortEndpoint endpoint = fake.Endpoint();
    AttachPortEndpoint(5, &endpoint);
    OpenPort(5);
    gLink.linkOpen.store(1);
    std::vector<double> latency;
    std::uint32_t last = 0;
    for (auto _ : state) {
        const double changeAt = ElapsedMicros() + 50;
        fake.toggles.push_back({changeAt, kModemCts});
        WaitCtsEdge(last);
        latency.push_back(ElapsedMicros() - changeAt);
    }
    ReportPercentiles(state, latency);
    gLink.linkOpen.store(0);
    ReleasePort();
    DetachPortEndpoint(5);
}
BENCHMARK(BM_EdgeWaitLatencyFake)->Iterations(5000)->Unit(benchmark::kMicrosecond);

struct EdgeTimes {
    std::vector<double> dtr;
};

void RecordDtr(void* context, PortTraceEvent event, double micros, std::uint32_t) {
    if (event == kTraceDtr) static_cast<EdgeTimes*>(context)->dtr.push_back(micros);
}

std::vector<double> Periods(const std::vector<double>& times) {
    std::vector<double> periods;
    for (std::size_t i = 1; i < times.size(); ++i) periods.push_back(times[i] - times[i - 1]);
    return periods;
}

// The period of the DTR clock edges of a paced 1024-byte chunk, taken from
// the wire trace, against the span of fifteen bit times at 115200 / divisor.
void BM_PacedEdgePeriodFake(benchmark::State& state) {
    const int divisor = static_cast<int>(state.range(0));
    testing::FakeEndpoint fake;
    const PortEndpoint endpoint = fake.Endpoint();
    AttachPortEndpoint(5, &endpoint);
    OpenPort(5);
    gLink.blockMode.store(0);
    gLink.baudDivisor.store(divisor);
    fake.onEvent = [](testing::FakeEndpoint& f, char what, int) {
        if (what == 'T') f.ArriveNow(0);
    };
    EdgeTimes edges;
    SetPortTraceHook(RecordDtr, &edges);
    std::vector<std::uint8_t> buffer(1024);
    for (auto _ : state) ReadBytes(1024, buffer.data());
    SetPortTraceHook(nullptr, nullptr);
    std::vector<double> periods = Periods(edges.dtr);
    // The gaps between chunks are the read, not the clock.
    std::vector<double> clock;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        if ((i + 1) % 1024 != 0) clock.push_back(periods[i]);
    }
    state.counters["span_us"] = 130.20833333333334 * divisor;
    ReportPercentiles(state, clock);
    ReleasePort();
    DetachPortEndpoint(5);
}
BENCHMARK(BM_PacedEdgePeriodFake)->Arg(1)->Arg(12)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quor

BENCHMARK_MAIN();
