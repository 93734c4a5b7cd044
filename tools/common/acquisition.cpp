#include "tools/common/acquisition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "quordll.h"
#include "tools/common/status_text.h"

namespace quor::tools {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kPollPeriod = std::chrono::milliseconds(250);
constexpr auto kSleepSlice = std::chrono::milliseconds(10);
// The analyser's timers move in ticks of 1/75 s: the stop goes out one tick
// after the predicted moment, so that the time asked for is reached.
constexpr double kStopMarginMs = 15;
// ReadTimers makes three exchanges of about the same length; a stop is one
// of them (the status it writes back) and then its packet.
constexpr int kExchangesPerPoll = 3;
// The counts display reads in pieces of about half a second, so that the
// polls between them come often and the last piece ends close to the
// stop; their fixed part may be a larger share than in a read that is
// waited for.
constexpr double kCountPieceSeconds = 0.5;
constexpr double kCountFixedShare = 0.35;

bool Cancelled(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

// Sleeps until the moment, in slices; false when cancelled meanwhile.
bool SleepUntil(Clock::time_point until, const std::function<bool()>& cancelled) {
    while (Clock::now() < until) {
        if (Cancelled(cancelled)) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kSleepSlice, until - Clock::now()));
    }
    return !Cancelled(cancelled);
}

// Reads the spectrum over and over while the acquisition runs, on a thread
// of its own: each piece with the live time it was read at, each sized to
// end before the deadline that Follow sets for the stop.
struct Counter {
    std::atomic<bool> stop{false};
    std::atomic<bool> polling{false};  // no new piece from a poll until it has decided
    // Steady-clock ticks by which a piece must have ended; 0 until the
    // first poll.
    std::atomic<Clock::rep> deadline{0};
    int channels = 0;
    int baud = 115200;
    std::mutex mutex;  // guards spectrum
    LiveSpectrum spectrum;

    void SetDeadline(Clock::time_point at) { deadline.store(at.time_since_epoch().count()); }
    SpectrumEstimate At(const TimerReading& now) {
        std::lock_guard lock(mutex);
        return spectrum.At(now.liveMs);
    }
};

void Count(Counter* counter) {
    ReadCost cost(counter->baud);
    std::vector<std::uint32_t> piece;
    std::size_t next = 0;
    const auto channels = static_cast<std::size_t>(counter->channels);
    while (!counter->stop.load()) {
        Clock::rep deadline = counter->deadline.load();
        double budget = std::chrono::duration<double>(Clock::time_point(Clock::duration(deadline)) - Clock::now()).count();
        int size = cost.Next(channels - next, std::min(kCountPieceSeconds, budget), kCountFixedShare);
        if (deadline == 0 || counter->polling.load() || cost.Seconds(static_cast<std::size_t>(size)) > budget) {
            std::this_thread::sleep_for(kSleepSlice);
            continue;
        }
        piece.resize(static_cast<std::size_t>(size));
        // The live timer just before and just after: between them, when
        // each channel was read.
        Clock::time_point asked = Clock::now();
        int liveBefore = QuorGetLiveTime();
        Clock::time_point began = Clock::now();
        cost.StatusTook(began - asked);
        LiveReading before = CountingReading(liveBefore, asked, began, cost);
        if (liveBefore < 0 || QuorGetData(piece.data(), static_cast<int>(next), size) != 0) return;
        Clock::time_point ended = Clock::now();
        cost.Took(size, ended - began);
        int liveAfter = QuorGetLiveTime();
        if (liveAfter < 0) return;
        Clock::time_point answered = Clock::now();
        cost.StatusTook(answered - ended);
        LiveReading after = CountingReading(liveAfter, ended, answered, cost);
        {
            std::lock_guard lock(counter->mutex);
            counter->spectrum.Store(static_cast<int>(next), piece,
                                    PieceStamps(before, after, cost, began, ended, piece.size()));
        }
        next += static_cast<std::size_t>(size);
        if (next >= channels) next = 0;
    }
}

// Selected-timer milliseconds per wall-clock millisecond since the start:
// the real timer keeps the wall clock's pace and the live timer falls
// behind it by the dead time, as the analyser's own two timers show. The
// times at which the polls were answered would not do: a poll held up after
// it read the timers makes them seem to run fast, and the stop would come early.
double TimerPace(const TimerReading& start, const TimerReading& now) {
    int liveMs = now.liveMs - start.liveMs, realMs = now.realMs - start.realMs;
    return now.liveSelected && realMs > 0 ? std::clamp(double(liveMs) / realMs, 0.01, 1.0) : 1.0;
}

