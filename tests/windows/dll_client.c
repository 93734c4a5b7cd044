/*
 * A Windows application's view of QUORDLL.dll: loaded with LoadLibrary,
 * every function found with GetProcAddress, no analyser attached.
 *
 * Usage: dll_client DLL CASE. Each case runs in a process of its own so that
 * it starts with the library freshly loaded; the exit code is the number of
 * failed checks.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
/* tlhelp32.h needs windows.h first. */
/* clang-format off */
#include <windows.h>
#include <tlhelp32.h>
/* clang-format on */

#include "quordll.h"

/* Loads the DLL named on the command line, runs one named case against it and returns the number
   of failed checks. The cases reach the exports through CallExport and its short forms, which look
   a name up in gDll on each call, so the library has to be loaded until a case's last call. A
   failed check prints a line, adds to gFailures and lets the case go on. Asynchronous requests
   report through int slots that are filled with 12345 beforehand, so an untouched slot can be told
   from a result. Several cases also compare thread counts to see whether the library's threads
   have come and gone. */
static const char* gDllPath;
/* NULL once a case has unloaded the library itself; main then skips its own FreeLibrary. */
static HMODULE gDll;
static int gFailures;

/* The condition is evaluated once, before Check is entered, so a call with side effects may stand
   inside the macro. The same holds for CHECK_EQ. */
#define CHECK(cond) Check((cond), #cond, __LINE__)
/* Both sides are widened to long long, so that int results, DWORD values and enum constants
   compare without a signed and unsigned mix. */
#define CHECK_EQ(actual, expected) CheckEq((long long)(actual), (long long)(expected), #actual, __LINE__)

static void Check(int ok, const char* what, int line) {
    if (ok) return;
    printf("line %d: failed: %s\n", line, what);
    ++gFailures;
}

static void CheckEq(long long actual, long long expected, const char* what, int line) {
    if (actual == expected) return;
    printf("line %d: %s is %lld, expected %lld\n", line, what, actual, expected);
    ++gFailures;
}

/* All 71 exports, in ordinal order. */
static const char* const kExports[] = {
#include "export_names.inc"
};
/* An enum constant and not a variable, because it sizes the covered array in
   CaseArgumentsAndGates, which has an initialiser. It is also the highest ordinal expected. */
enum { kExportCount = sizeof kExports / sizeof kExports[0] };

/* A missing name is counted as a failure here, so callers only have to avoid calling NULL. */
static void* Find(const char* name) {
    void* f = (void*)GetProcAddress(gDll, name);
    if (f == NULL) {
        printf("GetProcAddress(%s) failed: %lu\n", name, GetLastError());
        ++gFailures;
    }
    return f;
}

#if defined(__i386__)
/* Pushes the arguments right to left, calls, and reports how far the stack
 * pointer moved: 0 when the callee removed its arguments, as the standard
 * Windows calling convention has it. */
static volatile uintptr_t gSavedEsp;

/* The loop pushes argv[argc-1] first and argv[0] last: with argc 2, ecx runs 2, 1 and the pushes
   are argv[1], argv[0]. The function, count and array sit in edi, ebx and esi, which a callee must
   preserve. The old stack pointer is kept in static memory because an address relative to esp
   would shift with every push. After the call ecx holds esp minus the saved value: 0 if the callee
   removed its arguments, -8 if it left two of them. Restoring esp then lets the test go on in
   either case. */
static int CallChecked(void* f, int argc, const intptr_t* argv, int* stackDelta) {
    int result, delta;
    __asm__ volatile(
        "movl %%esp, %[saved]\n\t"
        "movl %[argc], %%ecx\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%[argv],%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[f]\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %[saved], %%ecx\n\t"
        "movl %[saved], %%esp\n\t"
        : "=&a"(result), "=&c"(delta), [saved] "+m"(gSavedEsp)
        : [f] "D"(f), [argc] "b"(argc), [argv] "S"(argv)
        : "edx", "memory", "cc");
    *stackDelta = delta;
    return result;
}
#endif

