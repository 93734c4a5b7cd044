// The watchdog's own state and its tick, apart from the thread's loop so
// that a tick can be driven on its own.
#pragma once

#include <cstdint>

namespace quor {

struct WatchdogState {
    bool boosted;                     // the worker's priority is raised
    std::int32_t lastReadProgress;    // readProgress at the last tick with the link open
    std::int32_t lastWriteProgress;   // writeProgress likewise
    std::int32_t keepAliveCountdown;  // idle ticks to go before the next keep-alive
};

// Zeroes the link's progress counters and gives the start state.
WatchdogState StartWatchdogState();

// One tick after its sleep: nothing while the link is closed; else the
// stall test and priority change, the keep-alive countdown, the snapshot.
void WatchdogTick(WatchdogState& state);

}  // namespace quor
