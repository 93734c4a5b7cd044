// quorctl acquire, read and plot: the commands that run for a while and
// show their progress. The acquisition itself is tools/acquisition.cpp's.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "quordll.h"
#include "tools/acquisition.h"
#include "tools/quorctl_session.h"
#include "tools/quorctl_values.h"

namespace quor::tools {
namespace {

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// 1234567 as "1.23M": a count in few characters.
std::string Compact(double value) {
    if (value < 10000) return Format("%.0f", value);
    if (value < 1e6) return Format("%.1fk", value / 1e3);
    if (value < 1e9) return Format("%.2fM", value / 1e6);
    return Format("%.2fG", value / 1e9);
}

std::string UtcIso(std::time_t when) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &when);
#else
    gmtime_r(&when, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The channels the analyser has when the command runs: those the chain set
// before it, or the analyser's now.
int ChannelsAtCheck(Session& session, int* channels) {
    *channels = session.chainChannels;
    if (*channels > 0) return kExitOk;
    *channels = QuorGetGain();
    return *channels < 0 ? ReportError(session, "gain", *channels) : kExitOk;
}

int FillSpectrumDetails(Session& session, const TimerReading& timers, Spectrum* spectrum) {
    spectrum->liveSeconds = timers.liveMs / 1000.0;
    spectrum->realSeconds = timers.realMs / 1000.0;
    spectrum->started = std::time(nullptr) - static_cast<std::time_t>(timers.realMs / 1000);
    spectrum->deviceType = session.deviceType;
    if (spectrum->deviceType == 2) {
        int serial = QuorGetSerialNumber();
        if (serial < 0) return ReportError(session, "serial number", serial);
        spectrum->serialNumber = serial;
    }
    const std::string& sim = session.options.simOptions;
    spectrum->description =
        session.port.simulated
            ? "simulated analyser (" + (sim.empty() ? std::string("default options") : sim) + ")"
            : "analyser on " + session.port.name;
    return kExitOk;
}

// Reads channels first .. first + count - 1 with a progress display into
// *spectrum. A signal ends the read between pieces: the spectrum then holds
// the channels read, the session is marked cut short, and the chain goes on.
int ReadSpectrum(Session& session, int first, int count, int channels, Spectrum* spectrum) {
    spectrum->firstChannel = first;
    spectrum->channelCount = channels;
    spectrum->counts.assign(static_cast<std::size_t>(count), 0);
    std::size_t done = 0;
    int result = 0;
    {
        ProgressDisplay display = session.Progress("read");
        auto shown = [&](double fraction) {
            std::size_t read = static_cast<std::size_t>(std::lround(fraction * count));
            std::string of = std::to_string(read) + "/" + std::to_string(count);
            display.Show({{"reading", "", 0}, {"channels " + of, of, 1}}, fraction,
                         {{"channelsRead", read}, {"channels", count}}, fraction >= 1);
        };
        result = ReadChannels(first, spectrum->counts, shown, CancelledSinceNow(), &done);
    }
    if (result != 0) return ReportError(session, "read", result);
    if (done < spectrum->counts.size()) {
        spectrum->counts.resize(done);
        session.tookSignal = true;
        session.cutShort = true;
        session.Message("read: interrupted after " + std::to_string(done) + " of " + std::to_string(count) +
                        " channels; what was read is kept");
    }
    TimerReading timers;
    result = ReadTimers(&timers);
    if (result != 0) return ReportError(session, "status", result);
    return FillSpectrumDetails(session, timers, spectrum);
}

// ---- acquire ---------------------------------------------------------------

std::vector<ProgressField> AcquireFields(const AcquisitionProgress& p) {
    const TimerReading& t = p.timers;
    auto timer = [](const char* name, int ms) {
        return ProgressField{Format((std::string(name) + " %.3f s").c_str(), ms / 1000.0),
                             Format((std::string(name) + " %.1fs").c_str(), ms / 1000.0), 0};
    };
    ProgressField selected = t.liveSelected ? timer("live", t.liveMs) : timer("real", t.realMs);
    ProgressField other = t.liveSelected ? timer("real", t.realMs) : timer("live", t.liveMs);
    other.rank = 5;
    std::string plus = p.countsPartial ? "+" : "";
    ProgressField counts{"counts " + (p.counts < 0 ? std::string("-") : std::to_string(p.counts) + plus),
                         p.counts < 0 ? "" : Compact(double(p.counts)) + plus + " cts", 2};
    std::vector<ProgressField> fields;
    if (t.liveSelected) {
        fields = {selected, other};
    } else {
        fields = {other, selected};
    }
    fields.push_back(counts);
    if (p.countRate >= 0) fields.push_back({Format("%.0f c/s", p.countRate), Compact(p.countRate) + "/s", 3});
    if (p.deadPercent >= 0)
        fields.push_back({Format("dead %.1f%%", p.deadPercent), Format("d%.0f%%", p.deadPercent), 4});
    if (p.etaSeconds >= 0)
        fields.push_back({"ETA " + ClockDuration(p.etaSeconds), ClockDuration(p.etaSeconds), 1});
    return fields;
}

Json AcquireProgressJson(const AcquisitionProgress& p) {
    auto unknownIfNegative = [](double value) { return value < 0 ? Json(nullptr) : Json(value); };
    return {{"liveSeconds", p.timers.liveMs / 1000.0},
            {"realSeconds", p.timers.realMs / 1000.0},
            {"counts", p.counts < 0 ? Json(nullptr) : Json(p.counts)},
            {"countsPartial", p.countsPartial},
            {"countRate", unknownIfNegative(p.countRate)},
            {"deadTimePercent", unknownIfNegative(p.deadPercent)},
            {"fraction", unknownIfNegative(p.fraction)},
            {"etaSeconds", unknownIfNegative(p.etaSeconds)}};
}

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

class AcquireLine : public CommandLine {
  public:
    bool clear = false;
    double seconds = 0;
    int preset = -1;
    bool setClock = false;
    bool noCounts = false;

    int CheckAnalyser(Session& session) override {
        if (setClock && session.deviceType == 1) {
            return UsageError(session, "acquire",
                              "the analyser on " + session.port.name +
                                  " is of device type 1, which has no clock to set: leave out --set-clock");
        }
        return kExitOk;
    }

    int Run(Session& session) override {
        int prepared = Prepare(session);
        if (prepared != kExitOk) return prepared;
        AcquisitionPlan plan;
        plan.seconds = seconds;
        plan.presetSeconds = preset > 0 ? preset : 0;
        plan.setClock = setClock;
        plan.countsDisplay = !noCounts;
        AcquisitionOutcome outcome;
        int result = 0;
        {
            ProgressDisplay display = session.Progress("acquire");
            AcquisitionCallbacks callbacks;
            callbacks.progress = [&](const AcquisitionProgress& p) {
                display.Show(AcquireFields(p), p.fraction, AcquireProgressJson(p));
            };
            callbacks.cancelled = CancelledSinceNow();
            callbacks.running = [](bool running) { ProcessInterrupts().ownAcquisition.store(running); };
            result = RunAcquisition(plan, callbacks, &outcome);
        }
        if (result != 0) return ReportError(session, outcome.failedStep, result);
        if (outcome.end == AcquisitionEnd::kCancelled) session.tookSignal = true;
        long long total = -1;
        if (!noCounts) {
            int read = ReadWhole(session, &total);
            if (read != kExitOk) return read;
        }
        Summarise(session, outcome, total);
        return kExitOk;
    }

  private:
    int Prepare(Session& session) {
        if (clear) {
            int result = QuorClearDataAndTime();
            if (result != 0) return ReportError(session, "clear", result);
        }
        if (preset >= 0) {
            int result = QuorSetAcquisitionTime(preset);
            if (result != 0) return ReportError(session, "preset", result);
        }
        return kExitOk;
    }

    // The whole spectrum, read once: its total here, and kept for the read
    // and plot that follow.
    int ReadWhole(Session& session, long long* total) {
        int channels = QuorGetGain();
        if (channels < 0) return ReportError(session, "gain", channels);
        Spectrum spectrum;
        int read = ReadSpectrum(session, 0, channels, channels, &spectrum);
        if (read != kExitOk) return read;
        *total = static_cast<long long>(TotalCounts(spectrum));
        session.spectrumComplete = spectrum.counts.size() == static_cast<std::size_t>(channels);
        session.spectrum = std::move(spectrum);
        return kExitOk;
    }

    void Summarise(Session& session, const AcquisitionOutcome& outcome, long long total) {
        const TimerReading& t = outcome.final;
        int liveMs = t.liveMs - outcome.start.liveMs, realMs = t.realMs - outcome.start.realMs;
        double dead = realMs > 0 ? std::clamp(100.0 * (1.0 - double(liveMs) / realMs), 0.0, 100.0) : 0;
        std::string end = EndText(outcome.end, t.liveSelected);
        bool partial = total >= 0 && !session.spectrumComplete;
        if (session.options.json) {
            session.EmitJson({{"command", "acquire"},
                              {"end", end},
                              {"liveSeconds", t.liveMs / 1000.0},
                              {"realSeconds", t.realMs / 1000.0},
                              {"deadTimePercent", dead},
                              {"counts", total < 0 ? Json(nullptr) : Json(total)},
                              {"countsComplete", total >= 0 && !partial},
                              {"started", UtcIso(std::time(nullptr) - t.realMs / 1000)}});
            return;
        }
        std::string counts =
            total < 0 ? "counts not read"
                      : std::to_string(total) + (partial ? "+ counts (read cut short)" : " counts");
        std::fprintf(session.out, "acquisition ended, %s: live %.3f s, real %.3f s, dead time %.1f %%, %s\n",
                     end.c_str(), t.liveMs / 1000.0, t.realMs / 1000.0, dead, counts.c_str());
    }
};

// ---- read and plot ---------------------------------------------------------

class ReadLine : public CommandLine {
  public:
    explicit ReadLine(const char* name) : name_(name) {}
    std::vector<std::string> files;
    int first = 0;
    int count = -1;

    int Check(Session& session) override {
        bool svgOnly = name_ == std::string("plot");
        for (const std::string& path : files) {
            FileFormat format = FormatForPath(path);
            if (format == FileFormat::kUnknown || (svgOnly && format != FileFormat::kSvg)) {
                return UsageError(
                    session, name_,
                    std::string(svgOnly ? "not a .svg file: " : "not a file of a known type: ") + path);
            }
            int number = CheckOutputPath(path);
            if (number != 0) return FileError(session, path, number);
        }
        return kExitOk;
    }

    int CheckAnalyser(Session& session) override {
        int channels = 0;
        int known = ChannelsAtCheck(session, &channels);
        if (known != kExitOk) return known;
        if (first < channels) return kExitOk;
        return UsageError(session, name_,
                          "--first " + std::to_string(first) + " is beyond the analyser's " +
                              std::to_string(channels) + " channels");
    }

    int Run(Session& session) override {
        Spectrum spectrum;
        int got = session.spectrum ? FromKept(*session.spectrum, &spectrum) : Read(session, &spectrum);
        if (got != kExitOk) return got;
        return Write(session, spectrum);
    }

    bool KeepsSpectrum() const override { return true; }

  private:
    int Read(Session& session, Spectrum* spectrum) {
        int channels = QuorGetGain();
        if (channels < 0) return ReportError(session, "gain", channels);
        int available = std::max(channels - first, 0);
        int read = ReadSpectrum(session, first, count < 0 ? available : std::min(count, available), channels,
                                spectrum);
        if (read != kExitOk) return read;
        if (first == 0 && spectrum->counts.size() == static_cast<std::size_t>(channels)) {
            session.spectrum = *spectrum;
            session.spectrumComplete = true;
        }
        return kExitOk;
    }

    // The channels asked for out of the spectrum read before (by acquire,
    // or by a read of every channel).
    int FromKept(const Spectrum& kept, Spectrum* spectrum) {
        *spectrum = kept;
        int end = std::min<int>(kept.firstChannel + static_cast<int>(kept.counts.size()),
                                count < 0 ? kept.channelCount : first + count);
        int from = std::min(first, end);
        spectrum->firstChannel = from;
        spectrum->counts.assign(kept.counts.begin() + (from - kept.firstChannel),
                                kept.counts.begin() + (end - kept.firstChannel));
        return kExitOk;
    }

    int Write(Session& session, const Spectrum& spectrum) {
        for (const std::string& path : files) {
            std::string error;
            if (!WriteSpectrumFile(spectrum, path, &error)) return FileError(session, error);
            if (!session.options.json) {
                std::fprintf(session.out, "wrote %s: channels %d to %d, %llu counts\n", path.c_str(),
                             spectrum.firstChannel,
                             spectrum.firstChannel + static_cast<int>(spectrum.counts.size()) - 1,
                             static_cast<unsigned long long>(TotalCounts(spectrum)));
            }
        }
        if (session.options.json) {
            session.EmitJson(
                {{"command", name_},
                 {"files", files},
                 {"firstChannel", spectrum.firstChannel},
                 {"lastChannel", spectrum.firstChannel + static_cast<int>(spectrum.counts.size()) - 1},
                 {"complete", !session.cutShort},
                 {"counts", TotalCounts(spectrum)},
                 {"liveSeconds", spectrum.liveSeconds},
                 {"realSeconds", spectrum.realSeconds},
                 {"started", UtcIso(spectrum.started)}});
        }
        return kExitOk;
    }

    const char* name_;
};

std::unique_ptr<CommandLine> DefineReadOrPlot(CLI::App& command, const char* name, const char* filesHelp) {
    auto line = std::make_unique<ReadLine>(name);
    command.add_option("FILE", line->files, filesHelp)->type_name("FILE")->required();
    command.add_option("--first", line->first, "first channel (default 0)")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxGain - 1).description(""));
    command.add_option("--count", line->count, "number of channels (default: up to the last)")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxGain).description(""));
    return line;
}

}  // namespace

