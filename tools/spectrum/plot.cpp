// The SVG plot: counts on a logarithmic axis over the channels (over the
// energy when calibrated, with the channels along the top). Wide spectra
// are drawn one point per pixel column, at the column's highest count, so
// that no narrow peak is lost; the counts axis says so.
#include "tools/spectrum/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/spectrum/files.h"

namespace quor::tools {
namespace {

// Pixel geometry shared by the drawing functions below. The plot area covers x 80 to 876 and y 64
// to 464 of a 900 by 540 image, and the margins hold tick labels, axis names and the heading. XFor
// divides by channels and YForLevel by decades, so both must stay at least 1; WriteSvg sees to
// that.
struct PlotFrame {
    double left = 80, top = 64, width = 796, height = 400;  // the plot area, pixels
    int firstChannel = 0;
    int channels = 1;
    int decades = 1;  // the counts axis runs from 1 to 10^decades
};

constexpr int kSvgWidth = 900;
constexpr int kSvgHeight = 540;

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The offset counts from the first channel shown: 0 is the left edge and frame.channels the right
// edge. With 1024 channels, offset 512 lands at 80 + 796 * 512 / 1024 = 478.
double XFor(const PlotFrame& frame, double channelOffset) {
    return frame.left + frame.width * channelOffset / frame.channels;
}

// SVG y grows downwards, so the level is taken from 1: level 0 lies at y 464 and the top decade at
// y 64. With 4 decades, level 3 lies at 64 + 400 * 0.25 = 164.
double YForLevel(const PlotFrame& frame, double log10Count) {
    return frame.top + frame.height * (1.0 - log10Count / frame.decades);
}

// Counts 0 and 1 both lie on the axis.
double YFor(const PlotFrame& frame, std::uint32_t count) {
    // The logarithm of 0 is minus infinity, which has no place in the drawing, so a count of 0 is
    // put at level 0.
    return YForLevel(frame, count > 1 ? std::log10(static_cast<double>(count)) : 0.0);
}

// 1, 2 or 5 times a power of ten, at least span / 8; 0 when the span is
// not a finite width.
double TickStep(double span) {
    // A step of 0 tells WriteXAxis to draw no ticks. This also takes in a NaN span and a negative
    // one, where the value at the right edge is below that at the left.
    if (!std::isfinite(span) || span <= 0) return 0;
    // For a span of 1024, span / 8 is 128 and power is 100. Factor 1 covers only 800, factor 2
    // covers 1600, so the step is 200.
    double power = std::pow(10.0, std::floor(std::log10(span / 8)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power * 8 >= span) return factor * power;
    }
    // Factor 10 normally suffices already; this covers rounding in log10 and pow.
    return 10 * power;
}

std::string TickLabel(double value, double step) {
    char text[40];
    // Fixed notation would need hundreds of digits for a huge value and many decimals for a tiny
    // step, more than the buffer holds.
    if (std::fabs(value) >= 1e12 || step < 1e-6) {
        std::snprintf(text, sizeof text, "%.6g", value);
    } else {
        // Just enough decimals to tell neighbouring ticks apart: a step of 0.2 gives 1 decimal, a
        // step of 0.05 gives 2.
        int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
        // Negative zero compares equal to 0, so it is swapped for plain 0 and prints without a
        // minus sign.
        std::snprintf(text, sizeof text, "%.*f", decimals, value == 0 ? 0.0 : value);
    }
    return text;
}

void Line(std::ostream& out, double x1, double y1, double x2, double y2, const char* cls = nullptr) {
    out << "<line" << (cls ? std::string(" class=\"") + cls + "\"" : "") << " x1=\"" << Number(x1)
        << "\" y1=\"" << Number(y1) << "\" x2=\"" << Number(x2) << "\" y2=\"" << Number(y2) << "\"/>\n";
}

// Every decade labelled alike, as a power of ten; minor ticks at 2 to 9.
void WriteCountsAxis(const PlotFrame& frame, bool columnsShared, std::ostream& out) {
    // The end is inclusive: the axis needs a line at 10^0 and one at the top, so decades + 1 lines
    // in all.
    for (int decade = 0; decade <= frame.decades; ++decade) {
        double y = YForLevel(frame, decade);
        Line(out, frame.left, y, frame.left + frame.width, y, "grid");
        out << "<text x=\"" << frame.left - 8 << "\" y=\"" << Number(y + 4)
            << "\" text-anchor=\"end\">10<tspan dy=\"-5\" font-size=\"9\">" << decade << "</tspan></text>\n";
        // The test on decade leaves out minor ticks above the top line. They crowd upwards, as the
        // axis is logarithmic: the tick for 2 lies 30% of the way up its decade, the tick for 5 at
        // 70%.
        for (int factor = 2; decade < frame.decades && factor <= 9; ++factor) {
            double minor = YForLevel(frame, decade + std::log10(factor));
            Line(out, frame.left - 4, minor, frame.left, minor, "minor");
        }
    }
    const char* label = columnsShared ? "counts per channel, highest in each column" : "counts per channel";
    double middle = frame.top + frame.height / 2;
    out << "<text x=\"18\" y=\"" << middle << "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " << middle
        << ")\">" << label << "</text>\n";
}

// Ticks along the bottom (or the top) at round values of what offsetFor
// maps to a channel offset; false from it leaves that tick out. Whole
// steps (channels) keep a step of 1 on a few channels, not fractions.
template <typename OffsetFor>
void WriteXAxis(const PlotFrame& frame, double low, double high, bool top, bool wholeSteps, const char* label,
                OffsetFor offsetFor, std::ostream& out) {
    double step = TickStep(high - low);
    // Four channels, for example, get a step of 0.5 from TickStep, which is raised to 1 here.
    if (wholeSteps && step > 0) step = std::max(step, 1.0);
    double edge = top ? frame.top : frame.top + frame.height;
    // Ticks point out of the plot area: up from the top edge, down from the bottom edge.
    double direction = top ? -1 : 1;
    // Counted, not summed: far from zero a step can be too small to move a value at all.
    double start = step > 0 ? std::ceil(low / step) * step : 0;
    int ticks = 0;
    // For channels 0 to 1024 and a step of 200, 1024 / 200 is 5.12, so there are 6 ticks, 0 to
    // 1000. The 1e-9 keeps a tick that falls on the end itself when the division rounds just below
    // a whole number. A start beyond high gives a count of 0 or less, hence no ticks, and the
    // limit of 16 bounds the loop.
    if (step > 0 && std::isfinite(start) && std::isfinite(high) && start + step != start)
        ticks = 1 + static_cast<int>(std::min(16.0, std::floor((high - start) / step + 1e-9)));
    for (int tick = 0; tick < ticks; ++tick) {
        double value = start + tick * step;
        double offset = 0;
        // Written as a negated range test so that a NaN offset is dropped too.
        if (!offsetFor(value, &offset) || !(offset >= 0 && offset <= frame.channels)) continue;
        double x = XFor(frame, offset);
        Line(out, x, edge, x, edge + 5 * direction);
        out << "<text x=\"" << Number(x) << "\" y=\"" << Number(edge + (top ? -8 : 18))
            << "\" text-anchor=\"middle\">" << TickLabel(value, step) << "</text>\n";
    }
    double labelY = top ? edge - 24 : edge + 38;
    out << "<text x=\"" << frame.left + frame.width / 2 << "\" y=\"" << Number(labelY)
        << "\" text-anchor=\"middle\">" << label << "</text>\n";
}

void WriteTrace(const PlotFrame& frame, const SpectrumDocument& spectrum, std::ostream& out) {
    out << "<polyline class=\"spectrum\" points=\"";
    std::size_t count = spectrum.counts.size();
    // At most one point per pixel of width, 796; a shorter spectrum gets one point per channel.
    int columns = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(frame.width)));
    for (int column = 0; column < columns; ++column) {
        // The columns split the channels without gap or overlap. With 1024 channels in 796
        // columns, column 3 runs from 3 * 1024 / 796 = 3 up to 4 * 1024 / 796 = 5, so it holds
        // offsets 3 and 4.
        std::size_t begin = count * column / columns;
        // Keeps at least one channel in the column, since max_element on an empty range would
        // return an iterator that must not be read.
        std::size_t end = std::max(begin + 1, count * (column + 1) / columns);
        std::uint32_t highest =
            *std::max_element(spectrum.counts.begin() + begin, spectrum.counts.begin() + end);
        // The point sits in the middle of its column's channels, so a single channel at offset i
        // is drawn at i + 0.5.
        double x = XFor(frame, (begin + end) / 2.0);
        out << (column == 0 ? "" : " ") << Number(x) << ',' << Number(YFor(frame, highest));
    }
    out << "\"/>\n";
}

