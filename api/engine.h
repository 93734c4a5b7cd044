// The engine: worker thread, watchdog thread, their start and stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/holding.h"
#include "api/request.h"
#include "platform/thread.h"

namespace quor {

// A thread's "I have ended" event, shared by the thread that signals it and
// the one that waits for it. Either may give up first (a wait that runs out);
// the last of the two to let go closes the event.
struct ExitSignal {
    PlatformEvent* event;      // manual reset
    std::atomic<int> holders;  // 2 when made: the signaller and the waiter
};
void SignalExit(ExitSignal* signal);                      // signal, then let go
WaitResult AwaitExit(ExitSignal* signal, int timeoutMs);  // wait, then let go
void ReleaseExitSignal(ExitSignal* signal);

struct EngineState {
    std::atomic<ThreadRef> workerThread{0};
    std::atomic<ThreadRef> watchdogThread{0};
    std::atomic<int> engineRunning{0};
    std::atomic<int> stopWatchdog{0};
    // The watchdog's exit signal, made by StopEngine; the worker's travels
    // in the shutdown request, which also gives the worker its hold on this one.
    std::atomic<ExitSignal*> watchdogExited{nullptr};
    std::atomic<int> priorityIndex{0};
    std::atomic<Request*> currentRequest{nullptr};
    PlatformLock* completionLock = nullptr;  // made at load, lives as long as the process
    RequestQueue requestQueue{};
    // Serialises the start of the engine against other starts and stops.
    PlatformLock* startLock = nullptr;  // made at load, lives as long as the process
    // 1 from a thread's start until just before it signals its exit: a new
    // engine does not start while a thread of the last one still runs.
    std::atomic<int> workerAlive{0};
    std::atomic<int> watchdogAlive{0};
    // The run whose requests are accepted: set when a start has its worker,
    // 0 from the queueing of that run's shutdown request on. Written under
    // the queue's lock.
    std::atomic<std::uint32_t> acceptingRun{0};
    std::uint32_t lastRun = 0;    // the last run started; under the start lock
    std::uint32_t workerRun = 0;  // the run of the worker being started; read by it at its start
    // Set when a stop ran out of time with the worker still running: the
    // library then stays loaded until the process ends.
    std::atomic<bool> pinned{false};
};

extern EngineState gEngine;

// Windows thread priority levels, indexed by QuorSetPriority.
inline constexpr int kPriorityTable[7] = {-15, -2, -1, 0, 1, 2, 15};
constexpr int kPriorityHighest = 2;
constexpr int kPriorityTimeCritical = 15;
constexpr int kPriorityIndexCount = 7;
constexpr int kTimeCriticalIndex = 6;  // a time-critical command (the power-up's pulse train and pause)

constexpr int kStopWaitMillis = 10000;  // StopEngine's and the worker's exit waits
constexpr int kWatchdogTickMillis = 200;
constexpr int kKeepAliveTicks = 5;

// A hold on the start lock, which serialises starts and stops.
class QUOR_SCOPED_CAPABILITY StartLockHold : public Holding<PlatformLock> {
  public:
    StartLockHold() QUOR_ACQUIRE(gEngine.startLock);
    ~StartLockHold() QUOR_RELEASE() {}
};
int StartEngine() QUOR_REQUIRES(gEngine.startLock);
// A stop aborts the running command and ends the worker. 0 once the worker
// of the last run has ended, also when an earlier stop ran out of time and
// it has ended since; ERR_TERMINATE_TIMEOUT while it still runs.
int StopEngine();
// QuorTerminateCom: a stop; after a time-out the library is pinned, so that
// no unload unmaps the code the worker still runs.
int TerminateEngine();
int SetPriorityIndex(int index);
int ApplyPriorityIndex(int index);
void WorkerMain();
void WatchdogMain();

// What the engine calls out to; tests replace entries (before the engine
// starts) to make commands block, fault or throw, thread starts or events
// fail, and to count requests and priority changes. The defaults are the
// real ones.
struct EngineHooks {
    int (*runCommand)(const Request& request);
    bool (*startThread)(void (*body)(), ThreadRef* started);
    PlatformEvent* (*createEvent)(bool manualReset);
    Request* (*allocateRequest)();
    void (*freeRequest)(Request* request);
    bool (*setThreadPriority)(ThreadRef thread, int windowsLevel);
};
extern EngineHooks gEngineHooks;
EngineHooks DefaultEngineHooks();

}  // namespace quor
