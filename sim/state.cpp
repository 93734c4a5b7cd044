// The analyser's own state: acquisition into a seeded spectrum, the live and
// real timers, the memory groups, the status record and the calendar clock.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "platform/clock.h"
#include "platform/port_wire.h"
#include "sim/model.h"

namespace quor::sim {
namespace {

constexpr double kTicksPerSecond = 75;
constexpr std::int64_t kSecondsPerDay = 86400;

std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Uniform(std::uint64_t& state) { return static_cast<double>(SplitMix(state) >> 11) * 0x1.0p-53; }

// A falling continuum over the noise edge, and three to five peaks on it.
std::vector<double> SpectrumShape(std::uint32_t seed) {
    std::uint64_t rng = seed;
    std::vector<double> weight(kAmplitudeBins);
    const double slope = 2000 + 6000 * Uniform(rng);
    for (int x = 0; x < kAmplitudeBins; ++x)
        weight[x] = (1 - std::exp(-x / 150.0)) * (std::exp(-x / slope) + 0.02);
    const int peaks = 3 + static_cast<int>(SplitMix(rng) % 3);
    for (int i = 0; i < peaks; ++i) {
        const double centre = 1500 + 28000 * Uniform(rng);
        const double sigma = 4 + centre * (0.002 + 0.01 * Uniform(rng));
        const double height = 0.3 + 2.5 * Uniform(rng);
        const int from = std::max(0, static_cast<int>(centre - 6 * sigma));
        const int to = std::min(kAmplitudeBins - 1, static_cast<int>(centre + 6 * sigma));
        for (int x = from; x <= to; ++x)
            weight[x] += height * std::exp(-0.5 * std::pow((x - centre) / sigma, 2));
    }
    return weight;
}

void BuildShapeCdf(Simulator& s) {
    const std::vector<double> weight = SpectrumShape(s.config.seed);
    double total = 0;
    for (double w : weight) total += w;
    s.shapeCdf.resize(kAmplitudeBins);
    double running = 0;
    for (int x = 0; x < kAmplitudeBins; ++x) {
        running += weight[x];
        s.shapeCdf[x] =
            static_cast<std::uint32_t>(std::min(4294967295.0, std::floor(running / total * 4294967296.0)));
    }
    s.shapeCdf.back() = 0xFFFFFFFFu;
}

// The random bits of one run of pulses, as std::binomial_distribution takes them.
struct PulseBits {
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() { return SplitMix(state); }
    std::uint64_t state;
};

void Count(Simulator& s, std::uint32_t channel, std::uint64_t pulses) {
    std::uint32_t& cell = MemoryCell(s, channel);
    cell = static_cast<std::uint32_t>(std::min<std::uint64_t>(cell + pulses, 0xFFFFFFFFu));
}

int Shift(const Simulator& s) { return (s.control & QUOR_CONTROL_GAIN_CODE) + 1; }  // pulse height to channel

// One detected pulse: below the threshold it is discarded; otherwise its
// height, scaled to the channel count, counts in the current group.
void AddPulse(Simulator& s, PulseBits& bits) {
    const auto u = static_cast<std::uint32_t>(bits() >> 32);
    const auto height =
        static_cast<int>(std::upper_bound(s.shapeCdf.begin(), s.shapeCdf.end(), u) - s.shapeCdf.begin());
    if (height < (s.thresholdWord & QUOR_THRESHOLD_LEVEL)) return;
    Count(s, static_cast<std::uint32_t>(std::min(height, kAmplitudeBins - 1)) >> Shift(s), 1);
}

// The shape's weight of the heights below `height`, in units of 2^-32.
double WeightBelow(const Simulator& s, int height) {
    if (height <= 0) return 0;
    if (height >= kAmplitudeBins) return 4294967296.0;
    return s.shapeCdf[height - 1];
}

// Spreads `pulses` over the heights lo..hi-1 as independent draws from the
// shape would, one binomial split at a time: halves of the range (at a
// channel boundary, and at the threshold) until a range is one channel.
void SpreadPulses(Simulator& s, PulseBits& bits, int lo, int hi, std::uint64_t pulses) {
    if (pulses == 0) return;
    const int threshold = s.thresholdWord & QUOR_THRESHOLD_LEVEL;
    if (hi <= threshold) return;  // discarded
    const int shift = Shift(s);
    const int first = lo >> shift, last = (hi - 1) >> shift;
    if (lo >= threshold && first == last) {
        Count(s, static_cast<std::uint32_t>(first), pulses);
        return;
    }
    const int mid = lo < threshold ? threshold : ((first + last + 1) / 2) << shift;
    const double whole = WeightBelow(s, hi) - WeightBelow(s, lo);
    const double left = WeightBelow(s, mid) - WeightBelow(s, lo);
    std::uint64_t below = 0;
    if (whole > 0 && left >= whole) {
        below = pulses;
    } else if (whole > 0 && left > 0) {
        below = std::binomial_distribution<std::uint64_t>(pulses, left / whole)(bits);
    }
    SpreadPulses(s, bits, lo, mid, below);
    SpreadPulses(s, bits, mid, hi, pulses - below);
}

double LiveFraction(const Simulator& s) { return std::clamp(1.0 - s.config.deadTimeFraction, 0.0, 1.0); }

// Pulses arrive at the count rate of live time; they reach the memory in
// runs that end on multiples of a step of live time (and at every stop or
// change that shapes them): 1 ms while so short a run is drawn pulse by
// pulse (the pulses cost the same however they are grouped, and a channel
// read between two steps lags the live time by half a step), else 50 ms,
// so that a high rate costs one spread over the heights per 50 ms.
constexpr double kFinePulseStepMicros = 1000;
constexpr double kPulseStepMicros = 50000;
constexpr double kMostFinePulsesPerSecond = 1e6;

// The live time is taken to the nanosecond first: it is a sum of however
// many steps the model happened to take, and its last bits must not decide
// whether one more pulse is due (which would redraw the whole last run).
std::uint64_t PulsesDueAt(const Simulator& s, double liveMicros) {
    const double nanos = std::round(liveMicros * 1000.0);
    return static_cast<std::uint64_t>(nanos * s.config.countRatePerSecond / 1e9 + 1e-6);
}

// One run of pulses: those due up to `liveMicros`. A run draws from the seed
// and its first pulse's number alone. Short runs are drawn pulse by pulse,
// long ones split by binomials: both are the pulses' own distribution.
void DrawRun(Simulator& s, double liveMicros) {
    const std::uint64_t due = PulsesDueAt(s, liveMicros);
    s.drawnLiveMicros = liveMicros;
    if (due <= s.events) return;
    const std::uint64_t pulses = due - s.events;
    std::uint64_t first = s.events;
    PulseBits bits{s.eventRng ^ SplitMix(first)};
    if (pulses < ChannelsAtGain(s) / 4) {
        for (std::uint64_t i = 0; i < pulses; ++i) AddPulse(s, bits);
    } else {
        SpreadPulses(s, bits, 0, kAmplitudeBins, pulses);
    }
    s.events = due;
}

// A run for every step boundary passed, and with `all` one up to now. Runs
// end where the live time alone puts them, so the same seed and live time
// give the same spectrum however often the model looked.
void DrawPulses(Simulator& s, bool all) {
    const double rate = s.config.countRatePerSecond;
    const double step = rate <= kMostFinePulsesPerSecond && rate * kFinePulseStepMicros / 1e6 < ChannelsAtGain(s) / 4
                            ? kFinePulseStepMicros
                            : kPulseStepMicros;
    for (double boundary = (std::floor(s.drawnLiveMicros / step) + 1) * step; boundary <= s.acquiredLiveMicros;
         boundary += step) {
        DrawRun(s, boundary);
    }
    if (all) DrawRun(s, s.acquiredLiveMicros);
}

void Accumulate(Simulator& s, double micros) {
    const double live = micros * LiveFraction(s);
    s.realMicros += micros;
    s.liveMicros += live;
    s.acquiredLiveMicros += live;
}

// Real micros until the selected timer reaches the preset; kNever without one.
double MicrosToPreset(const Simulator& s) {
    if (s.presetSeconds == 0) return kNever;
    const bool live = (s.control & QUOR_CONTROL_LIVE_TIMER) != 0;
    const double left = s.presetSeconds * 1e6 - (live ? s.liveMicros : s.realMicros);
    if (left <= 0) return 0;
    if (!live) return left;
    return LiveFraction(s) > 0 ? left / LiveFraction(s) : kNever;
}

int FromBcd(std::uint8_t bcd) { return (bcd >> 4) > 9 || (bcd & 15) > 9 ? -1 : (bcd >> 4) * 10 + (bcd & 15); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + (yoe * 365 + yoe / 4 - yoe / 100 + doy) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

int DaysInMonth(std::int64_t y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

void FieldsFromSeconds(std::int64_t seconds, std::uint8_t clock[8]) {
    std::int64_t days = seconds / kSecondsPerDay, tod = seconds % kSecondsPerDay;
    if (tod < 0) tod += kSecondsPerDay, --days;
    std::int64_t y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    const int fields[8] = {
        static_cast<int>(y / 100 % 100), static_cast<int>(y % 100), m, d, 0, static_cast<int>(tod / 3600),
        static_cast<int>(tod / 60 % 60), static_cast<int>(tod % 60)};
    for (int k = 0; k < 8; ++k) clock[k] = BcdByte(fields[k]);
}

// Seconds of the time of day in clock bytes 5..7; -1 when not a valid time.
std::int64_t TimeOfDay(const std::uint8_t clock[8]) {
    const int h = FromBcd(clock[5]), m = FromBcd(clock[6]), s = FromBcd(clock[7]);
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
    return h * 3600 + m * 60 + s;
}

// Seconds since 1970 of the whole clock; false when it holds no valid date.
bool SecondsFromFields(const std::uint8_t clock[8], std::int64_t* seconds) {
    const int c = FromBcd(clock[0]), y = FromBcd(clock[1]), m = FromBcd(clock[2]), d = FromBcd(clock[3]);
    const std::int64_t tod = TimeOfDay(clock);
    if (c < 0 || y < 0 || m < 1 || m > 12 || d < 1 || tod < 0) return false;
    const std::int64_t year = c * 100 + y;
    if (d > DaysInMonth(year, m)) return false;
    *seconds = DaysFromCivil(year, m, d) * kSecondsPerDay + tod;
    return true;
}

void InitClock(Simulator& s) {
    std::int64_t start = s.config.clockStartSeconds;
    if (start < 0) {
        const std::tm local = LocalTimeOf(std::time(nullptr));
        start = DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * kSecondsPerDay +
                local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    }
    FieldsFromSeconds(start, s.clockBase);
    s.clockBaseMicros = s.now;
}

}  // namespace

void InitState(Simulator& s) {
    s.memory.assign(kMemoryChannels, 0);
    BuildShapeCdf(s);
    s.eventRng = 0x5EED0000ull ^ s.config.seed;
    s.awake = s.config.awake;
    s.portBaud = s.config.portBaud;
    s.control = static_cast<std::uint8_t>(s.config.gainCode & QUOR_CONTROL_GAIN_CODE);
    InitClock(s);
}

// Runs acquisition from s.now to `to`; the preset stops it exactly when the
// selected timer reaches it.
void AcquireUntil(Simulator& s, double to) {
    const double span = to - s.now;
    if (span <= 0 || (s.control & QUOR_CONTROL_ACQUIRE) == 0) return;
    const double untilPreset = MicrosToPreset(s);
    if (untilPreset > span) {
        Accumulate(s, span);
        DrawPulses(s, false);
        return;
    }
    // Land exactly on the preset, whatever steps the model took to get here.
    double& timer = (s.control & QUOR_CONTROL_LIVE_TIMER) != 0 ? s.liveMicros : s.realMicros;
    const bool below = timer < s.presetSeconds * 1e6;
    Accumulate(s, untilPreset);
    if (below) timer = s.presetSeconds * 1e6;
    DrawPulses(s, true);
    s.control &= static_cast<std::uint8_t>(~QUOR_CONTROL_ACQUIRE);
}

std::uint32_t ChannelsAtGain(const Simulator& s) {
    return static_cast<std::uint32_t>(quor::ChannelsForGainCode(s.control));
}

std::uint32_t& MemoryCell(Simulator& s, std::uint32_t channel) {
    return s.memory[(s.group * ChannelsAtGain(s) + channel) % kMemoryChannels];
}

// Seconds in bits 8..31 and, in bits 0..7, the 1/75 s ticks still left of
// the running second: the library reads (seconds + 1) * 1000 - ticks * 1000 / 75 ms.
std::uint32_t EncodeTimer(double micros) {
    const double ms = std::max(0.0, micros) / 1000;
    const double seconds = std::min(std::floor(ms / 1000), 16777215.0);
    const double left = (seconds + 1) * 1000 - ms;
    const double ticks = std::clamp(std::ceil(left * kTicksPerSecond / 1000 - 1e-9), 0.0, kTicksPerSecond);
    return static_cast<std::uint32_t>(seconds) << 8 | static_cast<std::uint32_t>(ticks);
}

void BuildStatusRecord(const Simulator& s, std::uint8_t record[20]) {
    const std::uint16_t serial = s.config.deviceType == 2 ? s.config.serialNumber : 0;
    const std::uint32_t live = EncodeTimer(s.liveMicros), real = EncodeTimer(s.realMicros);
    record[1] = static_cast<std::uint8_t>(
        s.control | (s.config.batteryCondition != 0 ? QUOR_CONTROL_BATTERY_CONDITION : 0));
    record[2] = static_cast<std::uint8_t>(s.thresholdWord);
    record[3] = static_cast<std::uint8_t>(s.thresholdWord >> 8);
    for (int k = 0; k < 4; ++k) {
        record[4 + k] = static_cast<std::uint8_t>(live >> (8 * k));
        record[8 + k] = static_cast<std::uint8_t>(real >> (8 * k));
    }
    record[12] = s.config.batteryLevel;
    record[13] = record[14] = record[15] = 0;
    record[16] = static_cast<std::uint8_t>(s.group);
    record[17] = static_cast<std::uint8_t>(s.group >> 8);
    record[18] = static_cast<std::uint8_t>(serial);
    record[19] = static_cast<std::uint8_t>(serial >> 8);
    record[0] = StatusRecordChecksum(record);
}

// A valid date ticks as a calendar; a date the library set out of range
// stays as set while the time of day still runs.
void CurrentClock(const Simulator& s, std::uint8_t clock[8]) {
    const auto elapsed = static_cast<std::int64_t>(std::floor((s.now - s.clockBaseMicros) / 1e6));
    std::int64_t seconds;
    std::copy(s.clockBase, s.clockBase + 8, clock);
    if (SecondsFromFields(s.clockBase, &seconds)) {
        FieldsFromSeconds(seconds + elapsed, clock);
        return;
    }
    const std::int64_t tod = TimeOfDay(s.clockBase);
    if (tod < 0) return;
    std::uint8_t day[8];
    FieldsFromSeconds((tod + elapsed) % kSecondsPerDay, day);
    std::copy(day + 5, day + 8, clock + 5);
}

// Clock bytes first..first+count-1 take the BCD values given. A new time of
// day restarts the second; a new date keeps its phase.
void SetClockFields(Simulator& s, int first, const std::uint8_t* bcd, int count) {
    std::uint8_t clock[8];
    CurrentClock(s, clock);
    std::copy(bcd, bcd + count, clock + first);
    const double whole = std::floor((s.now - s.clockBaseMicros) / 1e6) * 1e6;
    s.clockBaseMicros = first == 5 ? s.now : s.clockBaseMicros + whole;
    std::copy(clock, clock + 8, s.clockBase);
}

void FlushPulses(Simulator& s) {
    if ((s.control & QUOR_CONTROL_ACQUIRE) != 0) DrawPulses(s, true);
}

void ApplyControl(Simulator& s, std::uint8_t control, std::uint16_t thresholdWord) {
    FlushPulses(s);
    s.control = static_cast<std::uint8_t>(control & 0x7F);
    s.thresholdWord = thresholdWord;
}

void ClearMemoryAndTime(Simulator& s, bool data, bool time) {
    FlushPulses(s);
    if (data) {
        for (std::uint32_t ch = 0; ch < ChannelsAtGain(s); ++ch) MemoryCell(s, ch) = 0;
    }
    if (time) s.realMicros = s.liveMicros = 0;
}

}  // namespace quor::sim
