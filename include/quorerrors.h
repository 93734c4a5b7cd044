/*
 * quorerrors.h - a name and a message for every library error code.
 *
 * Keep this table and the codes in quordll.h (and quorsim.h) in step: add a
 * row here whenever a code is added there. It is read by C and C++ through
 * the macro below, and as text by the Python package, so every row stays on
 * one line in the form QUOR_ERROR(code, NAME, "message").
 *
 * Use:
 *     #define QUOR_ERROR(code, name, message) {code, #name, message},
 *     #include "quorerrors.h"
 *     #undef QUOR_ERROR
 */
#ifndef QUOR_ERROR
#error "define QUOR_ERROR(code, name, message) before including quorerrors.h"
#endif

QUOR_ERROR(-9, ERR_UNKNOWN_REQUEST, "the library met a request kind it does not know")
QUOR_ERROR(-10, ERR_NULL_POINTER, "a required pointer argument is missing")
QUOR_ERROR(-11, ERR_GROUP_RANGE, "the memory group is outside 0..128 or does not fit the memory at this gain")
QUOR_ERROR(-12, ERR_BAUD_RANGE, "the baud rate is not 115200 divided by a whole number 1..255 (480..115200)")
QUOR_ERROR(-13, ERR_GAIN_RANGE, "the gain is outside 129..16384 channels")
QUOR_ERROR(-15, ERR_ACQ_TIME_RANGE, "the acquisition time is outside 0..16777215")
QUOR_ERROR(-16, ERR_THREAD_START, "the library could not start its threads")
QUOR_ERROR(-17, ERR_NOT_CONNECTED, "no analyser is connected")
QUOR_ERROR(-18, ERR_PORT_RANGE, "the port number is outside 0..9")
QUOR_ERROR(-19, ERR_NOT_SERIAL_PORT, "the port is not an RS-232 serial port")
QUOR_ERROR(-20, ERR_NO_HANDSHAKE_LINES, "the port cannot work the RTS/CTS and DTR/DSR lines")
QUOR_ERROR(-21, ERR_NOT_SUPPORTED, "the analyser (device type 1) does not have this operation")
QUOR_ERROR(-22, ERR_DEVICE_TYPE, "the analyser is not of the device type asked for")
QUOR_ERROR(-23, ERR_DATA_CHECKSUM, "the spectrum data failed its checksum on every attempt")
QUOR_ERROR(-24, ERR_STATUS_CHECKSUM, "the status reply failed its checksum")
QUOR_ERROR(-26, ERR_LINK_CLOSED, "the link closed while waiting for the analyser")
QUOR_ERROR(-27, ERR_READ_TIMEOUT, "the analyser's reply did not arrive in time")
QUOR_ERROR(-29, ERR_NO_SUCH_REQUEST, "no queued or running request has that number")
QUOR_ERROR(-31, ERR_TERMINATE_TIMEOUT, "the library's worker did not stop within 10 seconds")
QUOR_ERROR(-32, ERR_TIME_TEXT, "the time is not of the form HH:MM:SS or is out of range")
QUOR_ERROR(-33, ERR_DATE_TEXT, "the date is not of the form MM/DD/CCYY or is out of range")
QUOR_ERROR(-34, ERR_THRESHOLD_RANGE, "the threshold is outside 0..32767")
QUOR_ERROR(-35, ERR_CANCELLED, "the request was cancelled, or stopped while it ran")
QUOR_ERROR(-36, ERR_EXCEPTION, "the operation failed inside the library")
QUOR_ERROR(-37, ERR_PRIORITY, "the worker's priority could not be set")
QUOR_ERROR(-38, ERR_CHANNEL_RANGE, "the first channel is not below the analyser's number of channels")
QUOR_ERROR(-39, ERR_QUEUE_FULL, "too many requests are already waiting; nothing was queued")
QUOR_ERROR(-40, ERR_NO_RESOURCES, "the library could not get memory or a wait object for the request")
QUOR_ERROR(-41, ERR_NO_ANSWER, "the analyser did not answer on its handshake lines")
QUOR_ERROR(-60, ERR_SIM_OPTIONS, "the simulator options are not understood")
