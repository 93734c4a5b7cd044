/*
 * quordll.h - C interface of the pulse-height analyser driver library.
 *
 * The functions and the contract of each are listed in quorfunctions.h,
 * which this header includes; the sections below hold for all of them.
 *
 * Return values
 *   Every function returns an int and reports every failure through it;
 *   none raises a signal, an exception or a message.
 *     0 or more   success: 0, a value (a getter's reading), or the request
 *                 number of an accepted asynchronous call.
 *     negative    one of the ERR_ codes below. Each function's entry lists
 *                 the codes it can return.
 *     positive    from a failing call to the serial port: the system's error
 *                 number (errno on Linux, GetLastError on Windows). For the
 *                 getters that return a value it cannot be told from one.
 *
 * Synchronous and asynchronous forms
 *   Each device operation comes twice: QuorXxx(...) blocks until the
 *   analyser has answered and returns the result; QuorAsyncXxx(int* result,
 *   ...) queues it and returns its request number (0..1073741823) at once,
 *   then stores the result in *result when the request finishes. The library
 *   writes *result exactly once and nothing there before. With result NULL
 *   the asynchronous form is the synchronous one. An argument error and a
 *   refusal (ERR_NOT_CONNECTED, ERR_NOT_SUPPORTED, ERR_THREAD_START,
 *   ERR_QUEUE_FULL, ERR_NO_RESOURCES, and ERR_CANCELLED while a stop is
 *   under way) are returned directly by both forms: nothing is queued and
 *   *result is left untouched.
 *
 * Lifetime of what an asynchronous call is given
 *   The result slot and any output buffer (flags, status, buffer, dateTime)
 *   are written by the library's worker thread when the request runs, so
 *   they must stay valid until the request has finished: until *result has
 *   been written, QuorWait on its number has returned, or QuorTerminateCom
 *   has returned. A request removed from the queue (QuorCancel, a
 *   disconnect, a new power-up or connect, QuorTerminateCom) finishes with
 *   ERR_CANCELLED, and so does a running command that a disconnect or a stop
 *   ends early. Input texts (time, date) are read during the call and not
 *   kept; no other pointer is kept past the call.
 *   The worker writes *result and the output buffers without any
 *   synchronisation that another thread could observe: do not poll the slot
 *   (or a buffer) to learn that a request has finished, which is a data race
 *   and may see a half-written buffer. Wait for the request instead, with
 *   QuorWait on its number (which returns the result) or by making the call
 *   synchronous.
 *
 * Threads
 *   Every function may be called from any thread, also from several at
 *   once; the library keeps its state behind its own locks. Requests run
 *   one at a time, in the order in which they were queued, on the library's
 *   worker thread; a synchronous call blocks only its own thread. Do not
 *   call a synchronous device operation, QuorWait or QuorTerminateCom from
 *   a thread the application cannot let block for the length of an
 *   exchange with the analyser (seconds for a spectrum read at a low baud
 *   rate). QuorGetDeviceType reads without a lock and may lag a connect
 *   that is still running.
 *
 * Unloading and fork
 *   Unloading the library (dlclose, FreeLibrary) stops the engine as
 *   QuorTerminateCom does and restores the signal handlers it installed
 *   (Linux: SIGSEGV and SIGBUS, unless the program has replaced them
 *   since). A command that cannot be stopped (stuck in a system call) is
 *   waited for: the library is never unmapped under its own thread.
 *   After fork() the child has no engine and no link: the parent's link,
 *   port and requests stay the parent's, and the child's first power-up or
 *   connect starts an engine of its own, on a port the parent does not use
 *   (the parent holds its port exclusively). The child's copy of the
 *   parent's port descriptor is closed when it calls exec.
 */
#ifndef QUORDLL_H
#define QUORDLL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define QUORAPI __stdcall
#else
#define QUORAPI
#endif

#if defined(QUOR_BUILDING_LIBRARY) && !defined(_WIN32)
#define QUOR_EXPORT __attribute__((visibility("default")))
#else
#define QUOR_EXPORT
#endif

