// A full 16384-channel spectrum read at 115200 baud in each handshake mode,
// against the simulated analyser, compared with the floor that the protocol
// itself sets: every data and reply byte at the mode's per-byte span, plus
// the pauses and settle times the exchange prescribes. The analyser's answer
// latency on the modem lines is not in the floor, so 1.00 is out of reach.
//
// Counters: floor_ms, ratio = the best read over the floor, and cpu_share =
// the process's processor time over the wall time of all the reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "quordll.h"
#include "sim/sim.h"

namespace quor {
namespace {

constexpr int kPort = 5;
constexpr int kChannels = 16384;

// Per-byte spans at divisor 1: fifteen bit times clocked out (paced), twelve
// bit times waited for (block). Block mode names at most 1024 words a request.
double FloorMillis(bool block, int* requests) {
    const double span = block ? 12e6 / 115200.0 : 1e6 / 7680.0;
    const int dataBytes = 2 * 2 * kChannels;
    *requests = 2 * (block ? kChannels / 1024 : 1);
    // The opening status exchange; in block mode also one after each request and a closing one.
    const int statusExchanges = block ? 1 + *requests + 1 : 1;
    // Two status-format replies per request: its answer and the checksum reply.
    const int replies = 2 * *requests + statusExchanges;
    const int pacedChunks = block ? 0 : dataBytes / 1024 + replies;
    double micros = (dataBytes + 20.0 * replies) * span;
    micros += *requests * (5000.0 + 20000.0);  // pauses after the request and after the checksum reply
    micros += 2 * *requests * 200.0;           // settle after each packet
    micros += statusExchanges * 400.0;         // strobe settles
    micros += pacedChunks * 200.0;             // settle before each paced chunk's deadline
    if (block) micros += 100000.0;             // pause after the high halves
    return micros / 1000.0;
}

void BM_FullSpectrumRead(benchmark::State& state) {
    const bool block = state.range(0) != 0;
    state.SetLabel(block ? "block" : "paced");
    sim::SimConfig config;
    config.blockMode = block;
    sim::Simulator* sim = sim::CreateSimulator(config);
    sim::AttachSimulator(kPort, sim);
    if (QuorPowerUp(kPort) != 0 || QuorConnect(kPort, 115200, 0) != 0) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    const std::vector<std::uint32_t> expected = sim::Memory(sim, 0, kChannels);
    std::vector<unsigned int> buffer(kChannels);
    double best = 1e300;
    double wallSeconds = 0;
    const std::clock_t cpuStart = std::clock();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int result = QuorGetData(buffer.data(), 0, kChannels);
        const double millis =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, millis);
        wallSeconds += millis / 1000;
        if (result != 0 || !std::equal(buffer.begin(), buffer.end(), expected.begin())) {
            state.SkipWithError("the read failed or differs from the simulator's memory");
            break;
        }
    }
    int requests = 0;
    const double floor = FloorMillis(block, &requests);
    state.counters["floor_ms"] = floor;
    state.counters["best_ms"] = best;
    state.counters["ratio"] = best / floor;
    state.counters["requests"] = requests;
    state.counters["cpu_share"] = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / wallSeconds;
    QuorTerminateCom();
    sim::DestroySimulator(sim);
}
BENCHMARK(BM_FullSpectrumRead)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quor

BENCHMARK_MAIN();
