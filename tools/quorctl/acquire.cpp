// quorctl acquire, read and plot: the commands that run for a while and
// show their progress. The acquisition itself is tools/common/acquisition.cpp's.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "quordll.h"
#include "tools/common/acquisition.h"
#include "tools/common/status_text.h"
#include "tools/common/values.h"
#include "tools/quorctl/session.h"
#include "tools/quorctl/station.h"
#include "tools/spectrum/files.h"

namespace quor::tools {
namespace {

// The format must hold exactly one conversion for a double; the result is cut at 63 characters.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Device type, serial number, timers and the start, read right after the
// channels. The computer's time of the real timer's reading is the middle
// of its call.
int FillSpectrumDetails(Session& session, SpectrumDocument* spectrum) {
    StatusRecord record{};
    int result = QuorGetStatus(&record);
    if (result != 0) return ReportError(session, "status", result);
    int live = QuorGetLiveTime();
    if (live < 0) return ReportError(session, "live time", live);
    // The two clock readings must stay directly around the call: with 1000 before and 1040 after,
    // the reading is dated 1020, at most 20 ms off.
    std::int64_t before = NowMs();
    int real = QuorGetRealTime();
    std::int64_t after = NowMs();
    if (real < 0) return ReportError(session, "real time", real);
    // Stored only once both timers have been read, so a failed reading leaves the times in
    // spectrum as they were.
    spectrum->liveMs = live;
    spectrum->realMs = real;
    // Weighs up what acquire recorded in the session, if anything, together with whether the
    // analyser still runs and its real timer. The remark that comes back is kept with the
    // spectrum.
    StartTime start = DetermineStart({session.recordedStart, Acquiring(record), real, (before + after) / 2});
    spectrum->startMs = start.startMs;
    spectrum->remarks.push_back(start.remark);
    spectrum->deviceType = QuorGetDeviceType();
    // The status just read holds the serial number: no exchange more.
    if (spectrum->deviceType == 2) spectrum->serialNumber = record.serialNumber;
    spectrum->description = AnalyserDescription(session);
    return kExitOk;
}

// Reads channels first .. first + count - 1 with a progress display.
int ReadChannelsShown(Session& session, int first, int count, SpectrumDocument* spectrum) {
    spectrum->firstChannel = first;
    // Sized to the full count before the read; the part that is not reached is cut off again
    // below.
    spectrum->counts.assign(static_cast<std::size_t>(count), 0);
    std::size_t done = 0;
    int result = 0;
    {
        // The inner block ends the display's life before an error or message is written.
        ProgressDisplay display = session.Progress("read");
        auto shown = [&](double fraction) {
            // Turns the fraction back into channels for the display: 0.25 of 1024 shows 256/1024.
            std::size_t read = static_cast<std::size_t>(std::lround(fraction * count));
            std::string of = std::to_string(read) + "/" + std::to_string(count);
            display.Show({{"reading", "", 0}, {"channels " + of, of, 1}}, fraction,
                         {{"channels_read", read}, {"channels", count}}, fraction >= 1);
        };
        result = ReadChannels(first, session.options.baud, spectrum->counts, shown, CancelledSinceNow(), &done);
    }
    if (result != 0) return ReportError(session, "read", result);
    // No error but fewer channels than asked for is taken as an interruption. With 300 of 1024
    // done, the 724 zeros that were not read are dropped, so they cannot pass for empty channels.
    // The result is still success, and the caller goes on to read the details.
    if (done < spectrum->counts.size()) {
        spectrum->counts.resize(done);
        session.tookSignal = true;
        session.cutShort = true;
        session.Message("read: interrupted after " + std::to_string(done) + " of " + std::to_string(count) +
                        " channels; what was read is kept");
    }
    return kExitOk;
}

// The channels of range out of the spectrum kept from before.
void CutKept(const SpectrumDocument& kept, const ChannelRange& range, SpectrumDocument* spectrum) {
    *spectrum = kept;
    // One past the last channel to copy; a negative count means up to the end. With 1024 channels
    // kept, first 100 and count 50 give end 150 and from 100, so 50 counts.
    int end =
        std::min(LastChannel(kept) + 1, range.count < 0 ? kept.channelCount : range.first + range.count);
    // Held between the first kept channel and end. If the kept spectrum stops at channel 299 and
    // the range starts at 400, from and end are both 300 and the result is empty instead of
    // reaching past the counts.
    int from = std::min(std::max(range.first, kept.firstChannel), end);
    spectrum->firstChannel = from;
    spectrum->counts.assign(kept.counts.begin() + (from - kept.firstChannel),
                            kept.counts.begin() + (end - kept.firstChannel));
}

// ---- acquire ---------------------------------------------------------------

std::vector<ProgressField> AcquireFields(const AcquisitionProgress& p) {
    const TimerReading& t = p.timers;
    // Joins the name into the format itself, as in "live %.1f s", so a name must not contain a
    // percent sign.
    auto timer = [](const char* name, int ms) {
        return ProgressField{Format((std::string(name) + " %.1f s").c_str(), ms / 1000.0),
                             Format((std::string(name) + " %.1fs").c_str(), ms / 1000.0), 0};
    };
    ProgressField selected = t.liveSelected ? timer("live", t.liveMs) : timer("real", t.realMs);
    ProgressField other = t.liveSelected ? timer("real", t.realMs) : timer("live", t.liveMs);
    // The ranks run from 0 for the selected timer over time left, counts, count rate and dead time
    // to 5 for the other timer; a new field needs its place in that order.
    other.rank = 5;
    std::string plus = p.countsPartial ? "+" : "";
    // Reads a loaded machine held off leave the scaled counts that uncertain.
    if (std::lround(p.countsUncertainty * 100) >= 1) plus += Format(" ±%.0f%%", p.countsUncertainty * 100);
    // A negative total means none is known yet: the long form shows a dash and the short form is
    // empty.
    ProgressField counts{"counts " + (p.counts < 0 ? std::string("-") : std::to_string(p.counts) + plus),
                         p.counts < 0 ? "" : std::to_string(p.counts) + plus + " cts", 2};
    std::vector<ProgressField> fields;
    // Live stands before real whichever is selected, so the line keeps its layout; only the ranks
    // differ.
    if (t.liveSelected) {
        fields = {selected, other};
    } else {
        fields = {other, selected};
    }
    fields.push_back(counts);
    // The short forms drop words, never digits: a number keeps its format
    // at every width.
    if (p.countRate >= 0) fields.push_back({Format("%.0f c/s", p.countRate), Format("%.0f/s", p.countRate), 3});
    // As with the count rate and the time left, a negative value means not known, and the field is
    // left out.
    if (p.deadPercent >= 0)
        fields.push_back({Format("dead %.1f%%", p.deadPercent), Format("d%.1f%%", p.deadPercent), 4});
    if (p.etaSeconds >= 0)
        fields.push_back({"ETA " + ClockDuration(p.etaSeconds), ClockDuration(p.etaSeconds), 1});
    return fields;
}

// Has the same keys at every step, unlike the text fields, which drop what is not known. The
// uncertainty is a fraction inside and a percentage here: 0.03 becomes 3.
Json AcquireProgressJson(const AcquisitionProgress& p) {
    return {{"live_s", JsonSeconds(p.timers.liveMs)},
            {"real_s", JsonSeconds(p.timers.realMs)},
            {"counts", p.counts < 0 ? Json(nullptr) : Json(p.counts)},
            {"counts_partial", p.countsPartial},
            {"counts_uncertainty_percent", JsonRounded(p.countsUncertainty * 100, 1)},
            {"count_rate_cps", JsonRounded(p.countRate, 1)},
            {"dead_time_percent", JsonRounded(p.deadPercent, 2)},
            {"fraction", JsonRounded(p.fraction, 4)},
            {"eta_s", JsonRounded(p.etaSeconds, 1)}};
}

// A cancelled end leaves the switch and takes the name of the last signal. liveTimer matters only
// when the time was reached.
std::string EndText(AcquisitionEnd end, bool liveTimer) {
    switch (end) {
        case AcquisitionEnd::kTimeReached:
            return liveTimer ? "live time reached" : "real time reached";
        case AcquisitionEnd::kAnalyserStopped:
            return "the analyser stopped (preset reached)";
        case AcquisitionEnd::kCancelled:
            break;
    }
    return "stopped by " + LastSignalName();
}

// The options write straight into these fields while the command line is parsed. Check needs no
// device type, while CheckAnalyser needs the session's device type and port name to be known.
class AcquireLine : public CommandLine {
  public:
    bool clear = false;
    // 0 means not given, as the option accepts only values above it.
    double seconds = 0;
    // -1 means not given, because 0 is a preset the option accepts.
    int preset = -1;
    bool setClock = false;
    // Turns off the counts on the progress line and also the read after the stop, so no spectrum
    // is kept by this command.
    bool noCounts = false;
    StationLine station;

