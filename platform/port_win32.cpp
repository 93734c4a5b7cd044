// The serial port on kernel32: synchronous, non-overlapped I/O on "comN"
// or the port QUOR_PORT<N> names.
// Every failure returns GetLastError() taken right after the failing call.
#include "platform/port_win32.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/port_endpoint.h"

namespace quor {

namespace {

HANDLE DeviceHandle(void* device) {
    return reinterpret_cast<HANDLE>(static_cast<NativeDevice*>(device)->handle);
}

int LastError() { return static_cast<int>(GetLastError()); }

int Checked(BOOL ok) { return ok ? 0 : LastError(); }

static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "a DCB fits the line settings");

}  // namespace

// GetCommProperties reports dwMaxBaud as one BAUD_ flag, not as a rate:
// compared as a number, BAUD_57600 (0x40000) would pass for more than
// 115200 and BAUD_128K (0x10000) for 65536. A value that is exactly one flag
// is decoded; anything else is taken as the rate it states. BAUD_USER means
// the rate is programmable, so the port sets no limit of its own.
std::uint32_t DecodeMaxBaud(std::uint32_t reported) {
    struct FlagRate {
        std::uint32_t flag, rate;
    };
    static constexpr FlagRate kRates[] = {
        {BAUD_075, 75},      {BAUD_110, 110},       {BAUD_134_5, 134},   {BAUD_150, 150},
        {BAUD_300, 300},     {BAUD_600, 600},       {BAUD_1200, 1200},   {BAUD_1800, 1800},
        {BAUD_2400, 2400},   {BAUD_4800, 4800},     {BAUD_7200, 7200},   {BAUD_9600, 9600},
        {BAUD_14400, 14400}, {BAUD_19200, 19200},   {BAUD_38400, 38400}, {BAUD_56K, 56000},
        {BAUD_128K, 128000}, {BAUD_115200, 115200}, {BAUD_57600, 57600}, {BAUD_USER, 115200},
    };
    for (const FlagRate& entry : kRates) {
        if (reported == entry.flag) return entry.rate;
    }
    return reported;
}

namespace {

char gNamePrefix[MAX_PATH] = "com";

}  // namespace

void SetNativePortNamePrefix(const char* prefix) {
    std::snprintf(gNamePrefix, sizeof gNamePrefix, "%s", prefix != nullptr ? prefix : "com");
}

