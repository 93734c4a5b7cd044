// The request engine on its own: commands that do nothing, so that every
// figure is the queue, the worker's hand-over and the completion.
//
// - A synchronous call's round trip, measured in the same run as a bare
//   mutex and condition-variable ping-pong between two threads (the least
//   any hand-over to another thread and back can cost), and their ratio.
// - Asynchronous submissions per second from 1, 4 and 16 threads.
// - Heap allocations per call, synchronous and asynchronous.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "link/link_state.h"
#include "quordll.h"

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every C++ allocation in the process is counted; the library allocates
// its requests and (on Linux) its events with new.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quor {
namespace {

int NoCommand(const Request& request) {
    if (request.kind == kConnect) gLink.linkOpen.store(1);
    return 0;
}

// The engine running with the link open and the watchdog quiet.
bool StartQuietEngine() {
    gEngineHooks.runCommand = NoCommand;
    gLink.blockMode.store(1);  // no keep-alives
    return QuorConnect(1, 9600, 0) == 0;
}

// Two threads handing a turn to each other under one mutex.
struct PingPong {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // 1: the partner's, 2: back with the caller, 3: stop
    std::thread partner;

    PingPong() : partner([this] { Serve(); }) {}
    ~PingPong() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            turn = 3;
        }
        changed.notify_all();
        partner.join();
    }
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return turn != 2 && turn != 0; });
            if (turn == 3) return;
            turn = 2;
            changed.notify_all();
        }
    }
    void RoundTrip() {
        std::unique_lock<std::mutex> lock(mutex);
        turn = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == 2; });
    }
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Body>
double MeanMicros(int count, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           count;
}

// Batches of each, interleaved, so that both meet the same machine load.
// The argument is the worker's priority index (0, idle, is the default).
void BM_SyncRoundTripVsPingPong(benchmark::State& state) {
    QuorSetPriority(static_cast<int>(state.range(0)));
    constexpr int kBatch = 200;
    PingPong pingPong;
    std::vector<double> sync, bare;
    for (auto _ : state) {
        sync.push_back(MeanMicros(kBatch, [] { benchmark::DoNotOptimize(QuorGetGain()); }));
        bare.push_back(MeanMicros(kBatch, [&] { pingPong.RoundTrip(); }));
    }
    state.counters["sync_us"] = Median(sync);
    state.counters["pingpong_us"] = Median(bare);
    state.counters["ratio"] = Median(sync) / Median(bare);
    QuorSetPriority(0);
}
BENCHMARK(BM_SyncRoundTripVsPingPong)->ArgName("priority")->Arg(0)->Arg(3)->Iterations(40)->UseRealTime();

int gSlots[64];  // outlive the benchmark function: the worker writes them later

// Each thread queues batches of asynchronous requests as fast as it can and
// then waits for the worker to catch up (untimed), so that the queue never
// fills: the figure is what a submission costs its caller, summed over the
// threads into submissions per second.
void BM_AsyncSubmit(benchmark::State& state) {
    constexpr int kBatch = 1000;
    int* slot = &gSlots[state.thread_index()];
    long accepted = 0, refused = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) (QuorAsyncGetGain(slot) >= 0 ? accepted : refused) += 1;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A synchronous call queues behind this thread's requests: they are done.
        QuorGetGain();
    }
    state.counters["submissions_per_s"] = static_cast<double>(accepted) / seconds;
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_AsyncSubmit)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(0.2);

// Allocations on the calling thread's path; the worker allocates nothing
// for these commands and the watchdog stays quiet in block mode.
void BM_AllocationsPerCall(benchmark::State& state) {
    const bool async = state.range(0) != 0;
    constexpr int kCalls = 1000;
    std::vector<double> perCall;
    for (auto _ : state) {
        const long before = gAllocations.load();
        for (int i = 0; i < kCalls; ++i) async ? QuorAsyncGetGain(&gSlots[63]) : QuorGetGain();
        perCall.push_back(static_cast<double>(gAllocations.load() - before) / kCalls);
        QuorGetGain();  // drain
    }
    state.counters["allocations_per_call"] = Median(perCall);
}
BENCHMARK(BM_AllocationsPerCall)->ArgName("async")->Arg(0)->Arg(1)->Iterations(5);

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!quor::StartQuietEngine()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return QuorTerminateCom() == 0 ? 0 : 1;
}
