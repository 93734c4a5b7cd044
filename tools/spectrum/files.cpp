/*
 * Writes spectra as CSV and as IAEA SPE text, reads both back, and holds the text and time
 * conversions this needs. Each reader first resets the document it is given, fills it as the
 * stream goes by, and returns false with a message at the first thing it refuses, so after a
 * failure the document may be half filled. SPE carries the description, remarks, start, serial
 * number and calibration; CSV brings back just channels, counts and times. What a writer puts out
 * and its reader looks for are a pair: the remark wording, the leading mark on free text and the
 * CSV header fields must change on both sides together. Both readers also work out whether the
 * file stops in the middle of a line, since a cut number can still look like a whole one.
 */
#include "tools/spectrum/files.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace quor::tools {
namespace {

// Plain decimal notation whatever the size, where a stream's default would turn to an exponent.
// Text beyond 63 characters is cut at the buffer's end.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Carriage returns count as space here, so files with Windows line ends read like the others. Text
// of nothing but blanks gives an empty string; past that check the second search must find a
// character.
std::string Trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// rfind from position 0 can match at the start and nowhere else, so a long line is not searched
// through.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Takes a count in two tries: first as plain digits, which is exact, then as a decimal. 5000000000
// parses in the first try but exceeds 32 bits, goes on to the second and is refused there by the
// same limit. *count is written on success alone.
bool ParseCount(const std::string& text, std::uint32_t* count) {
    unsigned long long value = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code == std::errc() && end == text.data() + text.size() && value <= 0xFFFFFFFFull) {
        *count = static_cast<std::uint32_t>(value);
        return true;
    }
    // Some writers give counts as decimals ("12.0"); whole ones are taken.
    char* stop = nullptr;
    // !(number >= 0) rather than number < 0, because a NaN fails every comparison and would
    // otherwise pass. The range is checked before the cast, since converting a double that does
    // not fit an integer is undefined.
    double number = std::strtod(text.c_str(), &stop);
    if (stop == text.c_str() || *stop != '\0' || !(number >= 0) || number > 4294967295.0 ||
        number != std::floor(number)) {
        return false;
    }
    *count = static_cast<std::uint32_t>(number);
    return true;
}

// A whole number written plainly (digits, a minus sign at most), within low..high.
bool ParseInteger(std::string_view text, long long low, long long high, long long* value) {
    // from_chars takes no leading space and no plus sign, and stops at the first character that is
    // not a digit; comparing end with the end of the text therefore refuses "12x" and "1.5". Empty
    // text and overflow come back as an error code.
    long long parsed = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (code != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// Seconds of a timer as a file gives them: a number from 0 to kMaxSeconds.
bool ParseSeconds(const std::string& text, double* seconds) {
    char* end = nullptr;
    // The range test is written so that a NaN fails it. The upper limit also keeps the later
    // conversion to milliseconds far inside 64 bits.
    double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(parsed >= 0 && parsed <= kMaxSeconds)) return false;
    *seconds = parsed;
    return true;
}

// Rounds instead of truncating: a decimal such as 12.345 has no exact double, and a product just
// below a whole millisecond would otherwise lose one.
std::int64_t SecondsToMs(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000)); }

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ---- SPE -------------------------------------------------------------------

// "device type 2, 4096 channels", the first remark quorctl writes.
std::string InstrumentRemark(const SpectrumDocument& spectrum) {
    // ParseInstrumentRemark checks this wording word by word, comma included, so the two must be
    // changed together. A channelCount of 0, meaning unknown, is written and read back like the
    // others.
    return "device type " + std::to_string(spectrum.deviceType) + ", " +
           std::to_string(spectrum.channelCount) + " channels";
}

constexpr const char* kStartRemark = "start ";  // then the ISO time, exact to the millisecond

// The device type (1 or 2) and channels (up to kMostChannels) of such a remark.
bool ParseInstrumentRemark(const std::string& line, int* type, int* channels) {
    // "device type 2, 4096 channels" splits into five words, the third being "2,"; its comma is
    // required and then dropped before the number is parsed. Requiring exactly five words keeps a
    // longer sentence that begins alike as an ordinary remark.
    std::vector<std::string> w = Words(line);
    long long t = 0, n = 0;
    if (w.size() != 5 || w[0] != "device" || w[1] != "type" || w[2].size() < 2 || w[2].back() != ',' ||
        w[4] != "channels" || !ParseInteger(std::string_view(w[2]).substr(0, w[2].size() - 1), 1, 2, &t) ||
        !ParseInteger(w[3], 0, kMostChannels, &n)) {
        return false;
    }
    *type = static_cast<int>(t);
    *channels = static_cast<int>(n);
    return true;
}

