// The two checksums of the analyser's line, for both ends of the port: the
// library and the simulated analyser compute them from this one copy.
#pragma once

#include <cstdint>

namespace quor {

// A command packet's byte 4: bytes 0..3 summed modulo 256.
constexpr std::uint8_t PacketChecksum(const std::uint8_t packet[5]) {
    return static_cast<std::uint8_t>(packet[0] + packet[1] + packet[2] + packet[3]);
}

// A status record's byte 0, in record order: bytes 1..19 summed modulo 256.
constexpr std::uint8_t StatusRecordChecksum(const std::uint8_t record[20]) {
    std::uint8_t sum = 0;
    for (int k = 1; k < 20; ++k) sum = static_cast<std::uint8_t>(sum + record[k]);
    return sum;
}

}  // namespace quor
