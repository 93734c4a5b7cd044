/*
 * quorfunctions.h - the library's 71 exported functions, one row each, with
 * the contract of each pair above it. quordll.h declares them from this list;
 * the build makes the Linux version script, the Windows export file and the
 * tests' list of names from it, and the Python package reads it as text, so
 * every row stays on one line in the form
 *
 *     QUOR_FUNCTION(Name, (parameters))
 *
 * with each parameter a type and a name ("void" for none), or in the form
 *
 *     QUOR_TYPE2_FUNCTION(Name, (parameters))
 *
 * for the operations that device type 1 lacks: on such an analyser they are
 * refused at once with ERR_NOT_SUPPORTED. An includer that does not define
 * QUOR_TYPE2_FUNCTION gets it as QUOR_FUNCTION. Every function returns an int
 * and takes one 32-bit slot per parameter on 32-bit Windows.
 *
 * "Device errors" below means what any device operation can end with besides
 * the codes of its own entry: ERR_NOT_CONNECTED (refused at once, except by
 * power-up and connect), ERR_QUEUE_FULL and ERR_NO_RESOURCES (refused at
 * once), ERR_THREAD_START (power-up and connect, which start the engine),
 * ERR_CANCELLED, ERR_EXCEPTION, ERR_READ_TIMEOUT, ERR_STATUS_CHECKSUM,
 * ERR_LINK_CLOSED, ERR_NO_ANSWER (a command packet that the analyser did not
 * acknowledge on either handshake line: it may or may not have acted on it),
 * or a positive system error number; ERR_NOT_SUPPORTED for the
 * QUOR_TYPE2_FUNCTION rows on device type 1.
 *
 * Use:
 *     #define QUOR_FUNCTION(name, parameters) int name parameters;
 *     #include "quorfunctions.h"
 *     #undef QUOR_FUNCTION
 */
#ifndef QUOR_FUNCTION
#error "define QUOR_FUNCTION(name, parameters) before including quorfunctions.h"
#endif
#ifndef QUOR_TYPE2_FUNCTION
#define QUOR_TYPE2_FUNCTION(name, parameters) QUOR_FUNCTION(name, parameters)
#define QUOR_TYPE2_FUNCTION_DEFAULTED
#endif

/* clang-format off: one row a line, as the readers expect */

/* Wakes the analyser on port 0..9 and detects its handshake mode; leaves the
 * link closed. If a link was open, it is closed first and the requests
 * queued behind this one end with ERR_CANCELLED.
 * Returns 0 when the analyser answered on CTS or DSR; ERR_NO_ANSWER when
 * neither line changed (nothing attached, or the analyser off): paced mode is
 * chosen all the same, so a connect may still be tried; ERR_PORT_RANGE,
 * ERR_NOT_SERIAL_PORT, ERR_NO_HANDSHAKE_LINES, or a device error. */
QUOR_FUNCTION(QuorPowerUp, (int port))
QUOR_FUNCTION(QuorAsyncPowerUp, (int* result, int port))

/* Opens the link on port 0..9 at baudRate and reads the analyser's status;
 * expectedType 0 accepts either device type, 1 or 2 only that one. If a
 * link was open, it is closed first and the requests queued behind this one
 * end with ERR_CANCELLED. The analyser runs at 115200 / n for n
 * 1..255, so baudRate is one of 115200, 57600, 38400, 28800, 23040, 19200,
 * ..., 9600, ..., 480; any other rate is ERR_BAUD_RANGE before anything is
 * sent. A rate above the port's maximum is lowered to the highest of these
 * that the port carries (ERR_BAUD_RANGE when there is none).
 * Returns 0, ERR_PORT_RANGE (checked first), ERR_BAUD_RANGE,
 * ERR_NOT_SERIAL_PORT, ERR_NO_HANDSHAKE_LINES, ERR_DEVICE_TYPE (the link is
 * closed again), or a device error. */
QUOR_FUNCTION(QuorConnect, (int port, int baudRate, int expectedType))
QUOR_FUNCTION(QuorAsyncConnect, (int* result, int port, int baudRate, int expectedType))

/* Closes the link. The command running when the disconnect is queued is
 * stopped at its next wait or read and ends with ERR_CANCELLED; the requests
 * queued behind the disconnect end with ERR_CANCELLED.
 * Returns 0 or ERR_NOT_CONNECTED. */
QUOR_FUNCTION(QuorDisconnect, (void))
QUOR_FUNCTION(QuorAsyncDisconnect, (int* result))

/* Getters of one status field. Each returns its value (never negative) or a
 * device error; a positive system error number cannot be told from a value.
 *   GetSerialNumber     0..65535
 *   GetBatteryType      0 or 1
 *   GetBatteryCondition 0 or 1
 *   GetBatteryCapacity  0..100 percent, 101 when no level is reported
 *   GetGroup            the current memory group 0..1023
 *   GetGain             the number of channels: 16384, 8192, ..., 128
 *   GetRealTime         the real time in milliseconds
 *   GetLiveTime         the live time in milliseconds
 *   GetThreshold        0..32767 */