/* Error codes. The values are fixed; the numbering has gaps. quorerrors.h
 * has a name and a message for each. */
#define ERR_UNKNOWN_REQUEST (-9)     /* the engine met a request kind it does not know */
#define ERR_NULL_POINTER (-10)       /* a required pointer argument is NULL */
#define ERR_GROUP_RANGE (-11)        /* group outside 0..128, or beyond memory at this gain */
#define ERR_BAUD_RANGE (-12)         /* baud rate not 115200/n, n 1..255 (480..115200) */
#define ERR_GAIN_RANGE (-13)         /* gain outside 129..16384 */
#define ERR_ACQ_TIME_RANGE (-15)     /* acquisition time outside 0..16777215 */
#define ERR_THREAD_START (-16)       /* worker or watchdog thread could not start */
#define ERR_NOT_CONNECTED (-17)      /* no link is open */
#define ERR_PORT_RANGE (-18)         /* port number outside 0..9 */
#define ERR_NOT_SERIAL_PORT (-19)    /* the device is not an RS-232 serial port */
#define ERR_NO_HANDSHAKE_LINES (-20) /* the port cannot work RTS/CTS and DTR/DSR */
#define ERR_NOT_SUPPORTED (-21)      /* the analyser (device type 1) lacks this operation */
#define ERR_DEVICE_TYPE (-22)        /* the analyser is not of the expected type */
#define ERR_DATA_CHECKSUM (-23)      /* spectrum data failed its checksum on every attempt */
#define ERR_STATUS_CHECKSUM (-24)    /* a status reply failed its checksum */
#define ERR_LINK_CLOSED (-26)        /* the link closed while waiting for a modem line */
#define ERR_READ_TIMEOUT (-27)       /* the reply did not arrive in time */
#define ERR_NO_SUCH_REQUEST (-29)    /* no queued or executing request has that number */
#define ERR_TERMINATE_TIMEOUT (-31)  /* the worker did not end within 10 seconds */
#define ERR_TIME_TEXT (-32)          /* time text malformed or out of range */
#define ERR_DATE_TEXT (-33)          /* date text malformed or out of range */
#define ERR_THRESHOLD_RANGE (-34)    /* threshold has bit 15 set */
#define ERR_CANCELLED (-35)          /* removed from the queue, or stopped while it ran */
#define ERR_EXCEPTION (-36)          /* the command ended by an exception or processor fault */
#define ERR_PRIORITY (-37)           /* the worker's priority could not be set */
#define ERR_CHANNEL_RANGE (-38)      /* first channel not below the current channel count */
#define ERR_QUEUE_FULL (-39)         /* 100000 requests are already waiting; nothing was queued */
#define ERR_NO_RESOURCES (-40)       /* memory or a wait object for the request could not be had */
#define ERR_NO_ANSWER (-41)          /* the analyser moved neither handshake line in answer */

/* The analyser's 20-byte status reply in record order (the wire order
 * reversed). Multi-byte fields are little-endian. */
typedef struct StatusRecord {
    unsigned char checksum;      /* sum of bytes 1..19 modulo 256 */
    unsigned char control;       /* QUOR_CONTROL_ bits; bit 5 not interpreted */
    unsigned short threshold;    /* QUOR_THRESHOLD_ bits */
    unsigned int liveTime;       /* bits 8-31 seconds, bits 0-7 ticks */
    unsigned int realTime;       /* same layout as liveTime */
    unsigned char batteryLevel;  /* raw level, 0 = no level available */
    unsigned char reserved[3];   /* not interpreted */
    unsigned short group;        /* QUOR_GROUP_NUMBER bits; the rest not interpreted */
    unsigned short serialNumber; /* 0 on analysers of device type 1 */
} StatusRecord;

/* Bits of StatusRecord.control, the byte QuorGetFlags stores. */
#define QUOR_CONTROL_GAIN_CODE 0x07         /* channels = 16384 >> gain code */
#define QUOR_CONTROL_LIVE_TIMER 0x08        /* 1 live timer selected, 0 real timer */
#define QUOR_CONTROL_ACQUIRE 0x10           /* 1 while acquiring */
#define QUOR_CONTROL_BATTERY_TYPE 0x40      /* battery type 0 or 1 */
#define QUOR_CONTROL_BATTERY_CONDITION 0x80 /* battery condition 0 or 1, as reported */

