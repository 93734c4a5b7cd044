// The spectrum read of kGetData: both halves of each channel, bracketed by
// status reads.
#pragma once

#include <cstdint>

namespace quor {

// Fills buffer[0..channelCount) with the 32-bit counts of channels from
// firstChannel on: the low halves, then the high halves. Refuses a negative
// firstChannel or a channelCount below 1 with ERR_CHANNEL_RANGE before any
// exchange; a failed opening status read is returned as it is. The caller
// provides channelCount slots; their sum with firstChannel is not checked.
int ReadSpectrum(unsigned int* buffer, std::int32_t firstChannel, std::int32_t channelCount);

}  // namespace quor
