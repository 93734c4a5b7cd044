// The command of each operation, and the table of operations that names them.
#include "commands/commands.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <string_view>

#include "commands/clock_text.h"
#include "commands/sequences.h"
#include "commands/spectrum.h"
#include "link/abort.h"
#include "link/link_state.h"
#include "link/packet.h"
#include "link/status.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace quor {

namespace {

// The fields keep the ranges of std::tm, with months from 0 and years from 1900; SendTimeStamp
// converts them.
LocalTime SystemLocalTime() {
    const std::tm parts = LocalTimeOf(std::time(nullptr));
    return {parts.tm_sec, parts.tm_min, parts.tm_hour, parts.tm_mday, parts.tm_mon, parts.tm_year};
}

// Never null, since SetLocalTimeSource puts the system clock back in place of a null source, so
// SendTimeStamp calls it without a test.
std::atomic<LocalTimeSource> gLocalTimeSource{&SystemLocalTime};

// ---- Queries: the status, then one field of it ----------------------------

int SerialNumber(const StatusRecord& r) { return r.serialNumber; }
int BatteryType(const StatusRecord& r) { return (r.control & kBatteryTypeBit) ? 1 : 0; }
int BatteryCondition(const StatusRecord& r) { return (r.control & kBatteryConditionBit) ? 1 : 0; }
int BatteryCapacity(const StatusRecord& r) {
    // A level of 0 does not go through BatteryPercent; it gives 101, which is above a full 100
    // percent.
    if (r.batteryLevel == 0) return 101;
    return BatteryPercent(BatteryType(r), r.batteryLevel);
}
// Only the low ten bits are the group number: a field of 0x0405 gives 5.
int Group(const StatusRecord& r) { return r.group & 0x03FF; }
int Gain(const StatusRecord& r) { return ChannelsForGainCode(GainCode(r)); }
int RealTime(const StatusRecord& r) { return TimerMilliseconds(r.realTime); }
int LiveTime(const StatusRecord& r) { return TimerMilliseconds(r.liveTime); }
int Threshold(const StatusRecord& r) { return r.threshold & kThresholdBits; }

// The field getter is a template argument, so each query becomes a plain function with the
// signature a table row needs. Errors and field values share the one return value, and the getter
// runs only after a successful read.
template <int (*Field)(const StatusRecord&)>
int Query(const OperationParams&) {
    const int result = ReadWorkerStatus();
    return result != 0 ? result : Field(WorkerRecord());
}

// ---- Settings: read-modify-write of the control byte and threshold word ----
// Only the named bits change; the rest go back as the analyser reported them.

void SetBit(std::uint8_t& byte, std::uint8_t bit, bool on) {
    byte = static_cast<std::uint8_t>(on ? (byte | bit) : (byte & ~bit));
}

void AbsolutePeak(StatusRecord& r, const OperationParams&) { r.threshold |= kAbsolutePeakBit; }
void FirstPeak(StatusRecord& r, const OperationParams&) { r.threshold &= kThresholdBits; }
void RealTimer(StatusRecord& r, const OperationParams&) { SetBit(r.control, kLiveTimerBit, false); }
void LiveTimer(StatusRecord& r, const OperationParams&) { SetBit(r.control, kLiveTimerBit, true); }
void Stop(StatusRecord& r, const OperationParams&) { SetBit(r.control, kAcquireBit, false); }
// Only the lowest bit of the value counts, so 2 selects the same type as 0.
void Battery(StatusRecord& r, const OperationParams& p) { SetBit(r.control, kBatteryTypeBit, p.value & 1); }
// The threshold and the peak mode share one word: the mode bit is kept from the analyser's report,
// and parameter bits outside kThresholdBits are dropped.
void ThresholdBits(StatusRecord& r, const OperationParams& p) {
    r.threshold =
        static_cast<std::uint16_t>((r.threshold & kAbsolutePeakBit) | (p.threshold & kThresholdBits));
}
void GainBits(StatusRecord& r, const OperationParams& p) {
    r.control = static_cast<std::uint8_t>((r.control & ~kGainBits) | GainCodeForChannels(p.value));
}

// The status is read anew for each change, so the bits that go back are the analyser's present
// ones and not those of an earlier read. Change edits the worker's record in place, and
// SendControl sends from that same record. A failed read ends the command before anything is sent.
template <void (*Change)(StatusRecord&, const OperationParams&)>
int Setting(const OperationParams& params) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    StatusRecord& record = WorkerRecord();
    Change(record, params);
    return SendControl(record);
}

