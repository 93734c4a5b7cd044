/*
 * The modem lines and line settings of one pseudo-terminal, shared through a
 * mapped file between the preload library (inside the application's process,
 * 64-bit or 32-bit) and the simulator server that owns the master side.
 *
 * A pseudo-terminal has no RTS, DTR, CTS or DSR: the preload library keeps
 * them here instead. It appends every change of RTS and DTR, and every line
 * speed the application sets, to an event ring that the server replays to
 * the simulated analyser in order, so that no DTR clock edge is lost however
 * late the server looks. The server publishes CTS and DSR in `inputs`.
 *
 * The layout is the same for 32-bit and 64-bit code: 32-bit fields only.
 * Fields shared between processes are accessed with the __atomic builtins.
 */
#ifndef QUOR_TESTS_NATIVE_LINE_SHARE_H
#define QUOR_TESTS_NATIVE_LINE_SHARE_H

#include <stdint.h>

#define LINE_SHARE_MAGIC 0x4c494e45u /* "LINE" */
#define LINE_SHARE_ENV "QUOR_LINE_SHARE"
#define LINE_EVENT_SLOTS 16384u
#define LINE_SHADOW_VALID 0x80000000u /* set in parityShadow once it holds a value */

/* Event kinds in the ring. */
#define LINE_EVENT_OUTPUTS 1u /* value: TIOCM_RTS | TIOCM_DTR bits now set */
#define LINE_EVENT_BAUD 2u    /* value: the line speed in bits per second */

typedef struct LineEvent {
    uint32_t sequence; /* event index + 1 once the slot is filled (release) */
    uint32_t kind;
    uint32_t value;
    uint32_t reserved;
} LineEvent;

/* A termios as the application asked for it, speeds in bits per second. */
typedef struct RequestedSettings {
    uint32_t iflag;
    uint32_t oflag;
    uint32_t cflag;
    uint32_t lflag;
    uint32_t inputBaud;
    uint32_t outputBaud;
    uint8_t vmin;
    uint8_t vtime;
    uint8_t reserved[2];
} RequestedSettings;

typedef struct LineShare {
    uint32_t magic;      /* LINE_SHARE_MAGIC once the server has filled it */
    uint32_t size;       /* sizeof(LineShare) */
    uint32_t slaveMajor; /* device number of the terminal whose lines live here */
    uint32_t slaveMinor;
    uint32_t inputs;           /* TIOCM_CTS | TIOCM_DSR as the analyser drives them (server) */
    uint32_t outputs;          /* TIOCM_RTS | TIOCM_DTR as the application set them (preload) */
    uint32_t modemError;       /* non-zero: modem-line calls fail with this errno (tests) */
    uint32_t changeFailures;   /* this many more changes of changeLines fail with changeError (tests) */
    uint32_t changeLines;      /* TIOCM_RTS and/or TIOCM_DTR */
    uint32_t changeError;      /* the errno they fail with */
    uint32_t modemCalls;       /* TIOCMGET/BIS/BIC/SET calls on the terminal */
    uint32_t settingsCount;    /* tcsetattr calls on the terminal that took effect */
    uint32_t refusalsAccepted; /* of those, refused by glibc only for the parity bits */
    uint32_t parityShadow;     /* PARENB|PARODD|CMSPAR as last asked for (the pty drops them) */
    uint32_t eventHead;        /* index of the next event (preload) */
    uint32_t refusedBaud;      /* non-zero: setting this speed fails with EINVAL (tests) */
    RequestedSettings lastSettings;
    LineEvent events[LINE_EVENT_SLOTS];
} LineShare;

#endif