/* Calls an export with up to four arguments, each one stack slot. */
static int CallExport(const char* name, int argc, const intptr_t* argv) {
    void* f = Find(name);
    /* Find has already counted the failure, so it is not lost even where a check such as "greater
       than 0" would accept this value. */
    if (f == NULL) return 0x7FFFFFFF;
#if defined(__i386__)
    int delta = 0;
    int result = CallChecked(f, argc, argv, &delta);
    /* A wrong convention is counted apart from the result, which is still returned and compared by
       the caller. */
    if (delta != 0) {
        printf("%s left the stack %d bytes off: not the standard calling convention\n", name, delta);
        ++gFailures;
    }
    return result;
#else
    (void)argc;
    /* On 64-bit Windows the first four integer arguments travel in registers and the callee
       removes nothing from the stack, so one four-argument type serves exports that take fewer.
       All four slots are read here, whatever argc says. */
    typedef int (*Any4)(intptr_t, intptr_t, intptr_t, intptr_t);
    return ((Any4)f)(argv[0], argv[1], argv[2], argv[3]);
#endif
}

static int Call0(const char* name) {
    const intptr_t none[4] = {0};
    return CallExport(name, 0, none);
}

static int Call1(const char* name, intptr_t a) {
    /* The elements not named are set to zero, so the unused slots have a defined value on the path
       that passes all four. */
    const intptr_t args[4] = {a};
    return CallExport(name, 1, args);
}

static int Call2(const char* name, intptr_t a, intptr_t b) {
    const intptr_t args[4] = {a, b};
    return CallExport(name, 2, args);
}

/* Threads of this process, by id; count returned. */
static int ListThreads(DWORD* ids, int capacity) {
    /* A thread snapshot covers the whole system whatever process id is given, which is why the
       loop filters by owner. */
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry;
    int count = 0;
    /* Thread32First fails unless the structure's size is filled in first. */
    entry.dwSize = sizeof entry;
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        /* Counting goes on past the capacity, so the result may be larger than the number of ids
           stored. A reader of ids has to stop at the capacity, as NewThreads does. */
        if (count < capacity) ids[count] = entry.th32ThreadID;
        ++count;
    }
    CloseHandle(snapshot);
    return count;
}

static int ThreadCount(void) {
    DWORD ids[256];
    return ListThreads(ids, 256);
}

/* Waits up to 5 s for the thread count to come back to a value. */
static int ThreadCountSettlesAt(int expected) {
    /* 500 rounds of 10 ms. The count has to match exactly, so a thread too few fails just as one
       too many does; polling allows for threads that are still on their way out. */
    for (int i = 0; i < 500; ++i) {
        if (ThreadCount() == expected) return 1;
        Sleep(10);
    }
    return 0;
}

/* Asks the system itself which error opening "com0" gives, so that the cases on port 0 need no
   fixed number. A return of 0 means the port could be opened; CaseEngine checks for that before it
   relies on the value. */
