// The cost of opening and closing a real terminal (a pseudo-terminal that
// QUOR_PORT7 names) the way the link does, without and with the wire trace:
// trace:0 with QUOR_TRACE unset, trace:1 with a trace file being written
// (its open reports the low-latency answer and flushes the file).
//
// Counters: p50_us, p99_us, failures (opens that failed), trace_bytes (the
// trace file's size at the end).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/trace_file.h"
#include "platform/port.h"
#include "quordll.h"

namespace quor {
namespace {

constexpr int kPort = 7;

// Everything the link's open and close do to a port, and the two line
// changes a power-up or connect starts with.
int OpenAndClose() {
    StartTraceFromEnvironment();
    SerialPort* port = nullptr;
    if (const int error = PortOpen(kPort, &port); error != 0) return error;
    PortProperties properties;
    PortGetProperties(port, &properties);
    PortSetupQueues(port, 1024, 32);
    PortSetReadTimeouts(port);
    PortConfigureLine(port);  // a pseudo-terminal may refuse space parity; the calls are made all the same
    PortSetRts(port, false);  // as the sequences start: two traced line changes
    PortSetDtr(port, false);
    PortClose(port);
    FlushTraceFile();
    return 0;
}

void BM_PortOpen(benchmark::State& state) {
    const bool traced = state.range(0) != 0;
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    close(slave);  // held open, it would keep each open's exclusive claim for the next
    setenv((QUOR_PORT_ENV + std::to_string(kPort)).c_str(), name, 1);
    unsetenv(QUOR_TRACE_ENV);
    char path[] = "/tmp/quor-open-trace-XXXXXX";
    const int file = mkstemp(path);
    if (file >= 0) close(file);
    StartTraceFile(traced ? path : nullptr);
    std::vector<double> micros;
    int failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        failures += OpenAndClose() != 0;
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    StartTraceFile(nullptr);
    struct stat written {};
    stat(path, &written);
    unlink(path);
    close(master);
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[(micros.size() - 1) * 99 / 100];
    state.counters["failures"] = failures;
    state.counters["trace_bytes"] = static_cast<double>(written.st_size);
}
BENCHMARK(BM_PortOpen)->ArgName("trace")->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace quor

BENCHMARK_MAIN();
