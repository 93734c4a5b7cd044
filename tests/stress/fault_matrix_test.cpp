// Every fault the simulated analyser can inject, during each kind of
// exchange, in both handshake modes: the documented error or a correct
// retry, nothing written to a caller's buffer beyond what the operation may
// write, no hang, and a connect afterwards that works.
//
// Library time runs kWarp times faster than real time (WarpLibraryClock): a
// fault that costs ten attempts of 750 ms costs a fraction of that here. The
// power-up has no deadline to speed up, only a real pause, and its pulse
// train must keep its rises within 50 ms of library time to wake the
// analyser: there library time runs at half real time, so that a worker
// held off the processor on a busy machine does not break the train.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/analyser_fixture.h"

namespace quor::testing {
namespace {

constexpr double kHangSeconds = 60;  // real seconds; the slowest cell takes a few
constexpr double kPowerUpWarp = 0.5;

enum Exchange { kPacket, kStatus, kSpectrum, kClock, kConnect, kPowerUp, kExchanges };
const char* const kExchangeNames[kExchanges] = {"Packet", "Status",  "Spectrum",
                                                "Clock",  "Connect", "PowerUp"};

// Expected results besides the error codes themselves.
constexpr int kWorks = 0;             // success, and the data is right
constexpr int kAnyDocumented = 1000;  // success or one of the link's documented errors
constexpr int kPacedFallback = 1001;  // power-up: no answer seen, said so, and paced mode
constexpr int kSkip = 1002;           // the fault does not touch this exchange
constexpr int kSystemError = 5;       // what the simulator's failing port calls return
constexpr int T = ERR_READ_TIMEOUT;
constexpr int K = ERR_STATUS_CHECKSUM;
constexpr int N = ERR_NO_ANSWER;

sim::SimFaults Silent() {
    sim::SimFaults f;
    f.silent = true;
    return f;
}
sim::SimFaults NoModemAnswer() {
    sim::SimFaults f;
    f.noModemAnswer = true;
    return f;
}
sim::SimFaults Counted(int badStatus, int badData, int drop, int add) {
    sim::SimFaults f;
    f.badStatusChecksums = badStatus;
    f.badDataChecksums = badData;
    f.dropBytes = drop;
    f.addBytes = add;
    return f;
}
sim::SimFaults Late(double line, double byte) {
    sim::SimFaults f;
    f.lateLineMicros = line;
    f.lateByteMicros = byte;
    return f;
}
sim::SimFaults Failing(bool read, bool write, bool modem) {
    sim::SimFaults f;
    f.failRead = read;
    f.failWrite = write;
    f.failModemStatus = modem;
    f.systemError = kSystemError;
    return f;
}

constexpr int kMany = 1000000;

struct FaultRow {
    const char* name;
    sim::SimFaults faults;
    int expected[kExchanges];  // packet, status, spectrum, clock, connect, power-up
};

// Packet: SetAcquisitionTime, a direct packet. Status: GetStatus. Spectrum:
// GetData of 64 channels. Clock: GetDateAndTime. Connect and PowerUp: the
// sequences themselves. The edge waits' deadline is 200 ms; the reception
// deadlines are 500 ms (paced) and 750 ms (block) after the per-byte waits.
// A reply too late is far too late: a worker preempted on a busy machine
// starts its deadline late, and must still miss it. A packet whose attempt
// saw no line move is not reported as sent, even where the analyser acted
// on it: the library cannot tell that from nobody listening.
const FaultRow kFaults[] = {
    {"None", {}, {kWorks, kWorks, kWorks, kWorks, kWorks, kWorks}},
    {"Silent", Silent(), {N, T, T, N, N, kPacedFallback}},
    {"NoModemAnswer", NoModemAnswer(), {N, kWorks, N, N, N, kPacedFallback}},
    {"OneBadStatusChecksum", Counted(1, 0, 0, 0), {kWorks, kWorks, kWorks, kWorks, kWorks, kSkip}},
    {"BadStatusChecksums", Counted(kMany, 0, 0, 0), {kWorks, K, K, kWorks, K, kSkip}},
    {"OneBadDataChecksum", Counted(0, 1, 0, 0), {kWorks, kWorks, kWorks, kWorks, kWorks, kSkip}},
    {"BadDataChecksums", Counted(0, kMany, 0, 0), {kWorks, kWorks, ERR_DATA_CHECKSUM, kWorks, kWorks, kSkip}},
    {"OneDroppedByte", Counted(0, 0, 1, 0), {kWorks, kWorks, kWorks, kWorks, kWorks, kSkip}},
    {"DroppedBytes", Counted(0, 0, kMany, 0), {kWorks, T, T, T, T, kSkip}},
    // The clock reply has no checksum: a stray byte shifts it and it is taken as it comes.
    {"OneAddedByte", Counted(0, 0, 0, 1), {kWorks, kWorks, kWorks, kAnyDocumented, kWorks, kSkip}},
    {"AddedBytes", Counted(0, 0, 0, kMany), {kWorks, K, K, kAnyDocumented, K, kSkip}},
    {"LinesJustInTime", Late(150000, 0), {kWorks, kWorks, kWorks, kWorks, kWorks, kWorks}},
    // Past the edge wait the library goes on as if the line had changed; what
    // the analyser makes of that is its own affair.
    {"LinesTooLate",
     Late(250000, 0),
     {kAnyDocumented, kAnyDocumented, kAnyDocumented, kAnyDocumented, kAnyDocumented, kWorks}},
    {"RepliesJustInTime", Late(0, 300000), {kWorks, kWorks, kWorks, kWorks, kWorks, kSkip}},
    {"RepliesTooLate", Late(0, 3000000), {kWorks, T, T, T, T, kSkip}},
    {"Unplugged",
     Failing(true, true, true),
     {kSystemError, kSystemError, kSystemError, kSystemError, kSystemError, kPacedFallback}},
    {"ReadsFail",
     Failing(true, false, false),
     {kWorks, kSystemError, kSystemError, kSystemError, kSystemError, kSkip}},
    {"WritesFail",
     Failing(false, true, false),
     {kSystemError, kWorks, kSystemError, kSystemError, kSystemError, kSkip}},
};

struct Cell {
    const FaultRow* fault;
    Exchange exchange;
    bool block;
};

std::vector<Cell> AllCells() {
    std::vector<Cell> cells;
    for (const FaultRow& fault : kFaults) {
        for (int e = 0; e < kExchanges; ++e) {
            if (fault.expected[e] == kSkip) continue;
            for (bool block : {false, true}) cells.push_back({&fault, static_cast<Exchange>(e), block});
        }
    }
    return cells;
}

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << kExchangeNames[cell.exchange] << " under " << cell.fault->name << ", " << ModeName(cell.block);
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
    return std::string(kExchangeNames[info.param.exchange]) + "_" + info.param.fault->name + "_" +
           ModeName(info.param.block);
}

bool Documented(int result) {
    static const int kCodes[] = {
        0, ERR_READ_TIMEOUT, ERR_STATUS_CHECKSUM, ERR_DATA_CHECKSUM, ERR_LINK_CLOSED, ERR_NO_ANSWER, kSystemError};
    return std::find(std::begin(kCodes), std::end(kCodes), result) != std::end(kCodes);
}

constexpr std::uint8_t kUntouched = 0xA5;
constexpr int kGuard = 64;  // bytes after every caller buffer that nothing may write

// A caller's buffer with a guard band behind it.
struct Guarded {
    explicit Guarded(std::size_t size) : size(size), bytes(size + kGuard, kUntouched) {}
    std::uint8_t* data() { return bytes.data(); }
    bool GuardIntact() const {
        return std::all_of(bytes.begin() + size, bytes.end(), [](std::uint8_t b) { return b == kUntouched; });
    }
    bool Untouched() const {
        return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == kUntouched; });
    }
    std::size_t size;
    std::vector<std::uint8_t> bytes;
};

