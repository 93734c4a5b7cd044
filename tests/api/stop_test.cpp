// A stop lets go at once: the running command is aborted at its next wait
// or read, and no request outlives the engine run it was accepted for.
// Against the simulated analyser, through the exports.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/analyser_fixture.h"

namespace quor::testing {
namespace {

constexpr int kSentinel = 0x5EED5EED;
constexpr unsigned kGuardWord = 0xA5A5A5A5;
// A stop is promised in well under a second; this catches the attempts and
// time limits it used to wait out (tens of seconds), not a slow machine.
constexpr double kStopBoundSeconds = 2;

enum Stopper { kTerminate, kTwoTerminates, kDisconnect };
const char* const kStopperNames[] = {"Terminate", "TwoTerminates", "Disconnect"};

class StopDuringARead : public AnalyserTest,
                        public ::testing::WithParamInterface<std::tuple<bool, Stopper>> {};

// The analyser is unplugged during a spectrum read; the read would go on
// through all its attempts. The stop ends it with ERR_CANCELLED, reports
// the truth, and a connect right after works.
TEST_P(StopDuringARead, EndsTheReadAtOnce) {
    const auto [block, stopper] = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(block));
    std::vector<unsigned> buffer(1024 + 16, kGuardWord);
    int slot = kSentinel;
    ASSERT_GE(QuorAsyncGetData(&slot, buffer.data(), 0, 1024), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sim::DestroySimulator(analyser_);  // the port stays open on a silent line
    analyser_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    if (stopper == kDisconnect) {
        EXPECT_EQ(QuorDisconnect(), 0);
    } else if (stopper == kTerminate) {
        EXPECT_EQ(QuorTerminateCom(), 0);
    } else {
        auto first = std::async(std::launch::async, [] { return QuorTerminateCom(); });
        auto second = std::async(std::launch::async, [] { return QuorTerminateCom(); });
        EXPECT_EQ(first.get(), 0);
        EXPECT_EQ(second.get(), 0);
    }
    EXPECT_LT(SecondsSince(started), kStopBoundSeconds);
    EXPECT_EQ(slot, ERR_CANCELLED);
    for (std::size_t k = 1024; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], kGuardWord) << k;
    ASSERT_NO_FATAL_FAILURE(Attach(block));
    ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
    EXPECT_EQ(QuorGetGain(), static_cast<int>(sim::ChannelCount(analyser_)));
}

INSTANTIATE_TEST_SUITE_P(ModesAndStoppers, StopDuringARead,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(kTerminate, kTwoTerminates, kDisconnect)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Stopper>>& info) {
                             return ModeName(std::get<0>(info.param)) +
                                    kStopperNames[std::get<1>(info.param)];
                         });

// The power-up's four-second pause, too, ends with the stop.
TEST_F(AnalyserTest, StopEndsAPowerUp) {
    ASSERT_NO_FATAL_FAILURE(Attach(false, false));
    int slot = kSentinel;
    ASSERT_GE(QuorAsyncPowerUp(&slot, kPort), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_LT(SecondsSince(started), kStopBoundSeconds);
    EXPECT_EQ(slot, ERR_CANCELLED);
}

// Sometimes slow to make a completion event: a synchronous call then sits
// between the request gate and the queue for longer than a whole stop.
PlatformEvent* SlowCompletionEvent(bool manualReset) {
    static std::atomic<int> calls{0};
    if (!manualReset && calls.fetch_add(1) % 4 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return EventCreate(manualReset);
}

// Packets a connect and the idle link send: the baud packet and the
// keep-alive, both [0x00 0x00 0x00 divisor].
bool OnlyConnectPackets(sim::Simulator* analyser, std::string* seen) {
    bool only = true;
    for (const sim::SimPacket& packet : sim::ReceivedPackets(analyser)) {
        if (packet.bytes[0] == 0x00 && packet.bytes[1] == 0x00 && packet.bytes[2] == 0x00) continue;
        only = false;
        for (int i = 0; i < 4; ++i) *seen += std::to_string(packet.bytes[i]) + (i < 3 ? " " : "; ");
    }
    return only;
}

struct Slot {
    int value = kSentinel;
    bool accepted = false;
};

struct Calls {
    std::mutex mutex;
    std::deque<Slot> slots;  // stable addresses for the library to write to
};

int SubmitOne(unsigned choice, int* slot) {
    switch (choice % 6) {
        case 0:
            return QuorClearData();
        case 1:
            return QuorSetGain(1024);
        case 2:
            return QuorStartAcquisition(0);
        case 3:
            return QuorAsyncClearDataAndTime(slot);
        case 4:
            return QuorAsyncSetAcquisitionTime(slot, 100);
        default:
            return QuorAsyncSetGain(slot, 2048);
    }
}

// Settings and clears, synchronous and asynchronous, until told to stop.
void Submit(Calls& calls, const std::atomic<bool>& stop, unsigned seed) {
    for (unsigned i = seed; !stop.load(); ++i) {
        Slot* slot;
        {
            std::lock_guard<std::mutex> lock(calls.mutex);
            slot = &calls.slots.emplace_back();
        }
        const bool async = i % 6 >= 3;
        const int result = SubmitOne(i, &slot->value);
        slot->accepted = async && result >= 0;
    }
}

// A stop while threads keep submitting, then a new engine on a fresh
// analyser: nothing from before the stop reaches the new analyser, every
// accepted slot is written, no refused one is, and no caller waits past
// the stop.
TEST_F(AnalyserTest, NoRequestOutlivesItsRun) {
    gEngineHooks.createEvent = SlowCompletionEvent;
    WarpLibraryClock(kWarp);
    constexpr int kSessions = 4;
    constexpr int kClients = 6;
    for (int session = 0; session < kSessions; ++session) {
        sim::Simulator* previous = analyser_;
        ASSERT_NO_FATAL_FAILURE(Attach(session % 2 == 1));
        if (previous != nullptr) sim::DestroySimulator(previous);
        ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a stale request to run
        std::string seen;
        EXPECT_TRUE(OnlyConnectPackets(analyser_, &seen)) << "session " << session << " received " << seen;

        Calls calls;
        std::atomic<bool> stop{false};
        std::vector<std::future<void>> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.push_back(std::async(std::launch::async, Submit, std::ref(calls), std::cref(stop), c));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(QuorTerminateCom(), 0);
        const auto stopped = std::chrono::steady_clock::now();
        stop.store(true);
        const auto deadline = stopped + std::chrono::duration<double>(kStopBoundSeconds);
        bool late = false;
        for (auto& client : clients) late = late || client.wait_until(deadline) != std::future_status::ready;
        if (late) {
            // What waits is let go only by the next start: make one, then fail.
            ASSERT_NO_FATAL_FAILURE(Attach(false));
            QuorConnect(kPort, kBaud, 0);
            for (auto& client : clients) client.get();
            FAIL() << "a call waited past the stop";
        }
        for (const Slot& slot : calls.slots) {
            if (slot.accepted) {
                EXPECT_NE(slot.value, kSentinel) << "an accepted request never ended";
            } else {
                EXPECT_EQ(slot.value, kSentinel) << "a refused or synchronous call's slot was written";
            }
        }
    }
}

}  // namespace
}  // namespace quor::testing
