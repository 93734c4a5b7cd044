// quorctl acquire, read and plot: the commands that run for a while and
// show their progress.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "quordll.h"
#include "tools/progress.h"
#include "tools/quorctl_session.h"
#include "tools/start_time.h"
#include "tools/status_text.h"

namespace quor::tools {
namespace {

// Channels per QuorGetData call: keeps the progress bar moving and lets other
// requests (the acquisition's status polls) run between the pieces.
constexpr int kReadChunkChannels = 1024;
// Smaller while acquiring: a status poll waits behind at most one piece.
constexpr int kCountChunkChannels = 256;
constexpr auto kPollPeriod = std::chrono::milliseconds(250);

// Sleeps for period, in slices, returning early on Ctrl-C.
void SleepUnlessInterrupted(std::chrono::milliseconds period) {
    auto until = std::chrono::steady_clock::now() + period;
    while (gInterrupted.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads channels [first, first + counts.size()) in pieces of piece channels;
// the library's result, or ERR_CANCELLED when stop() said so between pieces.
// progress is called after each piece with the fraction done.
template <typename Stop, typename Progress>
int ReadChannels(int first, std::vector<std::uint32_t>& counts, int piece, Stop stop, Progress progress) {
    for (std::size_t done = 0; done < counts.size();) {
        if (stop()) return ERR_CANCELLED;
        int size = static_cast<int>(std::min<std::size_t>(piece, counts.size() - done));
        int result = QuorGetData(counts.data() + done, first + static_cast<int>(done), size);
        if (result != 0) return result;
        done += static_cast<std::size_t>(size);
        progress(static_cast<double>(done) / counts.size());
    }
    return 0;
}

bool Interrupted() { return gInterrupted.load() != 0; }
bool NeverStop() { return false; }

// Device type, serial number, timers and the start, read right after the
// channels. The computer's time of the real timer's reading is the middle
// of its call.
int FillSpectrumDetails(Session& session, SpectrumDocument* spectrum) {
    StatusRecord record{};
    int result = QuorGetStatus(&record);
    if (result != 0) return ReportError(session, "status", result);
    int live = QuorGetLiveTime();
    if (live < 0) return ReportError(session, "live time", live);
    std::int64_t before = NowMs();
    int real = QuorGetRealTime();
    std::int64_t after = NowMs();
    if (real < 0) return ReportError(session, "real time", real);
    spectrum->liveMs = live;
    spectrum->realMs = real;
    StartTime start = DetermineStart({session.recordedStart, Acquiring(record), real, (before + after) / 2});
    spectrum->startMs = start.startMs;
    spectrum->remarks.push_back(start.remark);
    spectrum->deviceType = QuorGetDeviceType();
    if (spectrum->deviceType == 2) {
        int serial = QuorGetSerialNumber();
        if (serial < 0) return ReportError(session, "serial number", serial);
        spectrum->serialNumber = serial;
    }
    spectrum->description = session.simPort >= 0
                                ? "simulated analyser (" +
                                      (session.options.simOptions.empty() ? std::string("default options")
                                                                          : session.options.simOptions) +
                                      ")"
                                : "analyser on port " + std::to_string(session.options.port);
    return kExitOk;
}

}  // namespace

int ReadAnalyserSpectrum(Session& session, const ChannelRange& range, SpectrumDocument* spectrum) {
    int channels = QuorGetGain();
    if (channels < 0) return ReportError(session, "gain", channels);
    int available = channels - range.first;
    int count = range.count < 0 ? available : std::min(range.count, available);
    if (count <= 0) {
        std::uint32_t probe = 0;  // the library says why the first channel is wrong
        int result = QuorGetData(&probe, range.first, 1);
        if (result != 0) return ReportError(session, "read", result);
        return UsageError(session, "read", "no channels from " + std::to_string(range.first));
    }
    spectrum->counts.assign(static_cast<std::size_t>(count), 0);
    spectrum->firstChannel = range.first;
    spectrum->channelCount = channels;
    int result =
        ReadChannels(range.first, spectrum->counts, kReadChunkChannels, Interrupted, [&](double fraction) {
            ShowProgressLine(session.err, session.progress, "reading " + ProgressBar(fraction, 30));
        });
    EndProgressLine(session.err, session.progress);
    if (result == ERR_CANCELLED && Interrupted()) {
        std::fputs("quorctl: read: interrupted\n", session.err);
        return kExitInterrupted;
    }
    if (result != 0) return ReportError(session, "read", result);
    return FillSpectrumDetails(session, spectrum);
}

namespace {

// ---- acquire ---------------------------------------------------------------

struct AcquireOptions {
    bool clear = false;
    double seconds = 0;  // 0: until the analyser stops or Ctrl-C
    long long preset = -1;
    bool setClock = false;
    bool counts = true;
};

int ParseAcquireArguments(Session& session, const Arguments& args, AcquireOptions* options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool hasValue = i + 1 < args.size();
        if (arg == "--clear") {
            options->clear = true;
        } else if (arg == "--set-clock") {
            options->setClock = true;
        } else if (arg == "--no-counts") {
            options->counts = false;
        } else if (arg == "--seconds" && hasValue && ParseSeconds(args[i + 1], &options->seconds)) {
            ++i;
        } else if (arg == "--preset" && hasValue &&
                   ParseInt(args[i + 1], -0x7FFFFFFF, 0x7FFFFFFF, &options->preset)) {
            ++i;
        } else {
            return UsageError(session, "acquire", "bad argument " + arg);
        }
    }
    return kExitOk;
}

// Totals the spectrum over and over while the acquisition runs, on a thread
// of its own so that the status line keeps updating meanwhile.
struct CountingState {
    std::atomic<bool> stop{false};
    std::atomic<long long> total{-1};  // -1 until a first complete pass
    int channels = 0;
};

void CountWhileAcquiring(CountingState* state) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(state->channels));
    while (!state->stop.load()) {
        int result = ReadChannels(
            0, counts, kCountChunkChannels, [state] { return state->stop.load(); }, [](double) {});
        if (result != 0) return;
        long long total = 0;
        for (std::uint32_t count : counts) total += count;
        state->total.store(total);
    }
}

struct TimerReading {
    int liveMs = 0;
    int realMs = 0;
    bool liveSelected = false;
    bool acquiring = false;
};

int ReadTimers(Session& session, TimerReading* reading) {
    StatusRecord record{};
    int result = QuorGetStatus(&record);
    if (result != 0) return ReportError(session, "status", result);
    reading->liveSelected = LiveTimerSelected(record);
    reading->acquiring = Acquiring(record);
    reading->liveMs = QuorGetLiveTime();
    if (reading->liveMs < 0) return ReportError(session, "live time", reading->liveMs);
    reading->realMs = QuorGetRealTime();
    if (reading->realMs < 0) return ReportError(session, "real time", reading->realMs);
    return kExitOk;
}

std::string AcquireLine(const TimerReading& now, long long total, double fraction) {
    char text[160];
    std::snprintf(text, sizeof text, "live %8.3f s  real %8.3f s  counts %10s  ", now.liveMs / 1000.0,
                  now.realMs / 1000.0, total < 0 ? "-" : std::to_string(total).c_str());
    return fraction >= 0 ? text + ProgressBar(fraction, 24) : std::string(text);
}

// Polls the timers until the acquisition should end; why it ended. Near
// the end of --seconds the counting stops, so that no spectrum read delays
// the polls, and the last sleeps shrink to the time left.
int WatchAcquisition(Session& session, const AcquireOptions& options, const TimerReading& start,
                     CountingState& counting, TimerReading* now, const char** reason) {
    // Without --seconds the bar runs towards a preset set here: the analyser
    // counts it in seconds of the selected timer (the simulated one does).
    double barSeconds = options.seconds > 0 ? options.seconds : static_cast<double>(options.preset);
    std::chrono::milliseconds sleep = kPollPeriod;
    for (;;) {
        SleepUnlessInterrupted(sleep);
        int read = ReadTimers(session, now);
        if (read != kExitOk) return read;
        int elapsedMs = now->liveSelected ? now->liveMs - start.liveMs : now->realMs - start.realMs;
        double fraction = barSeconds > 0 ? elapsedMs / (barSeconds * 1000) : -1;
        ShowProgressLine(session.err, session.progress, AcquireLine(*now, counting.total.load(), fraction));
        if (Interrupted()) {
            *reason = "stopped by Ctrl-C";
            gInterrupted.store(0);
            return kExitOk;
        }
        double leftMs = options.seconds * 1000 - elapsedMs;
        if (options.seconds > 0 && leftMs <= 0) {
            *reason = now->liveSelected ? "live time reached" : "real time reached";
            return kExitOk;
        }
        if (!now->acquiring) {
            *reason = "the analyser stopped (preset reached)";
            return kExitOk;
        }
        if (options.seconds > 0 && leftMs < 3.0 * kPollPeriod.count()) counting.stop.store(true);
        if (options.seconds > 0) {
            sleep = std::min(kPollPeriod, std::chrono::milliseconds(static_cast<long long>(leftMs) + 1));
        }
    }
}

int PrepareAcquisition(Session& session, const AcquireOptions& options) {
    if (options.clear) {
        int result = QuorClearDataAndTime();
        if (result != 0) return ReportError(session, "clear", result);
    }
    if (options.preset >= 0) {
        int result = QuorSetAcquisitionTime(static_cast<int>(options.preset));
        if (result != 0) return ReportError(session, "preset", result);
    }
    return kExitOk;
}

int FinalCount(Session& session, long long* total) {
    int channels = QuorGetGain();
    if (channels < 0) return ReportError(session, "gain", channels);
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(channels));
    int result = ReadChannels(0, counts, kReadChunkChannels, NeverStop, [&](double fraction) {
        ShowProgressLine(session.err, session.progress, "counting " + ProgressBar(fraction, 30));
    });
    EndProgressLine(session.err, session.progress);
    if (result != 0) return ReportError(session, "read", result);
    *total = 0;
    for (std::uint32_t count : counts) *total += count;
    return kExitOk;
}

