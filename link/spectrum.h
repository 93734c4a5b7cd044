// Reading spectrum memory.
#pragma once

#include <cstdint>

namespace quor {

int ReadSpectrum(unsigned int* buffer, std::int32_t firstChannel, std::int32_t channelCount);
int ReadMemory(std::uint8_t* destination, std::int32_t address, std::int32_t words);

}  // namespace quor
