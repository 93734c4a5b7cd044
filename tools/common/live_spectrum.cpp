#include "tools/common/live_spectrum.h"

#include <algorithm>
#include <cmath>

#include "quordll.h"

namespace quor::tools {
namespace {

using Millis = std::chrono::duration<double, std::milli>;

constexpr std::size_t kCostSamples = 8;
// Calls this many times larger than others tell the fixed part from the
// part per channel.
constexpr double kSeparate = 1.5;
// A fixed part so large (a slow line, or a fit thrown by a loaded machine)
// that its share would ask for pieces of many times maxSeconds: an action
// would wait behind each for as long. No piece is longer than this many.
constexpr double kLongestPieces = 3;
// Before any call is timed: block mode's fixed part (its pauses after each
// request, checksum and the high halves, and the status exchanges).
constexpr double kFixedGuessSeconds = 0.17;
// Bits per byte on the line: ten at the least; the analyser's byte spans
// come to about twelve (block) and fifteen (paced) bit times.
constexpr double kFloorBitsPerByte = 10;
constexpr double kGuessBitsPerByte = 12;
constexpr double kBytesPerChannel = 4;
// Before a call's first low half: its opening status exchange, the read
// request packet and the status reply to it, and in paced mode the pause
// after the request. A packet goes out in about a quarter of a status
// exchange.
constexpr double kLeadExchanges = 2.25;
constexpr double kRequestPauseSeconds = 0.005;
// A status exchange of fewer bit times than this is block mode's: its 20
// reply bytes come at some 12 bit times each (paced: 15, and the settles).
constexpr double kBlockStatusBits = 335;
constexpr double kBlockBitsPerByte = 12;
// Half a tick of the analyser's timers, in milliseconds.
constexpr double kHalfTickMs = QUOR_TICK_NUMERATOR / double(1u << (QUOR_TICK_SHIFT + 1));
// Two live readings this far apart give the timer's pace.
constexpr double kPaceSpanMs = 200;

std::size_t RoundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

}  // namespace

ReadCost::ReadCost(int baud)
    : floorPerChannel_(kBytesPerChannel * kFloorBitsPerByte / std::max(baud, 1)),
      perChannel_(kBytesPerChannel * kGuessBitsPerByte / std::max(baud, 1)),
      fixed_(kFixedGuessSeconds),
      bitSeconds_(1.0 / std::max(baud, 1)) {}

double ReadCost::LeadSeconds() const {
    if (statusSeconds_ == 0) return kRequestPauseSeconds + kLeadExchanges * 20 * kGuessBitsPerByte * bitSeconds_;
    bool block = statusSeconds_ < kBlockStatusBits * bitSeconds_;
    return kLeadExchanges * statusSeconds_ + (block ? 0 : kRequestPauseSeconds);
}

// In block mode a request of up to kRequestChannels words comes at the
// analyser's own pace; longer ones add requests, which the part per channel
// holds on average.
double ReadCost::LowHalvesSeconds(std::size_t channels) const {
    bool block = statusSeconds_ > 0 && statusSeconds_ < kBlockStatusBits * bitSeconds_;
    if (block && channels <= static_cast<std::size_t>(kRequestChannels))
        return static_cast<double>(channels) * 2 * kBlockBitsPerByte * bitSeconds_;
    return perChannel_ / 2 * static_cast<double>(channels);
}

void ReadCost::StatusTook(std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    if (seconds > 0 && (statusSeconds_ == 0 || seconds < statusSeconds_)) statusSeconds_ = seconds;
}

int ReadCost::Next(std::size_t left, double maxSeconds, double fixedShare, bool calibrate) const {
    if (left == 0) return 0;
    std::size_t size = left;
    if (Seconds(left) > maxSeconds) {
        double byTime = (maxSeconds - fixed_) / perChannel_;
        double byShare = fixed_ * (1 - fixedShare) / (fixedShare * perChannel_);
        double longest = (kLongestPieces * maxSeconds - fixed_) / perChannel_;
        size = static_cast<std::size_t>(std::clamp(std::min(std::max(byTime, byShare), longest), 1.0, double(left)));
        std::size_t pieces = (left + size - 1) / size;
        size = (left + pieces - 1) / pieces;
        if (samples_.empty()) size = std::max<std::size_t>(size / 2, 1);
    }
    auto differs = [&](double channels) {
        return std::any_of(samples_.begin(), samples_.end(), [&](const Sample& s) {
            return std::max(channels, s.channels) >= kSeparate * std::min(channels, s.channels);
        });
    };
    if (calibrate && !Separated() && !differs(static_cast<double>(size))) {
        size = std::max<std::size_t>(size / 4, 1);
    } else if (size == left) {
        return static_cast<int>(left);
    }
    std::size_t step = size >= kRequestChannels ? kRequestChannels : kMinPiece;
    std::size_t rounded = RoundUp(size, step);
    if (rounded > step && Seconds(rounded) > kLongestPieces * maxSeconds) rounded -= step;
    return static_cast<int>(std::min(rounded, left));
}

bool ReadCost::Separated() const {
    auto [lowest, highest] = std::minmax_element(samples_.begin(), samples_.end(),
                                                 [](const Sample& a, const Sample& b) { return a.channels < b.channels; });
    return lowest != samples_.end() && highest->channels >= kSeparate * lowest->channels;
}

void ReadCost::Took(int channels, std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    if (channels > 0) {
        double perChannel = seconds / channels;
        if (fastestPerChannel_ == 0 || perChannel < fastestPerChannel_) fastestPerChannel_ = perChannel;
    }
    samples_.push_back({static_cast<double>(channels), seconds});
    while (samples_.size() > kCostSamples) samples_.pop_front();
    Fit();
}

double ReadCost::SecondsOver(std::size_t channels, std::chrono::steady_clock::duration took) const {
    double expected = Seconds(channels);
    if (fastestPerChannel_ > 0) expected = std::min(expected, fastestPerChannel_ * static_cast<double>(channels));
    return std::max(std::chrono::duration<double>(took).count() - expected, 0.0);
}

// A straight line through the samples when their sizes differ enough to
// tell the two parts apart; else the fixed part stays and the part per
// channel is what is left of each call.
void ReadCost::Fit() {
    double n = 0, sumX = 0, sumY = 0, lowest = 1e300, highest = 0;
    for (const Sample& s : samples_) {
        n += 1;
        sumX += s.channels;
        sumY += s.seconds;
        lowest = std::min(lowest, s.channels);
        highest = std::max(highest, s.channels);
    }
    double meanX = sumX / n, meanY = sumY / n;
    if (highest >= kSeparate * lowest) {
        double covariance = 0, variance = 0;
        for (const Sample& s : samples_) {
            covariance += (s.channels - meanX) * (s.seconds - meanY);
            variance += (s.channels - meanX) * (s.channels - meanX);
        }
        perChannel_ = std::max(covariance / variance, floorPerChannel_);
        fixed_ = std::max(meanY - perChannel_ * meanX, 0.0);
    } else {
        fixed_ = std::min(fixed_, meanY);
        perChannel_ = std::max((meanY - fixed_) / meanX, floorPerChannel_);
    }
}


void LiveClock::Read(Clock::time_point at, int liveMs, int realMs, bool acquiring) {
    double wallMs = Millis(at - at_).count();
    if (known_ && acquiring_ && acquiring && wallMs >= kPaceSpanMs && liveMs >= liveMs_) {
        pace_ = (liveMs - liveMs_) / wallMs;
    } else if (acquiring && !acquiring_) {
        // Just started: the dead time so far, once there is enough of it.
        pace_ = realMs >= kPaceSpanMs ? std::clamp(static_cast<double>(liveMs) / realMs, 0.0, 1.0) : 1.0;
    }
    known_ = true;
    acquiring_ = acquiring;
    at_ = at;
    liveMs_ = liveMs;
}

double LiveClock::At(Clock::time_point at) const {
    if (!known_ || !acquiring_) return liveMs_;
    return liveMs_ + pace_ * Millis(at - at_).count();
}

void LiveSpectrum::Reset(int channels) {
    counts_.assign(static_cast<std::size_t>(std::max(channels, 0)), 0);
    liveMs_.assign(counts_.size(), -1);
    spreadMs_.assign(counts_.size(), 0);
}

void LiveSpectrum::Clear() {
    std::fill(counts_.begin(), counts_.end(), 0u);
    std::fill(liveMs_.begin(), liveMs_.end(), 0.0);
    std::fill(spreadMs_.begin(), spreadMs_.end(), 0.0);
}

void LiveSpectrum::Store(int first, const std::vector<std::uint32_t>& counts, const PieceTimes& times) {
    if (first < 0 || static_cast<std::size_t>(first) >= counts_.size()) return;
    std::size_t size = std::min(counts.size(), counts_.size() - static_cast<std::size_t>(first));
    double step = size > 1 ? (times.lastMs - times.firstMs) / static_cast<double>(size - 1) : 0;
    for (std::size_t k = 0; k < size; ++k) {
        counts_[first + k] = counts[k];
        liveMs_[first + k] = times.firstMs + step * static_cast<double>(k);
        spreadMs_[first + k] = times.spreadMs;
    }
}

LiveReading CountingReading(int liveMs, std::chrono::steady_clock::time_point asked,
                            std::chrono::steady_clock::time_point answered, const ReadCost& cost) {
    double over = Millis(answered - asked).count() - 1000 * cost.StatusSeconds();
    return {liveMs + kHalfTickMs, asked + (answered - asked) / 2, std::max(over / 2, 0.0)};
}

PieceTimes PieceStamps(const LiveReading& before, const LiveReading& after, const ReadCost& cost,
                       std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point ended,
                       std::size_t channels) {
    double span = Millis(after.at - before.at).count();
    auto live = [&](std::chrono::steady_clock::time_point at) {
        double share = span > 0 ? std::clamp(Millis(at - before.at).count() / span, 0.0, 1.0) : 1.0;
        return before.ms + (after.ms - before.ms) * share;
    };
    // The lead and the low halves take the shares of the call that the cost
    // model gives them, however much longer or shorter the call took.
    double expected = cost.Seconds(channels);
    double lead = 0, halves = 0.5;
    if (expected > 0) {
        lead = std::min(cost.LeadSeconds() / expected, 1.0);
        halves = std::min(cost.LowHalvesSeconds(channels) / expected, 1.0 - lead);
    }
    auto at = [&](double share) {
        return began + std::chrono::duration_cast<std::chrono::steady_clock::duration>((ended - began) * share);
    };
    PieceTimes times;
    times.firstMs = live(at(lead));
    times.lastMs = live(at(lead + halves));
    // Held off before its low halves, they came as much later than their
    // stamps; held off after them, that much earlier.
    double pace = span > 0 ? (after.ms - before.ms) / span : 1.0;
    times.spreadMs = 1000 * cost.SecondsOver(channels, ended - began) * std::max(pace, 0.0) +
                     std::max(before.spreadMs, after.spreadMs);
    return times;
}

SpectrumEstimate LiveSpectrum::At(double liveMs) const {
    SpectrumEstimate e;
    e.liveMs = liveMs;
    e.complete = !counts_.empty();
    e.exact = e.complete;
    bool timed = e.complete;
    double total = 0, rate = 0, off = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        double count = counts_[i], at = liveMs_[i], spread = spreadMs_[i];
        if (at < 0) {
            e.complete = e.exact = timed = false;
            continue;
        }
        e.read = true;
        if (std::abs(at - liveMs) >= 0.5) e.exact = false;
        if (at > 0) {
            total += count * liveMs / at;
            rate += count / at;
            // Read as early as at - spread, the count scaled from at is
            // short by this share of it; read later, too high by less.
            off += count * liveMs / at * (at > 2 * spread ? spread / (at - spread) : 1.0);
        } else {
            total += count;
            timed = false;
        }
    }
    if (total > 0) e.uncertainty = std::min(off / total, 1.0);
    e.total = static_cast<std::uint64_t>(std::llround(total));
    if (timed && e.uncertainty <= SpectrumEstimate::kRateUncertainty) e.ratePerSecond = rate * 1000;
    return e;
}

std::vector<std::uint32_t> LiveSpectrum::CountsAt(double liveMs) const {
    std::vector<std::uint32_t> scaled(counts_.size());
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        double at = liveMs_[i];
        double value = at > 0 ? counts_[i] * liveMs / at : counts_[i];
        scaled[i] = static_cast<std::uint32_t>(std::clamp(std::llround(value), 0LL, 4294967295LL));
    }
    return scaled;
}

}  // namespace quor::tools
