// Reading spectrum memory: the byte-level exchanges of one read request.
//
// A memory address names one 16-bit half of a channel: 4 x channel + 2 x half
// (half 0 the low 16 bits, 1 the high). A read of W words at address A gives
// the same half of W consecutive channels, each word low byte first.
#pragma once

#include <cstdint>

namespace quor {

// Most words one block-mode read request can name.
constexpr int kMaxBlockWords = 1024;

// Reads one half of words consecutive channels from address on into
// destination, two bytes per word, slots 4 bytes apart. Each read request gets
// up to 10 attempts and its own checksum exchange; in block mode a run longer
// than kMaxBlockWords is read as several requests of at most that many words.
// 0, or the error of the last failed attempt, or of the block-mode status
// exchange that follows a matching checksum.
int ReadMemory(std::uint8_t* destination, std::int32_t address, std::int32_t words);

}  // namespace quor
