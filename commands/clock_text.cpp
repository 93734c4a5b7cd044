/*
 * Converts the analyser's clock fields between text and BCD by moving nibbles, one digit to a
 * nibble. The parsers first make sure the text is long enough for their fixed positions, then pass
 * each digit pair through one range check and store the fields together at the end. The formatter
 * goes the other way, from the 8-byte record to text, and checks nothing.
 */
#include "commands/clock_text.h"

#include "quordll.h"

namespace quor {

namespace {

constexpr std::uint8_t kNotBcd = 0xFF;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when text holds at least length characters before its NUL; reads no
// further than that.
bool HasLength(const char* text, int length) {
    for (int i = 0; i < length; ++i) {
        if (text[i] == '\0') return false;
    }
    return true;
}

void PutBcd(std::uint8_t value, char* out) {
    out[0] = static_cast<char>(0x30 + (value >> 4));
    out[1] = static_cast<char>(0x30 + (value & 0x0F));
}

}  // namespace

std::uint8_t ParseBcdPair(char first, char second, std::uint8_t limit) {
    if (!IsDigit(first) || !IsDigit(second)) return kNotBcd;
    // '4' and '7' give 0x47. Comparing BCD bytes orders them as their decimal values, because the
    // tens sit in the high nibble: 0x19 passes a limit of 0x23 and 0x24 does not.
    const auto value = static_cast<std::uint8_t>(((first & 0x0F) << 4) | (second & 0x0F));
    return value <= limit ? value : kNotBcd;
}

int ParseTimeText(const char* text, std::uint8_t* hours, std::uint8_t* minutes, std::uint8_t* seconds) {
    if (!HasLength(text, 8)) return ERR_TIME_TEXT;
    const std::uint8_t h = ParseBcdPair(text[0], text[1], 0x23);
    const std::uint8_t m = ParseBcdPair(text[3], text[4], 0x59);
    const std::uint8_t s = ParseBcdPair(text[6], text[7], 0x59);
    if (h == kNotBcd || m == kNotBcd || s == kNotBcd) return ERR_TIME_TEXT;
    *hours = h;
    *minutes = m;
    *seconds = s;
    return 0;
}

int ParseDateText(const char* text, std::uint8_t* century, std::uint8_t* year, std::uint8_t* month,
                  std::uint8_t* day) {
    if (!HasLength(text, 10)) return ERR_DATE_TEXT;
    const std::uint8_t mo = ParseBcdPair(text[0], text[1], 0x12);
    const std::uint8_t d = ParseBcdPair(text[3], text[4], 0x31);
    const std::uint8_t c = ParseBcdPair(text[6], text[7], 0x20);
    const std::uint8_t y = ParseBcdPair(text[8], text[9], 0x99);
    if (mo == kNotBcd || d == kNotBcd || y == kNotBcd) return ERR_DATE_TEXT;
    // The limit above still lets 00 to 18 through; this test refuses them, and kNotBcd as well,
    // which is why c is missing from the line before.
    if (c != 0x19 && c != 0x20) return ERR_DATE_TEXT;
    *century = c;
    *year = y;
    *month = mo;
    *day = d;
    return 0;
}

void FormatClockText(const std::uint8_t clock[8], char text[20]) {
    PutBcd(clock[2], text + 0);  // month
    text[2] = '/';
    PutBcd(clock[3], text + 3);  // day
    text[5] = '/';
    PutBcd(clock[0], text + 6);  // century
    PutBcd(clock[1], text + 8);  // year
    text[10] = ' ';
    PutBcd(clock[5], text + 11);  // hours
    text[13] = ':';
    PutBcd(clock[6], text + 14);  // minutes
    text[16] = ':';
    PutBcd(clock[7], text + 17);  // seconds
    text[19] = '\0';
}

}  // namespace quor
