// The request engine under load: many application threads mixing
// synchronous and asynchronous calls with waits and cancels, against the
// simulated analyser with faults and plug pulls, and against numbered
// commands while the engine is stopped and restarted under them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "quordll.h"
#include "support/analyser_fixture.h"
#include "support/engine_fixture.h"

namespace quor::testing {
constexpr int kSentinel = 0x5EED5EED;  // in a slot: not written by the library
}  // namespace quor::testing

// Thirty-two application threads issuing thousands of mixed synchronous and
// asynchronous operations, with waits and cancels, against the simulated
// analyser, while another thread injects faults, pulls the plug for a
// moment, disconnects and stops and restarts the engine. Afterwards:
// requests ran strictly in queue order and none twice, every accepted
// request's slot holds its own result (written once, never both executed
// and cancelled), refused calls left their slots alone, caller buffers kept
// to their bounds, every request was freed once, and nothing hung.
namespace quor::testing::analyser_load {
namespace {

constexpr int kClients = 32;
constexpr int kCallsPerClient = 100;
constexpr int kControlCycles = 14;
constexpr double kHangSeconds = 240;
constexpr int kSeenOnce = 0x0DDC0FFE;  // put in a slot after its result was read
constexpr int kDataChannels = 8;
constexpr int kDataGuard = 4;
constexpr std::uint32_t kGuardWord = 0xA5A5A5A5;

// The worker's log of what it executed, in order, and of the commands that
// a stop or a disconnect ended while they ran.
std::mutex gRanMutex;
std::vector<std::uint32_t> gRan;
std::set<std::uint32_t> gStopped;

int RecordingCommand(const Request& request) {
    {
        std::lock_guard<std::mutex> lock(gRanMutex);
        gRan.push_back(request.id);
    }
    const int result = RunCommand(request.kind, request.params);
    if (result == ERR_CANCELLED) {
        std::lock_guard<std::mutex> lock(gRanMutex);
        gStopped.insert(request.id);
    }
    return result;
}

bool DocumentedError(int result) {
    static const int kErrors[] = {ERR_CANCELLED,
                                  ERR_NOT_CONNECTED,
                                  ERR_READ_TIMEOUT,
                                  ERR_STATUS_CHECKSUM,
                                  ERR_DATA_CHECKSUM,
                                  ERR_LINK_CLOSED,
                                  5 /* the unplugged port's error */};
    return std::find(std::begin(kErrors), std::end(kErrors), result) != std::end(kErrors);
}

bool OneOf(int value, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

enum Call { kGain, kLiveTime, kData, kFlags, kThreshold };

bool Plausible(Call call, int result) {
    if (DocumentedError(result)) return true;
    switch (call) {
        case kGain:
            return result >= 128 && result <= 16384 && (result & (result - 1)) == 0;
        case kLiveTime:
            return result >= 0;
        default:
            return result == 0;
    }
}

struct AsyncCall {
    Call call;
    int number;
    int* slot;
    std::array<std::uint32_t, kDataChannels + kDataGuard>* data = nullptr;
    int waited = kSentinel;  // what QuorWait returned, if it was called
    bool cancelled = false;  // our QuorCancel returned 0
};

struct Client {
    std::deque<int> slots;  // stable addresses for the library to write to
    std::deque<std::array<std::uint32_t, kDataChannels + kDataGuard>> buffers;
    std::deque<unsigned char> flags;
    std::vector<AsyncCall> accepted;
    std::vector<int*> refused;
    std::vector<std::pair<Call, int>> syncResults;
    int cancelsOfOthers = 0;
};

int SubmitAsync(Client& c, Call call, int* slot, AsyncCall* made) {
    made->call = call;
    made->slot = slot;
    switch (call) {
        case kLiveTime:
            return QuorAsyncGetLiveTime(slot);
        case kData: {
            made->data = &c.buffers.emplace_back();
            made->data->fill(kGuardWord);
            return QuorAsyncGetData(slot, made->data->data(), 0, kDataChannels);
        }
        case kFlags:
            return QuorAsyncGetFlags(slot, &c.flags.emplace_back(0));
        case kThreshold:
            return QuorAsyncSetThreshold(slot, 100);
        default:
            return QuorAsyncGetGain(slot);
    }
}

void OneAsync(Client& c, std::mt19937& random, unsigned choice) {
    int* slot = &c.slots.emplace_back(kSentinel);
    AsyncCall made{};
    const int number = SubmitAsync(c, static_cast<Call>(random() % 5), slot, &made);
    if (number < 0) {
        EXPECT_TRUE(OneOf(number, {ERR_NOT_CONNECTED, ERR_CANCELLED}))
            << number;  // closed, or a stop under way
        c.refused.push_back(slot);
        return;
    }
    made.number = number;
    if (choice == 1) {
        made.waited = QuorWait(number);
        if (made.waited != ERR_NO_SUCH_REQUEST) {
            EXPECT_EQ(*slot, made.waited);  // the wait orders the worker's store before this read
            *slot = kSeenOnce;
        }
    }
    if (choice == 2) made.cancelled = QuorCancel(number) == 0;
    if (choice == 3) c.cancelsOfOthers += QuorCancel(-1) == 0;
    c.accepted.push_back(made);
}

void RunClient(Client& c, unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < kCallsPerClient; ++i) {
        // Spread over the controller's cycles rather than all before the first.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        const unsigned choice = random() % 6;
        if (choice == 0) {
            c.syncResults.emplace_back(kGain, QuorGetGain());
        } else if (choice == 4) {
            StatusRecord record;
            c.syncResults.emplace_back(kFlags, QuorGetStatus(&record));
        } else {
            OneAsync(c, random, choice);
        }
    }
}

class LoadTest : public AnalyserTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        AnalyserTest::SetUp();
        WarpLibraryClock(kWarp);
        gEngineHooks.runCommand = RecordingCommand;
    }

