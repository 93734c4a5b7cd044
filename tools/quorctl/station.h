// Station mode of acquire and serve: measure in cycles of a fixed length and
// keep each cycle's spectrum in an archive folder (tools/station/).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "tools/quorctl/session.h"
#include "tools/station/archive.h"

namespace quor::tools {

struct StationLine {
    std::string cycle, archive, keep;  // as given
    std::int64_t cycleSeconds = 0;     // 0: no station mode
    std::int64_t keepSeconds = 0;      // 0: keep every file

    void Define(CLI::App& command);
    // Parses the durations: kExitOk or a usage error.
    int Check(Session& session, const char* command);
    bool Active() const { return cycleSeconds > 0; }
    ArchiveOptions Options() const { return {archive, keepSeconds}; }
};

// acquire --cycle: cycles until a signal, each saved as it ends (the one a
// signal cuts short too). An analyser found holding counts that no cycle
// saved (a station that ended without saving) goes on as the first cycle,
// from its own start, rather than being cleared (unless clearFirst).
int RunAcquireStation(Session& session, const StationLine& station, bool clearFirst, bool setClock);

}  // namespace quor::tools
