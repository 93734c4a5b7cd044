// Regions of interest: gross and net counts and count rates of channel
// ranges, with their counting uncertainties.
#pragma once

#include <string>
#include <vector>

#include "tools/spectrum/document.h"

namespace quor::tools {

// FROM-TO, in channels, or in keV with a keV suffix (100-200, 600-720keV).
struct RoiRange {
    double from = 0;
    double to = 0;
    bool keV = false;
};

// "FROM-TO[,FROM-TO...]"; false with a message.
bool ParseRoiRanges(const std::string& text, std::vector<RoiRange>* ranges, std::string* error);

struct RoiResult {
    int firstChannel = 0;  // inclusive
    int lastChannel = 0;   // inclusive
    double gross = 0, grossSigma = 0;
    // Gross less a straight background from the first to the last channel.
    double net = 0, netSigma = 0;
    double centroid = 0;  // channel, weighted by the counts above the background; 0 when there are none
    double netRate = 0, netRateSigma = 0;  // per live second; 0 when no live time
    double grossRate = 0, grossRateSigma = 0;
};

// The channels of a range within the spectrum: false with a message when
// the range is in keV without a calibration, or holds none of its channels.
bool RoiChannels(const SpectrumDocument& spectrum, const RoiRange& range, int* first, int* last,
                 std::string* error);

// The figures of channels first..last (inclusive, within the spectrum).
RoiResult ComputeRoi(const SpectrumDocument& spectrum, int first, int last);

}  // namespace quor::tools
