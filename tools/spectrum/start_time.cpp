#include "tools/spectrum/start_time.h"

#include <chrono>

namespace quor::tools {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A recorded start holds while the real timer has not gone back below its
// value at the stop (a clear resets it). A running acquisition started its
// real time ago. A stopped one that this run did not start may have stopped
// at any time, so its start cannot be told.
StartTime DetermineStart(const StartEvidence& evidence) {
    if (evidence.recorded && evidence.realMs >= evidence.recorded->stopRealMs) {
        return {evidence.recorded->startMs,
                evidence.recorded->foundRunning
                    ? "start from this computer's clock less the real time of the acquisition while it ran"
                    : "start recorded by quorctl when it started the acquisition"};
    }
    if (evidence.acquiring) {
        return {evidence.readAtMs - evidence.realMs,
                "start from this computer's clock less the real time of the running acquisition"};
    }
    return {std::nullopt,
            "start not known: the acquisition had stopped before the read and was not started by this "
            "quorctl run"};
}

}  // namespace quor::tools