static int MissingPortError(void) {
    HANDLE h = CreateFileA("com0", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    return (int)GetLastError();
}

/* Polls for up to 10 s (1000 times 10 ms). The slot is volatile because another thread writes it.
   On a time-out the unset value comes back, so the caller's comparison fails and prints it. The
   unset value must therefore differ from every result the caller expects. */
static int WaitForSlot(volatile int* slot, int unset) {
    for (int i = 0; i < 1000 && *slot == unset; ++i) Sleep(10);
    return *slot;
}

/* ---- cases ---- */

/* Every name resolves, ordinal n is the n-th name, no decorated alias. */
static void CaseExports(void) {
    for (int i = 0; i < kExportCount; ++i) {
        void* byName = Find(kExports[i]);
        /* MAKEINTRESOURCEA passes a number in place of the name pointer. Ordinals start at 1 and
           the array at 0, hence i + 1. */
        void* byOrdinal = (void*)GetProcAddress(gDll, MAKEINTRESOURCEA(i + 1));
        if (byName != byOrdinal) {
            printf("ordinal %d is not %s\n", i + 1, kExports[i]);
            ++gFailures;
        }
    }
    /* The ordinal just past the list must be free, which catches an export added to the end of the
       DLL but not to the list. */
    CHECK(GetProcAddress(gDll, MAKEINTRESOURCEA(kExportCount + 1)) == NULL);
    /* The 32-bit form of the name carries the byte count of its arguments, here 4 for one slot.
       Callers are to find the plain name only. */
    CHECK(GetProcAddress(gDll, "QuorWait@4") == NULL);
    CHECK(GetProcAddress(gDll, "_QuorWait@4") == NULL);
}

struct Row {
    const char* name;
    /* On 32-bit this must equal the number of slots the callee removes, or CallChecked reports the
       stack as off. */
    int argc;
    intptr_t args[4];
    int expected;
};

/* Argument checks and the gate of a closed link: every export once or
 * more, nothing queued, no thread started, no result slot written. */
static void CaseArgumentsAndGates(void) {
    /* The buffers are static, so their addresses stay valid after the case returns. */
    static int slot;
    static unsigned char flags;
    static StatusRecord status;
    static unsigned int data[16];
    static char dateTime[20];
    const intptr_t s = (intptr_t)&slot;
    /* The rows also pin down the order of the checks. QuorConnect with port 10 and baud 50 is
       wrong twice and must report the port. QuorSetGain(128) reports the range although the link
       is closed, while 129 gets as far as ERR_NOT_CONNECTED. For the threshold, 0x18000 is cut to
       0x8000 and refused, but 0x10001 is cut to 1 and passes on to the closed link. */
    const struct Row rows[] = {
        {"QuorPowerUp", 1, {10}, ERR_PORT_RANGE},
        {"QuorPowerUp", 1, {-1}, ERR_PORT_RANGE},
        {"QuorAsyncPowerUp", 2, {s, 10}, ERR_PORT_RANGE},
        {"QuorConnect", 3, {-1, 9600, 0}, ERR_PORT_RANGE},
        {"QuorConnect", 3, {10, 50, 0}, ERR_PORT_RANGE},
        {"QuorConnect", 3, {1, 115201, 0}, ERR_BAUD_RANGE},
        {"QuorConnect", 3, {1, 299, 0}, ERR_BAUD_RANGE},
        {"QuorConnect", 3, {1, 300, 0}, ERR_BAUD_RANGE},   /* divisor 384: more than a byte */
        {"QuorConnect", 3, {1, 76800, 0}, ERR_BAUD_RANGE}, /* not 115200 / n */
        {"QuorConnect", 3, {1, 100000, 0}, ERR_BAUD_RANGE},
        {"QuorAsyncConnect", 4, {s, 0, 115201, 0}, ERR_BAUD_RANGE},
        {"QuorDisconnect", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetSerialNumber", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetBatteryType", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetBatteryCondition", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetBatteryCapacity", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetGroup", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetGain", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetRealTime", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetLiveTime", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorGetFlags", 1, {0}, ERR_NULL_POINTER},
        {"QuorGetFlags", 1, {(intptr_t)&flags}, ERR_NOT_CONNECTED},
        {"QuorGetStatus", 1, {0}, ERR_NULL_POINTER},
        {"QuorGetStatus", 1, {(intptr_t)&status}, ERR_NOT_CONNECTED},
        {"QuorGetData", 3, {0, 0, 16}, ERR_NULL_POINTER},
        {"QuorGetData", 3, {(intptr_t)data, 0, 16}, ERR_NOT_CONNECTED},
        {"QuorGetDateAndTime", 1, {0}, ERR_NULL_POINTER},
        {"QuorGetDateAndTime", 1, {(intptr_t)dateTime}, ERR_NOT_CONNECTED},
        {"QuorGetThreshold", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorSetAbsolutePeakMode", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorSetFirstPeakMode", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorSelectRealTimer", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorSelectLiveTimer", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorClearData", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorClearTime", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorClearDataAndTime", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorStartAcquisition", 1, {1}, ERR_NOT_CONNECTED},
        {"QuorStopAcquisition", 0, {0}, ERR_NOT_CONNECTED},
        {"QuorSetGroup", 1, {129}, ERR_GROUP_RANGE},
        {"QuorSetGroup", 1, {-1}, ERR_GROUP_RANGE},
        {"QuorSetGroup", 1, {128}, ERR_NOT_CONNECTED},
        {"QuorSetGain", 1, {128}, ERR_GAIN_RANGE},
        {"QuorSetGain", 1, {16385}, ERR_GAIN_RANGE},
        {"QuorSetGain", 1, {129}, ERR_NOT_CONNECTED},
        {"QuorSetGain", 1, {16384}, ERR_NOT_CONNECTED},
        {"QuorSetTime", 1, {0}, ERR_NULL_POINTER},
        {"QuorSetTime", 1, {(intptr_t) "12:3x:00"}, ERR_TIME_TEXT},
        {"QuorSetTime", 1, {(intptr_t) "12:30:00"}, ERR_NOT_CONNECTED},
        {"QuorSetDate", 1, {0}, ERR_NULL_POINTER},
        {"QuorSetDate", 1, {(intptr_t) "12/2x/2026"}, ERR_DATE_TEXT},
        {"QuorSetDate", 1, {(intptr_t) "12/24/2026"}, ERR_NOT_CONNECTED},
        {"QuorSetLock", 1, {0x1234}, ERR_NOT_CONNECTED},
        {"QuorSetBatteryType", 1, {1}, ERR_NOT_CONNECTED},
        {"QuorSetAcquisitionTime", 1, {16777216}, ERR_ACQ_TIME_RANGE},
        {"QuorSetAcquisitionTime", 1, {-1}, ERR_ACQ_TIME_RANGE},
        {"QuorSetAcquisitionTime", 1, {16777215}, ERR_NOT_CONNECTED},
        {"QuorSetThreshold", 1, {0x8000}, ERR_THRESHOLD_RANGE},
        {"QuorSetThreshold", 1, {0x18000}, ERR_THRESHOLD_RANGE}, /* only the low 16 bits count */
        {"QuorSetThreshold", 1, {0x10001}, ERR_NOT_CONNECTED},
        {"QuorSetThreshold", 1, {0x7FFF}, ERR_NOT_CONNECTED},
        {"QuorAsyncDisconnect", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetSerialNumber", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetBatteryType", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetBatteryCondition", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetBatteryCapacity", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetGroup", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetGain", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetRealTime", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetLiveTime", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetFlags", 2, {s, 0}, ERR_NULL_POINTER},
        {"QuorAsyncGetFlags", 2, {s, (intptr_t)&flags}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetStatus", 2, {s, 0}, ERR_NULL_POINTER},
        {"QuorAsyncGetStatus", 2, {s, (intptr_t)&status}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetData", 4, {s, 0, 0, 16}, ERR_NULL_POINTER},
        {"QuorAsyncGetData", 4, {s, (intptr_t)data, 0, 16}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetDateAndTime", 2, {s, 0}, ERR_NULL_POINTER},
        {"QuorAsyncGetDateAndTime", 2, {s, (intptr_t)dateTime}, ERR_NOT_CONNECTED},
        {"QuorAsyncGetThreshold", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncSetAbsolutePeakMode", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncSetFirstPeakMode", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncSelectRealTimer", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncSelectLiveTimer", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncClearData", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncClearTime", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncClearDataAndTime", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncStartAcquisition", 2, {s, 0}, ERR_NOT_CONNECTED},
        {"QuorAsyncStopAcquisition", 1, {s}, ERR_NOT_CONNECTED},
        {"QuorAsyncSetGroup", 2, {s, 129}, ERR_GROUP_RANGE},
        {"QuorAsyncSetGain", 2, {s, 128}, ERR_GAIN_RANGE},
        {"QuorAsyncSetTime", 2, {s, (intptr_t) "1:2"}, ERR_TIME_TEXT},
        {"QuorAsyncSetDate", 2, {s, 0}, ERR_NULL_POINTER},
        {"QuorAsyncSetLock", 2, {s, 1}, ERR_NOT_CONNECTED},
        {"QuorAsyncSetBatteryType", 2, {s, 0}, ERR_NOT_CONNECTED},
        {"QuorAsyncSetAcquisitionTime", 2, {s, -1}, ERR_ACQ_TIME_RANGE},
        {"QuorAsyncSetThreshold", 2, {s, 0x8000}, ERR_THRESHOLD_RANGE},
        {"QuorWait", 1, {12345}, ERR_NO_SUCH_REQUEST},
        {"QuorWait", 1, {-1}, ERR_NO_SUCH_REQUEST},
        {"QuorCancel", 1, {12345}, ERR_NO_SUCH_REQUEST},
        {"QuorCancel", 1, {-1}, ERR_NO_SUCH_REQUEST},
        {"QuorSetPriority", 1, {3}, 0},
        {"QuorTerminateCom", 0, {0}, 0},
        {"QuorGetDeviceType", 0, {0}, 0},
    };
    const int threadsBefore = ThreadCount();
    /* One mark per export, set when any row names it; an export added to the list without a row
       here fails the case. */
    int covered[kExportCount] = {0};
    slot = 12345;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const int result = CallExport(rows[i].name, rows[i].argc, rows[i].args);
        if (result != rows[i].expected) {
            printf("%s(%ld, ...) returned %d, expected %d\n", rows[i].name, (long)rows[i].args[0], result,
                   rows[i].expected);
            ++gFailures;
        }
        for (int e = 0; e < kExportCount; ++e) covered[e] |= strcmp(kExports[e], rows[i].name) == 0;
    }
    for (int e = 0; e < kExportCount; ++e) {
        if (!covered[e]) printf("%s not called\n", kExports[e]);
        gFailures += !covered[e];
    }
    /* A refused asynchronous call reports through its return value alone and must leave the
       caller's slot untouched. */
    CHECK_EQ(slot, 12345);
    /* Compared at once, without settling time: the calls above, QuorSetPriority and
       QuorTerminateCom among them, must not have started a thread at all. */
    CHECK_EQ(ThreadCount(), threadsBefore);
}

/* The new threads since a listing taken before the engine started. */
static int NewThreads(const DWORD* before, int beforeCount, DWORD* found, int capacity) {
    DWORD now[256];
    const int count = ListThreads(now, 256);
    int n = 0;
    /* ListThreads may return more than it stored, or -1 on failure; the two bounds keep the loop
       inside the array, and -1 yields no new threads. */
    for (int i = 0; i < count && i < 256; ++i) {
        int old = 0;
        for (int j = 0; j < beforeCount; ++j) old |= now[i] == before[j];
        /* The caller's capacity of 8 is well above the two threads it expects, so a third would
           show in the count. */
        if (!old && n < capacity) found[n++] = now[i];
    }
    return n;
}

/* Priorities of the two engine threads, sorted: worker first unless equal. */
static void EnginePriorities(const DWORD* ids, int* low, int* high) {
    int p[2];
    for (int i = 0; i < 2; ++i) {
        HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, ids[i]);
        /* -99 is no thread priority, so a thread that cannot be opened makes the comparison fail. */
        p[i] = h != NULL ? GetThreadPriority(h) : -99;
        if (h != NULL) CloseHandle(h);
    }
    *low = p[0] < p[1] ? p[0] : p[1];
    *high = p[0] < p[1] ? p[1] : p[0];
}

/* Request numbers, a port that does not exist, priorities, and a stop and
 * restart of the engine. */
static void CaseEngine(void) {
    const int missing = MissingPortError();
    DWORD before[256], engine[8];
    HANDLE engineEnds[2] = {NULL, NULL};
    /* Listed before the first request; a later listing would count the engine's own threads as old
       ones. */
    const int beforeCount = ListThreads(before, 256);
    volatile int first = 12345, second = 12345;
    int low = 0, high = 0;

    CHECK(missing > 0);
    CHECK_EQ(Call1("QuorSetPriority", 3), 0); /* stored, applied at the start */
    /* The exact numbers 1 and 2 hold only in a freshly loaded library, so no earlier call in this
       case may queue a request. */
    CHECK_EQ(Call2("QuorAsyncPowerUp", (intptr_t)&first, 0), 1);
    CHECK_EQ(Call2("QuorAsyncPowerUp", (intptr_t)&second, 0), 2);
    CHECK_EQ(WaitForSlot(&first, 12345), missing);
    CHECK_EQ(WaitForSlot(&second, 12345), missing);
    CHECK_EQ(Call1("QuorWait", 1), ERR_NO_SUCH_REQUEST); /* finished already */
    CHECK_EQ(Call1("QuorCancel", 2), ERR_NO_SUCH_REQUEST);
    CHECK_EQ(Call1("QuorWait", -1), ERR_NO_SUCH_REQUEST);
    /* The synchronous form gives the port's error as its own return value, the same one the slots
       received. */
    CHECK_EQ(Call1("QuorPowerUp", 0), missing);
    {
        const intptr_t args[4] = {0, 9600, 0};
        CHECK_EQ(CallExport("QuorConnect", 3, args), missing);
    }
    CHECK_EQ(Call0("QuorGetGain"), ERR_NOT_CONNECTED);
    CHECK_EQ(Call0("QuorGetDeviceType"), 0);

    /* Worker at the stored level, watchdog time critical; a new index applies at once. */
    if (NewThreads(before, beforeCount, engine, 8) != 2) {
        /* Without exactly two threads the priorities cannot be assigned to worker and watchdog, so
           those checks are skipped and the handles stay NULL. */
        printf("the engine did not start exactly two threads\n");
        ++gFailures;
    } else {
        EnginePriorities(engine, &low, &high);
        CHECK_EQ(low, THREAD_PRIORITY_NORMAL);
        CHECK_EQ(high, THREAD_PRIORITY_TIME_CRITICAL);
        CHECK_EQ(Call1("QuorSetPriority", 5), 0);
        /* Read again straight after the call, with no wait, because the new level must be in force
           when QuorSetPriority returns. The expected levels are index 3 for normal, 5 for highest
           and 0 for idle. */
        EnginePriorities(engine, &low, &high);
        CHECK_EQ(low, THREAD_PRIORITY_HIGHEST);
        CHECK_EQ(Call1("QuorSetPriority", 0), 0);
        EnginePriorities(engine, &low, &high);
        CHECK_EQ(low, THREAD_PRIORITY_IDLE);
        /* The handles have to be opened while the threads are alive. A handle can still be waited
           on after its thread ends, whereas an id may no longer be opened or may be given to
           another thread. */
        for (int i = 0; i < 2; ++i) engineEnds[i] = OpenThread(SYNCHRONIZE, FALSE, engine[i]);
    }

    /* The stop returns once both threads have ended, not only left the DLL:
     * a process may end right after it. */
    CHECK_EQ(Call0("QuorTerminateCom"), 0);
    for (int i = 0; i < 2; ++i) {
        if (engineEnds[i] == NULL) continue;
        /* A time-out of 0 only asks for the present state: a thread that is still ending gives
           WAIT_TIMEOUT and fails the check. */
        CHECK_EQ(WaitForSingleObject(engineEnds[i], 0), WAIT_OBJECT_0);
        CloseHandle(engineEnds[i]);
    }
    CHECK(ThreadCountSettlesAt(beforeCount));
    /* A second stop, with no engine running, must succeed as well. */
    CHECK_EQ(Call0("QuorTerminateCom"), 0);
    CHECK_EQ(Call0("QuorGetGain"), ERR_NOT_CONNECTED);
    CHECK_EQ(Call1("QuorPowerUp", 0), missing);                /* a new engine */
    /* Four calls went to the port before the stop, two asynchronous and two synchronous. A count
       begun afresh would give at most 2 here, after the single QuorPowerUp above. */
    CHECK(Call2("QuorAsyncPowerUp", (intptr_t)&first, 0) > 4); /* numbers go on from where they stood */
    /* The last request may still be pending, and its slot is a local of this function. The engine
       has to be stopped before the function returns, or the result could be written into a dead
       stack frame. */
    CHECK_EQ(Call0("QuorTerminateCom"), 0);
    CHECK(ThreadCountSettlesAt(beforeCount));
}

/* FreeLibrary with the engine running stops it: every request ends, the
 * threads are gone, and the unload does not wait out a time-out. */
static void CaseUnload(void) {
    const int threadsBefore = ThreadCount();
    const int missing = MissingPortError();
    volatile int slots[20];
    for (int i = 0; i < 20; ++i) {
        /* Set before the call, since the request may finish and write its result before
           QuorAsyncPowerUp returns. */
        slots[i] = 12345;
        CHECK(Call2("QuorAsyncPowerUp", (intptr_t)&slots[i], 0) > 0);
    }
    const DWORD start = GetTickCount();
    CHECK(FreeLibrary(gDll));
    /* Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
       0x20, or 32 ms. */
    const DWORD took = GetTickCount() - start;
    gDll = NULL;
    if (took > 5000) {
        printf("FreeLibrary took %lu ms\n", took);
        ++gFailures;
    }
    for (int i = 0; i < 20; ++i) {
        /* Which requests ran and which were cancelled depends on timing, so both endings are
           accepted. A slot still at 12345 means that a request was dropped without a result. */
        if (slots[i] != missing && slots[i] != ERR_CANCELLED) {
            printf("request %d ended with %d\n", i, slots[i]);
            ++gFailures;
        }
    }
    CHECK(ThreadCountSettlesAt(threadsBefore));
    CHECK(GetModuleHandleA("QUORDLL.dll") == NULL);
}

/* Through the simulator library (QUORSIM.dll): a whole session across the
 * DLL boundary in each handshake mode, a fault on a caller's bad buffer
 * caught inside the DLL, and an unload with the link still open. */
static void SimulatedSession(const char* options) {
    static StatusRecord status;
    static unsigned int counts[256];
    volatile int slot = 12345;
    const intptr_t connect[4] = {3, 115200, 0};
    const intptr_t data[4] = {(intptr_t)&slot, (intptr_t)counts, 0, 256};
    /* A committed page that allows no access, so the DLL's first touch of it raises a fault, which
       a merely odd pointer would not guarantee. */
    void* invalid = VirtualAlloc(NULL, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);

    CHECK_EQ(Call2("QuorSimAttach", 3, (intptr_t)options), 0);
    CHECK_EQ(Call1("QuorPowerUp", 3), 0);
    CHECK_EQ(CallExport("QuorConnect", 3, connect), 0);
    /* The same call gives 0 while no link is open, so 2 shows that the type was learned from the
       simulated analyser. */
    CHECK_EQ(Call0("QuorGetDeviceType"), 2);
    CHECK_EQ(Call1("QuorGetStatus", (intptr_t)&status), 0);
    CHECK(Call0("QuorGetGain") >= 128);
    const int request = CallExport("QuorAsyncGetData", 4, data);
    CHECK(request > 0);
    const int waited = Call1("QuorWait", request);
    /* The request may finish before QuorWait looks for it, and its number is then unknown. That is
       no failure: the result is taken from the slot instead. Otherwise QuorWait itself returns the
       result. */
    CHECK_EQ(waited == ERR_NO_SUCH_REQUEST ? WaitForSlot(&slot, 12345) : waited, 0);
    CHECK_EQ(Call1("QuorGetStatus", (intptr_t)invalid), ERR_EXCEPTION);
    CHECK_EQ(Call1("QuorGetFlags", (intptr_t)invalid), ERR_EXCEPTION);
    CHECK(Call0("QuorGetLiveTime") >= 0); /* the worker carries on */
    /* MEM_RELEASE requires a size of 0 and frees the whole reservation. */
    VirtualFree(invalid, 0, MEM_RELEASE);
}

static void CaseSimulated(void) {
    const int threadsBefore = ThreadCount();
    SimulatedSession("mode=paced");
    /* The first session does not disconnect, so this one attaches, powers up and connects while
       that link is still open. It leaves its own link open too, for the unload below. */
    SimulatedSession("mode=block");
    const DWORD start = GetTickCount();
    CHECK(FreeLibrary(gDll));
    gDll = NULL;
    const DWORD took = GetTickCount() - start;
    if (took > 5000) {
        printf("FreeLibrary with the link open took %lu ms\n", took);
        ++gFailures;
    }
    CHECK(ThreadCountSettlesAt(threadsBefore));
}

/* The analyser unplugged with the link open: the settings that are one
 * packet each are not reported as done when nothing answered them. */
static void CaseDetached(void) {
    static const char* const kModes[] = {"mode=paced", "mode=block"};
    const intptr_t connect[4] = {3, 115200, 0};
    for (int m = 0; m < 2; ++m) {
        CHECK_EQ(Call2("QuorSimAttach", 3, (intptr_t)kModes[m]), 0);
        CHECK_EQ(Call1("QuorPowerUp", 3), 0);
        CHECK_EQ(CallExport("QuorConnect", 3, connect), 0);
        /* Detached only after the connect has succeeded, so the calls below pass the closed-link
           gate and fail for want of an answer. */
        CHECK_EQ(Call1("QuorSimDetach", 3), 0);
        CHECK_EQ(Call1("QuorSetLock", 0x1234), ERR_NO_ANSWER);
        CHECK_EQ(Call1("QuorSetAcquisitionTime", 60), ERR_NO_ANSWER);
        /* The time and date texts are well formed, 2024 being a leap year, so the argument checks
           cannot be what refuses them. */
        CHECK_EQ(Call1("QuorSetTime", (intptr_t) "12:34:56"), ERR_NO_ANSWER);
        CHECK_EQ(Call1("QuorSetDate", (intptr_t) "02/29/2024"), ERR_NO_ANSWER);
        /* Closing the link must succeed with nothing on the other end; the next mode then starts
           from a closed link. */
        CHECK_EQ(Call0("QuorDisconnect"), 0);
    }
}

/* FreeLibrary while a request would run far past the stop's time limit (a
 * clock read from an unplugged analyser, some twenty seconds): the request
 * is aborted, the unload returns at once, and no thread is left in the
 * unloaded code. */
static void CaseLongUnload(void) {
    static char text[32];
    static volatile int slot = 12345;
    const intptr_t connect[3] = {3, 115200, 0};
    const int threadsBefore = ThreadCount();
    CHECK_EQ(Call2("QuorSimAttach", 3, (intptr_t) ""), 0);
    CHECK_EQ(CallExport("QuorConnect", 3, connect), 0);
    CHECK_EQ(Call1("QuorSimDetach", 3), 0);
    CHECK(Call2("QuorAsyncGetDateAndTime", (intptr_t)&slot, (intptr_t)text) > 0);
    /* Gives the worker time to take up the request, so that the unload meets one that is running
       and not merely queued. */
    Sleep(200);
    const DWORD start = GetTickCount();
    CHECK(FreeLibrary(gDll));
    gDll = NULL;
    const DWORD took = GetTickCount() - start;
    /* The limit lies far below the request's own running time, so an unload that waited for it to
       finish would be noticed. */
    if (took > 2000) {
        printf("FreeLibrary with a long request took %lu ms\n", took);
        ++gFailures;
    }
    /* Only cancellation is accepted here, unlike in CaseUnload, because the request cannot have
       finished in the time given. */
    CHECK_EQ(slot, ERR_CANCELLED);
    CHECK(ThreadCountSettlesAt(threadsBefore));
    Sleep(300); /* a thread left in the unloaded code would fault by now */
}

/* Child of CaseProcessExit: starts the engine and leaves without stopping it. */
static void CaseExitRunning(void) {
    volatile int slot = 12345;
    CHECK(Call2("QuorAsyncPowerUp", (intptr_t)&slot, 0) > 0);
    /* Waits until the request has ended, so the engine has really run by the time the process
       leaves. The result itself does not matter here. */
    WaitForSlot(&slot, 12345);
    /* ExitProcess bypasses the C library's exit, which would otherwise write out buffered text, so
       messages are flushed by hand. */
    fflush(stdout);
    /* Leaves from here without returning to main, which would unload the library first and so stop
       the engine. */
    ExitProcess(gFailures);
}

/* A process that ends with the engine running ends at once. */
static void CaseProcessExit(void) {
    char self[MAX_PATH], command[3 * MAX_PATH];
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    /* Stays non-zero if the exit code cannot be read, so that failure shows in the check below. */
    DWORD code = 99;
    GetModuleFileNameA(NULL, self, MAX_PATH);
    /* Both paths are quoted because they may contain spaces. The last word must match the case's
       name in main's table. */
    snprintf(command, sizeof command, "\"%s\" \"%s\" exit_running", self, gDllPath);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        printf("CreateProcess failed: %lu\n", GetLastError());
        ++gFailures;
        return;
    }
    const DWORD start = GetTickCount();
    /* The limit of 30 s turns a child that hangs into a failed check in place of a test that does
       not end. */
    CHECK_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    const DWORD took = GetTickCount() - start;
    GetExitCodeProcess(process.hProcess, &code);
    /* The child's exit code is its own count of failed checks; however many there were, they count
       as one failure here. */
    CHECK_EQ(code, 0);
    if (took > 5000) {
        printf("the process took %lu ms to end\n", took);
        ++gFailures;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

/* Runs the single case whose name matches the second argument. A wrong command line, a library
   that does not load and an unknown case name each print a message and return 2. */
int main(int argc, char** argv) {
    static const struct {
        const char* name;
        void (*run)(void);
    } cases[] = {
        {"exports", CaseExports},     {"arguments", CaseArgumentsAndGates}, {"engine", CaseEngine},
        {"unload", CaseUnload},       {"process_exit", CaseProcessExit},    {"exit_running", CaseExitRunning},
        {"simulated", CaseSimulated}, {"detached", CaseDetached},
        {"long_unload", CaseLongUnload},
    };
    if (argc != 3) {
        printf("usage: dll_client DLL CASE\n");
        return 2;
    }
    gDllPath = argv[1];
    gDll = LoadLibraryA(gDllPath);
    if (gDll == NULL) {
        printf("LoadLibrary(%s) failed: %lu\n", gDllPath, GetLastError());
        return 2;
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (strcmp(argv[2], cases[i].name) != 0) continue;
        cases[i].run();
        /* Skipped when the case has already unloaded the library, as a second FreeLibrary would
           act on a handle that is no longer valid. */
        if (gDll != NULL) FreeLibrary(gDll);
        printf("%s: %d failed checks\n", argv[2], gFailures);
        return gFailures;
    }
    printf("no case %s\n", argv[2]);
    return 2;
}