// The progress figures of one poll against the start and earlier polls.
class ProgressFigures {
  public:
    ProgressFigures(const AcquisitionPlan& plan, const TimerReading& start) : plan_(plan), start_(start) {}

    AcquisitionProgress At(const TimerReading& now, Counter& counter) {
        AcquisitionProgress p;
        p.timers = now;
        p.elapsedSeconds = (SelectedMs(now) - SelectedMs(start_)) / 1000.0;
        int liveMs = now.liveMs - start_.liveMs, realMs = now.realMs - start_.realMs;
        if (realMs > 0) p.deadPercent = std::clamp(100.0 * (1.0 - double(liveMs) / realMs), 0.0, 100.0);
        double left = -1;
        if (plan_.seconds > 0) {
            p.fraction = p.elapsedSeconds / plan_.seconds;
            left = plan_.seconds - p.elapsedSeconds;
        } else if (plan_.start.presetSeconds.value_or(0) > 0) {  // the analyser compares the whole timer
            double preset = *plan_.start.presetSeconds;
            p.fraction = SelectedMs(now) / 1000.0 / preset;
            left = preset - SelectedMs(now) / 1000.0;
        }
        if (left >= 0) p.etaSeconds = left / TimerPace(start_, now);
        if (counter.channels > 0) {
            SpectrumEstimate e = counter.At(now);
            if (e.read) {
                p.counts = static_cast<long long>(e.total);
                p.countsPartial = !e.complete;
                p.countRate = e.ratePerSecond;
                p.countsUncertainty = e.uncertainty;
            }
        }
        return p;
    }

  private:
    const AcquisitionPlan& plan_;
    TimerReading start_;
};

struct Watch {
    int result = 0;
    const char* step = "";
    AcquisitionEnd end = AcquisitionEnd::kCancelled;
};

// Polls the timers until the acquisition should end. With plan.seconds the
// moment the selected timer reaches it is predicted from its pace; the last
// wait ends at that moment and no poll delays the stop.
Watch Follow(const AcquisitionPlan& plan, const AcquisitionCallbacks& callbacks, const TimerReading& start,
             Counter& counter) {
    ProgressFigures figures(plan, start);
    double quickestPollMs = 1e9;
    for (;;) {
        counter.polling.store(false);
        if (!SleepUntil(Clock::now() + kPollPeriod, callbacks.cancelled)) return {};
        TimerReading now;
        counter.polling.store(true);
        auto asked = Clock::now();
        int result = ReadTimers(&now);
        auto answered = Clock::now();
        if (result != 0) return {result, "status", AcquisitionEnd::kCancelled};
        // A poll may wait behind a piece of the counts display; the timers
        // are read at its end.
        auto at = answered;
        double pollMs = Millis(answered - asked).count();
        quickestPollMs = std::min(quickestPollMs, pollMs);
        if (callbacks.progress) callbacks.progress(figures.At(now, counter));
        double leftMs = plan.seconds * 1000 - (SelectedMs(now) - SelectedMs(start));
        if (plan.seconds > 0 && leftMs <= 0) return {0, "", AcquisitionEnd::kTimeReached};
        if (!now.acquiring) return {0, "", AcquisitionEnd::kAnalyserStopped};
        if (plan.seconds <= 0) {
            counter.SetDeadline(Clock::time_point::max());
            continue;
        }
        double wallLeftMs = leftMs / TimerPace(start, now);
        // The stop takes effect one status exchange after it is asked for.
        double stopLeadMs = quickestPollMs / kExchangesPerPoll;
        auto due =
            at + std::chrono::duration_cast<Clock::duration>(Millis(wallLeftMs - stopLeadMs + kStopMarginMs));
        // No piece may still run when the stop is due, nor hold up the
        // poll before it.
        counter.SetDeadline(due - std::chrono::duration_cast<Clock::duration>(Millis(2 * pollMs)));
        if (wallLeftMs <= Millis(kPollPeriod).count() + pollMs) {
            if (!SleepUntil(due, callbacks.cancelled)) return {};
            return {0, "", AcquisitionEnd::kTimeReached};
        }
    }
}

}  // namespace

void AskNormalWorkerPriority() {
    constexpr int kNormal = 3;  // QuorSetPriority's index of the normal level
    QuorSetPriority(kNormal);   // refused: the level stays, as said in the header
}

