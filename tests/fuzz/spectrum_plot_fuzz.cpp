// The plot and the regions of a spectrum under any calibration the
// command line takes (A,B,C that rises over the channels, however extreme)
// and any counts: the plot ends, is well-formed, small, and has numbers
// only; a region in keV lies in the spectrum or is refused.
//
// The input: the three coefficients as doubles, the first channel (two
// bytes, modulo the channels), then the counts, four bytes each.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "tools/spectrum/files.h"
#include "tools/spectrum/plot.h"
#include "tools/spectrum/roi.h"
#include "require.h"

namespace {

using namespace quor::tools;

using quor::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 26) return 0;
    double c[3];
    std::memcpy(c, data, sizeof c);
    SpectrumDocument spectrum;
    EnergyCalibration calibration{c[0], c[1], c[2]};
    if (CalibrationRises(calibration)) spectrum.calibration = calibration;
    spectrum.firstChannel = (data[24] | data[25] << 8) % kMostChannels;
    std::size_t room = static_cast<std::size_t>(kMostChannels - spectrum.firstChannel);
    for (std::size_t at = 26; at + 4 <= size && spectrum.counts.size() < room; at += 4) {
        std::uint32_t count;
        std::memcpy(&count, data + at, 4);
        spectrum.counts.push_back(count);
    }
    std::ostringstream svg;
    WriteSvg(spectrum, svg);
    const std::string text = svg.str();
    Require(text.size() < (1u << 20), "the plot is small");
    pugi::xml_document xml;
    Require(xml.load_string(text.c_str()), "the plot is well-formed");
    Require(text.find("nan") == std::string::npos && text.find("inf") == std::string::npos,
            "the plot has numbers only");
    if (spectrum.counts.empty()) return 0;
    for (const char* range : {"0-1e308keV", "1e308-1.7e308keV", "0-0keV", "1-2keV", "100-200keV"}) {
        std::vector<RoiRange> ranges;
        std::string error;
        int first = 0, last = 0;
        if (!ParseRoiRanges(range, &ranges, &error) ||
            !RoiChannels(spectrum, ranges[0], &first, &last, &error))
            continue;
        Require(first >= spectrum.firstChannel && last <= LastChannel(spectrum) && first <= last,
                "a region lies in the spectrum");
        ComputeRoi(spectrum, first, last);
    }
    return 0;
}
