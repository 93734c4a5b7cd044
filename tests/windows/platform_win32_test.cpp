// The kernel32 platform layer: fault guard, synchronisation objects,
// priorities, the counter, and the decoding of the port's maximum rate.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/port_win32.h"
#include "platform/thread.h"

namespace quor {
namespace {

int WriteThrough(void* target) {
    *static_cast<volatile int*>(target) = 7;
    return 1;
}

// An address no page is mapped at, hidden from the compiler's bounds checks.
void* volatile gUnmapped = reinterpret_cast<void*>(0x10);

int DivideBy(void* divisor) { return 100 / *static_cast<volatile int*>(divisor); }

int Throwing(void*) {
    try {
        throw std::runtime_error("inside the guard");
    } catch (const std::exception&) {
        return 42;
    }
}

TEST(FaultGuard, FaultEndsTheCallAndTheThreadCarriesOn) {
    int result = -1;
    EXPECT_FALSE(RunCatchingFaults(WriteThrough, gUnmapped, &result));
    EXPECT_EQ(result, -1) << "no value is stored after a fault";
    int zero = 0;
    EXPECT_FALSE(RunCatchingFaults(DivideBy, &zero, &result));

    int target = 0;
    ASSERT_TRUE(RunCatchingFaults(WriteThrough, &target, &result));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(target, 7);
}

TEST(FaultGuard, ManyFaultsInARowLeaveTheStackWhole) {
    for (int i = 0; i < 2000; ++i) {
        int result = 0;
        ASSERT_FALSE(RunCatchingFaults(WriteThrough, gUnmapped, &result)) << "fault " << i;
    }
    int target = 0, result = 0;
    EXPECT_TRUE(RunCatchingFaults(WriteThrough, &target, &result));
}

// On 64-bit Windows a C++ throw is a system exception too; the guard must
// leave it to the body's own handler.
TEST(FaultGuard, CppExceptionsInsideTheBodyStillWork) {
    int result = 0;
    ASSERT_TRUE(RunCatchingFaults(Throwing, nullptr, &result));
    EXPECT_EQ(result, 42);
}

struct Nested {
    int innerResult = 0;
    bool innerReturned = true;
};

int FaultInsideInner(void* context) {
    auto* nested = static_cast<Nested*>(context);
    nested->innerReturned = RunCatchingFaults(WriteThrough, gUnmapped, &nested->innerResult);
    return 5;
}

TEST(FaultGuard, InnerGuardCatchesItsOwnFaultAndOuterReturns) {
    Nested nested;
    int result = 0;
    EXPECT_TRUE(RunCatchingFaults(FaultInsideInner, &nested, &result));
    EXPECT_FALSE(nested.innerReturned);
    EXPECT_EQ(result, 5);
}

#ifndef _WIN64
void* HandlerChainHead() {
    void* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

EXCEPTION_DISPOSITION __cdecl PassOn(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

// Like system code with a frame-based handler of its own: a record in the
// chain on this stack frame, then the fault.
int FaultUnderAFrameHandler(void*) {
    struct {
        void* previous;
        void* handler;
    } record = {HandlerChainHead(), reinterpret_cast<void*>(PassOn)};
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&record) : "memory");
    return WriteThrough(gUnmapped);
}

TEST(FaultGuard, HandlerChainIsWholeAfterAFaultUnderAFrameHandler) {
    void* const before = HandlerChainHead();
    int result = 0;
    EXPECT_FALSE(RunCatchingFaults(FaultUnderAFrameHandler, nullptr, &result));
    EXPECT_EQ(HandlerChainHead(), before);
}
#endif

int KeepLastError(void*) {
    SetLastError(1234);
    return 0;
}

TEST(FaultGuard, LastErrorOfTheBodySurvivesTheGuard) {
    int result = 0;
    ASSERT_TRUE(RunCatchingFaults(KeepLastError, nullptr, &result));
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(FaultGuardDeathTest, FaultOutsideAnyGuardStillEndsTheProcess) {
    int result = 0;
    RunCatchingFaults(KeepLastError, nullptr, &result);  // the handler is installed
    EXPECT_DEATH(WriteThrough(gUnmapped), "");
}

std::atomic<int> gGuardedOnOtherThread{-1};

void FaultOnThisThread() {
    int result = 0;
    gGuardedOnOtherThread = RunCatchingFaults(WriteThrough, gUnmapped, &result) ? 1 : 0;
}

TEST(FaultGuard, GuardsWorkOnStartedThreads) {
    ThreadRef thread = 0;
    ASSERT_TRUE(ThreadStart(FaultOnThisThread, &thread));
    ASSERT_TRUE(ThreadAwaitEnd(thread, 10000));
    EXPECT_EQ(gGuardedOnOtherThread.load(), 0);
}

// Each release is a round trip to the kernel (under Wine, to its server),
// so a small maximum stands in for the queue's 100000.
TEST(Semaphore, RefusesPastItsMaximumAndCountsExactly) {
    constexpr int kMaximum = 1000;
    PlatformSemaphore* semaphore = SemaphoreCreate(0, kMaximum);
    ASSERT_NE(semaphore, nullptr);
    for (int i = 0; i < kMaximum; ++i) ASSERT_TRUE(SemaphoreRelease(semaphore)) << i;
    EXPECT_FALSE(SemaphoreRelease(semaphore));
    int taken = 0;
    while (SemaphoreTryWait(semaphore)) ++taken;
    EXPECT_EQ(taken, kMaximum);
    EXPECT_NE(SemaphoreCreate(0, 100000), nullptr) << "the queue's maximum is accepted";
}

TEST(Event, ManualResetStaysSignalledAutoResetDoesNot) {
    PlatformEvent* manual = EventCreate(true);
    PlatformEvent* automatic = EventCreate(false);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(EventWait(manual, 0), kWaitTimedOut);
    EventSignal(manual);
    EventSignal(automatic);
    EXPECT_EQ(EventWait(manual, 0), kWaitSignalled);
    EXPECT_EQ(EventWait(manual, 0), kWaitSignalled);
    EXPECT_EQ(EventWait(automatic, 0), kWaitSignalled);
    EXPECT_EQ(EventWait(automatic, 10), kWaitTimedOut);
    EventClose(manual);
    EventClose(automatic);
}

PlatformEvent* gRelease = nullptr;
void WaitForRelease() { EventWait(gRelease, 10000); }

TEST(Thread, PrioritiesAreWindowsLevels) {
    gRelease = EventCreate(true);
    ThreadRef thread = 0;
    ASSERT_TRUE(ThreadStart(WaitForRelease, &thread));
    for (int level : {-15, -2, -1, 0, 1, 2, 15}) {
        ASSERT_TRUE(ThreadSetPriority(thread, level)) << level;
        EXPECT_EQ(ThreadGetPriority(thread), level);
    }
    EXPECT_FALSE(ThreadSetPriority(0, 0)) << "no thread";
    EventSignal(gRelease);
    ASSERT_TRUE(ThreadAwaitEnd(thread, 10000));
}

TEST(Thread, AwaitEndWaitsForTheBodyThenLetsGo) {
    gRelease = EventCreate(true);
    ThreadRef thread = 0;
    ASSERT_TRUE(ThreadStart(WaitForRelease, &thread));
    EXPECT_FALSE(ThreadAwaitEnd(thread, 0)) << "the body still runs";
    EXPECT_FALSE(ThreadAwaitEnd(thread, 50));
    EventSignal(gRelease);
    EXPECT_TRUE(ThreadAwaitEnd(thread, 10000));
    // Let go of: a late priority call is refused, not sent to a reused handle.
    EXPECT_FALSE(ThreadSetPriority(thread, 0));
    EXPECT_TRUE(ThreadAwaitEnd(thread, 0));
}

TEST(Counter, IsMonotonicWithAFixedFrequency) {
    const std::int64_t frequency = CounterFrequency();
    ASSERT_GT(frequency, 0);
    EXPECT_EQ(CounterFrequency(), frequency);
    std::int64_t last = CounterRead();
    for (int i = 0; i < 10000; ++i) {
        const std::int64_t now = CounterRead();
        ASSERT_GE(now, last);
        last = now;
    }
    const std::int64_t before = CounterRead();
    Sleep(20);
    const double elapsedMs =
        static_cast<double>(CounterRead() - before) * 1000.0 / static_cast<double>(frequency);
    EXPECT_GT(elapsedMs, 15.0);
    EXPECT_LT(elapsedMs, 5000.0);
}

TEST(MaxBaud, FlagsBecomeRatesAndNumbersStay) {
    struct Case {
        std::uint32_t reported, rate;
    };
    const Case cases[] = {
        {BAUD_9600, 9600},      // 0x800, not 2048 baud
        {BAUD_57600, 57600},    // 0x40000, not more than 115200
        {BAUD_115200, 115200},  // 0x20000
        {BAUD_128K, 128000},    // 0x10000, not 65536
        {BAUD_56K, 56000},      // 0x8000
        {BAUD_075, 75},         // 0x1
        {BAUD_USER, 115200},    // programmable: no limit of its own
        {9600, 9600},           // a plain number stays
        {115200, 115200},
        {BAUD_9600 | BAUD_19200, BAUD_9600 | BAUD_19200},  // not exactly one flag
        {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeMaxBaud(c.reported), c.rate) << std::hex << c.reported;
}

TEST(NativePort, MissingPortGivesWindowsOwnErrorNumber) {
    // com0 names no device on any system.
    HANDLE handle = CreateFileA("com0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(handle, INVALID_HANDLE_VALUE);
    const int expected = static_cast<int>(GetLastError());
    ASSERT_GT(expected, 0);

    SerialPort* port = reinterpret_cast<SerialPort*>(0x1234);
    EXPECT_EQ(PortOpen(0, &port), expected);
    EXPECT_EQ(port, reinterpret_cast<SerialPort*>(0x1234)) << "untouched on failure";
}

}  // namespace
}  // namespace quor
