// The spectrum while the analyser counts: read piece by piece, each channel
// with the live time at which it was read, so that the figures shown at one
// moment can all be taken at one live time. A piece read at 4 s and one read
// at 8 s, added as they are, make a step where the read had got to; scaled
// to 8 s they make the spectrum the analyser holds at 8 s, within counting
// statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quor::tools {

// What one QuorGetData call costs: a fixed part, the same for one channel as
// for a thousand (the request's pauses and status exchanges, in block mode
// the pause after the high halves), and a part per channel that the line's
// speed sets. Fitted to the calls made so far; before the first, the line's
// rate gives the part per channel and the fixed part is block mode's.
class ReadCost {
  public:
    // A block-mode request names at most this many words: pieces of whole
    // requests cost no request more than the whole read does.
    static constexpr int kRequestChannels = 1024;
    static constexpr int kMinPiece = 8;
    // A read in pieces that takes little longer than one call for the
    // whole: each piece at most about this long (a stop or a poll waits no
    // longer behind it; a Ctrl-C, in a read that is waited for, no longer
    // than kWaitedPieceSeconds), its fixed part at most this share of it.
    static constexpr double kPieceSeconds = 2.5;
    static constexpr double kWaitedPieceSeconds = 6;
    static constexpr double kFixedShare = 0.04;

    explicit ReadCost(int baud);

    // Seconds that a call for `channels` channels is expected to take.
    double Seconds(std::size_t channels) const { return fixed_ + perChannel_ * static_cast<double>(channels); }
    double FixedSeconds() const { return fixed_; }
    // Of a call for `channels` channels: the part before the first low
    // half arrives, and the part the low halves take.
    double LeadSeconds() const;
    double LowHalvesSeconds(std::size_t channels) const;
    // A status exchange (the strobe and the 20-byte reply) took this long.
    // The shortest tells how the analyser answers: clocked byte by byte, a
    // read's data come after the pause that follows its request; sending
    // on its own (block mode), during that pause, at its own pace.
    void StatusTook(std::chrono::steady_clock::duration took);
    double PerChannelSeconds() const { return perChannel_; }
    double StatusSeconds() const { return statusSeconds_; }

    // Channels for the next call, out of `left`: all of them when that takes
    // at most maxSeconds; else equal pieces, each as long as maxSeconds
    // allows but so long at least that the fixed part is at most fixedShare
    // of it, and never longer than three times maxSeconds. Before any call is timed, half of that: two sizes tell the two
    // parts apart. With calibrate, until calls of two sizes are timed, a
    // quarter of what would fit, also where all of it would: the live
    // stamps of reads to come need the two parts, and calls of one size
    // cannot tell them apart.
    int Next(std::size_t left, double maxSeconds, double fixedShare, bool calibrate = false) const;

    void Took(int channels, std::chrono::steady_clock::duration took);
    // Of a call for `channels` channels that took this long (and was
    // passed to Took): the seconds by which it ran longer than the model or
    // the fastest call so far gives for its size. Where within those the
    // machine held the read off is not known, so its channels may have been
    // read that much earlier or later than their stamps say.
    double SecondsOver(std::size_t channels, std::chrono::steady_clock::duration took) const;

  private:
    void Fit();
    bool Separated() const;  // calls of two sizes timed

    struct Sample {
        double channels;
        double seconds;
    };
    double floorPerChannel_;  // no line moves four bytes faster than ten bits each
    double perChannel_;
    double fixed_;
    double bitSeconds_;
    double statusSeconds_ = 0;  // the shortest status exchange; 0 before any
    double fastestPerChannel_ = 0;  // of the calls so far, whole call per channel; 0 before any
    std::deque<Sample> samples_;
};

// The analyser's live time between status readings: it runs at the pace
// seen between the last two readings while acquiring, and stands still
// while not.
class LiveClock {
  public:
    using Clock = std::chrono::steady_clock;