// Free text in an SPE file goes on lines of its own. One that would read
// back as something else (a section, the instrument or start remark, a
// serial number) or that begins with the mark is marked with a leading ',
// which the reader takes off again.
constexpr char kTextMark = '\'';

// Declared ahead of its definition because SpeText must ask the reader's own question: would this
// line be taken for a serial number?
bool FindSerialNumber(const std::string& line, int* serial);

// Decides with the same parsers that the reader uses, so a line is marked exactly when it would be
// misread. A description "SN 12 test" is written as 'SN 12 test and does not become serial number
// 12. Empty text becomes a lone mark, as SpeSections drops blank lines.
std::string SpeText(const std::string& text) {
    std::string line = OneLine(text);
    int type = 0, channels = 0, serial = 0;
    std::int64_t ms = 0;
    bool misread = line.empty() || line[0] == '$' || line[0] == kTextMark ||
                   ParseInstrumentRemark(line, &type, &channels) || FindSerialNumber(line, &serial) ||
                   (StartsWith(line, kStartRemark) && ParseIsoTime(line.substr(std::strlen(kStartRemark)), &ms));
    return misread ? kTextMark + line : line;
}

// The text of a line that SpeText wrote, and whether it was marked.
std::string SpeTextRead(const std::string& line, bool* marked = nullptr) {
    // Takes off one mark, so text that began with a mark of its own, and was given a second one by
    // SpeText, gets its own back.
    bool isMarked = !line.empty() && line[0] == kTextMark;
    if (marked != nullptr) *marked = isMarked;
    return OneLine(isMarked ? line.substr(1) : line);
}

std::string LocalSpeTime(std::int64_t ms) {
    // Rounds down to the second before 1970 as well. Integer division truncates toward zero, so -1
    // ms would become second 0; with the 999 taken off first it becomes -1000 / 1000 = -1.
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    return FormatTime(seconds, "%m/%d/%Y %H:%M:%S", false);
}

// "MM/DD/YYYY HH:MM:SS" in local time, each field within its range.
bool ParseLocalSpeTime(const std::string& text, std::int64_t* ms) {
    // The first word is the date and the second the time; further words are ignored.
    std::vector<std::string> w = Words(text);
    if (w.size() < 2) return false;
    long long field[6] = {};
    const long long low[6] = {1, 1, 1, 0, 0, 0}, high[6] = {12, 31, 9999, 23, 59, 60};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string& word = w[i < 3 ? 0 : 1];
        // The time is a new word, so the search starts again at its beginning.
        if (i == 3) at = 0;
        std::size_t end = word.find(i < 3 ? '/' : ':', at);
        // The third field of each word must be its last, and the others must be followed by a
        // separator. In "03/07/2024" the slashes are found at 2 and 5 and none after that; "03/07"
        // fails at its second field and "03/07/2024/1" at its third.
        if ((i == 2 || i == 5) != (end == std::string::npos)) return false;
        if (end == std::string::npos) end = word.size();
        if (!ParseInteger(std::string_view(word).substr(at, end - at), low[i], high[i], &field[i])) return false;
        at = end + 1;
    }
    std::tm parts{};
    parts.tm_mon = static_cast<int>(field[0]) - 1;
    parts.tm_mday = static_cast<int>(field[1]);
    parts.tm_year = static_cast<int>(field[2]) - 1900;
    parts.tm_hour = static_cast<int>(field[3]);
    parts.tm_min = static_cast<int>(field[4]);
    parts.tm_sec = static_cast<int>(field[5]);
    // A negative value leaves it to mktime to work out whether daylight saving time held at that
    // moment; 0 would shift summer times by an hour where it applies.
    parts.tm_isdst = -1;
    std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return false;
    *ms = static_cast<std::int64_t>(seconds) * 1000;
    return true;
}