    int Check(Session& session) override {
        int checked = station.Check(session, "acquire");
        // The defaults serve as the test for whether either option was given.
        if (checked == kExitOk && station.Active() && (seconds > 0 || preset >= 0)) {
            return UsageError(session, "acquire", "--cycle sets each acquisition's length: leave out --seconds and --preset");
        }
        return checked;
    }

    int CheckAnalyser(Session& session) override {
        // The export name is looked up while compiling, so a misspelt one does not build.
        if (setClock && AnalyserLacks(session.deviceType, "QuorSetTime")) {
            return UsageError(session, "acquire",
                              "the analyser on " + session.port.name +
                                  " is of device type 1, which has no clock to set: leave out --set-clock");
        }
        return kExitOk;
    }

    int Run(Session& session) override {
        if (station.Active()) return RunAcquireStation(session, station, clear, setClock);
        AcquisitionPlan plan;
        // Only a given preset is passed on; --preset 0 arrives as 0, not as absent.
        plan.start = {clear, preset >= 0 ? std::optional<int>(preset) : std::nullopt, setClock};
        plan.seconds = seconds;
        plan.countsDisplay = !noCounts;
        plan.baud = session.options.baud;
        AcquisitionOutcome outcome;
        int result = 0;
        std::int64_t startedMs = 0;
        {
            // The callbacks hold references to this display and to startedMs, so RunAcquisition
            // has to be called inside the block.
            ProgressDisplay display = session.Progress("acquire");
            AcquisitionCallbacks callbacks;
            callbacks.progress = [&](const AcquisitionProgress& p) {
                display.Show(AcquireFields(p), p.fraction, AcquireProgressJson(p));
            };
            callbacks.cancelled = CancelledSinceNow();
            callbacks.running = [&startedMs](bool running) {
                // The analyser starts its timers on the packet that ends the start.
                if (running) startedMs = NowMs();
                // Stored on both changes, so the flag is cleared again when the acquisition stops;
                // startedMs is taken only on the start.
                ProcessInterrupts().ownAcquisition.store(running);
            };
            result = RunAcquisition(plan, callbacks, &outcome);
        }
        if (result != 0) return ReportError(session, outcome.failedStep, result);
        // Takes off what the real timer held at the start: a start at 100000 with 30000 ms already
        // counted gives 70000, when the timer would have read zero. This must come before
        // ReadWhole, whose details use the recorded start.
        session.recordedStart = RecordedStart{startedMs - outcome.start.realMs, outcome.final.realMs};
        if (outcome.end == AcquisitionEnd::kCancelled) session.tookSignal = true;
        // Stays -1 when the counts are not read, which Summarise tells apart from a true total of
        // 0.
        long long total = -1;
        bool complete = false;
        if (!noCounts) {
            // A failed read ends the command here, without a summary.
            int read = ReadWhole(session, &total, &complete);
            if (read != kExitOk) return read;
        }
        Summarise(session, outcome, total, complete);
        return kExitOk;
    }

