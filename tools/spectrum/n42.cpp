// ANSI N42.42 (2011 schema) documents: one instrument, one detector, one
// energy calibration and one measurement with one spectrum, written and
// read with pugixml. Readers number the channels of the data from 0, so the
// calibration always present maps them: the user's, moved to the window's
// first channel, or else channel numbers themselves (offset = first channel).
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "tools/spectrum/files.h"
#include "tools/spectrum/start_time.h"

#ifdef QUOR_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace quor::tools {

#ifdef QUOR_HAVE_PUGIXML
namespace {

constexpr const char* kNamespace = "http://physics.nist.gov/N42/2011/N42";
// The schema requires a start; this one stands for "not known" and is read back so.
constexpr const char* kUnknownStart = "0001-01-01T00:00:00Z";
// ReadCalibration compares this text exactly. If it were changed, files already written would be
// read back as calibrated, with channel numbers taken for keV.
constexpr const char* kChannelUnitsRemark = "no energy calibration: the values are channel numbers";
// The window's first channel, with the analyser's channels when known.
constexpr const char* kFirstChannelRemark = "first channel %d of %d";
// ParseFirstChannelRemark takes these two remarks apart word by word, so their wording must change
// together with it.
constexpr const char* kFirstChannelAloneRemark = "first channel %d";
// The schema requires both durations; with this remark they stand for "not known".
constexpr const char* kUnknownTimesRemark = "live and real time not known: the durations are placeholders";
// ReadN42 recognises this and the remark above by their whole text, and keeps neither among the
// user's remarks.
constexpr const char* kZeroRealTimeRemark = "real time 0 s: written as 0.001 s, the least this format takes";
// The model, with " type N" after it when the device type is known.
constexpr const char* kModelName = "Multichannel analyser";
// The spaces on both sides count: ReadInstrument expects the number right after them.
constexpr const char* kModelType = " type ";

// Seconds and milliseconds without minutes or hours: 61005 gives "PT61.005S". ms must not be
// negative, or the fraction would get a minus sign of its own.
std::string Duration(std::int64_t ms) {
    char text[48];
    std::snprintf(text, sizeof text, "PT%lld.%03lldS", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// xsd:duration as P[nD]T[nH][nM][nS] (no years or months: not a time span).
bool ParseDuration(const char* text, std::int64_t* ms) {
    // An empty text, as a missing element gives, is refused here.
    if (*text++ != 'P') return false;
    double seconds = 0;
    // Set once the T has passed: an M before it would mean months, after it minutes. "PT1M30.5S"
    // adds 60 and 30.5 and gives 90500 ms.
    bool time = false;
    while (*text != '\0') {
        if (*text == 'T') {
            time = true;
            ++text;
            continue;
        }
        // Digits with a decimal fraction at most: no sign, exponent, inf or nan.
        const char* digits = text;
        while (std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '.') ++digits;
        if (digits == text) return false;
        char* end = nullptr;
        double value = std::strtod(text, &end);
        // strtod must stop just where the digits do. In "1e5S" it reads on past the e, in "1.2.3S"
        // it stops at the second point; both are refused.
        if (end != digits || !(value >= 0)) return false;
        switch (*end) {
            case 'D':
                seconds += value * 86400;
                break;
            case 'H':
                seconds += value * 3600;
                break;
            case 'M':
                if (!time) return false;
                seconds += value * 60;
                break;
            case 'S':
                seconds += value;
                break;
            // Also reached when the text ends after a number without a unit, so the step past the
            // unit below cannot pass the terminating null.
            default:
                return false;
        }
        text = end + 1;
    }
    // Checked before the conversion, as a double too large for the integer is undefined there. A
    // very long run of digits becomes infinity in strtod and is refused here too.
    if (!(seconds <= kMaxSeconds)) return false;
    *ms = static_cast<std::int64_t>(seconds * 1000 + 0.5);
    return true;
}

// A random (version 4) UUID in its usual 8-4-4-4-12 form, 36 characters. The time is mixed into
// the seed, as random_device may yield the same sequence on each run on some platforms.
std::string NewUuid() {
    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                           static_cast<std::uint64_t>(NowMs()));
    std::uint64_t high = random(), low = random();
    // The four bits replaced are the first digit of the third group, which thus always reads 4.
    high = (high & ~0xF000ull) | 0x4000ull;            // version 4
    // The top two bits become binary 10, so the fourth group starts with 8, 9, a or b.
    low = (low & ~(0xC0ull << 56)) | (0x80ull << 56);  // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(high >> 32),
                  static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(high & 0xFFFF), static_cast<unsigned long long>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

// Appends, so the order of the calls is the order of the elements in the file. pugixml escapes
// markup characters in the text when it saves.
void Text(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

void Remark(pugi::xml_node parent, const std::string& text) { Text(parent, "Remark", text); }

// Ten significant digits: a calibration read back can differ from the one written beyond them.
std::string Coefficients(const EnergyCalibration& calibration) {
    char text[96];
    std::snprintf(text, sizeof text, "%.10g %.10g %.10g", calibration.a, calibration.b, calibration.c);
    return text;
}

// Elements by local name, whatever prefix the document gives the namespace.
const char* LocalName(pugi::xml_node node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon == nullptr ? name : colon + 1;
}

// The first direct child of that name, or a null node. A null node has no children and empty text,
// so callers can chain Child(...).text().get() without testing for a missing element.
pugi::xml_node Child(pugi::xml_node parent, const char* name) {
    for (pugi::xml_node child : parent.children()) {
        if (std::strcmp(LocalName(child), name) == 0) return child;
    }
    return pugi::xml_node();
}

// Searches all levels below root. A missing id attribute reads as "", so an empty id finds the
// first such element that has none.
pugi::xml_node FindById(pugi::xml_node root, const char* name, const char* id) {
    return root.find_node([&](pugi::xml_node node) {
        return std::strcmp(LocalName(node), name) == 0 && std::strcmp(node.attribute("id").value(), id) == 0;
    });
}

// Digits only, within low..high.
bool ParseWhole(const char* text, long long low, long long high, long long* value) {
    const char* end = text + std::strlen(text);
    long long parsed = 0;
    auto [stop, code] = std::from_chars(text, end, parsed);
    // from_chars takes a leading minus, so the first character is checked as well. An empty text
    // or an overflow shows in code, trailing characters in stop; value is set only on success.
    if (code != std::errc() || stop != end || !std::isdigit(static_cast<unsigned char>(*text)) ||
        parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// "first channel F of N" or "first channel F" as the writer puts it, within
// the spectrum's channels.
bool ParseFirstChannelRemark(const char* text, int* first, int* channels) {
    std::istringstream in(text);
    // n stays "0", meaning the analyser's channels are not known, when the remark ends after the
    // first channel.
    std::string a, b, f, of, n = "0", rest;
    long long parsedFirst = 0, parsedChannels = 0;
    // The order of the tests is the parse. After "first channel 100" reading "of" fails, and so
    // then does reading rest, which is what accepts the short form. "first channel 100 of" fails
    // for want of a number, and a further word after the number is refused, so a user's remark
    // that merely starts alike is not taken for this one.
    if (!(in >> a >> b >> f) || a != "first" || b != "channel" ||
        ((in >> of) && (of != "of" || !(in >> n))) || (in >> rest) ||
        !ParseWhole(f.c_str(), 0, kMostChannels - 1, &parsedFirst) ||
        !ParseWhole(n.c_str(), 0, kMostChannels, &parsedChannels)) {
        return false;
    }
    *first = static_cast<int>(parsedFirst);
    *channels = static_cast<int>(parsedChannels);
    return true;
}

bool ReadChannelData(pugi::xml_node data, SpectrumDocument* spectrum, std::string* error) {
    // With CountedZeroes a 0 is followed by the length of its run: "5 0 3 7" stands for the
    // channels 5 0 0 0 7.
    bool countedZeroes = std::strcmp(data.attribute("compressionCode").value(), "CountedZeroes") == 0;
    std::istringstream values(data.text().get());
    bool zero = false;
    for (std::string word; values >> word;) {
        char* end = nullptr;
        double value = std::strtod(word.c_str(), &end);
        // Refuses negative numbers and nan, and what would not fit the 32-bit counts. Fractions
        // pass and are rounded below, so 2.5 becomes 3.
        if (*end != '\0' || !(value >= 0) || value > 4294967295.0) {
            *error = "ChannelData: not a count: " + word;
            return false;
        }
        // Cannot wrap below zero: counts starts empty in ReadN42, and the check below stops it
        // from growing past kMostChannels.
        std::size_t room = kMostChannels - spectrum->counts.size();
        // A run is measured against the room before it is inserted, so a huge run length in a
        // short file allocates nothing.
        if (zero ? value > room || value != std::floor(value) : room == 0) {
            *error = "ChannelData holds more than " + std::to_string(kMostChannels) +
                     " channels, or a run of zeroes that is not a whole number";
            return false;
        }
        if (zero) {  // the number of zero channels that the 0 before stood for
            spectrum->counts.insert(spectrum->counts.end(), static_cast<std::size_t>(value), 0u);
            zero = false;
        } else if (countedZeroes && value == 0) {
            // Nothing is stored yet: the next word says how many channels this 0 covers.
            zero = true;
        } else {
            spectrum->counts.push_back(static_cast<std::uint32_t>(value + 0.5));
        }
    }
    // Also the result of a missing ChannelData element, whose text is empty.
    if (spectrum->counts.empty()) {
        *error = "ChannelData holds no channels";
        return false;
    }
    return true;
}

// A missing or foreign element leaves the fields as they were, without an error, as a spectrum can
// be used without knowing its instrument.
void ReadInstrument(pugi::xml_node information, SpectrumDocument* spectrum) {
    long long number = 0;
    if (ParseWhole(Child(information, "RadInstrumentIdentifier").text().get(), 0, INT_MAX, &number))
        spectrum->serialNumber = static_cast<int>(number);
    std::string model = Child(information, "RadInstrumentModelName").text().get();
    const std::string typed = std::string(kModelName) + kModelType;
    // rfind from position 0 tests the start of the name: "Multichannel analyser type 2" gives 2.
    // Types other than 1 and 2 are passed over.
    if (model.rfind(typed, 0) == 0 && ParseWhole(model.c_str() + typed.size(), 1, 2, &number))
        spectrum->deviceType = static_cast<int>(number);
    spectrum->description = OneLine(Child(information, "RadInstrumentDescription").text().get());
}

// The calibration the spectrum refers to, brought back to the analyser's
// channel numbers.
void ReadCalibration(pugi::xml_node calibration, SpectrumDocument* spectrum) {
    // Uses spectrum->firstChannel, so that must be read before this is called. Without a usable
    // calibration the spectrum simply stays uncalibrated.
    if (!calibration) return;
    bool channelUnits = false;
    for (pugi::xml_node remark : calibration.children()) {
        if (std::strcmp(LocalName(remark), "Remark") == 0)
            channelUnits |= std::strcmp(remark.text().get(), kChannelUnitsRemark) == 0;
    }
    std::istringstream values(Child(calibration, "CoefficientValues").text().get());
    EnergyCalibration read{0, 0, 0};
    if (!(values >> read.a >> read.b)) return;
    // The quadratic term may be missing; c is then 0.
    values >> read.c;
    if (channelUnits || !CalibrationRises(read)) return;
    // Undoes the writer's shift. With first channel 100, A = 10 and B = 0.5 the file holds A = 60,
    // its value at the data's channel 0, and reading gives 10 again.
    spectrum->calibration = read.Shifted(-spectrum->firstChannel);
}

}  // namespace

bool N42Supported() { return true; }

// Builds the whole tree in memory and saves it at the end. What the format has no place for goes
// into remarks, which ReadN42 turns back into fields.
bool WriteN42(const SpectrumDocument& spectrum, std::ostream& out, std::string*) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child("RadInstrumentData");
    root.append_attribute("xmlns") = kNamespace;
    // New on each call, so writing the same spectrum twice gives two files that differ.
    root.append_attribute("n42DocUUID") = NewUuid().c_str();
    root.append_attribute("n42DocDateTime") = IsoTimeUtc(NowMs()).c_str();
    Text(root, "RadInstrumentDataCreatorName", "quorctl " QUOR_VERSION);

    pugi::xml_node instrument = root.append_child("RadInstrumentInformation");
    instrument.append_attribute("id") = "instrument";
    Text(instrument, "RadInstrumentManufacturerName", "quor");
    if (spectrum.serialNumber)
        Text(instrument, "RadInstrumentIdentifier", std::to_string(*spectrum.serialNumber));
    // A spectrum from elsewhere has no device type to name.
    std::string model = kModelName;
    if (spectrum.deviceType != 0) model += kModelType + std::to_string(spectrum.deviceType);
    Text(instrument, "RadInstrumentModelName", model);
    if (!OneLine(spectrum.description).empty())
        Text(instrument, "RadInstrumentDescription", OneLine(spectrum.description));
    Text(instrument, "RadInstrumentClassCode", "Other");
    pugi::xml_node version = instrument.append_child("RadInstrumentVersion");
    Text(version, "RadInstrumentComponentName", "quorctl");
    Text(version, "RadInstrumentComponentVersion", QUOR_VERSION);

    pugi::xml_node detector = root.append_child("RadDetectorInformation");
    detector.append_attribute("id") = "detector";
    Text(detector, "RadDetectorCategoryCode", "Gamma");
    Text(detector, "RadDetectorKindCode", "Other");

    pugi::xml_node calibration = root.append_child("EnergyCalibration");
    // The Spectrum element refers to this id below, and ReadN42 finds the calibration through that
    // reference.
    calibration.append_attribute("id") = "energy-calibration";
    if (spectrum.calibration) {
        Remark(calibration, "energy in keV = A + B*x + C*x^2, x counting the data's channels from 0");
        Text(calibration, "CoefficientValues",
             Coefficients(spectrum.calibration->Shifted(spectrum.firstChannel)));
    } else {
        Remark(calibration, kChannelUnitsRemark);
        // First channel 100 gives "100 1 0": the data's channel 0 maps to 100, channel 1 to 101.
        Text(calibration, "CoefficientValues",
             Coefficients({static_cast<double>(spectrum.firstChannel), 1, 0}));
    }

    pugi::xml_node measurement = root.append_child("RadMeasurement");
    measurement.append_attribute("id") = "measurement";
    for (const std::string& remark : spectrum.remarks) {
        if (!OneLine(remark).empty()) Remark(measurement, OneLine(remark));
    }
    if (!spectrum.timesKnown) Remark(measurement, kUnknownTimesRemark);
    // False both for unknown times and for a known real time of 0. Each case gets its own remark,
    // as the duration written is 1 ms in both.
    const bool realTimeShown = spectrum.timesKnown && spectrum.realMs > 0;
    if (spectrum.timesKnown && !realTimeShown) Remark(measurement, kZeroRealTimeRemark);
    Text(measurement, "MeasurementClassCode", "Foreground");
    Text(measurement, "StartDateTime", spectrum.startMs ? IsoTimeUtc(*spectrum.startMs) : kUnknownStart);
    // The schema wants a real time above zero, also as a placeholder.
    Text(measurement, "RealTimeDuration", Duration(realTimeShown ? spectrum.realMs : 1));
    pugi::xml_node data = measurement.append_child("Spectrum");
    data.append_attribute("id") = "spectrum";
    data.append_attribute("radDetectorInformationReference") = "detector";
    data.append_attribute("energyCalibrationReference") = "energy-calibration";
    char first[64];
    // A channelCount of 0 means not known; the short remark then keeps the first channel alone.
    if (spectrum.channelCount != 0) {
        std::snprintf(first, sizeof first, kFirstChannelRemark, spectrum.firstChannel, spectrum.channelCount);
        Remark(data, first);
    } else if (spectrum.firstChannel != 0) {
        std::snprintf(first, sizeof first, kFirstChannelAloneRemark, spectrum.firstChannel);
        Remark(data, first);
    }
    Text(data, "LiveTimeDuration", Duration(spectrum.liveMs));
    std::string channels;
    for (std::size_t i = 0; i < spectrum.counts.size(); ++i) {
        // Sixteen counts a line; the reader splits at white space, so the line breaks and indents
        // do not matter to it.
        channels += (i % 16 == 0 ? "\n        " : " ") + std::to_string(spectrum.counts[i]);
    }
    pugi::xml_node channelData = data.append_child("ChannelData");
    channelData.append_attribute("compressionCode") = "None";
    channelData.text().set((channels + "\n      ").c_str());
    document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return true;
}

// The order of the steps matters: counts and first channel come before the check of their sum, the
// remarks before the durations they correct, and the calibration last, as it needs the first
// channel. On failure spectrum may be partly filled.
bool ReadN42(std::istream& in, SpectrumDocument* spectrum, std::string* error) {
    *spectrum = SpectrumDocument();
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load(in);
    if (!parsed) {
        *error =
            std::string("not XML: ") + parsed.description() + " at byte " + std::to_string(parsed.offset);
        return false;
    }
    pugi::xml_node root = document.document_element();
    if (std::strcmp(LocalName(root), "RadInstrumentData") != 0) {
        *error = "not an N42 document (no RadInstrumentData)";
        return false;
    }
    pugi::xml_node measurement, data;
    for (pugi::xml_node node : root.children()) {
        // Takes the first measurement that holds a Spectrum, and the first Spectrum in it; further
        // ones are not read.
        if (std::strcmp(LocalName(node), "RadMeasurement") == 0 && Child(node, "Spectrum")) {
            measurement = node;
            data = Child(node, "Spectrum");
            break;
        }
    }
    if (!data) {
        *error = "no RadMeasurement with a Spectrum";
        return false;
    }
    ReadInstrument(Child(root, "RadInstrumentInformation"), spectrum);
    if (!ReadChannelData(Child(data, "ChannelData"), spectrum, error)) return false;
    for (pugi::xml_node node : data.children()) {
        int first = 0, channels = 0;
        // Other remarks on the spectrum are passed over; if several match, the last one counts.
        if (std::strcmp(LocalName(node), "Remark") == 0 &&
            ParseFirstChannelRemark(node.text().get(), &first, &channels)) {
            spectrum->firstChannel = first;
            spectrum->channelCount = channels;
        }
    }
    // The counts alone fit, but a window can start too high for them: two channels from
    // kMostChannels - 1 on would run one past the end.
    if (spectrum->firstChannel + spectrum->counts.size() > static_cast<std::size_t>(kMostChannels)) {
        *error = "the channels run past channel " + std::to_string(kMostChannels - 1);
        return false;
    }
    bool zeroRealTime = false;
    for (pugi::xml_node node : measurement.children()) {
        std::string remark = OneLine(node.text().get());
        if (std::strcmp(LocalName(node), "Remark") != 0 || remark.empty()) continue;
        // The writer's own remarks become flags and are not kept, or writing the spectrum again
        // would put them in twice.
        if (remark == kUnknownTimesRemark) {
            spectrum->timesKnown = false;
        } else if (remark == kZeroRealTimeRemark) {
            zeroRealTime = true;
        } else {
            spectrum->remarks.push_back(remark);
        }
    }
    std::string start = Child(measurement, "StartDateTime").text().get();
    std::int64_t ms = 0;
    // A start that cannot be parsed is treated like an unknown one and does not refuse the file.
    if (start != kUnknownStart && ParseIsoTime(start, &ms)) spectrum->startMs = ms;
    // Both durations must be present and readable, even where the remark says they are
    // placeholders.
    if (!ParseDuration(Child(measurement, "RealTimeDuration").text().get(), &spectrum->realMs) ||
        !ParseDuration(Child(data, "LiveTimeDuration").text().get(), &spectrum->liveMs)) {
        *error = "the real or live time is not a duration";
        return false;
    }
    // Drops the placeholders, so that the 1 ms the writer puts in does not pass for a measured
    // time.
    if (!spectrum->timesKnown) spectrum->liveMs = spectrum->realMs = 0;
    if (zeroRealTime) spectrum->realMs = 0;
    ReadCalibration(FindById(root, "EnergyCalibration", data.attribute("energyCalibrationReference").value()),
                    spectrum);
    return true;
}

#else  // built without pugixml

// Leaves N42 out of the help and the extension lists. Its row stays in the table, so a .n42 path
// still reaches the two functions below and gets their message instead of "unknown file type".
bool N42Supported() { return false; }

bool WriteN42(const SpectrumDocument&, std::ostream&, std::string* error) {
    *error = "this quorctl was built without N42 support (pugixml)";
    return false;
}

// The stream is not read and spectrum is left as it was.
bool ReadN42(std::istream&, SpectrumDocument*, std::string* error) {
    *error = "this quorctl was built without N42 support (pugixml)";
    return false;
}

#endif

}  // namespace quor::tools
