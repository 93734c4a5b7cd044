// The exports given hostile arguments: every boundary of every argument
// check, the extremes of int, null, unmapped and read-only pointers, and
// counts no buffer could hold. Nothing may crash the host program, write
// where it may not, or leave the library unable to serve the next call.
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "support/analyser_fixture.h"

namespace quor::testing {
namespace {

constexpr int kSentinel = 0x5EED5EED;

struct Boundary {
    const char* call;
    std::function<int(int*)> invoke;  // the asynchronous form with the given slot (null: synchronous)
    int expected;
};

// On a closed link every check that passes meets ERR_NOT_CONNECTED.
constexpr int kPasses = ERR_NOT_CONNECTED;

std::vector<Boundary> Boundaries() {
    std::vector<Boundary> rows;
    const auto add = [&](const char* call, std::function<int(int*, int)> f,
                         std::vector<std::pair<int, int>> cases) {
        for (const auto& [value, expected] : cases) {
            rows.push_back({call, [f, value = value](int* slot) { return f(slot, value); }, expected});
        }
    };
    add("PowerUp", QuorAsyncPowerUp,
        {{INT_MIN, ERR_PORT_RANGE}, {-1, ERR_PORT_RANGE}, {10, ERR_PORT_RANGE}, {INT_MAX, ERR_PORT_RANGE}});
    add("Connect port", [](int* s, int v) { return QuorAsyncConnect(s, v, 50, 0); },
        {{INT_MIN, ERR_PORT_RANGE}, {-1, ERR_PORT_RANGE}, {10, ERR_PORT_RANGE}, {INT_MAX, ERR_PORT_RANGE}});
    add("Connect baud", [](int* s, int v) { return QuorAsyncConnect(s, 1, v, 0); },
        {{INT_MIN, ERR_BAUD_RANGE},
         {0, ERR_BAUD_RANGE},
         {299, ERR_BAUD_RANGE},
         {115201, ERR_BAUD_RANGE},
         {INT_MAX, ERR_BAUD_RANGE}});
    add("SetGroup", QuorAsyncSetGroup,
        {{INT_MIN, ERR_GROUP_RANGE},
         {-1, ERR_GROUP_RANGE},
         {0, kPasses},
         {128, kPasses},
         {129, ERR_GROUP_RANGE},
         {INT_MAX, ERR_GROUP_RANGE}});
    add("SetGain", QuorAsyncSetGain,
        {{INT_MIN, ERR_GAIN_RANGE},
         {128, ERR_GAIN_RANGE},
         {129, kPasses},
         {16384, kPasses},
         {16385, ERR_GAIN_RANGE},
         {INT_MAX, ERR_GAIN_RANGE}});
    add("SetAcquisitionTime", QuorAsyncSetAcquisitionTime,
        {{INT_MIN, ERR_ACQ_TIME_RANGE},
         {-1, ERR_ACQ_TIME_RANGE},
         {0, kPasses},
         {0xFFFFFF, kPasses},
         {0x1000000, ERR_ACQ_TIME_RANGE},
         {INT_MAX, ERR_ACQ_TIME_RANGE}});
    add("SetThreshold", [](int* s, int v) { return QuorAsyncSetThreshold(s, static_cast<short>(v)); },
        {{0, kPasses}, {0x7FFF, kPasses}, {-0x8000, ERR_THRESHOLD_RANGE}, {-1, ERR_THRESHOLD_RANGE}});
    add("SetLock", QuorAsyncSetLock, {{INT_MIN, kPasses}, {INT_MAX, kPasses}});
    add("SetBatteryType", QuorAsyncSetBatteryType, {{INT_MIN, kPasses}, {INT_MAX, kPasses}});
    add("StartAcquisition", QuorAsyncStartAcquisition, {{INT_MIN, kPasses}, {INT_MAX, kPasses}});
    add("GetData first",
        [](int* s, int v) {
            unsigned b[1];
            return QuorAsyncGetData(s, b, v, 1);
        },
        {{INT_MIN, kPasses}, {INT_MAX, kPasses}});
    add("GetData count",
        [](int* s, int v) {
            unsigned b[1];
            return QuorAsyncGetData(s, b, 0, v);
        },
        {{INT_MIN, kPasses}, {INT_MAX, kPasses}});
    const auto null = [&](const char* call, std::function<int(int*)> f) {
        rows.push_back({call, f, ERR_NULL_POINTER});
    };
    null("GetFlags", [](int* s) { return QuorAsyncGetFlags(s, nullptr); });
    null("GetStatus", [](int* s) { return QuorAsyncGetStatus(s, nullptr); });
    null("GetData", [](int* s) { return QuorAsyncGetData(s, nullptr, INT_MIN, INT_MAX); });
    null("GetDateAndTime", [](int* s) { return QuorAsyncGetDateAndTime(s, nullptr); });
    null("SetTime", [](int* s) { return QuorAsyncSetTime(s, nullptr); });
    null("SetDate", [](int* s) { return QuorAsyncSetDate(s, nullptr); });
    return rows;
}

using HostileArguments = AnalyserTest;

TEST_F(HostileArguments, EveryBoundaryOnAClosedLinkInBothForms) {
    for (const Boundary& row : Boundaries()) {
        int slot = kSentinel;
        EXPECT_EQ(row.invoke(&slot), row.expected) << row.call << ", asynchronous";
        EXPECT_EQ(slot, kSentinel) << row.call;
        EXPECT_EQ(row.invoke(nullptr), row.expected) << row.call << ", synchronous";
    }
    for (int number : {INT_MIN, -1, 0, 1, INT_MAX}) {
        EXPECT_EQ(QuorWait(number), ERR_NO_SUCH_REQUEST) << number;
        EXPECT_EQ(QuorCancel(number), ERR_NO_SUCH_REQUEST) << number;
    }
    for (int priority : {INT_MIN, -1, 7, INT_MAX})
        EXPECT_EQ(QuorSetPriority(priority), ERR_PRIORITY) << priority;
    EXPECT_EQ(QuorSetPriority(6), 0);
    EXPECT_EQ(QuorSetPriority(0), 0);
    EXPECT_EQ(QuorGetDeviceType(), 0);
}

// A page of the given protection; the tests unmap it again.
void* MapPage(int protection) {
    void* page = mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : page;
}

class HostileOnALink : public AnalyserTest {
  protected:
    void SetUp() override {
        AnalyserTest::SetUp();
        WarpLibraryClock(kWarp);
        ASSERT_NO_FATAL_FAILURE(Connect(false));
        channels_ = static_cast<int>(sim::ChannelCount(analyser_));
    }
    // The next request is served as if nothing had happened.
    void ExpectServed(const char* after) { EXPECT_EQ(QuorGetGain(), channels_) << "after " << after; }
    int channels_ = 0;
};

// Buffers the library cannot write end the request, not the program.
TEST_F(HostileOnALink, InvalidBuffersEndTheirRequestOnly) {
    void* inaccessible = MapPage(PROT_NONE);
    void* readOnly = MapPage(PROT_READ);
    ASSERT_TRUE(inaccessible != nullptr && readOnly != nullptr);
    for (void* bad : {inaccessible, readOnly, reinterpret_cast<void*>(16)}) {
        const struct {
            const char* call;
            std::function<int(int*)> invoke;
        } calls[] = {
            {"GetStatus", [&](int* s) { return QuorAsyncGetStatus(s, static_cast<StatusRecord*>(bad)); }},
            {"GetFlags", [&](int* s) { return QuorAsyncGetFlags(s, static_cast<unsigned char*>(bad)); }},
            {"GetData", [&](int* s) { return QuorAsyncGetData(s, static_cast<unsigned*>(bad), 0, 16); }},
            {"GetDateAndTime", [&](int* s) { return QuorAsyncGetDateAndTime(s, static_cast<char*>(bad)); }},
        };
        for (const auto& call : calls) {
            EXPECT_EQ(call.invoke(nullptr), ERR_EXCEPTION) << call.call << " at " << bad;
            ExpectServed(call.call);
            int slot = kSentinel;
            ASSERT_GE(call.invoke(&slot), 0);
            ExpectServed(call.call);  // queued behind it: it has ended, and its slot is ours to read
            EXPECT_EQ(slot, ERR_EXCEPTION) << call.call << " at " << bad;
        }
    }
    munmap(inaccessible, 4096);
    munmap(readOnly, 4096);
}

constexpr unsigned kGuardWord = 0xA5A5A5A5;

// Counts and channels outside the memory: refused before any exchange, or
// read without a write past the slots the caller gave.
TEST_F(HostileOnALink, SpectrumCountsAndChannelsOutOfRange) {
    const struct {
        int first, count, slots, expected;
    } cases[] = {
        {0, 0, 0, ERR_CHANNEL_RANGE},         {0, -1, 0, ERR_CHANNEL_RANGE},
        {0, INT_MIN, 0, ERR_CHANNEL_RANGE},   {-1, 4, 4, ERR_CHANNEL_RANGE},
        {INT_MIN, 4, 4, ERR_CHANNEL_RANGE},   {INT_MAX, 4, 4, ERR_CHANNEL_RANGE},
        {channels_, 4, 4, ERR_CHANNEL_RANGE}, {channels_ - 1, 1, 1, 0},
        {channels_ - 3, 8, 8, kSentinel},  // past the end of memory: whatever the analyser sends
    };
    for (const auto& c : cases) {
        std::vector<unsigned> buffer(c.slots + 16, kGuardWord);
        const int result = QuorGetData(buffer.data(), c.first, c.count);
        if (c.expected != kSentinel) {
            EXPECT_EQ(result, c.expected) << c.first << ", " << c.count;
        }
        const std::size_t firstUntouched = c.expected == ERR_CHANNEL_RANGE ? 0 : c.slots;
        for (std::size_t k = firstUntouched; k < buffer.size(); ++k) {
            EXPECT_EQ(buffer[k], kGuardWord) << "slot " << k << " of " << c.first << ", " << c.count;
        }
        ExpectServed("GetData");
    }
}

// Texts exactly as long as their format, with no terminator behind them:
// nothing past the last position may be read.
TEST_F(HostileOnALink, ClockTextsWithoutTerminator) {
    std::vector<char> time(8), date(10);
    std::memcpy(time.data(), "23:59:59", 8);
    std::memcpy(date.data(), "12/31/2008", 10);
    EXPECT_EQ(QuorSetTime(time.data()), 0);
    EXPECT_EQ(QuorSetDate(date.data()), 0);
    std::vector<char> huge(1 << 20, '9');
    huge.back() = '\0';
    EXPECT_EQ(QuorSetTime(huge.data()), ERR_TIME_TEXT);
    EXPECT_EQ(QuorSetDate(huge.data()), ERR_DATE_TEXT);
    EXPECT_EQ(QuorSetTime(""), ERR_TIME_TEXT);
    ExpectServed("clock texts");
}

// Connect arguments the checks let through but no analyser takes.
TEST_F(HostileOnALink, ConnectExtremesLeaveTheLibraryUsable) {
    for (int expectedType : {INT_MIN, -1, 3, INT_MAX}) {
        EXPECT_EQ(QuorConnect(kPort, kBaud, expectedType), ERR_DEVICE_TYPE) << expectedType;
        EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
        EXPECT_EQ(QuorGetDeviceType(), 2);
    }
    for (int baud : {300, 450}) {
        const int result = QuorConnect(kPort, baud, 0);
        EXPECT_TRUE(result == 0 || result == ERR_BAUD_RANGE) << baud << ": " << result;
    }
    for (int setClock : {INT_MIN, INT_MAX}) {
        ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
        EXPECT_EQ(QuorStartAcquisition(setClock), 0);
        EXPECT_EQ(QuorStopAcquisition(), 0);
    }
    EXPECT_EQ(QuorSetLock(INT_MIN), 0);
    EXPECT_EQ(QuorSetBatteryType(INT_MAX), 0);
    ExpectServed("connect extremes");
}

}  // namespace
}  // namespace quor::testing
