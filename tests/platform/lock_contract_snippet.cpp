// Compiled only by the lock-contract check (tests/platform/lock_contracts.cmake),
// with clang's thread-safety analysis: each case breaks one lock contract of
// the core unless HOLD_LOCK gives it the lock it needs.
#include "api/engine.h"

namespace quor {

#if CASE == 1
// A function that needs the start lock.
int Contract() {
#ifdef HOLD_LOCK
    const StartLockHold held;
#endif
    return StartEngine();
}
#elif CASE == 2
// A field that the queue's lock guards.
int Contract() {
#ifdef HOLD_LOCK
    MutexLock(gEngine.requestQueue.lock);
#endif
    const int length = gEngine.requestQueue.length;
#ifdef HOLD_LOCK
    MutexUnlock(gEngine.requestQueue.lock);
#endif
    return length;
}
#elif CASE == 3
// A hold let go before the call that needs it.
int Contract() {
    StartLockHold held;
#ifndef HOLD_LOCK
    held.Leave();
#endif
    return StartEngine();
}
#endif

}  // namespace quor