    void Read(Clock::time_point at, int liveMs, int realMs, bool acquiring);
    // The live time at a moment, in milliseconds; 0 before any reading.
    double At(Clock::time_point at) const;
    bool Known() const { return known_; }
    bool Acquiring() const { return acquiring_; }
    double LastMs() const { return liveMs_; }

  private:
    bool known_ = false;
    bool acquiring_ = false;
    Clock::time_point at_{};
    double liveMs_ = 0;
    double pace_ = 1;  // live milliseconds per wall-clock millisecond
};

// A reading of the live timer and the moment it was made.
struct LiveReading {
    double ms = 0;
    std::chrono::steady_clock::time_point at{};
    double spreadMs = 0;  // it may have been made this much earlier or later
};

// The live timer as read, liveMs, by an exchange from asked to answered
// while the analyser counts: at the middle of the exchange, and half a tick
// on, since the timer shows the last tick it passed. Stamps made from
// readings that lag would make every channel's rate too high, most of all
// early in an acquisition. An exchange longer than the shortest one
// (ReadCost::StatusTook, told of this one first) was held off where it is
// not known: by up to half the difference, either way.
LiveReading CountingReading(int liveMs, std::chrono::steady_clock::time_point asked,
                            std::chrono::steady_clock::time_point answered, const ReadCost& cost);

// When the channels of one call were read, in live milliseconds.
struct PieceTimes {
    double firstMs = 0, lastMs = 0;  // the first and the last channel, the others evenly between
    double spreadMs = 0;             // each may have been read this much earlier or later
};

// The times of a call from began to ended, between readings of the live
// timer just before and just after it: the low halves, whose counts move,
// come first, one channel after the other at half the cost per channel,
// after the request's opening exchanges (ReadCost::LeadSeconds). The
// spread is the live time the call ran over its cost (ReadCost::SecondsOver)
// and the larger of the readings' own.
PieceTimes PieceStamps(const LiveReading& before, const LiveReading& after, const ReadCost& cost,
                       std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point ended,
                       std::size_t channels);

// Figures of the whole spectrum at one live time.
struct SpectrumEstimate {
    double liveMs = 0;         // the live time they are taken at
    bool read = false;         // a channel at least has been read
    std::uint64_t total = 0;   // counts, scaled to liveMs
    bool complete = false;     // every channel read: otherwise total is at least this
    bool exact = false;        // every channel read at liveMs: nothing is scaled
    // By how much, as a share, total and ratePerSecond may be off for
    // channels stamped with a spread (reads a loaded machine held off):
    // the channels' own shares weighted by their counts; 1 for as much as
    // the value itself or more.
    double uncertainty = 0;
    // counts per live second; -1 until complete and counting, and while
    // uncertainty is over kRateUncertainty
    double ratePerSecond = -1;
    static constexpr double kRateUncertainty = 0.1;
};

class LiveSpectrum {
  public:
    // A spectrum of `channels` channels of which none is read.
    void Reset(int channels);
    // Every channel zero at live time 0, as a clear leaves them.
    void Clear();
    // Channels first .. first + counts.size() - 1 as read at those times.
    void Store(int first, const std::vector<std::uint32_t>& counts, const PieceTimes& times);

    int Channels() const { return static_cast<int>(counts_.size()); }
    const std::vector<std::uint32_t>& Counts() const { return counts_; }
    const std::vector<double>& LiveMs() const { return liveMs_; }

    SpectrumEstimate At(double liveMs) const;
    // Each channel's count scaled to liveMs, rounded; as read where no live
    // time is known for it.
    std::vector<std::uint32_t> CountsAt(double liveMs) const;

  private:
    std::vector<std::uint32_t> counts_;
    std::vector<double> liveMs_;  // when each was read; negative: never
    std::vector<double> spreadMs_;  // and how much earlier or later it may have been
};

}  // namespace quor::tools
