// Line rates in bits per second beyond the termios speed codes, through the
// kernel's termios2 (BOTHER), and the port's ioctl. Apart from
// port_linux.cpp: the kernel's termios2 definitions and the C library's
// <termios.h> cannot meet in one source file.
#pragma once

#include <cstdint>

namespace quor {

// Sets the port's input and output rate to `rate`: 0, or the system error
// number; EINVAL when the driver reports a rate more than 2 % away from it
// (the two ends of a line must agree within a few per cent).
int SetLineRate(int fd, std::uint32_t rate);

// The port's output rate in bits per second; 0 when it cannot be read.
std::uint32_t LineRate(int fd);

// An ioctl on the port, made again when a signal interrupts it: 0, or the
// system error number.
int PortIoctl(int fd, unsigned long request, void* argument);

}  // namespace quor
