/*
 * Test-only preload library: gives one pseudo-terminal the modem lines of an
 * RS-232 port, so that an unchanged application can drive RTS and DTR and
 * read CTS and DSR on it. Loaded with LD_PRELOAD into the process that opens
 * the terminal (a program using libquor.so, or Wine's 32-bit side for the
 * DLL); the lines live in the file named by QUOR_LINE_SHARE (line_share.h).
 *
 * Only the terminal whose device number the file gives is touched, and on it
 * only the four modem-line ioctls and the line settings:
 * - TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET work on the shared lines; a test
 *   can make them all fail, or only a number of changes of chosen lines.
 * - tcsetattr: a pty clears PARENB (space parity needs it) and some C
 *   libraries then report EINVAL although everything else took effect; that
 *   one refusal is accepted. Every setting that took effect is recorded for
 *   the test and its speed is passed to the simulator in order with the lines.
 * - tcgetattr reports the parity bits as last asked for, as a real port
 *   would, so that a read-modify-write of the settings keeps them.
 * - The kernel's termios2 calls (any rate in bits per second) are recorded
 *   and passed on like tcsetattr, and read back with the parity bits too.
 * - A speed the test marks as refused fails with EINVAL, as on a port
 *   that cannot run at it.
 * Every other call passes through untouched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "line_share.h"

#define PARITY_BITS ((uint32_t)(PARENB | PARODD | CMSPAR))
#define OUTPUT_LINES ((uint32_t)(TIOCM_RTS | TIOCM_DTR))
#define INPUT_LINES ((uint32_t)(TIOCM_CTS | TIOCM_DSR))

/* The kernel's struct termios2 (asm-generic layout, 32-bit and 64-bit
 * alike), which <termios.h> cannot be included beside. */
typedef struct KernelTermios2 {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
    uint32_t c_ispeed;
    uint32_t c_ospeed;
} KernelTermios2;
_Static_assert(sizeof(KernelTermios2) == 44, "the kernel's termios2");
#define GET_TERMIOS2 _IOR('T', 0x2A, KernelTermios2)
#define SET_TERMIOS2 _IOW('T', 0x2B, KernelTermios2)
#define SET_TERMIOS2_DRAIN _IOW('T', 0x2C, KernelTermios2)
#define SET_TERMIOS2_FLUSH _IOW('T', 0x2D, KernelTermios2)

typedef int (*IoctlCall)(int, unsigned long, ...);
typedef int (*SetAttrCall)(int, int, const struct termios*);
typedef int (*GetAttrCall)(int, struct termios*);

static LineShare* gShare;
static IoctlCall gIoctl;
static IoctlCall gIoctlTime64;
static SetAttrCall gSetAttr;
static GetAttrCall gGetAttr;

/* The next definitions in the lookup order; looked up again if a call comes
 * in before the constructor (another library's constructor). */
static void FindNextCalls(void) {
    if (gIoctl == NULL) gIoctl = (IoctlCall)dlsym(RTLD_NEXT, "ioctl");
    if (gIoctlTime64 == NULL) gIoctlTime64 = (IoctlCall)dlsym(RTLD_NEXT, "__ioctl_time64");
    if (gSetAttr == NULL) gSetAttr = (SetAttrCall)dlsym(RTLD_NEXT, "tcsetattr");
    if (gGetAttr == NULL) gGetAttr = (GetAttrCall)dlsym(RTLD_NEXT, "tcgetattr");
}

