// The port layer's common part: a port number opens either the device
// (Native*) or an endpoint attached to that number, and every call made on
// the open port can be reported to the wire trace.
#include "platform/port.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "timing/micro_clock.h"

namespace quor {

struct SerialPort {
    bool isEndpoint;
    PortEndpoint endpoint;     // a copy taken at open, so a detach cannot pull it away
    NativePort* native;        // the device, when !isEndpoint
    std::uint32_t seenStatus;  // modem status of the last successful read, for the trace
    bool statusSeen;           // false until the first successful status read
};

namespace {

constexpr int kPortCount = 10;

// A spin lock: attach, detach and open are rare, and it has to build where
// the C++ runtime offers no std::mutex (32-bit mingw with win32 threads).
class SpinGuard {
  public:
    explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinGuard() { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag& flag_;
};

struct SeamState {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;  // guards the fields below
    PortEndpoint endpoints[kPortCount] = {};
    bool attached[kPortCount] = {};
    PortTraceHook traceHook = nullptr;
    void* traceContext = nullptr;
    std::atomic<bool> tracing{false};  // lets untraced calls skip the lock
};

// Constant-initialised, so attaching from another static initialiser is safe.
constinit SeamState gSeam;

// The hook runs under the lock, so that once SetPortTraceHook has replaced
// it, the old hook and its context are never called again.
void Trace(PortTraceEvent event, std::uint32_t value) {
    if (!gSeam.tracing.load(std::memory_order_relaxed)) return;
    const double micros = ElapsedMicros();
    SpinGuard guard(gSeam.lock);
    if (gSeam.traceHook != nullptr) gSeam.traceHook(gSeam.traceContext, event, micros, value);
}

// Reports the CTS and DSR levels that changed since the last status read.
void TraceModemStatus(SerialPort* port, std::uint32_t status) {
    const std::uint32_t changed = port->statusSeen ? status ^ port->seenStatus : kModemCts | kModemDsr;
    port->seenStatus = status;
    port->statusSeen = true;
    if (changed & kModemCts) Trace(kTraceCts, (status & kModemCts) ? 1 : 0);
    if (changed & kModemDsr) Trace(kTraceDsr, (status & kModemDsr) ? 1 : 0);
}

bool ValidNumber(int port) { return port >= 0 && port < kPortCount; }

// What the system reports for a call on a handle that is not open. Requests
// can run after a failed connect with no port held; they fail with this.
#ifdef _WIN32
constexpr int kNoPortError = 6;  // ERROR_INVALID_HANDLE
#else
constexpr int kNoPortError = EBADF;
#endif

}  // namespace

bool AttachPortEndpoint(int port, const PortEndpoint* endpoint) {
    if (!ValidNumber(port) || endpoint == nullptr) return false;
    SpinGuard guard(gSeam.lock);
    gSeam.endpoints[port] = *endpoint;
    gSeam.attached[port] = true;
    return true;
}

void DetachPortEndpoint(int port) {
    if (!ValidNumber(port)) return;
    SpinGuard guard(gSeam.lock);
    gSeam.attached[port] = false;
}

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
        if (ValidNumber(port) && gSeam.attached[port]) {
            result->isEndpoint = true;
            result->endpoint = gSeam.endpoints[port];
        }
    }
    int error = 0;
    if (result->isEndpoint) {
        if (result->endpoint.open != nullptr) error = result->endpoint.open(result->endpoint.context);
    } else {
        error = NativePortOpen(port, &result->native);
    }
    if (error != 0) {
        delete result;
        return error;
    }
    *opened = result;
    return 0;
}

int PortGetProperties(SerialPort* port, PortProperties* properties) {
    if (port == nullptr) return kNoPortError;
    if (!port->isEndpoint) return NativePortGetProperties(port->native, properties);
    if (port->endpoint.getProperties == nullptr) {
        *properties = PortProperties{kServiceSerial, kSubTypeRs232, kCapDtrDsr | kCapRtsCts, 115200, 0, 0};
        return 0;
    }
    return port->endpoint.getProperties(port->endpoint.context, properties);
}

int PortSetupQueues(SerialPort* port, std::uint32_t rxSize, std::uint32_t txSize) {
    if (port == nullptr) return kNoPortError;
    if (!port->isEndpoint) return NativePortSetupQueues(port->native, rxSize, txSize);
    if (port->endpoint.setupQueues == nullptr) return 0;
    return port->endpoint.setupQueues(port->endpoint.context, rxSize, txSize);
}

