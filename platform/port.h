// Serial ports for the layers above: open a port by number, then make the
// calls the analyser's line needs on it. Whether a device or an attached
// endpoint (platform/port_endpoint.h) answers is decided at open and
// invisible here; what crossed can be watched (platform/port_trace.h).
//
// Every int result is 0 on success or the positive system error number of
// the call that failed (errno, GetLastError), taken right after it. Calls on
// a null port (none is open) fail with the system's "bad handle" number;
// PortClose of a null port does nothing.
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

// Opens port number 0..QUOR_PORT_COUNT-1 exclusively. *opened is set only
// on success.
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
int PortSetRts(SerialPort* port, bool raised);
int PortSetDtr(SerialPort* port, bool raised);
int PortWriteByte(SerialPort* port, std::uint8_t byte);
// *got is 0 unless bytes came; it is set on every path.
int PortRead(SerialPort* port, std::uint8_t* buffer, int wanted, int* got);
int PortPurgeReceive(SerialPort* port);
void PortClose(SerialPort* port);

// The device names that port numbers are appended to: on Linux the
// directory and stem, "/dev/ttyS" by default; on Windows the name stem,
// "com" by default. Tests point it at their own device names.
void SetNativePortNamePrefix(const char* prefix);

}  // namespace quor
