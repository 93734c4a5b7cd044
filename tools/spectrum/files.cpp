#include "tools/spectrum/files.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace quor::tools {
namespace {

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool ParseCount(const std::string& text, std::uint32_t* count) {
    unsigned long long value = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code == std::errc() && end == text.data() + text.size() && value <= 0xFFFFFFFFull) {
        *count = static_cast<std::uint32_t>(value);
        return true;
    }
    // Some writers give counts as decimals ("12.0"); whole ones are taken.
    char* stop = nullptr;
    double number = std::strtod(text.c_str(), &stop);
    if (stop == text.c_str() || *stop != '\0' || !(number >= 0) || number > 4294967295.0 ||
        number != std::floor(number)) {
        return false;
    }
    *count = static_cast<std::uint32_t>(number);
    return true;
}

std::int64_t SecondsToMs(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000)); }

// ---- SPE -------------------------------------------------------------------

// "device type 2, 4096 channels", the first remark quorctl writes.
std::string InstrumentRemark(const SpectrumDocument& spectrum) {
    return "device type " + std::to_string(spectrum.deviceType) + ", " +
           std::to_string(spectrum.channelCount) + " channels";
}

constexpr const char* kStartRemark = "start ";  // then the ISO time, exact to the millisecond

std::string LocalSpeTime(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    return FormatTime(seconds, "%m/%d/%Y %H:%M:%S", false);
}

bool ParseLocalSpeTime(const std::string& text, std::int64_t* ms) {
    std::tm parts{};
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &parts.tm_mon, &parts.tm_mday, &parts.tm_year,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        return false;
    }
    parts.tm_mon -= 1;
    parts.tm_year -= 1900;
    parts.tm_isdst = -1;
    std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return false;
    *ms = static_cast<std::int64_t>(seconds) * 1000;
    return true;
}

// The serial number after "SN#" (or "SN:", "SN ") in a line, if any.
bool FindSerialNumber(const std::string& line, int* serial) {
    std::size_t at = line.find("SN");
    if (at == std::string::npos) return false;
    std::size_t digits = line.find_first_not_of("#: ", at + 2);
    if (digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[digits]))) return false;
    *serial = std::atoi(line.c_str() + digits);
    return true;
}

using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

Sections SpeSections(std::istream& in) {
    Sections sections;
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (StartsWith(line, "$")) {
            std::size_t colon = line.find(':');
            sections.emplace_back(line.substr(1, colon == std::string::npos ? std::string::npos : colon - 1),
                                  std::vector<std::string>());
        } else if (!sections.empty() && !line.empty()) {
            sections.back().second.push_back(line);
        }
    }
    return sections;
}

std::vector<std::string> Words(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::vector<std::string> words;
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        for (std::string word; in >> word;) words.push_back(word);
    }
    return words;
}

// Coefficients A B [C] from the first count words; the calibration when it
// rises (files from elsewhere often hold a placeholder such as "0 0").
std::optional<EnergyCalibration> CalibrationFromWords(const std::vector<std::string>& words,
                                                      std::size_t count) {
    double values[3] = {0, 0, 0};
    std::size_t taken = 0;
    for (; taken < std::min<std::size_t>(count, 3) && taken < words.size(); ++taken) {
        char* end = nullptr;
        values[taken] = std::strtod(words[taken].c_str(), &end);
        if (*end != '\0') return std::nullopt;
    }
    EnergyCalibration calibration{values[0], values[1], values[2]};
    if (taken < 2 || !CalibrationRises(calibration)) return std::nullopt;
    return calibration;
}

bool ReadSpeData(const std::vector<std::string>& lines, SpectrumDocument* spectrum, std::string* error) {
    std::vector<std::string> words = Words(lines);
    long first = 0, last = -1;
    if (words.size() < 2 || std::sscanf(words[0].c_str(), "%ld", &first) != 1 ||
        std::sscanf(words[1].c_str(), "%ld", &last) != 1 || first < 0 || last < first || last > (1L << 24)) {
        *error = "$DATA does not begin with the first and last channel";
        return false;
    }
    std::size_t channels = static_cast<std::size_t>(last - first + 1);
    if (words.size() - 2 != channels) {
        *error = "$DATA names " + std::to_string(channels) + " channels but holds " +
                 std::to_string(words.size() - 2) + " counts";
        return false;
    }
    spectrum->firstChannel = static_cast<int>(first);
    spectrum->counts.resize(channels);
    for (std::size_t i = 0; i < channels; ++i) {
        if (!ParseCount(words[i + 2], &spectrum->counts[i])) {
            *error = "$DATA: not a count of 0..4294967295: " + words[i + 2];
            return false;
        }
    }
    return true;
}