constexpr int kChannels = 64;

class FaultMatrix : public AnalyserTest, public ::testing::WithParamInterface<Cell> {
  protected:
    void SetUp() override {
        AnalyserTest::SetUp();
        WarpLibraryClock(GetParam().exchange == kPowerUp ? kPowerUpWarp : kWarp);
    }

    // The exchange under the fault: its result, with the checks of what it
    // wrote made against the expectation.
    int RunExchange(int expected) {
        switch (GetParam().exchange) {
            case kPacket:
                return Packet(expected);
            case kStatus:
                return Status(expected);
            case kSpectrum:
                return Spectrum(expected);
            case kClock:
                return Clock(expected);
            case kConnect:
                return QuorConnect(kPort, kBaud, 0);
            default:
                return QuorPowerUp(kPort);
        }
    }

    int Packet(int expected) {
        const int result = QuorSetAcquisitionTime(4242);
        if (result == 0 && expected == kWorks) {
            EXPECT_EQ(sim::PresetTime(analyser_), 4242u);
        }
        return result;
    }

    // On failure the record may hold a reply that failed its checksum; never more than 20 bytes.
    int Status(int expected) {
        Guarded record(sizeof(StatusRecord));
        const int result = QuorGetStatus(reinterpret_cast<StatusRecord*>(record.data()));
        EXPECT_TRUE(record.GuardIntact());
        if (result == 0 && expected == kWorks) {
            StatusRecord got;
            std::memcpy(&got, record.data(), sizeof got);
            const StatusRecord want = sim::CurrentStatus(analyser_);
            EXPECT_EQ(got.control, want.control);
            EXPECT_EQ(got.serialNumber, want.serialNumber);
        }
        return result;
    }

