// Creating simulators, attaching them to port numbers, and what tests and
// tools may ask of them or change in them.
#include "sim/sim.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>

#include "sim/model.h"
#include "timing/micro_clock.h"

namespace quor::sim {
namespace {

// The simulators that exist. Which port number each one sits on is the
// port seam's to know. Taken before any simulator's own mutex.
std::mutex gRegistryMutex;
std::vector<Simulator*> gLive;
// Every record not yet freed: the live ones and those destroyed while
// their port was open.
std::vector<Simulator*> gRecords;

#ifndef _WIN32
// No thread of the parent may be inside a simulator's mutex when the
// process is copied: the child would wait for it for ever instead of
// finding the port busy. Registered at the first simulator, after the
// library's own handlers (made at load), so that these run first before
// the fork and take the locks in the order the simulator nests them, the
// registry, then each record, then (the library's) the port seam.
void LockAllForFork() {
    gRegistryMutex.lock();
    for (Simulator* record : gRecords) record->mutex.lock();
}

void UnlockAllAfterFork() {
    for (Simulator* record : gRecords) record->mutex.unlock();
    gRegistryMutex.unlock();
}

void RegisterForkHandlers() {
    static const bool registered =
        pthread_atfork(LockAllForFork, UnlockAllAfterFork, UnlockAllAfterFork) == 0;
    (void)registered;
}
#else
void RegisterForkHandlers() {}
#endif

void Forget(std::vector<Simulator*>& records, Simulator* sim) {
    records.erase(std::remove(records.begin(), records.end(), sim), records.end());
}

}  // namespace

std::mutex& RegistryMutex() { return gRegistryMutex; }

bool IsLive(const Simulator* sim) { return std::find(gLive.begin(), gLive.end(), sim) != gLive.end(); }

std::unique_lock<std::mutex> Enter(Simulator& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    AdvanceModel(s, ElapsedMicros());
    return lock;
}

Simulator* CreateSimulator(const SimConfig& config) {
    RegisterForkHandlers();
    auto* sim = new Simulator;
    sim->config = config;
    sim->now = ElapsedMicros();
    InitState(*sim);
    sim->endpoint = SimulatorEndpoint(sim);
    std::lock_guard<std::mutex> registry(gRegistryMutex);
    gLive.push_back(sim);
    gRecords.push_back(sim);
    return sim;
}

void DestroySimulator(Simulator* sim) {
    if (sim == nullptr) return;
    std::lock_guard<std::mutex> registry(gRegistryMutex);
    if (!IsLive(sim)) return;
    Forget(gLive, sim);
    DetachPortEndpointContext(sim);
    {
        // The port layer still holds the endpoint of an open port: the record
        // stays, silent, until that port closes.
        std::lock_guard<std::mutex> lock(sim->mutex);
        if (sim->portOpen) {
            sim->faults = SimFaults{};
            sim->faults.silent = true;
            sim->orphaned = true;
            return;
        }
    }
    Forget(gRecords, sim);
    delete sim;
}

void FreeOrphan(Simulator* sim) {
    std::lock_guard<std::mutex> registry(gRegistryMutex);
    Forget(gRecords, sim);
    delete sim;
}

bool AttachSimulator(int port, Simulator* sim) {
    if (sim == nullptr) return false;
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    return IsLive(sim) && AttachPortEndpoint(port, &sim->endpoint);
}

void DetachSimulator(int port) { DetachPortEndpoint(port); }

Simulator* AttachedSimulator(int port) {
    PortEndpoint attached;
    if (!AttachedPortEndpoint(port, &attached)) return nullptr;
    auto* sim = static_cast<Simulator*>(attached.context);
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    return IsLive(sim) && sim->endpoint.open == attached.open ? sim : nullptr;
}

void SetFaults(Simulator* sim, const SimFaults& faults) {
    auto lock = Enter(*sim);
    sim->faults = faults;
}

SimFaults GetFaults(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->faults;
}

std::vector<SimPacket> ReceivedPackets(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->packets;
}

void ClearReceivedPackets(Simulator* sim) {
    auto lock = Enter(*sim);
    sim->packets.clear();
}

std::vector<SimTraceEntry> Trace(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->trace;
}

void ClearTrace(Simulator* sim) {
    auto lock = Enter(*sim);
    sim->trace.clear();
}

StatusRecord CurrentStatus(Simulator* sim) {
    std::uint8_t bytes[20];
    {
        auto lock = Enter(*sim);
        BuildStatusRecord(*sim, bytes);
    }
    StatusRecord record;
    static_assert(sizeof record == sizeof bytes);
    std::copy(bytes, bytes + 20, reinterpret_cast<std::uint8_t*>(&record));
    return record;
}

std::uint32_t ChannelCount(Simulator* sim) {
    auto lock = Enter(*sim);
    return ChannelsAtGain(*sim);
}

std::vector<std::uint32_t> Memory(Simulator* sim, int firstChannel, int count) {
    auto lock = Enter(*sim);
    std::vector<std::uint32_t> counts;
    for (int k = 0; k < count; ++k)
        counts.push_back(MemoryCell(*sim, static_cast<std::uint32_t>(firstChannel + k)));
    return counts;
}

void SetMemory(Simulator* sim, int firstChannel, const std::vector<std::uint32_t>& counts) {
    auto lock = Enter(*sim);
    for (std::size_t k = 0; k < counts.size(); ++k) {
        MemoryCell(*sim, static_cast<std::uint32_t>(firstChannel + static_cast<int>(k))) = counts[k];
    }
}

bool Acquiring(Simulator* sim) {
    auto lock = Enter(*sim);
    return (sim->control & QUOR_CONTROL_ACQUIRE) != 0;
}

bool BlockModeSelected(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->config.blockMode;
}

std::uint32_t LineBaud(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->lineBaud;
}

std::uint16_t LockValue(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->lockValue;
}

std::uint32_t PresetTime(Simulator* sim) {
    auto lock = Enter(*sim);
    return sim->presetSeconds;
}

void ClockBytes(Simulator* sim, std::uint8_t clock[8]) {
    auto lock = Enter(*sim);
    CurrentClock(*sim, clock);
}

}  // namespace quor::sim
