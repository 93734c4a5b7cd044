/*
 * Turns the figures of a running step into one line of text and writes it to the error stream, as
 * a bar redrawn in place, a log line or JSON. Compose joins the fields and the bar;
 * FitProgressLine calls it again after each cut until the text fits the terminal. Show limits how
 * often anything is written by the time of the last output, and leaves the bar's line open until
 * End, which the destructor also calls, writes the newline.
 */
#include "tools/common/progress.h"

#include <algorithm>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quor::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidestBar = 30;
constexpr int kNarrowestBar = 10;
constexpr const char* kGap = "  ";
// Ranks 0 and 1 stay while there is room for the bar's percentage.
constexpr int kKeptRanks = 2;
constexpr auto kBarPeriod = std::chrono::milliseconds(100);
constexpr auto kLinePeriod = std::chrono::seconds(10);
constexpr auto kJsonPeriod = std::chrono::seconds(1);

enum class Form { kFull, kBrief, kLeftOut };

// Padded to three digits so that a bar's line keeps its length from 5% to 100%. It rounds, so
// 0.996 already reads 100%.
std::string Percent(double fraction) {
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100 + 0.5));
    return text;
}

// Needs one form per field. With bar 0 the percentage stands alone, without its padding; a
// negative fraction adds neither.
std::string Compose(const std::vector<ProgressField>& fields, const std::vector<Form>& forms, double fraction,
                    int bar) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (forms[i] == Form::kLeftOut) continue;
        if (!line.empty()) line += kGap;
        line += forms[i] == Form::kBrief ? fields[i].brief : fields[i].full;
    }
    if (fraction >= 0) {
        if (!line.empty()) line += kGap;
        std::string percent = Percent(fraction);
        line += bar > 0 ? ProgressBar(fraction, bar) : percent.substr(percent.find_first_not_of(' '));
    }
    return line;
}

int LastRank(const std::vector<ProgressField>& fields) {
    int last = 0;
    for (const ProgressField& field : fields) last = std::max(last, field.rank);
    return last;
}

}  // namespace

std::string ProgressBar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // The clamp above keeps this within 0..width, so the count of dashes cannot go negative. At
    // width 30, 0.5 fills 15 and 0.99 fills all 30.
    int filled = static_cast<int>(fraction * width + 0.5);
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " + Percent(fraction);
}

std::string FitProgressLine(const std::vector<ProgressField>& fields, double fraction, int width) {
    // The floor of 1 keeps a width of 0 or less from becoming a huge unsigned limit.
    const std::size_t limit = static_cast<std::size_t>(std::max(width - 1, 1));
    std::vector<Form> forms(fields.size(), Form::kFull);
    int bar = kWidestBar;
    auto fits = [&] { return Compose(fields, forms, fraction, bar).size() <= limit; };
    // A field without a short form keeps its full one when its rank is shortened.
    auto setRank = [&](int rank, Form form) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].rank == rank && (form != Form::kBrief || !fields[i].brief.empty())) forms[i] = form;
        }
    };
    while (!fits() && bar > kNarrowestBar) --bar;
    // One rank is finished before the next is touched: rank 3 is shortened and, if need be,
    // dropped while rank 2 is still full.
    for (int rank = LastRank(fields); rank >= kKeptRanks && !fits(); --rank) {
        setRank(rank, Form::kBrief);
        if (!fits()) setRank(rank, Form::kLeftOut);
    }
    for (int rank = kKeptRanks - 1; rank >= 0 && !fits(); --rank) setRank(rank, Form::kBrief);
    if (!fits()) bar = 0;
    // Stops above rank 0, whose fields are not dropped; if they are still too long, the text is
    // cut at the limit below.
    for (int rank = kKeptRanks - 1; rank > 0 && !fits(); --rank) setRank(rank, Form::kLeftOut);
    std::string line = Compose(fields, forms, fraction, bar);
    if (line.size() > limit) line.resize(limit);
    return line;
}

std::string ClockDuration(double seconds) {
    if (seconds < 0) return "-:--:--";
    // Rounds to whole seconds first, so 59.6 gives 0:01:00 and not sixty seconds. Hours do not
    // wrap into days.
    long long whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

int TerminalColumns(std::FILE* stream) {
#ifdef _WIN32
    int fd = _fileno(stream);
    if (fd < 0 || _isatty(fd) == 0) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // The window's right column is inclusive, hence the one added.
    if (GetConsoleScreenBufferInfo(handle, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
#else
    int fd = fileno(stream);
    if (fd < 0 || isatty(fd) == 0) return 0;
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    // Reached only for a terminal that gives no size. Text that is not a number parses as 0 and
    // falls through to 80.
    const char* columns = std::getenv("COLUMNS");
    int parsed = columns != nullptr ? std::atoi(columns) : 0;
    return parsed > 0 ? parsed : 80;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, std::FILE* err, ProgressMode mode, std::string what)
    : out_(out), err_(err), mode_(mode), what_(std::move(what)), began_(Clock::now()) {
    // Settled once here, so Show does not meet kAuto afterwards.
    if (mode_ == ProgressMode::kAuto)
        mode_ = TerminalColumns(err_) > 0 ? ProgressMode::kBar : ProgressMode::kLine;
}

void ProgressDisplay::Show(const std::vector<ProgressField>& fields, double fraction, const Json& json,
                           bool final) {
    auto now = Clock::now();
    auto due = [&](Clock::duration period, Clock::time_point from) { return final || now - from >= period; };
    switch (mode_) {
        case ProgressMode::kNone:
        case ProgressMode::kAuto:
            return;
        case ProgressMode::kBar: {
            if (shown_ && !due(kBarPeriod, lastShown_)) return;
            // Two columns short of the width: an echoed ^C stays on the line.
            std::string line = FitProgressLine(fields, fraction, std::max(TerminalColumns(err_) - 2, 20));
            // Output still buffered goes first, so that it keeps its place before the progress
            // text when both streams reach the same terminal.
            std::fflush(out_);
            // \r and clear to the end of the line: the new text may be shorter.
            std::fprintf(err_, "\r%s\033[K", line.c_str());
            lineOpen_ = true;
            break;
        }
        case ProgressMode::kLine: {
            // A final call prints nothing in this mode, and the first line waits ten seconds from
            // construction, so a shorter step leaves no line.
            if (final || !due(kLinePeriod, shown_ ? lastShown_ : began_)) return;
            std::fflush(out_);
            std::fprintf(err_, "quorctl: %s: %s\n", what_.c_str(),
                         Compose(fields, std::vector<Form>(fields.size(), Form::kFull), fraction, 0).c_str());
            break;
        }
        case ProgressMode::kJson: {
            if (shown_ && !due(kJsonPeriod, lastShown_)) return;
            Json line = {{"progress", Json{{"command", what_}}}};
            line["progress"].update(json);
            std::fflush(out_);
            std::fprintf(err_, "%s\n", line.dump().c_str());
            break;
        }
    }
    std::fflush(err_);
    // The early returns skip this, so the period runs from the last output and not from the last
    // call.
    shown_ = true;
    lastShown_ = now;
}

void ProgressDisplay::End() {
    if (!lineOpen_) return;
    std::fputs("\n", err_);
    std::fflush(err_);
    lineOpen_ = false;
}

}  // namespace quor::tools