std::unique_ptr<CommandLine> DefineAcquire(CLI::App& command) {
    auto line = std::make_unique<AcquireLine>();
    command.add_flag("--clear", line->clear, "clear data and time first");
    command.add_option("--seconds", line->seconds, "stop after S seconds of the selected timer")
        ->type_name("S")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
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
    command.footer(
        "Starts an acquisition and shows on one line the live and real time, the total\n"
        "counts (a + while the first pass over the spectrum runs), the count rate per\n"
        "live second, the dead time, the time left and a bar towards --seconds (or\n"
        "towards --preset). It ends when the selected timer reaches S seconds, when the\n"
        "analyser stops by itself at its preset, or on the first Ctrl-C; the stop is\n"
        "sent at once, then the spectrum is read once for the summary's total and for\n"
        "the read or plot that follows.");
    return line;
}

std::unique_ptr<CommandLine> DefineRead(CLI::App& command) {
    auto line = DefineReadOrPlot(command, "read", "files to write, in the format their extension names");
    command.footer(
        "Formats by extension:\n"
        "  .csv          channel,counts lines after a header line\n"
        "  .spe          IAEA SPE text ($SPEC_ID, $DATE_MEA, $MEAS_TIM live and real\n"
        "                seconds, $DATA first and last channel, one count a line)\n"
        "  .n42, .xml    ANSI N42.42 XML\n"
        "  .svg          a plot, as quorctl plot draws it\n"
        "Right after acquire, the spectrum it read is written without reading it again.");
    return line;
}

std::unique_ptr<CommandLine> DefinePlot(CLI::App& command) {
    auto line = DefineReadOrPlot(command, "plot", "SVG files to draw");
    command.footer(
        "Draws the spectrum: counts on a logarithmic axis over the channels, live and\n"
        "real time in the title.");
    return line;
}

}  // namespace quor::tools
