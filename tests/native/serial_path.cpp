// End to end through a real serial path. The simulated analyser is served on
// a pseudo-terminal by sim_server; the application (line_client) reaches it
// through the shipped libquor.so and the kernel's termios layer, or through
// QUORDLL.dll and Wine's serial layer. The modem lines travel through the
// preload library (modem_preload.c), everything else through the tty.
//
// Linux: libquor.so opens /dev/ttyS<N> as always; in a private mount
// namespace the pseudo-terminal is bound over that name, so the machine is
// left as it was; or QUOR_PORT<N> names the pseudo-terminal itself, with no
// bind at all. Windows: the Wine prefix's dosdevices/comN points at it, for
// a port number, or for COM12 that QUOR_PORT<N> names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quordll.h"

extern "C" {
#include "line_share.h"
}

extern char** environ;

namespace quor::native {
namespace {

namespace fs = std::filesystem;

constexpr int kReplyTimeoutMs = 120000;  // generous: a power-up alone takes 4 s
constexpr int kChannels = 1024;

// A child process with a pipe on each of its standard input and output.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
};

// How to start a child. With bindSource set, the child first enters a
// private mount namespace in which bindSource appears at bindTarget.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // added to (or replacing in) the driver's environment
    std::string bindSource;
    std::string bindTarget;
    std::string directory;
};

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item(*entry);
        const std::string key = item.substr(0, item.find('='));
        bool replaced = false;
        for (const std::string& added : extra) replaced |= added.compare(0, key.size() + 1, key + "=") == 0;
        if (!replaced) merged.push_back(item);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& items) {
    std::vector<char*> pointers;
    for (std::string& item : items) pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the child between fork and exec: system calls only. Returns the
// errno of the step that failed, or 0.
int EnterPrivateBind(const char* source, const char* target) {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (mount(source, target, nullptr, MS_BIND, nullptr) != 0) return errno;
    return 0;
}

bool Spawn(const Launch& launch, Child* child) {
    std::vector<std::string> argv = launch.argv;
    std::vector<std::string> env = MergedEnvironment(launch.env);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(env);
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        if (!launch.bindSource.empty()) {
            const int error = EnterPrivateBind(launch.bindSource.c_str(), launch.bindTarget.c_str());
            if (error != 0) _exit(100);
        }
        if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(101);
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    child->pid = pid;
    child->input = toChild[1];
    child->output = fromChild[0];
    return true;
}

bool ReadChildLine(Child& child, int timeoutMs, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t end = child.buffered.find('\n');
        if (end != std::string::npos) {
            *line = child.buffered.substr(0, end);
            child.buffered.erase(0, end + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{child.output, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        char bytes[65536];
        const ssize_t got = read(child.output, bytes, sizeof bytes);
        if (got <= 0) return false;
        child.buffered.append(bytes, static_cast<std::size_t>(got));
    }
}

// Sends one command and returns the answer line, or "" on a silent child.
std::string Ask(Child& child, const std::string& command) {
    const std::string text = command + "\n";
    if (write(child.input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    std::string line;
    if (!ReadChildLine(child, kReplyTimeoutMs, &line)) return "";
    return line;
}

// Ends a child by closing its input; one that does not end is killed.
int Finish(Child& child) {
    if (child.pid < 0) return -1;
    close(child.input);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) break;
        usleep(100000);
        if (i == 299) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
        }
    }
    close(child.output);
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// An application answer "= RESULT ...": the result, or a marker value when
// the line is no answer at all.
constexpr int kNoAnswer = -1000000;

int Result(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[0] != "=") return kNoAnswer;
    return std::atoi(words[1].c_str());
}

int CallClient(Child& client, const std::string& command) { return Result(Words(Ask(client, command))); }

std::vector<std::uint32_t> HexWords(const std::vector<std::string>& words, std::size_t from) {
    std::vector<std::uint32_t> values;
    for (std::size_t i = from; i < words.size(); ++i) {
        values.push_back(static_cast<std::uint32_t>(std::stoul(words[i], nullptr, 16)));
    }
    return values;
}

// The first /dev/ttyS<N> that exists: a bind mount needs a node to cover.
int LinuxPortNumber() {
    struct stat st;
    for (int port = 0; port <= 9; ++port) {
        const std::string name = "/dev/ttyS" + std::to_string(port);
        if (stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return port;
    }
    return -1;
}

// Wine points comN at /dev/ttyS(N-1) when that exists, whatever the prefix
// says, and never opens com0.
int WinePortNumber() {
    struct stat st;
    for (int port = 9; port >= 1; --port) {
        const std::string name = "/dev/ttyS" + std::to_string(port - 1);
        if (stat(name.c_str(), &st) != 0) return port;
    }
    return -1;
}

// A COM number from 10 on that Wine leaves to the prefix (see above).
int WineHighComNumber() {
    struct stat st;
    for (int number = 12; number < 64; ++number) {
        const std::string name = "/dev/ttyS" + std::to_string(number - 1);
        if (stat(name.c_str(), &st) != 0) return number;
    }
    return -1;
}

// Whether this process may bind a terminal over a device name in a private
// mount namespace (root with CAP_SYS_ADMIN, unshare allowed); why not if not.
bool CanBindPrivately(const std::string& source, const std::string& target, std::string* why) {
    int channel[2];
    if (pipe(channel) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        const int error = EnterPrivateBind(source.c_str(), target.c_str());
        if (write(channel[1], &error, sizeof error) < 0) _exit(1);
        _exit(0);
    }
    close(channel[1]);
    int error = ECHILD;
    if (read(channel[0], &error, sizeof error) != sizeof error) error = ECHILD;
    close(channel[0]);
    waitpid(pid, nullptr, 0);
    if (error != 0) *why = std::strerror(error);
    return error == 0;
}

// One serial path under test: the server, its shared lines, the application.
struct Rig {
    std::string directory;
    Child server;
    std::string slave;
    LineShare* share = nullptr;
    Child client;
    int port = -1;
};

bool MakeDirectory(Rig& rig) {
    char pattern[] = "/tmp/quor-serial-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    rig.directory = pattern;
    return true;
}

bool MapRigShare(Rig& rig) {
    const int fd = open((rig.directory + "/lines").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    void* map = mmap(nullptr, sizeof(LineShare), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    rig.share = static_cast<LineShare*>(map);
    return true;
}

bool StartServer(Rig& rig, const std::string& options) {
    Launch launch;
    launch.argv = {QUOR_SIM_SERVER, "--share", rig.directory + "/lines", "--options", options};
    if (!Spawn(launch, &rig.server)) return false;
    std::string line;
    if (!ReadChildLine(rig.server, 20000, &line)) return false;
    const std::vector<std::string> words = Words(line);
    if (words.size() != 2 || words[0] != "ready") return false;
    rig.slave = words[1];
    return MapRigShare(rig);
}

void StopRig(Rig& rig) {
    if (rig.client.pid >= 0) Finish(rig.client);
    if (rig.server.pid >= 0) Finish(rig.server);
    if (rig.share != nullptr) munmap(rig.share, sizeof(LineShare));
    rig.share = nullptr;
    std::error_code ignored;
    if (!rig.directory.empty()) fs::remove_all(rig.directory, ignored);
}

std::vector<std::string> ServerWords(Rig& rig, const std::string& command) {
    return Words(Ask(rig.server, command));
}

// The analyser's record against the one the application read: everything but
// the checksum and the timers, which may tick between the two looks.
void ExpectStatusMatches(Rig& rig) {
    const std::vector<std::string> read = Words(Ask(rig.client, "status"));
    ASSERT_EQ(Result(read), 0) << "status read";
    const std::vector<std::uint32_t> got = HexWords(read, 2);
    const std::vector<std::uint32_t> held = HexWords(ServerWords(rig, "status"), 1);
    ASSERT_EQ(got.size(), 20u);
    ASSERT_EQ(held.size(), 20u);
    for (std::size_t i : {1u, 2u, 3u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u}) {
        EXPECT_EQ(got[i], held[i]) << "status record byte " << i;
    }
}

void ExpectThresholdTakes(Rig& rig, int threshold) {
    ASSERT_EQ(CallClient(rig.client, "set Threshold " + std::to_string(threshold)), 0);
    EXPECT_EQ(CallClient(rig.client, "get Threshold"), threshold);
    const std::vector<std::uint32_t> held = HexWords(ServerWords(rig, "status"), 1);
    ASSERT_EQ(held.size(), 20u);
    EXPECT_EQ(((held[3] << 8) | held[2]) & 0x7fff, static_cast<std::uint32_t>(threshold));
}

void ExpectClockTakes(Rig& rig) {
    ASSERT_EQ(CallClient(rig.client, "settime 23:58:30"), 0);
    ASSERT_EQ(CallClient(rig.client, "setdate 12/31/2026"), 0);
    const std::vector<std::string> read = Words(Ask(rig.client, "datetime"));
    ASSERT_EQ(Result(read), 0);
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[2], "12/31/2026");
    EXPECT_EQ(read[3].substr(0, 6), "23:58:") << read[3];
    const std::vector<std::uint32_t> clock = HexWords(ServerWords(rig, "clock"), 1);
    ASSERT_EQ(clock.size(), 8u);
    EXPECT_EQ(clock[0], 0x20u);  // century
    EXPECT_EQ(clock[1], 0x26u);
    EXPECT_EQ(clock[2], 0x12u);
    EXPECT_EQ(clock[3], 0x31u);
    EXPECT_EQ(clock[5], 0x23u);
}

// Fills the analyser's memory, reads 1024 channels and compares them word for
// word with it; returns the time the read took, in milliseconds.
double ExpectSpectrumMatches(Rig& rig) {
    EXPECT_EQ(Ask(rig.server, "fill 0 " + std::to_string(kChannels)), "fill");
    Ask(rig.server, "packets");
    const std::vector<std::string> read = Words(Ask(rig.client, "data 0 " + std::to_string(kChannels)));
    const std::vector<std::string> received = Words(Ask(rig.server, "packets"));
    const std::size_t packets = received.empty() ? 0 : received.size() - 1;
    std::printf("[ read ] %zu packets for the read (4 without a repeated attempt)\n", packets);
    EXPECT_EQ(Result(read), 0) << "spectrum read";
    if (read.size() != 3 + static_cast<std::size_t>(kChannels)) {
        ADD_FAILURE() << "spectrum answer has " << read.size() << " words";
        return 0;
    }
    const std::vector<std::uint32_t> got = HexWords(read, 3);
    const std::vector<std::uint32_t> held =
        HexWords(ServerWords(rig, "memory 0 " + std::to_string(kChannels)), 1);
    EXPECT_EQ(got.size(), held.size());
    int differences = 0;
    for (std::size_t i = 0; i < got.size() && i < held.size(); ++i) {
        if (got[i] != held[i] && ++differences <= 5) {
            ADD_FAILURE() << "channel " << i << ": read " << got[i] << ", analyser holds " << held[i];
        }
    }
    EXPECT_EQ(differences, 0);
    return std::atof(read[2].c_str()) / 1000.0;
}

std::string StatValue(const std::vector<std::string>& stats, const std::string& key) {
    for (const std::string& word : stats) {
        if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
    }
    return "";
}

// What the library asked of the terminal, as a real port would have taken it.
void ExpectLineSettings(const LineShare& share, std::uint32_t baud) {
    const RequestedSettings& asked = share.lastSettings;
    EXPECT_GT(share.settingsCount, 0u);
    EXPECT_EQ(asked.cflag & CSIZE, static_cast<std::uint32_t>(CS8));
    EXPECT_EQ(asked.cflag & (PARENB | CMSPAR | PARODD), static_cast<std::uint32_t>(PARENB | CMSPAR))
        << "space parity: a ninth bit that is always 0";
    EXPECT_EQ(asked.cflag & (CSTOPB | CRTSCTS), 0u) << "one stop bit, no hardware flow control";
    EXPECT_NE(asked.cflag & CREAD, 0u);
    EXPECT_EQ(asked.iflag & (IXON | IXOFF | ISTRIP | ICRNL | INLCR | IGNCR), 0u)
        << "binary input, no XON/XOFF";
    EXPECT_EQ(asked.lflag & (ICANON | ECHO | ISIG), 0u) << "no line discipline processing";
    EXPECT_EQ(asked.outputBaud, baud);
}

struct Figures {
    double millis9600 = 0;
    double millis115200 = 0;
};

// The session every path runs: power-up, connect at 9600 and 115200, and at
// each rate a status read, a setting, the clock and a spectrum read.
Figures RunSession(Rig& rig, bool blockMode) {
    Figures figures;
    const std::string port = std::to_string(rig.port);
    const int powerUp = CallClient(rig.client, "powerup " + port);
    if (powerUp != 0) {
        ADD_FAILURE() << "power-up: " << powerUp;
        return figures;
    }
    for (int baud : {9600, 115200}) {
        SCOPED_TRACE("at " + std::to_string(baud) + " baud");
        const int connect = CallClient(rig.client, "connect " + port + " " + std::to_string(baud) + " 0");
        if (connect != 0) {
            ADD_FAILURE() << "connect: " << connect;
            return figures;
        }
        const std::vector<std::string> state = ServerWords(rig, "state");
        EXPECT_EQ(StatValue(state, "baud"), std::to_string(baud)) << "the rate the baud packet told";
        EXPECT_EQ(StatValue(ServerWords(rig, "stats"), "speed"), std::to_string(baud))
            << "the terminal's speed";
        EXPECT_EQ(StatValue(state, "block"), blockMode ? "1" : "0");
        EXPECT_EQ(CallClient(rig.client, "get DeviceType"), 2);
        ExpectStatusMatches(rig);
        ExpectThresholdTakes(rig, baud == 9600 ? 321 : 77);
        EXPECT_EQ(CallClient(rig.client, "set Gain " + std::to_string(kChannels)), 0);
        EXPECT_EQ(CallClient(rig.client, "get Gain"), kChannels);
        ExpectClockTakes(rig);
        const double millis = ExpectSpectrumMatches(rig);
        (baud == 9600 ? figures.millis9600 : figures.millis115200) = millis;
        ExpectLineSettings(*rig.share, static_cast<std::uint32_t>(baud));
    }
    return figures;
}

void ExpectNothingLost(Rig& rig) {
    const std::vector<std::string> stats = ServerWords(rig, "stats");
    EXPECT_EQ(StatValue(stats, "lost"), "0") << "line changes the analyser never saw";
    std::printf("[ serving ] %s\n", Ask(rig.server, "stats").c_str());
}

void ReportFigures(const char* path, bool blockMode, const Figures& figures) {
    const char* mode = blockMode ? "block" : "paced";
    std::printf("[ figure ] %s %s: %d channels in %.1f ms at 9600 baud, %.1f ms at 115200 baud\n", path, mode,
                kChannels, figures.millis9600, figures.millis115200);
    ::testing::Test::RecordProperty("millis_9600", std::to_string(figures.millis9600));
    ::testing::Test::RecordProperty("millis_115200", std::to_string(figures.millis115200));
}

std::string ModeOptions(bool blockMode) { return blockMode ? "mode=block" : "mode=paced"; }

// ---- Linux: libquor.so on /dev/ttyS<N> ----

class LinuxSerialPath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        rig_.port = LinuxPortNumber();
        if (rig_.port < 0) GTEST_SKIP() << "no /dev/ttyS<N> node to bind the pseudo-terminal over";
        ASSERT_TRUE(MakeDirectory(rig_));
        ASSERT_TRUE(StartServer(rig_, ModeOptions(GetParam()))) << "sim_server did not start";
        std::string why;
        target_ = "/dev/ttyS" + std::to_string(rig_.port);
        if (!CanBindPrivately(rig_.slave, target_, &why)) {
            GTEST_SKIP() << "cannot bind a pseudo-terminal over " << target_
                         << " in a private mount namespace (needs root and unshare): " << why;
        }
    }

    // The application, with the modem lines preloaded (and whatever else
    // `preload` adds behind them).
    void StartClient(const std::string& preload) {
        Launch launch;
        launch.argv = {QUOR_LINE_CLIENT};
        launch.env = {"LD_PRELOAD=" + preload, std::string(LINE_SHARE_ENV) + "=" + rig_.directory + "/lines",
                      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
        launch.bindSource = rig_.slave;
        launch.bindTarget = target_;
        ASSERT_TRUE(Spawn(launch, &rig_.client));
    }
    // Then powered up and connected at 115200.
    void StartConnected(const std::string& preload) {
        ASSERT_NO_FATAL_FAILURE(StartClient(preload));
        const std::string port = std::to_string(rig_.port);
        ASSERT_EQ(CallClient(rig_.client, "powerup " + port), 0);
        ASSERT_EQ(CallClient(rig_.client, "connect " + port + " 115200 0"), 0);
    }
    void TearDown() override { StopRig(rig_); }

    Rig rig_;
    std::string target_;
};

TEST_P(LinuxSerialPath, SessionMatchesTheAnalyser) {
    StartClient(QUOR_PRELOAD_64);
    const Figures figures = RunSession(rig_, GetParam());
    ExpectNothingLost(rig_);
    ReportFigures("libquor.so", GetParam(), figures);
    EXPECT_EQ(CallClient(rig_.client, "disconnect"), 0);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

// A modem-status read that fails in the driver reaches the caller as its
// errno, and the link works again once the port does.
TEST_P(LinuxSerialPath, FailedModemStatusIsReportedAsItsErrno) {
    ASSERT_NO_FATAL_FAILURE(StartConnected(QUOR_PRELOAD_64));
    __atomic_store_n(&rig_.share->modemError, static_cast<std::uint32_t>(EIO), __ATOMIC_RELAXED);
    EXPECT_EQ(CallClient(rig_.client, "get Gain"), EIO);
    __atomic_store_n(&rig_.share->modemError, 0u, __ATOMIC_RELAXED);
    EXPECT_GT(CallClient(rig_.client, "get Gain"), 0);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

// An RTS change that fails in the driver fails its exchange with the errno
// at once, where the analyser's answer would otherwise have been waited for
// and missed; the next exchange works.
TEST_P(LinuxSerialPath, FailedRtsChangeIsReportedAsItsErrno) {
    ASSERT_NO_FATAL_FAILURE(StartConnected(QUOR_PRELOAD_64));
    __atomic_store_n(&rig_.share->changeLines, static_cast<std::uint32_t>(TIOCM_RTS), __ATOMIC_RELAXED);
    __atomic_store_n(&rig_.share->changeError, static_cast<std::uint32_t>(EIO), __ATOMIC_RELAXED);
    __atomic_store_n(&rig_.share->changeFailures, 1u, __ATOMIC_RELAXED);
    EXPECT_EQ(CallClient(rig_.client, "get Gain"), EIO);
    EXPECT_EQ(__atomic_load_n(&rig_.share->changeFailures, __ATOMIC_RELAXED), 0u);
    EXPECT_GT(CallClient(rig_.client, "get Gain"), 0);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

// Where the C library reports a pty's dropped parity bit as EINVAL, the line
// setup still goes through, and the library asked for space parity.
TEST_P(LinuxSerialPath, ParityRefusalOfThePtyIsAccepted) {
    ASSERT_NO_FATAL_FAILURE(StartConnected(std::string(QUOR_PRELOAD_64) + ":" + QUOR_PARITY_REFUSAL));
    EXPECT_GT(CallClient(rig_.client, "get Gain"), 0);
    EXPECT_GT(rig_.share->refusalsAccepted, 0u);
    ExpectLineSettings(*rig_.share, 115200);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinuxSerialPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Block" : "Paced";
                         });

// ---- Linux: libquor.so on the device QUOR_PORT<N> names ----

constexpr int kMappedPort = 3;

// The application with the port number mapped to the pseudo-terminal, and
// whatever else extra adds to its environment.
bool StartMappedClient(Rig& rig, const std::vector<std::string>& extra) {
    Launch launch;
    launch.argv = {QUOR_LINE_CLIENT};
    launch.env = {std::string("LD_PRELOAD=") + QUOR_PRELOAD_64,
                  std::string(LINE_SHARE_ENV) + "=" + rig.directory + "/lines",
                  std::string(QUOR_PORT_ENV) + std::to_string(kMappedPort) + "=" + rig.slave,
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
    launch.env.insert(launch.env.end(), extra.begin(), extra.end());
    rig.port = kMappedPort;
    return Spawn(launch, &rig.client);
}

class MappedSerialPath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDirectory(rig_));
        ASSERT_TRUE(StartServer(rig_, ModeOptions(GetParam()))) << "sim_server did not start";
    }
    void TearDown() override { StopRig(rig_); }
    Rig rig_;
};

// The rates the analyser runs at, 115200 / n for n = 1..255 dividing 115200,
// most of which have no termios speed code. In paced mode, without a
// power-up: the terminal is what is under test.
class LinkRates : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDirectory(rig_));
        ASSERT_TRUE(StartServer(rig_, ModeOptions(false))) << "sim_server did not start";
        ASSERT_TRUE(StartMappedClient(rig_, {}));
    }
    void TearDown() override { StopRig(rig_); }
    int Connect(int baud) {
        return CallClient(rig_.client,
                          "connect " + std::to_string(rig_.port) + " " + std::to_string(baud) + " 0");
    }
    std::string AnalyserRate() { return StatValue(ServerWords(rig_, "state"), "baud"); }
    Rig rig_;
};

