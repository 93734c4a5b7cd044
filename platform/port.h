// Serial port calls, as the operating system gives them, behind plain
// functions. port.cpp holds what is common (the simulator seam and the wire
// trace); port_posix.cpp and port_win32.cpp hold the Native* calls.
//
// Every int result is 0 on success or the positive system error number of
// the call that failed (errno, GetLastError), taken right after it.
#pragma once

#include <cstdint>

namespace quor {

struct SerialPort;  // an open port: a device, or an attached endpoint

// What a port says of itself (a Windows COMMPROP in the fields used).
struct PortProperties {
    std::uint32_t serviceMask;           // 1 = serial communications
    std::uint32_t providerSubType;       // 1 = RS-232
    std::uint32_t providerCapabilities;  // bit 1 DTR/DSR, bit 2 RTS/CTS
    std::uint32_t maxBaud;               // highest rate, bits per second
    std::uint32_t maxRxQueue;            // 0 = no maximum
    std::uint32_t maxTxQueue;            // 0 = no maximum
};

constexpr std::uint32_t kServiceSerial = 1;
constexpr std::uint32_t kSubTypeRs232 = 1;
constexpr std::uint32_t kCapDtrDsr = 0x0001;
constexpr std::uint32_t kCapRtsCts = 0x0002;

// Modem-input status bits.
constexpr std::uint32_t kModemCts = 0x0010;
constexpr std::uint32_t kModemDsr = 0x0020;

// The line settings as read from the port; only baudRate is changed by the
// library, the rest is written back as read.
struct LineSettings {
    std::uint32_t baudRate;
    alignas(8) unsigned char native[128];
};

// Opens port number 0..9 exclusively. *opened is set only on success.
int PortOpen(int port, SerialPort** opened);
int PortGetProperties(SerialPort* port, PortProperties* properties);
int PortSetupQueues(SerialPort* port, std::uint32_t rxSize, std::uint32_t txSize);
// Reads return at once with what has arrived, else wait at most 10 ms for a
// first byte and return with what came (possibly nothing).
int PortSetReadTimeouts(SerialPort* port);
// Raw binary line: 8 data bits, space parity, one stop bit, no flow control,
// RTS and DTR under program control and low; baud rate kept.
int PortConfigureLine(SerialPort* port);
int PortGetLineSettings(SerialPort* port, LineSettings* settings);
int PortSetLineSettings(SerialPort* port, const LineSettings* settings);
int PortGetModemStatus(SerialPort* port, std::uint32_t* status);
void PortSetRts(SerialPort* port, bool raised);
void PortSetDtr(SerialPort* port, bool raised);
int PortWriteByte(SerialPort* port, std::uint8_t byte);
int PortRead(SerialPort* port, std::uint8_t* buffer, int wanted, int* got);
void PortPurgeReceive(SerialPort* port);
void PortClose(SerialPort* port);

// The seam: a port number can be given an endpoint that stands in for the
// device (the simulated analyser). PortOpen of that number then opens the
// endpoint instead. Internal to the static library; never exported.
struct PortEndpoint {
    void* context;
    int (*open)(void* context);
    void (*close)(void* context);
    int (*getProperties)(void* context, PortProperties* properties);
    int (*getBaud)(void* context, std::uint32_t* baud);
    int (*setBaud)(void* context, std::uint32_t baud);
    int (*getModemStatus)(void* context, std::uint32_t* status);
    void (*setRts)(void* context, bool raised);
    void (*setDtr)(void* context, bool raised);
    int (*writeByte)(void* context, std::uint8_t byte);
    int (*read)(void* context, std::uint8_t* buffer, int wanted, int* got);
    void (*purgeReceive)(void* context);
    // Optional (may be null): told the queue sizes that the library asks for.
    int (*setupQueues)(void* context, std::uint32_t rxSize, std::uint32_t txSize);
};

// Attach returns false when the number is outside 0..9. Detach of a port
// that is open takes effect at its next open.
bool AttachPortEndpoint(int port, const PortEndpoint* endpoint);
void DetachPortEndpoint(int port);

// The wire trace: one call per line change made or seen, byte written and
// byte received, with the microsecond clock's time. Off by default. The hook
// runs on the thread that used the port, under the seam's lock: once
// SetPortTraceHook has returned, the previous hook is never called again.
// A hook must not call back into the port layer.
enum PortTraceEvent {
    kTraceRts,    // value: new RTS level
    kTraceDtr,    // value: new DTR level
    kTraceWrite,  // value: byte written
    kTraceRead,   // value: byte received
    kTraceCts,    // value: new CTS level, as first seen by a status read
    kTraceDsr,    // value: new DSR level, as first seen by a status read
    kTracePurge,  // value: 0
    kTraceBaud,   // value: new baud rate
};
using PortTraceHook = void (*)(void* context, PortTraceEvent event, double micros, std::uint32_t value);
void SetPortTraceHook(PortTraceHook hook, void* context);

// Native calls, implemented once per platform. Port names: com<N> on
// Windows, /dev/ttyS<N> on Linux.
struct NativePort;
int NativePortOpen(int port, NativePort** opened);
int NativePortGetProperties(NativePort* port, PortProperties* properties);
int NativePortSetupQueues(NativePort* port, std::uint32_t rxSize, std::uint32_t txSize);
int NativePortSetReadTimeouts(NativePort* port);
int NativePortConfigureLine(NativePort* port);
int NativePortGetLineSettings(NativePort* port, LineSettings* settings);
int NativePortSetLineSettings(NativePort* port, const LineSettings* settings);
int NativePortGetModemStatus(NativePort* port, std::uint32_t* status);
void NativePortSetRts(NativePort* port, bool raised);
void NativePortSetDtr(NativePort* port, bool raised);
int NativePortWriteByte(NativePort* port, std::uint8_t byte);
int NativePortRead(NativePort* port, std::uint8_t* buffer, int wanted, int* got);
void NativePortPurgeReceive(NativePort* port);
void NativePortClose(NativePort* port);

// Linux: the directory and stem that port numbers are appended to,
// "/dev/ttyS" by default; Windows: the name stem, "com" by default. Tests
// point it at their own device names.
void SetNativePortNamePrefix(const char* prefix);

}  // namespace quor