/* Bits of StatusRecord.threshold. */
#define QUOR_THRESHOLD_LEVEL 0x7FFF         /* the threshold, 0..32767 */
#define QUOR_THRESHOLD_ABSOLUTE_PEAK 0x8000 /* 1 absolute peak mode, 0 first peak mode */

/* Bits of StatusRecord.group. */
#define QUOR_GROUP_NUMBER 0x03FF /* the current memory group, 0..1023 */

/* How the getters turn the record's fields into their values, for
 * applications that decode a record themselves.
 * A timer field in milliseconds (QuorGetLiveTime, QuorGetRealTime):
 *   (seconds + 1) * 1000 - ((ticks * QUOR_TICK_NUMERATOR) >> QUOR_TICK_SHIFT)
 * in 32-bit unsigned arithmetic, a tick being 1000/75 ms taken off the end of
 * the second after the whole seconds.
 * The battery's percent (QuorGetBatteryCapacity; 101 for batteryLevel 0):
 * with L the row QUOR_BATTERY_LEVELS_<battery type> and T
 * QUOR_BATTERY_PERCENT_TENTHS, i the first of 1..9 with batteryLevel <= L[i]:
 *   (T[i] + (T[i-1] - T[i]) * (batteryLevel - L[i]) / (L[i-1] - L[i])) / 10
 * each division truncating toward zero. */
#define QUOR_TICK_NUMERATOR 13981013u
#define QUOR_TICK_SHIFT 20
#define QUOR_BATTERY_BREAKPOINTS 10
#define QUOR_BATTERY_PERCENT_TENTHS {0, 50, 125, 250, 375, 500, 625, 750, 875, 1000}
#define QUOR_BATTERY_LEVELS_0 {0, 50, 63, 68, 71, 74, 77, 80, 88, 255}
#define QUOR_BATTERY_LEVELS_1 {0, 68, 73, 74, 75, 76, 77, 78, 80, 255}

/* The record is the 20-byte reply: checked by every compiler, with a message
 * where the language has static assertions (C11, C++11; Visual C++ states
 * neither in its version macros by default), else by an array whose size
 * turns negative. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && !defined(__clang__)))
static_assert(sizeof(StatusRecord) == 20, "StatusRecord is the 20-byte reply");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(StatusRecord) == 20, "StatusRecord is the 20-byte reply");
#else
typedef char QuorStatusRecordIs20Bytes[sizeof(StatusRecord) == 20 ? 1 : -1];
#endif

/* Port numbers run from 0 to QUOR_PORT_COUNT - 1 (/dev/ttySN on Linux, comN on Windows). */
#define QUOR_PORT_COUNT 10

/* Environment variables the library reads (from the process environment,
 * GetEnvironmentVariable on Windows).
 *
 * QUOR_PORT<N>, e.g. QUOR_PORT3=/dev/ttyUSB0, QUOR_PORT3=/dev/serial/by-id/...,
 * QUOR_PORT3=COM12: the device that port N opens instead of its default
 * name, read at each open. On Windows COM10 and above are opened as
 * \\.\COMnn. A name that cannot be opened gives the system's error number,
 * one that is not a serial device ERR_NOT_SERIAL_PORT (an empty value is a
 * name that cannot be opened); nothing stays open either way.
 *
 * QUOR_TRACE=/path/file: the wire trace of every port (the format
 * tools/README.md gives) written to that file from the first open on, read
 * once at that open. A file that cannot be written changes nothing else. */
#define QUOR_PORT_ENV "QUOR_PORT"
#define QUOR_TRACE_ENV "QUOR_TRACE"

#define QUOR_FUNCTION(name, parameters) QUOR_EXPORT int QUORAPI name parameters;
#include "quorfunctions.h"
#undef QUOR_FUNCTION

#ifdef __cplusplus
}
#endif

#endif /* QUORDLL_H */
