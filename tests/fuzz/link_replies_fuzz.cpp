// The link against an analyser that answers anything: reply bytes in any
// number per read, modem lines that change or not, reads and status reads
// that fail, replies that stall past their deadlines. Every operation must
// end with one of its documented results, keep to its buffers, leave the
// transfer flags down, and hand back exactly the bytes that came.
//
// The input is a header (operation, mode, divisor, receive queue size)
// followed by the analyser's script, consumed as the library calls the
// port: one byte per modem-status read and per data read, plus the data
// bytes themselves. When the script runs out the analyser turns ideal:
// every line wait sees an edge and every read brings all it asks for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/engine.h"
#include "commands/clock_text.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/port.h"
#include "link/reception.h"
#include "link/spectrum.h"
#include "link/status.h"
#include "platform/port_endpoint.h"
#include "quordll.h"
#include "timing/micro_clock.h"
#include "require.h"

namespace quor {
namespace {

constexpr int kPort = 4;
constexpr int kModemError = 5;
constexpr int kReadError = 7;
// Library time runs this much faster than real time, so that the link's
// 200-750 ms deadlines cost well under a millisecond each.
constexpr double kWarp = 1000;
constexpr double kStallMicros = 300000;  // a stalled read, on the library's clock

using fuzz::Require;

struct Analyser {
    const std::uint8_t* script = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    std::uint32_t modem = 0;
    int failuresLeft = 1;  // a failure can cost a real 20 ms pause
    std::uint32_t maxRxQueue = 0;
    std::vector<std::uint8_t> delivered;
    std::vector<std::uint8_t> written;