int PortSetReadTimeouts(SerialPort* port) {
    if (port == nullptr) return kNoPortError;
    return port->isEndpoint ? 0 : NativePortSetReadTimeouts(port->native);
}

int PortConfigureLine(SerialPort* port) {
    if (port == nullptr) return kNoPortError;
    return port->isEndpoint ? 0 : NativePortConfigureLine(port->native);
}

int PortGetLineSettings(SerialPort* port, LineSettings* settings) {
    if (port == nullptr) return kNoPortError;
    if (!port->isEndpoint) return NativePortGetLineSettings(port->native, settings);
    *settings = LineSettings{};
    if (port->endpoint.getBaud == nullptr) return 0;
    return port->endpoint.getBaud(port->endpoint.context, &settings->baudRate);
}

int PortSetLineSettings(SerialPort* port, const LineSettings* settings) {
    if (port == nullptr) return kNoPortError;
    int error = 0;
    if (!port->isEndpoint) {
        error = NativePortSetLineSettings(port->native, settings);
    } else if (port->endpoint.setBaud != nullptr) {
        error = port->endpoint.setBaud(port->endpoint.context, settings->baudRate);
    }
    if (error == 0) Trace(kTraceBaud, settings->baudRate);
    return error;
}

int PortGetModemStatus(SerialPort* port, std::uint32_t* status) {
    if (port == nullptr) return kNoPortError;
    int error = 0;
    if (!port->isEndpoint) {
        error = NativePortGetModemStatus(port->native, status);
    } else if (port->endpoint.getModemStatus != nullptr) {
        error = port->endpoint.getModemStatus(port->endpoint.context, status);
    } else {
        *status = 0;
    }
    if (error == 0) TraceModemStatus(port, *status);
    return error;
}

void PortSetRts(SerialPort* port, bool raised) {
    if (port == nullptr) return;
    if (!port->isEndpoint) {
        NativePortSetRts(port->native, raised);
    } else if (port->endpoint.setRts != nullptr) {
        port->endpoint.setRts(port->endpoint.context, raised);
    }
    Trace(kTraceRts, raised ? 1 : 0);
}

void PortSetDtr(SerialPort* port, bool raised) {
    if (port == nullptr) return;
    if (!port->isEndpoint) {
        NativePortSetDtr(port->native, raised);
    } else if (port->endpoint.setDtr != nullptr) {
        port->endpoint.setDtr(port->endpoint.context, raised);
    }
    Trace(kTraceDtr, raised ? 1 : 0);
}

int PortWriteByte(SerialPort* port, std::uint8_t byte) {
    if (port == nullptr) return kNoPortError;
    int error = 0;
    if (!port->isEndpoint) {
        error = NativePortWriteByte(port->native, byte);
    } else if (port->endpoint.writeByte != nullptr) {
        error = port->endpoint.writeByte(port->endpoint.context, byte);
    }
    if (error == 0) Trace(kTraceWrite, byte);
    return error;
}

int PortRead(SerialPort* port, std::uint8_t* buffer, int wanted, int* got) {
    *got = 0;
    if (port == nullptr) return kNoPortError;
    int error = 0;
    if (!port->isEndpoint) {
        error = NativePortRead(port->native, buffer, wanted, got);
    } else if (port->endpoint.read != nullptr) {
        error = port->endpoint.read(port->endpoint.context, buffer, wanted, got);
    }
    if (error == 0) {
        for (int i = 0; i < *got; ++i) Trace(kTraceRead, buffer[i]);
    }
    return error;
}

void PortPurgeReceive(SerialPort* port) {
    if (port == nullptr) return;
    if (!port->isEndpoint) {
        NativePortPurgeReceive(port->native);
    } else if (port->endpoint.purgeReceive != nullptr) {
        port->endpoint.purgeReceive(port->endpoint.context);
    }
    Trace(kTracePurge, 0);
}

void PortClose(SerialPort* port) {
    if (port == nullptr) return;
    if (!port->isEndpoint) {
        NativePortClose(port->native);
    } else if (port->endpoint.close != nullptr) {
        port->endpoint.close(port->endpoint.context);
    }
    delete port;
}

}  // namespace quor