    void Pause(std::mt19937& random) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 120));
    }

    // A client's QuorCancel(-1) may take the connect out of the queue.
    void Reconnect() {
        SetFaults({});
        int result = ERR_CANCELLED;
        for (int attempt = 0; attempt < 10 && result == ERR_CANCELLED; ++attempt) {
            result = QuorConnect(kPort, kBaud, 0);
        }
        EXPECT_EQ(result, 0);
    }

    // Faults the library recovers from by retrying, a pulled plug, a
    // disconnect, and a stop and restart of the engine.
    void Control() {
        std::mt19937 random(77);
        for (int cycle = 0; cycle < kControlCycles; ++cycle) {
            Pause(random);
            switch (cycle % 4) {
                case 0: {
                    sim::SimFaults faults;
                    faults.badStatusChecksums = 1 + random() % 2;
                    faults.badDataChecksums = 1;
                    faults.dropBytes = 1;
                    faults.addBytes = random() % 2;
                    SetFaults(faults);
                    break;
                }
                case 1: {
                    sim::SimFaults unplugged;
                    unplugged.failRead = unplugged.failWrite = unplugged.failModemStatus = true;
                    SetFaults(unplugged);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    SetFaults({});
                    break;
                }
                case 2:
                    EXPECT_TRUE(OneOf(QuorDisconnect(), {0, ERR_CANCELLED}));
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                    Reconnect();
                    break;
                case 3:
                    EXPECT_EQ(QuorTerminateCom(), 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                    Reconnect();
                    break;
            }
        }
        Reconnect();
    }
};

void CheckQueueOrder() {
    std::lock_guard<std::mutex> lock(gRanMutex);
    for (std::size_t i = 1; i < gRan.size(); ++i) {
        ASSERT_LT(gRan[i - 1], gRan[i]) << "request " << gRan[i] << " ran after " << gRan[i - 1];
    }
}

// Executed to its end, not stopped on the way.
bool Ran(std::uint32_t number) {
    std::lock_guard<std::mutex> lock(gRanMutex);
    return std::binary_search(gRan.begin(), gRan.end(), number) && gStopped.count(number) == 0;
}

