/*
 * quorsimfunctions.h - the three functions that only the simulator library
 * exports, one row each in the form of quorfunctions.h, with their contracts.
 * quorsim.h declares them from this list; the build adds them to the
 * simulator library's export lists after those of quorfunctions.h.
 */
#ifndef QUOR_FUNCTION
#error "define QUOR_FUNCTION(name, parameters) before including quorsimfunctions.h"
#endif

/* clang-format off: one row a line, as the readers expect */

/* Attaches a new simulated analyser to port 0..9: the next connect or
 * power-up on that port talks to it instead of the serial device. options
 * is a comma-separated list of name=value settings (NULL or "" for the
 * defaults), for example "mode=paced,type=2,seed=7"; tools/README.md lists
 * them, faults included, and QUOR_SIM_OPTION_KEYS (quorsim.h) names their
 * keys. An analyser already attached to the port is replaced.
 * Returns 0, ERR_PORT_RANGE, ERR_SIM_OPTIONS, or ERR_EXCEPTION (no memory). */
QUOR_FUNCTION(QuorSimAttach, (int port, const char* options))

/* Detaches the simulated analyser from port 0..9 (nothing attached is not an
 * error): the next open of that port reaches the serial device again. A
 * link still open on a detached or replaced analyser finds it silent, as if
 * unplugged, until it is closed.
 * Returns 0 or ERR_PORT_RANGE. */
QUOR_FUNCTION(QuorSimDetach, (int port))

/* Writes the wire trace of every port, real or simulated, to the file at
 * path (created or truncated), one line per event:
 *
 *     <microseconds> <event> <value>
 *
 * microseconds: the library's clock since it was loaded, 3 decimals;
 * event: RTS, DTR (line set by the library, value 0 or 1), CTS, DSR (line
 * change seen by the library, value 0 or 1), TX (byte written, value 0xNN),
 * RX (byte received, value 0xNN), PURGE (receive buffer purged, value 0),
 * BAUD (line rate set, value in bits per second), LOWLAT (Linux, at the
 * set-up of a serial device: 1 the driver delivers received bytes at once,
 * 0 it has no such mode or refused it). Lines starting with # are
 * comments. path NULL stops the trace and closes the file.
 * Returns 0, or the system's error number when the file cannot be opened. */
QUOR_FUNCTION(QuorSimTrace, (const char* path))

/* clang-format on */
