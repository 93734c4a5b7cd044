// ClosePort on the worker: the requests queued behind the one that closes
// end with ERR_CANCELLED, and the link is closed whether a port was held or not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/engine.h"
#include "link/link_state.h"
#include "link/port.h"
#include "quordll.h"
#include "support/fake_endpoint.h"

namespace quor {
namespace {

constexpr int kPort = 5;
std::atomic<int> gEntered{0};
std::atomic<int> gRelease{0};
std::atomic<bool> gOpenOnConnect{true};

// Stands in for the engine's command runner. The connect request prepares the port and the link,
// the gain request waits for gRelease and then closes the port on the worker; other kinds return 0
// at once.
int CloseRunner(const Request& request) {
    if (request.kind == kConnect) {
        const int opened = gOpenOnConnect.load() ? OpenPort(kPort) : 0;
        // Set in both cases, so the run without a port still has an open link for ClosePort to
        // close.
        gLink.linkOpen.store(1);
        return opened;
    }
    if (request.kind == kGetGain) {
        gEntered.store(1);
        while (gRelease.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ClosePort();
    }
    return 0;
}

class ClosePortTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        endpoint = fake.Endpoint();
        ASSERT_TRUE(AttachPortEndpoint(kPort, &endpoint));
        gEngineHooks.runCommand = CloseRunner;
        gOpenOnConnect.store(GetParam());
    }
    // The engine stops first, so that no request is still using the endpoint when it is detached.
    void TearDown() override {
        EXPECT_EQ(StopEngine(), 0);
        DetachPortEndpoint(kPort);
    }
    testing::FakeEndpoint fake;
    PortEndpoint endpoint{};
};

TEST_P(ClosePortTest, CancelsWhatIsQueuedAndClosesTheLink) {
    ASSERT_EQ(QuorConnect(kPort, 9600, 0), 0);
    int gain = -1;
    const int gainNumber = QuorAsyncGetGain(&gain);
    ASSERT_GT(gainNumber, 0);
    while (gEntered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int queued[3] = {-1, -1, -1};
    for (int& slot : queued) ASSERT_GT(QuorAsyncGetBatteryType(&slot), 0);
    gRelease.store(1);
    QuorWait(gainNumber);
    for (int slot : queued) EXPECT_EQ(slot, ERR_CANCELLED);
    EXPECT_EQ(fake.closes, GetParam() ? 1 : 0);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    EXPECT_EQ(gLink.linkOpen.load(), 0);
}

// Runs once with false, where no port is held and no close may reach the endpoint, and once with
// true, where exactly one must.
INSTANTIATE_TEST_SUITE_P(PortHeld, ClosePortTest, ::testing::Bool());

}  // namespace
}  // namespace quor
