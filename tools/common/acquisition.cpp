#include "tools/common/acquisition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <numeric>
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
// The count rate is taken over about this much live time.
constexpr int kRateWindowMs = 5000;

bool Cancelled(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

// Sleeps until the moment, in slices; false when cancelled meanwhile.
bool SleepUntil(Clock::time_point until, const std::function<bool()>& cancelled) {
    while (Clock::now() < until) {
        if (Cancelled(cancelled)) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kSleepSlice, until - Clock::now()));
    }
    return !Cancelled(cancelled);
}

int ReadPiece(std::uint32_t* counts, int first, int size, PieceSize* piece) {
    auto began = Clock::now();
    int result = QuorGetData(counts, first, size);
    piece->Took(size, Clock::now() - began);
    return result;
}

// Totals the spectrum over and over while the acquisition runs, on a thread
// of its own; the total is the sum of every channel as last read.
struct Counter {
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{true};       // no new piece: the end is near, or no poll has come yet
    std::atomic<bool> polling{false};   // no new piece from a poll until it has decided
    std::atomic<long long> total{-1};   // -1 until the first piece
    std::atomic<bool> complete{false};  // every channel read at least once
    std::atomic<double> pieceMs{0};
    int channels = 0;
};

void Count(Counter* counter) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(counter->channels), 0);
    PieceSize piece;
    std::size_t next = 0;
    while (!counter->stop.load()) {
        if (counter->hold.load() || counter->polling.load()) {
            std::this_thread::sleep_for(kSleepSlice);
            continue;
        }
        int size = piece.Next(counts.size() - next);
        if (ReadPiece(counts.data() + next, static_cast<int>(next), size, &piece) != 0) return;
        counter->pieceMs.store(piece.LastMs());
        next += static_cast<std::size_t>(size);
        if (next >= counts.size()) {
            next = 0;
            counter->complete.store(true);
        }
        counter->total.store(std::accumulate(counts.begin(), counts.end(), 0LL));
    }
}

// The progress figures of one poll against the start and earlier polls.
class ProgressFigures {
  public:
    ProgressFigures(const AcquisitionPlan& plan, const TimerReading& start) : plan_(plan), start_(start) {}

    AcquisitionProgress At(const TimerReading& now, const Counter& counter) {
        AcquisitionProgress p;
        p.timers = now;
        p.elapsedSeconds = (SelectedMs(now) - SelectedMs(start_)) / 1000.0;
        int liveMs = now.liveMs - start_.liveMs, realMs = now.realMs - start_.realMs;
        if (realMs > 0) p.deadPercent = std::clamp(100.0 * (1.0 - double(liveMs) / realMs), 0.0, 100.0);
        // Timer seconds per wall-clock second: the live timer runs slower by the dead time.
        double timerRate = now.liveSelected && realMs > 0 ? std::max(double(liveMs) / realMs, 0.01) : 1.0;
        double left = -1;
        if (plan_.seconds > 0) {
            p.fraction = p.elapsedSeconds / plan_.seconds;
            left = plan_.seconds - p.elapsedSeconds;
        } else if (plan_.start.presetSeconds.value_or(0) > 0) {  // the analyser compares the whole timer
            double preset = *plan_.start.presetSeconds;
            p.fraction = SelectedMs(now) / 1000.0 / preset;
            left = preset - SelectedMs(now) / 1000.0;
        }
        if (left >= 0) p.etaSeconds = left / timerRate;
        p.counts = counter.total.load();
        p.countsPartial = p.counts >= 0 && !counter.complete.load();
        if (p.counts >= 0 && !p.countsPartial) {
            samples_.push_back({now.liveMs, p.counts});
            while (samples_.size() > 2 && now.liveMs - samples_[1].liveMs >= kRateWindowMs)
                samples_.pop_front();
            const Sample& oldest = samples_.front();
            if (now.liveMs - oldest.liveMs >= 1000)
                p.countRate = (p.counts - oldest.counts) * 1000.0 / (now.liveMs - oldest.liveMs);
        }
        return p;
    }

