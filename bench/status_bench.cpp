// A status read through the exports (QuorGetStatus: the engine's hand-over,
// the strobe, 20 reply bytes, the checksum) against the simulated analyser,
// in each handshake mode and at two rates, next to the floor the protocol
// itself sets: the strobe's two 200 us settles and the reply's 20 per-byte
// spans (fifteen bit times clocked out in paced mode, plus its 200 us
// settle; twelve bit times waited for in block mode). The analyser's answer
// on the modem line (30 us in the simulator) is not in the floor.
//
// Counters: p50_us, p99_us, floor_us, and ratio = p50 over the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/engine.h"
#include "link/link_state.h"
#include "quordll.h"
#include "sim/sim.h"

namespace quor {
namespace {

constexpr int kPort = 8;

double FloorMicros(bool block, int baud) {
    const double divisor = 115200 / baud;
    const double reply = block ? 20 * 12e6 / (115200.0 / divisor) : 20 * 130.20833333333334 * divisor + 200;
    return 400 + reply;
}

void BM_StatusRead(benchmark::State& state) {
    const bool block = state.range(0) != 0;
    const int baud = static_cast<int>(state.range(1));
    sim::SimConfig config;
    config.blockMode = block;
    sim::Simulator* analyser = sim::CreateSimulator(config);
    sim::AttachSimulator(kPort, analyser);
    gLink.blockMode.store(block ? 1 : 0);  // as a power-up finds it, without its four seconds
    QuorSetPriority(3);                    // the default idle priority measures the machine's load instead
    if (QuorConnect(kPort, baud, 0) != 0) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    std::vector<double> micros;
    StatusRecord record;
    int failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        failures += QuorGetStatus(&record) != 0;
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    QuorTerminateCom();
    sim::DestroySimulator(analyser);
    std::sort(micros.begin(), micros.end());
    const double floor = FloorMicros(block, baud);
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[(micros.size() - 1) * 99 / 100];
    state.counters["floor_us"] = floor;
    state.counters["ratio"] = micros[micros.size() / 2] / floor;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_StatusRead)
    ->ArgNames({"block", "baud"})
    ->Args({0, 115200})
    ->Args({1, 115200})
    ->Args({0, 9600})
    ->Args({1, 9600})
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quor

BENCHMARK_MAIN();
