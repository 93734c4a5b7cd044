/*
 * Reads a run of channels in two passes over analyser memory, low halves then high, once a status
 * read has supplied the gain that bounds the first channel.
 */
#include "commands/spectrum.h"

#include "link/abort.h"
#include "link/link_state.h"
#include "link/spectrum.h"
#include "link/status.h"
#include "quordll.h"

namespace quor {

namespace {

constexpr int kPauseAfterHighHalvesMs = 100;

}  // namespace

int ReadSpectrum(unsigned int* buffer, std::int32_t firstChannel, std::int32_t channelCount) {
    if (firstChannel < 0 || channelCount < 1) return ERR_CHANNEL_RANGE;
    // The range check needs the current gain: without a fresh status there is none.
    const int opening = ReadWorkerStatus();
    if (opening != 0) return opening;
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
    int result = 0;
    if (firstChannel >= ChannelsForGainCode(GainCode(WorkerRecord()))) {
        result = ERR_CHANNEL_RANGE;
    } else {
        result = ReadMemory(bytes, 4 * firstChannel, channelCount);
        if (result == 0) {
            // For firstChannel 5 the low halves start at address 20 and the high halves at 22,
            // stored two bytes into each little-endian slot.
            result = ReadMemory(bytes + 2, 4 * firstChannel + 2, channelCount);
            if (InBlockMode()) PauseMillis(kPauseAfterHighHalvesMs);
        }
    }
    // Block mode ends with a status read even after a range or read error; the earlier error wins.
    if (!InBlockMode()) return result;
    const int closing = ReadWorkerStatus();
    return result != 0 ? result : closing;
}

}  // namespace quor
