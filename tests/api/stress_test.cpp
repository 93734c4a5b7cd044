// Many threads mixing synchronous and asynchronous calls with waits and
// cancels while the engine is stopped and restarted under them. Every
// accepted request must end exactly once (executed or cancelled, never
// both), every slot must hold its own request's result, every request must
// be freed once, and nothing may hang.
#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include "quordll.h"
#include "support/engine_fixture.h"

namespace quor::testing {
namespace {

constexpr int kClients = 6;
constexpr int kOperationsPerClient = 400;
constexpr int kRestarts = 8;
constexpr int kSentinel = 0x5EED5EED;
constexpr int kResultBase = 1000;  // a command's result: its request number plus this

std::mutex gExecutedMutex;
std::vector<std::uint32_t> gExecuted;

// Each command answers with its own request number, so a slot shows which
// request wrote it.
int NumberedCommand(const Request& request) {
    if (request.kind == kPowerUp) gLink.linkOpen.store(1);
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
            EXPECT_EQ(number, ERR_NOT_CONNECTED);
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
}  // namespace quor::testing