// The serial number after "SN#" (or "SN:", "SN ") in a line, if any.
bool FindSerialNumber(const std::string& line, int* serial) {
    // Looks at the first "SN" in the line and nowhere further. In "SN# 123" it is at 0, the search
    // for something other than '#', ':' and space stops at 4, and the digits from there give 123.
    // In "SNR 5" that search stops at the R, so there is no serial number.
    std::size_t at = line.find("SN");
    if (at == std::string::npos) return false;
    std::size_t digits = line.find_first_not_of("#: ", at + 2);
    if (digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[digits]))) return false;
    std::size_t end = line.find_first_not_of("0123456789", digits);
    long long number = 0;
    // When the digits run to the end of the line, end is npos and is passed on as the length,
    // which substr takes as "the rest". A number above INT_MAX is refused, so the cast below keeps
    // its value.
    if (!ParseInteger(std::string_view(line).substr(digits, end == std::string::npos ? end : end - digits), 0,
                      INT_MAX, &number)) {
        return false;
    }
    *serial = static_cast<int>(number);
    return true;
}

using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// How an SPE file ends. Files are written whole, their last line ended; one
// that stops inside a line was cut there: inside a section's name, or inside
// a line whose last word may be the start of a longer one (a count, a
// coefficient) and which more words may have followed.
enum class SpeEnd { kWhole, kInName, kInLine };

// The sections in file order. A word the file may have cut is left out, so
// that no section reads it as the number it began.
Sections SpeSections(std::istream& in, SpeEnd* end) {
    // Lines before the first section are dropped, and so are blank ones, so each line stored here
    // has at least one character. ReadSpe relies on this when it looks at line[0].
    Sections sections;
    *end = SpeEnd::kWhole;
    for (std::string line; std::getline(in, line);) {
        // getline reaches the end of the stream only if it found no newline, so eof here means
        // that this last line was not ended.
        const bool cut = in.eof();
        // Looked at before Trim, which would remove the evidence: in "12 " the word is complete,
        // though more may have followed, while in "12" it may be the start of 1234.
        const bool cutInWord = cut && !line.empty() && !std::isspace(static_cast<unsigned char>(line.back()));
        line = Trim(line);
        if (StartsWith(line, "$")) {
            // "$DATA:" has its colon at 5 and gives the four characters "DATA". A name without a
            // colon, as a cut can leave it, is kept as far as it goes.
            std::size_t colon = line.find(':');
            sections.emplace_back(line.substr(1, colon == std::string::npos ? std::string::npos : colon - 1),
                                  std::vector<std::string>());
            if (cut) *end = SpeEnd::kInName;
        } else if (!sections.empty() && !line.empty()) {
            if (cutInWord) {
                // Drops the last word and keeps those before it, so "0.5 1.2" cut at its end
                // leaves "0.5". A line of one word disappears, but the end is still reported as
                // kInLine.
                std::size_t space = line.find_last_of(" \t\r\f\v");
                line = space == std::string::npos ? "" : Trim(line.substr(0, space));
            }
            if (cut) *end = SpeEnd::kInLine;
            if (!line.empty()) sections.back().second.push_back(line);
        }
    }
    return sections;
}

// The same split over several lines, starting at line from. Where the lines break no longer
// matters, so counts or coefficients may stand one or several to a line.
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
    // A missing third coefficient stays 0, which makes the curve a straight line.
    double values[3] = {0, 0, 0};
    std::size_t taken = 0;
    for (; taken < std::min<std::size_t>(count, 3) && taken < words.size(); ++taken) {
        char* end = nullptr;
        values[taken] = std::strtod(words[taken].c_str(), &end);
        // Words come from a stream and are not empty, so text that is no number leaves end on its
        // first character and is caught here too. Just the first count words are looked at, at
        // most three: in "0 0.5 0 keV" the unit is not reached.
        if (*end != '\0') return std::nullopt;
    }
    EnergyCalibration calibration{values[0], values[1], values[2]};
    // One coefficient does not make a calibration. "0 0" gives energy 0 at each channel, so it
    // does not rise and counts as no calibration, not as an error.
    if (taken < 2 || !CalibrationRises(calibration)) return std::nullopt;
    return calibration;
}

