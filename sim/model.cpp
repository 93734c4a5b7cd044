// The analyser's side of the serial line: modem-line answers, packet
// reception, and replies clocked out at its own line rate.
//
// Nothing here runs on its own. AdvanceModel() replays, in time order, what
// happened on the line since the model last looked (library bytes
// arriving, the analyser's line changes and block-mode reply bytes coming
// due); the Library* functions then apply the call being made.
#include "sim/model.h"

#include <algorithm>

#include "platform/port_wire.h"

namespace quor::sim {
namespace {

constexpr int kWakePulses = 100;           // DTR pulses of a power-up train that wake it
constexpr double kWakePulseGap = 50000;    // longest gap between rises of one train
constexpr double kBootMicros = 1000000;    // from a recognised train to its answer
constexpr std::uint8_t kStrayByte = 0xFF;  // line noise, as an idle line gives it

double FrameMicros(std::uint32_t baud) { return 11e6 / baud; }  // start, 8 data, parity, stop

double LineDelay(const Simulator& s) { return s.config.responseDelayMicros + s.faults.lateLineMicros; }

char ReadyLine(const Simulator& s) { return s.config.blockMode ? 'C' : 'D'; }

void ScheduleLine(Simulator& s, double at, char line) {
    if (s.faults.silent || s.faults.noModemAnswer) return;
    auto later = std::upper_bound(s.lineChanges.begin(), s.lineChanges.end(), at,
                                  [](double t, const LineChange& c) { return t < c.at; });
    s.lineChanges.insert(later, LineChange{at, line});
}

void ToggleLine(Simulator& s) {
    const LineChange change = s.lineChanges.front();
    s.lineChanges.pop_front();
    bool& level = change.line == 'C' ? s.cts : s.dsr;
    level = !level;
    if (s.config.usbReportMicros > 0) s.unreported.push_back(change);
    RecordTraceEntry(s, change.at, change.line, level);
}

// --- Replies -------------------------------------------------------------

bool ReplyHasMore(const Reply& r) { return r.active && (r.headPos < r.head.size() || r.dataLeft != 0); }

std::uint8_t NextDataByte(Simulator& s) {
    Reply& r = s.reply;
    if (!r.highByteNext) {
        const std::uint32_t count = MemoryCell(s, r.channel);
        r.word = static_cast<std::uint16_t>(r.highHalf ? count >> 16 : count);
    }
    const auto byte = static_cast<std::uint8_t>(r.highByteNext ? r.word >> 8 : r.word);
    if (r.highByteNext) ++r.channel;
    r.highByteNext = !r.highByteNext;
    if (r.dataLeft > 0) --r.dataLeft;
    s.read.sum += byte;
    ++s.read.dataSent;
    return byte;
}

bool NextReplyByte(Simulator& s, std::uint8_t* byte) {
    Reply& r = s.reply;
    if (!ReplyHasMore(r)) return false;
    if (r.headPos < r.head.size()) {
        *byte = r.head[r.headPos++];
        return true;
    }
    *byte = NextDataByte(s);
    return true;
}

// Puts one byte on the line from start on. It occupies the line for a frame
// at the analyser's rate whether or not the port gets it.
void EmitByte(Simulator& s, double start, std::uint8_t byte) {
    RecordTraceEntry(s, start, 'S', byte);
    const double end = start + FrameMicros(s.lineBaud);
    s.analyserTxFreeAt = end;
    if (s.faults.dropBytes > 0) {
        --s.faults.dropBytes;
        return;
    }
    if (!s.portOpen) return;
    s.toLibrary.push_back(WireByte{end, Garble(byte, s.lineBaud, s.portBaud), s.lineBaud});
}

void SendBlockByte(Simulator& s) {
    const double start = s.blockNextAt;
    std::uint8_t byte;
    if (!NextReplyByte(s, &byte)) {
        s.blockNextAt = kNever;
        return;
    }
    EmitByte(s, start, byte);
    s.blockNextAt = ReplyHasMore(s.reply) ? s.analyserTxFreeAt : kNever;
}

// Paced mode: every DTR edge clocks out the next reply byte. It goes on the
// line after the response delay, or once the bytes before it are out.
void ClockOutByte(Simulator& s) {
    double start = s.now + s.config.responseDelayMicros;
    if (!s.reply.started) start += s.faults.lateByteMicros;
    std::uint8_t byte;
    if (!NextReplyByte(s, &byte)) return;
    s.reply.started = true;
    double lineFree = s.analyserTxFreeAt;
    if (!s.clockedOut.empty()) lineFree = s.clockedOut.back().at + FrameMicros(s.lineBaud);
    s.clockedOut.push_back(WireByte{std::max(start, lineFree), byte, s.lineBaud});
}

void SendClockedByte(Simulator& s) {
    const WireByte next = s.clockedOut.front();
    s.clockedOut.pop_front();
    EmitByte(s, next.at, next.value);
}

// Makes head the reply. In block mode it goes out by itself from blockAt
// on; in paced mode it waits for DTR edges.
void StartReply(Simulator& s, std::vector<std::uint8_t> head, double blockAt) {
    s.reply = Reply{};
    s.blockNextAt = kNever;
    s.clockedOut.clear();
    if (s.faults.silent) return;
    if (s.faults.addBytes > 0) {
        --s.faults.addBytes;
        head.insert(head.begin(), kStrayByte);
    }
    s.reply.active = true;
    s.reply.head = std::move(head);
    if (s.config.blockMode) s.blockNextAt = std::max(blockAt + s.faults.lateByteMicros, s.analyserTxFreeAt);
}

void EndReply(Simulator& s) {
    s.reply = Reply{};
    s.blockNextAt = kNever;
    s.clockedOut.clear();
    s.read = MemoryRead{};
}

// The status record on the wire: last record byte first. With dataSum, the
// checksum reply of a memory read: bytes 16..19 carry the sum.
std::vector<std::uint8_t> StatusReplyBytes(Simulator& s, const std::uint32_t* dataSum) {
    std::uint8_t record[20];
    BuildStatusRecord(s, record);
    if (dataSum != nullptr) {
        for (int k = 0; k < 4; ++k) record[16 + k] = static_cast<std::uint8_t>(*dataSum >> (8 * k));
        record[0] = StatusRecordChecksum(record);
    }
    if (s.faults.badStatusChecksums > 0) {
        --s.faults.badStatusChecksums;
        record[0] = static_cast<std::uint8_t>(record[0] + 1);
    }
    return std::vector<std::uint8_t>(std::rbegin(record), std::rend(record));
}

std::vector<std::uint8_t> ClockReplyBytes(const Simulator& s) {
    std::uint8_t clock[8];
    CurrentClock(s, clock);
    return std::vector<std::uint8_t>(std::rbegin(clock), std::rend(clock));
}

// --- Commands ------------------------------------------------------------

void SetLineBaud(Simulator& s, std::uint8_t divisor) {
    // The divisor register counts 256 for a 0.
    s.lineBaud = static_cast<std::uint32_t>(kDivisorBase) / (divisor == 0 ? 256u : divisor);
    RecordTraceEntry(s, s.now, 'L', s.lineBaud);
}

// A read request names a half and its first channel; the checksum request
// for it names the same address in its checksum form and comes once data
// words have gone out. Anything else starts a new read (so a paced keep-alive,
// which reads address 0, never passes for a checksum request).
void StartRead(Simulator& s, std::uint16_t address, std::int64_t words, bool checksumForm, double blockAt) {
    if (checksumForm && s.read.armed && s.read.address == address && s.read.dataSent > 0) {
        std::uint32_t sum = s.read.sum;
        if (s.faults.badDataChecksums > 0) {
            --s.faults.badDataChecksums;
            sum ^= 0x10000;  // wrong only beyond 16 bits: a full-width compare catches it
        }
        s.read = MemoryRead{};
        StartReply(s, StatusReplyBytes(s, &sum), blockAt);
        return;
    }
    s.read = MemoryRead{true, address, 0, 0};
    StartReply(s, StatusReplyBytes(s, nullptr), blockAt);
    if (!s.reply.active) return;
    s.reply.dataLeft = words < 0 ? -1 : 2 * words;
    s.reply.channel = address >> 2;
    s.reply.highHalf = (address & 2) != 0;
}

// Block mode: [0x40 | half, address bits 7-2 | count bits 9-8, address bits
// 15-8, count bits 7-0], count = words - 1.
void BlockRead(Simulator& s, double blockAt) {
    const std::uint8_t* p = s.packet;
    const auto address = static_cast<std::uint16_t>(p[2] << 8 | (p[1] & 0xFC) | (p[0] & 0x02));
    const int count = (p[1] & 0x03) << 8 | p[3];
    StartRead(s, address, count + 1, count == 0, blockAt);
}

// [0, address low, address high, divisor]. The divisor sets the line rate.
// Paced mode with DTR low it is also a memory read that runs for as many DTR
// edges as the library gives (and its own checksum request).
void BaudOrPacedRead(Simulator& s, double blockAt) {
    SetLineBaud(s, s.packet[3]);
    if (s.config.blockMode || s.dtr) {
        EndReply(s);
        return;
    }
    StartRead(s, static_cast<std::uint16_t>(s.packet[1] | s.packet[2] << 8), -1, true, blockAt);
}

void SelectGroup(Simulator& s, std::uint8_t group) {
    FlushPulses(s);
    if (group * ChannelsAtGain(s) < static_cast<std::uint32_t>(kMemoryChannels)) s.group = group;
}

// Acts on a packet whose checksum is right. blockAt: when a block-mode
// reply may start (after the "taken" CTS change).
bool ActOnPacket(Simulator& s, double blockAt) {
    const std::uint8_t* p = s.packet;
    switch (p[0]) {
        case 0x00:
            BaudOrPacedRead(s, blockAt);
            return true;
        case 0x01:
            ApplyControl(s, p[1], static_cast<std::uint16_t>(p[2] | p[3] << 8));
            break;
        case 0x02:
            s.presetSeconds = p[1] | p[2] << 8 | p[3] << 16;
            break;
        case 0x05:
            ClearMemoryAndTime(s, p[1] != 0, p[2] != 0);
            break;
        case 0x11:
            SelectGroup(s, p[2]);
            break;
        case 0x25:
            SetClockFields(s, 5, p + 1, 3);
            break;
        case 0x19:
        case 0x20:
            SetClockFields(s, 0, p, 4);
            break;  // a date: its century comes first
        case 0x30:
            s.read = MemoryRead{};
            StartReply(s, ClockReplyBytes(s), blockAt);
            return true;
        case 0x40:
        case 0x42:
            BlockRead(s, blockAt);
            return true;
        case 0x75:
            s.lockValue = static_cast<std::uint16_t>(p[1] | p[2] << 8);
            break;
        default:
            return false;
    }
    return true;
}

void HandlePacket(Simulator& s, const WireByte& last, double blockAt) {
    SimPacket packet{};
    std::copy(s.packet, s.packet + 5, packet.bytes);
    packet.micros = last.at;
    packet.lineBaud = last.baud;
    s.packets.push_back(packet);
    const std::uint8_t* p = s.packet;
    if (PacketChecksum(p) != p[4]) return;  // garbled: ignored
    const std::uint8_t command = p[0];
    if (!ActOnPacket(s, blockAt)) return;
    if (command != 0x00 && command != 0x30 && command != 0x40 && command != 0x42) EndReply(s);
}

// --- Reception -----------------------------------------------------------

void ReceiveByte(Simulator& s, const WireByte& wire) {
    const std::uint32_t listening = s.dtr ? kBaudPacketRate : s.lineBaud;
    const std::uint8_t byte = Garble(wire.value, wire.baud, listening);
    RecordTraceEntry(s, wire.at, 'W', byte);
    if (!s.awake) return;
    ++s.bytesSinceRise;
    s.packet[s.packetLen++] = byte;
    const double answerAt = wire.at + LineDelay(s);
    if (!s.config.blockMode) ScheduleLine(s, answerAt, 'D');  // paced: ready for the next byte
    if (s.packetLen < 5) return;
    s.packetLen = 0;
    if (s.config.blockMode) ScheduleLine(s, answerAt, 'C');  // block: packet taken
    HandlePacket(s, wire, answerAt);
}

// RTS rose and fell with no packet byte between: the analyser answers with
// its status. Paced mode keeps a memory read that has sent no data yet, so
// that the library's status retry does not lose it.
void AnswerStrobe(Simulator& s) {
    const double blockAt = s.now + s.config.responseDelayMicros;
    if (!s.config.blockMode && s.read.armed && s.read.dataSent == 0) {
        const Reply data = s.reply;
        StartReply(s, StatusReplyBytes(s, nullptr), blockAt);
        s.reply.dataLeft = data.dataLeft;
        s.reply.channel = data.channel;
        s.reply.highHalf = data.highHalf;
        return;
    }
    s.read = MemoryRead{};
    StartReply(s, StatusReplyBytes(s, nullptr), blockAt);
}

void CountWakePulse(Simulator& s) {
    s.wakePulses = s.now - s.lastDtrRise <= kWakePulseGap ? s.wakePulses + 1 : 1;
    s.lastDtrRise = s.now;
    if (s.wakePulses == kWakePulses && s.wakeAt == kNever) s.wakeAt = s.now + kBootMicros;
}

// Woken by a power-up train: it announces itself on CTS, and in paced mode
// on DSR as well.
void Wake(Simulator& s) {
    s.awake = true;
    s.wakeAt = kNever;
    const double at = s.now + LineDelay(s);
    ScheduleLine(s, at, 'C');
    if (!s.config.blockMode) ScheduleLine(s, at, 'D');
}

void ProcessEventAt(Simulator& s, double t) {
    if (!s.toAnalyser.empty() && s.toAnalyser.front().at <= t) {
        const WireByte wire = s.toAnalyser.front();
        s.toAnalyser.pop_front();
        ReceiveByte(s, wire);
    } else if (!s.lineChanges.empty() && s.lineChanges.front().at <= t) {
        ToggleLine(s);
    } else if (s.blockNextAt <= t) {
        SendBlockByte(s);
    } else if (!s.clockedOut.empty() && s.clockedOut.front().at <= t) {
        SendClockedByte(s);
    } else if (s.wakeAt <= t) {
        Wake(s);
    }
}

}  // namespace

double NextEventTime(const Simulator& s) {
    double next = std::min(s.blockNextAt, s.wakeAt);
    if (!s.toAnalyser.empty()) next = std::min(next, s.toAnalyser.front().at);
    if (!s.lineChanges.empty()) next = std::min(next, s.lineChanges.front().at);
    if (!s.clockedOut.empty()) next = std::min(next, s.clockedOut.front().at);
    return next;
}

void AdvanceModel(Simulator& s, double to) {
    for (;;) {
        const double next = NextEventTime(s);
        if (next > to) break;
        const double at = std::max(next, s.now);
        AcquireUntil(s, at);
        s.now = at;
        ProcessEventAt(s, at);
    }
    if (to > s.now) {
        AcquireUntil(s, to);
        s.now = to;
    }
}

void RecordTraceEntry(Simulator& s, double at, char what, std::uint32_t value) {
    if (s.trace.size() < s.config.traceLimit) s.trace.push_back(SimTraceEntry{at, what, value});
}

void LibrarySetsRts(Simulator& s, bool raised) {
    if (raised == s.rts) return;
    s.rts = raised;
    RecordTraceEntry(s, s.now, 'R', raised);
    if (!s.awake) {
        s.wakePulses = 0;
        return;
    }
    if (raised) {
        s.bytesSinceRise = 0;
        s.packetLen = 0;
        ScheduleLine(s, s.now + LineDelay(s), ReadyLine(s));
    } else if (s.bytesSinceRise == 0) {
        AnswerStrobe(s);
    }
}

void LibrarySetsDtr(Simulator& s, bool raised) {
    if (raised == s.dtr) return;
    s.dtr = raised;
    RecordTraceEntry(s, s.now, 'T', raised);
    if (!s.awake) {
        if (raised && s.rts) CountWakePulse(s);
        return;
    }
    if (!s.config.blockMode) ClockOutByte(s);
}

void LibraryWrites(Simulator& s, std::uint8_t byte) {
    const double end = std::max(s.now, s.portTxFreeAt) + FrameMicros(s.portBaud);
    s.portTxFreeAt = end;
    s.toAnalyser.push_back(WireByte{end, byte, s.portBaud});
}

// What a receiver at one rate makes of a frame sent at another: it samples
// each data bit's middle by its own clock, counted from the start bit's
// edge. Within a few percent the byte survives.
std::uint8_t Garble(std::uint8_t byte, std::uint32_t sentBaud, std::uint32_t receiverBaud) {
    if (sentBaud == receiverBaud) return byte;
    const double senderBitsPerReceiverBit = static_cast<double>(sentBaud) / receiverBaud;
    std::uint8_t received = 0;
    for (int k = 0; k < 8; ++k) {
        const int index = static_cast<int>((1.5 + k) * senderBitsPerReceiverBit);
        // Frame bit 0 is the start bit (0), 1..8 the data, 9 the space parity
        // bit (0); the stop bit and the idle line are 1.
        int level = 1;
        if (index == 0 || index == 9) level = 0;
        if (index >= 1 && index <= 8) level = (byte >> (index - 1)) & 1;
        received = static_cast<std::uint8_t>(received | level << k);
    }
    return received;
}

}  // namespace quor::sim