namespace {

constexpr char kDeviceNamespace[] = "\\\\.\\";

// Whether name is COM10 or above: those names reach a port only through the
// device namespace, which COM1 to COM9 do not need.
bool NeedsDeviceNamespace(const char* name) {
    if (_strnicmp(name, "com", 3) != 0 || name[3] == '\0') return false;
    for (const char* digit = name + 3; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') return false;
    }
    return std::strtoul(name + 3, nullptr, 10) >= 10;
}

// Port N is the name "comN" without a device-namespace prefix (the plain
// names reach exactly com0 to com9), or what QUOR_PORT<N> names, through
// the device namespace from COM10 on.
int DeviceName(int number, char* name, std::size_t size) {
    const std::size_t prefix = sizeof kDeviceNamespace - 1;
    char* configured = name + prefix;
    const long length = ConfiguredPortName(number, configured, size - prefix);
    if (length < 0) {
        std::snprintf(name, size, "%s%d", gNamePrefix, number);
        return 0;
    }
    if (length >= static_cast<long>(size - prefix)) return ERROR_FILENAME_EXCED_RANGE;
    if (NeedsDeviceNamespace(configured)) {
        std::memcpy(name, kDeviceNamespace, prefix);
    } else {
        std::memmove(name, configured, static_cast<std::size_t>(length) + 1);
    }
    return 0;
}

int CommOpen(void* context) {
    auto* device = static_cast<NativeDevice*>(context);
    char name[MAX_PATH];
    if (const int error = DeviceName(device->number, name, sizeof name); error != 0) return error;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    device->handle = reinterpret_cast<std::intptr_t>(handle);
    return 0;
}

int CommGetProperties(void* device, PortProperties* properties) {
    COMMPROP prop;
    std::memset(&prop, 0, sizeof prop);
    if (!GetCommProperties(DeviceHandle(device), &prop)) return LastError();
    properties->serviceMask = prop.dwServiceMask;
    properties->providerSubType = prop.dwProvSubType;
    properties->providerCapabilities = prop.dwProvCapabilities;
    properties->maxBaud = DecodeMaxBaud(prop.dwMaxBaud);
    properties->maxRxQueue = prop.dwMaxRxQueue;
    properties->maxTxQueue = prop.dwMaxTxQueue;
    return 0;
}

int CommSetupQueues(void* device, std::uint32_t rxSize, std::uint32_t txSize) {
    return Checked(SetupComm(DeviceHandle(device), rxSize, txSize));
}

// A read returns at once with what is queued; with nothing queued it waits
// for the first byte at most 10 ms and returns what came, possibly nothing.
// Writes have no time-out.
int CommSetReadTimeouts(void* device) {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 10;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return Checked(SetCommTimeouts(DeviceHandle(device), &timeouts));
}

// The analyser's line: raw 8 bits with a ninth bit always 0 (space parity)
// and one stop bit, nothing between the library and the modem lines.
// Setting the RTS and DTR controls to "disable" lowers both lines; from then
// on they move only when the library moves them. The baud rate is kept.
void SetAnalyserLine(DCB* dcb) {
    dcb->fBinary = 1;
    dcb->fParity = 0;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = 0;
    dcb->fTXContinueOnXoff = 0;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = RTS_CONTROL_DISABLE;
    dcb->fAbortOnError = 0;
    dcb->ByteSize = 8;
    dcb->Parity = SPACEPARITY;
    dcb->StopBits = ONESTOPBIT;
}

int ReadDcb(void* device, DCB* dcb) {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    return Checked(GetCommState(DeviceHandle(device), dcb));
}

int CommConfigureLine(void* device) {
    DCB dcb;
    if (const int error = ReadDcb(device, &dcb); error != 0) return error;
    SetAnalyserLine(&dcb);
    return Checked(SetCommState(DeviceHandle(device), &dcb));
}

int CommGetLineSettings(void* device, LineSettings* settings) {
    DCB dcb;
    if (const int error = ReadDcb(device, &dcb); error != 0) return error;
    settings->baudRate = dcb.BaudRate;
    std::memcpy(settings->native, &dcb, sizeof dcb);
    return 0;
}

int CommSetLineSettings(void* device, const LineSettings* settings) {
    DCB dcb;
    std::memcpy(&dcb, settings->native, sizeof dcb);
    dcb.BaudRate = settings->baudRate;
    return Checked(SetCommState(DeviceHandle(device), &dcb));
}

// MS_CTS_ON and MS_DSR_ON are the bits of the port layer's kModemCts and
// kModemDsr, so the status passes through as read.
int CommGetModemStatus(void* device, std::uint32_t* status) {
    static_assert(MS_CTS_ON == kModemCts && MS_DSR_ON == kModemDsr, "modem bits as Windows gives them");
    DWORD bits = 0;
    if (!GetCommModemStatus(DeviceHandle(device), &bits)) return LastError();
    *status = bits;
    return 0;
}

// The line has changed when the call returns.
int CommSetRts(void* device, bool raised) {
    return Checked(EscapeCommFunction(DeviceHandle(device), raised ? SETRTS : CLRRTS));
}

int CommSetDtr(void* device, bool raised) {
    return Checked(EscapeCommFunction(DeviceHandle(device), raised ? SETDTR : CLRDTR));
}

int CommWriteByte(void* device, std::uint8_t byte) {
    DWORD written = 0;
    return Checked(WriteFile(DeviceHandle(device), &byte, 1, &written, nullptr));
}

int CommRead(void* device, std::uint8_t* buffer, int wanted, int* got) {
    DWORD count = 0;
    *got = 0;
    if (!ReadFile(DeviceHandle(device), buffer, static_cast<DWORD>(wanted), &count, nullptr))
        return LastError();
    *got = static_cast<int>(count);
    return 0;
}

int CommPurgeReceive(void* device) { return Checked(PurgeComm(DeviceHandle(device), PURGE_RXCLEAR)); }

void CommClose(void* device) { CloseHandle(DeviceHandle(device)); }

}  // namespace

const PortEndpoint kNativePortEndpoint = {
    .context = nullptr,
    .open = CommOpen,
    .close = CommClose,
    .getProperties = CommGetProperties,
    .setupQueues = CommSetupQueues,
    .setReadTimeouts = CommSetReadTimeouts,
    .configureLine = CommConfigureLine,
    .getLineSettings = CommGetLineSettings,
    .setLineSettings = CommSetLineSettings,
    .getModemStatus = CommGetModemStatus,
    .setRts = CommSetRts,
    .setDtr = CommSetDtr,
    .writeByte = CommWriteByte,
    .read = CommRead,
    .purgeReceive = CommPurgeReceive,
};

}  // namespace quor
