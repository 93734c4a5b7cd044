// The simulated analyser fed anything from the library's side of the line:
// line changes in any order, stray bytes and whole packets at any rate,
// reads, purges, rate changes, faults switched on and off, and the
// simulator destroyed while its port is still open. It must never crash,
// hand back more than was asked, or break what its queries promise.
#include <cstdint>
#include <vector>

#include "platform/port.h"
#include "sim/sim.h"
#include "timing/micro_clock.h"
#include "require.h"

namespace quor {
namespace {

constexpr int kPort = 3;
constexpr int kMaxReads = 6;              // an empty read waits up to 10 ms
constexpr double kMaxWaitMicros = 20000;  // spun waits per input
constexpr std::uint32_t kRates[] = {300, 1200, 4800, 9600, 19200, 38400, 57600, 115200};

using fuzz::Require;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Next() { return at < size ? data[at++] : 0; }
    bool Done() const { return at >= size; }
};

sim::SimConfig ConfigFrom(std::uint8_t b) {
    sim::SimConfig config;
    config.blockMode = (b & 1) != 0;
    config.deviceType = (b & 2) ? 1 : 2;
    config.awake = (b & 4) == 0;
    config.responseDelayMicros = (b >> 3) * 10.0;
    config.clockStartSeconds = 1230767998;  // a fixed calendar, not the host's
    config.traceLimit = 4096;
    return config;
}

sim::SimFaults FaultsFrom(std::uint8_t a, std::uint8_t b) {
    sim::SimFaults f;
    f.silent = (a & 0x01) != 0;
    f.noModemAnswer = (a & 0x02) != 0;
    f.failRead = (a & 0x04) != 0;
    f.failWrite = (a & 0x08) != 0;
    f.failModemStatus = (a & 0x10) != 0;
    f.badStatusChecksums = b & 3;
    f.badDataChecksums = (b >> 2) & 3;
    f.dropBytes = (b >> 4) & 3;
    f.addBytes = (b >> 6) & 3;
    f.lateLineMicros = (a & 0x20) ? 1000 : 0;
    f.lateByteMicros = (a & 0x40) ? 1000 : 0;
    return f;
}

// What the queries promise whatever has happened on the line.
void CheckQueries(sim::Simulator* analyser, bool statusFaults) {
    const std::uint32_t channels = sim::ChannelCount(analyser);
    Require(channels >= 128 && channels <= 16384 && (channels & (channels - 1)) == 0);
    const StatusRecord status = sim::CurrentStatus(analyser);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&status);
    unsigned sum = 0;
    for (int k = 1; k < 20; ++k) sum += bytes[k];
    if (!statusFaults) Require(static_cast<std::uint8_t>(sum) == bytes[0]);
    Require(sim::Memory(analyser, static_cast<int>(channels) - 4, 4).size() == 4);
    Require(sim::Trace(analyser).size() <= 4096);
}

struct Run {
    sim::Simulator* analyser;
    SerialPort* port;
    bool destroyed = false;
    bool statusFaults = false;
    int reads = 0;
    double waited = 0;
};

void SendWholePacket(Run& run, Input& in) {
    std::uint8_t packet[5];
    for (int i = 0; i < 4; ++i) packet[i] = in.Next();
    packet[4] = static_cast<std::uint8_t>(packet[0] + packet[1] + packet[2] + packet[3]);
    for (std::uint8_t b : packet) PortWriteByte(run.port, b);
}

void ReadSome(Run& run, int wanted) {
    if (run.reads++ >= kMaxReads) return;
    std::vector<std::uint8_t> buffer(wanted);
    int got = -1;
    if (PortRead(run.port, buffer.data(), wanted, &got) == 0) Require(got >= 0 && got <= wanted);
}

void Step(Run& run, Input& in) {
    const std::uint8_t op = in.Next();
    const std::uint8_t arg = in.Next();
    switch (op % 11) {
        case 0:
            PortSetRts(run.port, arg & 1);
            break;
        case 1:
            PortSetDtr(run.port, arg & 1);
            break;
        case 2:
            PortWriteByte(run.port, arg);
            break;
        case 3:
            ReadSome(run, arg % 64);
            break;
        case 4:
            PortPurgeReceive(run.port);
            break;
        case 5: {
            LineSettings settings{};
            if (PortGetLineSettings(run.port, &settings) != 0) break;
            settings.baudRate = kRates[arg % 8];
            PortSetLineSettings(run.port, &settings);
            break;
        }
        case 6:
            if (run.waited < kMaxWaitMicros) BusyWaitMicros(arg * 20.0);
            run.waited += arg * 20.0;
            break;
        case 7: {
            std::uint32_t status = 0;
            PortGetModemStatus(run.port, &status);
            break;
        }
        case 8:
            if (run.destroyed) break;
            sim::SetFaults(run.analyser, FaultsFrom(arg, in.Next()));
            run.statusFaults = true;
            break;
        case 9:
            SendWholePacket(run, in);
            break;
        case 10:
            if (run.destroyed) break;
            if (arg == 0xDD) {  // gone while its port is open, like an unplugged device
                sim::DestroySimulator(run.analyser);
                run.destroyed = true;
                break;
            }
            CheckQueries(run.analyser, run.statusFaults);
            break;
    }
}

}  // namespace
}  // namespace quor

using namespace quor;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    Input in{data, size};
    Run run{sim::CreateSimulator(ConfigFrom(in.Next())), nullptr};
    Require(sim::AttachSimulator(kPort, run.analyser));
    Require(PortOpen(kPort, &run.port) == 0);
    while (!in.Done()) Step(run, in);
    if (!run.destroyed) CheckQueries(run.analyser, run.statusFaults);
    PortClose(run.port);
    if (!run.destroyed) sim::DestroySimulator(run.analyser);
    return 0;
}
