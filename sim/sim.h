// A simulated analyser that stands behind a port number.
//
// Passive model: it has no thread. Every port call that reaches it first
// brings the analyser up to "now" on the library's microsecond clock, then
// acts, so nothing comes between the two sides but the calls themselves.
// All functions are thread-safe (one mutex per simulator).
//
// How it answers, where the line protocol leaves the analyser free:
// - It starts at 4800 baud. While DTR is high it listens at 4800 (so a baud
//   packet always gets through); otherwise at the rate of the last packet
//   [0x00, x, x, divisor], 115200 / divisor, a divisor byte of 0 counting 256.
//   Bytes sent at one rate and taken at another are sampled bit by bit, so a
//   few percent apart pass and a wrong rate garbles them.
// - A packet with a wrong checksum is ignored (after its line changes).
// - Paced mode: [0x00, address low, address high, divisor] with DTR low is a
//   memory read that sends data words for as many DTR edges as come after
//   its status reply; the same packet again, once data words have gone out,
//   asks for the checksum. A status strobe before any data word has gone
//   restarts the status reply and keeps the read. Block mode: 0x40 / 0x42
//   read requests (in either mode) send the status reply and their words.
// - A reply or line change comes responseDelayMicros after what it answers;
//   block-mode replies start after the "taken" CTS change or the strobe's
//   RTS fall. Any later packet or strobe replaces a reply still going out.
// - The preset acquisition time is in seconds of the selected timer; the
//   threshold discards pulses below it on a 15-bit height scale; the clear
//   packet clears the current group and both timers; the peak mode is kept
//   but does not shape the spectrum. Pulses are drawn from the seed at
//   countRatePerSecond of live time, so the same seed and live time give the
//   same spectrum; they reach the memory in steps of 1 ms of live time (50 ms
//   at rates where so short a step would cost more than its pulses), and
//   whenever the acquisition stops or what shapes it changes. Memory holds 32768 channels in groups of the
//   channel count.
// - The date packet is taken for centuries 19 and 20 (the other command bytes
//   are commands). The clock ticks as a calendar; a date set out of range
//   stays as set while the time of day runs.
// - Asleep (awake = false), it counts DTR pulses while RTS is high; 100 in a
//   train wake it, and a second later it changes CTS (and in paced mode DSR).
//
// The port layer copies the endpoint at open, so a simulator destroyed while
// a port is open on it lives on, silent, until that port is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/port.h"
#include "quordll.h"