bool ReadSpeData(const std::vector<std::string>& lines, SpectrumDocument* spectrum, std::string* error) {
    // The first two words are the channel range and the rest are counts. Parsing the last channel
    // with first as its lower limit means there is at least one channel, so the subtraction below
    // cannot go negative: "0 1023" asks for 1024 counts.
    std::vector<std::string> words = Words(lines);
    long long first = 0, last = -1;
    if (words.size() < 2 || !ParseInteger(words[0], 0, kMostChannels - 1, &first) ||
        !ParseInteger(words[1], first, kMostChannels - 1, &last)) {
        *error = "$DATA does not begin with the first and last channel (0 to " +
                 std::to_string(kMostChannels - 1) + ")";
        return false;
    }
    std::size_t channels = static_cast<std::size_t>(last - first + 1);
    // Too many counts are refused as well as too few. A count that SpeSections dropped at a cut
    // shows up here as one missing.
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
        bool marked = false;
        std::string text = SpeTextRead(line, &marked);
        // Parses the raw line and not text, and looks at the mark first: a marked line is free
        // text however much it looks like an instrument or start remark. Lines empty once the mark
        // is off are dropped.
        if (!marked && ParseInstrumentRemark(line, &type, &channels)) {
            spectrum->deviceType = type;
            spectrum->channelCount = channels;
        } else if (!marked && StartsWith(line, kStartRemark) &&
                   ParseIsoTime(line.substr(std::strlen(kStartRemark)), &ms)) {
            spectrum->startMs = ms;
        } else if (!text.empty()) {
            spectrum->remarks.push_back(text);
        }
    }
}

// ---- CSV -------------------------------------------------------------------

std::vector<std::string> CsvFields(const std::string& line) {
    // Each comma separates, with no special meaning for quotes. "a,,b" gives three fields, the
    // middle one empty, and an empty line gives one empty field, so the result has at least one
    // element.
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t comma; (comma = line.find(',', begin)) != std::string::npos; begin = comma + 1)
        fields.push_back(Trim(line.substr(begin, comma - begin)));
    fields.push_back(Trim(line.substr(begin)));
    return fields;
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char may hold for bytes from 0x80
    // up, hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Decodes one character at a time, checks it, and copies, blanks or replaces it, then trims the
// spaces. Running it on its own result changes nothing, as U+FFFD passes the checks, so text may
// go through it on writing and again on reading.
std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = bytes[i];
        // The top bits of the first byte give the length: 110 for two bytes, 1110 for three, 11110
        // for four. 0 marks a byte that cannot begin a character, such as a continuation byte.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then
        // 0x20AC. The length was checked against the end of the text first, so no byte beyond it
        // is read.
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF and the two non-characters XML refuses.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least is indexed by length and holds the smallest code that needs that many bytes. C0 80
        // decodes to 0, which is below 0x80, and is refused as overlong.
        valid = valid && code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF) &&
                code != 0xFFFE && code != 0xFFFF;
        if (!valid) {
            line += "\xEF\xBF\xBD";  // U+FFFD
            // Steps over one byte, not the length the lead byte claimed, so a good character
            // behind a broken sequence survives: E2 82 41 becomes two U+FFFD and then "A".
            i += 1;
            continue;
        }
        // Tests the decoded code, not the byte, so a two-byte control such as C2 85 becomes a
        // single space.
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            line += ' ';
        } else {
            line.append(text.data() + i, length);
        }
        i += length;
    }
    std::size_t begin = line.find_first_not_of(' ');
    if (begin == std::string::npos) return "";
    return line.substr(begin, line.find_last_not_of(' ') - begin + 1);
}

