/*
 * Test-only stand-in for a C library that checks, after setting a terminal's
 * attributes, that the parity bits took, and reports EINVAL when they did not
 * (some glibc versions do so; a pseudo-terminal clears PARENB). Preloaded
 * behind modem_preload.c, so that the refusal it accepts really happens.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <termios.h>

typedef int (*SetAttrCall)(int, int, const struct termios*);
typedef int (*GetAttrCall)(int, struct termios*);

int tcsetattr(int fd, int action, const struct termios* asked) {
    const SetAttrCall set = (SetAttrCall)dlsym(RTLD_NEXT, "tcsetattr");
    const GetAttrCall get = (GetAttrCall)dlsym(RTLD_NEXT, "tcgetattr");
    if (set == NULL || get == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int result = set(fd, action, asked);
    struct termios now;
    if (result != 0 || asked == NULL || get(fd, &now) != 0) return result;
    if ((asked->c_cflag & PARENB) != (now.c_cflag & PARENB)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
