/*
 * Writes a Spectrum held in memory to disk in one of four formats. WriteSpectrumFile picks the
 * format from the path's extension, opens the file, passes the stream to the matching writer and
 * tests the stream once at the end, so the writers report no errors themselves. The writers only
 * read the spectrum and append to the stream they are given, and WriteSvg is defined in
 * spectrum_plot.cpp. FormatTime serves both dated formats: SPE gets local time, N42 gets UTC.
 */
#include "tools/spectrum_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quor::tools {
namespace {

// The dot counts only when it comes after the last separator: "runs/a.CSV" gives "csv", while
// "run.1/data" gives "" because its dot belongs to the folder.
std::string LowerExtension(const std::string& path) {
    std::size_t dot = path.find_last_of('.');
    std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    // tolower is undefined for negative values, so each char passes through unsigned char first.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// Streaming a double directly would keep six significant digits, turning 12345.678 into 12345.7.
// With 3 decimals this gives "12345.678" and leaves the caller's stream flags alone.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// First channel 0 with 1024 counts gives 1023. An empty spectrum gives firstChannel - 1; the cast
// keeps that subtraction signed.
int LastChannel(const Spectrum& spectrum) {
    return spectrum.firstChannel + static_cast<int>(spectrum.counts.size()) - 1;
}

// Each character is looked at once, so the ampersands added here are not escaped again.
// Apostrophes pass unchanged, which XML allows in element text.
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
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string FormatTime(std::time_t time, const char* format, bool utc) {
    std::tm parts{};
#ifdef _WIN32
    // The Windows functions take the result first and the time second, the reverse of the POSIX
    // ones below.
    utc ? gmtime_s(&parts, &time) : localtime_s(&parts, &time);
#else
    utc ? gmtime_r(&time, &parts) : localtime_r(&time, &parts);
#endif
    char text[64];
    // strftime returns 0 when the result does not fit in 64 bytes, and the caller then gets an
    // empty string.
    std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

FileFormat FormatForPath(const std::string& path) {
    std::string extension = LowerExtension(path);
    if (extension == "csv") return FileFormat::kCsv;
    if (extension == "spe") return FileFormat::kSpe;
    if (extension == "n42" || extension == "xml") return FileFormat::kN42;
    if (extension == "svg") return FileFormat::kSvg;
    return FileFormat::kUnknown;
}

std::uint64_t TotalCounts(const Spectrum& spectrum) {
    // The sum is 64 bits wide because two full 32-bit channels would already overflow a 32-bit
    // total.
    std::uint64_t total = 0;
    for (std::uint32_t count : spectrum.counts) total += count;
    return total;
}

void WriteCsv(const Spectrum& spectrum, std::ostream& out) {
    out << "channel,counts\n";
    // Numbering starts at firstChannel, not 0: first channel 100 with counts 7 and 0 gives "100,7"
    // and "101,0".
    int channel = spectrum.firstChannel;
    for (std::uint32_t count : spectrum.counts) out << channel++ << ',' << count << '\n';
}

// IAEA SPE: sections introduced by $NAME: lines. $MEAS_TIM holds live and
// real seconds; $DATA the first and last channel, then one count per line.
void WriteSpe(const Spectrum& spectrum, std::ostream& out) {
    // The description goes out as it is, so it must be a single line; a line break in it would add
    // lines to the section.
    out << "$SPEC_ID:\n" << spectrum.description << "\n";
    out << "$SPEC_REM:\n";
    out << "device type " << spectrum.deviceType << ", serial number " << spectrum.serialNumber << ", "
        << spectrum.channelCount << " channels\n";
    out << "$DATE_MEA:\n" << FormatTime(spectrum.started, "%m/%d/%Y %H:%M:%S", false) << "\n";
    out << "$MEAS_TIM:\n" << Fixed(spectrum.liveSeconds, 3) << ' ' << Fixed(spectrum.realSeconds, 3) << "\n";
    // This range must match the number of lines that follow. It comes from counts.size(), not from
    // channelCount, which is the analyser's own setting.
    out << "$DATA:\n" << spectrum.firstChannel << ' ' << LastChannel(spectrum) << "\n";
    for (std::uint32_t count : spectrum.counts) out << count << '\n';
}

// ANSI N42.42 (2011 schema): one instrument, one detector, one measurement
// with one spectrum. Durations are xsd:duration in seconds.
void WriteN42(const Spectrum& spectrum, std::ostream& out) {
    // Only the description is free text and needs escaping; the other inserted values are numbers
    // or formatted times. The id "detector" must stay equal to the reference in the Spectrum
    // element. A live time of 300.5 seconds becomes PT300.500S.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\">\n"
           "  <RadInstrumentInformation id=\"instrument\">\n"
           "    <RadInstrumentManufacturerName>unknown</RadInstrumentManufacturerName>\n"
           "    <RadInstrumentModelName>pulse-height analyser, device type "
        << spectrum.deviceType
        << "</RadInstrumentModelName>\n"
           "    <RadInstrumentIdentifier>"
        << spectrum.serialNumber
        << "</RadInstrumentIdentifier>\n"
           "    <RadInstrumentDescription>"
        << EscapeXml(spectrum.description)
        << "</RadInstrumentDescription>\n"
           "    <RadInstrumentClassCode>Other</RadInstrumentClassCode>\n"
           "    <RadInstrumentVersion>\n"
           "      <RadInstrumentComponentName>Software</RadInstrumentComponentName>\n"
           "      <RadInstrumentComponentVersion>quorctl " QUOR_VERSION
           "</RadInstrumentComponentVersion>\n"
           "    </RadInstrumentVersion>\n"
           "  </RadInstrumentInformation>\n"
           "  <RadDetectorInformation id=\"detector\">\n"
           "    <RadDetectorCategoryCode>Gamma</RadDetectorCategoryCode>\n"
           "    <RadDetectorKindCode>Other</RadDetectorKindCode>\n"
           "  </RadDetectorInformation>\n"
           "  <RadMeasurement id=\"measurement\">\n"
           "    <MeasurementClassCode>Foreground</MeasurementClassCode>\n"
           "    <StartDateTime>"
        << FormatTime(spectrum.started, "%Y-%m-%dT%H:%M:%SZ", true)
        << "</StartDateTime>\n"
           "    <RealTimeDuration>PT"
        << Fixed(spectrum.realSeconds, 3)
        << "S</RealTimeDuration>\n"
           "    <Spectrum id=\"spectrum\" radDetectorInformationReference=\"detector\">\n"
           "      <LiveTimeDuration>PT"
        << Fixed(spectrum.liveSeconds, 3)
        << "S</LiveTimeDuration>\n"
           "      <ChannelData compressionCode=\"None\">";
    // Sixteen counts go on a line. Index 0 also starts a new line, which separates the first count
    // from the opening tag; zeros are written too, as the data is declared uncompressed.
    for (std::size_t i = 0; i < spectrum.counts.size(); ++i) {
        out << (i % 16 == 0 ? "\n        " : " ") << spectrum.counts[i];
    }
    out << "\n      </ChannelData>\n"
           "    </Spectrum>\n"
           "  </RadMeasurement>\n"
           "</RadInstrumentData>\n";
}

// error is written only on failure and must then point to a string.
bool WriteSpectrumFile(const Spectrum& spectrum, const std::string& path, std::string* error) {
    FileFormat format = FormatForPath(path);
    // Tested before the file is opened, so an unknown extension neither creates a file nor empties
    // an existing one.
    if (format == FileFormat::kUnknown) {
        *error = path + ": unknown file type (use .csv, .spe, .n42, .xml or .svg)";
        return false;
    }
    // Binary mode keeps "\n" as one byte on Windows as well.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        *error = path + ": " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    switch (format) {
        case FileFormat::kCsv:
            WriteCsv(spectrum, out);
            break;
        case FileFormat::kSpe:
            WriteSpe(spectrum, out);
            break;
        case FileFormat::kN42:
            WriteN42(spectrum, out);
            break;
        // Only kSvg gets here, since kUnknown has returned above. A new format needs its own case
        // or it would be written as SVG.
        default:
            WriteSvg(spectrum, out);
            break;
    }
    // Pushes buffered data out so that a full disk shows in the stream state tested next; the
    // destructor could not report it.
    out.flush();
    if (!out) {
        *error = path + ": the file could not be written completely";
        return false;
    }
    return true;
}

}  // namespace quor::tools