std::string FormatTime(std::time_t time, const char* format, bool utc) {
    std::tm parts{};
#ifdef _WIN32
    // The Windows functions take the same two arguments in the opposite order.
    utc ? gmtime_s(&parts, &time) : localtime_s(&parts, &time);
#else
    utc ? gmtime_r(&time, &parts) : localtime_r(&time, &parts);
#endif
    char text[64];
    // strftime returns 0 when the result does not fit, which makes the returned string empty.
    std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

std::string IsoTimeUtc(std::int64_t ms) {
    using namespace std::chrono;
    sys_time<milliseconds> time{milliseconds(ms)};
    // floor rounds down before 1970 too, so the time of day is not negative: -1 ms gives
    // 1969-12-31T23:59:59.999Z.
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

// YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM], every field its digits.
bool ParseIsoTime(const std::string& text, std::int64_t* ms) {
    // Reads a field of fixed width at a fixed place. The digit test is there for "-0", which
    // ParseInteger would take as 0. The length is tested first, so text[at] lies inside the text.
    auto number = [&](std::size_t at, std::size_t digits, long long low, long long high, long long* value) {
        return at + digits <= text.size() &&
               ParseInteger(std::string_view(text).substr(at, digits), low, high, value) &&
               std::isdigit(static_cast<unsigned char>(text[at]));
    };
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size comes first because the indexes after it need 19 characters. Second 60 is accepted
    // for leap seconds and, in the sum at the end, runs on into the next minute.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || !number(0, 4, 1, 9999, &year) || !number(5, 2, 1, 12, &month) ||
        !number(8, 2, 1, 31, &day) || !number(11, 2, 0, 23, &hour) || !number(14, 2, 0, 59, &minute) ||
        !number(17, 2, 0, 60, &second)) {
        return false;
    }
    using namespace std::chrono;
    year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // The ranges above let 31 through for each month; this refuses dates such as 2023-02-29.
    if (!date.ok()) return false;
    std::int64_t fraction = 0;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        std::int64_t scale = 100;
        std::size_t digits = ++at;
        for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            // The first digit is worth 100 ms, the next 10, then 1, then nothing, so further
            // digits are read but cut off: ".5" is 500 ms and ".1239" is 100 + 20 + 3 + 0 = 123
            // ms. A point without digits is refused.
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (at == digits) return false;
    }
    std::int64_t offsetMinutes = 0;
    long long zoneHours = 0, zoneMinutes = 0;
    // Without a zone the time is taken as UTC. An offset is how far the local clock is ahead, so
    // it is subtracted: 12:00+02:00 is 10:00 UTC.
    if (text.size() - at == 6 && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':' &&
        number(at + 1, 2, 0, 23, &zoneHours) && number(at + 4, 2, 0, 59, &zoneMinutes)) {
        offsetMinutes = (text[at] == '-' ? -1 : 1) * (zoneHours * 60 + zoneMinutes);
    } else if (at != text.size() && text.compare(at, std::string::npos, "Z") != 0) {
        return false;
    }
    std::int64_t days = sys_days(date).time_since_epoch().count();
    *ms = ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + second * 1000 + fraction;
    return true;
}

// CSV: a header line, then a channel and its counts a line (with the energy
// between them when calibrated). After the columns' names the header names
// the range of channels the file holds (range 0-1023), so that a file cut
// short at a line's end does not read as a shorter spectrum, and the live
// and real time (live 12.500 s,real 13.250 s): spreadsheets take them as
// the names of empty columns. Files from elsewhere are taken by their named
// columns, or as one count a line from channel 0.
constexpr const char* kCsvRange = "range ";
// ReadCsv lowers the header's letters before it compares them with these prefixes, so they have to
// stay in lower case.
constexpr const char* kCsvLive = "live ";
constexpr const char* kCsvReal = "real ";

// The seconds of a header field "live 12.500 s" (prefix "live ").
bool ParseCsvTime(const std::string& field, const char* prefix, std::int64_t* ms) {
    std::size_t length = std::strlen(prefix);
    // Asks for at least one character between the prefix and " s". "live 12.500 s" has 13
    // characters, so 13 - 5 - 2 = 6 of them, "12.500", are parsed, giving 12500 ms.
    if (!StartsWith(field, prefix) || field.size() < length + 3 ||
        field.compare(field.size() - 2, 2, " s") != 0)
        return false;
    double seconds = 0;
    if (!ParseSeconds(field.substr(length, field.size() - length - 2), &seconds)) return false;
    *ms = SecondsToMs(seconds);
    return true;
}

