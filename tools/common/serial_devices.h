// The serial devices of this machine, with what the system knows of each:
// for quorctl ports, --device and the notes on USB adapters.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quor::tools {

struct UsbIdentity {
    std::string vendor;   // idVendor, four hex digits
    std::string product;  // idProduct
    std::string serial;   // may be empty
    std::string manufacturer;
    std::string name;
};

struct SerialDevice {
    std::string path;    // what to give --device: /dev/ttyUSB0, COM12
    std::string driver;  // the kernel driver (Linux), empty when unknown
    std::optional<UsbIdentity> usb;
    std::vector<std::string> byId;      // /dev/serial/by-id links to it
    std::vector<std::string> users;     // processes that have it open, "PID (name)", as far as visible
    std::optional<int> latencyTimerMs;  // a USB adapter's hold time for received bytes, where readable
};

// Linux: /sys/class/tty, leaving out virtual terminals and serial ports
// without a UART. Windows: the system's list of COM ports. Sorted by path.
std::vector<SerialDevice> ListSerialDevices();

// Whether path (or what it links to) is a USB serial adapter, as far as the
// system tells.
bool IsUsbAdapter(const std::string& path);

}  // namespace quor::tools