void ReadSpeRemarks(const std::vector<std::string>& lines, SpectrumDocument* spectrum) {
    for (const std::string& line : lines) {
        int type = 0, channels = 0;
        std::int64_t ms = 0;
        if (std::sscanf(line.c_str(), "device type %d, %d channels", &type, &channels) == 2) {
            spectrum->deviceType = type;
            spectrum->channelCount = channels;
        } else if (StartsWith(line, kStartRemark) &&
                   ParseIsoTime(line.substr(std::strlen(kStartRemark)), &ms)) {
            spectrum->startMs = ms;
        } else {
            spectrum->remarks.push_back(line);
        }
    }
}

// ---- CSV -------------------------------------------------------------------

std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t comma; (comma = line.find(',', begin)) != std::string::npos; begin = comma + 1)
        fields.push_back(Trim(line.substr(begin, comma - begin)));
    fields.push_back(Trim(line.substr(begin)));
    return fields;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string FormatTime(std::time_t time, const char* format, bool utc) {
    std::tm parts{};
#ifdef _WIN32
    utc ? gmtime_s(&parts, &time) : localtime_s(&parts, &time);
#else
    utc ? gmtime_r(&time, &parts) : localtime_r(&time, &parts);
#endif
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

std::string IsoTimeUtc(std::int64_t ms) {
    using namespace std::chrono;
    sys_time<milliseconds> time{milliseconds(ms)};
    sys_days day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<milliseconds> clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

bool ParseIsoTime(const std::string& text, std::int64_t* ms) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6) {
        return false;
    }
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return false;
    std::int64_t fraction = 0;
    std::size_t at = static_cast<std::size_t>(used);
    if (at < text.size() && text[at] == '.') {
        std::int64_t scale = 100;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    std::int64_t offsetMinutes = 0;
    std::string zone = text.substr(at);
    int zoneHours = 0, zoneMinutes = 0;
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
        std::sscanf(zone.c_str() + 1, "%2d:%2d", &zoneHours, &zoneMinutes) == 2) {
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (zoneHours * 60 + zoneMinutes);
    } else if (!zone.empty() && zone != "Z") {
        return false;
    }
    std::int64_t days = sys_days(date).time_since_epoch().count();
    *ms = ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + second * 1000 + fraction;
    return true;
}

void WriteCsv(const SpectrumDocument& spectrum, std::ostream& out) {
    const std::optional<EnergyCalibration>& calibration = spectrum.calibration;
    out << (calibration ? "channel,energy_keV,counts\n" : "channel,counts\n");
    int channel = spectrum.firstChannel;
    for (std::uint32_t count : spectrum.counts) {
        out << channel;
        if (calibration) out << ',' << Fixed(calibration->EnergyAt(channel), 4);
        out << ',' << count << '\n';
        ++channel;
    }
}

bool ReadCsv(std::istream& in, SpectrumDocument* spectrum, std::string* error) {
    *spectrum = SpectrumDocument();
    std::size_t channelColumn = 0, countsColumn = 1;
    bool first = true;
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        line = Trim(line);
        if (line.empty()) continue;
        std::vector<std::string> fields = CsvFields(line);
        if (first && !fields.empty() && !std::isdigit(static_cast<unsigned char>(fields[0][0]))) {
            // A header: the channel and counts columns by name.
            bool found = false;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                std::string name = Lower(fields[i]);
                if (name == "channel") channelColumn = i;
                if (name == "counts" || name == "count") countsColumn = i, found = true;
            }
            if (!found) {
                *error = "line 1: no counts column in the header";
                return false;
            }
            first = false;
            continue;
        }
        std::uint32_t count = 0;
        long channel = 0;
        if (fields.size() <= std::max(channelColumn, countsColumn) ||
            std::sscanf(fields[channelColumn].c_str(), "%ld", &channel) != 1 ||
            !ParseCount(fields[countsColumn], &count)) {
            *error = "line " + std::to_string(lineNumber) + ": not a channel and its counts: " + line;
            return false;
        }
        if (spectrum->counts.empty()) {
            if (channel < 0 || channel > (1L << 24)) {
                *error = "line " + std::to_string(lineNumber) + ": channel out of range";
                return false;
            }
            spectrum->firstChannel = static_cast<int>(channel);
        } else if (channel != LastChannel(*spectrum) + 1) {
            *error = "line " + std::to_string(lineNumber) + ": channel " + std::to_string(channel) +
                     " does not follow channel " + std::to_string(LastChannel(*spectrum));
            return false;
        }
        spectrum->counts.push_back(count);
        first = false;
    }
    if (spectrum->counts.empty()) {
        *error = "no channels";
        return false;
    }
    return true;
}

