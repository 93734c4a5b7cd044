// The baud packet against a scripted port: the port takes a byte long
// before it has left the line, which is what a real port does too.
#include <gtest/gtest.h>

#include <vector>

#include "commands/sequences.h"
#include "link/link_state.h"
#include "support/fake_endpoint.h"
#include "timing/micro_clock.h"

namespace quor::testing {
namespace {

constexpr int kPort = 6;

// A paced analyser that answers every RTS rise and byte at once, and clocks
// out a zero byte (an all-zero status passes its checksum) on every DTR edge.
void PacedAnalyser(FakeEndpoint& fake, char what, int value) {
    if ((what == 'R' && value) || what == 'W') fake.modem ^= kModemDsr;
    if (what == 'T') fake.ArriveNow(0);
}

TEST(BaudPacket, LeavesTheLineAt4800WithDtrHighBeforeTheRateChanges) {
    FakeEndpoint fake;
    std::vector<double> writes;
    double dtrFell = -1;
    fake.onEvent = [&](FakeEndpoint& f, char what, int value) {
        if (what == 'W' && f.dtr) writes.push_back(ElapsedMicros());
        if (what == 'T' && !value && writes.size() == 5 && dtrFell < 0) dtrFell = ElapsedMicros();
        PacedAnalyser(f, what, value);
    };
    const PortEndpoint endpoint = fake.Endpoint();
    ASSERT_TRUE(AttachPortEndpoint(kPort, &endpoint));
    ASSERT_EQ(ConnectDevice(115200, kPort, 0), 0);
    ASSERT_EQ(writes.size(), 5u);
    // Five 11-bit frames at 4800 baud after the last byte was handed over.
    EXPECT_GE(dtrFell - writes.back(), 5 * 11e6 / 4800);
    // From the switch to 4800 on: the packet, DTR down, then the link rate.
    std::vector<std::string> order;
    bool at4800 = false;
    for (const std::string& e : fake.events) {
        at4800 = at4800 || e == "B4800";
        if (at4800 && (e[0] == 'W' || e == "T0" || e[0] == 'B') && order.size() < 8) order.push_back(e);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B4800", "W00", "W00", "W00", "W01", "W01", "T0", "B115200"}));
    DisconnectDevice();
    DetachPortEndpoint(kPort);
}

}  // namespace
}  // namespace quor::testing