void CheckAsync(const AsyncCall& a, const std::vector<std::uint32_t>& memory) {
    const bool waited = a.waited != kSentinel && a.waited != ERR_NO_SUCH_REQUEST;
    if (waited) {
        EXPECT_EQ(*a.slot, kSeenOnce) << "slot of request " << a.number << " written after its wait";
    }
    const int value = waited ? a.waited : *a.slot;
    ASSERT_NE(value, kSentinel) << "request " << a.number << " never ended";
    EXPECT_TRUE(Plausible(a.call, value)) << "request " << a.number << ": " << value;
    const bool ran = Ran(static_cast<std::uint32_t>(a.number));
    EXPECT_EQ(ran, value != ERR_CANCELLED) << "request " << a.number << " ended with " << value;
    if (a.cancelled) {
        EXPECT_EQ(value, ERR_CANCELLED);
    }
    if (a.data != nullptr) {
        for (int k = kDataChannels; k < kDataChannels + kDataGuard; ++k) EXPECT_EQ((*a.data)[k], kGuardWord);
        if (value == 0) {
            EXPECT_TRUE(std::equal(memory.begin(), memory.end(), a.data->begin()));
        }
    }
}

// Aborts the process, with a word why, if the test has not finished in time.
class HangGuard {
  public:
    explicit HangGuard(double seconds)
        : thread_([this, seconds] {
              const auto start = std::chrono::steady_clock::now();
              while (!finished_.load()) {
                  if (SecondsSince(start) > seconds) {
                      std::fprintf(stderr, "hung: not finished after %.0f s\n", seconds);
                      std::abort();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~HangGuard() {
        finished_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

TEST_P(LoadTest, EveryRequestEndsOnceInQueueOrder) {
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
    std::vector<std::uint32_t> memory(kDataChannels);
    for (int k = 0; k < kDataChannels; ++k) memory[k] = 0x00030001u * (k + 7);
    sim::SetMemory(analyser_, 0, memory);

    const HangGuard guard(kHangSeconds);
    const auto start = std::chrono::steady_clock::now();
    std::vector<Client> clients(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back(RunClient, std::ref(clients[i]), 1000u + i);
    threads.emplace_back([this] { Control(); });
    for (std::thread& thread : threads) thread.join();
    // A stop waits for the worker: everything it wrote is visible from here on.
    ASSERT_EQ(QuorTerminateCom(), 0);
    const double seconds = SecondsSince(start);

    ASSERT_NO_FATAL_FAILURE(CheckQueueOrder());
    int ran = 0, cancelled = 0, refused = 0, calls = 0, synchronous = 0;
    for (const Client& c : clients) {
        for (const AsyncCall& a : c.accepted) {
            ASSERT_NO_FATAL_FAILURE(CheckAsync(a, memory));
            (*a.slot == ERR_CANCELLED ? cancelled : ran) += 1;
        }
        for (const int* slot : c.refused) EXPECT_EQ(*slot, kSentinel) << "a refused call's slot was written";
        for (const auto& [call, result] : c.syncResults) EXPECT_TRUE(Plausible(call, result)) << result;
        refused += static_cast<int>(c.refused.size());
        synchronous += static_cast<int>(c.syncResults.size());
        calls += static_cast<int>(c.accepted.size() + c.refused.size() + c.syncResults.size());
    }
    std::printf("%d calls in %.1f s: %d synchronous; asynchronous: %d ran, %d cancelled, %d refused\n", calls,
                seconds, synchronous, ran, cancelled, refused);
    EXPECT_GT(ran, 0);
    EXPECT_GT(cancelled, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, LoadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return ModeName(info.param); });

}  // namespace
}  // namespace quor::testing::analyser_load

// Many threads mixing synchronous and asynchronous calls with waits and
// cancels while the engine is stopped and restarted under them. Every
// accepted request must end exactly once (executed or cancelled, never
// both), every slot must hold its own request's result, every request must
// be freed once, and nothing may hang.
namespace quor::testing::engine_restarts {
namespace {

constexpr int kClients = 6;
constexpr int kOperationsPerClient = 400;
constexpr int kRestarts = 8;
constexpr int kResultBase = 1000;  // a command's result: its request number plus this

std::mutex gExecutedMutex;
std::vector<std::uint32_t> gExecuted;
std::atomic<int> gLiveTimesRun{0};  // the clients' asynchronous requests that ran

// Each command answers with its own request number, so a slot shows which
// request wrote it.
int NumberedCommand(const Request& request) {
    if (request.kind == kPowerUp) gLink.linkOpen.store(1);
    if (request.kind == kGetLiveTime) gLiveTimesRun.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(gExecutedMutex);
        gExecuted.push_back(request.id);
    }
    if (request.id % 7 == 0) std::this_thread::yield();
    return static_cast<int>(request.id) + kResultBase;
}

struct AsyncCall {
    int number;
    int* slot;
    int waited = kSentinel;  // what QuorWait returned, if it was called
    bool cancelled = false;  // QuorCancel returned 0
};

struct ClientLog {
    std::deque<int> slots;  // stable addresses for the library to write to
    std::vector<AsyncCall> accepted;
    std::vector<int> refusedSlots;  // indexes into slots
    std::vector<int> syncResults;
};

void RunClient(ClientLog& log, unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < kOperationsPerClient; ++i) {
        const unsigned choice = random() % 4;
        if (choice == 0) {
            log.syncResults.push_back(i % 2 == 0 ? QuorGetGain() : QuorAsyncGetRealTime(nullptr));
            continue;
        }
        int* slot = &log.slots.emplace_back(kSentinel);
        const int number = QuorAsyncGetLiveTime(slot);
        if (number < 0) {
            EXPECT_TRUE(number == ERR_NOT_CONNECTED || number == ERR_CANCELLED) << number;
            log.refusedSlots.push_back(static_cast<int>(log.slots.size()) - 1);
            continue;
        }
        AsyncCall call{number, slot};
        if (choice == 2) call.waited = QuorWait(number);
        if (choice == 3 && random() % 2 == 0) call.cancelled = QuorCancel(number) == 0;
        if (choice == 3 && !call.cancelled) QuorCancel(-1);  // someone's oldest
        log.accepted.push_back(call);
    }
}

void RunRestarts() {
    std::mt19937 random(99);
    for (int cycle = 0; cycle < kRestarts; ++cycle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 30));
        // The first stop waits for a client's request to have run, so that
        // some end executed however little of a busy machine the worker gets.
        if (cycle == 0) {
            EXPECT_TRUE(Eventually([] { return gLiveTimesRun.load() > 0; }));
        }
        EXPECT_EQ(QuorTerminateCom(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
        // A client's cancel of the oldest request may take the power-up.
        const int poweredUp = QuorPowerUp(1);
        EXPECT_TRUE(poweredUp >= kResultBase || poweredUp == ERR_CANCELLED) << poweredUp;
    }
}

using StressTest = EngineTest;

TEST_F(StressTest, EveryRequestEndsOnceUnderRestarts) {
    gEngineHooks.runCommand = NumberedCommand;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_GE(QuorPowerUp(1), kResultBase);
    std::vector<ClientLog> logs(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) threads.emplace_back(RunClient, std::ref(logs[c]), 1234u + c);
    threads.emplace_back(RunRestarts);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(QuorTerminateCom(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));

    std::set<std::uint32_t> executed;
    for (std::uint32_t id : gExecuted) EXPECT_TRUE(executed.insert(id).second) << "request ran twice: " << id;
    int completed = 0, cancelled = 0;
    for (const ClientLog& log : logs) {
        for (const AsyncCall& call : log.accepted) {
            const int value = *call.slot;
            const bool ran = executed.count(static_cast<std::uint32_t>(call.number)) != 0;
            if (value == ERR_CANCELLED) {
                EXPECT_FALSE(ran) << "cancelled and executed: " << call.number;
                cancelled += 1;
            } else {
                EXPECT_EQ(value, call.number + kResultBase) << "slot of request " << call.number;
                EXPECT_TRUE(ran);
                completed += 1;
            }
            if (call.cancelled) {
                EXPECT_EQ(value, ERR_CANCELLED);
            }
            if (call.waited != kSentinel && call.waited != ERR_NO_SUCH_REQUEST) {
                EXPECT_EQ(call.waited, value);
            }
        }
        for (int index : log.refusedSlots) EXPECT_EQ(log.slots[index], kSentinel);
        for (int result : log.syncResults) {
            if (result >= kResultBase) {
                EXPECT_TRUE(executed.count(static_cast<std::uint32_t>(result - kResultBase)) != 0);
            } else {
                EXPECT_TRUE(result == ERR_CANCELLED || result == ERR_NOT_CONNECTED) << result;
            }
        }
    }
    EXPECT_GT(completed, 0);
    EXPECT_GT(cancelled, 0);
    // The fixture's TearDown checks that every request was freed once.
}

}  // namespace
}  // namespace quor::testing::engine_restarts