// ---- Direct packets: the parameter as it came, no status read -------------

std::uint8_t Byte(std::uint32_t value, int shift) {
    return static_cast<std::uint8_t>((value >> shift) & 0xFF);
}

// The value goes low byte first: 0x1234 is sent as 0x34, 0x12, and bits above the sixteenth are
// dropped. The conversion to unsigned makes the shifts take the plain bit pattern of a negative
// value.
int SendLock(const OperationParams& p) {
    const auto v = static_cast<std::uint32_t>(p.value);
    return SendPacket4(0x75, Byte(v, 0), Byte(v, 8), 0x01);
}
// Three bytes, low first, so the largest time that fits is 0xFFFFFF: 3600 is 0x0E10 and goes out
// as 0x10, 0x0E, 0x00.
int SendAcquisitionTime(const OperationParams& p) {
    const auto v = static_cast<std::uint32_t>(p.value);
    return SendPacket4(0x02, Byte(v, 0), Byte(v, 8), Byte(v, 16));
}
int SendTime(const OperationParams& p) {
    return SendPacket4(0x25, p.time.hours, p.time.minutes, p.time.seconds);
}
int SendDate(const OperationParams& p) {
    return SendPacket4(p.date.century, p.date.year, p.date.month, p.date.day);
}
// A first byte of 00 makes this the baud packet. It carries the divisor already in use, so it
// names the rate the link is running at.
int SendKeepAlive(const OperationParams&) {
    return SendPacket4(0x00, 0x00, 0x00, Byte(gLink.baudDivisor.load(std::memory_order_relaxed), 0));
}

// ---- The rest --------------------------------------------------------------

// The PC's local time as a time packet and a date packet. Their results are
// not looked at: the acquisition starts whether the clock was set or not.
void SendTimeStamp() {
    const LocalTime now = gLocalTimeSource.load(std::memory_order_relaxed)();
    SendPacket4(0x25, BcdByte(now.hours), BcdByte(now.minutes), BcdByte(now.seconds));
    SleepMillis(1);
    // The date packet starts with the century. For 2024 yearsSince1900 is 124: 124 / 100 + 19 is
    // 20 and 124 % 100 is 24, sent as 0x20 and 0x24. The month goes from 0-based to 1-based.
    SendPacket4(BcdByte(now.yearsSince1900 / 100 + 19), BcdByte(now.yearsSince1900 % 100),
                BcdByte(now.month0 + 1), BcdByte(now.dayOfMonth));
    SleepMillis(1);
}

// The clock is set only when the caller asks for it and the device is of type 2. It comes before
// the control packet, so the analyser has the new time when acquisition begins.
int StartAcquisition(const OperationParams& p) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    if (p.value != 0 && gLink.deviceType.load(std::memory_order_relaxed) == 2) SendTimeStamp();
    StatusRecord& record = WorkerRecord();
    SetBit(record.control, kAcquireBit, true);
    return SendControl(record);
}

int SetGroup(const OperationParams& p) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    const int group = p.value;
    // The product is the group's first channel, which must lie inside the memory: at 1024 channels
    // a group, group 3 starts at channel 3072. The group size comes from the gain just read, so
    // the same number can be valid at one gain and refused at another.
    if (group * ChannelsForGainCode(GainCode(WorkerRecord())) >= kMemoryChannels) return ERR_GROUP_RANGE;
    return SendPacket4(0x11, 0x00, static_cast<std::uint8_t>(group & 0xFF), 0x01);
}