// For element text: quotes pass unchanged, so the result does not suit attribute values.
std::string EscapeXml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string Heading(const SpectrumDocument& spectrum) {
    std::string heading = "Spectrum";
    if (spectrum.serialNumber) heading += ", SN# " + std::to_string(*spectrum.serialNumber);
    heading += spectrum.startMs ? ", start " + IsoTimeUtc(*spectrum.startMs) : ", start not known";
    return heading;
}

std::string Figures(const SpectrumDocument& spectrum) {
    // This wording stands unless the times are known, so that a missing time is not shown as 0
    // seconds.
    char times[80] = "live and real time not known";
    if (spectrum.timesKnown) {
        std::snprintf(times, sizeof times, "live %.3f s, real %.3f s", spectrum.liveMs / 1000.0,
                      spectrum.realMs / 1000.0);
    }
    char text[200];
    std::snprintf(text, sizeof text, "channels %d to %d: %s, %llu counts", spectrum.firstChannel,
                  LastChannel(spectrum), times, static_cast<unsigned long long>(TotalCounts(spectrum)));
    return text;
}

}  // namespace

// Elements written later are painted over earlier ones, so the order is background, grid and axes,
// border, then the trace on top.
void WriteSvg(const SpectrumDocument& spectrum, std::ostream& out) {
    PlotFrame frame;
    frame.firstChannel = spectrum.firstChannel;
    // An empty spectrum still gets a width of one channel, so XFor does not divide by zero.
    frame.channels = std::max<int>(1, static_cast<int>(spectrum.counts.size()));
    std::uint32_t highest = 0;
    for (std::uint32_t count : spectrum.counts) highest = std::max(highest, count);
    // Rounds up to a whole decade: a highest count of 1500 gives 4, and exactly 1000 gives 3, with
    // the peak touching the top. The inner limit avoids the logarithm of 0, the outer one keeps a
    // decade when no count exceeds 1.
    frame.decades = std::max(1, static_cast<int>(std::ceil(std::log10(std::max<double>(highest, 1.0)))));
    // Must use the same limit as WriteTrace, or the axis label would not match how the points were
    // chosen.
    bool columnsShared = spectrum.counts.size() > static_cast<std::size_t>(frame.width);
    // The figures go to y 38 under the heading, but a calibrated plot has the name of its channel
    // axis at y 40, so there they move to y 534, below the energy axis.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kSvgWidth << "\" height=\"" << kSvgHeight
        << "\" viewBox=\"0 0 " << kSvgWidth << ' ' << kSvgHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<style>line{stroke:#444} .grid{stroke:#ddd} "
           ".spectrum{fill:none;stroke:#1f5fbf;stroke-width:1}</style>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kSvgWidth / 2 << "\" y=\"20\" text-anchor=\"middle\" font-size=\"15\">"
        << EscapeXml(Heading(spectrum)) << "</text>\n"
        << "<text x=\"" << kSvgWidth / 2 << "\" y=\"" << (spectrum.calibration ? 534 : 38)
        << "\" text-anchor=\"middle\">" << Figures(spectrum) << "</text>\n";
    WriteCountsAxis(frame, columnsShared, out);
    // endChannel is one past the last channel, so the axis spans the full width of the last one.
    double firstChannel = spectrum.firstChannel, endChannel = spectrum.firstChannel + frame.channels;
    auto channelOffset = [&](double channel, double* offset) {
        *offset = channel - firstChannel;
        return true;
    };
    if (spectrum.calibration) {
        const EnergyCalibration& calibration = *spectrum.calibration;
        // Ticks are at round energies and placed through the inverse calibration, so with a curved
        // calibration their spacing is uneven. An energy that no channel reaches loses its tick.
        auto energyOffset = [&](double keV, double* offset) {
            double channel = 0;
            if (!calibration.ChannelAt(keV, &channel)) return false;
            *offset = channel - firstChannel;
            return true;
        };
        WriteXAxis(frame, calibration.EnergyAt(firstChannel), calibration.EnergyAt(endChannel), false, false,
                   "energy (keV)", energyOffset, out);
        WriteXAxis(frame, firstChannel, endChannel, true, true, "channel", channelOffset, out);
    } else {
        WriteXAxis(frame, firstChannel, endChannel, false, true, "channel", channelOffset, out);
    }
    out << "<rect x=\"" << frame.left << "\" y=\"" << frame.top << "\" width=\"" << frame.width
        << "\" height=\"" << frame.height << "\" fill=\"none\" stroke=\"#444\"/>\n";
    if (!spectrum.counts.empty()) WriteTrace(frame, spectrum, out);
    out << "</svg>\n";
}

}  // namespace quor::tools
