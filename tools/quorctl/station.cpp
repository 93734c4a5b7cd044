/*
 * Measures in back-to-back cycles of a fixed length and hands the spectrum of each to an archive.
 * Define adds the options and Check turns their durations into seconds; RunAcquireStation takes
 * cycleSeconds from there, so Check has to come first. Each turn of its loop reads the timers,
 * runs one acquisition until the cycle's time is up, reads the spectrum and adds it to the
 * archive. A signal or a failing step ends the loop, while a failing save does not.
 */
#include "tools/quorctl/station.h"

#include <cinttypes>

#include "tools/common/acquisition.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/start_time.h"

namespace quor::tools {

void StationLine::Define(CLI::App& command) {
    command
        .add_option("--cycle", cycle,
                    "station mode: measure in cycles of DURATION (90s, 15m, 2h, 1d), each saved in "
                    "--archive as it ends")
        ->type_name("DURATION");
    command.add_option("--archive", archive, "the folder of the cycles' N42 files (made if missing)")
        ->type_name("DIR");
    command.add_option("--keep", keep, "remove the archive's cycle files older than DURATION")
        ->type_name("DURATION");
}

int StationLine::Check(Session& session, const char* command) {
    // Without --cycle there is no station mode, and the two options that depend on it are refused
    // instead of being silently ignored.
    if (cycle.empty()) {
        if (!archive.empty() || !keep.empty())
            return UsageError(session, command, "--archive and --keep belong with --cycle DURATION");
        return kExitOk;
    }
    if (!ParseStationDuration(cycle, &cycleSeconds)) {
        return UsageError(session, command,
                          "--cycle takes a whole number of seconds, minutes, hours or days (90s, 15m, 2h, 1d), "
                          "not " + cycle);
    }
    if (archive.empty()) return UsageError(session, command, "--cycle needs --archive DIR to keep the cycles in");
    if (!keep.empty() && !ParseStationDuration(keep, &keepSeconds)) {
        return UsageError(session, command,
                          "--keep takes a whole number of seconds, minutes, hours or days (90s, 15m, 2h, 1d), "
                          "not " + keep);
    }
    return kExitOk;
}

int RunAcquireStation(Session& session, const StationLine& station, bool clearFirst, bool setClock) {
    Archive archive(station.Options(), [&session](const std::string& line) { session.Message(line); });
    std::string error;
    if (!archive.Open(&error)) return FileError(session, error);
    const std::int64_t cycleMs = station.cycleSeconds * 1000;
    // Made once, before the loop, so that a signal in any cycle ends the whole station and not
    // just that cycle.
    auto stopped = CancelledSinceNow();
    for (bool first = true; !stopped(); first = false) {
        TimerReading before;
        int result = ReadTimers(&before);
        if (result != 0) return ReportError(session, "status", result);
        // Counts no cycle saved are measured on, never cleared.
        bool resume = first && !clearFirst && (before.acquiring || before.realMs > kClearedRealMs);
        // This cycle will clear the analyser, so a start recorded earlier no longer describes what
        // it holds.
        if (!resume) session.recordedStart.reset();
        if (resume) session.Message("station: the analyser holds a cycle not saved; it is measured to its end");

        AcquisitionPlan plan;
        plan.start.clear = !resume;
        plan.start.setClock = setClock && first;
        plan.countsDisplay = false;
        plan.baud = session.options.baud;
        // The cycle ends when the analyser's real timer has run its length,
        // reckoned from the last poll.
        std::int64_t lastRealMs = resume ? before.realMs : 0, polledAtMs = NowMs();
        AcquisitionCallbacks callbacks;
        callbacks.progress = [&](const AcquisitionProgress& p) {
            lastRealMs = p.timers.realMs;
            polledAtMs = NowMs();
        };
        // With --cycle 90s, a last poll at 88500 ms that is 1500 ms old reaches 90000 and ends the
        // cycle between polls. A resumed cycle counts from what the timer already holds: at 60000
        // ms, 30 s are left.
        callbacks.cancelled = [&] { return stopped() || lastRealMs + (NowMs() - polledAtMs) >= cycleMs; };
        std::int64_t startedMs = 0;
        callbacks.running = [&startedMs](bool running) {
            if (running) startedMs = NowMs();
            ProcessInterrupts().ownAcquisition.store(running);
        };
        AcquisitionOutcome outcome;
        result = RunAcquisition(plan, callbacks, &outcome);
        if (result != 0) return ReportError(session, outcome.failedStep, result);
        session.recordedStart = RecordedStart{startedMs - outcome.start.realMs, outcome.final.realMs};
        // ReadAnalyserSpectrum would otherwise serve a spectrum kept from before instead of this
        // cycle's counts.
        session.spectrum.reset();
        SpectrumDocument spectrum;
        int read = ReadAnalyserSpectrum(session, ChannelRange{}, &spectrum);
        if (read != kExitOk) return read;
        archive.Add(spectrum);
        ArchiveState state = archive.State();
        if (!state.failing) {
            std::fprintf(session.out, "cycle saved: %s (live %.3f s, real %.3f s, %" PRIu64 " counts)\n",
                         state.lastFile.c_str(), spectrum.liveMs / 1000.0, spectrum.realMs / 1000.0,
                         TotalCounts(spectrum));
            // Output to a file or pipe is buffered, and the next line may be a whole cycle away.
            std::fflush(session.out);
        }
    }
    session.tookSignal = true;
    ArchiveState state = archive.State();
    // Cycles still waiting when the station stops turn an otherwise normal end into kExitFile.
    if (state.waiting > 0) {
        session.Message("station: " + std::to_string(state.waiting) + " cycle(s) could not be saved: " + state.error);
        return kExitFile;
    }
    return kExitOk;
}

}  // namespace quor::tools
