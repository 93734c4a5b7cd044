// The Linux serial layer on real file descriptors: a pseudo-terminal (a
// terminal without modem lines), /dev/null (not a terminal), a missing
// device. Port numbers are pointed at them through the name prefix, or
// through QUOR_PORT<N>.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "link/port.h"
#include "platform/port.h"
#include "platform/port_trace.h"
#include "quordll.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

// Runs the library's port calls against a fresh pseudo-terminal per test and judges them from
// outside: through the master side, the fixture's own slave descriptor and the process's
// descriptor count. PosixPort builds a temporary folder of links that stand for ports, and
// NativeTerminal adds an opened and configured port on top. OpenPort refuses a pseudo-terminal, so
// tests that need a working port go one layer down to PortOpen.
int OpenDescriptors() {
    int count = 0;
    // The count includes "." and ".." and the descriptor opendir itself holds, so it is too high
    // by a constant; only the difference between two calls means anything.
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// The pseudo-terminal hands bytes over asynchronously: wait until all are there.
bool WaitReadable(int fd, int count) {
    // FIONREAD leaves the bytes queued for the test's own read; after 1000 naps of 1 ms the wait
    // gives up.
    for (int i = 0; i < 1000; ++i) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= count) return true;
        usleep(1000);
    }
    return false;
}

// Loops because a read may return only part of the count. Each part has one second to arrive, so a
// lost byte fails the test instead of blocking it.
bool ReadAll(int fd, std::uint8_t* buffer, int count) {
    for (int got = 0; got < count;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) != 1) return false;
        const ssize_t n = read(fd, buffer + got, static_cast<size_t>(count - got));
        if (n <= 0) return false;
        got += static_cast<int>(n);
    }
    return true;
}

class PosixPort : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char pattern[] = "/tmp/quor-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        slaveName = name;
        Link("ttyS4", name);
        Link("ttyS5", "/dev/null");
        // The port number is appended to the prefix: 4 leads to the pseudo-terminal, 5 to
        // /dev/null, and 6 has no link, which makes it the missing device.
        SetNativePortNamePrefix((dir + "/ttyS").c_str());
    }
    void TearDown() override {
        ReleasePort();
        close(master);
        close(slave);
        // rmdir removes only an empty folder, so the links go first.
        for (const char* name : {"ttyS4", "ttyS5"}) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    void Link(const char* name, const char* target) {
        ASSERT_EQ(symlink(target, (dir + "/" + name).c_str()), 0);
    }
    std::string dir;
    std::string slaveName;
    int master = -1;
    int slave = -1;
};

TEST_F(PosixPort, OpenPortRefusesWhatIsNotAnRs232PortAndClosesItAgain) {
    const struct {
        int port;
        int result;
    } cases[] = {{4, ERR_NO_HANDSHAKE_LINES}, {5, ERR_NOT_SERIAL_PORT}, {6, ENOENT}};
    for (const auto& c : cases) {
        // Counted just before the call, so that an equal count afterwards shows the refused open
        // gave back its descriptor.
        const int before = OpenDescriptors();
        EXPECT_EQ(OpenPort(static_cast<std::uint16_t>(c.port)), c.result) << c.port;
        EXPECT_EQ(OpenDescriptors(), before) << c.port;
        EXPECT_EQ(gLink.portHandle.load(), nullptr);
    }
}

// QUOR_PORT<N> set for the life of one scope.
class PortVariable {
  public:
    PortVariable(int port, const std::string& value) : name_(QUOR_PORT_ENV + std::to_string(port)) {
        setenv(name_.c_str(), value.c_str(), 1);
    }
    // Removes the variable instead of restoring an earlier value, so two of these for the same
    // port must not be nested.
    ~PortVariable() { unsetenv(name_.c_str()); }

  private:
    std::string name_;
};

TEST_F(PosixPort, PortVariableNamesTheDeviceAtEachOpen) {
    char slaveName[128];
    ASSERT_EQ(ttyname_r(slave, slaveName, sizeof slaveName), 0);
    SerialPort* port = nullptr;
    EXPECT_EQ(PortOpen(7, &port), ENOENT) << "without the variable: the default name, which is missing";
    {
        PortVariable mapped(7, slaveName);
        ASSERT_EQ(PortOpen(7, &port), 0);
        ASSERT_EQ(PortWriteByte(port, 'm'), 0);
        PortClose(port);
        std::uint8_t out;
        // The fixture's slave descriptor keeps the terminal alive after PortClose, so the master
        // can still collect the byte.
        ASSERT_TRUE(ReadAll(master, &out, 1));
        EXPECT_EQ(out, 'm');
        EXPECT_EQ(OpenPort(7), ERR_NO_HANDSHAKE_LINES) << "the pseudo-terminal's own refusal";
    }
    EXPECT_EQ(PortOpen(7, &port), ENOENT) << "read again at the next open";
}

