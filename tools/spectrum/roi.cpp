/*
 * Turns the text of regions into channel ranges and works out the counts, rates and uncertainties
 * of each. ParseRoiRanges reads the text without knowing a spectrum, RoiChannels then fits one
 * range to a given spectrum, and ComputeRoi does the sums. That order matters: ComputeRoi indexes
 * the counts without a range check and relies on the limits RoiChannels delivers. The first two
 * report failure by returning false with a message, and no state is kept between calls.
 */
#include "tools/spectrum/roi.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quor::tools {
namespace {

bool ParseBound(const std::string& text, double* value) {
    // strtod reads nothing from an empty text and leaves end at its terminator, so without this
    // test a missing bound would pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    double parsed = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan", hence the isfinite test; the test on end refuses
    // trailing text, such as 12x.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
    *value = parsed;
    return true;
}

bool ParseRange(std::string text, RoiRange* range) {
    constexpr const char* kKeV = "keV";
    if (text.size() > 3 && text.compare(text.size() - 3, 3, kKeV) == 0) {
        range->keV = true;
        text.resize(text.size() - 3);
    }
    // Splits at the first dash, so a leading minus leaves FROM empty and the range is refused.
    std::size_t dash = text.find('-');
    return dash != std::string::npos && ParseBound(text.substr(0, dash), &range->from) &&
           ParseBound(text.substr(dash + 1), &range->to) && range->from <= range->to;
}

}  // namespace

bool ParseRoiRanges(const std::string& text, std::vector<RoiRange>* ranges, std::string* error) {
    ranges->clear();
    std::size_t begin = 0;
    for (;;) {
        std::size_t comma = text.find(',', begin);
        // An empty text or a stray comma gives an empty part, which ParseRange refuses.
        std::string part = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        RoiRange range;
        if (!ParseRange(part, &range)) {
            *error = "a region is FROM-TO in channels or FROM-TOkeV, FROM not above TO: " + part;
            return false;
        }
        ranges->push_back(range);
        if (comma == std::string::npos) return true;
        begin = comma + 1;
    }
}

bool RoiChannels(const SpectrumDocument& spectrum, const RoiRange& range, int* first, int* last,
                 std::string* error) {
    double from = range.from, to = range.to;
    if (range.keV) {
        if (!spectrum.calibration) {
            *error = "a region in keV needs an energy calibration (--calibration A,B[,C])";
            return false;
        }
        if (!spectrum.calibration->ChannelAt(range.from, &from) ||
            !spectrum.calibration->ChannelAt(range.to, &to)) {
            *error = "the calibration reaches no channel for the region";
            return false;
        }
    }
    // A NaN would make low > high below come out false and then reach the casts to int.
    if (!std::isfinite(from) || !std::isfinite(to)) {
        *error = "the calibration reaches no channel for the region";
        return false;
    }
    // The channels whose centre lies in the range, within the spectrum.
    double low = std::max<double>(std::ceil(from), spectrum.firstChannel);
    // A range of 99.5 to 200.2 gives channels 100 to 200. One of 100.2 to 100.8 gives low 101 and
    // high 100, so it holds none.
    double high = std::min<double>(std::floor(to), LastChannel(spectrum));
    if (low > high) {
        *error = "the region holds no channel of the spectrum (channels " +
                 std::to_string(spectrum.firstChannel) + " to " + std::to_string(LastChannel(spectrum)) + ")";
        return false;
    }
    *first = static_cast<int>(low);
    *last = static_cast<int>(high);
    return true;
}

// The background is the straight line through the counts of the region's
// first and last channel: n * (left + right) / 2 for n channels. Those two
// channels are in the gross sum as well, so the net is
//   inner + (1 - n/2) * (left + right)
// and, with Poisson counts in every channel, its variance
//   inner + (1 - n/2)^2 * (left + right).
RoiResult ComputeRoi(const SpectrumDocument& spectrum, int first, int last) {
    RoiResult result;
    result.firstChannel = first;
    result.lastChannel = last;
    auto count = [&](int channel) {
        return static_cast<double>(
            spectrum.counts[static_cast<std::size_t>(channel - spectrum.firstChannel)]);
    };
    double n = last - first + 1;
    // A region of one channel counts that channel once, not as both edges.
    double edges = first == last ? count(first) : count(first) + count(last);
    double inner = 0;
    for (int channel = first + 1; channel < last; ++channel) inner += count(channel);
    result.gross = first == last ? edges : inner + edges;
    result.grossSigma = std::sqrt(result.gross);
    // One channel leaves nothing to draw a background through, so net, its sigma and the centroid
    // stay 0.
    if (first != last) {
        // For counts 10, 20, 30, 20, 10: inner is 70, edges 20 and weight -1.5, so net is 70 - 30
        // = 40, which is the gross of 90 less a background of 5 * 10.
        double weight = 1 - n / 2;
        result.net = inner + weight * edges;
        result.netSigma = std::sqrt(inner + weight * weight * edges);
        double left = count(first), slope = (count(last) - left) / (n - 1), above = 0, moment = 0;
        for (int channel = first; channel <= last; ++channel) {
            double excess = count(channel) - (left + slope * (channel - first));
            above += excess;
            moment += excess * channel;
        }
        // The excesses add up to the net, which can be zero or negative; a mean weighted by them
        // would then mean nothing or divide by zero.
        if (above > 0) result.centroid = moment / above;
    }
    double liveSeconds = spectrum.liveMs / 1000.0;
    if (liveSeconds > 0) {
        result.grossRate = result.gross / liveSeconds;
        result.grossRateSigma = result.grossSigma / liveSeconds;
        result.netRate = result.net / liveSeconds;
        result.netRateSigma = result.netSigma / liveSeconds;
    }
    return result;
}

}  // namespace quor::tools
