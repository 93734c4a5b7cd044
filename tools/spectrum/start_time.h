// When an acquisition started, from what quorctl knows when it reads the
// spectrum: the start it recorded itself, or the real timer of an
// acquisition that is still running. Otherwise it is not known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor::tools {

// This computer's time, milliseconds since 1970-01-01 UTC.
std::int64_t NowMs();

// An acquisition that this quorctl run started and stopped, or one it found
// running and saw stop.
struct RecordedStart {
    std::int64_t startMs = 0;     // computer time at the start, less the real time already on the timer
    std::int64_t stopRealMs = 0;  // real timer when it was stopped (when last seen running, if found so)
    bool foundRunning = false;    // started elsewhere: startMs is the computer's time less its real timer
};

struct StartEvidence {
    std::optional<RecordedStart> recorded;
    bool acquiring = false;     // the acquisition still runs at the read
    std::int64_t realMs = 0;    // the real timer at the read
    std::int64_t readAtMs = 0;  // computer time of that timer reading
};

struct StartTime {
    std::optional<std::int64_t> startMs;
    std::string remark;  // how it was found, or why it is not known
};

StartTime DetermineStart(const StartEvidence& evidence);

}  // namespace quor::tools
