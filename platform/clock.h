// The platform's monotonic high-resolution counter.
#pragma once

#include <cstdint>

namespace quor {

std::int64_t CounterFrequency();  // ticks per second, constant
std::int64_t CounterRead();       // monotonic tick count

}  // namespace quor
