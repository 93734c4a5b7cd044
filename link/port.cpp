/*
 * Opens, configures and releases the one serial port behind the link, and passes line changes and
 * readings on to it. The shared state is gLink: opening fills in its baud limit, read chunk and
 * port handle, which the reception code and the line calls here then rely on. OpenPort has to
 * succeed before the line calls have a port to work on.
 */
#include "link/port.h"

#include "link/link_state.h"
#include "link/trace_file.h"
#include "platform/port.h"
#include "quordll.h"

namespace quor {

namespace {

constexpr std::uint32_t kMaxLinkBaud = 115200;
constexpr std::uint32_t kMaxReceiveQueue = 1024;
constexpr std::uint32_t kMaxTransmitQueue = 32;

// A queue maximum of 0 means none; otherwise the port's maximum up to our cap.
std::uint32_t QueueSize(std::uint32_t portMaximum, std::uint32_t cap) {
    // With a cap of 1024, a maximum of 512 gives 512, while 4096 and 0 both give 1024.
    return (portMaximum >= 1 && portMaximum <= cap) ? portMaximum : cap;
}

// The checks and sizes that need the port's own description. The port is
// left open for the caller to close on failure.
int CheckAndConfigure(SerialPort* port) {
    PortProperties properties;
    int error = PortGetProperties(port, &properties);
    if (error != 0) return error;
    if (properties.serviceMask != kServiceSerial || properties.providerSubType != kSubTypeRs232) {
        return ERR_NOT_SERIAL_PORT;
    }
    // Both pairs are needed: block mode is acknowledged on CTS, paced mode on DSR, and DTR edges
    // clock paced bytes out.
    if (!(properties.providerCapabilities & kCapRtsCts) || !(properties.providerCapabilities & kCapDtrDsr)) {
        return ERR_NO_HANDSHAKE_LINES;
    }
    gLink.maxBaud.store(properties.maxBaud <= kMaxLinkBaud ? properties.maxBaud : kMaxLinkBaud,
                        std::memory_order_relaxed);
    const std::uint32_t rxSize = QueueSize(properties.maxRxQueue, kMaxReceiveQueue);
    const std::uint32_t txSize = QueueSize(properties.maxTxQueue, kMaxTransmitQueue);
    // ReadBytes splits replies into chunks of this size, so no single chunk is larger than the
    // receive queue requested below.
    gLink.readChunk.store(static_cast<int>(rxSize), std::memory_order_relaxed);
    if ((error = PortSetupQueues(port, rxSize, txSize)) != 0) return error;
    if ((error = PortSetReadTimeouts(port)) != 0) return error;
    return PortConfigureLine(port);
}

}  // namespace

int OpenPort(std::uint16_t port) {
    ReleasePort();
    StartTraceFromEnvironment();
    SerialPort* opened = nullptr;
    const int error = PortOpen(port, &opened);
    if (error != 0) return error;
    const int result = CheckAndConfigure(opened);
    if (result != 0) {
        PortClose(opened);
        return result;
    }
    // Stored only after every check has passed, so a port closed on failure is never left in
    // portHandle.
    gLink.portHandle.store(opened, std::memory_order_relaxed);
    return 0;
}

void ReleasePort() {
    // Taking and clearing the handle in one step means that a repeated call finds null and cannot
    // close the port twice.
    SerialPort* held = gLink.portHandle.exchange(nullptr, std::memory_order_relaxed);
    if (held == nullptr) return;
    PortClose(held);
    FlushTraceFile();
}

// Other threads read linkOpen without a lock: they see the link closed
// before its port goes.
void CloseLink() {
    gLink.linkOpen.store(0, std::memory_order_relaxed);
    ReleasePort();
}

void ForgetLink() {
    gLink.linkOpen.store(0, std::memory_order_relaxed);
    gLink.portHandle.store(nullptr, std::memory_order_relaxed);
    // A fork copies only the calling thread, so a transfer running in another thread would never
    // clear these flags in the child.
    gLink.reading.store(0, std::memory_order_relaxed);
    gLink.writing.store(0, std::memory_order_relaxed);
}

int SetLinkRts(bool raised) { return PortSetRts(LinkPort(), raised); }

int SetLinkDtr(bool raised) {
    const int error = PortSetDtr(LinkPort(), raised);
    // Paced reception inverts this level to make its next edge, so it changes only when the line
    // did.
    if (error == 0) gLink.dtrLevel.store(raised ? 1 : 0, std::memory_order_relaxed);
    return error;
}

bool ReadLineLevel(std::uint32_t line, bool* level) {
    std::uint32_t status = 0;
    if (PortGetModemStatus(LinkPort(), &status) != 0) return false;
    *level = (status & line) != 0;
    return true;
}

int GetLineSettings(LineSettings* settings) { return PortGetLineSettings(LinkPort(), settings); }
int SetLineSettings(const LineSettings& settings) { return PortSetLineSettings(LinkPort(), &settings); }

int PurgeReceived() { return PortPurgeReceive(LinkPort()); }

}  // namespace quor
