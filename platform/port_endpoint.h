// For what stands behind an open port: the method table that the seam in
// port.cpp calls through, one entry per port call. The device is one such
// table (kNativePortEndpoint, one per platform file); the simulated
// analyser and the test fakes are others, attached to a port number.
//
// Adding a port call means one entry here, its wrapper in port.cpp, and its
// function in each platform file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port.h"
#include "platform/port_trace.h"

namespace quor {

// Each entry gets context as its first argument and has the contract of the
// Port* call of the same name (port.h). Any entry but the native table's
// may be null: the seam then acts as for a plain RS-232 port that needs no
// setting up (open, close, setup, line change and purge calls succeed and
// do nothing, the properties are RS-232 at up to 115200 with both
// handshakes, line settings read as zeros, the modem status as 0, reads
// bring nothing).
struct PortEndpoint {
    void* context;
    int (*open)(void* context);
    void (*close)(void* context);
    int (*getProperties)(void* context, PortProperties* properties);
    int (*setupQueues)(void* context, std::uint32_t rxSize, std::uint32_t txSize);
    int (*setReadTimeouts)(void* context);
    int (*configureLine)(void* context);
    int (*getLineSettings)(void* context, LineSettings* settings);
    int (*setLineSettings)(void* context, const LineSettings* settings);
    int (*getModemStatus)(void* context, std::uint32_t* status);
    int (*setRts)(void* context, bool raised);
    int (*setDtr)(void* context, bool raised);
    int (*writeByte)(void* context, std::uint8_t byte);
    int (*read)(void* context, std::uint8_t* buffer, int wanted, int* got);
    int (*purgeReceive)(void* context);
};

// PortOpen of an attached number opens a copy of its endpoint instead of the
// device, so a later detach or attach changes only the next open. Attach
// returns false for a null endpoint or a number outside
// 0..QUOR_PORT_COUNT-1; detach of a number with nothing attached does
// nothing. Internal to the static library; never exported.
bool AttachPortEndpoint(int port, const PortEndpoint* endpoint);
void DetachPortEndpoint(int port);
// Copies the endpoint attached to port into *attached; false, *attached
// untouched, when nothing is attached there.
bool AttachedPortEndpoint(int port, PortEndpoint* attached);
// Detaches every number whose endpoint has this context, in one step.
void DetachPortEndpointContext(const void* context);

// Around a fork: the seam's lock is taken before the process is copied and
// let go on both sides after, so that the child never finds it held by a
// thread it does not have.
void LockPortSeam();
void UnlockPortSeam();

// The native table's context, one per open port: the seam sets number
// before open; the platform file keeps what it opened in handle (a file
// descriptor, a HANDLE). Port names: com<N> on Windows, /dev/ttyS<N> on
// Linux (see SetNativePortNamePrefix), unless QUOR_PORT<N> names another.
struct NativeDevice {
    int number;
    std::intptr_t handle;
};

// The device name that QUOR_PORT<number> gives, read now, into name; the
// result as EnvironmentValue (platform/environment.h) returns it: -1 when
// the variable is not set, a length of size or more when it does not fit.
long ConfiguredPortName(int number, char* name, std::size_t size);

// For the platform files: a report to the wire trace of what the seam
// cannot see itself (kTraceLowLatency). Call it without the seam's lock.
void ReportToTrace(PortTraceEvent event, std::uint32_t value);

// The device, provided by the platform file chosen at build time. Every
// entry is set; its context is a NativeDevice.
extern const PortEndpoint kNativePortEndpoint;

}  // namespace quor