// The bytes go to a local array first, so a failed read leaves the caller's text as it was. That
// text needs room for the 20 bytes FormatClockText writes.
int GetDateAndTime(const OperationParams& p) {
    std::uint8_t clock[8];
    const int result = ReadClock(clock);
    if (result != 0) return result;
    FormatClockText(clock, p.dateTime);
    return 0;
}

// Unlike the queries, this reads straight into the caller's record and not the worker's. The
// request must succeed first, as ReadStatus takes in the reply it asks for.
int GetStatus(const OperationParams& p) {
    const int result = RequestStatus();
    return result != 0 ? result : ReadStatus(*p.status);
}

// The control byte is handed over whole, without masking or decoding.
int GetFlags(const OperationParams& p) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    *p.flags = WorkerRecord().control;
    return 0;
}

int GetData(const OperationParams& p) {
    return ReadSpectrum(p.getData.buffer, p.getData.firstChannel, p.getData.channelCount);
}

// The two choices are template arguments, so the three clear operations need no parameters from
// the caller.
template <int Data, int Time>
int Clear(const OperationParams&) {
    return ClearMemory(Data, Time);
}

int PowerUp(const OperationParams& p) { return PowerUpDevice(p.powerUp.port); }
int Connect(const OperationParams& p) {
    return ConnectDevice(p.connect.baudRate, p.connect.port, p.connect.expectedType);
}
int Disconnect(const OperationParams&) { return DisconnectDevice(); }
int Nothing(const OperationParams&) { return 0; }

// ---- The table -------------------------------------------------------------

// The export list, for what it says of each operation's exports.
struct Export {
    std::string_view name;
    bool type2Only;
};
// quorfunctions.h is included below as a list of these macro calls. Here each becomes one Export
// with its name as text, and the parameter list is ignored.
#define QUOR_FUNCTION(name, parameters) Export{#name, false},
#define QUOR_TYPE2_FUNCTION(name, parameters) Export{#name, true},
constexpr Export kExports[] = {
#include "quorfunctions.h"
};
#undef QUOR_TYPE2_FUNCTION
#undef QUOR_FUNCTION

// The length test makes the match exact. Without it "QuorAsyncGetGain" would pass for the prefix
// "Quor" and the name "GetGain", as it starts and ends with them; it has 16 characters and not 11.
constexpr const Export* FindExport(std::string_view prefix, std::string_view name) {
    for (const Export& e : kExports) {
        if (e.name.size() == prefix.size() + name.size() && e.name.starts_with(prefix) &&
            e.name.ends_with(name)) {
            return &e;
        }
    }
    return nullptr;
}

// A row and its command, which a reference cannot leave null. (Under GCC's
// undefined-behaviour sanitizer no function's address compares with null
// at compile time, so that is not asked below.)
constexpr Operation Row(RequestKind kind, const char* name, ParamShape shape, LinkUse link,
                        int (&run)(const OperationParams&)) {
    // The type 2 mark is taken from the export list, so a row cannot disagree with its synchronous
    // export.
    const Export* sync = FindExport("Quor", name);
    return {kind, name, shape, link, false, sync != nullptr && sync->type2Only, &run};
}

// A row without a command (the worker's own Shutdown): none with exports.
constexpr Operation Row(RequestKind kind, const char* name, ParamShape shape, LinkUse link, std::nullptr_t) {
    // The table is constexpr, and reaching a throw while it is evaluated is a compile error, so
    // this check costs nothing at run time.
    if (FindExport("Quor", name) != nullptr || FindExport("QuorAsync", name) != nullptr) {
        throw "a row with exports needs its command";
    }
    return {kind, name, shape, link, false, false, nullptr};
}

