// A simulated analyser behind a port, reached only through the exports, with
// every request allocation and free counted. Shared by the fault matrix, the
// load test and the hostile-argument test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "api/engine.h"
#include "link/link_state.h"
#include "quordll.h"
#include "sim/sim.h"
#include "support/clock_warp.h"
#include "support/request_counts.h"

namespace quor::testing {

constexpr int kPort = 7;
constexpr int kBaud = 115200;

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr double kWarp = 5;  // what the stress tests use: fast, and still every exchange works

inline std::string ModeName(bool block) { return block ? "Block" : "Paced"; }

class AnalyserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gEngineHooks.allocateRequest = CountedAllocate;
        gEngineHooks.freeRequest = CountedFree;
    }

    void TearDown() override {
        EXPECT_EQ(QuorTerminateCom(), 0);
        if (analyser_ != nullptr) sim::DestroySimulator(analyser_);
        EXPECT_EQ(Counts().allocated.load(), Counts().freed.load()) << "requests leaked or freed twice";
    }

    // The analyser attached to the port, not yet connected. The library is
    // told the handshake mode as a power-up would have found it, which saves
    // the power-up's four seconds where it is not under test.
    void Attach(bool block, bool awake = true) {
        sim::SimConfig config;
        config.blockMode = block;
        config.awake = awake;
        config.clockStartSeconds = 1230724800;  // 31 Dec 2008 12:00:00
        analyser_ = sim::CreateSimulator(config);
        ASSERT_TRUE(sim::AttachSimulator(kPort, analyser_));
        gLink.blockMode.store(block ? 1 : 0);
    }

    void Connect(bool block) {
        ASSERT_NO_FATAL_FAILURE(Attach(block));
        ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
    }

    void SetFaults(const sim::SimFaults& faults) { sim::SetFaults(analyser_, faults); }

    sim::Simulator* analyser_ = nullptr;
};

}  // namespace quor::testing