int ReadAnalyserStatus(AnalyserStatus* status, const char** failed) {
    *failed = "status";
    int result = QuorGetStatus(&status->record);
    if (result != 0) return result;
    status->deviceType = QuorGetDeviceType();
    struct Getter {
        const char* what;
        int(QUORAPI* get)();
        int* value;
    };
    const Getter getters[] = {{"gain", QuorGetGain, &status->channels},
                              {"live time", QuorGetLiveTime, &status->liveMs},
                              {"real time", QuorGetRealTime, &status->realMs},
                              {"battery", QuorGetBatteryCapacity, &status->batteryPercent}};
    for (const Getter& getter : getters) {
        *failed = getter.what;
        Clock::time_point asked = Clock::now();
        result = getter.get();
        if (result < 0) return result;
        *getter.value = result;
        if (getter.value == &status->liveMs) status->liveAsked = asked, status->liveAnswered = Clock::now();
    }
    status->clock.clear();
    if (status->deviceType == 2) {
        char clock[20] = {};
        *failed = "clock";
        result = QuorGetDateAndTime(clock);
        if (result != 0) return result;
        status->clock.assign(clock, strnlen(clock, sizeof clock));
    }
    return 0;
}

int ReadTimers(TimerReading* reading) {
    StatusRecord record{};
    int result = QuorGetStatus(&record);
    if (result != 0) return result;
    reading->liveSelected = LiveTimerSelected(record);
    reading->acquiring = Acquiring(record);
    reading->liveMs = QuorGetLiveTime();
    if (reading->liveMs < 0) return reading->liveMs;
    reading->realMs = QuorGetRealTime();
    return reading->realMs < 0 ? reading->realMs : 0;
}

StartResult StartSequence(const StartRequest& request,
                          const std::function<int(const char** step)>& justBefore) {
    StartResult started;
    auto step = [&started](const char* name, int result) {
        if (result != 0) started.result = result, started.failedStep = name;
        return result == 0;
    };
    if (request.clear) {
        if (!step("clear", QuorClearDataAndTime())) return started;
        started.cleared = true;
    }
    if (request.presetSeconds && !step("preset", QuorSetAcquisitionTime(*request.presetSeconds)))
        return started;
    if (justBefore) {
        const char* name = "";
        int result = justBefore(&name);
        if (!step(name, result)) return started;
    }
    step("start", QuorStartAcquisition(request.setClock ? 1 : 0));
    return started;
}

int RunAcquisition(const AcquisitionPlan& plan, const AcquisitionCallbacks& callbacks,
                   AcquisitionOutcome* outcome) {
    Counter counter;
    StartResult started = StartSequence(plan.start, [&](const char** step) {
        int result = ReadTimers(&outcome->start);
        if (result != 0) {
            *step = "status";
            return result;
        }
        counter.channels = plan.countsDisplay ? std::max(QuorGetGain(), 0) : 0;
        counter.baud = plan.baud;
        counter.spectrum.Reset(counter.channels);
        return 0;
    });
    if (started.result != 0) {
        outcome->failedStep = started.failedStep;
        return started.result;
    }
    if (callbacks.running) callbacks.running(true);
    std::thread counting;
    if (counter.channels > 0) counting = std::thread(Count, &counter);
    Watch watch = Follow(plan, callbacks, outcome->start, counter);
    counter.stop.store(true);
    if (counting.joinable()) counting.join();
    int stopped = QuorStopAcquisition();
    if (callbacks.running) callbacks.running(false);
    outcome->end = watch.end;
    if (watch.result != 0) {
        outcome->failedStep = watch.step;
        return watch.result;
    }
    if (stopped != 0) {
        outcome->failedStep = "stop";
        return stopped;
    }
    int result = ReadTimers(&outcome->final);
    if (result != 0) outcome->failedStep = "status";
    return result;
}

int ReadChannels(int first, int baud, std::vector<std::uint32_t>& counts,
                 const std::function<void(double)>& progress, const std::function<bool()>& cancelled,
                 std::size_t* done) {
    ReadCost cost(baud);
    *done = 0;
    while (*done < counts.size()) {
        if (Cancelled(cancelled)) return 0;
        int size = cost.Next(counts.size() - *done, ReadCost::kWaitedPieceSeconds, ReadCost::kFixedShare);
        Clock::time_point began = Clock::now();
        int result = QuorGetData(counts.data() + *done, first + static_cast<int>(*done), size);
        cost.Took(size, Clock::now() - began);
        if (result != 0) return result;
        *done += static_cast<std::size_t>(size);
        if (progress) progress(static_cast<double>(*done) / counts.size());
    }
    return 0;
}

}  // namespace quor::tools
