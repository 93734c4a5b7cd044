// The SVG plot: counts on a logarithmic axis over the channels. Wide
// spectra are drawn one point per pixel column, at the column's highest
// count, so that no narrow peak is lost.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/spectrum_files.h"

namespace quor::tools {
namespace {

// WriteSvg fills in the last three fields before anything is drawn. channels and decades are
// divisors in the scaling below, so both must be at least 1.
struct PlotFrame {
    double left = 80, top = 48, width = 796, height = 416;  // the plot area, pixels
    int firstChannel = 0;
    int channels = 1;
    int decades = 1;  // the counts axis runs from 1 to 10^decades
};

// The plot area has to fit inside this size: 80 + 796 = 876 of 900 across and 48 + 416 = 464 of
// 520 down. The remaining margins hold the title, tick labels and axis names.
constexpr int kSvgWidth = 900;
constexpr int kSvgHeight = 520;

// A tenth of a pixel is fine enough for drawing and keeps the list of points short.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Takes an offset from the first channel, not a channel number. With 1024 channels, offset 0 lies
// at 80, 512 at 478 and 1024 at the right edge, 876.
double XFor(const PlotFrame& frame, double channelOffset) {
    return frame.left + frame.width * channelOffset / frame.channels;
}

// Counts 0 and 1 both lie on the axis.
double YFor(const PlotFrame& frame, std::uint32_t count) {
    // Zero has no logarithm, hence the test. With 3 decades a count of 100 has level 2/3 and lands
    // at 48 + 416/3, about 186.7; the level is subtracted from 1 because SVG's y grows downwards.
    double level = count > 1 ? std::log10(static_cast<double>(count)) / frame.decades : 0.0;
    return frame.top + frame.height * (1.0 - level);
}

// 1, 2 or 5 times a power of ten, at least span / 8.
int TickStep(int span) {
    // Candidates rise as 1, 2, 5, 10, 20 and so on, so the first that fits is the smallest. For
    // 1024 channels 100 * 8 falls short and 200 * 8 is enough, giving 200.
    for (int power = 1;; power *= 10) {
        for (int factor : {1, 2, 5}) {
            if (factor * power * 8 >= span) return factor * power;
        }
    }
}

// Decade 4 reads "10000" and decade 5 "1e5", which keeps labels within the left margin.
std::string DecadeLabel(int decade) {
    if (decade <= 4) return std::to_string(static_cast<int>(std::pow(10, decade)));
    return "1e" + std::to_string(decade);
}

void WriteCountsAxis(const PlotFrame& frame, std::ostream& out) {
    for (int decade = 0; decade <= frame.decades; ++decade) {
        // Placed by the decade itself rather than through YFor, whose count is 32 bits wide: the
        // top of a 10-decade axis would not fit.
        double y = frame.top + frame.height * (1.0 - static_cast<double>(decade) / frame.decades);
        out << "<line class=\"grid\" x1=\"" << frame.left << "\" y1=\"" << Number(y) << "\" x2=\""
            << frame.left + frame.width << "\" y2=\"" << Number(y) << "\"/>\n";
        out << "<text x=\"" << frame.left - 6 << "\" y=\"" << Number(y + 4) << "\" text-anchor=\"end\">"
            << DecadeLabel(decade) << "</text>\n";
    }
    out << "<text x=\"18\" y=\"" << frame.top + frame.height / 2
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " << frame.top + frame.height / 2
        << ")\">counts</text>\n";
}

void WriteChannelAxis(const PlotFrame& frame, std::ostream& out) {
    int step = TickStep(frame.channels);
    // Rounds up to the first multiple of step: first channel 100 with step 200 gives (100 + 199) /
    // 200 * 200 = 200.
    int first = (frame.firstChannel + step - 1) / step * step;
    double bottom = frame.top + frame.height;
    // The end is included, so a tick may stand on the right edge, one past the last channel: 1000
    // for channels 0 to 999.
    for (int channel = first; channel <= frame.firstChannel + frame.channels; channel += step) {
        double x = XFor(frame, channel - frame.firstChannel);
        out << "<line x1=\"" << Number(x) << "\" y1=\"" << bottom << "\" x2=\"" << Number(x) << "\" y2=\""
            << bottom + 5 << "\"/>\n";
        out << "<text x=\"" << Number(x) << "\" y=\"" << bottom + 20 << "\" text-anchor=\"middle\">"
            << channel << "</text>\n";
    }
    out << "<text x=\"" << frame.left + frame.width / 2 << "\" y=\"" << bottom + 44
        << "\" text-anchor=\"middle\">channel</text>\n";
}

void WriteTrace(const PlotFrame& frame, const Spectrum& spectrum, std::ostream& out) {
    out << "<polyline class=\"spectrum\" points=\"";
    std::size_t count = spectrum.counts.size();
    // One column per pixel at most, and never more columns than channels, so each column has at
    // least one channel of its own.
    int columns = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(frame.width)));
    for (int column = 0; column < columns; ++column) {
        // Multiplying before dividing makes each column begin where the previous one ended, so no
        // channel is skipped. With 1024 counts in 796 columns, column 3 covers 3 up to but not
        // including 5, that is channels 3 and 4.
        std::size_t begin = count * column / columns;
        // begin + 1 keeps the range from being empty, as max_element's result is dereferenced
        // below.
        std::size_t end = std::max(begin + 1, count * (column + 1) / columns);
        std::uint32_t highest =
            *std::max_element(spectrum.counts.begin() + begin, spectrum.counts.begin() + end);
        // The middle of the range: a single channel i is drawn at i + 0.5, the centre of its slot.
        double x = XFor(frame, (begin + end) / 2.0);
        out << (column == 0 ? "" : " ") << Number(x) << ',' << Number(YFor(frame, highest));
    }
    out << "\"/>\n";
}