constexpr Operation TimeCritical(Operation row) {
    row.timeCritical = true;
    return row;
}

// Kind, name, parameters, link: one row each, in the order of the kinds.
#define OPERATION(Name, shape, link, run) Row(k##Name, #Name, ParamShape::shape, LinkUse::link, run)
// FindOperation indexes this table with the kind, so a row's position is part of its meaning. The
// Clear rows put their command in parentheses because the comma between the template arguments
// would otherwise split the macro's arguments.
constexpr Operation kOperations[] = {
    OPERATION(Nop, kNone, kNone, Nothing),
    TimeCritical(OPERATION(PowerUp, kPowerUp, kOpens, PowerUp)),
    OPERATION(Connect, kConnect, kOpens, Connect),
    OPERATION(Disconnect, kNone, kCloses, Disconnect),
    OPERATION(GetSerialNumber, kNone, kNeeds, Query<SerialNumber>),
    OPERATION(GetBatteryType, kNone, kNeeds, Query<BatteryType>),
    OPERATION(GetBatteryCondition, kNone, kNeeds, Query<BatteryCondition>),
    OPERATION(GetBatteryCapacity, kNone, kNeeds, Query<BatteryCapacity>),
    OPERATION(GetGroup, kNone, kNeeds, Query<Group>),
    OPERATION(GetGain, kNone, kNeeds, Query<Gain>),
    OPERATION(GetRealTime, kNone, kNeeds, Query<RealTime>),
    OPERATION(GetLiveTime, kNone, kNeeds, Query<LiveTime>),
    OPERATION(GetFlags, kFlags, kNeeds, GetFlags),
    OPERATION(GetStatus, kStatus, kNeeds, GetStatus),
    OPERATION(GetData, kGetData, kNeeds, GetData),
    OPERATION(GetDateAndTime, kDateTime, kNeeds, GetDateAndTime),
    OPERATION(GetThreshold, kNone, kNeeds, Query<Threshold>),
    OPERATION(SetAbsolutePeakMode, kNone, kNeeds, Setting<AbsolutePeak>),
    OPERATION(SetFirstPeakMode, kNone, kNeeds, Setting<FirstPeak>),
    OPERATION(SelectRealTimer, kNone, kNeeds, Setting<RealTimer>),
    OPERATION(SelectLiveTimer, kNone, kNeeds, Setting<LiveTimer>),
    OPERATION(ClearData, kNone, kNeeds, (Clear<1, 0>)),
    OPERATION(ClearTime, kNone, kNeeds, (Clear<0, 1>)),
    OPERATION(ClearDataAndTime, kNone, kNeeds, (Clear<1, 1>)),
    OPERATION(StartAcquisition, kValue, kNeeds, StartAcquisition),
    OPERATION(StopAcquisition, kNone, kNeeds, Setting<Stop>),
    OPERATION(SetGroup, kValue, kNeeds, SetGroup),
    OPERATION(SetGain, kValue, kNeeds, Setting<GainBits>),
    OPERATION(SetTime, kTime, kNeeds, SendTime),
    OPERATION(SetDate, kDate, kNeeds, SendDate),
    OPERATION(SetLock, kValue, kNeeds, SendLock),
    OPERATION(SetBatteryType, kValue, kNeeds, Setting<Battery>),
    OPERATION(SetAcquisitionTime, kValue, kNeeds, SendAcquisitionTime),
    OPERATION(SetThreshold, kThreshold, kNeeds, Setting<ThresholdBits>),
    OPERATION(KeepAlive, kNone, kNeeds, SendKeepAlive),
    OPERATION(Shutdown, kNone, kNone, nullptr),
};
#undef OPERATION

constexpr bool EveryKindHasItsRow() {
    // Tested first, so that the loop below cannot index past the end of a short table.
    if (std::size(kOperations) != kRequestKindCount) return false;
    for (int kind = 0; kind < kRequestKindCount; ++kind) {
        if (kOperations[kind].kind != kind) return false;
    }
    return true;
}
static_assert(EveryKindHasItsRow(), "kOperations holds one row per RequestKind, in the order of the kinds");

