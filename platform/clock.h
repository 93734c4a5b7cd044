// The platform's monotonic high-resolution counter.
#pragma once

#include <cstdint>
#include <ctime>

namespace quor {

std::int64_t CounterFrequency();  // ticks per second, constant
std::int64_t CounterRead();       // monotonic tick count

// The local calendar time of a moment, by the reentrant conversion: the
// worker, the simulator and the application may convert at the same time.
std::tm LocalTimeOf(std::time_t moment);

}  // namespace quor
