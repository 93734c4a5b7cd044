// The seam: attached endpoints stand in for devices, and the wire trace
// reports what crossed the port.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/port.h"
#include "platform/port_endpoint.h"
#include "platform/port_trace.h"
#include "quordll.h"
#include "support/fake_endpoint.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

using testing::FakeEndpoint;

// Drives the port functions against a fake endpoint attached to number 3, so no serial device is
// needed. The fixture attaches the endpoint before each test; the test opens the port by number,
// makes its calls and compares what the fake recorded or returned. Tests of the wire trace also
// install Record as the hook, with a TraceRecord on their own stack as its context. The hook and
// the table of attachments outlive a single test, so whatever a test sets must be undone before
// the next one runs.
struct TraceRecord {
    std::vector<std::string> entries;
    std::vector<double> times;
};

void Record(void* context, PortTraceEvent event, std::uint32_t value) {
    // Indexed by the event itself, so the order of the names must match the values of
    // PortTraceEvent. The value is appended in decimal: a written byte 0x17 becomes "W23".
    static const char* const kNames[] = {"RTS", "DTR", "W", "R", "CTS", "DSR", "P", "B"};
    auto* record = static_cast<TraceRecord*>(context);
    record->entries.push_back(kNames[event] + std::to_string(value));
    record->times.push_back(ElapsedMicros());
}

class PortSeam : public ::testing::Test {
  protected:
    void SetUp() override {
        // With this prefix a number that has no endpoint leads to a path that does not exist, so
        // its open fails with ENOENT instead of reaching a real device.
        SetNativePortNamePrefix(::testing::TempDir().append("no-such-tty").c_str());
        endpoint = fake.Endpoint();
        ASSERT_TRUE(AttachPortEndpoint(3, &endpoint));
    }
    void TearDown() override {
        // Needed even though tests remove the hook themselves: a failed ASSERT leaves the test
        // early, and the hook would keep a pointer to a TraceRecord that is gone.
        SetPortTraceHook(nullptr, nullptr);
        // Also runs after tests that have already detached number 3, so detaching an empty number
        // must do no harm.
        DetachPortEndpoint(3);
    }
    FakeEndpoint fake;
    PortEndpoint endpoint{};
};

TEST_F(PortSeam, AttachRefusesNumbersOutsideTheRangeAndNull) {
    EXPECT_FALSE(AttachPortEndpoint(-1, &endpoint));
    EXPECT_FALSE(AttachPortEndpoint(QUOR_PORT_COUNT, &endpoint));
    // Number 2 is in range, so the null endpoint alone is the reason for the refusal.
    EXPECT_FALSE(AttachPortEndpoint(2, nullptr));
    EXPECT_TRUE(AttachPortEndpoint(QUOR_PORT_COUNT - 1, &endpoint));
    // TearDown frees only number 3; any other number a test attaches is its own to detach.
    DetachPortEndpoint(QUOR_PORT_COUNT - 1);
}

TEST_F(PortSeam, OpenOfAnAttachedNumberReachesTheEndpoint) {
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(3, &port), 0);
    EXPECT_EQ(fake.opens, 1);
    PortSetRts(port, true);
    PortSetDtr(port, true);
    EXPECT_EQ(PortWriteByte(port, 0x5A), 0);
    fake.modem = kModemCts;
    std::uint32_t status = 0;
    EXPECT_EQ(PortGetModemStatus(port, &status), 0);
    EXPECT_EQ(status, kModemCts);
    LineSettings settings;
    ASSERT_EQ(PortGetLineSettings(port, &settings), 0);
    EXPECT_EQ(settings.baudRate, 9600u);
    settings.baudRate = 4800;
    EXPECT_EQ(PortSetLineSettings(port, &settings), 0);
    PortClose(port);
    EXPECT_EQ(fake.closes, 1);
    // The fake notes bytes in hex, unlike the trace's decimal. Reading the modem status or the
    // line settings leaves no event, so only the change to 4800 baud shows.
    EXPECT_EQ(fake.events, (std::vector<std::string>{"O", "R1", "T1", "W5A", "B4800", "C"}));
}

TEST_F(PortSeam, FailuresOfTheEndpointComeBackUnchanged) {
    // Each call gets a different error number, so a code that was swapped or replaced by a general
    // one would show.
    fake.openError = 16;
    SerialPort* port = nullptr;
    EXPECT_EQ(PortOpen(3, &port), 16);
    EXPECT_EQ(port, nullptr);
    fake.openError = 0;
    ASSERT_EQ(PortOpen(3, &port), 0);
    fake.writeError = 5;
    fake.readError = 6;
    fake.modemError = 7;
    std::uint8_t buffer[4];
    int got = -1;
    std::uint32_t status;
    EXPECT_EQ(PortWriteByte(port, 1), 5);
    EXPECT_EQ(PortRead(port, buffer, 4, &got), 6);
    EXPECT_EQ(PortGetModemStatus(port, &status), 7);
    PortClose(port);
}