QUOR_TYPE2_FUNCTION(QuorGetSerialNumber, (void))
QUOR_TYPE2_FUNCTION(QuorAsyncGetSerialNumber, (int* result))
QUOR_FUNCTION(QuorGetBatteryType, (void))
QUOR_FUNCTION(QuorAsyncGetBatteryType, (int* result))
QUOR_FUNCTION(QuorGetBatteryCondition, (void))
QUOR_FUNCTION(QuorAsyncGetBatteryCondition, (int* result))
QUOR_FUNCTION(QuorGetBatteryCapacity, (void))
QUOR_FUNCTION(QuorAsyncGetBatteryCapacity, (int* result))
QUOR_TYPE2_FUNCTION(QuorGetGroup, (void))
QUOR_TYPE2_FUNCTION(QuorAsyncGetGroup, (int* result))
QUOR_FUNCTION(QuorGetGain, (void))
QUOR_FUNCTION(QuorAsyncGetGain, (int* result))
QUOR_FUNCTION(QuorGetRealTime, (void))
QUOR_FUNCTION(QuorAsyncGetRealTime, (int* result))
QUOR_FUNCTION(QuorGetLiveTime, (void))
QUOR_FUNCTION(QuorAsyncGetLiveTime, (int* result))

/* Stores the status record's control byte at flags (QUOR_CONTROL_ bits).
 * Returns 0, ERR_NULL_POINTER, or a device error. */
QUOR_FUNCTION(QuorGetFlags, (unsigned char* flags))
QUOR_FUNCTION(QuorAsyncGetFlags, (int* result, unsigned char* flags))

/* Stores the 20-byte status record at status.
 * Returns 0, ERR_NULL_POINTER, or a device error. */
QUOR_FUNCTION(QuorGetStatus, (StatusRecord * status))
QUOR_FUNCTION(QuorAsyncGetStatus, (int* result, StatusRecord* status))

/* Stores channelCount 32-bit counts, from firstChannel on, into buffer, which
 * must hold channelCount of them. Only firstChannel is checked against the
 * current number of channels: a window past the end of the group is read as
 * the analyser's memory continues, that is from the next memory group (at
 * 1024 channels, QuorGetData(buffer, 1000, 100) returns 0 with slots 24..99
 * holding channels 0..75 of the next group). Ask for at most
 * channels - firstChannel to stay in the group.
 * Returns 0, ERR_NULL_POINTER, ERR_CHANNEL_RANGE (firstChannel negative or not
 * below the current number of channels, or channelCount below 1),
 * ERR_DATA_CHECKSUM, or a device error. */
QUOR_FUNCTION(QuorGetData, (unsigned int* buffer, int firstChannel, int channelCount))
QUOR_FUNCTION(QuorAsyncGetData, (int* result, unsigned int* buffer, int firstChannel, int channelCount))

/* Stores the analyser's clock as "MM/DD/CCYY HH:MM:SS" and a NUL (20 bytes)
 * at dateTime.
 * Returns 0, ERR_NULL_POINTER, or a device error. */
QUOR_TYPE2_FUNCTION(QuorGetDateAndTime, (char* dateTime))
QUOR_TYPE2_FUNCTION(QuorAsyncGetDateAndTime, (int* result, char* dateTime))

QUOR_TYPE2_FUNCTION(QuorGetThreshold, (void))
QUOR_TYPE2_FUNCTION(QuorAsyncGetThreshold, (int* result))

/* Settings and actions without arguments: peak mode, timer selection,
 * clearing the spectrum and the timers, stopping an acquisition.
 * Each returns 0 or a device error. */
QUOR_FUNCTION(QuorSetAbsolutePeakMode, (void))
QUOR_FUNCTION(QuorAsyncSetAbsolutePeakMode, (int* result))
QUOR_FUNCTION(QuorSetFirstPeakMode, (void))
QUOR_FUNCTION(QuorAsyncSetFirstPeakMode, (int* result))
QUOR_FUNCTION(QuorSelectRealTimer, (void))
QUOR_FUNCTION(QuorAsyncSelectRealTimer, (int* result))
QUOR_FUNCTION(QuorSelectLiveTimer, (void))
QUOR_FUNCTION(QuorAsyncSelectLiveTimer, (int* result))
QUOR_FUNCTION(QuorClearData, (void))
QUOR_FUNCTION(QuorAsyncClearData, (int* result))
QUOR_FUNCTION(QuorClearTime, (void))
QUOR_FUNCTION(QuorAsyncClearTime, (int* result))
QUOR_FUNCTION(QuorClearDataAndTime, (void))
QUOR_FUNCTION(QuorAsyncClearDataAndTime, (int* result))

/* Starts an acquisition; setClock non-zero first sets the analyser's clock
 * from the computer's local time (type 2; ignored on type 1).
 * Returns 0 or a device error. */
QUOR_FUNCTION(QuorStartAcquisition, (int setClock))
QUOR_FUNCTION(QuorAsyncStartAcquisition, (int* result, int setClock))

