// quorctl ports: the serial devices of this machine, for --device.
#include <CLI/CLI.hpp>

#include "tools/common/serial_devices.h"
#include "tools/quorctl/session.h"

namespace quor::tools {
namespace {

// The same keys are present for every device, so a reader need not test for them: without a USB
// adapter "usb" is null, and an unknown latency is null rather than 0.
Json DeviceJson(const SerialDevice& device) {
    Json usb = nullptr;
    if (device.usb) {
        usb = {{"vendor", device.usb->vendor},
               {"product", device.usb->product},
               {"serial", device.usb->serial},
               {"manufacturer", device.usb->manufacturer},
               {"name", device.usb->name}};
    }
    // "inUse" is derived from the list of users, so the two cannot disagree.
    return {{"device", device.path},
            {"driver", device.driver},
            {"usb", usb},
            {"byId", device.byId},
            {"inUse", !device.users.empty()},
            {"users", device.users},
            {"latencyTimerMs", device.latencyTimerMs ? Json(*device.latencyTimerMs) : Json(nullptr)}};
}

// Gives one line plus indented continuation lines, without a final newline, which Run adds. A
// driver ftdi_sio and a latency of 16 on /dev/ttyUSB0 read "/dev/ttyUSB0  driver ftdi_sio  holds
// bytes 16 ms".
std::string DeviceText(const SerialDevice& device) {
    std::string text = device.path;
    if (!device.driver.empty()) text += "  driver " + device.driver;
    if (device.usb) {
        text += "  USB " + device.usb->vendor + ":" + device.usb->product;
        if (!device.usb->serial.empty()) text += " serial " + device.usb->serial;
        const std::string name = device.usb->manufacturer + " " + device.usb->name;
        // With manufacturer and name both empty only the joining space is left, and the
        // parentheses are dropped.
        if (name != " ") text += " (" + name + ")";
    }
    // Tests whether a value is known, not whether it is zero: a timer of 0 is still printed.
    if (device.latencyTimerMs) text += "  holds bytes " + std::to_string(*device.latencyTimerMs) + " ms";
    for (const std::string& link : device.byId) text += "\n    " + link;
    if (!device.users.empty()) {
        text += "\n    in use by";
        for (const std::string& user : device.users) text += " " + user;
    }
    return text;
}

class PortsLine : public CommandLine {
  public:
    int Run(Session& session) override {
        const std::vector<SerialDevice> devices = ListSerialDevices();
        if (session.options.json) {
            // Starts as an array so that a machine without devices gives [] and not null.
            Json list = Json::array();
            for (const SerialDevice& device : devices) list.push_back(DeviceJson(device));
            session.EmitJson({{"command", "ports"}, {"ports", list}});
            return kExitOk;
        }
        // Finding nothing is an answer, not a failure: the message goes to the normal output and
        // the exit code stays kExitOk.
        if (devices.empty()) std::fputs("no serial devices found\n", session.out);
        for (const SerialDevice& device : devices)
            std::fprintf(session.out, "%s\n", DeviceText(device).c_str());
        return kExitOk;
    }
    bool NeedsAnalyser() const override { return false; }
    bool KeepsSpectrum() const override { return true; }
};

}  // namespace

// Adds no options, so nothing in the command refers to the returned object. The footer is broken
// by hand because the manual page shows it as laid out.
std::unique_ptr<CommandLine> DefinePorts(CLI::App& command) {
    command.footer(
        "Each serial device with what the system knows of it: the driver, a USB\n"
        "adapter's vendor:product, serial number and name, its /dev/serial/by-id\n"
        "names (which stay the same wherever it is plugged in), how long it holds\n"
        "received bytes, and which processes have it open. Give one to --device.\n"
        "On Windows: the COM ports the system knows.");
    return std::make_unique<PortsLine>();
}

}  // namespace quor::tools
