// The exports that only the simulator library has: attach and detach a
// simulated analyser, and write the wire trace to a file.
#include "sim/library/sim_library.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/port_trace.h"
#include "quorsim.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

bool ValidPort(int port) { return port >= 0 && port < QUOR_PORT_COUNT; }

// Makes each attach or detach, with the destruction of the analyser it
// replaces, one step. Which analyser sits on which port is the seam's to
// know. Destroyed only at unload, after the engine has stopped.
std::mutex& AttachMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// An analyser that is detached or replaced is destroyed: if the library
// still has it open it falls silent, like an unplugged analyser, and is
// freed when the port closes. Expects AttachMutex() held.
void DestroyAttached(int port) { sim::DestroySimulator(sim::AttachedSimulator(port)); }

struct TraceFile {
    std::mutex mutex;
    std::FILE* file = nullptr;
};

// Destroyed at unload, as above.
TraceFile& GlobalTraceFile() {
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

// Stamped with the library's microsecond clock, the one its link runs on.
void WriteTraceLine(void* context, PortTraceEvent event, std::uint32_t value) {
    auto* trace = static_cast<TraceFile*>(context);
    char line[64];
    const int length = FormatTraceLine(event, ElapsedMicros(), value, line, sizeof line);
    std::lock_guard<std::mutex> hold(trace->mutex);
    if (trace->file != nullptr) std::fwrite(line, 1, static_cast<std::size_t>(length), trace->file);
}

// At unload (or exit), after the engine has stopped: the analysers attached
// and the trace file go with the library. Made at load, so that its end
// comes after the stop that the engine's first start registers.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        {
            std::lock_guard<std::mutex> hold(AttachMutex());
            for (int port = 0; port < QUOR_PORT_COUNT; ++port) {
                DestroyAttached(port);
                sim::DetachSimulator(port);
            }
        }
        SetPortTraceHook(nullptr, nullptr);
        TraceFile& trace = GlobalTraceFile();
        if (trace.file != nullptr) std::fclose(trace.file);
        delete &trace;
        delete &AttachMutex();
    }
};
ReleaseAtUnload gReleaseAtUnload;

}  // namespace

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

extern "C" QUOR_EXPORT int QUORAPI QuorSimAttach(int port, const char* options) {
    if (!quor::ValidPort(port)) return ERR_PORT_RANGE;
    try {
        quor::sim::SimConfig config;
        quor::sim::SimFaults faults;
        std::string error;
        if (!quor::sim::ParseOptions(options != nullptr ? options : "", &config, &faults, &error)) {
            return ERR_SIM_OPTIONS;
        }
        quor::sim::Simulator* sim = quor::sim::CreateSimulator(config);
        quor::sim::SetFaults(sim, faults);
        std::lock_guard<std::mutex> hold(quor::AttachMutex());
        quor::DestroyAttached(port);
        quor::sim::AttachSimulator(port, sim);
        return 0;
    } catch (...) {
        return ERR_EXCEPTION;
    }
}

extern "C" QUOR_EXPORT int QUORAPI QuorSimDetach(int port) {
    if (!quor::ValidPort(port)) return ERR_PORT_RANGE;
    std::lock_guard<std::mutex> hold(quor::AttachMutex());
    quor::DestroyAttached(port);
    quor::sim::DetachSimulator(port);
    return 0;
}

extern "C" QUOR_EXPORT int QUORAPI QuorSimTrace(const char* path) {
    quor::TraceFile& trace = quor::GlobalTraceFile();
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
