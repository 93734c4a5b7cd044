// The analyser clock's text forms.
#pragma once

#include <cstdint>

namespace quor {

std::uint8_t ParseBcdPair(char first, char second, std::uint8_t limit);
// 0 and the BCD bytes, or ERR_TIME_TEXT / ERR_DATE_TEXT.
int ParseTimeText(const char* text, std::uint8_t* hours, std::uint8_t* minutes, std::uint8_t* seconds);
int ParseDateText(const char* text, std::uint8_t* century, std::uint8_t* year, std::uint8_t* month,
                  std::uint8_t* day);
int ReadClock(std::uint8_t clock[8]);
void FormatClockText(const std::uint8_t clock[8], char text[20]);

}  // namespace quor
