// The clock's text forms: any text given to the time and date parsers, and
// any 8 clock bytes given to the formatter. The parsers must read nothing
// past the terminating NUL, write their outputs only on success, and agree
// with a plain reading of the formats; a formatted clock reads back as the
// bytes it came from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/clock_text.h"
#include "quordll.h"
#include "require.h"

namespace {

using quor::ParseBcdPair;
using quor::ParseDateText;
using quor::ParseTimeText;

using quor::fuzz::Require;

// The two digits as a BCD byte, or -1 when either is not a digit or the
// value is above the limit.
int ModelPair(const char* text, int at, int limit) {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    const int value = ((a - '0') << 4) | (b - '0');
    return value <= limit ? value : -1;
}

void CheckTime(const char* text) {
    std::uint8_t out[3] = {0xAA, 0xAA, 0xAA};
    const int result = ParseTimeText(text, &out[0], &out[1], &out[2]);
    const bool longEnough = std::strlen(text) >= 8;
    const int h = longEnough ? ModelPair(text, 0, 0x23) : -1;
    const int m = longEnough ? ModelPair(text, 3, 0x59) : -1;
    const int s = longEnough ? ModelPair(text, 6, 0x59) : -1;
    const bool valid = h >= 0 && m >= 0 && s >= 0;
    Require(result == (valid ? 0 : ERR_TIME_TEXT));
    if (valid) {
        Require(out[0] == h && out[1] == m && out[2] == s);
    } else {
        Require(out[0] == 0xAA && out[1] == 0xAA && out[2] == 0xAA);
    }
}

void CheckDate(const char* text) {
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    const int result = ParseDateText(text, &out[0], &out[1], &out[2], &out[3]);
    const bool longEnough = std::strlen(text) >= 10;
    const int month = longEnough ? ModelPair(text, 0, 0x12) : -1;
    const int day = longEnough ? ModelPair(text, 3, 0x31) : -1;
    const int century = longEnough ? ModelPair(text, 6, 0x20) : -1;
    const int year = longEnough ? ModelPair(text, 8, 0x99) : -1;
    // The date packet's first byte is the century; only 19 and 20 are dates.
    const bool valid = month >= 0 && day >= 0 && year >= 0 && (century == 0x19 || century == 0x20);
    Require(result == (valid ? 0 : ERR_DATE_TEXT));
    if (valid) {
        Require(out[0] == century && out[1] == year && out[2] == month && out[3] == day);
    } else {
        Require(out[0] == 0xAA && out[1] == 0xAA && out[2] == 0xAA && out[3] == 0xAA);
    }
}

bool IsBcd(std::uint8_t b, std::uint8_t limit) { return (b >> 4) <= 9 && (b & 0x0F) <= 9 && b <= limit; }

// Exactly 20 bytes, fixed separators, and a text that parses back to the
// clock bytes whenever they are ones the parsers accept.
void CheckFormat(const std::uint8_t clock[8]) {
    std::vector<char> text(20, '\x7F');
    quor::FormatClockText(clock, text.data());
    Require(text[2] == '/' && text[5] == '/' && text[10] == ' ' && text[13] == ':' && text[16] == ':');
    Require(text[19] == '\0');
    for (int i = 0; i < 19; ++i) Require(text[i] >= 0x20 && text[i] <= 0x3F);
    std::uint8_t t[3], d[4];
    if (IsBcd(clock[5], 0x23) && IsBcd(clock[6], 0x59) && IsBcd(clock[7], 0x59)) {
        Require(ParseTimeText(text.data() + 11, &t[0], &t[1], &t[2]) == 0);
        Require(t[0] == clock[5] && t[1] == clock[6] && t[2] == clock[7]);
    }
    if (IsBcd(clock[2], 0x12) && IsBcd(clock[3], 0x31) && (clock[0] == 0x19 || clock[0] == 0x20) &&
        IsBcd(clock[1], 0x99)) {
        text[10] = '\0';
        Require(ParseDateText(text.data(), &d[0], &d[1], &d[2], &d[3]) == 0);
        Require(d[0] == clock[0] && d[1] == clock[1] && d[2] == clock[2] && d[3] == clock[3]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text exactly as long as the input plus its NUL: a read past the
    // terminator is a read past the allocation.
    std::vector<char> text(size + 1, '\0');
    if (size > 0) std::memcpy(text.data(), data, size);
    CheckTime(text.data());
    CheckDate(text.data());
    if (size >= 3) {
        const int expected = ModelPair(text.data(), 0, data[2]);
        Require(ParseBcdPair(text[0], text[1], data[2]) == (expected < 0 ? 0xFF : expected));
    }
    if (size >= 8) CheckFormat(data);
    return 0;
}
