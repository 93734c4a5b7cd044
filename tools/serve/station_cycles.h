// Station mode of serve: cycles of a fixed length run through the link's
// owner (clear and start, wait, stop, read once the analyser has stopped,
// save), each saved in the archive as it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/serve/link_owner.h"
#include "tools/station/archive.h"

namespace quor::tools {

// What the page and the metrics show of the station.
struct StationView {
    std::string folder;
    std::int64_t cycleSeconds = 0;
    std::int64_t cycleStartMs = 0;  // of the cycle running; 0 before the first
    ArchiveState archive;
};

class StationCycles {
  public:
    // log: one line for each cycle that cannot be ended or read, and the
    // archive's own lines.
    StationCycles(LinkOwner& link, Archive& archive, std::int64_t cycleSeconds,
                  std::function<void(const std::string&)> log);
    ~StationCycles();
    StationCycles(const StationCycles&) = delete;
    StationCycles& operator=(const StationCycles&) = delete;

    void Start();
    // Ends the cycle running, saving what it measured while the analyser
    // answers, and the thread; call before the link's owner stops.
    void Stop();

    StationView View() const;

  private:
    void Run();
    bool Begin();                         // false while the analyser cannot start
    bool End(bool last);                  // stop, read, save; false while that fails
    bool Sleep(std::int64_t untilMs);     // false once stopping

    LinkOwner& link_;
    Archive& archive_;
    const std::int64_t cycleMs_;
    const std::function<void(const std::string&)> log_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::int64_t cycleStartMs_ = 0;
};

}  // namespace quor::tools
