// The file writers, read back by small readers of their own, and the error
// table against the codes of the public header.
#include "tools/spectrum_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quorsim.h"
#include "tools/errors.h"
#include "tools/readers.h"

namespace quor::tools {
namespace {

Spectrum SampleSpectrum() {
    Spectrum spectrum;
    spectrum.counts = {0, 1, 7, 123456, 4294967295u, 2, 0, 9};
    spectrum.firstChannel = 100;
    spectrum.channelCount = 256;
    spectrum.liveSeconds = 12.5;
    spectrum.realSeconds = 13.25;
    spectrum.started = 1230767998;  // 31 December 2008, 23:59:58 UTC
    spectrum.deviceType = 2;
    spectrum.serialNumber = 4711;
    spectrum.description = "test <analyser> & co";
    return spectrum;
}

TEST(SpectrumFiles, SpeHoldsTimesChannelRangeAndOneCountALine) {
    Spectrum spectrum = SampleSpectrum();
    std::ostringstream out;
    WriteSpe(spectrum, out);
    auto sections = ReadSpeSections(out.str());
    ASSERT_EQ(sections["SPEC_ID"].size(), 1u);
    EXPECT_EQ(sections["SPEC_ID"][0], spectrum.description);
    ASSERT_EQ(sections["DATE_MEA"].size(), 1u);
    EXPECT_EQ(sections["DATE_MEA"][0].size(), 19u);  // mm/dd/yyyy hh:mm:ss
    EXPECT_EQ(sections["DATE_MEA"][0][2], '/');
    ASSERT_EQ(sections["MEAS_TIM"].size(), 1u);
    double live = 0, real = 0;
    std::istringstream(sections["MEAS_TIM"][0]) >> live >> real;
    EXPECT_DOUBLE_EQ(live, 12.5);
    EXPECT_DOUBLE_EQ(real, 13.25);
    const std::vector<std::string>& data = sections["DATA"];
    ASSERT_EQ(data.size(), spectrum.counts.size() + 1);
    EXPECT_EQ(data[0], "100 107");
    for (std::size_t i = 0; i < spectrum.counts.size(); ++i) {
        EXPECT_EQ(std::stoull(data[i + 1]), spectrum.counts[i]) << "channel " << 100 + i;
    }
}

TEST(SpectrumFiles, CsvHasHeaderThenChannelAndCount) {
    Spectrum spectrum = SampleSpectrum();
    std::ostringstream out;
    WriteCsv(spectrum, out);
    std::vector<std::string> lines = Lines(out.str());
    ASSERT_EQ(lines.size(), spectrum.counts.size() + 1);
    EXPECT_EQ(lines[0], "channel,counts");
    EXPECT_EQ(lines[4], "103,123456");
    EXPECT_EQ(lines[5], "104,4294967295");
}

TEST(SpectrumFiles, XmlReaderRejectsBrokenDocuments) {
    for (const char* broken : {"<a><b></a></b>", "<a>x & y</a>", "<a b=c/>", "<a/><b/>", "<a>", "text"}) {
        EXPECT_FALSE(ReadXml(broken).wellFormed) << broken;
    }
    EXPECT_TRUE(ReadXml("<a b=\"1\"><c/>x &amp; y</a>").wellFormed);
}

TEST(SpectrumFiles, N42HoldsTimesAndEveryChannel) {
    Spectrum spectrum = SampleSpectrum();
    std::ostringstream out;
    WriteN42(spectrum, out);
    XmlDocument doc = ReadXml(out.str());
    ASSERT_TRUE(doc.wellFormed) << doc.error;
    EXPECT_EQ(doc.root, "RadInstrumentData");
    EXPECT_EQ(doc.attributes["RadInstrumentData"]["xmlns"], "http://physics.nist.gov/N42/2011/N42");
    ASSERT_EQ(doc.texts["StartDateTime"].size(), 1u);
    EXPECT_EQ(doc.texts["StartDateTime"][0], "2008-12-31T23:59:58Z");
    EXPECT_EQ(doc.texts["RealTimeDuration"][0], "PT13.250S");
    EXPECT_EQ(doc.texts["LiveTimeDuration"][0], "PT12.500S");
    EXPECT_EQ(doc.attributes["ChannelData"]["compressionCode"], "None");
    std::istringstream channels(doc.texts["ChannelData"].at(0));
    std::vector<std::uint32_t> counts;
    for (unsigned long long count; channels >> count;) counts.push_back(static_cast<std::uint32_t>(count));
    EXPECT_EQ(counts, spectrum.counts);
    EXPECT_EQ(doc.texts["RadInstrumentDescription"][0], "test &lt;analyser&gt; &amp; co");
}

TEST(SpectrumFiles, SvgIsWellFormedWithTitleAndOnePointPerColumn) {
    struct Case {
        std::size_t channels;
        std::size_t points;
    };
    for (Case c : {Case{8, 8}, Case{16384, 796}, Case{1, 1}, Case{0, 0}}) {
        Spectrum spectrum = SampleSpectrum();
        spectrum.counts.assign(c.channels, 0);
        if (c.channels > 3) spectrum.counts[c.channels / 3] = 100000;  // one narrow peak
        std::ostringstream out;
        WriteSvg(spectrum, out);
        XmlDocument doc = ReadXml(out.str());
        ASSERT_TRUE(doc.wellFormed) << doc.error;
        EXPECT_EQ(doc.root, "svg");
        std::string points = doc.attributes["polyline"]["points"];
        std::size_t pairs = points.empty() ? 0 : std::count(points.begin(), points.end(), ' ') + 1;
        EXPECT_EQ(pairs, c.points) << c.channels << " channels";
        bool titled = false;
        for (const std::string& text : doc.texts["text"])
            titled |= text.find("live 12.500 s, real 13.250 s") != std::string::npos;
        EXPECT_TRUE(titled);
        if (c.channels > 3) {
            // The peak survives the columns: some point lies at the 1e5 grid line (5 decades: y = top).
            EXPECT_NE(points.find(",48.0"), std::string::npos) << points.substr(0, 200);
        }
    }
}

TEST(SpectrumFiles, FormatFollowsTheExtension) {
    struct Case {
        const char* path;
        FileFormat format;
    };
    for (Case c :
         {Case{"a.csv", FileFormat::kCsv}, Case{"dir.x/A.SPE", FileFormat::kSpe},
          Case{"b.n42", FileFormat::kN42}, Case{"b.xml", FileFormat::kN42}, Case{"c.Svg", FileFormat::kSvg},
          Case{"dir.svg/noext", FileFormat::kUnknown}, Case{"a.txt", FileFormat::kUnknown}}) {
        EXPECT_EQ(FormatForPath(c.path), c.format) << c.path;
    }
    std::string error;
    EXPECT_FALSE(WriteSpectrumFile(SampleSpectrum(), "spectrum.txt", &error));
    EXPECT_NE(error.find("unknown file type"), std::string::npos);
    EXPECT_FALSE(WriteSpectrumFile(SampleSpectrum(), "/nonexistent-dir/x.csv", &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ErrorWords, EveryCodeOfTheHeadersHasItsNameAndAMessage) {
    struct Code {
        int code;
        const char* name;
    };
#define CODE(name) \
    Code { name, #name }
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
        CODE(ERR_NO_RESOURCES),      CODE(ERR_SIM_OPTIONS)};
#undef CODE
    for (const Code& c : codes) {
        const ErrorInfo* info = FindError(c.code);
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_STREQ(info->name, c.name);
        EXPECT_GT(std::strlen(info->message), 10u) << c.name;
    }
    EXPECT_EQ(DescribeResult(ERR_READ_TIMEOUT),
              "ERR_READ_TIMEOUT (-27): the analyser's reply did not arrive in time");
    EXPECT_EQ(DescribeResult(2), "system error 2: " + SystemErrorText(2));
    EXPECT_GT(SystemErrorText(2).size(), 5u);
    EXPECT_EQ(DescribeResult(-14), "unknown library error -14");
    EXPECT_EQ(FindError(0), nullptr);
}

}  // namespace
}  // namespace quor::tools