TEST_F(PosixPort, BadPortNamesAreRefusedWithNothingLeftOpen) {
    // Linux allows 255 bytes for a component and 4096 for a path, so 300 and 5000 characters
    // exceed one limit each way.
    const struct {
        const char* what;
        std::string name;
        int result;
    } cases[] = {
        {"missing path", dir + "/ttyUSB9", ENOENT},
        {"not a terminal", "/dev/null", ERR_NOT_SERIAL_PORT},
        {"directory", dir, EISDIR},
        {"component longer than the system allows", "/dev/" + std::string(300, 'x'), ENAMETOOLONG},
        {"path longer than the system allows", "/dev/" + std::string(5000, 'x'), ENAMETOOLONG},
        {"empty value", "", ENOENT},
    };
    for (const auto& c : cases) {
        // Lives for one turn of the loop, so the next case starts without this name.
        PortVariable mapped(2, c.name);
        const int before = OpenDescriptors();
        EXPECT_EQ(OpenPort(2), c.result) << c.what;
        EXPECT_EQ(OpenDescriptors(), before) << c.what;
        EXPECT_EQ(gLink.portHandle.load(), nullptr) << c.what;
    }
}

// The context is the vector handed to SetPortTraceHook; other trace events are dropped.
void RecordLowLatency(void* context, PortTraceEvent event, std::uint32_t value) {
    if (event == kTraceLowLatency) static_cast<std::vector<std::uint32_t>*>(context)->push_back(value);
}

// A pseudo-terminal has no low-latency mode to grant; the trace says so once
// per configured line, and the line works regardless.
TEST_F(PosixPort, TraceSaysWhenTheDriverRefusesLowLatency) {
    std::vector<std::uint32_t> reports;
    SetPortTraceHook(RecordLowLatency, &reports);
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(4, &port), 0);
    EXPECT_EQ(PortConfigureLine(port), 0);
    PortClose(port);
    // The hook holds the address of a local vector, so it must be taken out before the test
    // returns.
    SetPortTraceHook(nullptr, nullptr);
    // Comparing the whole vector checks both the value 0 and that it was reported exactly once.
    EXPECT_EQ(reports, std::vector<std::uint32_t>{0});
}

// Below the handshake check: what the layer does to a terminal it opens.
class NativeTerminal : public PosixPort {
  protected:
    void SetUp() override {
        PosixPort::SetUp();
        termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        // The rate and HUPCL are set before the library opens the terminal, so the tests can tell
        // that the rate survives configuration and that HUPCL is cleared.
        cfsetospeed(&t, B2400);
        cfsetispeed(&t, B2400);
        t.c_cflag |= HUPCL;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        ASSERT_EQ(PortOpen(4, &port), 0);
        ASSERT_EQ(PortSetReadTimeouts(port), 0);
        ASSERT_EQ(PortConfigureLine(port), 0);
    }
    void TearDown() override {
        // The port goes first, while the terminal and the links beneath it still exist.
        PortClose(port);
        PosixPort::TearDown();
    }
    SerialPort* port = nullptr;
};

TEST_F(NativeTerminal, LineIsRawEightBitsWithoutFlowControlAndKeepsItsRate) {
    PortProperties properties;
    ASSERT_EQ(PortGetProperties(port, &properties), 0);
    EXPECT_EQ(properties.serviceMask, kServiceSerial);
    EXPECT_EQ(properties.providerSubType, kSubTypeRs232);
    EXPECT_EQ(properties.providerCapabilities, 0u);  // no modem lines on a pseudo-terminal
    EXPECT_EQ(properties.maxRxQueue, 0u);
    LineSettings settings;
    ASSERT_EQ(PortGetLineSettings(port, &settings), 0);
    EXPECT_EQ(settings.baudRate, 2400u);
    termios t;
    // Settings belong to the terminal and not to a descriptor, so the fixture's slave shows what
    // the library set through its own.
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS | HUPCL | PARODD), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With both at 0 a read on the terminal returns at once, so the wait of about 10 ms in
    // PortRead does not come from termios.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
}

// Rates with a termios speed code and rates without one (most of the
// analyser's 115200 / n) are set and read back alike; a rate of 0, which
// would hang the line up, is refused.
TEST_F(NativeTerminal, RateChangesTakeAnyRateButZero) {
    // 28800, 480 and 23040 are 115200 divided by 4, 240 and 5, and have no termios code; 4800 and
    // 115200 have one.
    for (std::uint32_t rate : {4800u, 28800u, 480u, 115200u, 23040u}) {
        LineSettings settings;
        ASSERT_EQ(PortGetLineSettings(port, &settings), 0);
        settings.baudRate = rate;
        EXPECT_EQ(PortSetLineSettings(port, &settings), 0) << rate;
        // Cleared so that the comparison cannot pass on the value just set.
        settings.baudRate = 0;
        ASSERT_EQ(PortGetLineSettings(port, &settings), 0);
        EXPECT_EQ(settings.baudRate, rate);
    }
    LineSettings settings;
    ASSERT_EQ(PortGetLineSettings(port, &settings), 0);
    settings.baudRate = 0;
    EXPECT_EQ(PortSetLineSettings(port, &settings), EINVAL);
}

