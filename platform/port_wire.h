// What both ends of the analyser's line compute alike: the library and the
// simulated analyser take these from this one copy.
#pragma once

#include <cstdint>

namespace quor {

constexpr int kDivisorBase = 115200;             // the analyser's rate is kDivisorBase / divisor
constexpr std::uint32_t kBaudPacketRate = 4800;  // the baud packet's rate, while DTR is high
constexpr int kMemoryChannels = 32768;           // all groups together, each of the channel count

// Channels per group at a gain code (control bits 0-2).
constexpr int ChannelsForGainCode(int gainCode) { return 16384 >> (gainCode & 7); }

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

// A clock field 0..99 as the analyser's two BCD digits.
constexpr std::uint8_t BcdByte(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | value % 10); }

}  // namespace quor