__attribute__((constructor)) static void MapShare(void) {
    FindNextCalls();
    const char* path = getenv(LINE_SHARE_ENV);
    if (path == NULL) return;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(NULL, sizeof(LineShare), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    LineShare* share = (LineShare*)map;
    if (share->magic != LINE_SHARE_MAGIC || share->size != sizeof(LineShare)) {
        munmap(map, sizeof(LineShare));
        return;
    }
    gShare = share;
}

static int IsSharedTerminal(int fd) {
    struct stat st;
    if (gShare == NULL || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return major(st.st_rdev) == gShare->slaveMajor && minor(st.st_rdev) == gShare->slaveMinor;
}

static void Publish(uint32_t kind, uint32_t value) {
    const uint32_t index = __atomic_fetch_add(&gShare->eventHead, 1, __ATOMIC_RELAXED);
    LineEvent* event = &gShare->events[index % LINE_EVENT_SLOTS];
    __atomic_store_n(&event->kind, kind, __ATOMIC_RELAXED);
    __atomic_store_n(&event->value, value, __ATOMIC_RELAXED);
    __atomic_store_n(&event->sequence, index + 1, __ATOMIC_RELEASE);
}

static uint32_t ChangeOutputs(unsigned long request, uint32_t lines) {
    uint32_t* outputs = &gShare->outputs;
    if (request == TIOCMBIS) return __atomic_or_fetch(outputs, lines, __ATOMIC_RELAXED);
    if (request == TIOCMBIC) return __atomic_and_fetch(outputs, ~lines, __ATOMIC_RELAXED);
    __atomic_store_n(outputs, lines, __ATOMIC_RELAXED);
    return lines;
}

/* Takes one of the failures the test asked for, if this change touches one
 * of the chosen lines (TIOCMSET touches both). */
static int TakeChangeFailure(unsigned long request, uint32_t lines) {
    const uint32_t touched = request == TIOCMSET ? OUTPUT_LINES : lines & OUTPUT_LINES;
    if ((touched & __atomic_load_n(&gShare->changeLines, __ATOMIC_RELAXED)) == 0) return 0;
    uint32_t left = __atomic_load_n(&gShare->changeFailures, __ATOMIC_RELAXED);
    while (left > 0) {
        if (__atomic_compare_exchange_n(&gShare->changeFailures, &left, left - 1, 0, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return (int)__atomic_load_n(&gShare->changeError, __ATOMIC_RELAXED);
        }
    }
    return 0;
}

static int ModemLines(unsigned long request, int* argument) {
    __atomic_fetch_add(&gShare->modemCalls, 1, __ATOMIC_RELAXED);
    const uint32_t error = __atomic_load_n(&gShare->modemError, __ATOMIC_RELAXED);
    if (error != 0) {
        errno = (int)error;
        return -1;
    }
    if (argument == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (request == TIOCMGET) {
        const uint32_t outputs = __atomic_load_n(&gShare->outputs, __ATOMIC_RELAXED) & OUTPUT_LINES;
        const uint32_t inputs = __atomic_load_n(&gShare->inputs, __ATOMIC_RELAXED) & INPUT_LINES;
        *argument = (int)(outputs | inputs);
        return 0;
    }
    const int failure = TakeChangeFailure(request, (uint32_t)*argument);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    const uint32_t now = ChangeOutputs(request, (uint32_t)*argument & OUTPUT_LINES);
    Publish(LINE_EVENT_OUTPUTS, now & OUTPUT_LINES);
    return 0;
}

static int IsModemRequest(unsigned long request) {
    return request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET;
}

static int IsTermios2Request(unsigned long request) {
    return request == GET_TERMIOS2 || request == SET_TERMIOS2 || request == SET_TERMIOS2_DRAIN ||
           request == SET_TERMIOS2_FLUSH;
}

static int Refused(uint32_t baud) {
    const uint32_t refused = __atomic_load_n(&gShare->refusedBaud, __ATOMIC_RELAXED);
    if (refused == 0 || refused != baud) return 0;
    errno = EINVAL;
    return 1;
}

static void RecordSettings(uint32_t iflag, uint32_t oflag, uint32_t cflag, uint32_t lflag, uint32_t inputBaud,
                           uint32_t outputBaud, uint8_t vmin, uint8_t vtime);

static void ApplyParityShadow(uint32_t* cflag) {
    const uint32_t shadow = __atomic_load_n(&gShare->parityShadow, __ATOMIC_RELAXED);
    if (shadow & LINE_SHADOW_VALID) *cflag = (*cflag & ~PARITY_BITS) | (shadow & PARITY_BITS);
}

static int Termios2(IoctlCall next, int fd, unsigned long request, KernelTermios2* settings) {
    if (settings != NULL && request != GET_TERMIOS2 && Refused(settings->c_ospeed)) return -1;
    const int result = next(fd, request, settings);
    if (result != 0 || settings == NULL) return result;
    if (request == GET_TERMIOS2) {
        ApplyParityShadow(&settings->c_cflag);
    } else {
        RecordSettings(settings->c_iflag, settings->c_oflag, settings->c_cflag, settings->c_lflag,
                       settings->c_ispeed, settings->c_ospeed, settings->c_cc[VMIN], settings->c_cc[VTIME]);
    }
    return 0;
}

static int Dispatch(IoctlCall next, int fd, unsigned long request, void* argument) {
    if (IsModemRequest(request) && IsSharedTerminal(fd)) return ModemLines(request, (int*)argument);
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (IsTermios2Request(request) && IsSharedTerminal(fd)) {
        return Termios2(next, fd, request, (KernelTermios2*)argument);
    }
    return next(fd, request, argument);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list list;
    va_start(list, request);
    void* argument = va_arg(list, void*);
    va_end(list);
    FindNextCalls();
    return Dispatch(gIoctl, fd, request, argument);
}

#if !defined(__LP64__)
/* 32-bit glibc sends ioctl of programs built with 64-bit time here. */
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list list;
    va_start(list, request);
    void* argument = va_arg(list, void*);
    va_end(list);
    FindNextCalls();
    return Dispatch(gIoctlTime64 != NULL ? gIoctlTime64 : gIoctl, fd, request, argument);
}
#endif

static uint32_t SpeedRate(speed_t code) {
    static const struct {
        speed_t code;
        uint32_t rate;
    } kRates[] = {
        {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
        {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
        {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
    };
    for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
        if (kRates[i].code == code) return kRates[i].rate;
    }
    return 0;
}

/* glibc versions that check the result refuse with EINVAL when the pty
 * cleared PARENB; anything else refused is a real refusal. */
static int RefusedOnlyForParity(int fd, const struct termios* asked) {
    struct termios now;
    if ((asked->c_cflag & PARENB) == 0 || gGetAttr == NULL || gGetAttr(fd, &now) != 0) return 0;
    return now.c_iflag == asked->c_iflag && now.c_oflag == asked->c_oflag && now.c_lflag == asked->c_lflag &&
           (now.c_cflag & ~PARITY_BITS) == (asked->c_cflag & ~PARITY_BITS) &&
           now.c_cc[VMIN] == asked->c_cc[VMIN] && now.c_cc[VTIME] == asked->c_cc[VTIME] &&
           cfgetospeed(&now) == cfgetospeed(asked);
}

static void RecordSettings(uint32_t iflag, uint32_t oflag, uint32_t cflag, uint32_t lflag, uint32_t inputBaud,
                           uint32_t outputBaud, uint8_t vmin, uint8_t vtime) {
    RequestedSettings* record = &gShare->lastSettings;
    record->iflag = iflag;
    record->oflag = oflag;
    record->cflag = cflag;
    record->lflag = lflag;
    record->inputBaud = inputBaud;
    record->outputBaud = outputBaud;
    record->vmin = vmin;
    record->vtime = vtime;
    __atomic_store_n(&gShare->parityShadow, (cflag & PARITY_BITS) | LINE_SHADOW_VALID, __ATOMIC_RELAXED);
    __atomic_fetch_add(&gShare->settingsCount, 1, __ATOMIC_RELAXED);
    Publish(LINE_EVENT_BAUD, outputBaud);
}

int tcsetattr(int fd, int action, const struct termios* asked) {
    FindNextCalls();
    if (gSetAttr == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (asked != NULL && IsSharedTerminal(fd) && Refused(SpeedRate(cfgetospeed(asked)))) return -1;
    const int result = gSetAttr(fd, action, asked);
    if (asked == NULL || !IsSharedTerminal(fd)) return result;
    if (result != 0) {
        const int error = errno;
        if (error != EINVAL || !RefusedOnlyForParity(fd, asked)) {
            errno = error;
            return result;
        }
        __atomic_fetch_add(&gShare->refusalsAccepted, 1, __ATOMIC_RELAXED);
    }
    RecordSettings((uint32_t)asked->c_iflag, (uint32_t)asked->c_oflag, (uint32_t)asked->c_cflag,
                   (uint32_t)asked->c_lflag, SpeedRate(cfgetispeed(asked)), SpeedRate(cfgetospeed(asked)),
                   asked->c_cc[VMIN], asked->c_cc[VTIME]);
    return 0;
}

int tcgetattr(int fd, struct termios* settings) {
    FindNextCalls();
    if (gGetAttr == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int result = gGetAttr(fd, settings);
    if (result != 0 || settings == NULL || !IsSharedTerminal(fd)) return result;
    uint32_t cflag = (uint32_t)settings->c_cflag;
    ApplyParityShadow(&cflag);
    settings->c_cflag = (tcflag_t)cflag;
    return result;
}
