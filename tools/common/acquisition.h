// An acquisition followed from start to stop, and the spectrum read in
// pieces: the logic of quorctl's acquire and read without a terminal, for
// any front end. Results are the library's codes; nothing is printed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tools/common/live_spectrum.h"
#include "tools/common/status_text.h"

namespace quor::tools {

// The timers and the two status bits an acquisition is followed by.
struct TimerReading {
    int liveMs = 0;
    int realMs = 0;
    bool liveSelected = false;  // the preset (and a --seconds end) counts the live timer
    bool acquiring = false;
};

// The library's worker runs at idle priority unless asked otherwise: any
// busy program on the machine then holds the reads off, for seconds at a
// time, and the live figures and the actions wait. quorctl and serve are
// the programs the user watches, so before the first call that starts the
// worker they ask for the normal level. Where the system refuses (a worker
// already lowered, no right to raise it) the worker keeps its level: the
// figures then say how uncertain they are.
void AskNormalWorkerPriority();

// Every status field: 0, or the library's code with *failed naming the
// reading that gave it.
int ReadAnalyserStatus(AnalyserStatus* status, const char** failed);

// One status read and the two timers; 0 or the library's code.
int ReadTimers(TimerReading* reading);

// The selected timer of a reading, in milliseconds.
inline int SelectedMs(const TimerReading& reading) {
    return reading.liveSelected ? reading.liveMs : reading.realMs;
}

// What a front end asks of a start.
struct StartRequest {
    bool clear = false;                // the spectrum and the timers first
    std::optional<int> presetSeconds;  // set first; > 0: the analyser stops by itself after it
    bool setClock = false;             // QuorStartAcquisition's setClock
};

struct StartResult {
    int result = 0;               // 0, or the library's code
    const char* failedStep = "";  // the step that code comes from
    bool cleared = false;         // the clear was made, whatever followed it
};

// The one start sequence of every front end: the clear when asked, the
// preset when given, then the start. justBefore, when given, runs right
// before the start (a front end reads there what it counts the acquisition
// from); it returns 0 or a code, naming its step in *step.
StartResult StartSequence(const StartRequest& request,
                          const std::function<int(const char** step)>& justBefore = {});

struct AcquisitionPlan {
    StartRequest start;
    double seconds = 0;         // > 0: stop when the selected timer has run this long
    bool countsDisplay = true;  // total the spectrum while acquiring
    int baud = 115200;          // the line's rate, for the first piece's size
};

// What is known at one poll.
struct AcquisitionProgress {
    TimerReading timers;
    double elapsedSeconds = 0;   // of the selected timer since the start
    // Counts of the spectrum at the timers' live time, each channel's count
    // as read scaled to it (LiveSpectrum).
    long long counts = -1;       // -1: not read yet
    bool countsPartial = false;  // the first pass over the spectrum runs: at least counts
    double countRate = -1;       // counts per live second of the spectrum; -1 until every channel is read
    double countsUncertainty = 0;  // share by which counts and countRate may be off (SpectrumEstimate)
    double deadPercent = -1;     // of the real time since the start; -1 unknown
    double fraction = -1;        // towards the end; -1 no end known
    double etaSeconds = -1;      // wall-clock seconds to the end; -1 unknown
};

enum class AcquisitionEnd { kTimeReached, kAnalyserStopped, kCancelled };

struct AcquisitionOutcome {
    AcquisitionEnd end = AcquisitionEnd::kCancelled;
    TimerReading start;           // before the start
    TimerReading final;           // after the stop
    const char* failedStep = "";  // the step a non-zero result comes from
};

struct AcquisitionCallbacks {
    std::function<void(const AcquisitionProgress&)> progress;  // after every poll
    std::function<bool()> cancelled;                           // true ends the acquisition
    std::function<void(bool running)> running;                 // true once started, false once stopped
};

// Starts an acquisition (StartSequence), follows it until plan.seconds of
// the selected timer, until the analyser stops by itself, or until
// cancelled() says so, and stops it. The stop goes out at the time reached:
// the counts display reads the spectrum in pieces sized to end before it.
// 0 or the library's code (of outcome->failedStep).
int RunAcquisition(const AcquisitionPlan& plan, const AcquisitionCallbacks& callbacks,
                   AcquisitionOutcome* outcome);

// Reads channels first .. first + counts.size() - 1 in pieces sized by
// what a read costs on a line of this rate (in one call when that is
// short), calling progress(fraction) after each and stopping between
// pieces once cancelled() is true; *done is the number of channels read.
// 0 (also when cancelled: *done tells) or the library's code.
int ReadChannels(int first, int baud, std::vector<std::uint32_t>& counts,
                 const std::function<void(double)>& progress, const std::function<bool()>& cancelled,
                 std::size_t* done);

}  // namespace quor::tools
