// A spectrum with what is known about it: the record that quorctl reads
// from the analyser or from a file, and writes to files and plots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/spectrum/calibration.h"

namespace quor::tools {

// Longer than any acquisition (a century), and far inside what a count of
// milliseconds holds: a file's time beyond it is not a time.
constexpr double kMaxSeconds = 100 * 365.25 * 86400;

// Text as a document holds it: one line of UTF-8, with control characters
// as spaces, what is not UTF-8 (or not a character) as U+FFFD, no spaces at
// either end. Readers and writers pass every text through it, so that no
// text can break a file's lines or its XML.
std::string OneLine(std::string_view text);

struct SpectrumDocument {
    std::vector<std::uint32_t> counts;  // counts[i] is channel firstChannel + i
    int firstChannel = 0;
    int channelCount = 0;                 // the analyser's number of channels (its gain); 0 when unknown
    std::int64_t liveMs = 0;              // live time, milliseconds
    std::int64_t realMs = 0;              // real time, milliseconds
    bool timesKnown = true;               // false: the source gave no live and real time (both 0)
    std::optional<std::int64_t> startMs;  // the acquisition's start, ms since 1970-01-01 UTC
    int deviceType = 0;                   // 1 or 2; 0 for a spectrum from another source
    std::optional<int> serialNumber;      // device type 2 only
    std::optional<EnergyCalibration> calibration;  // by the channel numbers of the analyser
    std::string description;                       // OneLine, e.g. "simulated analyser (default options)"
    std::vector<std::string> remarks;              // OneLine and not empty each, e.g. why no start is known
};

inline std::uint64_t TotalCounts(const SpectrumDocument& spectrum) {
    std::uint64_t total = 0;
    for (std::uint32_t count : spectrum.counts) total += count;
    return total;
}

inline int LastChannel(const SpectrumDocument& spectrum) {
    return spectrum.firstChannel + static_cast<int>(spectrum.counts.size()) - 1;
}

}  // namespace quor::tools
