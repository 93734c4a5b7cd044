// What quorctl checks and shows without an analyser: values against the
// library's ranges and the calendar, output paths, the progress line at a
// terminal's width, and the status in words and JSON.
#include "tools/common/values.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/readers.h"
#include "tools/common/progress.h"
#include "tools/common/status_text.h"

namespace quor::testing {
using namespace tools;
namespace {

// Each row is parsed with the limits -100 and 65535, so "-5" passes because the lower limit is
// negative, and "65536" fails by one although it is well formed.
TEST(QuorctlValues, WholeNumbersAreDecimalOrHexNeverOctal) {
    struct Case {
        const char* text;
        bool good;
        long long value;
    };
    // A leading zero does not change the base: "0100" gives 100, where C's octal reading would
    // give 64. The refused rows cover one way to fail each: above the limit, empty, trailing
    // letter, prefix without digits, leading space, exponent, and a number too large for long
    // long.
    const Case cases[] = {{"0", true, 0},   {"0100", true, 100},    {"0x1234", true, 0x1234},
                          {"-5", true, -5}, {"65535", true, 65535}, {"65536", false, 0},
                          {"", false, 0},   {"12a", false, 0},      {"0x", false, 0},
                          {" 1", false, 0}, {"1e3", false, 0},      {"99999999999999999999", false, 0}};
    for (const Case& c : cases) {
        // No row expects -1, so a parser that reports success without storing a result is noticed.
        long long value = -1;
        EXPECT_EQ(ParseWholeNumber(c.text, -100, 65535, &value), c.good) << c.text;
        // The 0 in the refused rows is a filler; what the parser leaves in value after a refusal
        // is not tested.
        if (c.good) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Both checks answer with an empty string for good text and with a complaint otherwise; the
// wording of the complaint is left open here.
TEST(QuorctlValues, DatesMustExistAndTimesBeTimesOfDay) {
    // The years run from 1900 to 2099 inclusive. 2000 has a February 29 because it divides by 400.
    for (const char* date : {"02/29/2024", "12/31/1999", "01/01/1900", "12/31/2099", "02/29/2000"})
        EXPECT_EQ(CheckDateText(date), "") << date;
    // 1900 divides by 100 but not by 400, so its February 29 is refused. The last three rows fail
    // on form: missing leading zeros, wrong separators, a letter in the year.
    for (const char* date :
         {"02/30/2026", "02/29/1900", "02/29/2023", "04/31/2026", "00/10/2026", "13/01/2026", "01/00/2026",
          "01/01/2100", "01/01/1899", "1/1/2026", "01-01-2026", "01/01/20x6"})
        EXPECT_NE(CheckDateText(date), "") << date;
    for (const char* time : {"00:00:00", "23:59:59", "12:30:05"}) EXPECT_EQ(CheckTimeText(time), "") << time;
    // The first three are one past the highest hour, minute and second. The last one shows that
    // the whole string must match, down to a trailing space.
    for (const char* time : {"24:00:00", "12:60:00", "12:00:60", "1:00:00", "12-00-00", "12:00:00 "})
        EXPECT_NE(CheckTimeText(time), "") << time;
}

// 129 goes up to 256 and not to the nearer 128, 1000 goes up to 1024, and a value that is already
// a channel count stays as it is.
TEST(QuorctlValues, ChannelsForGainValueRoundAsTheLibraryDoes) {
    EXPECT_EQ(ChannelsForGainValue(129), 256);
    EXPECT_EQ(ChannelsForGainValue(256), 256);
    EXPECT_EQ(ChannelsForGainValue(1000), 1024);
    EXPECT_EQ(ChannelsForGainValue(16384), 16384);
}

// The result is 0 for a usable path, or the errno value that says why it is not.
TEST(QuorctlValues, OutputPathsAreCheckedWithoutWritingThem) {
    std::string fresh = TempPath("fresh.csv");
    // A file left by an earlier run would make the fopen below succeed, so it is removed first.
    std::remove(fresh.c_str());
    EXPECT_EQ(CheckOutputPath(fresh), 0);
    EXPECT_EQ(std::fopen(fresh.c_str(), "r"), nullptr) << "the check created the file";
    EXPECT_EQ(CheckOutputPath("/nonexistent-dir/x.csv"), ENOENT);
    EXPECT_EQ(CheckOutputPath("/tmp"), EISDIR);
    EXPECT_EQ(CheckOutputPath("/etc/hostname/x.csv"), ENOTDIR);
    EXPECT_EQ(CheckOutputPath("relative.csv"), 0);  // in the current folder
}

// Fields stand in display order, each with its long form, its short form and a rank. The highest
// rank is given up first: at 80 columns real (5) and dead (4) are gone, while live (0) stays at
// each width tested.
std::vector<ProgressField> AcquireLikeFields() {
    return {{"live 1234.567 s", "live 1234.6s", 0},
            {"real 1299.001 s", "real 1299.0s", 5},
            {"counts 123456789", "123.46M cts", 2},
            {"19876 c/s", "19.9k/s", 3},
            {"dead 5.0%", "d5%", 4},
            {"ETA 1:02:03", "1:02:03", 1}};
}

TEST(ProgressLine, FitsTheWidthAndKeepsTheMostImportantFields) {
    for (int width : {200, 120, 80, 60, 40, 30}) {
        std::string line = FitProgressLine(AcquireLikeFields(), 0.25, width);
        // One column stays free, so a width of 80 allows 79 characters; text that reaches the last
        // column can make a terminal wrap.
        EXPECT_LE(line.size(), static_cast<std::size_t>(width - 1)) << width << ": " << line;
        // This prefix is common to the long and the short form, so the check holds whichever was
        // chosen.
        EXPECT_NE(line.find("live 1234."), std::string::npos) << width << ": " << line;
        EXPECT_NE(line.find("25%"), std::string::npos) << width << ": " << line;
    }
    std::string wide = FitProgressLine(AcquireLikeFields(), 0.25, 200);
    EXPECT_NE(wide.find("real 1299.001 s"), std::string::npos) << wide;
    EXPECT_NE(wide.find("[#######"), std::string::npos) << wide;
    std::string eighty = FitProgressLine(AcquireLikeFields(), 0.25, 80);
    EXPECT_NE(eighty.find("live 1234.567 s  counts 123456789  19876 c/s  ETA 1:02:03  [###"),
              std::string::npos)
        << eighty;
    // Here the short forms are used and the bar gives way to the bare percentage: 12 + 2 + 7 + 2 +
    // 3 = 26 characters.
    std::string forty = FitProgressLine(AcquireLikeFields(), 0.25, 40);
    EXPECT_EQ(forty, "live 1234.6s  1:02:03  25%") << forty;  // the time left outlasts the rest
}

// Seconds are rounded before they are split, so 59.6 becomes 60 and carries into the minutes.
// Hours do not wrap at a day, and a negative duration shows dashes.
TEST(ProgressLine, ClockDurations) {
    EXPECT_EQ(ClockDuration(0), "0:00:00");
    EXPECT_EQ(ClockDuration(59.6), "0:01:00");
    EXPECT_EQ(ClockDuration(3723), "1:02:03");
    EXPECT_EQ(ClockDuration(100 * 3600), "100:00:00");
    EXPECT_EQ(ClockDuration(-1), "-:--:--");
}

TEST(StatusText, FieldsInWordsAndJsonWithNullsOnType1) {
    AnalyserStatus status;
    status.deviceType = 2;
    status.record.control = 0x08 | 0x10 | 0x40;  // live timer, acquiring, battery type 1
    status.record.threshold = 0x8064;            // absolute peak, threshold 100
    status.record.group = 0xFC03;                // bits 10-15 are not the group
    status.record.serialNumber = 4711;
    status.channels = 4096;
    status.liveMs = 1500;
    status.realMs = 2001;
    // 101 lies above any real percentage and is worded as no level reported; the 95 set further
    // down comes back as a number.
    status.batteryPercent = 101;
    status.clock = "12/31/2008 23:59:58";
    std::string text = FormatStatusText(status);
    // The line end in each string pins the end of the value too. Times have two decimals, so 2001
    // ms reads 2.00 s.
    for (const char* line :
         {"threshold          100\n", "peak mode          absolute peak\n", "timer              live\n",
          "acquisition        on, running: 1.50 s of the live timer so far\n", "memory group       3\n",
          "battery type       1\n", "battery condition  0\n", "battery            no level reported\n",
          "live time          1.50 s\n", "real time          2.00 s\n",
          "clock              12/31/2008 23:59:58\n", "serial number      4711\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    Json json = StatusJson(status);
    EXPECT_EQ(json["threshold"], 100);
    EXPECT_EQ(json["peak_mode"], "absolute");
    EXPECT_EQ(json["clock"], "2008-12-31T23:59:58");
    // The record keeps its serial number, threshold and group, so the nulls below come from the
    // device type and not from empty data.
    status.deviceType = 1;
    status.batteryPercent = 95;
    json = StatusJson(status);
    for (const char* field : {"serial_number", "threshold", "group", "clock"})
        EXPECT_TRUE(json[field].is_null()) << field << " in " << json.dump();
    EXPECT_EQ(json["battery_percent"], 95);
    text = FormatStatusText(status);
    // Labels are padded to 19 characters: "threshold" has 9, so 18 - 9 + 1 = 10 spaces follow it.
    for (const char* field : {"serial number", "threshold", "memory group", "clock"}) {
        EXPECT_NE(text.find(std::string(field) + std::string(18 - std::strlen(field) + 1, ' ') +
                            "not available on device type 1"),
                  std::string::npos)
            << field << " in\n" << text;
    }
    EXPECT_NE(text.find("battery type       1\n"), std::string::npos) << text;
    // A fresh timer reads 1 ms through the library's conversion: shown as 0.
    status.liveMs = 1;
    EXPECT_NE(FormatStatusText(status).find("live time          0.00 s\n"), std::string::npos);
}

}  // namespace
}  // namespace quor::testing