  private:
    // The whole spectrum, read once: its total here, and kept for the read
    // and plot that follow.
    int ReadWhole(Session& session, long long* total, bool* complete) {
        SpectrumDocument spectrum;
        int read = ReadAnalyserSpectrum(session, ChannelRange{}, &spectrum);
        if (read != kExitOk) return read;
        *total = static_cast<long long>(TotalCounts(spectrum));
        *complete = spectrum.counts.size() == static_cast<std::size_t>(spectrum.channelCount);
        return kExitOk;
    }

    void Summarise(Session& session, const AcquisitionOutcome& outcome, long long total, bool complete) {
        const TimerReading& t = outcome.final;
        // The dead time covers this run alone, so earlier time on the timers is taken off. Live
        // going from 10000 to 55000 and real from 12000 to 62000 gives 45000 of 50000, a dead time
        // of 10 %. The times printed are the timers' full readings.
        int liveMs = t.liveMs - outcome.start.liveMs, realMs = t.realMs - outcome.start.realMs;
        // No real time gives 0 instead of a division by zero, and the clamp keeps the result in
        // range should live exceed real.
        double dead = realMs > 0 ? std::clamp(100.0 * (1.0 - double(liveMs) / realMs), 0.0, 100.0) : 0;
        std::string end = EndText(outcome.end, t.liveSelected);
        // Counts that were not read are neither partial nor complete; the JSON then has null
        // counts and counts_complete false.
        bool partial = total >= 0 && !complete;
        if (session.options.json) {
            session.EmitJson(
                {{"command", "acquire"},
                 {"end", end},
                 {"live_s", JsonSeconds(t.liveMs)},
                 {"real_s", JsonSeconds(t.realMs)},
                 {"dead_time_percent", JsonRounded(dead, 2)},
                 {"counts", total < 0 ? Json(nullptr) : Json(total)},
                 {"counts_complete", total >= 0 && !partial},
                 {"started",
                  session.recordedStart ? Json(IsoTimeUtc(session.recordedStart->startMs)) : Json(nullptr)}});
            return;
        }
        std::string counts =
            total < 0 ? "counts not read"
                      : std::to_string(total) + (partial ? "+ counts (read cut short)" : " counts");
        std::fprintf(session.out, "acquisition ended, %s: live %.3f s, real %.3f s, dead time %.1f %%, %s\n",
                     end.c_str(), t.liveMs / 1000.0, t.realMs / 1000.0, dead, counts.c_str());
    }
};

}  // namespace

std::string AnalyserDescription(const Session& session) {
    const std::string& sim = session.options.simOptions;
    return session.port.simulated
               ? "simulated analyser (" + (sim.empty() ? std::string("default options") : sim) + ")"
               : "analyser on " + session.port.name;
}

// Serves a range from the spectrum kept in the session if there is one, without any exchange with
// the analyser. Otherwise it reads the gain, the channels and then the details, stopping at the
// first failure, which has been reported by the time it returns.
int ReadAnalyserSpectrum(Session& session, const ChannelRange& range, SpectrumDocument* spectrum) {
    // Remains -1 after a failure or when the kept spectrum is used; only a read from the analyser
    // sets a time.
    session.readSeconds = -1;
    if (session.spectrum) {
        CutKept(*session.spectrum, range, spectrum);
        return kExitOk;
    }
    auto began = std::chrono::steady_clock::now();
    int channels = QuorGetGain();
    if (channels < 0) return ReportError(session, "gain", channels);
    // With 1024 channels, a first channel of 1000 leaves 24, so a count of 100 is cut to 24.
    int available = channels - range.first;
    int count = range.count < 0 ? available : std::min(range.count, available);
    // Reached when the first channel lies at or beyond the gain's channels, or when a count of 0
    // was asked for.
    if (count <= 0) {
        std::uint32_t probe = 0;  // the library says why the first channel is wrong
        int result = QuorGetData(&probe, range.first, 1);
        if (result != 0) return ReportError(session, "read", result);
        // The library accepted the first channel, so the empty range itself is at fault.
        return UsageError(session, "read", "no channels from " + std::to_string(range.first));
    }
    // The analyser's full number of channels, not the number read; ReadWhole compares the two to
    // see whether the read was complete.
    spectrum->channelCount = channels;
    int read = ReadChannelsShown(session, range.first, count, spectrum);
    if (read == kExitOk) read = FillSpectrumDetails(session, spectrum);
    if (read != kExitOk) return read;
    // Covers the gain, the channels and the details together.
    session.readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // A read of the whole spectrum serves what follows in the chain, also
    // when a signal cut it short: what was read is kept, not read again.
    if (range.first == 0 && count == channels) session.spectrum = *spectrum;
    return kExitOk;
}

// The options keep references into the returned object, so it must live until parsing and the run
// are over. Handing over the pointer does not move the object.
std::unique_ptr<CommandLine> DefineAcquire(CLI::App& command) {
    auto line = std::make_unique<AcquireLine>();
    command.add_flag("--clear", line->clear, "clear data and time first");
    command.add_option("--seconds", line->seconds, "stop after S seconds of the selected timer")
        ->type_name("S")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // An empty string accepts the value. "0.5" passes; "0" and "abc" are refused, as
                // is anything above kMaxPreset.
                double value = 0;
                bool number = CLI::detail::lexical_cast(text, value);
                return number && value > 0 && value <= kMaxPreset ? "" : "takes seconds above 0, not " + text;
            },
            ""));
    command
        .add_option("--preset", line->preset,
                    "set the analyser's preset first: N seconds of the selected timer")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxPreset).description(""));
    command.add_flag("--set-clock", line->setClock, "set the analyser's clock from this computer's (type 2)");
    command.add_flag("--no-counts", line->noCounts, "do not read the spectrum for the counts");
    // The station's options join the same command; Check settles which of them go with --seconds
    // and --preset.
    line->station.Define(command);
    command.footer(
        "Starts an acquisition and shows on one line the live and real time, the total\n"
        "counts (each channel's count scaled from the live time it was read at to the\n"
        "live time shown; a + while the first pass over the spectrum runs), the count\n"
        "rate per live second of the spectrum, the dead time, the time left and a bar\n"
        "towards --seconds (or towards --preset). It ends when the selected timer\n"
        "reaches S seconds, when the analyser stops by itself at its preset, or on the\n"
        "first Ctrl-C; the stop is sent at once, then the spectrum is read once, exactly,\n"
        "for the summary's total and for the read or plot that follows (what a Ctrl-C\n"
        "during that read leaves of it included).");
    return line;
}

}  // namespace quor::tools
