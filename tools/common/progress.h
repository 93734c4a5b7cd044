// The progress of a long step: one updating line on a terminal, a plain
// line now and then in a log, JSON for programs, or nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/json.h"

namespace quor::tools {

// kAuto: the updating line when standard error is a terminal, else kLine.
enum class ProgressMode { kAuto, kBar, kLine, kJson, kNone };

// One figure of a progress line: its full form, a shorter one (or empty
// when it has none), and its rank: 0 is kept longest.
struct ProgressField {
    std::string full;
    std::string brief;
    int rank = 0;
};

// "[##########----------]  50%" for fraction 0..1 (clamped); width is the
// number of characters between the brackets.
std::string ProgressBar(double fraction, int width);

// The fields in their order, then a bar towards fraction (none when it is
// negative), in at most width - 1 columns: the bar narrows first; then from
// the last rank down to rank 2 each rank takes its short form, or is left
// out if that is not enough; then ranks 1 and 0 take their short forms;
// then the bar gives way to its percentage; then rank 1 is left out.
std::string FitProgressLine(const std::vector<ProgressField>& fields, double fraction, int width);

// "1:02:03" for 3723 seconds; "-:--:--" for a negative value.
std::string ClockDuration(double seconds);

// The terminal's width in columns, or 0 when the stream is not a terminal.
int TerminalColumns(std::FILE* stream);

class ProgressDisplay {
  public:
    // what names the step in plain lines and JSON ("acquire", "read").
    ProgressDisplay(std::FILE* out, std::FILE* err, ProgressMode mode, std::string what);
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;
    ~ProgressDisplay() { End(); }

    // Shows the progress as the mode says, at most as often as it wants:
    // the updating line ten times a second, a plain line every 10 s, JSON
    // every second. final shows it whatever the time.
    void Show(const std::vector<ProgressField>& fields, double fraction, const Json& json,
              bool final = false);
    // Ends the updating line, so that what follows starts on a line of its own.
    void End();

  private:
    std::FILE* out_;
    std::FILE* err_;
    ProgressMode mode_;
    std::string what_;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point lastShown_;
    bool shown_ = false;
    bool lineOpen_ = false;
};

}  // namespace quor::tools
