// The simulator as a port endpoint: the calls the port layer makes on an
// attached port number. Each one brings the analyser up to now first.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/port_endpoint.h"
#include "sim/model.h"

namespace quor::sim {
namespace {

#ifdef _WIN32
constexpr int kPortBusy = 5;   // ERROR_ACCESS_DENIED, as for a port another program holds
constexpr int kBadValue = 87;  // ERROR_INVALID_PARAMETER
constexpr int kNoDevice = 2;   // ERROR_FILE_NOT_FOUND
#else
constexpr int kPortBusy = EBUSY;
constexpr int kBadValue = EINVAL;
constexpr int kNoDevice = ENODEV;
#endif
constexpr double kReadWaitMicros = 10000;  // a read waits this long for a first byte

Simulator& SimulatorOf(void* context) { return *static_cast<Simulator*>(context); }

// --- A USB adapter between the port and the analyser (usbTurnMicros,
// usbReportMicros; both 0 for a port on the computer's own bus) ----------

// When the adapter hands a byte that arrived at `at` to the computer: in
// the first status packet from then on.
double DeliveredAt(const Simulator& s, double at) {
    const double period = s.config.usbReportMicros;
    return period > 0 ? std::ceil(at / period) * period : at;
}

// The modem status as the adapter's last packet reported it: the changes
// made since then are undone.
std::uint32_t ReportedModemStatus(Simulator& s) {
    bool cts = s.cts, dsr = s.dsr;
    const double period = s.config.usbReportMicros;
    if (period > 0) {
        const double lastPacket = std::floor(s.now / period) * period;
        while (!s.unreported.empty() && s.unreported.front().at <= lastPacket) s.unreported.pop_front();
        for (const LineChange& change : s.unreported) (change.line == 'C' ? cts : dsr) ^= true;
    }
    return (cts ? kModemCts : 0) | (dsr ? kModemDsr : 0);
}

void SleepMicros(double micros) {
    if (micros > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(micros));
}

// An output line change: through a USB adapter it is a control transfer,
// which moves the line halfway through and returns when acknowledged.
void ChangeOutput(void* context, void (*change)(Simulator&, bool), bool raised) {
    Simulator& s = SimulatorOf(context);
    double turn;
    {
        auto lock = Enter(s);
        turn = s.config.usbTurnMicros;
        if (turn <= 0) {
            change(s, raised);
            return;
        }
    }
    SleepMicros(turn / 2);
    {
        auto lock = Enter(s);
        change(s, raised);
    }
    SleepMicros(turn / 2);
}

// The port layer may still hold the endpoint of a simulator destroyed since
// it was attached: that one is gone, like an unplugged device.
int SimOpen(void* context) {
    std::lock_guard<std::mutex> registry(RegistryMutex());
    if (!IsLive(static_cast<Simulator*>(context))) return kNoDevice;
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    if (s.portOpen) return kPortBusy;
    s.portOpen = true;
    s.toLibrary.clear();
    LibrarySetsRts(s, false);
    LibrarySetsDtr(s, false);
    return 0;
}

// Closing a port drops its outputs; what it had received is gone.
void SimClose(void* context) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    LibrarySetsRts(s, false);
    LibrarySetsDtr(s, false);
    s.portOpen = false;
    s.toLibrary.clear();
    const bool orphaned = s.orphaned;
    lock.unlock();
    if (orphaned) FreeOrphan(&s);
}

int SimGetProperties(void* context, PortProperties* properties) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    *properties = s.config.properties;
    return 0;
}

// Only the rate is modelled; the rest of the settings reads as zeros.
int SimGetLineSettings(void* context, LineSettings* settings) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    *settings = LineSettings{};
    settings->baudRate = s.portBaud;
    return 0;
}

int SimSetLineSettings(void* context, const LineSettings* settings) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    if (settings->baudRate == 0) return kBadValue;
    s.portBaud = settings->baudRate;
    RecordTraceEntry(s, s.now, 'B', s.portBaud);
    return 0;
}

int SimGetModemStatus(void* context, std::uint32_t* status) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    if (s.faults.failModemStatus) return s.faults.systemError;
    *status = ReportedModemStatus(s);
    return 0;
}

int SimSetRts(void* context, bool raised) {
    ChangeOutput(context, LibrarySetsRts, raised);
    return 0;
}

int SimSetDtr(void* context, bool raised) {
    ChangeOutput(context, LibrarySetsDtr, raised);
    return 0;
}

int SimWriteByte(void* context, std::uint8_t byte) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    if (s.faults.failWrite) return s.faults.systemError;
    LibraryWrites(s, byte);
    return 0;
}

int TakeArrived(Simulator& s, std::uint8_t* buffer, int wanted) {
    int got = 0;
    while (got < wanted && !s.toLibrary.empty() && DeliveredAt(s, s.toLibrary.front().at) <= s.now) {
        buffer[got++] = s.toLibrary.front().value;
        s.toLibrary.pop_front();
    }
    return got;
}

// Returns at once with what has arrived; else sleeps (unlocked) until the
// next thing the model knows will happen, for at most 10 ms in all.
int SimRead(void* context, std::uint8_t* buffer, int wanted, int* got) {
    Simulator& s = SimulatorOf(context);
    *got = 0;
    double deadline = -1;
    for (;;) {
        auto lock = Enter(s);
        if (s.faults.failRead) return s.faults.systemError;
        *got = TakeArrived(s, buffer, wanted);
        if (*got > 0 || wanted <= 0) return 0;
        if (deadline < 0) deadline = s.now + kReadWaitMicros;
        if (s.now >= deadline) return 0;
        double wake = std::min(NextEventTime(s), deadline);
        if (!s.toLibrary.empty()) wake = std::min(wake, DeliveredAt(s, s.toLibrary.front().at));
        const double wait = wake - s.now;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(wait));
    }
}

int SimPurgeReceive(void* context) {
    Simulator& s = SimulatorOf(context);
    auto lock = Enter(s);
    while (!s.toLibrary.empty() && DeliveredAt(s, s.toLibrary.front().at) <= s.now) s.toLibrary.pop_front();
    return 0;
}

}  // namespace

PortEndpoint SimulatorEndpoint(Simulator* sim) {
    return PortEndpoint{
        .context = sim,
        .open = SimOpen,
        .close = SimClose,
        .getProperties = SimGetProperties,
        .setupQueues = nullptr,
        .setReadTimeouts = nullptr,
        .configureLine = nullptr,
        .getLineSettings = SimGetLineSettings,
        .setLineSettings = SimSetLineSettings,
        .getModemStatus = SimGetModemStatus,
        .setRts = SimSetRts,
        .setDtr = SimSetDtr,
        .writeByte = SimWriteByte,
        .read = SimRead,
        .purgeReceive = SimPurgeReceive,
    };
}

}  // namespace quor::sim
