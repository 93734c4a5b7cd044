// Any bytes as a CSV, an SPE and an N42 file. Each reader either refuses
// them with a message or gives a document within the document's rules
// (channels within the analyser's, text on one clean line, times within a
// century, a rising calibration); that document is then written in every
// format, read back as the same spectrum, measured and plotted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// The rules a reader's result must keep, whatever the format. It runs before RoundTrip and
// Measure, so a broken rule is reported here and not as a later mismatch.
void CheckDocument(const SpectrumDocument& d) {
    Require(!d.counts.empty(), "a document has channels");
    // The sign test has to come first: the sum is unsigned, so firstChannel -1 with one count
    // would wrap to 0 and pass the upper bound.
    Require(d.firstChannel >= 0 && d.firstChannel + d.counts.size() <= std::size_t{kMostChannels},
            "its channels are the analyser's");
    Require(d.channelCount >= 0 && d.channelCount <= kMostChannels, "its channel count");
    Require(d.deviceType >= 0 && d.deviceType <= 2, "its device type");
    Require(d.liveMs >= 0 && d.liveMs <= kMaxSeconds * 1000 + 1 && d.realMs >= 0 &&
                d.realMs <= kMaxSeconds * 1000 + 1,
            "its times");
    Require(!d.calibration || CalibrationRises(*d.calibration), "its calibration rises");
    Require(OneLine(d.description) == d.description, "its description is one clean line");
    for (const std::string& remark : d.remarks)
        Require(!remark.empty() && OneLine(remark) == remark, "its remarks");
    // Years 1 to 9999.
    Require(!d.startMs || (*d.startMs >= -62135596800000LL && *d.startMs < 253402300800000LL), "its start");
}

