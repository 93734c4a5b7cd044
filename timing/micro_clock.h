// Microseconds since the library was loaded, and the waits that the link's
// per-byte pacing, settle times and reply times rest on.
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

// How late the system's sleeps wake, in real microseconds: measured on the
// first wait below, then kept up to date from every sleep they make. `high`
// is about the 99.9th percentile, `median` the middle.
struct WakeLatency {
    double median;
    double high;
};
WakeLatency CurrentWakeLatency();

// Starts the estimates from these figures, as if the system's sleeps had
// been seen to wake that late (tests of a loaded machine); they are kept up
// to date from every sleep after it as before.
void SetWakeLatency(WakeLatency latency);

// Where the span must end close to its length: lasts at least `micros` of
// the process clock and ends within a spin of it, like BusyWaitMicros, but
// sleeps the part of the span that lies beyond the high wake-up latency and
// spins only the rest. The calling thread's timer slack is set to the
// minimum on its first wait.
void WaitMicros(double micros);

// Where the span is a minimum that may come out a little long (the paced
// clock's bytes, a reply's time before the port is read): the same, but
// sleeping until a median wake-up latency before the end, so that it mostly
// sleeps and spins only the little a wake-up leaves. Never early. At the
// median a microsecond more of spinning costs as much processor as it saves
// time; beyond it, more.
void PauseMicros(double micros);

}  // namespace quor
