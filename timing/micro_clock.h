// Microseconds since the library was loaded, and the spun wait that the
// link's per-byte pacing and settle times rest on.
#pragma once

#include <cstdint>

namespace quor {

struct MicroClock {
    std::int64_t startCount;     // counter reading at Start
    double microsecondsPerTick;  // 1e6 / counter frequency
};

void Start(MicroClock& clock);
double ElapsedMicros(const MicroClock& clock);
void BusyWaitMicros(const MicroClock& clock, double micros);

// The process-wide clock, started when the library is loaded (or at its
// first use, should a static initialiser elsewhere come first).
MicroClock& ProcessClock();
inline double ElapsedMicros() { return ElapsedMicros(ProcessClock()); }
inline void BusyWaitMicros(double micros) { BusyWaitMicros(ProcessClock(), micros); }

}  // namespace quor
