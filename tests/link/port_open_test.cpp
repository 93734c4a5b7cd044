// OpenPort's checks and sizes from the port's own description, and closing.
#include <gtest/gtest.h>

#include "link/port.h"
#include "quordll.h"
#include "support/link_fixture.h"

namespace quor {
namespace {

using testing::FakeEndpoint;
using testing::kFakePort;
using testing::LinkTest;

class OpenPortTest : public LinkTest {};

// The port's maxima cap the receive queue at 1024 and the send queue at 32, with 0 counting as no
// limit. The rate is capped at 115200, but there 0 stays 0. So maxima of 512, 4096 and 0x10000000
// give 512, 32 and 115200, and the read chunk equals the receive size.
TEST_F(OpenPortTest, QueueSizesAndRateFollowThePortsMaxima) {
    const struct {
        std::uint32_t maxRx, maxTx, maxBaud;
        int readChunk;
        std::uint32_t rx, tx, linkMaxBaud;
    } cases[] = {
        {0, 0, 115200, 1024, 1024, 32, 115200},        {4096, 16, 9600, 1024, 1024, 16, 9600},
        {512, 4096, 0x10000000, 512, 512, 32, 115200}, {1, 1, 0, 1, 1, 1, 0},
        {1024, 32, 115201, 1024, 1024, 32, 115200},    {1025, 33, 57600, 1024, 1024, 32, 57600},
    };
    for (const auto& c : cases) {
        fake.properties.maxRxQueue = c.maxRx;
        fake.properties.maxTxQueue = c.maxTx;
        fake.properties.maxBaud = c.maxBaud;
        // Nothing closes the port between cases, so each open after the first also replaces a held
        // one.
        ASSERT_EQ(OpenPort(kFakePort), 0);
        EXPECT_EQ(gLink.readChunk.load(), c.readChunk);
        EXPECT_EQ(fake.rxSize, c.rx);
        EXPECT_EQ(fake.txSize, c.tx);
        EXPECT_EQ(gLink.maxBaud.load(), c.linkMaxBaud);
        EXPECT_NE(gLink.portHandle.load(), nullptr);
    }
}

// These refusals come after the port was opened, so each must close it once and leave no handle.
// The first two rows have the same caps, 3, and are refused for the kind of port; the others show
// that either pair of lines alone is not enough.
TEST_F(OpenPortTest, PortsThatAreNotUsableAreClosedAgain) {
    const struct {
        const char* name;
        std::uint32_t service, subType, caps;
        int result;
    } cases[] = {
        {"modem service", 2, kSubTypeRs232, 3, ERR_NOT_SERIAL_PORT},
        {"parallel port", kServiceSerial, 2, 3, ERR_NOT_SERIAL_PORT},
        {"RTS/CTS only", kServiceSerial, kSubTypeRs232, kCapRtsCts, ERR_NO_HANDSHAKE_LINES},
        {"DTR/DSR only", kServiceSerial, kSubTypeRs232, kCapDtrDsr, ERR_NO_HANDSHAKE_LINES},
        {"no lines", kServiceSerial, kSubTypeRs232, 0, ERR_NO_HANDSHAKE_LINES},
    };
    for (const auto& c : cases) {
        gLink.maxBaud.store(777);
        gLink.readChunk.store(77);
        fake.properties.serviceMask = c.service;
        fake.properties.providerSubType = c.subType;
        fake.properties.providerCapabilities = c.caps;
        const int closes = fake.closes;
        EXPECT_EQ(OpenPort(kFakePort), c.result) << c.name;
        EXPECT_EQ(fake.closes, closes + 1) << c.name;
        EXPECT_EQ(gLink.portHandle.load(), nullptr) << c.name;
        EXPECT_EQ(gLink.maxBaud.load(), 777u) << c.name << ": written only after the checks";
        EXPECT_EQ(gLink.readChunk.load(), 77) << c.name;
    }
}

// A failed open leaves nothing to close, so closes stays 0. A failure to read the properties comes
// with the port already open, so one close is due.
TEST_F(OpenPortTest, SystemErrorsComeBackUnchanged) {
    fake.openError = 16;  // held by another program
    EXPECT_EQ(OpenPort(kFakePort), 16);
    EXPECT_EQ(fake.closes, 0);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    fake.openError = 0;
    fake.propertiesError = 31;
    EXPECT_EQ(OpenPort(kFakePort), 31);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
}

// The first port is not restored when the second open fails: the caller is left holding none.
TEST_F(OpenPortTest, OpeningAnotherPortClosesTheFirstEvenWhenTheSecondFails) {
    FakeEndpoint second;
    second.openError = 2;
    const PortEndpoint secondEndpoint = second.Endpoint();
    ASSERT_TRUE(AttachPortEndpoint(2, &secondEndpoint));
    ASSERT_EQ(OpenPort(kFakePort), 0);
    EXPECT_EQ(OpenPort(2), 2);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    // The second endpoint is a local, so its attachment has to go before it does.
    DetachPortEndpoint(2);
}

// The port keeps the 19200 it already had, and RTS and DTR are still low after the open.
TEST_F(OpenPortTest, OpenLeavesTheLinkFieldsAndTheBaudRateAlone) {
    gLink.linkOpen.store(1);
    gLink.baudDivisor.store(12);
    gLink.blockMode.store(1);
    fake.baud = 19200;
    ASSERT_EQ(OpenPort(kFakePort), 0);
    EXPECT_EQ(gLink.linkOpen.load(), 1);
    EXPECT_EQ(gLink.baudDivisor.load(), 12);
    EXPECT_EQ(gLink.blockMode.load(), 1);
    EXPECT_EQ(fake.baud, 19200u);
    EXPECT_FALSE(fake.rts);
    EXPECT_FALSE(fake.dtr);
}

// ReleasePort gives up the handle but leaves linkOpen as it was; CloseLink also clears linkOpen.
// With nothing held neither closes anything, so closes reads 1, 1, 2, 2 after the four calls.
TEST_F(OpenPortTest, CloseAndRelease) {
    ASSERT_EQ(OpenPort(kFakePort), 0);
    gLink.linkOpen.store(1);
    ReleasePort();
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    EXPECT_EQ(gLink.linkOpen.load(), 1);
    ReleasePort();
    EXPECT_EQ(fake.closes, 1);

    ASSERT_EQ(OpenPort(kFakePort), 0);
    CloseLink();
    EXPECT_EQ(fake.closes, 2);
    EXPECT_EQ(gLink.portHandle.load(), nullptr);
    EXPECT_EQ(gLink.linkOpen.load(), 0);

    gLink.linkOpen.store(1);
    CloseLink();  // nothing held: the link is still marked closed
    EXPECT_EQ(gLink.linkOpen.load(), 0);
    EXPECT_EQ(fake.closes, 2);
}

}  // namespace
}  // namespace quor