    // A failed opening status read leaves the buffer alone; a failed pass
    // may leave part of the 64 slots written, never anything past them.
    int Spectrum(int expected) {
        std::vector<std::uint32_t> counts(kChannels);
        for (int k = 0; k < kChannels; ++k) counts[k] = 0x00010001u * (k + 1) + 0x01000000u;
        sim::SetMemory(analyser_, 0, counts);
        Guarded buffer(kChannels * 4);
        const int result = QuorGetData(reinterpret_cast<unsigned int*>(buffer.data()), 0, kChannels);
        EXPECT_TRUE(buffer.GuardIntact());
        if (result == ERR_READ_TIMEOUT || result == ERR_STATUS_CHECKSUM) {
            // Both end the opening status read here, before any data.
            if (GetParam().fault->expected[kStatus] == result) {
                EXPECT_TRUE(buffer.Untouched());
            }
        }
        if (result == 0 && expected == kWorks) {
            std::vector<std::uint32_t> got(kChannels);
            std::memcpy(got.data(), buffer.data(), kChannels * 4);
            EXPECT_EQ(got, counts);
        }
        return result;
    }

    // 20 bytes on success, none on failure.
    int Clock(int expected) {
        Guarded text(20);
        const int result = QuorGetDateAndTime(reinterpret_cast<char*>(text.data()));
        EXPECT_TRUE(text.GuardIntact());
        if (result != 0) {
            EXPECT_TRUE(text.Untouched());
        }
        if (result == 0) {
            const char* t = reinterpret_cast<const char*>(text.data());
            EXPECT_EQ(t[19], '\0');
            if (expected == kWorks) {
                EXPECT_EQ(std::string(t, 14), "12/31/2008 12:") << t;
            }
        }
        return result;
    }

    void CheckPowerUp(int result, int expected) {
        ASSERT_EQ(result, expected == kPacedFallback ? ERR_NO_ANSWER : 0);
        const bool block = GetParam().block && expected != kPacedFallback;
        EXPECT_EQ(gLink.blockMode.load(), block ? 1 : 0);
    }
};

TEST_P(FaultMatrix, DocumentedResultAndAWorkingConnectAfter) {
    const Cell& cell = GetParam();
    const int expected = cell.fault->expected[cell.exchange];
    ASSERT_NO_FATAL_FAILURE(Attach(cell.block, cell.exchange != kPowerUp));
    if (cell.exchange != kConnect && cell.exchange != kPowerUp) {
        ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
    }
    SetFaults(cell.fault->faults);
    const auto start = std::chrono::steady_clock::now();
    const int result = RunExchange(expected);
    const double seconds = SecondsSince(start);
    SetFaults({});
    EXPECT_LT(seconds, kHangSeconds);

    if (cell.exchange == kPowerUp) {
        CheckPowerUp(result, expected);
    } else if (expected == kAnyDocumented) {
        EXPECT_TRUE(Documented(result)) << result;
    } else {
        EXPECT_EQ(result, expected) << "after " << seconds << " s";
    }
    if (cell.exchange == kConnect && result != 0) {
        EXPECT_EQ(QuorGetGain(), ERR_NOT_CONNECTED);
    }

    // The mode as a working power-up finds it; then a connect, and a request on it.
    gLink.blockMode.store(cell.block ? 1 : 0);
    ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
    EXPECT_EQ(QuorGetGain(), static_cast<int>(sim::ChannelCount(analyser_)));
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultMatrix, ::testing::ValuesIn(AllCells()), CellName);

}  // namespace
}  // namespace quor::testing

namespace quor::testing {
namespace {

// The adapter pulled out in the middle of a spectrum read, and a new one
// plugged in: the read ends with an error and within its bounds, and the
// next connect finds the new analyser.
class Replug : public AnalyserTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Replug, UnpluggedDuringAReadThenAConnectWorks) {
    // A read that loses its analyser makes ten attempts of ten status reads
    // each: 80 s of library time, so a faster clock here.
    WarpLibraryClock(4 * kWarp);
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
    std::vector<unsigned> buffer(1024 + 16, 0xA5A5A5A5);
    int slot = 0x5EED;
    ASSERT_GE(QuorAsyncGetData(&slot, buffer.data(), 0, 1024), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim::DestroySimulator(analyser_);  // the port stays open on a silent line
    analyser_ = nullptr;
    EXPECT_TRUE(Documented(QuorGetGain()));  // queued behind the read: the read has ended
    EXPECT_TRUE(Documented(slot) && slot != 0) << slot;
    for (std::size_t k = 1024; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], 0xA5A5A5A5u) << k;
    ASSERT_NO_FATAL_FAILURE(Attach(GetParam()));
    ASSERT_EQ(QuorConnect(kPort, kBaud, 0), 0);
    EXPECT_EQ(QuorGetGain(), static_cast<int>(sim::ChannelCount(analyser_)));
}

INSTANTIATE_TEST_SUITE_P(BothModes, Replug, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return ModeName(info.param); });

}  // namespace
}  // namespace quor::testing
