/*
 * Runs acquisitions of a fixed length back to back on one thread: start the analyser, sleep to the
 * cycle's end, stop it, read the whole spectrum, hand it to the archive, start again. Until Stop
 * is called, a step that fails is tried again a second later. cycleStartMs_, guarded by mutex_,
 * ties the steps together: Begin sets it, Run derives the cycle's end from it and View shows it.
 * Stop wakes the thread and joins it, so it can last as long as the final stop and read.
 */
#include "tools/serve/station_cycles.h"

#include <algorithm>
#include <chrono>

#include "tools/common/errors.h"
#include "tools/spectrum/start_time.h"

namespace quor::tools {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kActionTimeout{20000};
constexpr std::int64_t kRetryMs = 1000;
// A full read of 16384 channels at the slowest rate, with room to spare.
constexpr milliseconds kReadTimeout{10 * 60 * 1000};

}  // namespace

StationCycles::StationCycles(LinkOwner& link, Archive& archive, std::int64_t cycleSeconds,
                             std::function<void(const std::string&)> log)
    : link_(link), archive_(archive), cycleMs_(cycleSeconds * 1000), log_(std::move(log)) {}

StationCycles::~StationCycles() { Stop(); }

void StationCycles::Start() { thread_ = std::thread([this] { Run(); }); }

void StationCycles::Stop() {
    {
        // Set under the mutex so that a Sleep between its test of the flag and its wait cannot
        // miss the wake-up. The lock is released before the join, since the thread needs it to
        // finish.
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

StationView StationCycles::View() const {
    StationView view;
    view.folder = archive_.Options().folder;
    view.cycleSeconds = cycleMs_ / 1000;
    {
        std::lock_guard lock(mutex_);
        view.cycleStartMs = cycleStartMs_;
    }
    view.archive = archive_.State();
    return view;
}

bool StationCycles::Sleep(std::int64_t untilMs) {
    std::unique_lock lock(mutex_);
    // Tested before the time, so a stop wins even when untilMs has already passed.
    while (!stopping_.load()) {
        std::int64_t left = untilMs - NowMs();
        if (left <= 0) return true;
        wake_.wait_for(lock, milliseconds(std::min<std::int64_t>(left, kRetryMs)));
    }
    return false;
}

bool StationCycles::Begin() {
    LinkSnapshot snapshot = link_.Snapshot();
    if (snapshot.state != LinkState::kConnected || !snapshot.status) return false;
    const AnalyserStatus& status = *snapshot.status;
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = cycleStartMs_ == 0;
    }
    // Counts that no cycle saved (a station that ended without saving) are
    // measured on to their cycle's end, never cleared.
    bool resume = first && (Acquiring(status.record) || status.realMs > kClearedRealMs);
    LinkAction start;
    start.kind = LinkAction::kStart;
    start.clear = !resume;
    if (!(resume && Acquiring(status.record))) {
        int result = link_.Perform(start, kActionTimeout);
        if (result != 0) return false;
    }
    // A resumed cycle is dated back by the real time already measured: a status taken at 1,000,000
    // ms with 240,000 ms on the timer gives a start of 760,000, and a 600 s cycle then ends at
    // 1,360,000.
    std::int64_t startMs = resume ? snapshot.statusAtMs - status.realMs : NowMs();
    if (resume) log_("station: the analyser holds a cycle not saved; it is measured to its end");
    std::lock_guard lock(mutex_);
    // Kept at 1 or more, because 0 means that no cycle has begun and would let a later Begin
    // resume instead of clear.
    cycleStartMs_ = std::max<std::int64_t>(startMs, 1);
    return true;
}

bool StationCycles::End(bool last) {
    LinkAction stop;
    stop.kind = LinkAction::kStop;
    int result = link_.Perform(stop, kActionTimeout);
    if (result != 0) {
        log_("station: the cycle cannot be stopped yet: " + DescribeResult(result));
        return false;
    }
    SpectrumDocument spectrum;
    std::string error;
    if (!link_.WholeSpectrum(&spectrum, kReadTimeout, &error)) {
        log_("station: the cycle's spectrum cannot be read yet: " + error);
        return false;
    }
    // Handed over before Begin, whose start clears the analyser's counts.
    archive_.Add(std::move(spectrum));
    if (last) return true;
    return Begin();
}

void StationCycles::Run() {
    bool begun = false;
    while (!stopping_.load() && !(begun = Begin())) {
        if (!Sleep(NowMs() + kRetryMs)) return;
    }
    if (!begun) return;  // stopped before the first cycle began: the analyser is left alone
    for (;;) {
        std::int64_t endMs;
        {
            std::lock_guard lock(mutex_);
            endMs = cycleStartMs_ + cycleMs_;
        }
        // A full disk is tried again while the cycle runs.
        while (NowMs() < endMs && archive_.State().waiting > 0 && Sleep(std::min(endMs, NowMs() + 10 * kRetryMs)))
            archive_.Retry();
        // False only when stopping: the loop is then left for the last End, which starts no new
        // cycle.
        if (!Sleep(endMs)) break;
        while (!End(false)) {
            if (!Sleep(NowMs() + kRetryMs)) return;
        }
    }
    End(true);  // the cycle a stop cuts short is kept too
}

}  // namespace quor::tools
