// The link's process-wide state. Every field is one word written with one
// store by the worker thread (the watchdog also zeroes the two progress
// counters when it starts); other threads read them without a lock and
// accept a value one tick old, hence relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace quor {

struct SerialPort;

struct LinkState {
    std::atomic<SerialPort*> portHandle{nullptr};   // the open port, or null
    std::atomic<int> linkOpen{0};                   // 1 while connected
    std::atomic<std::uint32_t> maxBaud{0};          // highest port rate, <= 115200
    std::atomic<int> readChunk{0};                  // bytes per timed chunk, 1..1024
    std::atomic<int> baudDivisor{0};                // 115200 / link rate
    std::atomic<std::uint8_t> blockMode{0};         // 1 block mode, 0 paced mode
    std::atomic<int> dtrLevel{0};                   // DTR level last set
    std::atomic<int> reading{0};                    // 1 while ReadBytes runs
    std::atomic<int> writing{0};                    // 1 while SendPacket runs
    std::atomic<std::int32_t> readProgress{0};      // paced DTR edges, mod 2^31
    std::atomic<std::int32_t> writeProgress{0};     // bytes (paced) or attempts (block), mod 2^31
    std::atomic<int> deviceType{0};                 // 0 before the first connect, then 1 or 2
};

extern LinkState gLink;

// The port all link I/O goes to.
inline SerialPort* LinkPort() { return gLink.portHandle.load(std::memory_order_relaxed); }

inline bool InBlockMode() { return gLink.blockMode.load(std::memory_order_relaxed) != 0; }

// Counter step modulo 2^31.
inline void AdvanceProgress(std::atomic<std::int32_t>& counter) {
    // Unsigned, so that the step past 2^31-1 wraps instead of overflowing.
    const std::uint32_t next = static_cast<std::uint32_t>(counter.load(std::memory_order_relaxed)) + 1;
    counter.store(static_cast<std::int32_t>(next & 0x7FFFFFFF), std::memory_order_relaxed);
}

}  // namespace quor
