// A spectrum with what is known about it: the record that quorctl reads
// from the analyser or from a file, and writes to files and plots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/spectrum/calibration.h"

namespace quor::tools {

struct SpectrumDocument {
    std::vector<std::uint32_t> counts;  // counts[i] is channel firstChannel + i
    int firstChannel = 0;
    int channelCount = 0;                 // the analyser's number of channels (its gain); 0 when unknown
    std::int64_t liveMs = 0;              // live time, milliseconds
    std::int64_t realMs = 0;              // real time, milliseconds
    std::optional<std::int64_t> startMs;  // the acquisition's start, ms since 1970-01-01 UTC
    int deviceType = 0;                   // 1 or 2; 0 for a spectrum from another source
    std::optional<int> serialNumber;      // device type 2 only
    std::optional<EnergyCalibration> calibration;  // by the channel numbers of the analyser
    std::string description;                       // one line, e.g. "simulated analyser (default options)"
    std::vector<std::string> remarks;              // one line each, e.g. why no start is known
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
