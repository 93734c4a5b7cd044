// Serves a simulated analyser on the master side of a pseudo-terminal, so
// that a program using the shipped library talks to it through the kernel's
// tty layer as it would to a serial port.
//
//   sim_server --share FILE [--options "mode=block,type=2,..."]
//
// Creates FILE (line_share.h) for the preload library, prints
// "ready <slave path>" and then serves until "quit" or the end of its input.
// Bytes from the master go to the analyser, the analyser's bytes go back to
// the master, RTS, DTR and line speed changes are replayed from the shared
// event ring in order, and CTS and DSR are published there. The line loop
// spins while the link is busy, so the analyser answers line changes within
// microseconds, and naps briefly while it is quiet.
//
// Commands on standard input, one reply line each on standard output:
//   memory FIRST COUNT   the current group's counts from FIRST, in hex
//   fill FIRST COUNT     fills them with pseudo-random 32-bit counts
//   status               the 20 bytes of the next status reply, record order
//   clock                the 8 BCD clock bytes, record order
//   state                handshake mode, line rate, lock value, preset time
//   faults TEXT          replaces the injected faults (simulator options)
//   packets              the packets received since the last look, in hex
//   received             every byte taken from the terminal, in hex (the first 64 KiB)
//   stats                what the line loop has done, its longest turn, its turns over 200 us
//   quit
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/port.h"
#include "sim/sim.h"
#include "timing/micro_clock.h"

extern "C" {
#include "line_share.h"
}

