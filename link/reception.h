// Timed reception of counted replies.
#pragma once

#include <cstdint>

namespace quor {

// 0 when all count bytes arrived, ERR_READ_TIMEOUT, ERR_CANCELLED (a stop)
// or a system error number.
int ReadBytes(int count, std::uint8_t* buffer);
int ReadChunk(int count, std::uint8_t* position);

}  // namespace quor
