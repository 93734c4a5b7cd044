// A spectrum read from the analyser, and the files it is written to: CSV,
// the IAEA SPE text format, ANSI N42.42 XML, and an SVG plot.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace quor::tools {

struct Spectrum {
    std::vector<std::uint32_t> counts;  // counts[i] is channel firstChannel + i
    int firstChannel = 0;
    int channelCount = 0;     // the analyser's number of channels (its gain)
    double liveSeconds = 0;   // live timer when read
    double realSeconds = 0;   // real timer when read
    std::time_t started = 0;  // computer's time when the acquisition began
    int deviceType = 0;       // 1 or 2
    int serialNumber = 0;     // 0 when the analyser reports none
    std::string description;  // one line, e.g. "simulated analyser on port 0"
};

enum class FileFormat { kUnknown, kCsv, kSpe, kN42, kSvg };

// time in strftime's format, in UTC or local time; the reentrant
// conversions, as quorctl runs the library's threads beside it.
std::string FormatTime(std::time_t time, const char* format, bool utc);

// By extension, ignoring case: .csv, .spe, .n42 or .xml, .svg.
FileFormat FormatForPath(const std::string& path);

std::uint64_t TotalCounts(const Spectrum& spectrum);

void WriteCsv(const Spectrum& spectrum, std::ostream& out);
void WriteSpe(const Spectrum& spectrum, std::ostream& out);
void WriteN42(const Spectrum& spectrum, std::ostream& out);
void WriteSvg(const Spectrum& spectrum, std::ostream& out);

// Writes the file in the format its extension names. false with a message
// when the extension is unknown or the file cannot be written.
bool WriteSpectrumFile(const Spectrum& spectrum, const std::string& path, std::string* error);

}  // namespace quor::tools
