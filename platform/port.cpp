// The seam: every open port starts with its method table, the device's
// (kNativePortEndpoint) or an endpoint attached to its number, and each
// Port* call is one call through it, plus its report to the wire trace.
#include "platform/port.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/environment.h"
#include "platform/port_endpoint.h"
#include "platform/port_trace.h"
#include "platform/spin_guard.h"
#include "quordll.h"

namespace quor {

struct SerialPort {
    PortEndpoint endpoint;     // first: the table, copied at open, so a detach cannot pull it away
    NativeDevice device;       // the native table's context
    std::uint32_t seenStatus;  // modem status of the last successful read, for the trace
    bool statusSeen;           // false until the first successful status read
};

namespace {

struct SeamState {
    SpinLock lock;
    PortEndpoint endpoints[QUOR_PORT_COUNT] QUOR_GUARDED_BY(lock) = {};
    bool attached[QUOR_PORT_COUNT] QUOR_GUARDED_BY(lock) = {};
    PortTraceHook traceHook QUOR_GUARDED_BY(lock) = nullptr;
    void* traceContext QUOR_GUARDED_BY(lock) = nullptr;
    std::atomic<bool> tracing{false};  // lets untraced calls skip the lock
};

// Constant-initialised, so attaching from another static initialiser is safe.
constinit SeamState gSeam;

bool ValidNumber(int port) { return port >= 0 && port < QUOR_PORT_COUNT; }

// What the system reports for a call on a handle that is not open. Requests
// can run after a failed connect with no port held; they fail with this.
#ifdef _WIN32
constexpr int kNoPortError = 6;  // ERROR_INVALID_HANDLE
#else
constexpr int kNoPortError = EBADF;
#endif

// --- Stand-ins for the entries an endpoint leaves null -------------------

int Succeed(void*) { return 0; }
void Ignore(void*) {}
int SucceedLevel(void*, bool) { return 0; }
int SucceedQueues(void*, std::uint32_t, std::uint32_t) { return 0; }
int TakeByte(void*, std::uint8_t) { return 0; }
int AcceptLineSettings(void*, const LineSettings*) { return 0; }

int PlainRs232(void*, PortProperties* properties) {
    *properties = PortProperties{kServiceSerial, kSubTypeRs232, kCapDtrDsr | kCapRtsCts, 115200, 0, 0};
    return 0;
}

int ZeroLineSettings(void*, LineSettings* settings) {
    *settings = LineSettings{};
    return 0;
}

int NoModemLines(void*, std::uint32_t* status) {
    *status = 0;
    return 0;
}

int NothingArrives(void*, std::uint8_t*, int, int* got) {
    *got = 0;
    return 0;
}

template <typename Entry>
void Fill(Entry& entry, Entry standIn) {
    if (entry == nullptr) entry = standIn;
}

// The endpoint with every entry set, so that each call is one call.
PortEndpoint Completed(PortEndpoint e) {
    Fill(e.open, Succeed);
    Fill(e.close, Ignore);
    Fill(e.getProperties, PlainRs232);
    Fill(e.setupQueues, SucceedQueues);
    Fill(e.setReadTimeouts, Succeed);
    Fill(e.configureLine, Succeed);
    Fill(e.getLineSettings, ZeroLineSettings);
    Fill(e.setLineSettings, AcceptLineSettings);
    Fill(e.getModemStatus, NoModemLines);
    Fill(e.setRts, SucceedLevel);
    Fill(e.setDtr, SucceedLevel);
    Fill(e.writeByte, TakeByte);
    Fill(e.read, NothingArrives);
    Fill(e.purgeReceive, Succeed);
    return e;
}

// --- Calls through the table ---------------------------------------------

template <typename... Params, typename... Args>
int CallEntry(SerialPort* port, int (*PortEndpoint::*entry)(void*, Params...), Args... args) {
    if (port == nullptr) return kNoPortError;
    return (port->endpoint.*entry)(port->endpoint.context, args...);
}

// --- The trace -------------------------------------------------------------

// Reports the CTS and DSR levels that changed since the last status read.
void ReportModemStatus(SerialPort* port, std::uint32_t status) {
    const std::uint32_t changed = port->statusSeen ? status ^ port->seenStatus : kModemCts | kModemDsr;
    port->seenStatus = status;
    port->statusSeen = true;
    if (changed & kModemCts) ReportToTrace(kTraceCts, (status & kModemCts) ? 1 : 0);
    if (changed & kModemDsr) ReportToTrace(kTraceDsr, (status & kModemDsr) ? 1 : 0);
}

// The table a port number opens: its attached endpoint, else the device.
PortEndpoint EndpointFor(int port, SerialPort* opening) QUOR_REQUIRES(gSeam.lock) {
    assert(gSeam.lock.Taken());
    if (ValidNumber(port) && gSeam.attached[port]) return gSeam.endpoints[port];
    PortEndpoint native = kNativePortEndpoint;
    native.context = &opening->device;
    opening->device.number = port;
    return native;
}

}  // namespace

// The hook runs under the lock, so that once SetPortTraceHook has replaced
// it, the old hook and its context are never called again.
void ReportToTrace(PortTraceEvent event, std::uint32_t value) {
    if (!gSeam.tracing.load(std::memory_order_relaxed)) return;
    SpinGuard guard(gSeam.lock);
    if (gSeam.traceHook != nullptr) gSeam.traceHook(gSeam.traceContext, event, value);
}

long ConfiguredPortName(int number, char* name, std::size_t size) {
    char variable[sizeof QUOR_PORT_ENV + 12];
    std::snprintf(variable, sizeof variable, "%s%d", QUOR_PORT_ENV, number);
    return EnvironmentValue(variable, name, size);
}

bool AttachPortEndpoint(int port, const PortEndpoint* endpoint) {
    if (!ValidNumber(port) || endpoint == nullptr) return false;
    const PortEndpoint completed = Completed(*endpoint);
    SpinGuard guard(gSeam.lock);
    gSeam.endpoints[port] = completed;
    gSeam.attached[port] = true;
    return true;
}

void DetachPortEndpoint(int port) {
    if (!ValidNumber(port)) return;
    SpinGuard guard(gSeam.lock);
    gSeam.attached[port] = false;
}

bool AttachedPortEndpoint(int port, PortEndpoint* attached) {
    if (!ValidNumber(port)) return false;
    SpinGuard guard(gSeam.lock);
    if (!gSeam.attached[port]) return false;
    *attached = gSeam.endpoints[port];
    return true;
}

void DetachPortEndpointContext(const void* context) {
    SpinGuard guard(gSeam.lock);
    for (int port = 0; port < QUOR_PORT_COUNT; ++port) {
        if (gSeam.attached[port] && gSeam.endpoints[port].context == context) gSeam.attached[port] = false;
    }
}

// Taken in one fork handler and let go in another.
void LockPortSeam() QUOR_NO_THREAD_SAFETY_ANALYSIS { gSeam.lock.Acquire(); }

void UnlockPortSeam() QUOR_NO_THREAD_SAFETY_ANALYSIS { gSeam.lock.Release(); }

void SetPortTraceHook(PortTraceHook hook, void* context) {
    SpinGuard guard(gSeam.lock);
    gSeam.traceHook = hook;
    gSeam.traceContext = context;
    gSeam.tracing.store(hook != nullptr, std::memory_order_relaxed);
}

int PortOpen(int port, SerialPort** opened) {
    SerialPort* result = new (std::nothrow) SerialPort{};
    if (result == nullptr) return ENOMEM;
    {
        SpinGuard guard(gSeam.lock);
        result->endpoint = EndpointFor(port, result);
    }
    const int error = result->endpoint.open(result->endpoint.context);
    if (error != 0) {
        delete result;
        return error;
    }
    *opened = result;
    return 0;
}

int PortGetProperties(SerialPort* port, PortProperties* properties) {
    return CallEntry(port, &PortEndpoint::getProperties, properties);
}

int PortSetupQueues(SerialPort* port, std::uint32_t rxSize, std::uint32_t txSize) {
    return CallEntry(port, &PortEndpoint::setupQueues, rxSize, txSize);
}

int PortSetReadTimeouts(SerialPort* port) { return CallEntry(port, &PortEndpoint::setReadTimeouts); }

int PortConfigureLine(SerialPort* port) { return CallEntry(port, &PortEndpoint::configureLine); }

int PortGetLineSettings(SerialPort* port, LineSettings* settings) {
    return CallEntry(port, &PortEndpoint::getLineSettings, settings);
}

int PortSetLineSettings(SerialPort* port, const LineSettings* settings) {
    const int error = CallEntry(port, &PortEndpoint::setLineSettings, settings);
    if (error == 0) ReportToTrace(kTraceBaud, settings->baudRate);
    return error;
}

int PortGetModemStatus(SerialPort* port, std::uint32_t* status) {
    const int error = CallEntry(port, &PortEndpoint::getModemStatus, status);
    if (error == 0) ReportModemStatus(port, *status);
    return error;
}

// The trace shows only the line changes and purges that were made.
int PortSetRts(SerialPort* port, bool raised) {
    const int error = CallEntry(port, &PortEndpoint::setRts, raised);
    if (error == 0) ReportToTrace(kTraceRts, raised ? 1 : 0);
    return error;
}

int PortSetDtr(SerialPort* port, bool raised) {
    const int error = CallEntry(port, &PortEndpoint::setDtr, raised);
    if (error == 0) ReportToTrace(kTraceDtr, raised ? 1 : 0);
    return error;
}

int PortWriteByte(SerialPort* port, std::uint8_t byte) {
    const int error = CallEntry(port, &PortEndpoint::writeByte, byte);
    if (error == 0) ReportToTrace(kTraceWrite, byte);
    return error;
}

int PortRead(SerialPort* port, std::uint8_t* buffer, int wanted, int* got) {
    *got = 0;
    const int error = CallEntry(port, &PortEndpoint::read, buffer, wanted, got);
    if (error != 0) return error;
    for (int i = 0; i < *got; ++i) ReportToTrace(kTraceRead, buffer[i]);
    return 0;
}

int PortPurgeReceive(SerialPort* port) {
    const int error = CallEntry(port, &PortEndpoint::purgeReceive);
    if (error == 0) ReportToTrace(kTracePurge, 0);
    return error;
}

void PortClose(SerialPort* port) {
    if (port != nullptr) port->endpoint.close(port->endpoint.context);
    delete port;
}

}  // namespace quor
