#include "platform/line_rate_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace quor {

int PortIoctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

int SetLineRate(int fd, std::uint32_t rate) {
    if (rate == 0) return EINVAL;  // a rate of 0 hangs the line up
    termios2 settings;
    int error = PortIoctl(fd, TCGETS2, &settings);
    if (error != 0) return error;
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
    if ((error = PortIoctl(fd, TCSETS2, &settings)) != 0) return error;
    // The driver writes back the rate it took, clamped to what it can do.
    if ((error = PortIoctl(fd, TCGETS2, &settings)) != 0) return error;
    const std::uint64_t off = settings.c_ospeed > rate ? settings.c_ospeed - rate : rate - settings.c_ospeed;
    return off * 50 > rate ? EINVAL : 0;
}

std::uint32_t LineRate(int fd) {
    termios2 settings;
    return PortIoctl(fd, TCGETS2, &settings) == 0 ? settings.c_ospeed : 0;
}

}  // namespace quor