// The energy column is for people and spreadsheets: ReadCsv passes over it, so a calibration does
// not come back from a CSV file. Channels keep the analyser's numbering, which is also what the
// calibration counts by.
void WriteCsv(const SpectrumDocument& spectrum, std::ostream& out) {
    const std::optional<EnergyCalibration>& calibration = spectrum.calibration;
    out << (calibration ? "channel,energy_keV,counts," : "channel,counts,") << kCsvRange
        << spectrum.firstChannel << '-' << LastChannel(spectrum);
    if (spectrum.timesKnown) {
        out << ',' << kCsvLive << Fixed(spectrum.liveMs / 1000.0, 3) << " s," << kCsvReal
            << Fixed(spectrum.realMs / 1000.0, 3) << " s";
    }
    out << '\n';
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
    // Stays false until the header has given both times.
    spectrum->timesKnown = false;
    // No channel column: the counts are channels 0, 1, ... in order.
    std::optional<std::size_t> channelColumn = 0;
    std::size_t countsColumn = 1;
    std::optional<std::pair<long long, long long>> range;  // as the header names it
    std::optional<std::int64_t> live, real;
    bool first = true, lineEnded = true;
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        // Counts blank lines too, so that messages name the line an editor shows.
        ++lineNumber;
        lineEnded = !in.eof();
        if (lineNumber == 1 && StartsWith(line, "\xEF\xBB\xBF"))
            line.erase(0, 3);  // a spreadsheet's byte order mark
        line = Trim(line);
        if (line.empty()) continue;
        std::vector<std::string> fields = CsvFields(line);
        // One field that starts with a digit, on the first line that is not blank, settles the
        // layout for the whole file. Two or more such fields keep the default of channel first and
        // counts second.
        if (first && fields.size() == 1 && !fields[0].empty() &&
            std::isdigit(static_cast<unsigned char>(fields[0][0]))) {
            channelColumn.reset(), countsColumn = 0;  // one count a line, no header
        }
        // An empty first field also counts as a header: index 0 of an empty string is its
        // terminator, not a digit. Once first is false this is not tried again, so a later line of
        // words is refused as data.
        if (first && !fields.empty() && !std::isdigit(static_cast<unsigned char>(fields[0][0]))) {
            // A header: the channel and counts columns by name.
            bool found = false;
            // With a header the names decide alone. If none is "channel", the counts are numbered
            // from 0.
            channelColumn.reset();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                std::string name = Lower(fields[i]);
                if (name == "channel") channelColumn = i;
                if (name == "counts" || name == "count") countsColumn = i, found = true;
                std::int64_t ms = 0;
                if (ParseCsvTime(name, kCsvLive, &ms)) live = ms;
                if (ParseCsvTime(name, kCsvReal, &ms)) real = ms;
                std::size_t dash = name.find('-', 1);
                long long from = 0, to = 0;
                if (!StartsWith(name, kCsvRange)) continue;
                // The name starts with "range ", six characters, hence the 6. In "range 0-1023"
                // the dash is at 7, so one character gives 0 and the rest gives 1023. The second
                // number may not be below the first.
                if (dash == std::string::npos ||
                    !ParseInteger(std::string_view(name).substr(6, dash - 6), 0, kMostChannels - 1, &from) ||
                    !ParseInteger(std::string_view(name).substr(dash + 1), from, kMostChannels - 1, &to)) {
                    *error = "line 1: " + fields[i] + " is not a range of channels 0 to " +
                             std::to_string(kMostChannels - 1);
                    return false;
                }
                range = {from, to};
            }
            if (!found) {
                *error = "line 1: no counts column in the header";
                return false;
            }
            first = false;
            continue;
        }
        std::uint32_t count = 0;
        // The channel that should come next; it stands when the file has no channel column.
        long long channel = spectrum->counts.empty() ? 0 : LastChannel(*spectrum) + 1;
        bool good = fields.size() > countsColumn && ParseCount(fields[countsColumn], &count);
        if (channelColumn) {
            // A line too short to have the channel field gives "", from which strtoll consumes
            // nothing, so end == text refuses it.
            const char* text = fields.size() > *channelColumn ? fields[*channelColumn].c_str() : "";
            char* end = nullptr;
            channel = std::strtoll(text, &end, 10);
            good = good && end != text;
        }
        if (!good) {
            *error = "line " + std::to_string(lineNumber) +
                     (channelColumn ? ": not a channel and its counts: " : ": not a count: ") + line;
            return false;
        }
        // The first row may start at whichever channel is in range; each later one must be the
        // next. The document stores just the first channel and a list, so a gap or a repeat could
        // not be represented.
        if (spectrum->counts.empty()) {
            if (channel < 0 || channel >= kMostChannels) {
                *error = "line " + std::to_string(lineNumber) + ": channel out of range";
                return false;
            }
            spectrum->firstChannel = static_cast<int>(channel);
        } else if (channel != LastChannel(*spectrum) + 1 || channel >= kMostChannels) {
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
    // The unfinished last line matters even when the channels agree: "1023,1234" cut to "1023,12"
    // still ends at channel 1023 but with the wrong count. Without a range in the header neither
    // check is made.
    if (range && (range->first != spectrum->firstChannel || range->second != LastChannel(*spectrum) || !lineEnded)) {
        *error = "the header names channels " + std::to_string(range->first) + " to " +
                 std::to_string(range->second) + " but the file holds " + std::to_string(spectrum->firstChannel) +
                 " to " + std::to_string(LastChannel(*spectrum)) +
                 (lineEnded ? "" : ", its last line unfinished") + ": it is cut short";
        return false;
    }
    // One time alone is not used: the document knows both or neither.
    if (live && real) {
        spectrum->liveMs = *live;
        spectrum->realMs = *real;
        spectrum->timesKnown = true;
    }
    return true;
}

