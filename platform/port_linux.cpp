// Serial ports on Linux, through termios and the modem-control ioctls.
//
// Port N is /dev/ttyS<N>, or the device QUOR_PORT<N> names (a USB adapter's
// /dev/ttyUSB0 or its /dev/serial/by-id/ link), so that no udev rule is
// needed to reach one.
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/line_rate_linux.h"
#include "platform/port_endpoint.h"

namespace quor {

static_assert(sizeof(termios) <= sizeof(LineSettings::native), "termios fits the settings record");

namespace {

int Fd(void* device) { return static_cast<int>(static_cast<NativeDevice*>(device)->handle); }

constexpr int kFirstByteWaitMs = 10;

char gNamePrefix[200] = "/dev/ttyS";

struct BaudCode {
    std::uint32_t rate;
    speed_t code;
};

constexpr BaudCode kBaudCodes[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

std::uint32_t RateOfCode(speed_t code) {
    for (const BaudCode& entry : kBaudCodes) {
        if (entry.code == code) return entry.rate;
    }
    return 0;
}

bool CodeOfRate(std::uint32_t rate, speed_t* code) {
    for (const BaudCode& entry : kBaudCodes) {
        if (entry.rate == rate) {
            *code = entry.code;
            return true;
        }
    }
    return false;
}

int ChangeLines(int fd, int lines, bool raised) {
    return PortIoctl(fd, raised ? TIOCMBIS : TIOCMBIC, &lines);
}

// Raw 8-bit line with a ninth bit always 0 (space parity), one stop bit,
// no flow control of any kind, modem lines ignored for reception, and no
// hang-up on close (that would raise and drop the analyser's lines).
void MakeRaw(termios* t) {
    t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t->c_oflag &= ~OPOST;
    t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~(CSIZE | PARODD | CSTOPB | CRTSCTS | HUPCL);
    t->c_cflag |= CS8 | PARENB | CMSPAR | CLOCAL | CREAD;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

// USB adapters hold received bytes for milliseconds unless asked not to
// (16 ms by default on the common ones). A driver without the mode refuses;
// the link works on, slower, and the trace says so.
void AskLowLatency(int fd) {
    serial_struct serial;
    bool granted = PortIoctl(fd, TIOCGSERIAL, &serial) == 0;
    if (granted && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        granted = PortIoctl(fd, TIOCSSERIAL, &serial) == 0;
    }
    ReportToTrace(kTraceLowLatency, granted ? 1 : 0);
}

int SetAttributes(int fd, const termios* t) {
    int result;
    do {
        result = tcsetattr(fd, TCSANOW, t);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

}  // namespace

void SetNativePortNamePrefix(const char* prefix) {
    std::snprintf(gNamePrefix, sizeof gNamePrefix, "%s", prefix != nullptr ? prefix : "/dev/ttyS");
}

namespace {

// What QUOR_PORT<number> names, else the prefix and the number.
int DeviceName(int number, char* name, std::size_t size) {
    const long length = ConfiguredPortName(number, name, size);
    if (length < 0) std::snprintf(name, size, "%s%d", gNamePrefix, number);
    return length >= static_cast<long>(size) ? ENAMETOOLONG : 0;
}

int TtyOpen(void* context) {
    auto* device = static_cast<NativeDevice*>(context);
    char name[PATH_MAX];
    if (const int error = DeviceName(device->number, name, sizeof name); error != 0) return error;
    // Non-blocking only for the open itself, which would otherwise wait for
    // carrier on a port without CLOCAL.
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    if (isatty(fd)) {
        // Opening raised RTS and DTR; the analyser must see them low. A
        // terminal without modem lines refuses, and the properties check
        // turns it away.
        ChangeLines(fd, TIOCM_RTS | TIOCM_DTR, false);
        const int error = PortIoctl(fd, TIOCEXCL, nullptr);
        if (error != 0) {
            close(fd);
            return error;
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    device->handle = fd;
    return 0;
}

// A terminal is taken for an RS-232 port; its handshake lines exist when the
// modem status can be read. There is no queue maximum to report.
int TtyGetProperties(void* device, PortProperties* properties) {
    *properties = PortProperties{};
    if (!isatty(Fd(device))) return 0;
    properties->serviceMask = kServiceSerial;
    properties->providerSubType = kSubTypeRs232;
    properties->maxBaud = 115200;
    int lines = 0;
    if (PortIoctl(Fd(device), TIOCMGET, &lines) == 0)
        properties->providerCapabilities = kCapDtrDsr | kCapRtsCts;
    return 0;
}

// The tty layer's queues cannot be sized from here.
int TtySetupQueues(void*, std::uint32_t, std::uint32_t) { return 0; }

// Reads never block in the driver (VMIN 0, VTIME 0); TtyRead waits
// for a first byte with poll, since VTIME counts tenths of seconds.
int TtySetReadTimeouts(void* device) {
    termios t;
    if (tcgetattr(Fd(device), &t) < 0) return errno;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return SetAttributes(Fd(device), &t);
}

int TtyConfigureLine(void* device) {
    termios t;
    if (tcgetattr(Fd(device), &t) < 0) return errno;
    MakeRaw(&t);
    const int error = SetAttributes(Fd(device), &t);
    if (error != 0) return error;
    // As at open: a terminal without modem lines refuses, and every later
    // change of a line reports its own failure.
    ChangeLines(Fd(device), TIOCM_RTS | TIOCM_DTR, false);
    AskLowLatency(Fd(device));
    return 0;
}

// A rate without a speed code of its own reads as BOTHER: its value is the
// kernel's.
int TtyGetLineSettings(void* device, LineSettings* settings) {
    termios t;
    if (tcgetattr(Fd(device), &t) < 0) return errno;
    *settings = LineSettings{};
    settings->baudRate = RateOfCode(cfgetospeed(&t));
    if (settings->baudRate == 0) settings->baudRate = LineRate(Fd(device));
    std::memcpy(settings->native, &t, sizeof t);
    return 0;
}

// The analyser runs at 115200 / n for any n, most of which have no speed
// code: those rates are set through termios2 once the rest of the settings
// is in place (the standard code set with them stands in for that moment,
// while the analyser is not talking).
int TtySetLineSettings(void* device, const LineSettings* settings) {
    if (settings->baudRate == 0) return EINVAL;  // a rate of 0 hangs the line up
    termios t;
    std::memcpy(&t, settings->native, sizeof t);
    speed_t code = B9600;
    const bool coded = CodeOfRate(settings->baudRate, &code);
    if (cfsetospeed(&t, code) < 0 || cfsetispeed(&t, code) < 0) return errno;
    const int error = SetAttributes(Fd(device), &t);
    if (error != 0 || coded) return error;
    return SetLineRate(Fd(device), settings->baudRate);
}

int TtyGetModemStatus(void* device, std::uint32_t* status) {
    int lines = 0;
    const int error = PortIoctl(Fd(device), TIOCMGET, &lines);
    if (error != 0) return error;
    *status = ((lines & TIOCM_CTS) ? kModemCts : 0) | ((lines & TIOCM_DSR) ? kModemDsr : 0) |
              ((lines & TIOCM_RI) ? 0x40u : 0) | ((lines & TIOCM_CD) ? 0x80u : 0);
    return 0;
}

int TtySetRts(void* device, bool raised) { return ChangeLines(Fd(device), TIOCM_RTS, raised); }

int TtySetDtr(void* device, bool raised) { return ChangeLines(Fd(device), TIOCM_DTR, raised); }

int TtyWriteByte(void* device, std::uint8_t byte) {
    for (;;) {
        const ssize_t written = write(Fd(device), &byte, 1);
        if (written == 1) return 0;
        if (written < 0 && errno != EINTR) return errno;
    }
}

// One read of what has arrived; -1 with errno on failure.
ssize_t ReadNow(int fd, std::uint8_t* buffer, int wanted) {
    ssize_t got;
    do {
        got = read(fd, buffer, static_cast<size_t>(wanted));
    } while (got < 0 && errno == EINTR);
    return got;
}

int TtyRead(void* device, std::uint8_t* buffer, int wanted, int* got) {
    *got = 0;
    if (wanted <= 0) return 0;
    ssize_t count = ReadNow(Fd(device), buffer, wanted);
    if (count == 0) {
        pollfd waiting{Fd(device), POLLIN, 0};
        const int ready = poll(&waiting, 1, kFirstByteWaitMs);
        if (ready < 0 && errno != EINTR) return errno;
        if (ready > 0) count = ReadNow(Fd(device), buffer, wanted);
    }
    if (count < 0) return errno;
    *got = static_cast<int>(count);
    return 0;
}

int TtyPurgeReceive(void* device) { return tcflush(Fd(device), TCIFLUSH) < 0 ? errno : 0; }

// The exclusive mode set at open outlives the descriptor on some drivers
// (the pseudo-terminal's among them): cleared first, or nobody but root
// could open the port after us.
void TtyClose(void* device) {
    const int fd = Fd(device);
    if (isatty(fd)) PortIoctl(fd, TIOCNXCL, nullptr);
    close(fd);
}

}  // namespace

const PortEndpoint kNativePortEndpoint = {
    .context = nullptr,
    .open = TtyOpen,
    .close = TtyClose,
    .getProperties = TtyGetProperties,
    .setupQueues = TtySetupQueues,
    .setReadTimeouts = TtySetReadTimeouts,
    .configureLine = TtyConfigureLine,
    .getLineSettings = TtyGetLineSettings,
    .setLineSettings = TtySetLineSettings,
    .getModemStatus = TtyGetModemStatus,
    .setRts = TtySetRts,
    .setDtr = TtySetDtr,
    .writeByte = TtyWriteByte,
    .read = TtyRead,
    .purgeReceive = TtyPurgeReceive,
};

}  // namespace quor
