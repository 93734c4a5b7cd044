// Drives a simulated analyser through the port layer the way the library's
// link does: packets under the handshake, status strobes, counted replies.
// Kept independent of link/, so that the analyser is checked on its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/port.h"
#include "sim/sim.h"
#include "timing/micro_clock.h"

namespace quor::testing {

constexpr int kSimPort = 3;
constexpr double kEdgeWaitMicros = 200000;

struct Driver {
    sim::Simulator* sim = nullptr;
    SerialPort* port = nullptr;
    bool block = false;
    int divisor = 1;
    bool dtr = false;
};

inline std::uint32_t ReadModemBits(Driver& d) {
    std::uint32_t status = 0;
    EXPECT_EQ(PortGetModemStatus(d.port, &status), 0);
    return status;
}

// True when the watched line changed from `last` within 200 ms.
inline bool AwaitEdge(Driver& d, std::uint32_t mask, std::uint32_t* last) {
    const double deadline = ElapsedMicros() + kEdgeWaitMicros;
    while (ElapsedMicros() < deadline) {
        const std::uint32_t now = ReadModemBits(d);
        if ((now ^ *last) & mask) {
            *last = now;
            return true;
        }
    }
    return false;
}

// One attempt; returns the number of line changes seen (2 block, 6 paced).
inline int SendRawPacket(Driver& d, std::vector<std::uint8_t> bytes) {
    bytes.push_back(static_cast<std::uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]));
    std::uint32_t last = ReadModemBits(d);
    const std::uint32_t mask = d.block ? kModemCts : kModemDsr;
    int edges = 0;
    PortSetRts(d.port, true);
    if (d.block) {
        edges += AwaitEdge(d, mask, &last);
        for (std::uint8_t b : bytes) EXPECT_EQ(PortWriteByte(d.port, b), 0);
        PortPurgeReceive(d.port);
        edges += AwaitEdge(d, mask, &last);
    } else {
        for (std::uint8_t b : bytes) {
            edges += AwaitEdge(d, mask, &last);
            EXPECT_EQ(PortWriteByte(d.port, b), 0);
        }
        edges += AwaitEdge(d, mask, &last);
    }
    PortSetRts(d.port, false);
    BusyWaitMicros(200);
    return edges;
}

// The status strobe; true when the analyser answered on its line.
inline bool SendStrobe(Driver& d) {
    PortSetRts(d.port, false);
    BusyWaitMicros(200);
    std::uint32_t last = ReadModemBits(d);
    PortSetRts(d.port, true);
    const bool edge = AwaitEdge(d, d.block ? kModemCts : kModemDsr, &last);
    if (d.block) PortPurgeReceive(d.port);
    PortSetRts(d.port, false);
    BusyWaitMicros(200);
    return edge;
}

// Receives n bytes: paced mode clocks each with a DTR edge first. Returns
// what arrived before the deadline (fewer than n on a time-out).
inline std::vector<std::uint8_t> ReadReply(Driver& d, int n, double deadlineMicros = 0) {
    if (!d.block) PortPurgeReceive(d.port);
    for (int i = 0; i < n; ++i) {
        if (d.block) {
            BusyWaitMicros(12e6 / (115200.0 / d.divisor));
            continue;
        }
        d.dtr = !d.dtr;
        PortSetDtr(d.port, d.dtr);
        BusyWaitMicros(130.20833333333334 * d.divisor);
    }
    if (!d.block) BusyWaitMicros(200);
    const double deadline = ElapsedMicros() + (deadlineMicros > 0 ? deadlineMicros
                                               : d.block          ? 750000
                                                                  : 500000);
    std::vector<std::uint8_t> got(n);
    int have = 0;
    while (have < n) {
        int count = 0;
        EXPECT_EQ(PortRead(d.port, got.data() + have, n - have, &count), 0);
        have += count;
        if (have < n && ElapsedMicros() > deadline) break;
    }
    got.resize(have);
    return got;
}

// The 20-byte status-format reply in record order, or fewer bytes on a time-out.
inline std::vector<std::uint8_t> ReadRecordReply(Driver& d, double deadlineMicros = 0) {
    std::vector<std::uint8_t> wire = ReadReply(d, 20, deadlineMicros);
    return std::vector<std::uint8_t>(wire.rbegin(), wire.rend());
}

inline bool RecordChecksumHolds(const std::vector<std::uint8_t>& record) {
    if (record.size() != 20) return false;
    std::uint8_t sum = 0;
    for (int k = 1; k < 20; ++k) sum = static_cast<std::uint8_t>(sum + record[k]);
    return sum == record[0];
}

inline void SetPortBaud(Driver& d, std::uint32_t baud) {
    LineSettings settings{};
    ASSERT_EQ(PortGetLineSettings(d.port, &settings), 0);
    settings.baudRate = baud;
    ASSERT_EQ(PortSetLineSettings(d.port, &settings), 0);
}

// Sets the line up as the connect sequence does: the baud packet at 4800
// with DTR high, then the link rate.
inline void ConnectAt(Driver& d, std::uint32_t baud) {
    d.divisor = static_cast<int>(115200 / baud);
    SetPortBaud(d, 4800);
    PortSetDtr(d.port, true);
    SendRawPacket(d, {0, 0, 0, static_cast<std::uint8_t>(d.divisor)});
    PortSetDtr(d.port, false);
    d.dtr = false;
    SetPortBaud(d, baud);
}

// Attaches sim to port, opens it and connects at baud.
inline void OpenAndConnect(Driver& d, sim::Simulator* sim, int port, std::uint32_t baud = 115200) {
    d.sim = sim;
    ASSERT_TRUE(sim::AttachSimulator(port, sim));
    ASSERT_EQ(PortOpen(port, &d.port), 0);
    ConnectAt(d, baud);
}

// A fresh simulator behind an open, connected port.
class SimTest : public ::testing::Test {
  protected:
    void Start(const sim::SimConfig& config, std::uint32_t baud = 115200) {
        d.block = config.blockMode;
        OpenAndConnect(d, sim::CreateSimulator(config), kSimPort, baud);
    }
    void Connect(std::uint32_t baud) { testing::ConnectAt(d, baud); }
    void SetPortBaud(std::uint32_t baud) { testing::SetPortBaud(d, baud); }
    std::vector<std::uint8_t> Status() {
        SendStrobe(d);
        return ReadRecordReply(d);
    }
    void TearDown() override {
        PortClose(d.port);
        sim::DestroySimulator(d.sim);
    }
    Driver d;
};

}  // namespace quor::testing
