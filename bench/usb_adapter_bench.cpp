// A status read and a 1024-channel read through the exports at 115200 baud,
// in each handshake mode, with the simulated analyser behind a modelled USB
// serial adapter: every RTS or DTR change a USB round trip (usbturn), the
// modem status and the received bytes handed over in packets (usbreport).
// Adapter 0 is a port on the computer's own bus; 1 a USB adapter in
// low-latency mode (1 ms round trip, 1 ms packets); 2 one without it (1 ms
// round trip, 16 ms packets, the common default).
//
// Counters: status_ms and read_ms (medians), failures (any result not 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "link/link_state.h"
#include "quordll.h"
#include "sim/sim.h"

namespace quor {
namespace {

constexpr int kPort = 6;
constexpr int kChannels = 1024;

struct Adapter {
    double turnMicros;
    double reportMicros;
};
constexpr Adapter kAdapters[] = {{0, 0}, {1000, 1000}, {1000, 16000}};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Call>
double Millis(Call call, int* failures) {
    const auto start = std::chrono::steady_clock::now();
    *failures += call() != 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_UsbAdapter(benchmark::State& state) {
    const bool block = state.range(0) != 0;
    const Adapter adapter = kAdapters[state.range(1)];
    sim::SimConfig config;
    config.blockMode = block;
    config.usbTurnMicros = adapter.turnMicros;
    config.usbReportMicros = adapter.reportMicros;
    sim::Simulator* analyser = sim::CreateSimulator(config);
    sim::AttachSimulator(kPort, analyser);
    gLink.blockMode.store(block ? 1 : 0);  // as a power-up finds it, without its four seconds
    QuorSetPriority(3);
    if (QuorConnect(kPort, 115200, 0) != 0 || QuorSetGain(kChannels) != 0) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    std::vector<double> status, read;
    std::vector<unsigned int> buffer(kChannels);
    int failures = 0;
    StatusRecord record;
    for (auto _ : state) {
        status.push_back(Millis([&] { return QuorGetStatus(&record); }, &failures));
        read.push_back(Millis([&] { return QuorGetData(buffer.data(), 0, kChannels); }, &failures));
    }
    QuorTerminateCom();
    sim::DestroySimulator(analyser);
    state.counters["status_ms"] = Median(status);
    state.counters["read_ms"] = Median(read);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_UsbAdapter)
    ->ArgNames({"block", "adapter"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quor

BENCHMARK_MAIN();
