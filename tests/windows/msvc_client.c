/*
 * A program built as a Visual C++ project builds one: compiled for the
 * Windows MSVC target, linked by the Microsoft-style linker with its
 * defaults (safe exception handlers on 32-bit) against the shipped import
 * library, and importing every export by name. No C runtime: the three
 * kernel32 functions it needs are declared here.
 *
 * Built with QUOR_CLIENT_SIM it links QUORSIM.lib and drives a simulated
 * analyser; without, QUORDLL.lib, with no analyser. The exit code is the
 * number of failed checks.
 */
#ifdef QUOR_CLIENT_SIM
#include "quorsim.h"
#else
#include "quordll.h"
#endif

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

typedef int (QUORAPI* any_function)(void);

/* Every function's address, so that the link imports each one. */
#define QUOR_FUNCTION(name, parameters) (any_function)name,
static any_function const volatile functions[] = {
#include "quorfunctions.h"
#ifdef QUOR_CLIENT_SIM
#include "quorsimfunctions.h"
#endif
};
#undef QUOR_FUNCTION

static int failures;

static void say(const char* text) {
    unsigned long length = 0, written;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void say_number(int value) {
    char digits[16];
    int at = 15;
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    say(digits + at);
}

static void expect(const char* what, int actual, int expected) {
    if (actual == expected) return;
    say(what);
    say(" returned ");
    say_number(actual);
    say(", expected ");
    say_number(expected);
    say("\n");
    ++failures;
}

int main(void) {
    unsigned int i;
    for (i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        if (functions[i] == 0) {
            say("a function has no address\n");
            ++failures;
        }
    }
    expect("QuorGetDeviceType()", QuorGetDeviceType(), 0);
    expect("QuorPowerUp(10)", QuorPowerUp(10), ERR_PORT_RANGE);
    expect("QuorConnect(10, 115200, 0)", QuorConnect(10, 115200, 0), ERR_PORT_RANGE);
#ifdef QUOR_CLIENT_SIM
    {
        StatusRecord status;
        unsigned int data[16];
        unsigned char sum = 0;
        const unsigned char* bytes = (const unsigned char*)&status;
        int request, result = 1;
        expect("QuorSimAttach(0, \"type=2,seed=7\")", QuorSimAttach(0, "type=2,seed=7"), 0);
        expect("QuorConnect(0, 115200, 0)", QuorConnect(0, 115200, 0), 0);
        expect("QuorGetDeviceType()", QuorGetDeviceType(), 2);
        expect("QuorGetStatus(&status)", QuorGetStatus(&status), 0);
        for (i = 1; i < sizeof status; ++i) sum = (unsigned char)(sum + bytes[i]);
        expect("the status record's checksum", status.checksum, sum);
        expect("QuorSetGain(1024)", QuorSetGain(1024), 0);
        expect("QuorGetGain()", QuorGetGain(), 1024);
        request = QuorAsyncGetData(&result, data, 0, 16);
        expect("QuorAsyncGetData(&result, data, 0, 16) >= 0", request >= 0, 1);
        expect("QuorWait(request)", QuorWait(request), 0);
        expect("the asynchronous result", result, 0);
        expect("QuorDisconnect()", QuorDisconnect(), 0);
    }
#endif
    expect("QuorTerminateCom()", QuorTerminateCom(), 0);
    say(failures == 0 ? "msvc client: all checks passed\n" : "msvc client: checks failed\n");
    return failures;
}

void mainCRTStartup(void) {
    ExitProcess((unsigned int)main());
}