/* Stops an acquisition. Returns 0 or a device error. */
QUOR_FUNCTION(QuorStopAcquisition, (void))
QUOR_FUNCTION(QuorAsyncStopAcquisition, (int* result))

/* Selects memory group 0..128; it must also fit the memory at the current
 * gain. Returns 0, ERR_GROUP_RANGE, or a device error. */
QUOR_FUNCTION(QuorSetGroup, (int group))
QUOR_FUNCTION(QuorAsyncSetGroup, (int* result, int group))

/* Sets the number of channels: gain 129..16384, rounded up to a power of two,
 * at least 256. Returns 0, ERR_GAIN_RANGE, or a device error. */
QUOR_FUNCTION(QuorSetGain, (int gain))
QUOR_FUNCTION(QuorAsyncSetGain, (int* result, int gain))

/* Sets the analyser's clock from "HH:MM:SS"; the text is read
 * during the call and not kept.
 * Returns 0, ERR_NULL_POINTER, ERR_TIME_TEXT, or a device error. */
QUOR_TYPE2_FUNCTION(QuorSetTime, (const char* time))
QUOR_TYPE2_FUNCTION(QuorAsyncSetTime, (int* result, const char* time))

/* Sets the analyser's date from "MM/DD/CCYY", century 19 or 20;
 * the text is read during the call and not kept.
 * Returns 0, ERR_NULL_POINTER, ERR_DATE_TEXT, or a device error. */
QUOR_TYPE2_FUNCTION(QuorSetDate, (const char* date))
QUOR_TYPE2_FUNCTION(QuorAsyncSetDate, (int* result, const char* date))

/* Sends the low 16 bits of lockCode.
 * Returns 0 or a device error. */
QUOR_TYPE2_FUNCTION(QuorSetLock, (int lockCode))
QUOR_TYPE2_FUNCTION(QuorAsyncSetLock, (int* result, int lockCode))

/* Sets the battery type to bit 0 of batteryType; the other bits are ignored.
 * Returns 0 or a device error. */
QUOR_FUNCTION(QuorSetBatteryType, (int batteryType))
QUOR_FUNCTION(QuorAsyncSetBatteryType, (int* result, int batteryType))

/* Sets the preset acquisition time, 0..16777215 in the analyser's unit.
 * Returns 0, ERR_ACQ_TIME_RANGE, or a device error. */
QUOR_FUNCTION(QuorSetAcquisitionTime, (int acquisitionTime))
QUOR_FUNCTION(QuorAsyncSetAcquisitionTime, (int* result, int acquisitionTime))

/* Sets the threshold 0..32767 from the low 16 bits of the argument; the peak
 * mode is kept. Returns 0, ERR_THRESHOLD_RANGE (bit 15 set), or a device
 * error. */
QUOR_FUNCTION(QuorSetThreshold, (short threshold))
QUOR_FUNCTION(QuorAsyncSetThreshold, (int* result, short threshold))

/* Blocks until request requestId (negative: the oldest queued) has finished
 * and returns its result, which is also in its result slot.
 * Returns that result, or ERR_NO_SUCH_REQUEST when no such request is queued
 * or running. A request that has already finished is no longer known: the
 * wait returns ERR_NO_SUCH_REQUEST at once, and the result is in its slot. */
QUOR_FUNCTION(QuorWait, (int requestId))

/* Removes a queued request (negative: the oldest); its result becomes
 * ERR_CANCELLED. The running request cannot be cancelled.
 * Returns 0 or ERR_NO_SUCH_REQUEST. */
QUOR_FUNCTION(QuorCancel, (int requestId))

/* Sets the worker thread's priority: index 0 (idle, the default) .. 6 (time
 * critical). Returns 0 or ERR_PRIORITY (also for an index outside 0..6). */
QUOR_FUNCTION(QuorSetPriority, (int priority))

/* Stops the engine and closes the port: the running command is stopped at
 * its next wait or read (within some 50 ms) and ends with ERR_CANCELLED,
 * what is queued ends with ERR_CANCELLED, and a call that arrives while the
 * stop runs is refused with ERR_CANCELLED. The next power-up or connect
 * starts a new engine; no request of the old one runs there.
 * Returns 0 once the worker has ended, or ERR_TERMINATE_TIMEOUT when it has
 * not within 10 s (a command stuck in a system call): a later call reports
 * whether it has ended since, and the library stays loaded until the
 * process ends, so that no unload removes the code the worker runs. */
QUOR_FUNCTION(QuorTerminateCom, (void))

/* The device type found by the most recent connect that read the status: 0
 * before the first, then 1 or 2. Makes no request; while a connect runs it
 * may still return the previous type. Never fails. */
QUOR_FUNCTION(QuorGetDeviceType, (void))

/* clang-format on */

#ifdef QUOR_TYPE2_FUNCTION_DEFAULTED
#undef QUOR_TYPE2_FUNCTION
#undef QUOR_TYPE2_FUNCTION_DEFAULTED
#endif
