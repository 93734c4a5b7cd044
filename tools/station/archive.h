// The station's archive: one N42 file per measuring cycle, named by the
// cycle's start, never written over, and removed once older than the
// retention. A cycle that cannot be saved (a full disk, a folder gone) is
// kept in memory and saved at the next try, so the station measures on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "tools/spectrum/document.h"

namespace quor::tools {

// "90", "90s", "15m", "2h", "7d": a whole number of seconds, minutes, hours
// or days, at least one second and at most 100 years. false otherwise.
bool ParseStationDuration(const std::string& text, std::int64_t* seconds);

// A cleared analyser's real timer reads this much: more is a measurement
// that a station keeps rather than clears.
constexpr int kClearedRealMs = 1;

struct ArchiveOptions {
    std::string folder;
    std::int64_t keepSeconds = 0;  // 0: keep every file
};

struct ArchiveState {
    std::uint64_t saved = 0;     // cycles saved since the start
    std::uint64_t failures = 0;  // tries that failed
    std::size_t waiting = 0;     // cycles kept in memory, not saved yet
    bool failing = false;        // the last try failed
    std::string error;           // why, while failing
    std::int64_t lastSavedMs = 0;
    std::string lastFile;  // the name of the last file saved
};

class Archive {
  public:
    // log: one line for each change between saving and failing, and for
    // files removed by the retention.
    Archive(ArchiveOptions options, std::function<void(const std::string&)> log);

    // Makes the folder if it is missing: false with a message when it cannot
    // be made or is no folder.
    bool Open(std::string* error);

    // Saves a finished cycle, with the cycles still waiting; what cannot be
    // saved waits for the next call or Retry. Then removes the files the
    // retention has passed.
    void Add(SpectrumDocument cycle);
    void Retry();

    ArchiveState State() const;
    const ArchiveOptions& Options() const { return options_; }

  private:
    void SaveWaiting();  // with mutex_ held
    void Prune();        // with mutex_ held
    int SaveOne(const SpectrumDocument& cycle, std::string* name);

    const ArchiveOptions options_;
    const std::function<void(const std::string&)> log_;
    mutable std::mutex mutex_;
    std::deque<SpectrumDocument> waiting_;
    ArchiveState state_;
};

// The archive's file name for a cycle that started at startMs (Unix ms):
// "quor-SERIAL-YYYYMMDDTHHMMSS.mmmZ.n42", without SERIAL when none.
std::string CycleFileName(std::int64_t startMs, const std::optional<int>& serial);
// The start that a name of CycleFileName gives, or nothing for any other name.
std::optional<std::int64_t> CycleFileStart(const std::string& name);

}  // namespace quor::tools