int RunAcquisition(Session& session, const AcquireOptions& options, TimerReading* now, const char** reason) {
    TimerReading start;
    int read = ReadTimers(session, &start);
    if (read != kExitOk) return read;
    int result = QuorStartAcquisition(options.setClock ? 1 : 0);
    if (result != 0) return ReportError(session, "start", result);
    // The analyser starts its timers on the packet that ends the call.
    std::int64_t startMs = NowMs() - start.realMs;
    CountingState counting;
    counting.channels = QuorGetGain();
    std::thread counter;
    if (options.counts && counting.channels > 0) counter = std::thread(CountWhileAcquiring, &counting);
    int watched = WatchAcquisition(session, options, start, counting, now, reason);
    counting.stop.store(true);
    if (counter.joinable()) counter.join();
    EndProgressLine(session.err, session.progress);
    result = QuorStopAcquisition();
    if (watched != kExitOk) return watched;
    if (result != 0) return ReportError(session, "stop", result);
    int stopped = ReadTimers(session, now);
    if (stopped == kExitOk) session.recordedStart = RecordedStart{startMs, now->realMs};
    return stopped;
}

}  // namespace

int RunAcquire(Session& session, const Arguments& args, bool check) {
    AcquireOptions options;
    int parsed = ParseAcquireArguments(session, args, &options);
    if (parsed != kExitOk || check) return parsed;
    int prepared = PrepareAcquisition(session, options);
    if (prepared != kExitOk) return prepared;
    TimerReading now;
    const char* reason = "";
    int ran = RunAcquisition(session, options, &now, &reason);
    if (ran != kExitOk) return ran;
    long long total = -1;
    if (options.counts) {
        int counted = FinalCount(session, &total);
        if (counted != kExitOk) return counted;
    }
    std::string counts = total < 0 ? "counts not read" : std::to_string(total) + " counts";
    std::fprintf(session.out, "acquisition ended, %s: live %.3f s, real %.3f s, %s\n", reason,
                 now.liveMs / 1000.0, now.realMs / 1000.0, counts.c_str());
    return kExitOk;
}

}  // namespace quor::tools
