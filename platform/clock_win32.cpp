// The performance counter: monotonic, with a frequency fixed at boot.
#include <windows.h>

#include "platform/clock.h"

namespace quor {

std::int64_t CounterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

std::int64_t CounterRead() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

std::tm LocalTimeOf(std::time_t moment) {
    std::tm parts{};
    localtime_s(&parts, &moment);
    return parts;
}

}  // namespace quor