TEST_F(PortSeam, DetachTakesEffectAtTheNextOpen) {
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(3, &port), 0);
    // The port that is already open keeps its endpoint, and the write below still arrives at the
    // fake. Only the second open looks the number up again, finds nothing and tries the native
    // name; the fake's count of opens stays at 1.
    DetachPortEndpoint(3);
    EXPECT_EQ(PortWriteByte(port, 0x11), 0);
    EXPECT_EQ(fake.written, std::vector<std::uint8_t>{0x11});
    PortClose(port);
    SerialPort* native = nullptr;
    EXPECT_EQ(PortOpen(3, &native), ENOENT);
    EXPECT_EQ(fake.opens, 1);
}

TEST_F(PortSeam, TraceReportsEveryCrossingWithRisingTimes) {
    TraceRecord record;
    SetPortTraceHook(Record, &record);
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(3, &port), 0);
    std::uint32_t status;
    PortGetModemStatus(port, &status);  // first read: both levels
    PortGetModemStatus(port, &status);  // unchanged: nothing
    PortSetRts(port, true);
    // CTS stays low, so the next status read reports DSR1 alone.
    fake.modem = kModemDsr;
    PortGetModemStatus(port, &status);
    PortWriteByte(port, 0x17);
    // Both bytes are fetched by one read but traced one by one, in order of arrival: 0xA5 as R165,
    // then 0x5A as R90.
    fake.ArriveNow(0xA5);
    fake.ArriveNow(0x5A);
    std::uint8_t buffer[2];
    int got = 0;
    PortRead(port, buffer, 2, &got);
    PortPurgeReceive(port);
    // Traced as DTR0 although this test never raised DTR: setting a line is reported even without
    // a change of level, unlike the modem status reads above.
    PortSetDtr(port, false);
    // From here on nothing may be recorded, so the RTS drop and the close are missing from the
    // expected list.
    SetPortTraceHook(nullptr, nullptr);
    PortSetRts(port, false);
    PortClose(port);
    EXPECT_EQ(record.entries,
              (std::vector<std::string>{"CTS0", "DSR0", "RTS1", "DSR1", "W23", "R165", "R90", "P0", "DTR0"}));
    // Equal neighbours are allowed, since two events may fall on the same clock reading.
    for (size_t i = 1; i < record.times.size(); ++i) EXPECT_LE(record.times[i - 1], record.times[i]);
}

