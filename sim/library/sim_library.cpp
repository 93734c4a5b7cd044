// The exports that only the simulator library has: attach and detach a
// simulated analyser, and write the wire trace to a file.
#include "sim/library/sim_library.h"

#include <mutex>
#include <string>

#include "link/trace_file.h"
#include "quorsim.h"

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

// At unload (or exit), after the engine has stopped: the analysers attached
// go with the library. Made at load, so that its end comes after the stop
// that the engine's first start registers.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        {
            std::lock_guard<std::mutex> hold(AttachMutex());
            for (int port = 0; port < QUOR_PORT_COUNT; ++port) {
                DestroyAttached(port);
                sim::DetachSimulator(port);
            }
        }
        delete &AttachMutex();
    }
};
ReleaseAtUnload gReleaseAtUnload;

}  // namespace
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

extern "C" QUOR_EXPORT int QUORAPI QuorSimTrace(const char* path) { return quor::StartTraceFile(path); }
