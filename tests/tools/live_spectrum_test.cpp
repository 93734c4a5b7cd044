// The read cost model and the live stamps of what the analyser counts while
// it is read, against the timing of the analyser's two handshake modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tools/common/live_spectrum.h"

namespace quor::testing {
using namespace tools;
using namespace std::chrono_literals;
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A fit thrown by a loaded machine, or a slow line, gives a large fixed
// part; its share alone would ask for pieces of many times the time asked
// for, and a start or stop would wait behind each.
TEST(ReadCost, NoPieceHoldsTheLinkForLong) {
    struct Case {
        int baud;
        int small, large;             // channels of two timed calls
        double smallSeconds, largeSeconds;
        double maxSeconds;
    };
    const Case cases[] = {
        {9600, 392, 672, 3.3, 4.4, ReadCost::kPieceSeconds},  // a fitted fixed cost of 1.6 s
        {9600, 392, 672, 2.7, 4.5, ReadCost::kPieceSeconds},  // as the line gives it
        {115200, 1024, 4096, 1.0, 2.2, ReadCost::kPieceSeconds},
        {9600, 1000, 2000, 9.0, 15.0, ReadCost::kWaitedPieceSeconds},
    };
    for (const Case& c : cases) {
        ReadCost cost(c.baud);
        cost.Took(c.small, Seconds(c.smallSeconds));
        cost.Took(c.large, Seconds(c.largeSeconds));
        int size = cost.Next(16384, c.maxSeconds, ReadCost::kFixedShare);
        EXPECT_GE(size, ReadCost::kMinPiece) << c.baud << " " << c.smallSeconds;
        EXPECT_LE(cost.Seconds(static_cast<std::size_t>(size)), 3 * c.maxSeconds + 8 * cost.PerChannelSeconds())
            << c.baud << " baud, calls of " << c.smallSeconds << " and " << c.largeSeconds << " s: " << size
            << " channels";
    }
}

// Calls of one size cannot tell the fixed part from the part per channel:
// asked to, the cost model makes a smaller call first, then the rest.
TEST(ReadCost, CalibratingReadsTwoSizesFirst) {
    ReadCost cost(115200);
    EXPECT_EQ(cost.Next(1024, ReadCost::kPieceSeconds, ReadCost::kFixedShare), 1024);
    EXPECT_EQ(cost.Next(1024, ReadCost::kPieceSeconds, ReadCost::kFixedShare, true), 256);
    cost.Took(256, 200ms);
    EXPECT_EQ(cost.Next(768, ReadCost::kPieceSeconds, ReadCost::kFixedShare, true), 768);
    cost.Took(768, 465ms);
    EXPECT_EQ(cost.Next(1024, ReadCost::kPieceSeconds, ReadCost::kFixedShare, true), 1024);
    EXPECT_NEAR(cost.FixedSeconds(), 0.067, 0.002);
    EXPECT_NEAR(cost.PerChannelSeconds(), 0.00052, 0.00001);
}

// Where a call's low halves lie, as the simulated analyser sends them at
// 115200 baud: in paced mode after the pause that follows the request,
// each byte clocked (15 bit times); in block mode during that pause, at the
// analyser's own 12 bit times a byte. A stamp a few milliseconds off is a
// large share of the live time of channels read just after a start.
TEST(ReadCost, LowHalvesAreStampedWhereTheAnalyserSendsThem) {
    struct Mode {
        const char* name;
        double statusSeconds;  // one status exchange
        double fixedSeconds, perChannelSeconds;
        double leadMs, lowHalvesMs;  // for 1024 channels
    };
    const Mode modes[] = {
        {"paced", 0.0033, 0.067, 0.00052, 14, 1024 * 2 * 15 / 115.2},
        {"block", 0.00256, 0.17, 0.000417, 5, 1024 * 2 * 12 / 115.2},
    };
    for (const Mode& m : modes) {
        ReadCost cost(115200);
        cost.StatusTook(Seconds(m.statusSeconds));
        for (int channels : {256, 768, 256, 768})
            cost.Took(channels, Seconds(m.fixedSeconds + m.perChannelSeconds * channels));
        Clock::time_point t0 = Clock::now();
        // The live timer runs at the wall clock's pace, from 500 ms at t0.
        LiveReading before{500, t0};
        double callSeconds = cost.Seconds(1024);
        Clock::time_point began = t0 + 10ms, ended = began + Seconds(callSeconds);
        LiveReading after{500 + 1000 * (callSeconds + 0.02), ended + 10ms};
        PieceTimes times = PieceStamps(before, after, cost, began, ended, 1024);
        EXPECT_NEAR(times.firstMs, 510 + m.leadMs, 2) << m.name;
        EXPECT_NEAR(times.lastMs - times.firstMs, m.lowHalvesMs, 0.03 * m.lowHalvesMs) << m.name;
        EXPECT_NEAR(times.spreadMs, 0, 0.5) << m.name << ": a call as long as the model's";
    }
}

// A call that a loaded machine held off for longer than the model or the
// fastest call so far gives: where within it the channels were read is not
// known, and the figures say by how much they may be off. Over 10 %, no rate.
TEST(LiveSpectrum, ReadsHeldOffSayHowUncertainTheEstimateIs) {
    struct Case {
        double callSeconds;  // of a 1024-channel read, read at live 3 s on
        bool rate;
    };
    // The fastest so far, per channel: 768 channels in 0.484 s.
    constexpr double kFastest = 1024 * 0.484 / 768;
    for (const Case& c : {Case{0.6, true}, Case{0.9, true}, Case{1.6, false}}) {
        ReadCost cost(115200);
        for (int channels : {256, 768, 256, 768}) cost.Took(channels, Seconds(0.1 + 0.0005 * channels));
        cost.Took(1024, Seconds(c.callSeconds));
        Clock::time_point began = Clock::now();
        Clock::time_point ended = began + Seconds(c.callSeconds);
        // The live timer runs at the wall clock's pace, from 3 s at began.
        PieceTimes times = PieceStamps({3000, began}, {3000 + 1000 * c.callSeconds, ended}, cost, began, ended, 1024);
        double spreadMs = 1000 * std::max(c.callSeconds - kFastest, 0.0);
        EXPECT_NEAR(times.spreadMs, spreadMs, 1) << c.callSeconds;
        LiveSpectrum spectrum;
        spectrum.Reset(1024);
        spectrum.Store(0, std::vector<std::uint32_t>(1024, 50), times);
        SpectrumEstimate e = spectrum.At(3000 + 1000 * c.callSeconds);
        EXPECT_TRUE(e.complete);
        // Each channel may have been read that much earlier: between the
        // share of the first one and of the last one.
        EXPECT_LE(e.uncertainty, spreadMs / (times.firstMs - spreadMs) + 1e-9) << c.callSeconds;
        EXPECT_GE(e.uncertainty, spreadMs / (times.lastMs - spreadMs) - 1e-9) << c.callSeconds;
        EXPECT_EQ(e.ratePerSecond >= 0, c.rate) << c.callSeconds;
    }
}

// The timer shows the last tick of 1/75 s it passed: a reading while
// counting stands for half a tick more, at the middle of its exchange; an
// exchange longer than the shortest was held off on one side or the other.
TEST(ReadCost, CountingReadingIsHalfATickOnAtTheMiddleOfItsExchange) {
    ReadCost cost(115200);
    cost.StatusTook(4ms);
    Clock::time_point asked = Clock::now();
    LiveReading reading = CountingReading(1000, asked, asked + 4ms, cost);
    EXPECT_NEAR(reading.ms, 1000 + 1000.0 / 75 / 2, 0.01);
    EXPECT_EQ(reading.at, asked + 2ms);
    EXPECT_EQ(reading.spreadMs, 0);
    cost.StatusTook(30ms);
    EXPECT_NEAR(CountingReading(1000, asked, asked + 30ms, cost).spreadMs, 13, 0.01);
}

}  // namespace
}  // namespace quor::testing
