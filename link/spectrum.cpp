#include "link/spectrum.h"

#include <algorithm>

#include "link/abort.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/reception.h"
#include "link/status.h"
#include "quordll.h"

namespace quor {

namespace {

constexpr int kChunkBytes = 1024;
constexpr int kPauseAfterRequestMs = 5;
constexpr int kPauseAfterChecksumMs = 20;
constexpr int kSlotBytes = 4;

std::uint8_t DivisorByte() {
    return static_cast<std::uint8_t>(gLink.baudDivisor.load(std::memory_order_relaxed) & 0xFF);
}

std::uint8_t Low(std::int32_t address) { return static_cast<std::uint8_t>(address & 0xFF); }
std::uint8_t High(std::int32_t address) { return static_cast<std::uint8_t>((address >> 8) & 0xFF); }

// Block mode names the half and the word count; paced mode names only the
// address, since the library clocks out every byte itself.
int SendReadRequest(std::int32_t address, std::int32_t words) {
    if (!InBlockMode()) return SendPacket4(0x00, Low(address), High(address), DivisorByte());
    const int n = std::clamp(words, 1, kMaxBlockWords) - 1;
    return SendPacket4(static_cast<std::uint8_t>(0x40 + (address & 0x02)),
                       static_cast<std::uint8_t>((address & 0xFC) | ((n >> 8) & 0x03)), High(address),
                       static_cast<std::uint8_t>(n & 0xFF));
}

int SendChecksumRequest(std::int32_t address) {
    if (!InBlockMode()) return SendPacket4(0x00, Low(address), High(address), DivisorByte());
    return SendPacket4(static_cast<std::uint8_t>(0x40 + (address & 0x02)),
                       static_cast<std::uint8_t>(address & 0xFC), High(address), 0x00);
}

// Takes 2 x words data bytes into every other pair of destination bytes and
// sums them, straight from one scratch chunk.
int ReceiveWords(std::uint8_t* destination, std::int32_t words, std::uint32_t& sum) {
    std::uint8_t chunk[kChunkBytes];
    std::uint8_t* slot = destination;
    for (std::int64_t remaining = 2 * static_cast<std::int64_t>(words); remaining > 0;) {
        const int size = static_cast<int>(std::min<std::int64_t>(remaining, kChunkBytes));
        const int result = ReadBytes(size, chunk);
        if (result != 0) return result;
        remaining -= size;
        for (int i = 0; i + 1 < size; i += 2, slot += kSlotBytes) {
            slot[0] = chunk[i];
            slot[1] = chunk[i + 1];
            sum += chunk[i] + chunk[i + 1];
        }
    }
    return 0;
}

// The analyser's data sum: record bytes 16..19 of the checksum reply.
std::uint32_t ReplySum(const StatusRecord& reply) {
    const std::uint8_t* bytes = RecordBytes(reply);
    return bytes[16] | (bytes[17] << 8) | (bytes[18] << 16) | (static_cast<std::uint32_t>(bytes[19]) << 24);
}

int ReadAttempt(std::uint8_t* destination, std::int32_t address, std::int32_t words, StatusRecord& scratch) {
    int result = SendReadRequest(address, words);
    if (result != 0) return result;
    // Pauses are cut short by a stop, which the next exchange then reports.
    PauseMillis(kPauseAfterRequestMs);
    result = ReadStatus(scratch);  // the analyser's answer to the request; not used
    if (result != 0) return result;
    std::uint32_t sum = 0;
    result = ReceiveWords(destination, words, sum);
    if (result != 0) return result;
    result = SendChecksumRequest(address);
    if (result != 0) return result;
    result = ReadStatusReply(scratch);
    if (result != 0) return result;
    PauseMillis(kPauseAfterChecksumMs);
    return ReplySum(scratch) == sum ? 0 : ERR_DATA_CHECKSUM;
}

// One read request, up to kAttempts times until its checksum matches.
int ReadRun(std::uint8_t* destination, std::int32_t address, std::int32_t words) {
    StatusRecord scratch{};
    int result = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = ReadAttempt(destination, address, words, scratch);
        if (result == 0 || result == ERR_CANCELLED) break;
    }
    if (result != 0 || !InBlockMode()) return result;
    result = RequestStatus();
    return result != 0 ? result : ReadStatus(scratch);
}

}  // namespace

int ReadMemory(std::uint8_t* destination, std::int32_t address, std::int32_t words) {
    if (!InBlockMode() || words <= kMaxBlockWords) return ReadRun(destination, address, words);
    for (std::int64_t done = 0; done < words; done += kMaxBlockWords) {
        const auto run = static_cast<std::int32_t>(std::min<std::int64_t>(words - done, kMaxBlockWords));
        // Only the low 16 bits of an address travel; let it wrap as they do.
        const auto runAddress = static_cast<std::int32_t>(static_cast<std::uint32_t>(address) +
                                                          static_cast<std::uint32_t>(done) * kSlotBytes);
        const int result = ReadRun(destination + done * kSlotBytes, runAddress, run);
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace quor