// The terminal runs at every rate, and the analyser answers at it (the
// connect reads its status twice there).
TEST_F(LinkRates, EveryRateTheAnalyserRunsAtConnects) {
    for (int n = 1; n <= 255; ++n) {
        if (115200 % n != 0) continue;
        const int baud = 115200 / n;
        SCOPED_TRACE("at " + std::to_string(baud) + " baud");
        ASSERT_EQ(Connect(baud), 0);
        EXPECT_EQ(AnalyserRate(), std::to_string(baud));
        EXPECT_EQ(StatValue(ServerWords(rig_, "stats"), "speed"), std::to_string(baud))
            << "the terminal's speed";
        ExpectLineSettings(*rig_.share, static_cast<std::uint32_t>(baud));
    }
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

// A rate the port cannot run at is refused before the baud packet: the
// analyser goes on at the rate it had, and a later connect finds it there.
TEST_F(LinkRates, RateThePortRefusesLeavesTheAnalyserAsItWas) {
    ASSERT_EQ(Connect(115200), 0);
    Ask(rig_.server, "packets");
    __atomic_store_n(&rig_.share->refusedBaud, 28800u, __ATOMIC_RELAXED);
    EXPECT_EQ(Connect(28800), EINVAL);
    EXPECT_EQ(Ask(rig_.server, "packets"), "packets") << "no packet reached the analyser";
    EXPECT_EQ(AnalyserRate(), "115200");
    __atomic_store_n(&rig_.share->refusedBaud, 0u, __ATOMIC_RELAXED);
    EXPECT_EQ(Connect(28800), 0);
    EXPECT_EQ(AnalyserRate(), "28800");
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

TEST_P(MappedSerialPath, SessionMatchesTheAnalyser) {
    ASSERT_TRUE(StartMappedClient(rig_, {}));
    const Figures figures = RunSession(rig_, GetParam());
    ExpectNothingLost(rig_);
    ReportFigures("libquor.so, QUOR_PORT3", GetParam(), figures);
    EXPECT_EQ(CallClient(rig_.client, "disconnect"), 0);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

struct TraceCounts {
    bool header = false;
    std::vector<std::uint32_t> written;
    int received = 0;
    int dtrChanges = 0, rtsChanges = 0, ctsChanges = 0, dsrChanges = 0;
    std::vector<std::string> bauds;
    std::vector<std::string> lowLatency;
    bool timesRise = true;
};

TraceCounts ReadTrace(const std::string& path) {
    TraceCounts counts;
    std::ifstream file(path);
    double last = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("# quor wire trace", 0) == 0) counts.header = true;
        const std::vector<std::string> words = Words(line);
        if (words.size() != 3 || words[0][0] == '#') continue;
        const double at = std::atof(words[0].c_str());
        counts.timesRise &= at >= last;
        last = at;
        const std::string& event = words[1];
        if (event == "TX")
            counts.written.push_back(static_cast<std::uint32_t>(std::stoul(words[2], nullptr, 16)));
        if (event == "RX") ++counts.received;
        if (event == "DTR") ++counts.dtrChanges;
        if (event == "RTS") ++counts.rtsChanges;
        if (event == "CTS") ++counts.ctsChanges;
        if (event == "DSR") ++counts.dsrChanges;
        if (event == "BAUD") counts.bauds.push_back(words[2]);
        if (event == "LOWLAT") counts.lowLatency.push_back(words[2]);
    }
    return counts;
}

// The shipped library writes the wire trace that QUOR_TRACE names: every
// byte the analyser received, what it answered, the line changes, the rates.
TEST_P(MappedSerialPath, TraceHoldsTheSessionsBytesAndLineChanges) {
    const std::string trace = rig_.directory + "/wire.trace";
    ASSERT_TRUE(StartMappedClient(rig_, {std::string(QUOR_TRACE_ENV) + "=" + trace}));
    const std::string port = std::to_string(rig_.port);
    ASSERT_EQ(CallClient(rig_.client, "powerup " + port), 0);
    ASSERT_EQ(CallClient(rig_.client, "connect " + port + " 115200 0"), 0);
    ExpectStatusMatches(rig_);
    EXPECT_EQ(CallClient(rig_.client, "disconnect"), 0);  // closing the port flushes the trace

    const TraceCounts counts = ReadTrace(trace);
    // The analyser's side once the port is closed (an idle paced link sends
    // keep-alives until then), and once its line loop has taken from the
    // terminal as many bytes as the trace holds, or has had ample time to.
    std::vector<std::uint32_t> arrived;
    for (int i = 0; i < 100; ++i) {
        arrived = HexWords(ServerWords(rig_, "received"), 1);
        if (arrived.size() >= counts.written.size()) break;
        usleep(100000);
    }
    const std::vector<std::string> packets = ServerWords(rig_, "packets");
    const std::string received = StatValue(ServerWords(rig_, "stats"), "to");
    const std::string sent = StatValue(ServerWords(rig_, "stats"), "from");
    EXPECT_TRUE(counts.header);
    EXPECT_TRUE(counts.timesRise);
    EXPECT_EQ(std::to_string(counts.written.size()), received) << "every byte the analyser received";
    EXPECT_EQ(counts.written, arrived) << "byte for byte, in order";
    ASSERT_GE(packets.size(), 2u);
    std::string lastWritten;
    for (std::size_t i = counts.written.size() >= 5 ? counts.written.size() - 5 : 0;
         i < counts.written.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", counts.written[i]);
        lastWritten += hex;
    }
    std::string lastPacket = packets.back();
    for (char& c : lastPacket) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lastWritten, lastPacket) << "the last packet, byte for byte";
    EXPECT_GE(counts.received, 3 * 20) << "the status replies of the connect and the read";
    EXPECT_LE(counts.received, std::atoi(sent.c_str())) << "no more than the analyser sent";
    EXPECT_GE(counts.dtrChanges, 199 * 2) << "the power-up's pulse train";
    EXPECT_GT(counts.rtsChanges, 0);
    EXPECT_GT(GetParam() ? counts.ctsChanges : counts.dsrChanges, 0) << "the analyser's answers";
    EXPECT_EQ(counts.bauds, (std::vector<std::string>{"115200", "4800", "115200"}))
        << "the link rate tried before the baud packet, the packet's rate, the link rate";
    EXPECT_EQ(counts.lowLatency, (std::vector<std::string>{"0", "0"})) << "a pty has no low-latency mode";
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

// A trace that cannot be opened, or whose writes fail, leaves the session
// as it would be without one.
TEST_P(MappedSerialPath, UnwritableTraceLeavesTheSessionWorking) {
    for (const std::string& path : {rig_.directory + "/no-such-dir/wire.trace", std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(StartMappedClient(rig_, {std::string(QUOR_TRACE_ENV) + "=" + path}));
        const std::string port = std::to_string(rig_.port);
        ASSERT_EQ(CallClient(rig_.client, "powerup " + port), 0);
        ASSERT_EQ(CallClient(rig_.client, "connect " + port + " 115200 0"), 0);
        ExpectStatusMatches(rig_);
        ExpectSpectrumMatches(rig_);
        EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
        EXPECT_EQ(Finish(rig_.client), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MappedSerialPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Block" : "Paced";
                         });

// quorctl --device puts the pseudo-terminal behind a port number itself.
TEST_P(MappedSerialPath, QuorctlReachesTheDeviceItIsGiven) {
    Launch launch;
    launch.argv = {QUORCTL_PATH, "--device", rig_.slave, "--power-up", "--json", "status"};
    launch.env = {std::string("LD_PRELOAD=") + QUOR_PRELOAD_64,
                  std::string(LINE_SHARE_ENV) + "=" + rig_.directory + "/lines",
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
    ASSERT_TRUE(Spawn(launch, &rig_.client));
    std::string line;
    ASSERT_TRUE(ReadChildLine(rig_.client, kReplyTimeoutMs, &line));
    EXPECT_NE(line.find("\"command\":\"status\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"serial_number\":4711"), std::string::npos) << line;
    EXPECT_EQ(Finish(rig_.client), 0);
    EXPECT_EQ(StatValue(ServerWords(rig_, "state"), "block"), GetParam() ? "1" : "0");
}

// ---- Windows: QUORDLL.dll under Wine on comN ----

bool FileExists(const std::string& path) {
    std::error_code ignored;
    return !path.empty() && fs::exists(path, ignored);
}

// Where the 32-bit cross build put QUORDLL.dll and line_client.exe: named
// each time (tests/run-all.sh does), so that no DLL left from an older build
// is tested by chance.
std::string WindowsBin() {
    const char* chosen = std::getenv("QUOR_WIN32_BIN");
    return chosen != nullptr ? chosen : "";
}

class WineSerialPath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (WindowsBin().empty()) {
            GTEST_SKIP()
                << "QUOR_WIN32_BIN does not name the 32-bit cross build's bin/ (tests/run-all.sh does)";
        }
        dll_ = WindowsBin() + "/QUORDLL.dll";
        exe_ = WindowsBin() + "/line_client.exe";
        if (!FileExists(QUOR_WINE) || !FileExists(QUOR_PRELOAD_32)) {
            GTEST_SKIP() << "needs wine and the 32-bit preload library (gcc -m32)";
        }
        if (!FileExists(dll_) || !FileExists(exe_)) {
            GTEST_SKIP() << "no " << dll_ << " and " << exe_ << " yet: build the 32-bit cross build first";
        }
        rig_.port = WinePortNumber();
        if (rig_.port < 0) GTEST_SKIP() << "no com port number is free of a /dev/ttyS device";
        std::string device = "com" + std::to_string(rig_.port);
        if (MapsThroughVariable()) {
            const int high = WineHighComNumber();
            ASSERT_GE(high, 10) << "no COM number above 9 is free of a /dev/ttyS device";
            device = "com" + std::to_string(high);
        }
        ASSERT_TRUE(MakeDirectory(rig_));
        ASSERT_TRUE(StartServer(rig_, ModeOptions(GetParam()))) << "sim_server did not start";
        ASSERT_TRUE(PreparePrefix(device));
        Launch launch;
        launch.argv = {QUOR_WINE, rig_.directory + "/line_client.exe"};
        launch.env = WineEnvironment();
        if (MapsThroughVariable()) {
            // Upper case, as users write it; the prefix's link is lower case.
            std::string upper = device;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            launch.env.push_back(std::string(QUOR_PORT_ENV) + std::to_string(rig_.port) + "=" + upper);
        }
        // $LIB: the loader picks the 32-bit or 64-bit build for each of Wine's processes.
        launch.env.push_back(std::string("LD_PRELOAD=") + QUOR_PRELOAD_ROOT + "/$LIB/libquor_modem.so");
        launch.env.push_back(std::string(LINE_SHARE_ENV) + "=" + rig_.directory + "/lines");
        launch.directory = rig_.directory;
        ASSERT_TRUE(Spawn(launch, &rig_.client));
    }

    // The application first, then this prefix's wineserver, then the rest.
    void TearDown() override {
        if (rig_.client.pid >= 0) Finish(rig_.client);
        if (!prefix_.empty()) RunWine({QUOR_WINESERVER, "-k"});
        StopRig(rig_);
    }

    std::vector<std::string> WineEnvironment() const {
        return {"WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY="};
    }

    // Runs a Wine tool to its end, without the preload library.
    bool RunWine(const std::vector<std::string>& argv) {
        Launch launch;
        launch.argv = argv;
        launch.env = WineEnvironment();
        Child child;
        if (!Spawn(launch, &child)) return false;
        return Finish(child) == 0;
    }

    // Whether the port number reaches the pseudo-terminal through QUOR_PORT<N>
    // naming a COM port above 9, rather than as comN.
    virtual bool MapsThroughVariable() const { return false; }

    bool PreparePrefix(const std::string& name) {
        prefix_ = rig_.directory + "/prefix";
        if (!RunWine({QUOR_WINE, "wineboot", "-i"})) return false;
        const fs::path device = fs::path(prefix_) / "dosdevices" / name;
        std::error_code error;
        fs::remove(device, error);
        fs::create_symlink(rig_.slave, device, error);
        if (error) return false;
        fs::copy_file(dll_, rig_.directory + "/QUORDLL.dll", error);
        if (!error) fs::copy_file(exe_, rig_.directory + "/line_client.exe", error);
        return !error;
    }

    Rig rig_;
    std::string prefix_;
    std::string dll_;
    std::string exe_;
};

TEST_P(WineSerialPath, SessionMatchesTheAnalyser) {
    const Figures figures = RunSession(rig_, GetParam());
    ExpectNothingLost(rig_);
    ReportFigures("QUORDLL.dll", GetParam(), figures);
    EXPECT_EQ(CallClient(rig_.client, "disconnect"), 0);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

// An analyser that stops answering ends a status read with the reception
// time-out through Wine's timed reads, and the link works again after it.
TEST_P(WineSerialPath, SilentAnalyserTimesOutAndRecovers) {
    const std::string port = std::to_string(rig_.port);
    ASSERT_EQ(CallClient(rig_.client, "powerup " + port), 0);
    ASSERT_EQ(CallClient(rig_.client, "connect " + port + " 115200 0"), 0);
    ASSERT_EQ(Ask(rig_.server, "faults silent=1"), "faults");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallClient(rig_.client, "get Gain"), ERR_READ_TIMEOUT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30.0) << "a reply that never comes must end with the deadline";
    ASSERT_EQ(Ask(rig_.server, "faults"), "faults");
    EXPECT_GT(CallClient(rig_.client, "get Gain"), 0);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, WineSerialPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Block" : "Paced";
                         });

// COM10 and above reach a port only through the device namespace; the
// library opens the one QUOR_PORT<N> names that way.
class WineMappedSerialPath : public WineSerialPath {
  protected:
    bool MapsThroughVariable() const override { return true; }
};

TEST_P(WineMappedSerialPath, SessionOnComAboveNineMatchesTheAnalyser) {
    const Figures figures = RunSession(rig_, GetParam());
    ExpectNothingLost(rig_);
    ReportFigures("QUORDLL.dll, QUOR_PORTn=COM1x", GetParam(), figures);
    EXPECT_EQ(CallClient(rig_.client, "terminate"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, WineMappedSerialPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Block" : "Paced";
                         });

}  // namespace
}  // namespace quor::native