// IAEA SPE: sections introduced by $NAME: lines. $MEAS_TIM holds live and
// real seconds; $DATA the first and last channel, then one count per line;
// $ENER_FIT and $MCA_CAL the calibration by those channel numbers. Readers
// look for the serial number as "SN# N" in $SPEC_ID and $DEVICE_ID.
void WriteSpe(const SpectrumDocument& spectrum, std::ostream& out) {
    // Calibration comes last, after the counts, which is why ReadSpe asks whether a cut may have
    // hidden one.
    std::string serial = spectrum.serialNumber ? "SN# " + std::to_string(*spectrum.serialNumber) : "";
    // The reader takes the first line of this section as the description. The filler word keeps
    // the serial number line from landing in that place.
    out << "$SPEC_ID:\n" << (spectrum.description.empty() ? "spectrum" : SpeText(spectrum.description)) << "\n";
    if (!serial.empty()) out << serial << "\n";
    out << "$SPEC_REM:\n";
    // ReadSpeRemarks knows these two lines by their wording and not by their position. They are
    // written without the mark; with it they would come back as ordinary remarks.
    if (spectrum.deviceType != 0) out << InstrumentRemark(spectrum) << "\n";
    if (spectrum.startMs) out << kStartRemark << IsoTimeUtc(*spectrum.startMs) << "\n";
    for (const std::string& remark : spectrum.remarks) {
        // Left out when empty, because SpeText would turn it into a lone mark.
        if (!OneLine(remark).empty()) out << SpeText(remark) << "\n";
    }
    if (spectrum.deviceType != 0) {
        out << "$DEVICE_ID:\nmultichannel analyser, device type " << spectrum.deviceType
            << (serial.empty() ? "" : ", " + serial) << "\n";
    }
    // Local time in whole seconds, for other programs. The start remark holds the same moment in
    // UTC with milliseconds, and ReadSpe prefers it.
    if (spectrum.startMs) out << "$DATE_MEA:\n" << LocalSpeTime(*spectrum.startMs) << "\n";
    // Times not known are left out rather than written as 0.
    if (spectrum.timesKnown) {
        out << "$MEAS_TIM:\n"
            << Fixed(spectrum.liveMs / 1000.0, 3) << ' ' << Fixed(spectrum.realMs / 1000.0, 3) << "\n";
    }
    out << "$DATA:\n" << spectrum.firstChannel << ' ' << LastChannel(spectrum) << "\n";
    for (std::uint32_t count : spectrum.counts) out << count << '\n';
    if (spectrum.calibration) {
        const EnergyCalibration& c = *spectrum.calibration;
        char text[128];
        std::snprintf(text, sizeof text, "%.10g %.10g", c.a, c.b);
        out << "$ENER_FIT:\n" << text;
        // A straight line is written here with two coefficients, while $MCA_CAL below states 3
        // terms and gives the zero as well.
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
    spectrum->timesKnown = false;
    SpeEnd end = SpeEnd::kWhole;
    Sections sections = SpeSections(in, &end);
    // Returns false itself, so a caller can write return refuse(...). The added words tell a
    // damaged file from one that is merely cut short.
    auto refuse = [&](const std::string& message) {
        *error = message + (end == SpeEnd::kWhole ? "" : "; the file ends inside a line: it is cut short");
        return false;
    };
    bool data = false;
    // A calibration section that the file ends in before its coefficients
    // do: whether the file was calibrated is not known.
    bool calibrationCut = false;
    std::optional<EnergyCalibration> fit, mcaCal;
    std::optional<std::int64_t> localStart;
    for (std::size_t at = 0; at < sections.size(); ++at) {
        const auto& [name, lines] = sections[at];
        // A cut can affect just the last section, so the checks for missing coefficients apply
        // there and an incomplete calibration elsewhere is passed over.
        const bool last = at + 1 == sections.size();
        int serial = 0;
        if (name == "SPEC_ID" || name == "DEVICE_ID") {
            if (name == "SPEC_ID" && !lines.empty()) spectrum->description = SpeTextRead(lines[0]);
            for (const std::string& line : lines) {
                // Marked lines are free text and are skipped. If several lines hold a serial
                // number, the last one read stands.
                if (line[0] != kTextMark && FindSerialNumber(line, &serial)) spectrum->serialNumber = serial;
            }
        } else if (name == "SPEC_REM") {
            ReadSpeRemarks(lines, spectrum);
        } else if (name == "DATE_MEA" && !lines.empty()) {
            std::int64_t ms = 0;
            // A date that cannot be read leaves the start unknown, whereas bad times below make
            // the whole file refused.
            if (ParseLocalSpeTime(lines[0], &ms)) localStart = ms;
        } else if (name == "MEAS_TIM" && !lines.empty()) {
            double live = 0, real = 0;
            std::vector<std::string> words = Words(lines[0]);
            if (words.size() < 2 || !ParseSeconds(words[0], &live) || !ParseSeconds(words[1], &real)) {
                return refuse("$MEAS_TIM does not hold the live and real seconds (0 to a century)");
            }
            spectrum->liveMs = SecondsToMs(live);
            spectrum->realMs = SecondsToMs(real);
            spectrum->timesKnown = true;
        } else if (name == "DATA") {
            std::string message;
            if (!ReadSpeData(lines, spectrum, &message)) return refuse(message);
            data = true;
        } else if (name == "ENER_FIT") {
            std::vector<std::string> words = Words(lines);
            fit = CalibrationFromWords(words, 3);
            // A cut "A B C" may read as a whole linear "A B".
            if (last && (words.size() < 2 || (end == SpeEnd::kInLine && words.size() < 3))) {
                fit.reset();
                calibrationCut = true;
            }
        } else if (name == "MCA_CAL") {
            long long terms = -1;
            std::vector<std::string> count = lines.empty() ? std::vector<std::string>() : Words(lines[0]);
            if (!count.empty() && !ParseInteger(count[0], 0, 3, &terms)) continue;  // not a calibration
            std::vector<std::string> words = Words(lines, 1);
            // terms is -1 when the section has no lines; testing it first keeps -1 from becoming a
            // huge unsigned number. Words after the stated terms, such as the unit, may follow.
            if (terms >= 0 && words.size() >= static_cast<std::size_t>(terms)) {
                mcaCal = CalibrationFromWords(words, static_cast<std::size_t>(terms));
            } else if (last) {
                calibrationCut = true;
            }
        }
    }
    if (!data) return refuse("no $DATA section");
    // The start remark wins wherever it stood in the file, since the local date is held back until
    // here.
    if (!spectrum->startMs) spectrum->startMs = localStart;
    // $MCA_CAL goes before $ENER_FIT when both can be used.
    spectrum->calibration = mcaCal ? mcaCal : fit;
    // A cut after one good calibration does no harm: if $ENER_FIT was read and $MCA_CAL is
    // incomplete, the file is accepted with the first. Without one, accepting it would pass a
    // calibrated spectrum off as uncalibrated. sections cannot be empty here, as $DATA was found.
    if (!spectrum->calibration && (calibrationCut || end == SpeEnd::kInName)) {
        const std::string& name = sections.back().first;
        *error = calibrationCut ? "the file is cut short inside $" + name + ": its calibration cannot be read"
                                : "the file is cut short inside the name of $" + name +
                                      ": whether a calibration follows is not known";
        return false;
    }
    return true;
}

}  // namespace quor::tools
