// What the worker does around the operations that close the link: it
// cancels what was queued behind them, and runs power-up time critical.
#include <future>
#include <ostream>

#include "quordll.h"
#include "support/engine_fixture.h"

namespace quor::testing {
namespace {

struct ClosingCase {
    const char* name;
    RequestKind kind;
    bool linkOpen;  // when the worker takes the request
    bool cancelsQueued;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class CancelBehindTest : public EngineTest, public ::testing::WithParamInterface<ClosingCase> {
  protected:
    // A synchronous call, queued behind the last before the next is made.
    static std::future<int> CallQueued(RequestKind kind, int queueLengthAfter) {
        auto call =
            std::async(std::launch::async, [kind] { return SubmitRequest(NewRequest(kind, nullptr)); });
        EXPECT_TRUE(Eventually([&] { return QueueLength() == queueLengthAfter; }));
        return call;
    }
};

TEST_P(CancelBehindTest, CancelsWhatIsQueuedBehindOnlyWhenItClosesTheLink) {
    const ClosingCase& c = GetParam();
    Connect();
    Hold(kStartAcquisition);
    int held = 0;
    ASSERT_GT(QuorAsyncStartAcquisition(&held, 0), 0);
    AwaitHeld();
    std::future<int> closing = CallQueued(c.kind, 1);
    std::future<int> behind[] = {CallQueued(kGetBatteryType, 2), CallQueued(kGetLiveTime, 3)};
    gLink.linkOpen.store(c.linkOpen ? 1 : 0);  // the worker is held: it reads this next
    Release();
    EXPECT_EQ(closing.get(), 100 + c.kind);
    EXPECT_EQ(behind[0].get(), c.cancelsQueued ? ERR_CANCELLED : 100 + kGetBatteryType);
    EXPECT_EQ(behind[1].get(), c.cancelsQueued ? ERR_CANCELLED : 100 + kGetLiveTime);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CancelBehindTest,
                         ::testing::Values(ClosingCase{"DisconnectOnOpenLink", kDisconnect, true, true},
                                           // queued behind a connect that then failed
                                           ClosingCase{"DisconnectOnClosedLink", kDisconnect, false, true},
                                           ClosingCase{"ConnectOnOpenLink", kConnect, true, true},
                                           ClosingCase{"ConnectOnClosedLink", kConnect, false, false},
                                           ClosingCase{"PowerUpOnOpenLink", kPowerUp, true, true},
                                           ClosingCase{"PowerUpOnClosedLink", kPowerUp, false, false},
                                           ClosingCase{"OtherOperation", kClearData, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The levels set on the worker thread, and how many of them were set when
// the power-up command began.
std::vector<int> gWorkerLevels;
std::size_t gLevelsAtPowerUp = 0;

bool RecordWorkerLevel(ThreadRef thread, int level) {
    if (thread == gEngine.workerThread.load()) gWorkerLevels.push_back(level);
    return ThreadSetPriority(thread, level);
}

int NotePowerUp(const Request& request) {
    if (request.kind == kPowerUp) gLevelsAtPowerUp = gWorkerLevels.size();
    return ScriptedCommand(request);
}

TEST_F(EngineTest, PowerUpRunsTimeCriticalThenTheWorkerGetsItsLevelBack) {
    gEngineHooks.setThreadPriority = RecordWorkerLevel;
    gEngineHooks.runCommand = NotePowerUp;
    ASSERT_EQ(QuorSetPriority(2), 0);
    ASSERT_EQ(QuorPowerUp(1), 100 + kPowerUp);
    // The engine's start, the raise before the command, the return after it.
    EXPECT_EQ(gWorkerLevels, (std::vector<int>{-1, 15, -1}));
    EXPECT_EQ(gLevelsAtPowerUp, 2u);
    ASSERT_EQ(QuorConnect(1, 9600, 0), 100 + kConnect);
    EXPECT_EQ(gWorkerLevels.size(), 3u) << "only power-up changes the worker's level";
}

}  // namespace
}  // namespace quor::testing