std::string Title(const Spectrum& spectrum) {
    char text[200];
    // The text holds only fixed words and numbers, so WriteSvg can insert it without XML escaping.
    // The cast makes the 64-bit total match %llu on every platform.
    std::snprintf(text, sizeof text, "Spectrum, channels %d to %d: live %.3f s, real %.3f s, %llu counts",
                  spectrum.firstChannel, spectrum.firstChannel + static_cast<int>(spectrum.counts.size()) - 1,
                  spectrum.liveSeconds, spectrum.realSeconds,
                  static_cast<unsigned long long>(TotalCounts(spectrum)));
    return text;
}

}  // namespace

void WriteSvg(const Spectrum& spectrum, std::ostream& out) {
    PlotFrame frame;
    frame.firstChannel = spectrum.firstChannel;
    // An empty spectrum still gets a width of one channel, so XFor does not divide by zero.
    frame.channels = std::max<int>(1, static_cast<int>(spectrum.counts.size()));
    std::uint32_t highest = 0;
    for (std::uint32_t count : spectrum.counts) highest = std::max(highest, count);
    // Rounds up to whole decades: a highest count of 1500 has log10 of about 3.18 and gets 4. The
    // inner limit of 1 avoids the logarithm of 0, the outer one keeps at least one decade.
    frame.decades = std::max(1, static_cast<int>(std::ceil(std::log10(std::max<double>(highest, 1.0)))));
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kSvgWidth << "\" height=\"" << kSvgHeight
        << "\" viewBox=\"0 0 " << kSvgWidth << ' ' << kSvgHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<style>line{stroke:#444} .grid{stroke:#ddd} "
           ".spectrum{fill:none;stroke:#1f5fbf;stroke-width:1}</style>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kSvgWidth / 2 << "\" y=\"26\" text-anchor=\"middle\" font-size=\"15\">"
        << Title(spectrum) << "</text>\n";
    // SVG paints in document order, so the grid comes first and the trace last, on top of it.
    WriteCountsAxis(frame, out);
    WriteChannelAxis(frame, out);
    out << "<rect x=\"" << frame.left << "\" y=\"" << frame.top << "\" width=\"" << frame.width
        << "\" height=\"" << frame.height << "\" fill=\"none\" stroke=\"#444\"/>\n";
    // Without counts the picture keeps its title and axes but has no trace.
    if (!spectrum.counts.empty()) WriteTrace(frame, spectrum, out);
    out << "</svg>\n";
}

}  // namespace quor::tools
