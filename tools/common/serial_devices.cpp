/*
 * Finds the machine's serial ports and what the system tells of each. On Windows the names and
 * targets come from the DOS device table; on Linux each entry under /sys/class/tty is followed to
 * its device, and the directories above that are searched for a driver and a USB identity. Links
 * and processes are then matched against the /dev path as text. Most lookups that fail leave their
 * field empty and keep the port in the list.
 */
#include "tools/common/serial_devices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#include <fstream>
#include <system_error>
#endif

namespace quor::tools {

#ifdef _WIN32

// Every DOS device name, then those that are COM ports.
std::vector<SerialDevice> ListSerialDevices() {
    // If the names do not fit, the call returns 0 and the list comes back empty.
    std::vector<char> names(65536);
    DWORD length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    std::vector<SerialDevice> devices;
    // The names lie end to end, each closed by a NUL, with an empty one last: from COM3 the step
    // is five bytes.
    for (const char* name = names.data(); length > 0 && *name != '\0'; name += std::strlen(name) + 1) {
        if (_strnicmp(name, "COM", 3) != 0) continue;
        SerialDevice device;
        device.path = name;
        char target[512];
        if (QueryDosDeviceA(name, target, sizeof target) != 0) device.driver = target;
        devices.push_back(device);
    }
    // Ordered as text, so COM12 comes before COM3.
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice& a, const SerialDevice& b) { return a.path < b.path; });
    return devices;
}

// Windows gives no portable answer short of the device setup API.
bool IsUsbAdapter(const std::string&) { return false; }

#else

namespace fs = std::filesystem;

namespace {

// A file that is missing or unreadable gives an empty string, which callers take as not known.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The first driver, from the device up, that is not the serial core's own
// port and controller layers.
std::string DriverOf(const fs::path& device) {
    std::error_code error;
    // The links must be resolved first, since the parents of the /sys/class path are not the
    // device's parents. The walk ends at the root, which is its own parent and would otherwise
    // repeat for ever.
    for (fs::path p = fs::canonical(device, error); !error && p.has_relative_path(); p = p.parent_path()) {
        const fs::path driver = fs::read_symlink(p / "driver", error);
        if (error) {
            // Most levels have no driver link; left set, the error would end the loop at the first
            // of them.
            error.clear();
            continue;
        }
        const std::string name = driver.filename().string();
        if (name != "port" && name != "ctrl") return name;
    }
    return "";
}

std::optional<UsbIdentity> UsbOf(const fs::path& device) {
    std::error_code error;
    for (fs::path p = fs::canonical(device, error); !error && p.has_relative_path(); p = p.parent_path()) {
        // A missing file is no error here, so the walk goes on upwards. The nearest match wins,
        // which keeps a hub further up from being taken for the adapter.
        if (!fs::exists(p / "idVendor", error)) continue;
        return UsbIdentity{ReadLine(p / "idVendor"), ReadLine(p / "idProduct"), ReadLine(p / "serial"),
                           ReadLine(p / "manufacturer"), ReadLine(p / "product")};
    }
    return std::nullopt;
}

std::vector<std::string> LinksTo(const std::string& path, const fs::path& folder) {
    std::vector<std::string> links;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code ignored;
        // The path must itself be free of links, as the resolved target is compared with it. A
        // dangling link resolves to an empty path and does not match.
        if (fs::canonical(entry.path(), ignored) == fs::path(path)) links.push_back(entry.path().string());
    }
    std::sort(links.begin(), links.end());
    return links;
}

// From /proc: every process whose open files this user may see.
std::vector<std::string> UsersOf(const std::string& path) {
    std::vector<std::string> users;
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code denied;
        // A process whose descriptors may not be read gives an empty range and is passed over.
        for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", denied)) {
            std::error_code ignored;
            if (fs::read_symlink(fd.path(), ignored) == fs::path(path)) {
                users.push_back(pid + " (" + ReadLine(process.path() / "comm") + ")");
                // One entry per process, however many descriptors it has on the port.
                break;
            }
        }
    }
    return users;
}

}  // namespace

std::vector<SerialDevice> ListSerialDevices() {
    std::vector<SerialDevice> devices;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/tty", error)) {
        const fs::path sys = entry.path();
        std::error_code missing;
        if (!fs::exists(sys / "device", missing)) continue;  // a virtual terminal or a pty
        // A serial port the driver found no UART for (type 0) cannot be opened usefully.
        if (fs::exists(sys / "type", missing) && ReadLine(sys / "type") == "0") continue;
        SerialDevice device;
        device.path = "/dev/" + sys.filename().string();
        device.driver = DriverOf(sys / "device");
        device.usb = UsbOf(sys / "device");
        device.byId = LinksTo(device.path, "/dev/serial/by-id");
        device.users = UsersOf(device.path);
        const std::string latency = ReadLine(sys / "device" / "latency_timer");
        // Left unset when the file is absent, so that unknown differs from a timer of 0.
        if (!latency.empty()) device.latencyTimerMs = std::atoi(latency.c_str());
        devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice& a, const SerialDevice& b) { return a.path < b.path; });
    return devices;
}

bool IsUsbAdapter(const std::string& path) {
    std::error_code error;
    // A by-id link is resolved to its /dev node first, because the name looked up under
    // /sys/class/tty is that of the node. A path that does not exist counts as no adapter.
    const fs::path device = fs::canonical(path, error);
    if (error) return false;
    return UsbOf(fs::path("/sys/class/tty") / device.filename() / "device").has_value();
}

#endif

}  // namespace quor::tools
