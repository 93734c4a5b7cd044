// Clock texts: parsing into BCD bytes and the date-and-time text.
#include "commands/clock_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "quordll.h"

namespace quor {
namespace {

// Checks the clock text conversions without any device: two characters become one BCD byte under
// an upper limit, whole time and date texts become bytes, and eight stored clock bytes become
// text. The pair parser signals a refusal with 0xFF, the text parsers with an error code. The time
// parser must settle that the whole text is good before it writes an output, since its caller's
// bytes have to survive a refusal.
TEST(ParseBcdPair, DigitsLimitsAndNonDigits) {
    // The limit is itself BCD and inclusive, so bytes compare like the numbers they show: 0x23
    // passes under 0x23 and 0x24 does not. 0xFF can stand for a refusal because no pair of digits
    // goes above 0x99.
    EXPECT_EQ(ParseBcdPair('2', '3', 0x23), 0x23);
    EXPECT_EQ(ParseBcdPair('2', '4', 0x23), 0xFF);
    EXPECT_EQ(ParseBcdPair('0', '0', 0x00), 0x00);
    EXPECT_EQ(ParseBcdPair('9', '9', 0x99), 0x99);
    EXPECT_EQ(ParseBcdPair('/', '1', 0x99), 0xFF);  // just below '0'
    EXPECT_EQ(ParseBcdPair('1', ':', 0x99), 0xFF);  // just above '9'
    EXPECT_EQ(ParseBcdPair(' ', '5', 0x99), 0xFF);
    EXPECT_EQ(ParseBcdPair('\0', '5', 0x99), 0xFF);
}

struct TimeCase {
    const char* text;
    int result;
    std::array<std::uint8_t, 3> bytes;
};

TEST(ParseTimeText, AcceptedAndRefusedTexts) {
    const TimeCase cases[] = {
        {"23:59:59", 0, {0x23, 0x59, 0x59}},
        {"00:00:00", 0, {0x00, 0x00, 0x00}},
        {"12-34-56", 0, {0x12, 0x34, 0x56}},
        {"12.34.56", 0, {0x12, 0x34, 0x56}},
        {"12:34:56 and more", 0, {0x12, 0x34, 0x56}},
        {"24:00:00", ERR_TIME_TEXT, {}},
        {"12:60:00", ERR_TIME_TEXT, {}},
        {"12:00:60", ERR_TIME_TEXT, {}},
        {"7:05:00", ERR_TIME_TEXT, {}},
        {"12:34", ERR_TIME_TEXT, {}},
        {"12:34:5", ERR_TIME_TEXT, {}},
        {"", ERR_TIME_TEXT, {}},
        {"1a:00:00", ERR_TIME_TEXT, {}},
    };
    for (const TimeCase& c : cases) {
        // 0xEE holds no decimal digit, so an output that still has it was not written, and one
        // that was written cannot look the same.
        std::array<std::uint8_t, 3> got = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(ParseTimeText(c.text, &got[0], &got[1], &got[2]), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(got, c.bytes) << c.text;
        } else {
            EXPECT_EQ(got, (std::array<std::uint8_t, 3>{0xEE, 0xEE, 0xEE}))
                << "written on failure: " << c.text;
        }
    }
}

struct DateCase {
    const char* text;
    int result;
    std::array<std::uint8_t, 4> bytes;  // century, year, month, day
};

TEST(ParseDateText, AcceptedAndRefusedTexts) {
    const DateCase cases[] = {
        {"12/31/2008", 0, {0x20, 0x08, 0x12, 0x31}},
        {"01/01/1999", 0, {0x19, 0x99, 0x01, 0x01}},
        {"00/00/2008", 0, {0x20, 0x08, 0x00, 0x00}},  // no lower bound
        {"02/31/2008", 0, {0x20, 0x08, 0x02, 0x31}},  // no calendar check
        {"12-31-2099 trailing", 0, {0x20, 0x99, 0x12, 0x31}},
        {"13/01/2008", ERR_DATE_TEXT, {}},
        {"01/32/2008", ERR_DATE_TEXT, {}},
        {"01/01/2108", ERR_DATE_TEXT, {}},
        {"01/01/200", ERR_DATE_TEXT, {}},
        {"01/01/20x8", ERR_DATE_TEXT, {}},
        // Centuries whose BCD byte is another packet's command byte, and every
        // other one but 19 and 20.
        {"01/01/0000", ERR_DATE_TEXT, {}},
        {"01/01/0100", ERR_DATE_TEXT, {}},
        {"01/01/0200", ERR_DATE_TEXT, {}},
        {"01/01/0500", ERR_DATE_TEXT, {}},
        {"01/01/1100", ERR_DATE_TEXT, {}},
        {"01/01/1800", ERR_DATE_TEXT, {}},
    };
    for (const DateCase& c : cases) {
        std::array<std::uint8_t, 4> got = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(ParseDateText(c.text, &got[0], &got[1], &got[2], &got[3]), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
}

TEST(ParseText, TextEndsAtItsTerminator) {
    // A NUL in a separator position ends the text even though the digits
    // behind it would parse.
    const char time[] =
        "12\0"
        "34:56";
    std::uint8_t h, m, s;
    EXPECT_EQ(ParseTimeText(time, &h, &m, &s), ERR_TIME_TEXT);
    const char date[] =
        "12/31\0"
        "2008";
    std::uint8_t c, y, mo, d;
    EXPECT_EQ(ParseDateText(date, &c, &y, &mo, &d), ERR_DATE_TEXT);
}

TEST(FormatClockText, ReplyBytesBecomeDateFirstText) {
    // Received w0..w7 = 58 59 23 04 31 12 08 20; stored reversed.
    const std::uint8_t wire[8] = {0x58, 0x59, 0x23, 0x04, 0x31, 0x12, 0x08, 0x20};
    std::uint8_t clock[8];
    // Stored order starts with the century: clock[0] is 0x20, then come 0x08, 0x12, 0x31, and 0x04
    // at index 4, which the text leaves out before 0x23, 0x59, 0x58.
    for (int k = 0; k < 8; ++k) clock[k] = wire[7 - k];
    char text[24];
    std::memset(text, 'x', sizeof text);
    FormatClockText(clock, text);
    // Both strings are built with a length of 20, so the NUL after the 19 characters is compared
    // as well.
    EXPECT_EQ(std::string(text, 20), std::string("12/31/2008 23:59:58\0", 20));
    EXPECT_EQ(text[20], 'x') << "wrote past 20 bytes";
}

TEST(FormatClockText, NibbleAboveNineIsWrittenAsItStands) {
    // Each nibble is added to '0' with no check: 0x1A gives '1' and ':' (0x30 + 10), 0x3F gives
    // '3' and '?' (0x30 + 15).
    const std::uint8_t clock[8] = {0x20, 0x1A, 0x3F, 0x01, 0x00, 0xFF, 0x00, 0x00};
    char text[20];
    FormatClockText(clock, text);
    EXPECT_STREQ(text, "3?/01/201: ??:00:00");
}

}  // namespace
}  // namespace quor
