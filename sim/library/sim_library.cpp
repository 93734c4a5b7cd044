// The exports that only the simulator library has: attach and detach a
// simulated analyser, and write the wire trace to a file.
#include "sim/library/sim_library.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "quorsim.h"

namespace quor {
namespace {

constexpr int kPortCount = 10;

// The attached analysers by port. One that is detached or replaced is
// destroyed: if the library still has it open it falls silent, like an
// unplugged analyser, and is freed when the port closes.
struct SimRegistry {
    std::mutex mutex;
    sim::Simulator* attached[kPortCount] = {};
};

// Never destroyed: the engine may still run while static destructors do.
SimRegistry& Registry() {
    static SimRegistry* registry = new SimRegistry;
    return *registry;
}

struct TraceFile {
    std::mutex mutex;
    std::FILE* file = nullptr;
};

TraceFile& Trace() {
    static TraceFile* trace = new TraceFile;
    return *trace;
}

const char* TraceEventName(PortTraceEvent event) {
    switch (event) {
        case kTraceRts:
            return "RTS";
        case kTraceDtr:
            return "DTR";
        case kTraceWrite:
            return "TX";
        case kTraceRead:
            return "RX";
        case kTraceCts:
            return "CTS";
        case kTraceDsr:
            return "DSR";
        case kTracePurge:
            return "PURGE";
        case kTraceBaud:
            return "BAUD";
    }
    return "?";
}

void WriteTraceLine(void* context, PortTraceEvent event, double micros, std::uint32_t value) {
    auto* trace = static_cast<TraceFile*>(context);
    char line[64];
    int length = FormatTraceLine(event, micros, value, line, sizeof line);
    std::lock_guard<std::mutex> hold(trace->mutex);
    if (trace->file != nullptr) std::fwrite(line, 1, static_cast<std::size_t>(length), trace->file);
}

}  // namespace

sim::Simulator* AttachedSimulator(int port) {
    if (port < 0 || port >= kPortCount) return nullptr;
    SimRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    return registry.attached[port];
}

int FormatTraceLine(PortTraceEvent event, double micros, std::uint32_t value, char* text, std::size_t size) {
    const char* name = TraceEventName(event);
    int length;
    if (event == kTraceWrite || event == kTraceRead) {
        length = std::snprintf(text, size, "%.3f %s 0x%02X\n", micros, name, static_cast<unsigned>(value));
    } else {
        length = std::snprintf(text, size, "%.3f %s %u\n", micros, name, static_cast<unsigned>(value));
    }
    if (length < 0) return 0;
    return static_cast<std::size_t>(length) < size ? length : static_cast<int>(size) - 1;
}

}  // namespace quor

using quor::Registry;

extern "C" QUOR_EXPORT int QUORAPI QuorSimAttach(int port, const char* options) {
    if (port < 0 || port >= quor::kPortCount) return ERR_PORT_RANGE;
    try {
        quor::sim::SimConfig config;
        quor::sim::SimFaults faults;
        std::string error;
        if (!quor::sim::ParseOptions(options != nullptr ? options : "", &config, &faults, &error)) {
            return ERR_SIM_OPTIONS;
        }
        quor::sim::Simulator* sim = quor::sim::CreateSimulator(config);
        quor::sim::SetFaults(sim, faults);
        quor::SimRegistry& registry = Registry();
        std::lock_guard<std::mutex> hold(registry.mutex);
        if (registry.attached[port] != nullptr) quor::sim::DestroySimulator(registry.attached[port]);
        quor::sim::AttachSimulator(port, sim);
        registry.attached[port] = sim;
        return 0;
    } catch (...) {
        return ERR_EXCEPTION;
    }
}

extern "C" QUOR_EXPORT int QUORAPI QuorSimDetach(int port) {
    if (port < 0 || port >= quor::kPortCount) return ERR_PORT_RANGE;
    quor::SimRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    if (registry.attached[port] != nullptr) quor::sim::DestroySimulator(registry.attached[port]);
    registry.attached[port] = nullptr;
    return 0;
}

extern "C" QUOR_EXPORT int QUORAPI QuorSimTrace(const char* path) {
    quor::TraceFile& trace = quor::Trace();
    std::FILE* opened = nullptr;
    if (path != nullptr) {
        opened = std::fopen(path, "wb");  // the same \n lines on every system
        if (opened == nullptr) return errno != 0 ? errno : EIO;
        std::fputs("# quor wire trace: microseconds event value\n", opened);
    }
    std::FILE* previous;
    {
        std::lock_guard<std::mutex> hold(trace.mutex);
        previous = trace.file;
        trace.file = opened;
    }
    quor::SetPortTraceHook(opened != nullptr ? quor::WriteTraceLine : nullptr, &trace);
    if (previous != nullptr) std::fclose(previous);
    return 0;
}