// A row has both exports or neither, marked alike; every asynchronous
// export has its row.
constexpr bool RowsMatchTheExportList() {
    for (const Operation& row : kOperations) {
        const Export* sync = FindExport("Quor", row.name);
        const Export* async = FindExport("QuorAsync", row.name);
        // Past this line the two pointers are both null or both set, which is why the next line
        // may use async after testing only sync.
        if ((sync == nullptr) != (async == nullptr)) return false;
        if (sync != nullptr && sync->type2Only != async->type2Only) return false;
    }
    for (const Export& e : kExports) {
        if (!e.name.starts_with("QuorAsync")) continue;
        bool found = false;
        // Nine characters are the length of "QuorAsync"; what remains must be a row's name.
        // Synchronous exports are not looked up this way, so one without a row passes.
        for (const Operation& row : kOperations) found = found || e.name.substr(9) == row.name;
        if (!found) return false;
    }
    return true;
}
static_assert(RowsMatchTheExportList(),
              "each row with exports has Quor<name> and QuorAsync<name> in quorfunctions.h, and each "
              "QuorAsync export has its row");

bool LinkIsOpen() {
    return gLink.linkOpen.load(std::memory_order_relaxed) != 0 &&
           gLink.portHandle.load(std::memory_order_relaxed) != nullptr;
}

}  // namespace

// Each halving of k on its way to 0 lowers the code by one. 1024 channels give k = 3, then 1, then
// 0, so the code is 4; 256 channels give 6 and 16384 give 0. GainBits ORs the result into the
// control byte unmasked, so it must fit the gain bits.
int GainCodeForChannels(int channels) {
    int k = (channels - 1) / 256;
    int code = 6;
    while (k != 0) {
        k >>= 1;
        --code;
    }
    return code;
}

// Reads the status into a record of its own, leaving the worker's alone, because the gain decides
// how long the clear takes.
int ClearMemory(int clearData, int clearTime) {
    StatusRecord record{};
    int result = RequestStatus();
    if (result == 0) result = ReadStatus(record);
    if (result != 0) return result;
    const int channels = ChannelsForGainCode(GainCode(record));
    // For 1024 channels a type 1 device gets 512 + 1536 = 2048 ms, others 128 + 256 = 384 ms.
    const int waitMs =
        gLink.deviceType.load(std::memory_order_relaxed) == 1 ? channels / 2 + 1536 : channels / 8 + 256;
    result =
        SendPacket4(0x05, static_cast<std::uint8_t>(clearData), static_cast<std::uint8_t>(clearTime), 0x01);
    if (result == 0) PauseMillis(waitMs);  // the clear was acknowledged: a stop here still reports it
    return result;
}

void SetLocalTimeSource(LocalTimeSource source) {
    gLocalTimeSource.store(source != nullptr ? source : &SystemLocalTime, std::memory_order_relaxed);
}

// The kind arrives as a plain integer, so both ends of the range are tested before it is used as
// an index.
const Operation* FindOperation(std::int32_t kind) {
    if (kind < 0 || kind >= kRequestKindCount) return nullptr;
    return &kOperations[kind];
}

int RunCommand(RequestKind kind, const OperationParams& params) {
    const Operation* operation = FindOperation(kind);
    if (operation == nullptr || operation->run == nullptr) return ERR_UNKNOWN_REQUEST;
    // Only operations that need the link are refused without one; PowerUp and Connect must run
    // while it is still closed. Shutdown never gets this far, as its row has no command and the
    // line above answers ERR_UNKNOWN_REQUEST.
    if (operation->link == LinkUse::kNeeds && !LinkIsOpen()) return ERR_NOT_CONNECTED;
    return operation->run(params);
}

}  // namespace quor
