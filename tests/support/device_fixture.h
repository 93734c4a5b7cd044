// A simulated analyser on a test port, woken and connected through the
// exports, with helpers to look at the packets it received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "commands/commands.h"
#include "quordll.h"
#include "sim/sim.h"

namespace quor::testing {

constexpr int kTestPort = 3;

// "01 23 45 67 89": a packet as it went on the wire, checksum last.
inline std::string PacketText(const std::uint8_t* bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4]);
    return text;
}

// The packet of four command bytes, with the checksum the library must add.
inline std::string Packet(std::initializer_list<int> four) {
    std::uint8_t bytes[5] = {};
    int i = 0;
    for (int b : four) bytes[i++] = static_cast<std::uint8_t>(b);
    bytes[4] = static_cast<std::uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
    return PacketText(bytes);
}

inline std::vector<std::string> PacketTexts(const std::vector<sim::SimPacket>& packets) {
    std::vector<std::string> texts;
    for (const sim::SimPacket& p : packets) texts.push_back(PacketText(p.bytes));
    return texts;
}

// Expected and received packets in two columns, for failure messages.
inline std::string SideBySide(const std::vector<std::string>& expected,
                              const std::vector<std::string>& actual) {
    std::string out = "\n  expected         | received\n";
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        const std::string e = i < expected.size() ? expected[i] : "";
        const std::string a = i < actual.size() ? actual[i] : "";
        out += (e == a ? "  " : "! ") + e + std::string(17 - e.size(), ' ') + "| " + a + "\n";
    }
    return out;
}

inline double MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The watchdog queues a keep-alive about every second on an idle paced link;
// the worker drops them unless a test lets them through, so that packet
// checks see only what the test asked for.
inline std::atomic<bool> gPassKeepAlives{false};

inline int RunCommandHoldingKeepAlives(const Request& request) {
    if (request.kind == kKeepAlive && !gPassKeepAlives.load()) return 0;
    return RunCommand(request.kind, request.params);
}

class DeviceTest : public ::testing::Test {
  protected:
    DeviceTest() { gEngineHooks.runCommand = &RunCommandHoldingKeepAlives; }

    void TearDown() override {
        QuorTerminateCom();
        if (sim_ != nullptr) sim::DestroySimulator(sim_);
    }

    // The simulator alone, attached to the test port.
    void Attach(const sim::SimConfig& config) {
        sim_ = sim::CreateSimulator(config);
        ASSERT_NE(sim_, nullptr);
        ASSERT_TRUE(sim::AttachSimulator(kTestPort, sim_));
    }

    // Attach, power up (which selects the simulator's handshake mode) and
    // connect; the packets of the connect are dropped.
    void Start(const sim::SimConfig& config, int baud = 115200) {
        ASSERT_NO_FATAL_FAILURE(Attach(config));
        ASSERT_EQ(QuorPowerUp(kTestPort), 0);
        ASSERT_EQ(QuorConnect(kTestPort, baud, 0), 0);
        sim::ClearReceivedPackets(sim_);
        sim::ClearTrace(sim_);
    }

    void StartInMode(bool blockMode, int deviceType = 2) {
        sim::SimConfig config;
        config.blockMode = blockMode;
        config.deviceType = deviceType;
        Start(config);
    }

    // The packets received since the last call.
    std::vector<std::string> TakePackets() {
        std::vector<std::string> texts = PacketTexts(sim::ReceivedPackets(sim_));
        sim::ClearReceivedPackets(sim_);
        return texts;
    }

    void ExpectPackets(const std::vector<std::string>& expected, const char* what) {
        const std::vector<std::string> actual = TakePackets();
        EXPECT_EQ(actual, expected) << what << SideBySide(expected, actual);
    }

    // Number of status strobes (RTS rises) the analyser saw since the trace was cleared.
    int RtsRises() {
        int rises = 0;
        for (const sim::SimTraceEntry& e : sim::Trace(sim_)) rises += (e.what == 'R' && e.value != 0);
        return rises;
    }

    sim::Simulator* sim_ = nullptr;
};

// Parameter of the tests that run in both handshake modes.
class BothModes : public DeviceTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool Block() const { return GetParam(); }
    void SetUp() override { StartInMode(Block()); }
};

inline std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Block" : "Paced";
}

}  // namespace quor::testing
