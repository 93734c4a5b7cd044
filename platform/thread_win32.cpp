// Threads, their priorities, and sleeps on kernel32.
#include <process.h>
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/thread.h"

namespace quor {

namespace {

// What the platform keeps of a started thread; ThreadRef points at it.
// Records are never freed, so that a late call with the ref of a thread
// long gone finds a closed record rather than freed memory, and the handle
// is closed under gHandleLock, so that no call uses it after the close
// (where the system could have given the number to a new object).
struct ThreadRecord {
    void (*body)();
    HANDLE handle;               // guarded by gHandleLock; null once let go
    HANDLE running;              // event: the thread has passed its start-up
    std::atomic<int> bodyEnded;  // set as the thread's last act in our code
};

SRWLOCK gHandleLock = SRWLOCK_INIT;

constexpr DWORD kStartWaitMillis = 10000;

ThreadRecord* AsRecord(ThreadRef thread) { return reinterpret_cast<ThreadRecord*>(thread); }

unsigned __stdcall ThreadEntry(void* argument) {
    auto* record = static_cast<ThreadRecord*>(argument);
    SetEvent(record->running);
    record->body();
    record->bodyEnded.store(1, std::memory_order_release);
    return 0;
}

// The module that holds this code (the DLL, or a program linking the core),
// found from the linker's image base: asking the loader would need the
// loader lock, which the DLL's unload holds while it waits here.
extern "C" IMAGE_DOS_HEADER __ImageBase;

bool InThisModule(std::uintptr_t address) {
    const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    return address >= base && address < base + nt->OptionalHeader.SizeOfImage;
}

// True once the thread's body has returned and it is outside the module's
// code (in the runtime's thread exit).
bool PastThisModule(HANDLE handle, const ThreadRecord& record) {
    if (record.bodyEnded.load(std::memory_order_acquire) == 0) return false;
    if (SuspendThread(handle) == static_cast<DWORD>(-1)) return true;  // already terminating
    CONTEXT context;
    std::memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    const bool read = GetThreadContext(handle, &context) != FALSE;
    ResumeThread(handle);
#ifdef _WIN64
    return read && !InThisModule(context.Rip);
#else
    return read && !InThisModule(context.Eip);
#endif
}

// The thread id of the loader lock's owner, 0 while it is free. The PEB
// points to that critical section from the same place in every Windows
// version and in Wine.
#ifdef _WIN64
constexpr std::size_t kPebLoaderLock = 0x110;
#else
constexpr std::size_t kPebLoaderLock = 0xA0;
#endif

// GCC takes the segment read in NtCurrentTeb for an access past an array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
const unsigned char* ProcessBlock() {
    return reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
}
#pragma GCC diagnostic pop

std::uintptr_t LoaderLockOwner() {
    const unsigned char* peb = ProcessBlock();
    const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + kPebLoaderLock);
    return reinterpret_cast<std::uintptr_t>(lock->OwningThread);
}

// True once the thread has ended. Another thread holding the loader lock
// (the DLL's unload, waiting here) keeps the thread from ending, as it needs
// that lock on its way out: then it is enough that it can no longer execute
// an instruction of this module. Otherwise the wait goes on to the very end,
// so that a process that ends right after a stop does not end while a thread
// of ours is still on its way out (which Wine does not always survive).
bool Ended(HANDLE handle, const ThreadRecord& record) {
    if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return true;
    const std::uintptr_t owner = LoaderLockOwner();
    return owner != 0 && owner != GetThreadId(handle) && PastThisModule(handle, record);
}

void CloseThreadHandle(ThreadRecord* record) {
    AcquireSRWLockExclusive(&gHandleLock);
    if (record->handle != nullptr) CloseHandle(record->handle);
    record->handle = nullptr;
    ReleaseSRWLockExclusive(&gHandleLock);
}

}  // namespace

// The C runtime's thread start, so the thread has the runtime's per-thread
// state. Started suspended, so that the record is complete before it runs.
// Returns once the thread runs its body: a new thread first passes the
// loader (under its lock), and one still waiting there when the DLL is
// unloaded would never run, so the stop would wait for it in vain.
bool ThreadStart(void (*body)(), ThreadRef* started) {
    HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto* record =
        running != nullptr ? new (std::nothrow) ThreadRecord{body, nullptr, running, {0}} : nullptr;
    const std::uintptr_t handle =
        record != nullptr ? _beginthreadex(nullptr, 0, ThreadEntry, record, CREATE_SUSPENDED, nullptr) : 0;
    if (handle == 0) {
        if (running != nullptr) CloseHandle(running);
        delete record;
        return false;
    }
    record->handle = reinterpret_cast<HANDLE>(handle);
    *started = reinterpret_cast<ThreadRef>(record);
    ResumeThread(record->handle);
    // Bounded, for a start made under the loader lock itself. After a
    // time-out the thread still signals the event later, so it stays open.
    if (WaitForSingleObject(running, kStartWaitMillis) == WAIT_OBJECT_0) CloseHandle(running);
    return true;
}

// Only this call lets go of the handle, once per thread, so it can poll
// without the lock.
bool ThreadAwaitEnd(ThreadRef thread, int timeoutMs) {
    ThreadRecord* record = AsRecord(thread);
    if (record == nullptr) return true;
    AcquireSRWLockShared(&gHandleLock);
    HANDLE handle = record->handle;
    ReleaseSRWLockShared(&gHandleLock);
    if (handle == nullptr) return true;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
    bool ended = Ended(handle, *record);
    while (!ended && (timeoutMs < 0 || GetTickCount64() < deadline)) {
        WaitForSingleObject(handle, 1);
        ended = Ended(handle, *record);
    }
    if (ended) CloseThreadHandle(record);
    return ended;
}

bool ThreadSetPriority(ThreadRef thread, int windowsLevel) {
    ThreadRecord* record = AsRecord(thread);
    if (record == nullptr) return false;
    AcquireSRWLockShared(&gHandleLock);
    const bool set = record->handle != nullptr && SetThreadPriority(record->handle, windowsLevel) != FALSE;
    ReleaseSRWLockShared(&gHandleLock);
    return set;
}

int ThreadGetPriority(ThreadRef thread) {
    ThreadRecord* record = AsRecord(thread);
    if (record == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
    AcquireSRWLockShared(&gHandleLock);
    const int level =
        record->handle != nullptr ? GetThreadPriority(record->handle) : THREAD_PRIORITY_ERROR_RETURN;
    ReleaseSRWLockShared(&gHandleLock);
    return level;
}

void SleepMillis(int milliseconds) { Sleep(milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds)); }

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A high-resolution timer for each sleep (a thread's own would outlive the
// thread). Where the system has none (before Windows 10 1803) Sleep gives
// whole milliseconds, rounded up so that its lateness shows in what the
// callers measure rather than a sleep that ends early.
void SleepNanos(std::int64_t nanoseconds) {
    if (nanoseconds <= 0) return;
    HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    LARGE_INTEGER due;
    due.QuadPart = -(nanoseconds + 99) / 100;  // relative, in 100 ns units
    if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE) {
        WaitForSingleObject(timer, INFINITE);
    } else {
        Sleep(static_cast<DWORD>((nanoseconds + 999999) / 1000000));
    }
    if (timer != nullptr) CloseHandle(timer);
}

// Windows sets its timer resolution per process, through a library the
// driver does not load; the high-resolution timer above needs none.
void MinimizeTimerSlack() {}

}  // namespace quor
