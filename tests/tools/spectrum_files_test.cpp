// The file writers, read back by small readers of their own and by
// quorctl's readers; calibration, regions of interest, the start time; and
// the error table against the codes of the public header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "quorsim.h"
#include "support/config_folder.h"
#include "support/readers.h"
#include "tools/common/errors.h"
#include "tools/spectrum/calibration.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/formats.h"
#include "tools/spectrum/plot.h"
#include "tools/spectrum/roi.h"
#include "tools/spectrum/start_time.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace quor::testing {
using namespace tools;
namespace {

// Checks the spectrum file formats, calibration, regions of interest, start time rules and error
// table by calling the tools' functions directly, without an analyser. SampleSpectrum builds the
// document many tests start from, and Samples derives four variants of it, some of which tests
// pick by index. Written text is checked in two ways: small readers made for the tests look at its
// layout, and quorctl's own readers turn it back into a document that is compared with the
// original. Cases that need N42 are compiled in only with QUOR_HAVE_PUGIXML or skipped at run time
// through N42Supported.
SpectrumDocument SampleSpectrum() {
    SpectrumDocument spectrum;
    // 4294967295 is the largest count 32 bits hold, so a writer or reader that goes through a
    // signed or narrower type shows up.
    spectrum.counts = {0, 1, 7, 123456, 4294967295u, 2, 0, 9};
    // The eight counts are a window, channels 100 to 107 of 256, so code that assumes the first
    // count belongs to channel 0 fails.
    spectrum.firstChannel = 100;
    spectrum.channelCount = 256;
    spectrum.liveMs = 12500;
    spectrum.realMs = 13250;
    spectrum.startMs = 1230767998000;  // 31 December 2008, 23:59:58 UTC
    spectrum.deviceType = 2;
    spectrum.serialNumber = 4711;
    // The angle brackets and the ampersand must be escaped in XML and come back unchanged from the
    // formats that keep the description.
    spectrum.description = "test <analyser> & co";
    spectrum.remarks = {"start recorded by quorctl when it started the acquisition"};
    return spectrum;
}

TEST(SpectrumFiles, SpeHoldsTimesChannelRangeAndOneCountALine) {
    SpectrumDocument spectrum = SampleSpectrum();
    std::ostringstream out;
    WriteSpe(spectrum, out);
    auto sections = ReadSpeSections(out.str());
    ASSERT_EQ(sections["SPEC_ID"].size(), 2u);
    EXPECT_EQ(sections["SPEC_ID"][0], spectrum.description);
    EXPECT_EQ(sections["SPEC_ID"][1], "SN# 4711");
    EXPECT_NE(sections["DEVICE_ID"].at(0).find("SN# 4711"), std::string::npos);
    ASSERT_EQ(sections["DATE_MEA"].size(), 1u);
    // Only the shape of the date is checked. ReadSpe takes this date as local time, so its exact
    // text would depend on the time zone of the machine.
    EXPECT_EQ(sections["DATE_MEA"][0].size(), 19u);  // mm/dd/yyyy hh:mm:ss
    EXPECT_EQ(sections["DATE_MEA"][0][2], '/');
    ASSERT_EQ(sections["MEAS_TIM"].size(), 1u);
    double live = 0, real = 0;
    // The section gives the live time before the real time, both in seconds: 12500 ms is read as
    // 12.5.
    std::istringstream(sections["MEAS_TIM"][0]) >> live >> real;
    EXPECT_DOUBLE_EQ(live, 12.5);
    EXPECT_DOUBLE_EQ(real, 13.25);
    const std::vector<std::string>& data = sections["DATA"];
    // One line more than there are counts, because the first line holds the channel range, whose
    // last channel is included: 100 + 8 - 1 = 107.
    ASSERT_EQ(data.size(), spectrum.counts.size() + 1);
    EXPECT_EQ(data[0], "100 107");
    for (std::size_t i = 0; i < spectrum.counts.size(); ++i) {
        // stoull is used because 4294967295 does not fit a signed long where that has 32 bits.
        EXPECT_EQ(std::stoull(data[i + 1]), spectrum.counts[i]) << "channel " << 100 + i;
    }
}

TEST(SpectrumFiles, CsvHasHeaderThenChannelAndCount) {
    SpectrumDocument spectrum = SampleSpectrum();
    std::ostringstream out;
    WriteCsv(spectrum, out);
    std::vector<std::string> lines = Lines(out.str());
    ASSERT_EQ(lines.size(), spectrum.counts.size() + 1);
    EXPECT_EQ(lines[0], "channel,counts,range 100-107,live 12.500 s,real 13.250 s");
    EXPECT_EQ(lines[4], "103,123456");
    EXPECT_EQ(lines[5], "104,4294967295");
}

// Tests the tests' own XML reader: if it accepted crossed tags, a bare ampersand, an unquoted
// attribute, two roots, an open element or plain text, the checks for well-formed output elsewhere
// would prove nothing.
TEST(SpectrumFiles, XmlReaderRejectsBrokenDocuments) {
    for (const char* broken : {"<a><b></a></b>", "<a>x & y</a>", "<a b=c/>", "<a/><b/>", "<a>", "text"}) {
        EXPECT_FALSE(ReadXml(broken).wellFormed) << broken;
    }
    EXPECT_TRUE(ReadXml("<a b=\"1\"><c/>x &amp; y</a>").wellFormed);
}

#ifdef QUOR_HAVE_PUGIXML
TEST(SpectrumFiles, N42HoldsTimesAndEveryChannel) {
    SpectrumDocument spectrum = SampleSpectrum();
    std::ostringstream out;
    std::string error;
    ASSERT_TRUE(WriteN42(spectrum, out, &error)) << error;
    XmlDocument doc = ReadXml(out.str());
    ASSERT_TRUE(doc.wellFormed) << doc.error;
    EXPECT_EQ(doc.root, "RadInstrumentData");
    EXPECT_EQ(doc.attributes["RadInstrumentData"]["xmlns"], "http://physics.nist.gov/N42/2011/N42");
    ASSERT_EQ(doc.texts["StartDateTime"].size(), 1u);
    // The N42 time is written in UTC with milliseconds, so unlike the SPE date it can be compared
    // as exact text on a machine in another time zone.
    EXPECT_EQ(doc.texts["StartDateTime"][0], "2008-12-31T23:59:58.000Z");
    EXPECT_EQ(doc.texts["RealTimeDuration"][0], "PT13.250S");
    EXPECT_EQ(doc.texts["LiveTimeDuration"][0], "PT12.500S");
    EXPECT_EQ(doc.attributes["ChannelData"]["compressionCode"], "None");
    std::istringstream channels(doc.texts["ChannelData"].at(0));
    std::vector<std::uint32_t> counts;
    // Reading stops at the first piece that is not a number or at the end of the text. The
    // comparison below then reveals missing or surplus channels.
    for (unsigned long long count; channels >> count;) counts.push_back(static_cast<std::uint32_t>(count));
    EXPECT_EQ(counts, spectrum.counts);
    // ReadXml hands texts over with their entities still in place, so the escaped form is expected
    // here.
    EXPECT_EQ(doc.texts["RadInstrumentDescription"][0], "test &lt;analyser&gt; &amp; co");
}

#endif

TEST(SpectrumFiles, SvgIsWellFormedWithTitleAndOnePointPerColumn) {
    struct Case {
        std::size_t channels;
        std::size_t points;
    };
    // Short spectra get one point per channel. 16384 channels share 796 columns, about 20.6
    // channels to a column. A spectrum of one channel or none must still give a well-formed
    // drawing with its title.
    for (Case c : {Case{8, 8}, Case{16384, 796}, Case{1, 1}, Case{0, 0}}) {
        SpectrumDocument spectrum = SampleSpectrum();
        spectrum.counts.assign(c.channels, 0);
        // The peak is a single channel, 5461 of 16384, so a column that showed an average or a
        // sample of its channels would flatten or lose it.
        if (c.channels > 3) spectrum.counts[c.channels / 3] = 100000;  // one narrow peak
        std::ostringstream out;
        WriteSvg(spectrum, out);
        XmlDocument doc = ReadXml(out.str());
        ASSERT_TRUE(doc.wellFormed) << doc.error;
        EXPECT_EQ(doc.root, "svg");
        std::string points = doc.attributes["polyline"]["points"];
        // The pairs are separated by single spaces, so there is one more pair than there are
        // spaces, except that an empty list has no pairs.
        std::size_t pairs = points.empty() ? 0 : std::count(points.begin(), points.end(), ' ') + 1;
        EXPECT_EQ(pairs, c.points) << c.channels << " channels";
        bool titled = false;
        for (const std::string& text : doc.texts["text"])
            titled |= text.find("live 12.500 s, real 13.250 s") != std::string::npos;
        EXPECT_TRUE(titled);
        if (c.channels > 3) {
            // The peak survives the columns: some point lies at the 1e5 grid line (5 decades: y = top).
            EXPECT_NE(points.find(",64.0"), std::string::npos) << points.substr(0, 200);
        }
    }
}

// Takes the document by non-const reference because looking up "text" with operator[] adds an
// empty entry when there is none. It looks for part of a text, not for a whole one.
bool AnyTextHas(XmlDocument& doc, const std::string& part) {
    for (const std::string& text : doc.texts["text"]) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

// Every decade labelled alike (10 with its power), minor ticks 2..9 between
// decades, the start and serial number in the title, the energy axis when
// calibrated, and the counts axis naming columns that share channels.
TEST(SpectrumFiles, SvgAxesAndTitle) {
    struct Case {
        std::size_t channels;
        bool calibrated;
        bool shared;
    };
    // 500 channels fit into the plot with a column each, while 4096 have to share columns, which
    // is what the longer title of the counts axis must say.
    for (Case c : {Case{500, false, false}, Case{4096, true, true}}) {
        SpectrumDocument spectrum = SampleSpectrum();
        spectrum.firstChannel = 0;
        spectrum.counts.assign(c.channels, 5);
        // 123456 lies above 10^5, so the axis runs up to 10^6. That makes seven decade labels,
        // with the powers 0 to 6.
        spectrum.counts[c.channels / 2] = 123456;  // 6 decades
        if (c.calibrated) spectrum.calibration = EnergyCalibration{0, 0.75, 0};
        std::ostringstream out;
        WriteSvg(spectrum, out);
        XmlDocument doc = ReadXml(out.str());
        ASSERT_TRUE(doc.wellFormed) << doc.error;
        // A decade label has "10" as its text and the power in a tspan of its own, so the two are
        // counted separately.
        EXPECT_EQ(std::count(doc.texts["text"].begin(), doc.texts["text"].end(), "10"), 7) << c.channels;
        EXPECT_EQ(doc.texts["tspan"], std::vector<std::string>({"0", "1", "2", "3", "4", "5", "6"}));
        std::string svg = out.str();
        std::size_t minor = 0;
        for (std::size_t at = svg.find("class=\"minor\""); at != std::string::npos;
             at = svg.find("class=\"minor\"", at + 1))
            ++minor;
        // The minor ticks stand at 2 to 9 times each power of ten, which is 8 in each of the 6
        // decades, 48 in total.
        EXPECT_EQ(minor, 6u * 8u);
        EXPECT_TRUE(AnyTextHas(doc, "SN# 4711, start 2008-12-31T23:59:58.000Z"));
        EXPECT_EQ(AnyTextHas(doc, "energy (keV)"), c.calibrated);
        EXPECT_TRUE(AnyTextHas(doc, "channel"));
        EXPECT_EQ(AnyTextHas(doc, "counts per channel, highest in each column"), c.shared);
        EXPECT_TRUE(AnyTextHas(doc, "counts per channel"));
    }
    SpectrumDocument unknown = SampleSpectrum();
    unknown.startMs.reset();
    unknown.serialNumber.reset();
    std::ostringstream out;
    unknown.liveMs = unknown.realMs = 0;
    // The flag marks the times as not known. A time of 0 alone could be mistaken for a measured
    // one, so the title has to follow the flag.
    unknown.timesKnown = false;
    WriteSvg(unknown, out);
    XmlDocument doc = ReadXml(out.str());
    EXPECT_TRUE(AnyTextHas(doc, "Spectrum, start not known"));
    EXPECT_TRUE(AnyTextHas(doc, "live and real time not known"));
    // A few channels get a tick each, none between them.
    SpectrumDocument tiny = SampleSpectrum();
    tiny.firstChannel = 0;
    tiny.counts = {1, 2, 3};
    std::ostringstream tinyOut;
    WriteSvg(tiny, tinyOut);
    XmlDocument tinyDoc = ReadXml(tinyOut.str());
    std::vector<std::string> labels;
    for (const std::string& text : tinyDoc.texts["text"]) {
        // Texts that begin with a digit are tick labels. "10" is left out because it is the base
        // of the decade labels on the counts axis, so what remains are the channel ticks.
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && text != "10")
            labels.push_back(text);
    }
    // Three channels give four ticks, because the axis is also labelled at its end, 3, one past
    // the last channel.
    EXPECT_EQ(labels, std::vector<std::string>({"0", "1", "2", "3"}));
}

TEST(SpectrumFiles, FormatFollowsTheExtension) {
    struct Case {
        const char* path;
        FileFormat format;
    };
    // The extension is taken from the last part of the path, whatever its case: the dot in dir.x
    // does not disturb A.SPE, and the one in dir.svg gives noext no format.
    for (Case c :
         {Case{"a.csv", FileFormat::kCsv}, Case{"dir.x/A.SPE", FileFormat::kSpe},
          Case{"b.n42", FileFormat::kN42}, Case{"b.xml", FileFormat::kN42}, Case{"c.Svg", FileFormat::kSvg},
          Case{"dir.svg/noext", FileFormat::kUnknown}, Case{"a.txt", FileFormat::kUnknown}}) {
        EXPECT_EQ(FormatForPath(c.path), c.format) << c.path;
    }
    std::string error;
    EXPECT_FALSE(WriteSpectrumFile(SampleSpectrum(), "spectrum.txt", &error));
    EXPECT_NE(error.find("unknown file type"), std::string::npos);
    // The extension is a known one, so the failure comes from opening the file and not from
    // choosing the format.
    EXPECT_FALSE(WriteSpectrumFile(SampleSpectrum(), "/nonexistent-dir/x.csv", &error));
    // The system's own words for a missing folder.
#ifdef _WIN32
    const std::string missingFolder = SystemErrorText(ERROR_PATH_NOT_FOUND);
#else
    // The expected words are fetched from the system at run time, as they differ between platforms
    // and can follow the system's language.
    const std::string missingFolder = SystemErrorText(ENOENT);
#endif
    EXPECT_NE(error.find(missingFolder), std::string::npos) << error;
}

// Every row of the format table, by each of its extensions: a file written
// is read back as it was, or, written only, refused as input; the messages
// and the help name every extension.
TEST(SpectrumFiles, EveryFormatRowWritesAndReadsByEachExtension) {
    SpectrumDocument spectrum = SampleSpectrum();
    std::string help = FormatHelp(), all = ExtensionList(false), read = ExtensionList(true);
    EXPECT_EQ(all, N42Supported() ? ".csv, .spe, .n42, .xml or .svg" : ".csv, .spe or .svg");
    EXPECT_EQ(read, N42Supported() ? ".csv, .spe, .n42 or .xml" : ".csv or .spe");
    for (const FileFormatRow& row : FileFormats()) {
        for (const char* extension : row.extensions) {
            // Rows with fewer extensions than the array has room for leave null entries, which are
            // skipped.
            if (!extension) continue;
            std::string path = TempPath(std::string("row.") + extension), error;
            // The help must name an extension exactly when its format is built in, so that it does
            // not offer a file type that writing would refuse.
            EXPECT_EQ(help.find(std::string(".") + extension) != std::string::npos, row.built()) << extension;
            // Compares addresses: the lookup has to return the row of the table itself, not a copy
            // or another row with the same extension.
            EXPECT_EQ(FormatRowForPath(path), &row);
            if (!row.built()) {
                EXPECT_FALSE(WriteSpectrumFile(spectrum, path, &error)) << extension;
                continue;
            }
            ASSERT_TRUE(WriteSpectrumFile(spectrum, path, &error)) << error;
            SpectrumDocument back;
            // A row without a read function can only be written. Reading such a file must fail,
            // and the message must list the extensions that can be read.
            EXPECT_EQ(ReadSpectrumFile(path, &back, &error), row.read != nullptr)
                << extension << ": " << error;
            if (row.read) {
                EXPECT_EQ(back.counts, spectrum.counts) << extension;
                EXPECT_EQ(back.firstChannel, spectrum.firstChannel) << extension;
            } else {
                EXPECT_NE(error.find("(" + read + ")"), std::string::npos) << error;
            }
        }
    }
}

// ---- every format read back by quorctl's own readers ---------------------

struct Sample {
    // Goes into the failure messages, to tell which sample broke a format.
    const char* name;
    SpectrumDocument spectrum;
};

// Keep the order of the first two samples: other tests take index 0 as the calibrated one and
// index 1 as type 1 without serial number and start.
std::vector<Sample> Samples() {
    std::vector<Sample> samples;
    SpectrumDocument calibrated = SampleSpectrum();
    calibrated.calibration = EnergyCalibration{-1.25, 0.5, 2e-6};
    samples.push_back({"window, type 2, calibrated", calibrated});
    SpectrumDocument type1 = SampleSpectrum();
    type1.deviceType = 1;
    type1.serialNumber.reset();
    type1.startMs.reset();
    type1.remarks = {"start not known: the acquisition had stopped"};
    type1.firstChannel = 0;
    samples.push_back({"full, type 1, no start", type1});
    SpectrumDocument wide = SampleSpectrum();
    wide.channelCount = 16384;
    wide.firstChannel = 0;
    wide.counts.assign(16384, 0);
    // The multiplication spreads the counts over the 32-bit range; the cast keeps the low 32 bits.
    // For each third channel bit 24 is set as well, so those counts are at least 16777216. A
    // reader that went through a float, which has 24 bits of precision, would lose their low
    // digits.
    for (std::size_t i = 0; i < wide.counts.size(); ++i)
        wide.counts[i] = static_cast<std::uint32_t>((i * 2654435761u) | (i % 3 == 0 ? 1u << 24 : 0));
    wide.startMs = 1230767998123;  // milliseconds kept
    samples.push_back({"16384 channels, counts above 2^24", wide});
    // A document with nothing known about the instrument. Device type 0 and channel count 0 have
    // to come back as 0 and not be filled in from the window, which still begins at channel 100.
    SpectrumDocument foreign = SampleSpectrum();
    foreign.deviceType = 0;
    foreign.channelCount = 0;
    foreign.serialNumber.reset();
    foreign.startMs.reset();
    foreign.remarks.clear();
    foreign.liveMs = foreign.realMs = 0;
    foreign.timesKnown = false;
    samples.push_back({"from elsewhere, window, times not known", foreign});
    return samples;
}

// Compares what a document holds besides its counts. It returns nothing because a fatal assertion
// needs a void function, and such a failure ends this helper but not the calling test.
void ExpectSameMetadata(const SpectrumDocument& read, const SpectrumDocument& written,
                        const std::string& what) {
    EXPECT_EQ(read.firstChannel, written.firstChannel) << what;
    EXPECT_EQ(read.channelCount, written.channelCount) << what;
    EXPECT_EQ(read.liveMs, written.liveMs) << what;
    EXPECT_EQ(read.realMs, written.realMs) << what;
    EXPECT_EQ(read.timesKnown, written.timesKnown) << what;
    EXPECT_EQ(read.startMs, written.startMs) << what;
    EXPECT_EQ(read.deviceType, written.deviceType) << what;
    EXPECT_EQ(read.serialNumber, written.serialNumber) << what;
    EXPECT_EQ(read.description, written.description) << what;
    EXPECT_EQ(read.remarks, written.remarks) << what;
    // Must be fatal: the energies below are read through both calibrations, which is allowed only
    // when both are present.
    ASSERT_EQ(read.calibration.has_value(), written.calibration.has_value()) << what;
    if (written.calibration) {
        // Energies are compared, not coefficients, since a format may store the calibration
        // shifted to the window's first channel and bring it back with rounding. The three
        // channels cover both ends of the largest spectrum and the window's start.
        for (double channel : {0.0, 100.0, 16383.0}) {
            EXPECT_NEAR(read.calibration->EnergyAt(channel), written.calibration->EnergyAt(channel), 1e-6)
                << what << " at channel " << channel;
        }
    }
}

TEST(SpectrumFiles, EachFormatReadsBackWhatWasWritten) {
    for (const Sample& sample : Samples()) {
        std::ostringstream spe, csv;
        WriteSpe(sample.spectrum, spe);
        WriteCsv(sample.spectrum, csv);
        struct Format {
            const char* name;
            std::string text;
            // The readers share one signature, so a format is a pair of text and function, and
            // another format needs only one more row in the list.
            bool (*read)(std::istream&, SpectrumDocument*, std::string*);
            bool metadata;  // CSV holds the channels, counts and times only
        };
        std::vector<Format> formats = {{"SPE", spe.str(), ReadSpe, true}, {"CSV", csv.str(), ReadCsv, false}};
#ifdef QUOR_HAVE_PUGIXML
        std::ostringstream n42;
        std::string error;
        ASSERT_TRUE(WriteN42(sample.spectrum, n42, &error)) << error;
        formats.push_back({"N42", n42.str(), ReadN42, true});
#endif
        for (const Format& format : formats) {
            std::string what = std::string(format.name) + ", " + sample.name;
            std::istringstream in(format.text);
            SpectrumDocument read;
            std::string error;
            ASSERT_TRUE(format.read(in, &read, &error)) << what << ": " << error;
            EXPECT_EQ(read.counts, sample.spectrum.counts) << what;
            EXPECT_EQ(read.firstChannel, sample.spectrum.firstChannel) << what;
            EXPECT_EQ(read.liveMs, sample.spectrum.liveMs) << what;
            EXPECT_EQ(read.realMs, sample.spectrum.realMs) << what;
            EXPECT_EQ(read.timesKnown, sample.spectrum.timesKnown) << what;
            // Skipped for CSV, which does not carry the serial number, the remarks or the
            // calibration. The checks above apply to each format.
            if (format.metadata) ExpectSameMetadata(read, sample.spectrum, what);
        }
    }
}

TEST(SpectrumFiles, SpeOfType1CarriesNoSerialNumberAndNoInventedStart) {
    SpectrumDocument spectrum = Samples()[1].spectrum;
    std::ostringstream out;
    WriteSpe(spectrum, out);
    // Searches the whole text, so a serial number label without a number would be found in any
    // section.
    EXPECT_EQ(out.str().find("SN"), std::string::npos) << out.str().substr(0, 300);
    auto sections = ReadSpeSections(out.str());
    // Uses count because operator[] would itself create the section that is meant to be absent.
    EXPECT_EQ(sections.count("DATE_MEA"), 0u);
    EXPECT_EQ(sections["SPEC_REM"].back(), "start not known: the acquisition had stopped");
    EXPECT_EQ(sections.count("ENER_FIT"), 0u);
}

TEST(SpectrumFiles, SpeCalibrationInBothSections) {
    SpectrumDocument spectrum = Samples()[0].spectrum;
    std::ostringstream out;
    WriteSpe(spectrum, out);
    auto sections = ReadSpeSections(out.str());
    EXPECT_EQ(sections["ENER_FIT"], std::vector<std::string>({"-1.25 0.5 2e-06"}));
    // $MCA_CAL names the number of coefficients on its first line and the unit behind the values,
    // while $ENER_FIT holds the bare coefficients. Both must carry the same numbers.
    EXPECT_EQ(sections["MCA_CAL"], std::vector<std::string>({"3", "-1.25 0.5 2e-06 keV"}));
}

// An SPE file as other programs write it: CRLF lines, several counts a
// line, sections quorctl does not write, a linear $ENER_FIT and a $MCA_CAL
// that differs (which wins), the serial number in $DEVICE_ID only.
TEST(SpectrumFiles, ReadsSpeFilesOfOtherPrograms) {
    std::string text =
        "$SPEC_ID:\r\nCs-137 check source\r\n$SPEC_REM:\r\nDET# 1\r\n$DATE_MEA:\r\n03/15/2021 14:05:30\r\n"
        "$MEAS_TIM:\r\n  598  600\r\n$DATA:\r\n0 9\r\n  1  2  3  4  5\r\n  6  7  8  9  10\r\n"
        "$ROI:\r\n0\r\n$PRESETS:\r\nNone\r\n0\r\n0\r\n$ENER_FIT:\r\n0.5 2.0\r\n$MCA_CAL:\r\n3\r\n"
        "1.000000E+000 3.000000E+000 0.000000E+000 keV\r\n$DEVICE_ID:\r\nDSPEC SN# 123\r\n";
    std::istringstream in(text);
    SpectrumDocument read;
    std::string error;
    ASSERT_TRUE(ReadSpe(in, &read, &error)) << error;
    // The range line says 0 9, and the ten counts stand five to a line, so the reader must split
    // at blanks and not take a line for a channel.
    EXPECT_EQ(read.counts, std::vector<std::uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(read.liveMs, 598000);
    EXPECT_EQ(read.realMs, 600000);
    EXPECT_EQ(read.description, "Cs-137 check source");
    EXPECT_EQ(read.serialNumber, 123);
    EXPECT_EQ(read.remarks, std::vector<std::string>({"DET# 1"}));
    ASSERT_TRUE(read.startMs.has_value());
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 mean March 2021. With tm_isdst at
    // -1 mktime finds out itself whether daylight saving time applies, as the file does not say.
    local.tm_year = 121, local.tm_mon = 2, local.tm_mday = 15, local.tm_hour = 14, local.tm_min = 5;
    local.tm_sec = 30, local.tm_isdst = -1;
    EXPECT_EQ(*read.startMs, static_cast<std::int64_t>(std::mktime(&local)) * 1000);
    ASSERT_TRUE(read.calibration.has_value());
    // $MCA_CAL wins: 1 + 3 * 10 = 31, where $ENER_FIT would give 0.5 + 2 * 10 = 20.5.
    EXPECT_DOUBLE_EQ(read.calibration->EnergyAt(10), 31.0);
#ifdef QUOR_HAVE_PUGIXML
    // As N42 it claims no device type and no analyser's channels it has not.
    std::ostringstream n42;
    ASSERT_TRUE(WriteN42(read, n42, &error)) << error;
    XmlDocument doc = ReadXml(n42.str());
    EXPECT_EQ(doc.texts["RadInstrumentModelName"], std::vector<std::string>({"Multichannel analyser"}));
    for (const std::string& remark : doc.texts["Remark"])
        EXPECT_EQ(remark.find("first channel"), std::string::npos);
#endif
}

// Counts CSV as spreadsheets and other programs export them: one count a
// line with or without a header, a byte order mark, columns by name; the
// channels from 0 without a channel column, the times only when named.
TEST(SpectrumFiles, ReadsCountsCsvOfOtherPrograms) {
    struct Case {
        const char* text;
        int first;
        std::int64_t liveMs;  // -1: not known
    };
    // The rows hold the counts 5, 6 and 7 in different dress. An energy column must not be taken
    // for channel numbers, 6.0 is accepted as the whole number 6, and a missing line end after the
    // last count does no harm.
    const Case cases[] = {
        {"5\n6\n7\n", 0, -1},
        {"counts\n5\n6\n7", 0, -1},
        {"\xEF\xBB\xBF"
         "Counts\r\n5\r\n6.0\r\n7\r\n",
         0, -1},
        {"energy_keV,counts\n1.5,5\n3.0,6\n4.5,7\n", 0, -1},
        {"Channel,Counts\n3,5\n4,6\n5,7\n", 3, -1},
        {"channel,counts,live 1.5 s,real 2 s\n3,5\n4,6\n5,7\n", 3, 1500},
        {"channel,counts,live 1.5 s\n0,5\n1,6\n2,7\n", 0, -1},  // no real time: neither is known
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        SpectrumDocument read;
        std::string error;
        ASSERT_TRUE(ReadCsv(in, &read, &error)) << c.text << ": " << error;
        EXPECT_EQ(read.counts, std::vector<std::uint32_t>({5, 6, 7})) << c.text;
        EXPECT_EQ(read.firstChannel, c.first) << c.text;
        EXPECT_EQ(read.timesKnown, c.liveMs >= 0) << c.text;
        EXPECT_EQ(read.liveMs, std::max<std::int64_t>(c.liveMs, 0)) << c.text;
        // The one row with known times has a real time of 2 s, hence the fixed 2000. When only the
        // live time is named, both times stay 0 and are marked as not known.
        EXPECT_EQ(read.realMs, c.liveMs >= 0 ? 2000 : 0) << c.text;
    }
}

// An SPE file cut at any byte after its $DATA line: refused, or read with
// every count and the calibration exactly as written. The one cut that
// cannot be told from a file without a calibration is at the line end after
// the last count.
TEST(SpectrumFiles, SpeCutAfterItsDataIsRefusedOrReadWhole) {
    SpectrumDocument spectrum;
    spectrum.counts = {1, 22, 333, 4444};
    spectrum.calibration = EnergyCalibration{-2.5, 0.09, 1e-05};
    std::ostringstream out;
    WriteSpe(spectrum, out);
    const std::string whole = out.str();
    const std::size_t dataEnd = whole.find("$ENER_FIT");
    ASSERT_NE(dataEnd, std::string::npos) << whole;
    // "$DATA:" and its line end are 7 characters, so the first cut leaves the section empty. From
    // there the file grows by one byte at a time and stops one byte short of the whole.
    for (std::size_t size = whole.find("$DATA:") + 7; size < whole.size(); ++size) {
        std::istringstream in(whole.substr(0, size));
        SpectrumDocument read;
        std::string error;
        // Shows the last 12 characters before the cut, with line ends turned into bars so that the
        // message stays on one line.
        std::string what = "cut after ..." + whole.substr(size - std::min<std::size_t>(size, 12), 12);
        std::replace(what.begin(), what.end(), '\n', '|');
        if (!ReadSpe(in, &read, &error)) {
            // Up to the end of the data a refusal may have any wording. Beyond it the counts are
            // complete, so the message has to say that the file is cut short.
            if (size > dataEnd) {
                EXPECT_NE(error.find("cut short"), std::string::npos) << what << ": " << error;
            }
            continue;
        }
        // A cut inside the last count could leave 444 of 4444, which is a valid number too. The
        // reader must therefore refuse a last count without its line end and succeed from dataEnd
        // on at the earliest.
        EXPECT_GE(size, dataEnd) << what;
        EXPECT_EQ(read.counts, spectrum.counts) << what;
        if (size == dataEnd) {
            EXPECT_FALSE(read.calibration) << what;
            continue;
        }
        ASSERT_TRUE(read.calibration) << what;
        // Exact equality is intended. A cut inside 1e-05 can leave 1e-0, which is read as 1, so a
        // coefficient taken from an unfinished line would be far off without looking broken.
        EXPECT_EQ(read.calibration->a, -2.5) << what;
        EXPECT_EQ(read.calibration->b, 0.09) << what;
        EXPECT_EQ(read.calibration->c, 1e-05) << what;
    }
}

TEST(SpectrumFiles, ReadersRejectBrokenFiles) {
    struct Case {
        bool (*read)(std::istream&, SpectrumDocument*, std::string*);
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {ReadSpe, "$SPEC_ID:\nx\n", "no $DATA"},
        {ReadSpe, "$DATA:\n0 3\n1\n2\n3\n", "names 4 channels but holds 3"},
        {ReadSpe, "$DATA:\n0 1\n1\n4294967296\n", "not a count"},
        {ReadSpe, "$DATA:\n0 1\n1\n-2\n", "not a count"},
        {ReadCsv, "channel,counts\n0,1\n2,5\n", "does not follow channel 0"},
        {ReadCsv, "channel,counts\n", "no channels"},
        {ReadCsv, "channel,energy\n0,1\n", "no counts column"},
        {ReadCsv, "channel,counts\n0,x\n", "line 2"},
        {ReadCsv, "5\n6\nx\n", "line 3: not a count"},
#ifdef QUOR_HAVE_PUGIXML
        {ReadN42, "<RadInstrumentData><RadMeasurement>", "not XML"},
        {ReadN42, "<svg/>", "not an N42 document"},
        {ReadN42, "<RadInstrumentData/>", "no RadMeasurement with a Spectrum"},
#endif
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        SpectrumDocument read;
        std::string error;
        EXPECT_FALSE(c.read(in, &read, &error)) << c.text;
        // Only a part of the message is compared, enough to show that the reader refused the file
        // for the expected reason and not for another.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// The hostile files of the fuzz corpus through the readers, as quorctl
// meets them (by extension): refused with words, or read within bounds, and
// then written to every format and read back without any text turning into
// a section, a remark of quorctl's or a calibration. (The corpus replay runs
// every one through every reader and writer as well.)
TEST(SpectrumFiles, HostileFilesAreRefusedOrReadSafely) {
    using Check = std::function<void(const SpectrumDocument&)>;
    // Builds the check for a first channel and a number of counts. The inner lambda copies both,
    // as it is called after this one has returned and its parameters are gone.
    auto channels = [](int first, std::size_t count) {
        return [=](const SpectrumDocument& d) {
            EXPECT_EQ(d.firstChannel, first);
            EXPECT_EQ(d.counts.size(), count);
        };
    };
    auto noStart = [](const SpectrumDocument& d) { EXPECT_FALSE(d.startMs.has_value()); };
    struct Case {
        const char* file;
        const char* error;  // "" when it is read
        // Left empty for files that must be refused. A row whose error is "" needs a check,
        // because it is called once the file has been read, and calling an empty std::function
        // throws.
        Check check;
    };
    const Case cases[] = {
        {"n42-counted-zeroes-16-gib.n42", "more than 16384", {}},
        {"n42-counted-zeroes-300-million.n42", "more than 16384", {}},
        {"n42-counted-zeroes-fraction.n42", "whole number", {}},
        {"n42-first-channel-int-min.n42", "", channels(0, 3)},
        {"n42-first-channel-int-max.n42", "", channels(0, 3)},
        {"n42-first-channel-past-the-end.n42", "past channel 16383", {}},
        {"n42-remark-injects-spe-sections.n42", "",
         [](const SpectrumDocument& d) {
             // The line ends inside the remark have become blanks, so written to an SPE file it
             // stays one line and its $ names cannot begin a section.
             EXPECT_EQ(d.remarks, std::vector<std::string>{"fine $MCA_CAL: 3 500 7 0 keV $DATA: 0 0 1"});
         }},
        {"n42-remark-looks-like-ours.n42", "",
         [](const SpectrumDocument& d) {
             EXPECT_EQ(d.remarks.size(), 4u);
             EXPECT_EQ(d.deviceType, 2);
         }},
        {"n42-control-characters.n42", "",
         [](const SpectrumDocument& d) {
             EXPECT_EQ(d.description, "bell tab new line");
             EXPECT_EQ(d.remarks, std::vector<std::string>{"nul-free   but   escape"});
         }},
        {"n42-not-utf8.n42", "",
         [](const SpectrumDocument& d) { EXPECT_EQ(d.description, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"); }},
        {"n42-live-infinite.n42", "not a duration", {}},
        {"n42-live-nan.n42", "not a duration", {}},
        {"n42-real-1e300.n42", "not a duration", {}},
        {"n42-real-beyond-a-century.n42", "not a duration", {}},
        {"n42-start-negative-fields.n42", "", noStart},
        {"n42-start-signed-year.n42", "", noStart},
        {"n42-valid.n42", "", channels(0, 8)},
        {"spe-date-year-int-max.spe", "", noStart},
        {"spe-date-out-of-range.spe", "", noStart},
        {"spe-times-nan.spe", "$MEAS_TIM", {}},
        {"spe-times-inf.spe", "$MEAS_TIM", {}},
        {"spe-times-1e300.spe", "$MEAS_TIM", {}},
        {"spe-times-negative.spe", "$MEAS_TIM", {}},
        {"spe-first-channel-int-max.spe", "$DATA does not begin", {}},
        {"spe-more-channels-than-16384.spe", "$DATA does not begin", {}},
        {"spe-mca-cal-count-huge.spe", "", [](const SpectrumDocument& d) { EXPECT_FALSE(d.calibration); }},
        {"spe-instrument-remark-hostile.spe", "",
         [](const SpectrumDocument& d) {
             EXPECT_EQ(d.deviceType, 2);
             EXPECT_EQ(d.channelCount, 256);
             EXPECT_EQ(d.remarks.size(), 2u);
         }},
        {"spe-serial-huge.spe", "", [](const SpectrumDocument& d) { EXPECT_FALSE(d.serialNumber); }},
        {"spe-marked-text.spe", "",
         [](const SpectrumDocument& d) {
             // These remarks look like a section name and like text with a leading mark. They must
             // be restored as plain remarks, without leading to a calibration.
             EXPECT_EQ(d.remarks, (std::vector<std::string>{"$MCA_CAL:", "'twice"}));
             EXPECT_FALSE(d.calibration);
         }},
        {"spe-valid-calibrated.spe", "", [](const SpectrumDocument& d) { EXPECT_TRUE(d.calibration); }},
        {"spe-cut-inside-ener-fit.spe", "cut short inside $ENER_FIT", {}},
        {"spe-mca-cal-fewer-coefficients.spe", "",
         [](const SpectrumDocument& d) {
             ASSERT_TRUE(d.calibration);
             EXPECT_EQ(d.calibration->c, 0.0001);
         }},
        {"csv-cut-at-a-line.csv", "names channels 0 to 1023 but the file holds 0 to 452", {}},
        {"csv-last-line-unfinished.csv", "its last line unfinished", {}},
        {"csv-range-beyond-16384.csv", "not a range of channels", {}},
        {"csv-old-without-range.csv", "", channels(0, 3)},
        {"csv-channel-huge.csv", "channel out of range", {}},
        {"csv-channel-past-the-end.csv", "does not follow", {}},
        {"csv-valid-calibrated.csv", "", channels(10, 3)},
        {"csv-one-count-a-line.csv", "", channels(0, 3)},
        {"csv-counts-only-with-bom.csv", "", channels(0, 3)},
        {"csv-times-out-of-range.csv", "",
         [](const SpectrumDocument& d) {
             EXPECT_EQ(d.counts.size(), 3u);
             EXPECT_FALSE(d.timesKnown);
         }},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(QUOR_SPECTRUM_CORPUS) + "/" + c.file;
        // Without N42 support the .n42 rows cannot be read at all, so they are passed over instead
        // of failing.
        if (FormatForPath(path) == FileFormat::kN42 && !N42Supported()) continue;
        SpectrumDocument read;
        std::string error;
        bool ok = ReadSpectrumFile(path, &read, &error);
        EXPECT_EQ(ok, *c.error == '\0') << c.file << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.file << ": " << error;
            continue;
        }
        c.check(read);
        // Each document that was read is written again and read back, which shows whether its
        // texts survive the writers. The copies replace one another from file to file.
        for (const char* extension : {".spe", ".n42", ".csv"}) {
            std::string copy = TempPath(std::string("copy") + extension);
            if (std::string(extension) == ".n42" && !N42Supported()) continue;
            ASSERT_TRUE(WriteSpectrumFile(read, copy, &error)) << error;
            SpectrumDocument back;
            ASSERT_TRUE(ReadSpectrumFile(copy, &back, &error)) << c.file << extension << ": " << error;
            EXPECT_EQ(back.counts, read.counts) << c.file << extension;
            // CSV keeps counts, channels and times, so the remaining comparisons would fail for it
            // by design.
            if (std::string(extension) == ".csv") continue;
            EXPECT_EQ(back.remarks, read.remarks) << c.file << extension;
            EXPECT_EQ(back.calibration.has_value(), read.calibration.has_value()) << c.file << extension;
            EXPECT_EQ(back.startMs, read.startMs) << c.file << extension;
            EXPECT_EQ(back.deviceType, read.deviceType) << c.file << extension;
        }
    }
}

// Calibrations the command line takes, however extreme: a region finds its
// channels or is refused, and the plot ends with numbers only.
TEST(SpectrumFiles, ExtremeCalibrationsNeitherCrashNorHang) {
    SpectrumDocument spectrum;
    spectrum.counts.assign(1024, 5);
    // Each of these is finite and rises with the channel, so the parser must accept it. The later
    // steps have to cope with energies near the limit of a double, about 1.8e308, and with slopes
    // too small to move them.
    for (const char* text : {"0,1,0.5", "0,1,1", "1e20,1", "1e308,1", "0,1e-300", "-1e308,1e300"}) {
        EnergyCalibration calibration;
        std::string error;
        ASSERT_TRUE(ParseCalibration(text, &calibration, &error)) << text << ": " << error;
        spectrum.calibration = calibration;
        std::vector<RoiRange> ranges;
        ASSERT_TRUE(ParseRoiRanges("1e308-1.7e308keV,0-1e308keV", &ranges, &error));
        for (const RoiRange& range : ranges) {
            int first = 0, last = 0;
            // Either answer is allowed. When channels are found they must lie within the 1024 of
            // the spectrum, 0 to 1023, however large the energies were.
            if (RoiChannels(spectrum, range, &first, &last, &error)) {
                EXPECT_GE(first, 0) << text;
                EXPECT_LE(last, 1023) << text;
            }
        }
        std::ostringstream svg;
        WriteSvg(spectrum, svg);
        EXPECT_TRUE(ReadXml(svg.str()).wellFormed) << text;
        // An overflow in the scaling of the axes would be printed as one of these two words in
        // place of a coordinate or a label.
        EXPECT_EQ(svg.str().find("nan"), std::string::npos) << text;
        EXPECT_EQ(svg.str().find("inf"), std::string::npos) << text;
    }
}

#ifdef QUOR_HAVE_PUGIXML
// Readers number the data from 0: the calibration carries the window's
// first channel, as channel numbers when there is no energy calibration.
TEST(SpectrumFiles, N42CalibrationCountsFromTheWindowsFirstChannel) {
    struct Case {
        std::optional<EnergyCalibration> calibration;
        const char* coefficients;
    };
    for (const Case& c :
         {Case{std::nullopt, "100 1 0"}, Case{EnergyCalibration{1, 2, 0.5}, "5201 102 0.5"}}) {
        SpectrumDocument spectrum = SampleSpectrum();
        spectrum.calibration = c.calibration;
        std::ostringstream out;
        std::string error;
        ASSERT_TRUE(WriteN42(spectrum, out, &error));
        XmlDocument doc = ReadXml(out.str());
        ASSERT_TRUE(doc.wellFormed) << doc.error;
        EXPECT_EQ(doc.texts["CoefficientValues"].at(0), c.coefficients);
        // The spectrum refers to its calibration by id, so the two attributes must agree for a
        // reader to find the coefficients.
        EXPECT_EQ(doc.attributes["Spectrum"]["energyCalibrationReference"],
                  doc.attributes["EnergyCalibration"]["id"]);
    }
}

TEST(SpectrumFiles, N42OfType1HasNoIdentifierAndAnUnknownStartReadsBackAsNone) {
    SpectrumDocument spectrum = Samples()[1].spectrum;
    std::ostringstream out;
    std::string error;
    ASSERT_TRUE(WriteN42(spectrum, out, &error));
    XmlDocument doc = ReadXml(out.str());
    EXPECT_EQ(doc.texts.count("RadInstrumentIdentifier"), 0u);
    // rfind with position 0 looks only at the beginning, so this checks that the name starts with
    // quorctl and is followed by something.
    EXPECT_EQ(doc.texts["RadInstrumentDataCreatorName"].at(0).rfind("quorctl ", 0), 0u);
    // 36 characters are the text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(doc.attributes["RadInstrumentData"]["n42DocUUID"].size(), 36u);
    EXPECT_NE(doc.texts["Remark"].end(), std::find(doc.texts["Remark"].begin(), doc.texts["Remark"].end(),
                                                   "start not known: the acquisition had stopped"));
}

TEST(SpectrumFiles, N42FromElsewhereWithPrefixAndCountedZeroes) {
    std::string text =
        "<n42:RadInstrumentData xmlns:n42=\"http://physics.nist.gov/N42/2011/N42\">"
        "<n42:RadInstrumentInformation id=\"i\"><n42:RadInstrumentIdentifier>77</n42:RadInstrumentIdentifier>"
        "</n42:RadInstrumentInformation>"
        "<n42:EnergyCalibration id=\"c\"><n42:CoefficientValues>10 "
        "2</n42:CoefficientValues></n42:EnergyCalibration>"
        "<n42:RadMeasurement id=\"m\"><n42:StartDateTime>2020-01-02T03:04:05+01:00</n42:StartDateTime>"
        "<n42:RealTimeDuration>PT1M0.5S</n42:RealTimeDuration>"
        "<n42:Spectrum id=\"s\" "
        "energyCalibrationReference=\"c\"><n42:LiveTimeDuration>PT59S</n42:LiveTimeDuration>"
        "<n42:ChannelData compressionCode=\"CountedZeroes\">22 5 0 2 1 0 3 4</n42:ChannelData>"
        "</n42:Spectrum></n42:RadMeasurement></n42:RadInstrumentData>";
    std::istringstream in(text);
    SpectrumDocument read;
    std::string error;
    ASSERT_TRUE(ReadN42(in, &read, &error)) << error;
    // In CountedZeroes a 0 is followed by the number of zeros it stands for: "0 2" gives two and
    // "0 3" three, so the eight numbers in the file become nine channels.
    EXPECT_EQ(read.counts, std::vector<std::uint32_t>({22, 5, 0, 0, 1, 0, 0, 0, 4}));
    EXPECT_EQ(read.serialNumber, 77);
    // PT1M0.5S is 60 s and 0.5 s, so the minutes must be added and the fraction kept.
    EXPECT_EQ(read.realMs, 60500);
    EXPECT_EQ(read.liveMs, 59000);
    EXPECT_EQ(read.startMs, 1577934245000 - 3600000);  // 03:04:05 at UTC+1
    ASSERT_TRUE(read.calibration.has_value());
    // The calibration has two coefficients only, so the quadratic one counts as 0: 10 + 2 * 3 =
    // 16.
    EXPECT_DOUBLE_EQ(read.calibration->EnergyAt(3), 16.0);
}
#endif

TEST(SpectrumFiles, IsoTimesToTheMillisecond) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // The time -1 ms must round down to the second before 1970 and show .999, where division
    // toward zero would give the wrong second. 2000 is a leap year although it is divisible by
    // 100.
    for (Case c : {Case{"1970-01-01T00:00:00.000Z", 0}, Case{"2008-12-31T23:59:58.123Z", 1230767998123},
                   Case{"1969-12-31T23:59:59.999Z", -1}, Case{"2000-02-29T12:00:00.500Z", 951825600500}}) {
        EXPECT_EQ(IsoTimeUtc(c.ms), c.text);
        std::int64_t parsed = 0;
        EXPECT_TRUE(ParseIsoTime(c.text, &parsed)) << c.text;
        EXPECT_EQ(parsed, c.ms) << c.text;
    }
    std::int64_t parsed = 0;
    EXPECT_TRUE(ParseIsoTime("2008-12-31T23:59:58-02:30", &parsed));
    // An offset of -02:30 means the local time is behind UTC, so the 150 minutes are added to get
    // UTC.
    EXPECT_EQ(parsed, 1230767998000 + 150 * 60000);
    for (const char* bad : {"2008-13-01T00:00:00Z", "2008-02-30T00:00:00Z", "2008-12-31 23:59:58",
                            "yesterday", "2008-12-31T23:59:58 UTC"}) {
        EXPECT_FALSE(ParseIsoTime(bad, &parsed)) << bad;
    }
}

// ---- energy calibration -----------------------------------------------------

TEST(Calibration, ParsesRisingCalibrationsOnly) {
    struct Case {
        const char* text;
        bool good;
    };
    // The energy has to rise over the whole range of channels, not just at the start: 0,1,-1e-4
    // has the slope 1 - 0.0002 * channel, which reaches 0 at channel 5000. Two or three
    // coefficients are needed, and they must be finite.
    for (Case c : {Case{"0,1", true}, Case{"-3.5,0.25,1e-6", true}, Case{"1,2,3", true}, Case{"0,0", false},
                   Case{"0,-1", false}, Case{"0,1,-1e-4", false}, Case{"1", false}, Case{"1,2,3,4", false},
                   Case{"a,b", false}, Case{"1,,2", false}, Case{"1,inf", false}}) {
        EnergyCalibration calibration;
        std::string error;
        EXPECT_EQ(ParseCalibration(c.text, &calibration, &error), c.good) << c.text;
    }
    EnergyCalibration calibration;
    std::string error;
    ASSERT_TRUE(ParseCalibration("-3.5,0.25,1e-6", &calibration, &error));
    EnergyCalibration again;
    ASSERT_TRUE(ParseCalibration(FormatCalibration(calibration), &again, &error));
    // The text form must keep enough digits to give the same energy again, here -3.5 + 1000 + 16 =
    // 1012.5 keV.
    EXPECT_DOUBLE_EQ(again.EnergyAt(4000), calibration.EnergyAt(4000));
}

TEST(Calibration, FitMapsThePeaksBackAndInverts) {
    struct Case {
        std::vector<CalibrationPoint> points;
        bool quadratic;
        EnergyCalibration expected;
    };
    // The expected coefficients follow from the points. In the first row the slope is (1332.492 -
    // 661.657) / 1000 = 0.670835 and the offset 661.657 - 670.835 = -9.178. In the third, 5 + 1000
    // + 0.0005 * 1000^2 = 1505.
    const Case cases[] = {
        {{{1000, 661.657}, {2000, 1332.492}}, false, {-9.178, 0.670835, 0}},
        {{{100, 60}, {500, 260}, {900, 460}}, false, {10, 0.5, 0}},
        {{{0, 5}, {1000, 1505}, {2000, 4005}}, true, {5, 1, 0.0005}},
        // Peaks low in the spectrum, and close together, fix a parabola as well.
        {{{10, 15.05}, {20, 25.2}, {30, 35.45}}, true, {5, 1, 0.0005}},
        {{{8000, 40005}, {8001, 40014.0005}, {8003, 40032.0045}}, true, {5, 1, 0.0005}},
    };
    for (const Case& c : cases) {
        EnergyCalibration fitted;
        std::string error;
        ASSERT_TRUE(FitCalibration(c.points, c.quadratic, &fitted, &error)) << error;
        for (const CalibrationPoint& point : c.points) {
            EXPECT_NEAR(fitted.EnergyAt(point.channel), point.keV, 1e-6);
            double channel = 0;
            // ChannelAt must undo EnergyAt, which matters because keV regions are turned into
            // channels through it.
            ASSERT_TRUE(fitted.ChannelAt(point.keV, &channel));
            EXPECT_NEAR(channel, point.channel, 1e-6);
        }
        EXPECT_NEAR(fitted.a, c.expected.a, 1e-3);
        EXPECT_NEAR(fitted.b, c.expected.b, 1e-6);
        EXPECT_NEAR(fitted.c, c.expected.c, 1e-9);
        // Moved to a window: the same energy for the same channel.
        EXPECT_NEAR(fitted.Shifted(300).EnergyAt(50), fitted.EnergyAt(350), 1e-6);
    }
    EnergyCalibration fitted;
    std::string error;
    EXPECT_FALSE(FitCalibration({{100, 60}}, false, &fitted, &error));
    EXPECT_FALSE(FitCalibration({{100, 60}, {200, 100}}, true, &fitted, &error));
    // Three points are not enough for a parabola when two share a channel, so the number of
    // different channels counts, not the number of points.
    EXPECT_FALSE(FitCalibration({{100, 60}, {200, 100}, {200, 101}}, true, &fitted, &error));
    EXPECT_NE(error.find("three different channels"), std::string::npos) << error;
    EXPECT_FALSE(FitCalibration({{100, 60}, {100, 100}}, false, &fitted, &error));
    EXPECT_NE(error.find("different channels"), std::string::npos) << error;
    // The two points do fix a line, but it falls from 600 to 100 keV, and a calibration that does
    // not rise is refused here as it is on the command line.
    EXPECT_FALSE(FitCalibration({{100, 600}, {200, 100}}, false, &fitted, &error));
    EXPECT_NE(error.find("does not rise"), std::string::npos) << error;
}

TEST(Calibration, SavedPerSerialNumber) {
    ConfigFolderForTest config;
    EXPECT_EQ(ConfigFolder(), config.folder);
    std::optional<EnergyCalibration> loaded;
    std::string error, path;
    // A serial number without a saved calibration is not an error: the call succeeds and leaves
    // loaded empty.
    ASSERT_TRUE(LoadSavedCalibration(4711, &loaded, &error));
    EXPECT_FALSE(loaded.has_value());
    ASSERT_TRUE(SaveCalibration(4711, {1.5, 0.75, 1e-7}, &path, &error)) << error;
    ASSERT_TRUE(LoadSavedCalibration(4711, &loaded, &error)) << error;
    ASSERT_TRUE(loaded.has_value());
    EXPECT_DOUBLE_EQ(loaded->EnergyAt(1000), 1.5 + 750 + 0.1);
    // loaded still holds the calibration of 4711 from above, so the call must clear it, or one
    // analyser would be given another's calibration.
    ASSERT_TRUE(LoadSavedCalibration(4712, &loaded, &error));
    EXPECT_FALSE(loaded.has_value());
    { std::ofstream(path) << "garbage\n"; }
    // The braces above close the stream first, so the text is in the file. A damaged file counts
    // as an error that names the file, unlike a missing one.
    EXPECT_FALSE(LoadSavedCalibration(4711, &loaded, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

// ---- regions of interest ------------------------------------------------------

TEST(Roi, ParsesChannelAndEnergyRanges) {
    std::vector<RoiRange> ranges;
    std::string error;
    ASSERT_TRUE(ParseRoiRanges("100-200,600.5-720keV", &ranges, &error)) << error;
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_FALSE(ranges[0].keV);
    EXPECT_EQ(ranges[0].from, 100);
    EXPECT_TRUE(ranges[1].keV);
    EXPECT_EQ(ranges[1].to, 720);
    // Refused are an empty list, a single number, a falling range, an empty entry after the last
    // comma, letters, a negative start and an unknown unit.
    for (const char* bad : {"", "100", "200-100", "1-2,", "a-b", "-5-10", "1-2MeV"}) {
        EXPECT_FALSE(ParseRoiRanges(bad, &ranges, &error)) << bad;
    }
}

TEST(Roi, NetCountsWithUncertaintiesOverAStraightBackground) {
    SpectrumDocument spectrum;
    spectrum.firstChannel = 10;
    spectrum.counts = {10, 20, 50, 20, 10};
    spectrum.liveMs = 2000;
    // The region is given in channel numbers, not positions: 10 to 14 are the five counts because
    // the window begins at channel 10.
    RoiResult roi = ComputeRoi(spectrum, 10, 14);
    EXPECT_DOUBLE_EQ(roi.gross, 110);
    // inner 90, background 5 * (10 + 10) / 2 = 50; variance 90 + (1 - 5/2)^2 * 20.
    EXPECT_DOUBLE_EQ(roi.net, 60);
    // The two edge counts enter the gross sum with weight 1 and the background with 5/2, so their
    // variance is weighted with (1 - 5/2)^2 = 2.25: 90 + 2.25 * 20 = 135.
    EXPECT_DOUBLE_EQ(roi.netSigma, std::sqrt(135.0));
    // The live time is 2000 ms, so the 60 net counts and their uncertainty are divided by 2 s.
    EXPECT_DOUBLE_EQ(roi.netRate, 30);
    EXPECT_DOUBLE_EQ(roi.netRateSigma, std::sqrt(135.0) / 2);
    EXPECT_DOUBLE_EQ(roi.centroid, 12);
    RoiResult one = ComputeRoi(spectrum, 12, 12);
    EXPECT_EQ(one.gross, 50);
    // In a region of one channel that channel is both edges, so the background 1 * (50 + 50) / 2
    // takes away the whole gross count.
    EXPECT_EQ(one.net, 0);
}

// A Gaussian peak of known area on a sloping background: the net counts
// are the area, within their own uncertainty.
TEST(Roi, SyntheticPeakOfKnownArea) {
    SpectrumDocument spectrum;
    spectrum.counts.resize(1024);
    const double area = 50000, centre = 400.3, sigma = 6;
    for (std::size_t i = 0; i < spectrum.counts.size(); ++i) {
        double x = static_cast<double>(i);
        double peak = area / (sigma * std::sqrt(2 * std::numbers::pi)) *
                      std::exp(-0.5 * std::pow((x - centre) / sigma, 2));
        // The background falls from 166 at channel 340 to 154 at channel 460. It is a straight
        // line, so the line between the region's edges removes it, apart from rounding to whole
        // counts.
        spectrum.counts[i] = static_cast<std::uint32_t>(std::lround(200 - 0.1 * x + peak));
    }
    spectrum.liveMs = 100000;
    spectrum.calibration = EnergyCalibration{0, 2, 0};
    std::vector<RoiRange> ranges;
    std::string error;
    // At 2 keV per channel 680 to 920 keV are channels 340 to 460, so both ranges must find the
    // same region. It reaches 10 sigma to either side of the peak and leaves its edges free of it.
    ASSERT_TRUE(ParseRoiRanges("340-460,680-920keV", &ranges, &error));
    for (const RoiRange& range : ranges) {
        int first = 0, last = 0;
        ASSERT_TRUE(RoiChannels(spectrum, range, &first, &last, &error)) << error;
        EXPECT_EQ(first, 340);
        EXPECT_EQ(last, 460);
        RoiResult roi = ComputeRoi(spectrum, first, last);
        EXPECT_NEAR(roi.net, area, 0.01 * area);
        EXPECT_LT(std::fabs(roi.net - area), roi.netSigma);
        EXPECT_NEAR(roi.centroid, centre, 0.05);
        EXPECT_NEAR(roi.netRate, area / 100, 0.01 * area / 100);
    }
    int first = 0, last = 0;
    spectrum.calibration.reset();
    EXPECT_FALSE(RoiChannels(spectrum, ranges[1], &first, &last, &error));
    EXPECT_NE(error.find("needs an energy calibration"), std::string::npos);
    // A region that lies wholly beyond the last channel is refused, while one that begins inside
    // is cut off at the last channel, 1023.
    EXPECT_FALSE(RoiChannels(spectrum, {2000, 3000, false}, &first, &last, &error));
    ASSERT_TRUE(RoiChannels(spectrum, {1000, 3000, false}, &first, &last, &error));
    EXPECT_EQ(last, 1023);
}

// ---- the acquisition's start -------------------------------------------------

TEST(StartTime, FromWhatIsKnownAtTheRead) {
    // The start in ms and the real time the acquisition had reached when that start was recorded.
    // The real time serves to notice later that the analyser was cleared.
    const RecordedStart recorded{1000000, 5000};
    struct Case {
        std::optional<RecordedStart> recorded;
        bool acquiring;
        std::int64_t realMs;
        std::optional<std::int64_t> start;
        const char* remark;
    };
    // A real time below the recorded 5000 means the data were cleared since, so the recorded start
    // no longer holds. While the analyser is acquiring, the start is then the current time less
    // the real time, 2000000 - 1200; once stopped it stays unknown. The true in the last rows
    // changes only the remark, to say that the start was worked out from the real time.
    const Case cases[] = {
        {recorded, false, 5000, 1000000, "recorded by quorctl"},
        {recorded, true, 9000, 1000000, "recorded by quorctl"},    // resumed since: the same start
        {recorded, false, 1200, std::nullopt, "start not known"},  // cleared since
        {recorded, true, 1200, 2000000 - 1200, "real time of the running"},
        {std::nullopt, true, 7000, 2000000 - 7000, "real time of the running"},
        {std::nullopt, false, 7000, std::nullopt, "start not known"},
        {RecordedStart{1000000, 5000, true}, false, 5000, 1000000, "real time of the acquisition while it ran"},
        {RecordedStart{1000000, 5000, true}, false, 1200, std::nullopt, "start not known"},
    };
    for (const Case& c : cases) {
        StartTime start = DetermineStart({c.recorded, c.acquiring, c.realMs, 2000000});
        EXPECT_EQ(start.startMs, c.start) << c.remark << " " << c.realMs;
        EXPECT_NE(start.remark.find(c.remark), std::string::npos) << start.remark;
    }
}

TEST(ErrorWords, EveryCodeOfTheHeadersHasItsNameAndAMessage) {
    struct Code {
        int code;
        const char* name;
    };
// Takes the value and the spelling from the same word, so a row cannot pair a code with another
// code's name.
#define CODE(name) \
    Code { name, #name }
    // Written out by hand, so a code added to the header is tested only after it is added here
    // too.
    const Code codes[] = {
        CODE(ERR_UNKNOWN_REQUEST),   CODE(ERR_NULL_POINTER),       CODE(ERR_GROUP_RANGE),
        CODE(ERR_BAUD_RANGE),        CODE(ERR_GAIN_RANGE),         CODE(ERR_ACQ_TIME_RANGE),
        CODE(ERR_THREAD_START),      CODE(ERR_NOT_CONNECTED),      CODE(ERR_PORT_RANGE),
        CODE(ERR_NOT_SERIAL_PORT),   CODE(ERR_NO_HANDSHAKE_LINES), CODE(ERR_NOT_SUPPORTED),
        CODE(ERR_DEVICE_TYPE),       CODE(ERR_DATA_CHECKSUM),      CODE(ERR_STATUS_CHECKSUM),
        CODE(ERR_LINK_CLOSED),       CODE(ERR_READ_TIMEOUT),       CODE(ERR_NO_SUCH_REQUEST),
        CODE(ERR_TERMINATE_TIMEOUT), CODE(ERR_TIME_TEXT),          CODE(ERR_DATE_TEXT),
        CODE(ERR_THRESHOLD_RANGE),   CODE(ERR_CANCELLED),          CODE(ERR_EXCEPTION),
        CODE(ERR_PRIORITY),          CODE(ERR_CHANNEL_RANGE),      CODE(ERR_QUEUE_FULL),
        CODE(ERR_NO_RESOURCES),      CODE(ERR_NO_ANSWER),          CODE(ERR_SIM_OPTIONS)};
#undef CODE
    for (const Code& c : codes) {
        const ErrorInfo* info = FindError(c.code);
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_STREQ(info->name, c.name);
        // A message must be a description of some length, which catches an empty or placeholder
        // text.
        EXPECT_GT(std::strlen(info->message), 10u) << c.name;
    }
    EXPECT_EQ(DescribeResult(ERR_READ_TIMEOUT),
              "ERR_READ_TIMEOUT (-27): the analyser's reply did not arrive in time");
    // Positive results are the system's own error codes and get the system's text, while negative
    // ones belong to the library.
    EXPECT_EQ(DescribeResult(2), "system error 2: " + SystemErrorText(2));
    EXPECT_GT(SystemErrorText(2).size(), 5u);
    // A negative code without a row must still give readable words with its number. 0 has no row,
    // so FindError returns null for it, which callers have to check.
    EXPECT_EQ(DescribeResult(-14), "unknown library error -14");
    EXPECT_EQ(FindError(0), nullptr);
}

}  // namespace
}  // namespace quor::testing