// The tolerance is relative for large values and absolute below 1: 2000 and 2000.001 differ by
// 0.001 against a limit of about 0.002, while 0 and 5e-7 pass under the fixed 1e-6. A NaN on
// either side fails, since its comparison is false.
bool Near(double a, double b) {
    return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// The calibration as the files keep it: ten significant digits.
std::optional<EnergyCalibration> AsWritten(const std::optional<EnergyCalibration>& c) {
    if (!c) return c;
    // Room for the longest case: a number takes at most 17 characters (sign, ten digits, point,
    // e+308), so three with two spaces and the terminator need 54.
    char text[128];
    std::snprintf(text, sizeof text, "%.10g %.10g %.10g", c->a, c->b, c->c);
    EnergyCalibration kept;
    std::istringstream(text) >> kept.a >> kept.b >> kept.c;
    // Rounding to ten digits can flatten a curve that only just rose, so the rounded one is tested
    // again; if it fails, no calibration is expected back.
    return CalibrationRises(kept) ? std::optional(kept) : std::nullopt;
}

void RequireSameCalibration(const std::optional<EnergyCalibration>& written,
                            const std::optional<EnergyCalibration>& read, int first) {
    std::optional<EnergyCalibration> expected = AsWritten(written);
    if (!expected || !read) {
        // A calibration can fall out only where its rounded form no longer rises.
        Require(!read || expected, "no calibration appears");
        return;
    }
    // Energies are compared, not coefficients: at the first channel, 100 above it, and at
    // kMostChannels, one past the highest channel a document may hold.
    for (double channel : {double(first), first + 100.0, double(kMostChannels)})
        Require(Near(expected->EnergyAt(channel), read->EnergyAt(channel)), "the calibration reads back");
}

// Each format reads into a fresh document, so a field that one format loses cannot be filled by
// another. CSV answers only for the counts and the first channel.
void RoundTrip(const SpectrumDocument& d) {
    std::string error;
    {
        std::ostringstream out;
        WriteCsv(d, out);
        SpectrumDocument back;
        std::istringstream in(out.str());
        Require(ReadCsv(in, &back, &error), "CSV reads back");
        Require(back.counts == d.counts && back.firstChannel == d.firstChannel, "CSV keeps the counts");
    }
    {
        std::ostringstream out;
        WriteSpe(d, out);
        SpectrumDocument back;
        std::istringstream in(out.str());
        Require(ReadSpe(in, &back, &error), "SPE reads back");
        Require(back.counts == d.counts && back.firstChannel == d.firstChannel, "SPE keeps the counts");
        Require(back.liveMs == d.liveMs && back.realMs == d.realMs, "SPE keeps the times");
        Require(back.startMs == d.startMs, "SPE keeps the start");
        Require(back.deviceType == d.deviceType, "SPE keeps the device type");
        // For device type 0 the channel count is left unchecked; types 1 and 2 must bring it back.
        Require(d.deviceType == 0 || back.channelCount == d.channelCount, "SPE keeps the channel count");
        Require(back.serialNumber == d.serialNumber, "SPE keeps the serial number");
        // An empty description comes back from SPE as the word spectrum, while N42 below must
        // return it empty.
        Require(back.description == (d.description.empty() ? "spectrum" : d.description),
                "SPE keeps the description");
        Require(back.remarks == d.remarks, "SPE keeps the remarks, and no remark becomes anything else");
        RequireSameCalibration(d.calibration, back.calibration, d.firstChannel);
    }
    {
        std::ostringstream out;
        Require(WriteN42(d, out, &error), "N42 is written");
        pugi::xml_document xml;
        Require(xml.load_string(out.str().c_str()), "N42 is well-formed");
        // The bytes are taken as unsigned: with a signed char, anything from 0x80 up would be
        // negative and fail the test against 0x20.
        for (unsigned char c : out.str())
            Require(c >= 0x20 || c == '\n' || c == '\t' || c == '\r', "N42 holds no control character");
        SpectrumDocument back;
        std::istringstream in(out.str());
        Require(ReadN42(in, &back, &error), "N42 reads back");
        Require(back.counts == d.counts && back.firstChannel == d.firstChannel, "N42 keeps the counts");
        Require(back.channelCount == d.channelCount, "N42 keeps the channel count");
        Require(back.liveMs == d.liveMs && back.realMs == d.realMs, "N42 keeps the times");
        Require(back.startMs == d.startMs, "N42 keeps the start");
        Require(back.deviceType == d.deviceType && back.serialNumber == d.serialNumber,
                "N42 keeps the instrument");
        Require(back.description == d.description && back.remarks == d.remarks, "N42 keeps the text");
        RequireSameCalibration(d.calibration, back.calibration, d.firstChannel);
    }
}

void Measure(const SpectrumDocument& d) {
    // The texts mix channels with keV and put some ends near the largest double, about 1.8e308.
    // The parser or RoiChannels may refuse a range; only one that both accept is measured.
    for (const char* text : {"0-16383", "10-20", "0-1e308", "1e308-1.7e308keV", "0-100keV", "5-5"}) {
        std::vector<RoiRange> ranges;
        std::string error;
        if (!ParseRoiRanges(text, &ranges, &error)) continue;
        int first = 0, last = 0;
        if (!RoiChannels(d, ranges[0], &first, &last, &error)) continue;
        Require(first >= d.firstChannel && last <= LastChannel(d) && first <= last,
                "a region lies in the spectrum");
        ComputeRoi(d, first, last);
    }
    std::ostringstream svg;
    WriteSvg(d, svg);
    Require(svg.str().size() < (1u << 20), "the plot is small");
    pugi::xml_document xml;
    Require(xml.load_string(svg.str().c_str()), "the plot is well-formed");
    // Streams and printf spell non-finite numbers this way. The search covers the whole SVG, so a
    // fixed label containing these letters, such as info, would fail too.
    Require(svg.str().find("nan") == std::string::npos && svg.str().find("inf") == std::string::npos,
            "the plot has numbers only");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A new stream and document for each reader: a stream already read to its end, or a document
    // half filled by a refusal, must not reach the next one.
    for (auto* reader : {&ReadCsv, &ReadSpe, &ReadN42}) {
        std::istringstream in(text);
        SpectrumDocument document;
        std::string error;
        if (!reader(in, &document, &error)) {
            Require(!error.empty(), "a refusal says why");
            continue;
        }
        CheckDocument(document);
        RoundTrip(document);
        Measure(document);
    }
    return 0;
}
