// Timing of the link's waits and modem-line polling.
//
// Each benchmark reports its figures as counters in microseconds: the
// median and the 99th percentile of many samples (a mean would hide the
// preemptions that matter on a shared machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "platform/port.h"
#include "platform/port_trace.h"
#include "support/fake_endpoint.h"
#ifdef QUOR_BENCH_WITH_SIM
#include "sim/sim.h"
#endif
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

// How far past the benchmark's span `wait` returns, one sample per iteration.
std::vector<double> Overshoots(benchmark::State& state, void (*wait)(double)) {
    const double span = static_cast<double>(state.range(0));
    std::vector<double> overshoot;
    for (auto _ : state) {
        const double start = ElapsedMicros();
        wait(span);
        overshoot.push_back(ElapsedMicros() - start - span);
    }
    return overshoot;
}

// How far past the requested span BusyWaitMicros returns.
void BM_BusyWaitOvershoot(benchmark::State& state) {
    ReportPercentiles(state, Overshoots(state, [](double span) { BusyWaitMicros(span); }));
}
BENCHMARK(BM_BusyWaitOvershoot)->Arg(100)->Arg(200)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The wake-up latency as the waits see it: the start-up measurement kept up
// to date by every sleep so far (real microseconds).
void ReportWakeLatency(benchmark::State& state) {
    const WakeLatency latency = CurrentWakeLatency();
    state.counters["wake_p50_us"] = latency.median;
    state.counters["wake_high_us"] = latency.high;
}

// How far past the requested span WaitMicros returns, which sleeps the part
// of the span beyond the wake-up latency; the CPU column is what it spends.
void BM_WaitOvershoot(benchmark::State& state) {
    ReportPercentiles(state, Overshoots(state, WaitMicros));
    ReportWakeLatency(state);
}
BENCHMARK(BM_WaitOvershoot)->Arg(130)->Arg(200)->Arg(1562)->Iterations(5000)->Unit(benchmark::kMicrosecond);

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

void RecordDtr(void* context, PortTraceEvent event, std::uint32_t) {
    if (event == kTraceDtr) static_cast<EdgeTimes*>(context)->dtr.push_back(ElapsedMicros());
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

#ifdef QUOR_BENCH_WITH_SIM

constexpr int kSimPort = 6;

// A simulated analyser on an open link at the given rate, as the connect
// sequence leaves it.
sim::Simulator* ConnectSim(bool block, std::uint32_t baud) {
    sim::SimConfig config;
    config.blockMode = block;
    sim::Simulator* analyser = sim::CreateSimulator(config);
    sim::AttachSimulator(kSimPort, analyser);
    gLink.blockMode.store(block ? 1 : 0);
    OpenPort(kSimPort);
    SerialPort* port = gLink.portHandle.load();
    LineSettings settings;
    PortGetLineSettings(port, &settings);
    gLink.baudDivisor.store(static_cast<int>(115200 / baud));
    gLink.linkOpen.store(1);
    settings.baudRate = 4800;
    PortSetLineSettings(port, &settings);
    PortSetDtr(port, true);
    gLink.dtrLevel.store(1);
    SendPacket4(0, 0, 0, static_cast<std::uint8_t>(115200 / baud));
    PortSetDtr(port, false);
    gLink.dtrLevel.store(0);
    settings.baudRate = baud;
    PortSetLineSettings(port, &settings);
    return analyser;
}

void DisconnectSim(sim::Simulator* analyser) {
    gLink.linkOpen.store(0);
    ReleasePort();
    sim::DestroySimulator(analyser);
}

// Paced memory reads of 1024 bytes from the simulator: the period of the
// DTR clock edges against fifteen bit times at the link rate.
void BM_PacedEdgePeriodSim(benchmark::State& state) {
    const std::uint32_t baud = static_cast<std::uint32_t>(state.range(0));
    sim::Simulator* analyser = ConnectSim(false, baud);
    const auto divisor = static_cast<std::uint8_t>(115200 / baud);
    EdgeTimes edges;
    std::vector<double> clock;
    std::vector<std::uint8_t> buffer(1024);
    int failures = 0;
    std::uint8_t address = 0;
    for (auto _ : state) {
        // A new address each time: the same read packet again would ask for its checksum.
        SendPacket4(0x00, ++address, 0x00, divisor);
        edges.dtr.clear();
        SetPortTraceHook(RecordDtr, &edges);
        failures += ReadBytes(1024, buffer.data()) != 0;
        SetPortTraceHook(nullptr, nullptr);
        const std::vector<double> periods = Periods(edges.dtr);
        clock.insert(clock.end(), periods.begin(), periods.end());
    }
    state.counters["span_us"] = 130.20833333333334 * divisor;
    state.counters["failed_reads"] = failures;
    ReportPercentiles(state, clock);
    ReportWakeLatency(state);
    DisconnectSim(analyser);
}
BENCHMARK(BM_PacedEdgePeriodSim)->Arg(115200)->Arg(9600)->Iterations(5)->Unit(benchmark::kMillisecond);

// From the simulator changing CTS (block) or DSR (paced) in answer to RTS
// rising, as its own trace times it, to the library's edge wait returning.
void BM_EdgeWaitLatencySim(benchmark::State& state) {
    const bool block = state.range(0) != 0;
    sim::Simulator* analyser = ConnectSim(block, 115200);
    SerialPort* port = gLink.portHandle.load();
    const char line = block ? 'C' : 'D';
    std::vector<double> latency;
    for (auto _ : state) {
        sim::ClearTrace(analyser);
        std::uint32_t last = 0;
        PortGetModemStatus(port, &last);
        PortSetRts(port, true);
        block ? WaitCtsEdge(last) : WaitDsrEdge(last);
        const double returned = ElapsedMicros();
        PortSetRts(port, false);
        PortPurgeReceive(port);
        for (const sim::SimTraceEntry& entry : sim::Trace(analyser)) {
            if (entry.what == line) {
                latency.push_back(returned - entry.micros);
                break;
            }
        }
        BusyWaitMicros(5000);  // let the strobe's reply go by
        PortPurgeReceive(port);
    }
    ReportPercentiles(state, latency);
    DisconnectSim(analyser);
}
BENCHMARK(BM_EdgeWaitLatencySim)
    ->ArgName("block")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
}  // namespace quor

BENCHMARK_MAIN();