TEST_F(PortSeam, EndpointWithoutOptionalCallsActsAsAPlainRs232Port) {
    // Value initialisation leaves every callback and the context null, so each result below is the
    // port layer's own default.
    PortEndpoint bare{};
    ASSERT_TRUE(AttachPortEndpoint(4, &bare));
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(4, &port), 0);
    PortProperties p{};
    EXPECT_EQ(PortGetProperties(port, &p), 0);
    EXPECT_EQ(p.serviceMask, kServiceSerial);
    EXPECT_EQ(p.providerSubType, kSubTypeRs232);
    EXPECT_EQ(p.providerCapabilities, kCapDtrDsr | kCapRtsCts);
    EXPECT_EQ(p.maxBaud, 115200u);
    EXPECT_EQ(PortSetupQueues(port, 1024, 32), 0);
    EXPECT_EQ(PortSetReadTimeouts(port), 0);
    EXPECT_EQ(PortConfigureLine(port), 0);
    LineSettings settings;
    // Filled with non-zero values first, so the zeros expected afterwards prove that the call
    // cleared the structure; the 99 in status and the -1 in got serve the same end.
    settings.baudRate = 777;
    settings.native[0] = 1;
    EXPECT_EQ(PortGetLineSettings(port, &settings), 0);
    EXPECT_EQ(settings.baudRate, 0u);
    EXPECT_EQ(settings.native[0], 0);
    settings.baudRate = 4800;
    EXPECT_EQ(PortSetLineSettings(port, &settings), 0);
    std::uint32_t status = 99;
    EXPECT_EQ(PortGetModemStatus(port, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(PortSetRts(port, true), 0);
    EXPECT_EQ(PortSetDtr(port, true), 0);
    EXPECT_EQ(PortWriteByte(port, 0x42), 0);
    std::uint8_t buffer[1];
    int got = -1;
    EXPECT_EQ(PortRead(port, buffer, 1, &got), 0);
    // No data is a success with a count of 0, not an error.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(PortPurgeReceive(port), 0);
    PortClose(port);
    DetachPortEndpoint(4);
}

// Requests may run with no port held: every call fails as on a closed
// handle (a close does nothing), and none reaches the trace.
TEST_F(PortSeam, CallsWithoutAPortFailAsOnAClosedHandle) {
    TraceRecord record;
    SetPortTraceHook(Record, &record);
    // The first call supplies the error code that the others must match, so the test does not
    // depend on its number; being above 0 rules out success.
    const int closed = PortSetReadTimeouts(nullptr);
    EXPECT_GT(closed, 0);
    PortProperties properties;
    // Initialised, unlike the other structures here, because the set call takes it as input.
    LineSettings settings{};
    std::uint32_t status;
    std::uint8_t buffer[1];
    int got = -1;
    EXPECT_EQ(PortGetProperties(nullptr, &properties), closed);
    EXPECT_EQ(PortSetupQueues(nullptr, 1, 1), closed);
    EXPECT_EQ(PortConfigureLine(nullptr), closed);
    EXPECT_EQ(PortGetLineSettings(nullptr, &settings), closed);
    EXPECT_EQ(PortSetLineSettings(nullptr, &settings), closed);
    EXPECT_EQ(PortGetModemStatus(nullptr, &status), closed);
    EXPECT_EQ(PortWriteByte(nullptr, 1), closed);
    EXPECT_EQ(PortRead(nullptr, buffer, 1, &got), closed);
    // The count is set to 0 even when the read fails, so a caller that looks only at got sees no
    // bytes.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(PortSetRts(nullptr, true), closed);
    EXPECT_EQ(PortSetDtr(nullptr, true), closed);
    EXPECT_EQ(PortPurgeReceive(nullptr), closed);
    PortClose(nullptr);
    EXPECT_TRUE(record.entries.empty());
}

// A line change or purge that the port refuses returns its error and is
// not in the trace: the trace shows the lines as they are.
TEST_F(PortSeam, RefusedLineChangesAndPurgesAreTheirErrorsAndNotTraced) {
    TraceRecord record;
    SetPortTraceHook(Record, &record);
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(3, &port), 0);
    fake.rtsError = EIO;
    fake.dtrError = ENODEV;
    fake.purgeError = EBADF;
    EXPECT_EQ(PortSetRts(port, true), EIO);
    EXPECT_EQ(PortSetDtr(port, true), ENODEV);
    EXPECT_EQ(PortPurgeReceive(port), EBADF);
    // The fake's levels are still low after the refusals, so a trace entry would have shown a
    // change that never happened.
    EXPECT_FALSE(fake.rts);
    EXPECT_FALSE(fake.dtr);
    // Only the RTS error is lifted. The same call now succeeds and leaves the single entry
    // expected below.
    fake.rtsError = 0;
    EXPECT_EQ(PortSetRts(port, true), 0);
    SetPortTraceHook(nullptr, nullptr);
    PortClose(port);
    EXPECT_EQ(record.entries, std::vector<std::string>{"RTS1"});
}

TEST_F(PortSeam, AttachedEndpointsCanBeLookedUpAndDetachedByContext) {
    PortEndpoint found{};
    ASSERT_TRUE(AttachedPortEndpoint(3, &found));
    EXPECT_EQ(found.context, &fake);
    // An empty number within the range and numbers outside it give the same answer, false.
    EXPECT_FALSE(AttachedPortEndpoint(5, &found));
    EXPECT_FALSE(AttachedPortEndpoint(-1, &found));
    EXPECT_FALSE(AttachedPortEndpoint(QUOR_PORT_COUNT, &found));

    FakeEndpoint other;
    const PortEndpoint otherEndpoint = other.Endpoint();
    // The first fake now sits at 3 and 5 and the other at 6, so one detach by context has to clear
    // both of its numbers and spare the third.
    ASSERT_TRUE(AttachPortEndpoint(5, &endpoint));
    ASSERT_TRUE(AttachPortEndpoint(6, &otherEndpoint));
    DetachPortEndpointContext(&fake);
    EXPECT_FALSE(AttachedPortEndpoint(3, &found));
    EXPECT_FALSE(AttachedPortEndpoint(5, &found));
    ASSERT_TRUE(AttachedPortEndpoint(6, &found));
    EXPECT_EQ(found.context, &other);
    // The endpoint at 6 has a local object as its context, so it must be detached before the test
    // returns.
    DetachPortEndpoint(6);
}

}  // namespace
}  // namespace quor
