// The engine: worker thread, watchdog thread, their start and stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/request.h"
#include "platform/thread.h"
#include "timing/micro_clock.h"

namespace quor {

struct EngineState {
    std::atomic<ThreadRef> workerThread{0};
    std::atomic<ThreadRef> watchdogThread{0};
    std::atomic<int> engineRunning{0};
    std::atomic<int> stopWatchdog{0};
    std::atomic<PlatformEvent*> workerExited{nullptr};
    std::atomic<PlatformEvent*> watchdogExited{nullptr};
    std::atomic<int> priorityIndex{0};
    std::atomic<Request*> currentRequest{nullptr};
    PlatformLock* completionLock = nullptr;   // lives as long as the process
    std::atomic<bool> unsupportedOnType1[kRequestKindCount] = {};
    RequestQueue requestQueue{};
    MicroClock clock{};
};

extern EngineState gEngine;

// Windows thread priority levels, indexed by QuorSetPriority.
inline constexpr int kPriorityTable[7] = {-15, -2, -1, 0, 1, 2, 15};
constexpr int kPriorityHighest = 2;
constexpr int kPriorityTimeCritical = 15;

int StartEngine();
int StopEngine();
int SetPriorityIndex(int index);
int ApplyPriorityIndex(int index);
void WorkerMain();
void WatchdogMain();

}  // namespace quor