namespace quor::sim {

struct SimConfig {
    bool blockMode = false;             // the handshake mode its power-up answer selects
    int deviceType = 2;                 // 2 reports a serial number, 1 reports 0
    std::uint16_t serialNumber = 4711;  // used when deviceType is 2
    std::uint32_t seed = 1;             // the spectrum's peaks and noise
    double responseDelayMicros = 30;    // from a line change or byte to its answer (line change, reply byte)
    bool awake = true;                  // false: answers nothing until a power-up train
    std::uint8_t batteryLevel = 200;    // raw level; 0 = none reported
    double countRatePerSecond = 20000;  // events into the spectrum while acquiring
    double deadTimeFraction = 0.05;     // live time runs this much behind real time
    std::uint8_t gainCode = 0;          // at creation: 16384 >> gainCode channels
    PortProperties properties{1, 1, 3, 115200, 0, 0};
    std::uint8_t batteryCondition = 0;    // reported in bit 7 of the control byte
    std::int64_t clockStartSeconds = -1;  // calendar clock at creation, as seconds since
                                          // 1970-01-01 00:00:00; -1 = the host's local time
    std::uint32_t portBaud = 9600;        // the port's rate before the library sets one
    std::size_t traceLimit = 1 << 20;     // trace entries kept; later ones are not recorded
    // A USB serial adapter between the library and the analyser; 0 for both
    // is a port on the computer's own bus.
    double usbTurnMicros = 0;    // an RTS or DTR change is a USB round trip: the call returns after it, the
                                 // line moves halfway through
    double usbReportMicros = 0;  // the adapter reports the modem status and hands over received bytes in
                                 // packets this often: a status read sees the lines as of the last packet,
                                 // a byte is readable from the first packet after it arrived
};

// Faults to inject. Counters count down as they are used.
struct SimFaults {
    bool silent = false;           // sends no byte and changes no line (still acts on what it hears)
    bool noModemAnswer = false;    // bytes as usual, no CTS/DSR changes
    int badStatusChecksums = 0;    // next N status-format replies carry a wrong checksum byte
    int badDataChecksums = 0;      // next N checksum replies carry a wrong data sum
    int dropBytes = 0;             // next N reply bytes are lost on the line
    int addBytes = 0;              // next N replies gain one stray byte at their start
    double lateLineMicros = 0;     // added to every modem-line answer
    double lateByteMicros = 0;     // added before each reply's first byte
    bool failRead = false;         // port read fails (unplugged adapter)
    bool failWrite = false;        // port write fails
    bool failModemStatus = false;  // modem-status read fails
    int systemError = 5;           // the error number those failures return
};

// A packet as the analyser received it, with the library-clock time of its last byte.
struct SimPacket {
    std::uint8_t bytes[5];
    double micros;
    std::uint32_t lineBaud;  // the port's rate while it travelled
};

// One event of the analyser-side wire trace, at the library-clock time it
// happened on the analyser's side of the line:
//   'R' RTS, 'T' DTR: the new level, when the library set it
//   'W' a byte from the library, as the analyser received it (end of its frame)
//   'S' a byte the analyser sent, as sent (start of its frame; later lost or garbled bytes too)
//   'C' CTS, 'D' DSR: the new level, when the analyser changed it
//   'B' the rate the library set on the port; 'L' the analyser's own rate after a baud packet
struct SimTraceEntry {
    double micros;
    char what;
    std::uint32_t value;
};

struct Simulator;

Simulator* CreateSimulator(const SimConfig& config);
void DestroySimulator(Simulator* sim);  // detaches it first; see above for an open port

// Makes PortOpen(port) open this simulator. false for a port outside
// 0..QUOR_PORT_COUNT-1 or a simulator that does not exist. Detach takes
// whatever is attached to the number away.
bool AttachSimulator(int port, Simulator* sim);
void DetachSimulator(int port);
// The simulator attached to port, or null (nothing, or no simulator, there).
Simulator* AttachedSimulator(int port);

void SetFaults(Simulator* sim, const SimFaults& faults);
SimFaults GetFaults(Simulator* sim);

// What the analyser holds now (brought up to now first).
std::vector<SimPacket> ReceivedPackets(Simulator* sim);
void ClearReceivedPackets(Simulator* sim);
std::vector<SimTraceEntry> Trace(Simulator* sim);
void ClearTrace(Simulator* sim);
StatusRecord CurrentStatus(Simulator* sim);  // the record its next status reply carries
std::uint32_t ChannelCount(Simulator* sim);  // at its current gain
// Counts of the current group from firstChannel on.
std::vector<std::uint32_t> Memory(Simulator* sim, int firstChannel, int count);
void SetMemory(Simulator* sim, int firstChannel, const std::vector<std::uint32_t>& counts);
bool Acquiring(Simulator* sim);
bool BlockModeSelected(Simulator* sim);  // the mode it answers in
std::uint32_t LineBaud(Simulator* sim);  // the rate the baud packet set
std::uint16_t LockValue(Simulator* sim);
std::uint32_t PresetTime(Simulator* sim);
// BCD clock bytes in record order: century, year, month, day, 0, hours, minutes, seconds.
void ClockBytes(Simulator* sim, std::uint8_t clock[8]);

// Parses comma-separated key=value options into a config and faults, on top
// of what they hold; false, a message and both left as they were on a bad
// option. Keys:
//   mode=block|paced     handshake mode              type=1|2      device type
//   serial=N             serial number (type 2)      seed=N        spectrum seed
//   delay=US             response delay, microseconds
//   awake=0|1            0: asleep until a power-up train
//   battery=N            raw battery level 0..255    condition=0|1 battery condition bit
//   rate=N               events per live second      dead=F        dead-time fraction 0..<1
//   channels=N           channels at creation, 128 .. 16384, a power of two
//   clock=N              clock at creation, seconds since 1970 (-1 host local time)
//   portbaud=N           port rate before the library sets one
//   usbturn=US           a USB adapter's round trip for a line change, microseconds
//   usbreport=US         its status and data packet period, microseconds
//   maxbaud=N, rxqueue=N, txqueue=N, caps=N, service=N, subtype=N   port properties
//   silent=0|1  nomodem=0|1  badstatus=N  baddata=N  drop=N  add=N
//   lateline=US  latebyte=US  failread=0|1  failwrite=0|1  failmodem=0|1  errno=N
//                        the faults of SimFaults, in the same order
bool ParseOptions(const std::string& text, SimConfig* config, SimFaults* faults, std::string* error);

}  // namespace quor::sim