// IAEA SPE: sections introduced by $NAME: lines. $MEAS_TIM holds live and
// real seconds; $DATA the first and last channel, then one count per line;
// $ENER_FIT and $MCA_CAL the calibration by those channel numbers. Readers
// look for the serial number as "SN# N" in $SPEC_ID and $DEVICE_ID.
void WriteSpe(const SpectrumDocument& spectrum, std::ostream& out) {
    std::string serial = spectrum.serialNumber ? "SN# " + std::to_string(*spectrum.serialNumber) : "";
    out << "$SPEC_ID:\n" << (spectrum.description.empty() ? "spectrum" : spectrum.description) << "\n";
    if (!serial.empty()) out << serial << "\n";
    out << "$SPEC_REM:\n";
    if (spectrum.deviceType != 0) out << InstrumentRemark(spectrum) << "\n";
    if (spectrum.startMs) out << kStartRemark << IsoTimeUtc(*spectrum.startMs) << "\n";
    for (const std::string& remark : spectrum.remarks) out << remark << "\n";
    if (spectrum.deviceType != 0) {
        out << "$DEVICE_ID:\nmultichannel analyser, device type " << spectrum.deviceType
            << (serial.empty() ? "" : ", " + serial) << "\n";
    }
    if (spectrum.startMs) out << "$DATE_MEA:\n" << LocalSpeTime(*spectrum.startMs) << "\n";
    out << "$MEAS_TIM:\n"
        << Fixed(spectrum.liveMs / 1000.0, 3) << ' ' << Fixed(spectrum.realMs / 1000.0, 3) << "\n";
    out << "$DATA:\n" << spectrum.firstChannel << ' ' << LastChannel(spectrum) << "\n";
    for (std::uint32_t count : spectrum.counts) out << count << '\n';
    if (spectrum.calibration) {
        const EnergyCalibration& c = *spectrum.calibration;
        char text[128];
        std::snprintf(text, sizeof text, "%.10g %.10g", c.a, c.b);
        out << "$ENER_FIT:\n" << text;
        if (c.c != 0) {
            std::snprintf(text, sizeof text, " %.10g", c.c);
            out << text;
        }
        std::snprintf(text, sizeof text, "3\n%.10g %.10g %.10g keV", c.a, c.b, c.c);
        out << "\n$MCA_CAL:\n" << text << "\n";
    }
}

bool ReadSpe(std::istream& in, SpectrumDocument* spectrum, std::string* error) {
    *spectrum = SpectrumDocument();
    Sections sections = SpeSections(in);
    bool data = false;
    std::optional<EnergyCalibration> fit, mcaCal;
    std::optional<std::int64_t> localStart;
    for (const auto& [name, lines] : sections) {
        int serial = 0;
        if (name == "SPEC_ID" || name == "DEVICE_ID") {
            if (name == "SPEC_ID" && !lines.empty()) spectrum->description = lines[0];
            for (const std::string& line : lines) {
                if (FindSerialNumber(line, &serial)) spectrum->serialNumber = serial;
            }
        } else if (name == "SPEC_REM") {
            ReadSpeRemarks(lines, spectrum);
        } else if (name == "DATE_MEA" && !lines.empty()) {
            std::int64_t ms = 0;
            if (ParseLocalSpeTime(lines[0], &ms)) localStart = ms;
        } else if (name == "MEAS_TIM" && !lines.empty()) {
            double live = 0, real = 0;
            if (std::sscanf(lines[0].c_str(), "%lf %lf", &live, &real) != 2 || live < 0 || real < 0) {
                *error = "$MEAS_TIM does not hold the live and real seconds";
                return false;
            }
            spectrum->liveMs = SecondsToMs(live);
            spectrum->realMs = SecondsToMs(real);
        } else if (name == "DATA") {
            if (!ReadSpeData(lines, spectrum, error)) return false;
            data = true;
        } else if (name == "ENER_FIT") {
            fit = CalibrationFromWords(Words(lines), 3);
        } else if (name == "MCA_CAL" && !lines.empty()) {
            std::vector<std::string> words = Words(lines, 1);
            mcaCal = CalibrationFromWords(words,
                                          static_cast<std::size_t>(std::max(0, std::atoi(lines[0].c_str()))));
        }
    }
    if (!data) {
        *error = "no $DATA section";
        return false;
    }
    if (!spectrum->startMs) spectrum->startMs = localStart;
    spectrum->calibration = mcaCal ? mcaCal : fit;
    return true;
}

}  // namespace quor::tools
