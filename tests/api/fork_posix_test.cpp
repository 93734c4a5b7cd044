// fork() with a link open: the child starts with no engine and no link of
// its own and connects to its own analyser; the parent's session goes on.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/analyser_fixture.h"

namespace quor::testing {
namespace {

constexpr int kChildPort = 8;

// Run in the child: a bit for every check that failed.
int ChildSession() {
    int failed = 0;
    if (QuorGetGain() != ERR_NOT_CONNECTED) failed |= 1;  // the parent's link is not the child's
    sim::SimConfig config;
    config.blockMode = gLink.blockMode.load() != 0;
    sim::Simulator* own = sim::CreateSimulator(config);
    sim::AttachSimulator(kChildPort, own);
    if (QuorConnect(kChildPort, kBaud, 0) != 0) failed |= 2;
    if (QuorGetGain() != static_cast<int>(sim::ChannelCount(own))) failed |= 4;
    if (QuorTerminateCom() != 0) failed |= 8;
    return failed;
}

// The exit status of the child, or -1 when it did not end in time.
int AwaitChild(pid_t child, double seconds) {
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (SecondsSince(started) > seconds) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ForkTest : public AnalyserTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForkTest, ChildStartsWithoutTheParentsEngineOrLink) {
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
    std::vector<unsigned> buffer(256);
    int slot = 0x5EED;
    ASSERT_GE(QuorAsyncGetData(&slot, buffer.data(), 0, 256), 0);  // running while the process forks
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ChildSession());
    EXPECT_EQ(AwaitChild(child, 60), 0);
    EXPECT_EQ(QuorGetGain(), static_cast<int>(sim::ChannelCount(analyser_)));
    EXPECT_EQ(slot, 0);
}

// A child that connects the port its parent's worker is reading from finds
// it busy, as a real port would be, whatever the worker was doing in the
// simulator at the moment the process was copied.
TEST_P(ForkTest, ChildConnectingTheParentsPortFindsItBusy) {
    constexpr int kForks = 40;
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
    std::vector<unsigned> buffer(1024);
    int slot = 0x5EED;
    ASSERT_GE(QuorAsyncGetData(&slot, buffer.data(), 0, 1024), 0);
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(QuorConnect(kPort, kBaud, 0) == EBUSY ? 0 : 1);
        ASSERT_EQ(AwaitChild(child, 10), 0) << "fork " << i << " of " << kForks;
    }
    EXPECT_EQ(QuorGetGain(), static_cast<int>(sim::ChannelCount(analyser_)));
    EXPECT_EQ(slot, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ForkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return ModeName(info.param); });

}  // namespace
}  // namespace quor::testing
