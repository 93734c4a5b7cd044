// The analyser clock's text forms, and the clock read.
//
// The analyser keeps every clock field as one BCD byte (tens digit in the
// high nibble), so the library converts between text and BCD and never
// computes with calendar values.
#pragma once

#include <cstdint>

namespace quor {

// The BCD byte of two decimal digits, or 0xFF when either is not a digit or
// the byte is above limit (compared as BCD). No limit in use exceeds 0x99, so
// 0xFF is never a valid byte.
std::uint8_t ParseBcdPair(char first, char second, std::uint8_t limit);

// "HH:MM:SS" (separators not examined; nothing after position 7 read) into
// its BCD bytes: 0, or ERR_TIME_TEXT. The outputs are written only on success.
int ParseTimeText(const char* text, std::uint8_t* hours, std::uint8_t* minutes, std::uint8_t* seconds);

// "MM/DD/CCYY" into its BCD bytes: 0, or ERR_DATE_TEXT. Only the centuries 19
// and 20 are accepted: the date packet has no command byte, its first byte is
// the century, and 00, 01, 02, 05 and 11 would be taken as the baud, control,
// acquisition-time, clear and group packets. No calendar check is made.
int ParseDateText(const char* text, std::uint8_t* century, std::uint8_t* year, std::uint8_t* month,
                  std::uint8_t* day);

// Reads the analyser's 8 clock bytes in record order (century, year, month,
// day, one byte not interpreted, hours, minutes, seconds). Up to ten attempts;
// clock is written only on success. 0, or the last attempt's error.
int ReadClock(std::uint8_t clock[8]);

// "MM/DD/CCYY HH:MM:SS" and a NUL: exactly 20 bytes. A nibble above 9 is
// written as it stands (':' to '?').
void FormatClockText(const std::uint8_t clock[8], char text[20]);

}  // namespace quor