TEST_F(NativeTerminal, ReadReturnsWhatHasArrivedOrNothingAfterAboutTenMs) {
    std::uint8_t buffer[8];
    int got = -1;
    const double start = ElapsedMicros();
    EXPECT_EQ(PortRead(port, buffer, 8, &got), 0);
    const double took = ElapsedMicros() - start;
    EXPECT_EQ(got, 0);
    // The lower bound leaves 1 ms for timer tolerance, and the upper one, 250 ms, leaves room for
    // a loaded machine.
    EXPECT_GE(took, 9000);
    EXPECT_LT(took, 50000 * 5);

    ASSERT_EQ(write(master, "\x01\x02\xff", 3), 3);
    // Without this wait the first read could find fewer than three bytes, and the expected split
    // of two and then one would fail at random.
    ASSERT_TRUE(WaitReadable(slave, 3));
    EXPECT_EQ(PortRead(port, buffer, 2, &got), 0);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(PortRead(port, buffer + 2, 8, &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(buffer[2], 0xff);
}

TEST_F(NativeTerminal, WritesReachTheOtherSideAndPurgeDiscardsInput) {
    ASSERT_EQ(PortWriteByte(port, 0x17), 0);
    ASSERT_EQ(PortWriteByte(port, 0x0D), 0);  // no translation on a raw line
    std::uint8_t out[2];
    ASSERT_TRUE(ReadAll(master, out, 2));
    EXPECT_EQ(out[0], 0x17);
    EXPECT_EQ(out[1], 0x0D);

    ASSERT_EQ(write(master, "xyz", 3), 3);
    // The bytes must have arrived before the purge, or late ones would survive it and turn up in
    // the read below.
    ASSERT_TRUE(WaitReadable(slave, 3));
    PortPurgeReceive(port);
    std::uint8_t buffer[4];
    int got = -1;
    EXPECT_EQ(PortRead(port, buffer, 4, &got), 0);
    EXPECT_EQ(got, 0);
}

TEST_F(NativeTerminal, ModemStatusOfAPseudoTerminalIsTheSystemsRefusal) {
    std::uint32_t status = 0;
    const int error = PortGetModemStatus(port, &status);
    // Only the sign is checked, so the test does not depend on which errno the kernel chooses.
    EXPECT_GT(error, 0);
}

// Collects the written bytes themselves, in order, since a write event carries its byte as the
// value.
void CountWrites(void* context, PortTraceEvent event, std::uint32_t value) {
    if (event == kTraceWrite) static_cast<std::string*>(context)->push_back(static_cast<char>(value));
}

// The wire trace sits above the native table, so it serves real ports too.
TEST_F(PosixPort, TraceReportsBytesWrittenToARealTerminal) {
    std::string written;
    SetPortTraceHook(CountWrites, &written);
    SerialPort* port = nullptr;
    ASSERT_EQ(PortOpen(4, &port), 0);
    EXPECT_EQ(PortWriteByte(port, 'q'), 0);
    EXPECT_EQ(PortWriteByte(port, 'r'), 0);
    PortClose(port);
    SetPortTraceHook(nullptr, nullptr);
    EXPECT_EQ(written, "qr");
    std::uint8_t out[2];
    // The trace shows only what was reported; this confirms that two bytes also reached the
    // terminal.
    ASSERT_TRUE(ReadAll(master, out, 2));
}

// Whether a program without privileges can open the terminal now: a child
// that gives up root first, since root passes the exclusive mode.
int OpenAsAnotherProgram(const std::string& name) {
    const pid_t child = fork();
    if (child == 0) {
        // Exit code 3 keeps a failed change of user apart from a refused open.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // An exit status holds only 8 bits, so errno is reduced to a small code. _exit leaves out
        // the exit handlers and buffered output copied from the test process.
        _exit(fd >= 0 ? 0 : errno == EBUSY ? 1 : 2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    // EBUSY comes back as itself and other failures as negative numbers, so code 2 becomes -2 and
    // cannot be taken for an errno.
    return code == 0 ? 0 : code == 1 ? EBUSY : -code;
}

// Exclusive while the library holds the port, and let go when it closes it:
// the pseudo-terminal lives on with its other side, and so would the mode.
TEST_F(PosixPort, ClosedPortCanBeOpenedByOthersAgain) {
    // The child has given up root, so without these permissions its open would fail for a reason
    // unrelated to exclusive mode.
    ASSERT_EQ(fchmod(slave, 0666), 0);
    int exclusive = -1;
    // The link's own open, which refuses a terminal without modem lines.
    ASSERT_EQ(OpenPort(4), ERR_NO_HANDSHAKE_LINES);
    // The mode belongs to the terminal, so the slave descriptor opened earlier can query it even
    // while new opens are refused.
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(OpenAsAnotherProgram(slaveName), 0);
    // The second round shows that a port closed by the library can be opened and made exclusive
    // again.
    for (int round = 0; round < 2; ++round) {
        SerialPort* port = nullptr;
        ASSERT_EQ(PortOpen(4, &port), 0) << round;
        ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
        EXPECT_EQ(OpenAsAnotherProgram(slaveName), EBUSY) << "while open";
        PortClose(port);
        ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << round;
        EXPECT_EQ(OpenAsAnotherProgram(slaveName), 0) << round;
    }
}

}  // namespace
}  // namespace quor
