// The synchronisation objects' own contracts, which assertion builds (the
// sanitizer suites among them) check as the code runs.
#include <gtest/gtest.h>

#include "platform/thread.h"

namespace quor {
namespace {

#ifndef NDEBUG
// A fault of ours that no build refuses: clang's analysis is told to look away.
void LeaveUnheld(PlatformLock* lock) QUOR_NO_THREAD_SAFETY_ANALYSIS { LockLeave(lock); }

TEST(SyncContractsDeathTest, LeavingACriticalSectionThisThreadDoesNotHoldStops) {
    PlatformLock* lock = LockCreate();
    ASSERT_NE(lock, nullptr);
    // The assertion, or ThreadSanitizer where it sees the fault first.
    EXPECT_DEATH(LeaveUnheld(lock), "rc == 0|unlock of an unlocked mutex");
    LockDelete(lock);
}
#endif

}  // namespace
}  // namespace quor
