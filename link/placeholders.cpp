// Placeholder until the engine lands: weak stand-ins for the two engine
// calls the link makes, replaced by the engine's own definitions.
#include <chrono>
#include <thread>

#include "api/request.h"
#include "platform/thread.h"

namespace quor {

__attribute__((weak)) void FlushQueue() {}

#ifndef _WIN32
__attribute__((weak)) void SleepMillis(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
#endif

}  // namespace quor
