// A link opened on a fake endpoint, and analyser scripts for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/link_state.h"
#include "link/port.h"
#include "support/fake_endpoint.h"

namespace quor::testing {

constexpr int kFakePort = 5;
constexpr double kAnswerMicros = 30;  // the scripted analyser's response delay

// Block mode: CTS changes once when RTS rises and once after the fifth byte.
inline void AnswerBlockPackets(FakeEndpoint& fake) {
    fake.onEvent = [count = 0](FakeEndpoint& f, char what, int value) mutable {
        if (what == 'R' && value == 1) {
            count = 0;
            f.ToggleAfter(kModemCts, kAnswerMicros);
        }
        if (what == 'W' && ++count == 5) f.ToggleAfter(kModemCts, kAnswerMicros);
    };
}

// Paced mode: DSR changes when RTS rises and after every byte.
inline void AnswerPacedPackets(FakeEndpoint& fake) {
    fake.onEvent = [](FakeEndpoint& f, char what, int value) {
        if ((what == 'R' && value == 1) || what == 'W') f.ToggleAfter(kModemDsr, kAnswerMicros);
    };
}

// Paced replies: one byte of the reply becomes readable per DTR edge.
inline void ClockOutOnDtr(FakeEndpoint& fake, std::vector<std::uint8_t> reply) {
    auto previous = fake.onEvent;
    fake.onEvent = [previous, reply, next = std::size_t{0}](FakeEndpoint& f, char what, int value) mutable {
        if (previous) previous(f, what, value);
        if (what == 'T' && next < reply.size()) f.ArriveNow(reply[next++]);
    };
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        endpoint = fake.Endpoint();
        ASSERT_TRUE(AttachPortEndpoint(kFakePort, &endpoint));
    }
    void TearDown() override {
        ReleasePort();
        DetachPortEndpoint(kFakePort);
    }
    // An open link as the connect sequence leaves it.
    void OpenLink(bool block, int baudDivisor = 1) {
        ASSERT_EQ(OpenPort(kFakePort), 0);
        gLink.blockMode.store(block ? 1 : 0);
        gLink.baudDivisor.store(baudDivisor);
        gLink.linkOpen.store(1);
        fake.lines.clear();
        fake.events.clear();
    }
    FakeEndpoint fake;
    PortEndpoint endpoint{};
};

}  // namespace quor::testing