    bool Next(std::uint8_t* byte) {
        if (at >= size) return false;
        *byte = script[at++];
        return true;
    }
    bool Fail() { return failuresLeft > 0 && failuresLeft-- > 0; }
};

Analyser gAnalyser;

Analyser& Of(void* context) { return *static_cast<Analyser*>(context); }

int ModemStatus(void* context, std::uint32_t* status) {
    Analyser& a = Of(context);
    std::uint8_t b = 0;
    if (!a.Next(&b)) {
        a.modem ^= kModemCts | kModemDsr;
    } else if (b == 0xFF && a.Fail()) {
        return kModemError;
    } else {
        a.modem ^= (b & 1 ? kModemCts : 0) | (b & 2 ? kModemDsr : 0);
    }
    *status = a.modem;
    return 0;
}

int Read(void* context, std::uint8_t* buffer, int wanted, int* got) {
    Analyser& a = Of(context);
    *got = 0;
    std::uint8_t b = 0;
    int count = wanted;
    if (a.Next(&b)) {
        if (b == 0xFE && a.Fail()) return kReadError;
        if ((b & 0xE0) == 0xE0) BusyWaitMicros(kStallMicros);
        count = b & 0x1F;
        if (count > wanted) count = wanted;
    }
    for (; *got < count; ++*got) {
        std::uint8_t byte = 0;
        a.Next(&byte);
        buffer[*got] = byte;
        a.delivered.push_back(byte);
    }
    return 0;
}

PortEndpoint MakeEndpoint() {
    PortEndpoint e{};
    e.context = &gAnalyser;
    e.open = [](void*) { return 0; };
    e.close = [](void*) {};
    e.getProperties = [](void* c, PortProperties* p) {
        *p = {kServiceSerial, kSubTypeRs232, kCapDtrDsr | kCapRtsCts, 115200, Of(c).maxRxQueue, 0};
        return 0;
    };
    e.getLineSettings = [](void*, LineSettings* settings) {
        *settings = LineSettings{};
        settings->baudRate = 115200;
        return 0;
    };
    e.setLineSettings = [](void*, const LineSettings*) { return 0; };
    e.getModemStatus = ModemStatus;
    e.setRts = [](void*, bool) { return 0; };
    e.setDtr = [](void*, bool) { return 0; };
    e.writeByte = [](void* c, std::uint8_t byte) {
        Of(c).written.push_back(byte);
        return 0;
    };
    e.read = Read;
    e.purgeReceive = [](void*) { return 0; };
    return e;
}

PortEndpoint gEndpoint;

bool OneOf(int value, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (value == a) return true;
    }
    return false;
}

bool ChecksumOk(const StatusRecord& record) {
    const std::uint8_t* bytes = RecordBytes(record);
    unsigned sum = 0;
    for (int k = 1; k < 20; ++k) sum += bytes[k];
    return static_cast<std::uint8_t>(sum) == bytes[0];
}

// The record holds the last 20 bytes delivered, reversed.
bool IsLastReplyReversed(const StatusRecord& record) {
    const std::vector<std::uint8_t>& d = gAnalyser.delivered;
    if (d.size() < 20) return false;
    const std::uint8_t* bytes = RecordBytes(record);
    for (int k = 0; k < 20; ++k) {
        if (bytes[k] != d[d.size() - 1 - k]) return false;
    }
    return true;
}

void CheckReply() {
    StatusRecord record;
    std::memset(&record, 0x5A, sizeof record);
    const std::size_t before = gAnalyser.delivered.size();
    const int result = ReadStatusReply(record);
    Require(OneOf(result, {0, ERR_STATUS_CHECKSUM, ERR_READ_TIMEOUT, kReadError}));
    if (result == 0 || result == ERR_STATUS_CHECKSUM) {
        Require(gAnalyser.delivered.size() == before + 20 && IsLastReplyReversed(record));
        Require(ChecksumOk(record) == (result == 0));
    } else {
        for (int k = 0; k < 20; ++k) Require(RecordBytes(record)[k] == 0x5A);
    }
}

void CheckStatus() {
    StatusRecord record;
    int result = RequestStatus();
    if (result == 0) result = ReadStatus(record);
    Require(OneOf(result, {0, ERR_STATUS_CHECKSUM, ERR_READ_TIMEOUT, kReadError, kModemError}));
    if (result == 0) Require(ChecksumOk(record) && IsLastReplyReversed(record));
}

void CheckPacket(bool linkClosed) {
    std::uint8_t packet[5] = {0, 0, 0, 0, 0xEE};
    for (int i = 0; i < 4; ++i) gAnalyser.Next(&packet[i]);
    if (linkClosed) gLink.linkOpen.store(0);
    const int result = SendPacket(packet);
    Require(packet[4] == static_cast<std::uint8_t>(packet[0] + packet[1] + packet[2] + packet[3]));
    if (linkClosed) {
        Require(OneOf(result, {ERR_LINK_CLOSED, kModemError}) && gAnalyser.written.empty());
    } else {
        Require(OneOf(result, {0, ERR_NO_ANSWER, kModemError}));
    }
    // At most ten attempts, each writing the packet's bytes from the first on:
    // the bytes written must split into such prefixes.
    const std::vector<std::uint8_t>& w = gAnalyser.written;
    Require(w.size() <= 50);
    std::vector<bool> splits(w.size() + 1, false);
    splits[0] = true;
    for (std::size_t i = 0; i < w.size(); ++i) {
        for (std::size_t n = 0; splits[i] && n < 5 && i + n < w.size() && w[i + n] == packet[n]; ++n) {
            splits[i + n + 1] = true;
        }
    }
    Require(splits[w.size()]);
}

void CheckBytes() {
    std::uint8_t hi = 0, lo = 0;
    gAnalyser.Next(&hi);
    gAnalyser.Next(&lo);
    const int count = ((hi << 8) | lo) % 3000;
    std::vector<std::uint8_t> buffer(count);
    const std::int32_t progress = gLink.readProgress.load();
    const std::size_t before = gAnalyser.delivered.size();
    const int result = ReadBytes(count, buffer.data());
    Require(OneOf(result, {0, ERR_READ_TIMEOUT, kReadError}));
    if (result != 0) return;
    Require(gAnalyser.delivered.size() == before + count);
    Require(std::equal(buffer.begin(), buffer.end(), gAnalyser.delivered.begin() + before));
    const int edges = gLink.blockMode.load() ? 0 : count;
    Require(gLink.readProgress.load() == ((progress + edges) & 0x7FFFFFFF));
}

// The clock reply has no checksum: whatever 8 bytes came, reversed, or
// nothing written at all.
void CheckClock() {
    std::uint8_t clock[8];
    std::memset(clock, 0x5A, sizeof clock);
    const int result = ReadClock(clock);
    Require(OneOf(result, {0, ERR_READ_TIMEOUT, ERR_NO_ANSWER, kReadError, kModemError}));
    const std::vector<std::uint8_t>& d = gAnalyser.delivered;
    for (int k = 0; k < 8; ++k) Require(clock[k] == (result == 0 ? d[d.size() - 1 - k] : 0x5A));
}

// One half of a few channels: only that half's two bytes of each slot are
// ever written, and nothing outside the slots (the buffer is exactly their
// size). A read costs real pauses of 25 ms per attempt, so few words.
void CheckMemory() {
    std::uint8_t b = 0;
    gAnalyser.Next(&b);
    const int words = 1 + b % 4;
    const bool high = (b & 0x10) != 0;
    std::vector<std::uint8_t> slots(words * 4, 0x5A);
    const int result = ReadMemory(slots.data() + (high ? 2 : 0), high ? 2 : 0, words);
    Require(OneOf(result, {0, ERR_READ_TIMEOUT, ERR_STATUS_CHECKSUM, ERR_DATA_CHECKSUM, ERR_NO_ANSWER,
                           kReadError, kModemError}));
    for (int k = 0; k < words; ++k) {
        const std::uint8_t* other = slots.data() + 4 * k + (high ? 0 : 2);
        Require(other[0] == 0x5A && other[1] == 0x5A);
    }
}

}  // namespace
}  // namespace quor

using namespace quor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ProcessClock().microsecondsPerTick *= kWarp;
    gEndpoint = MakeEndpoint();
    AttachPortEndpoint(kPort, &gEndpoint);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    gAnalyser = Analyser{};
    gAnalyser.script = data + 3;
    gAnalyser.size = size - 3;
    gAnalyser.maxRxQueue = static_cast<std::uint32_t>(data[2]) * 8;  // 0 = no maximum
    const int operation = data[0] % 8;
    if (OpenPort(kPort) != 0) std::abort();
    gLink.blockMode.store((data[0] >> 4) & 1);
    gLink.baudDivisor.store(1 + data[1] % 12);
    gLink.linkOpen.store(1);
    switch (operation) {
        case 0:
            CheckReply();
            break;
        case 1:
            CheckStatus();
            break;
        case 2:
            CheckPacket(false);
            break;
        case 3:  // block mode: a closed link ends the packet at once, without pauses
            gLink.blockMode.store(1);
            CheckPacket(true);
            break;
        case 4:
            CheckBytes();
            break;
        case 5:
            CheckClock();
            break;
        case 6:
            CheckMemory();
            break;
        default:
            CheckReply();
            break;
    }
    Require(gLink.reading.load() == 0 && gLink.writing.load() == 0);
    gLink.linkOpen.store(0);
    ReleasePort();
    return 0;
}
