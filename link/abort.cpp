/*
 * Keeps one process-wide stop flag, which pauses poll between short sleeps.
 */
#include "link/abort.h"

#include <algorithm>
#include <atomic>

#include "platform/thread.h"
#include "quordll.h"

namespace quor {

namespace {

std::atomic<bool> gAbortRequested{false};

}  // namespace

void SetAbortRequested(bool requested) { gAbortRequested.store(requested, std::memory_order_relaxed); }

bool AbortRequested() { return gAbortRequested.load(std::memory_order_relaxed); }

int PauseMillis(int milliseconds) {
    for (int left = milliseconds; left > 0; left -= kPauseSliceMs) {
        if (AbortRequested()) return ERR_CANCELLED;
        // A 25 ms pause sleeps 10, 10, then 5.
        SleepMillis(std::min(left, kPauseSliceMs));
    }
    // Catches a stop raised during the last slice, or before a pause of zero or less.
    return AbortRequested() ? ERR_CANCELLED : 0;
}

}  // namespace quor