namespace quor::native {
namespace {

constexpr int kSimPort = 0;  // the seam number the analyser hangs on, inside this process

struct Server {
    int master = -1;
    int slave = -1;  // held open so the terminal keeps its settings between the application's opens
    LineShare* share = nullptr;
    sim::Simulator* sim = nullptr;
    SerialPort* port = nullptr;
    std::uint32_t eventTail = 0;
    std::uint32_t outputs = 0;  // TIOCM_RTS | TIOCM_DTR as last given to the analyser
    std::uint32_t baud = 0;     // line rate as last given to the analyser
    std::atomic<bool> stop{false};
    // Figures for "stats", written by the loop, read by the command thread.
    std::atomic<std::uint32_t> eventsReplayed{0};
    std::atomic<std::uint32_t> eventsLost{0};
    std::atomic<std::uint32_t> bytesToAnalyser{0};
    std::atomic<std::uint32_t> bytesFromAnalyser{0};
    std::atomic<double> longestGapMicros{0};
    std::atomic<std::uint32_t> slowTurns{0};  // turns of the line loop that took over 200 us
    std::atomic<std::uint32_t> speed{0};      // the terminal's speed as the application last set it
    std::mutex receivedLock;
    std::vector<std::uint8_t> received;  // for "received"; bounded, the count goes on in bytesToAnalyser
};

constexpr std::size_t kReceivedKept = 65536;

std::uint32_t PtyRate(speed_t code) {
    constexpr struct {
        speed_t code;
        std::uint32_t rate;
    } kRates[] = {{B300, 300},   {B600, 600},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},
                  {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    for (const auto& entry : kRates) {
        if (entry.code == code) return entry.rate;
    }
    return 0;
}

bool OpenTerminal(Server& server, std::string* slaveName) {
    server.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (server.master < 0 || grantpt(server.master) != 0 || unlockpt(server.master) != 0) return false;
    const char* name = ptsname(server.master);
    if (name == nullptr) return false;
    *slaveName = name;
    server.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (server.slave < 0) return false;
    // Raw from the start: an echo would hand the analyser's bytes back to it.
    termios settings;
    if (tcgetattr(server.slave, &settings) != 0) return false;
    cfmakeraw(&settings);
    if (tcsetattr(server.slave, TCSANOW, &settings) != 0) return false;
    server.baud = PtyRate(cfgetospeed(&settings));
    server.speed.store(server.baud, std::memory_order_relaxed);
    return true;
}

bool CreateShare(Server& server, const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ftruncate(fd, sizeof(LineShare)) == 0;
    void* map =
        sized ? mmap(nullptr, sizeof(LineShare), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return false;
    server.share = static_cast<LineShare*>(map);
    struct stat st;
    if (fstat(server.slave, &st) != 0) return false;
    server.share->slaveMajor = major(st.st_rdev);
    server.share->slaveMinor = minor(st.st_rdev);
    server.share->size = sizeof(LineShare);
    __atomic_store_n(&server.share->magic, LINE_SHARE_MAGIC, __ATOMIC_RELEASE);
    return true;
}

bool StartAnalyser(Server& server, const std::string& options, std::string* error) {
    sim::SimConfig config;
    sim::SimFaults faults;
    if (!sim::ParseOptions(options, &config, &faults, error)) return false;
    server.sim = sim::CreateSimulator(config);
    sim::SetFaults(server.sim, faults);
    if (!sim::AttachSimulator(kSimPort, server.sim) || PortOpen(kSimPort, &server.port) != 0) {
        *error = "the simulator does not open";
        return false;
    }
    LineSettings settings{};
    settings.baudRate = server.baud;
    PortSetLineSettings(server.port, &settings);
    return true;
}

void ApplyOutputs(Server& server, std::uint32_t outputs) {
    const std::uint32_t changed = outputs ^ server.outputs;
    server.outputs = outputs;
    if (changed & TIOCM_RTS) PortSetRts(server.port, (outputs & TIOCM_RTS) != 0);
    if (changed & TIOCM_DTR) PortSetDtr(server.port, (outputs & TIOCM_DTR) != 0);
}

void ApplyBaud(Server& server, std::uint32_t baud) {
    if (baud == 0 || baud == server.baud) return;
    server.baud = baud;
    server.speed.store(baud, std::memory_order_relaxed);
    LineSettings settings{};
    settings.baudRate = baud;
    PortSetLineSettings(server.port, &settings);
}

// Replays the application's line changes in the order it made them.
// Returns whether there was any.
bool ReplayEvents(Server& server) {
    const std::uint32_t first = server.eventTail;
    for (;;) {
        LineEvent& event = server.share->events[server.eventTail % LINE_EVENT_SLOTS];
        const std::uint32_t sequence = __atomic_load_n(&event.sequence, __ATOMIC_ACQUIRE);
        const std::int32_t ahead = static_cast<std::int32_t>(sequence - (server.eventTail + 1));
        if (sequence == 0 || ahead < 0) return server.eventTail != first;
        if (ahead > 0) {  // the ring lapped us: those edges are gone
            server.eventsLost.fetch_add(static_cast<std::uint32_t>(ahead), std::memory_order_relaxed);
            server.eventTail = sequence - 1;
        }
        const std::uint32_t kind = __atomic_load_n(&event.kind, __ATOMIC_RELAXED);
        const std::uint32_t value = __atomic_load_n(&event.value, __ATOMIC_RELAXED);
        if (kind == LINE_EVENT_OUTPUTS) ApplyOutputs(server, value);
        if (kind == LINE_EVENT_BAUD) ApplyBaud(server, value);
        ++server.eventTail;
        server.eventsReplayed.fetch_add(1, std::memory_order_relaxed);
    }
}

// Returns whether CTS or DSR changed.
bool PublishInputs(Server& server) {
    std::uint32_t status = 0;
    if (PortGetModemStatus(server.port, &status) != 0) return false;
    const std::uint32_t inputs =
        ((status & kModemCts) ? TIOCM_CTS : 0) | ((status & kModemDsr) ? TIOCM_DSR : 0);
    return __atomic_exchange_n(&server.share->inputs, inputs, __ATOMIC_RELAXED) != inputs;
}

// Bytes the application wrote since the last look; the events are replayed
// before they are delivered, since a line change or a new speed that the
// application made before writing must reach the analyser first. Returns
// whether the application did anything.
bool DeliverBytes(Server& server) {
    std::uint8_t bytes[4096];
    const ssize_t got = read(server.master, bytes, sizeof bytes);
    const bool changed = ReplayEvents(server);
    for (ssize_t i = 0; i < got; ++i) PortWriteByte(server.port, bytes[i]);
    if (got > 0) {
        std::lock_guard<std::mutex> hold(server.receivedLock);
        const std::size_t kept =
            std::min(static_cast<std::size_t>(got), kReceivedKept - server.received.size());
        server.received.insert(server.received.end(), bytes, bytes + kept);
        server.bytesToAnalyser.fetch_add(static_cast<std::uint32_t>(got), std::memory_order_relaxed);
    }
    return changed || got > 0;
}

// The analyser's bytes, as they come due, into the terminal. A read of the
// simulator waits up to 10 ms for a first byte, so this runs on its own
// thread and the line loop never waits for it.
void ForwardReplies(Server& server) {
    std::uint8_t bytes[512];
    while (!server.stop.load(std::memory_order_relaxed)) {
        int got = 0;
        if (PortRead(server.port, bytes, sizeof bytes, &got) != 0 || got <= 0) continue;
        server.bytesFromAnalyser.fetch_add(static_cast<std::uint32_t>(got), std::memory_order_relaxed);
        for (int done = 0; done < got && !server.stop.load(std::memory_order_relaxed);) {
            const ssize_t written = write(server.master, bytes + done, static_cast<std::size_t>(got - done));
            if (written > 0) done += static_cast<int>(written);
            if (written <= 0) sched_yield();  // the terminal's queue is full until the application reads
        }
    }
}

// A spin without yielding: a yield hands the core to whatever else is queued
// on it for a whole time slice (milliseconds), which the analyser cannot
// afford; a plain spin is preempted fairly and woken threads still run.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// While the link is busy the loop spins; after a quiet millisecond it naps
// 20 us a turn, which leaves the core to the application's own spinning
// worker on a small machine and still answers within a hundred microseconds.
constexpr double kHotMicros = 1000;
constexpr timespec kNap{0, 20000};

void ServeLine(Server& server) {
    prctl(PR_SET_TIMERSLACK, 1UL);  // naps of 20 us, not the default 50 us more
    double last = ElapsedMicros();
    double lastActive = last;
    while (!server.stop.load(std::memory_order_relaxed)) {
        const bool delivered = DeliverBytes(server);
        const bool answered = PublishInputs(server);
        const double now = ElapsedMicros();
        if (now - last > server.longestGapMicros.load(std::memory_order_relaxed)) {
            server.longestGapMicros.store(now - last, std::memory_order_relaxed);
        }
        if (now - last > 200) server.slowTurns.fetch_add(1, std::memory_order_relaxed);
        last = now;
        if (delivered || answered) lastActive = now;
        if (now - lastActive < kHotMicros) {
            CpuRelax();
        } else {
            nanosleep(&kNap, nullptr);
        }
    }
}

std::string Hex(const std::uint8_t* bytes, int count, const char* separator = " ") {
    std::string text;
    char item[8];
    for (int i = 0; i < count; ++i) {
        std::snprintf(item, sizeof item, "%s%02x", separator, bytes[i]);
        text += item;
    }
    return text;
}

std::string MemoryReply(Server& server, std::istringstream& args) {
    int first = 0, count = 0;
    if (!(args >> first >> count) || first < 0 || count < 0) return "error memory FIRST COUNT";
    std::string text = "memory";
    char item[16];
    for (std::uint32_t word : sim::Memory(server.sim, first, count)) {
        std::snprintf(item, sizeof item, " %x", word);
        text += item;
    }
    return text;
}

// Counts with both halves busy, so that a read that mixed up or lost one of
// its two passes cannot match.
std::string FillReply(Server& server, std::istringstream& args) {
    int first = 0, count = 0;
    if (!(args >> first >> count) || first < 0 || count < 0) return "error fill FIRST COUNT";
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(count));
    std::uint32_t state = 0x2545F491u + static_cast<std::uint32_t>(first);
    for (std::uint32_t& value : counts) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        value = state;
    }
    sim::SetMemory(server.sim, first, counts);
    return "fill";
}

std::string PacketsReply(Server& server) {
    std::string text = "packets";
    for (const sim::SimPacket& packet : sim::ReceivedPackets(server.sim))
        text += " " + Hex(packet.bytes, 5, "");
    sim::ClearReceivedPackets(server.sim);
    return text;
}

std::string ReceivedReply(Server& server) {
    std::lock_guard<std::mutex> hold(server.receivedLock);
    return "received" + Hex(server.received.data(), static_cast<int>(server.received.size()));
}

std::string FaultsReply(Server& server, const std::string& options) {
    sim::SimConfig config;
    sim::SimFaults faults;
    std::string error;
    if (!sim::ParseOptions(options, &config, &faults, &error)) return "error " + error;
    sim::SetFaults(server.sim, faults);
    return "faults";
}

std::string StateReply(Server& server) {
    char text[160];
    std::snprintf(text, sizeof text, "state block=%d baud=%u lock=%u preset=%u acquiring=%d",
                  sim::BlockModeSelected(server.sim) ? 1 : 0, sim::LineBaud(server.sim),
                  sim::LockValue(server.sim), sim::PresetTime(server.sim),
                  sim::Acquiring(server.sim) ? 1 : 0);
    return text;
}

std::string StatsReply(Server& server) {
    char text[240];
    std::snprintf(text, sizeof text, "stats speed=%u events=%u lost=%u to=%u from=%u gap=%.0f slow=%u",
                  server.speed.load(), server.eventsReplayed.load(), server.eventsLost.load(),
                  server.bytesToAnalyser.load(), server.bytesFromAnalyser.load(),
                  server.longestGapMicros.load(), server.slowTurns.load());
    return text;
}

std::string Answer(Server& server, const std::string& line) {
    std::istringstream args(line);
    std::string command;
    args >> command;
    if (command == "memory") return MemoryReply(server, args);
    if (command == "fill") return FillReply(server, args);
    if (command == "status") {
        const StatusRecord record = sim::CurrentStatus(server.sim);
        return "status" + Hex(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);
    }
    if (command == "clock") {
        std::uint8_t clock[8];
        sim::ClockBytes(server.sim, clock);
        return "clock" + Hex(clock, 8);
    }
    if (command == "state") return StateReply(server);
    if (command == "faults") {
        std::string options;
        std::getline(args >> std::ws, options);
        return FaultsReply(server, options);
    }
    if (command == "stats") return StatsReply(server);
    if (command == "packets") return PacketsReply(server);
    if (command == "received") return ReceivedReply(server);
    return "error unknown command " + command;
}

void ReadCommands(Server& server) {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text == "quit") break;
        std::printf("%s\n", Answer(server, text).c_str());
        std::fflush(stdout);
    }
    server.stop.store(true, std::memory_order_relaxed);
}

int RunServer(int argc, char** argv) {
    const char* sharePath = nullptr;
    std::string options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--share") == 0) sharePath = argv[i + 1];
        if (std::strcmp(argv[i], "--options") == 0) options = argv[i + 1];
    }
    if (sharePath == nullptr) {
        std::fprintf(stderr, "usage: sim_server --share FILE [--options TEXT]\n");
        return 2;
    }
    Server server;
    std::string slaveName, error;
    if (!OpenTerminal(server, &slaveName) || !CreateShare(server, sharePath)) {
        std::fprintf(stderr, "sim_server: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    if (!StartAnalyser(server, options, &error)) {
        std::fprintf(stderr, "sim_server: %s\n", error.c_str());
        return 2;
    }
    std::printf("ready %s\n", slaveName.c_str());
    std::fflush(stdout);
    std::thread commands(ReadCommands, std::ref(server));
    std::thread replies(ForwardReplies, std::ref(server));
    ServeLine(server);
    commands.join();
    replies.join();
    PortClose(server.port);
    sim::DestroySimulator(server.sim);
    return 0;
}

}  // namespace
}  // namespace quor::native

int main(int argc, char** argv) { return quor::native::RunServer(argc, argv); }