  private:
    struct Sample {
        int liveMs;
        long long counts;
    };
    const AcquisitionPlan& plan_;
    TimerReading start_;
    std::deque<Sample> samples_;
};

struct Watch {
    int result = 0;
    const char* step = "";
    AcquisitionEnd end = AcquisitionEnd::kCancelled;
};

// Polls the timers until the acquisition should end. With plan.seconds the
// moment the selected timer reaches it is predicted from its pace between
// polls; the last wait ends at that moment and no poll delays the stop.
Watch Follow(const AcquisitionPlan& plan, const AcquisitionCallbacks& callbacks, const TimerReading& start,
             Counter& counter) {
    ProgressFigures figures(plan, start);
    TimerReading previous = start;
    Clock::time_point previousAt = Clock::now();
    double pace = 1.0;  // selected timer milliseconds per wall-clock millisecond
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
        if (callbacks.progress) callbacks.progress(figures.At(now, counter));
        double leftMs = plan.seconds * 1000 - (SelectedMs(now) - SelectedMs(start));
        if (plan.seconds > 0 && leftMs <= 0) return {0, "", AcquisitionEnd::kTimeReached};
        if (!now.acquiring) return {0, "", AcquisitionEnd::kAnalyserStopped};
        if (plan.seconds <= 0) {
            counter.hold.store(false);
            continue;
        }
        double wallMs = Millis(at - previousAt).count();
        int timerMs = SelectedMs(now) - SelectedMs(previous);
        if (wallMs > 50 && timerMs > 0) pace = timerMs / wallMs;
        previous = now;
        previousAt = at;
        double wallLeftMs = leftMs / pace;
        double pollMs = Millis(answered - asked).count();
        quickestPollMs = std::min(quickestPollMs, pollMs);
        // No piece may still run when the stop is due. A piece takes at
        // least about as long as a poll.
        double pieceMs = std::max(counter.pieceMs.load(), pollMs);
        counter.hold.store(wallLeftMs < Millis(kPollPeriod).count() + pollMs + 3 * pieceMs);
        if (wallLeftMs <= Millis(kPollPeriod).count() + pollMs) {
            // The stop takes effect one status exchange after it is asked for.
            double stopLeadMs = quickestPollMs / kExchangesPerPoll;
            auto due = at + std::chrono::duration_cast<Clock::duration>(
                                Millis(wallLeftMs - stopLeadMs + kStopMarginMs));
            if (!SleepUntil(due, callbacks.cancelled)) return {};
            return {0, "", AcquisitionEnd::kTimeReached};
        }
    }
}

}  // namespace

void PieceSize::Took(int channels, Clock::duration took) {
    lastMs_ = std::max(Millis(took).count(), 1.0);
    double scaled = channels * kPieceTargetMs / lastMs_;
    size_ = std::clamp(static_cast<int>(scaled), kMinPiece, kMaxPiece);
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
        result = getter.get();
        if (result < 0) return result;
        *getter.value = result;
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
        counter.channels = plan.countsDisplay ? QuorGetGain() : 0;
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

int ReadChannels(int first, std::vector<std::uint32_t>& counts, const std::function<void(double)>& progress,
                 const std::function<bool()>& cancelled, std::size_t* done) {
    PieceSize piece;
    *done = 0;
    while (*done < counts.size()) {
        if (Cancelled(cancelled)) return 0;
        int size = piece.Next(counts.size() - *done);
        int result = ReadPiece(counts.data() + *done, first + static_cast<int>(*done), size, &piece);
        if (result != 0) return result;
        *done += static_cast<std::size_t>(size);
        if (progress) progress(static_cast<double>(*done) / counts.size());
    }
    return 0;
}

}  // namespace quor::tools
