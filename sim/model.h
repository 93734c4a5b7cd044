// The simulated analyser's state and the model that moves it, shared by the
// files of sim/. Every function here expects the simulator's mutex held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/port_endpoint.h"
#include "platform/port_wire.h"
#include "sim/sim.h"

namespace quor::sim {

constexpr int kAmplitudeBins = 32768;  // pulse heights, in threshold units
constexpr std::uint32_t kDefaultLineBaud = 4800;
constexpr double kNever = 1e300;

// A byte on the wire: when its frame ends, and the rate it was sent at.
struct WireByte {
    double at;
    std::uint8_t value;
    std::uint32_t baud;
};

// A CTS ('C') or DSR ('D') change that the analyser has decided on.
struct LineChange {
    double at;
    char line;
};

// What the analyser is sending or holds ready to send: a fixed head (status,
// checksum or clock reply), then, for a memory read, data words low byte
// first from consecutive channels of one half.
struct Reply {
    bool active = false;
    bool started = false;  // its first byte is gone (the late-byte fault applies before it)
    std::vector<std::uint8_t> head;
    std::size_t headPos = 0;
    std::int64_t dataLeft = 0;  // data bytes still to send; -1 until the next command
    std::uint32_t channel = 0;  // next channel as addressed, within the current group
    bool highHalf = false;
    bool highByteNext = false;
    std::uint16_t word = 0;
};

// The memory read that a checksum request refers to.
struct MemoryRead {
    bool armed = false;
    std::uint16_t address = 0;  // 4 x channel + 2 x half
    std::uint32_t sum = 0;      // of the data bytes sent, as sent
    std::uint32_t dataSent = 0;
};

struct Simulator {
    std::mutex mutex;
    SimConfig config;
    SimFaults faults;
    PortEndpoint endpoint;  // handed to the port seam; context is this record
    bool orphaned = false;  // destroyed while its port was open: freed when that port closes

    double now = 0;  // library-clock microseconds the model has reached

    // The port, as the library sees it.
    bool portOpen = false;
    std::uint32_t portBaud = 9600;
    bool rts = false, dtr = false;       // set by the library
    bool cts = false, dsr = false;       // set by the analyser
    std::deque<LineChange> lineChanges;  // sorted by time
    std::deque<LineChange>
        unreported;                   // made, and not yet in a USB adapter's status packet (usbReportMicros)
    std::deque<WireByte> toAnalyser;  // library bytes still on the wire
    double portTxFreeAt = 0;
    std::deque<WireByte> toLibrary;   // analyser bytes; readable from their time on
    std::deque<WireByte> clockedOut;  // paced: clocked, going out at their time (start)
    double analyserTxFreeAt = 0;

    // The analyser's link side.
    bool awake = true;
    double wakeAt = kNever;
    int wakePulses = 0;
    double lastDtrRise = -kNever;
    std::uint32_t lineBaud = kDefaultLineBaud;
    int bytesSinceRise = 0;
    std::uint8_t packet[5] = {};
    int packetLen = 0;
    Reply reply;
    double blockNextAt = kNever;  // block mode: start of the next reply byte
    MemoryRead read;

    // The analyser's state.
    std::uint8_t control = 0;  // bit 7 is the battery's own, reported from config
    std::uint16_t thresholdWord = 0;
    std::uint16_t group = 0;
    std::uint16_t lockValue = 0;
    std::uint32_t presetSeconds = 0;  // 0 = none
    double realMicros = 0, liveMicros = 0;
    double acquiredLiveMicros = 0;        // all live time ever acquired; pulses follow it
    std::uint64_t events = 0;             // pulses drawn so far
    double drawnLiveMicros = 0;           // the live time they were drawn up to
    std::vector<std::uint32_t> memory;    // kMemoryChannels counts
    std::vector<std::uint32_t> shapeCdf;  // kAmplitudeBins, cumulative, scaled to 2^32
    std::uint64_t eventRng = 0;
    std::uint8_t clockBase[8] = {};  // BCD, record order, as set at clockBaseMicros
    double clockBaseMicros = 0;

    std::vector<SimPacket> packets;
    std::vector<SimTraceEntry> trace;
};

// model.cpp: the line, the packets and the replies.
void AdvanceModel(Simulator& s, double to);
double NextEventTime(const Simulator& s);
void RecordTraceEntry(Simulator& s, double at, char what, std::uint32_t value);
void LibrarySetsRts(Simulator& s, bool raised);
void LibrarySetsDtr(Simulator& s, bool raised);
void LibraryWrites(Simulator& s, std::uint8_t byte);
std::uint8_t Garble(std::uint8_t byte, std::uint32_t sentBaud, std::uint32_t receiverBaud);

// sim.cpp: the simulators that exist. IsLive needs the registry mutex held;
// it is taken before any simulator's own mutex.
std::mutex& RegistryMutex();
bool IsLive(const Simulator* sim);
// Frees a record destroyed while its port was open, once that port closed
// (its mutex free).
void FreeOrphan(Simulator* sim);
// Takes the simulator's mutex (the one function here that expects it free)
// and brings the model up to now on the library's clock.
std::unique_lock<std::mutex> Enter(Simulator& s);

// endpoint.cpp: the port seam's calls on this simulator.
PortEndpoint SimulatorEndpoint(Simulator* sim);

// state.cpp: acquisition, timers, memory, status record and clock.
void InitState(Simulator& s);
void AcquireUntil(Simulator& s, double to);
std::uint32_t ChannelsAtGain(const Simulator& s);
std::uint32_t& MemoryCell(Simulator& s, std::uint32_t channel);
void BuildStatusRecord(const Simulator& s, std::uint8_t record[20]);
std::uint32_t EncodeTimer(double micros);
void CurrentClock(const Simulator& s, std::uint8_t clock[8]);
void SetClockFields(Simulator& s, int first, const std::uint8_t* bcd, int count);
// Brings the pulses of an acquisition into the memory up to now, before
// anything changes where or whether they count.
void FlushPulses(Simulator& s);
void ApplyControl(Simulator& s, std::uint8_t control, std::uint16_t thresholdWord);
void ClearMemoryAndTime(Simulator& s, bool data, bool time);

}  // namespace quor::sim
