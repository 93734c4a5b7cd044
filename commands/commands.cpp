#include "commands/commands.h"

#include <atomic>
#include <ctime>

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

LocalTime SystemLocalTime() {
    const std::tm parts = LocalTimeOf(std::time(nullptr));
    return {parts.tm_sec, parts.tm_min, parts.tm_hour, parts.tm_mday, parts.tm_mon, parts.tm_year};
}

std::atomic<LocalTimeSource> gLocalTimeSource{&SystemLocalTime};

int Query(RequestKind kind) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    const StatusRecord& record = WorkerRecord();
    switch (kind) {
        case kGetSerialNumber:
            return record.serialNumber;
        case kGetBatteryType:
            return (record.control & kBatteryTypeBit) ? 1 : 0;
        case kGetBatteryCondition:
            return (record.control & kBatteryConditionBit) ? 1 : 0;
        case kGetBatteryCapacity:
            if (record.batteryLevel == 0) return 101;
            return BatteryPercent((record.control & kBatteryTypeBit) ? 1 : 0, record.batteryLevel);
        case kGetGroup:
            return record.group & 0x03FF;
        case kGetGain:
            return ChannelsForGain(GainCode(record));
        case kGetRealTime:
            return TimerMilliseconds(record.realTime);
        case kGetLiveTime:
            return TimerMilliseconds(record.liveTime);
        case kGetThreshold:
            return record.threshold & kThresholdBits;
        default:
            return ERR_UNKNOWN_REQUEST;
    }
}

void SetBit(std::uint8_t& byte, std::uint8_t bit, bool on) {
    byte = static_cast<std::uint8_t>(on ? (byte | bit) : (byte & ~bit));
}

// Read-modify-write: only the named bits change, the rest of the control
// byte and threshold word go back as the analyser reported them.
void ChangeRecord(RequestKind kind, const OperationParams& params, StatusRecord& record) {
    switch (kind) {
        case kSetAbsolutePeakMode:
            record.threshold |= kAbsolutePeakBit;
            break;
        case kSetFirstPeakMode:
            record.threshold &= kThresholdBits;
            break;
        case kSelectRealTimer:
            SetBit(record.control, kLiveTimerBit, false);
            break;
        case kSelectLiveTimer:
            SetBit(record.control, kLiveTimerBit, true);
            break;
        case kStopAcquisition:
            SetBit(record.control, kAcquireBit, false);
            break;
        case kSetBatteryType:
            SetBit(record.control, kBatteryTypeBit, params.value & 1);
            break;
        case kSetThreshold:
            record.threshold = static_cast<std::uint16_t>((record.threshold & kAbsolutePeakBit) |
                                                          (params.threshold & kThresholdBits));
            break;
        case kSetGain:
            record.control =
                static_cast<std::uint8_t>((record.control & ~kGainBits) | GainCodeForChannels(params.value));
            break;
        default:
            break;
    }
}

int ChangeSetting(RequestKind kind, const OperationParams& params) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    StatusRecord& record = WorkerRecord();
    ChangeRecord(kind, params, record);
    return SendControl(record);
}

// The PC's local time as a time packet and a date packet. Their results are
// not looked at: the acquisition starts whether the clock was set or not.
void SendTimeStamp() {
    const LocalTime now = gLocalTimeSource.load(std::memory_order_relaxed)();
    SendPacket4(0x25, BcdByte(now.hours), BcdByte(now.minutes), BcdByte(now.seconds));
    SleepMillis(1);
    SendPacket4(BcdByte(now.yearsSince1900 / 100 + 19), BcdByte(now.yearsSince1900 % 100),
                BcdByte(now.month0 + 1), BcdByte(now.dayOfMonth));
    SleepMillis(1);
}

int StartAcquisition(int setClock) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    if (setClock != 0 && gLink.deviceType.load(std::memory_order_relaxed) == 2) SendTimeStamp();
    StatusRecord& record = WorkerRecord();
    SetBit(record.control, kAcquireBit, true);
    return SendControl(record);
}

int SetGroup(int group) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    if (group * ChannelsForGain(GainCode(WorkerRecord())) >= kMemoryChannels) return ERR_GROUP_RANGE;
    return SendPacket4(0x11, 0x00, static_cast<std::uint8_t>(group & 0xFF), 0x01);
}

int GetDateAndTime(char* dateTime) {
    std::uint8_t clock[8];
    const int result = ReadClock(clock);
    if (result != 0) return result;
    FormatClockText(clock, dateTime);
    return 0;
}

int GetStatus(StatusRecord* status) {
    const int result = RequestStatus();
    return result != 0 ? result : ReadStatus(*status);
}

int GetFlags(unsigned char* flags) {
    const int result = ReadWorkerStatus();
    if (result != 0) return result;
    *flags = WorkerRecord().control;
    return 0;
}

int DirectPacket(RequestKind kind, const OperationParams& params) {
    const std::uint32_t value = static_cast<std::uint32_t>(params.value);
    const auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    switch (kind) {
        case kSetLock:
            return SendPacket4(0x75, byte(value), byte(value >> 8), 0x01);
        case kSetAcquisitionTime:
            return SendPacket4(0x02, byte(value), byte(value >> 8), byte(value >> 16));
        case kSetTime: {
            const auto& t = params.time;
            return SendPacket4(0x25, t.hours, t.minutes, t.seconds);
        }
        case kSetDate: {
            const auto& d = params.date;
            return SendPacket4(d.century, d.year, d.month, d.day);
        }
        case kKeepAlive:
            return SendPacket4(0x00, 0x00, 0x00, byte(gLink.baudDivisor.load(std::memory_order_relaxed)));
        default:
            return ERR_UNKNOWN_REQUEST;
    }
}

// Every operation from kGetSerialNumber on: each needs the open port.
int RunDeviceCommand(RequestKind kind, const OperationParams& p) {
    switch (kind) {
        case kGetFlags:
            return GetFlags(p.flags);
        case kGetStatus:
            return GetStatus(p.status);
        case kGetData:
            return ReadSpectrum(p.getData.buffer, p.getData.firstChannel, p.getData.channelCount);
        case kGetDateAndTime:
            return GetDateAndTime(p.dateTime);
        case kClearData:
            return ClearMemory(1, 0);
        case kClearTime:
            return ClearMemory(0, 1);
        case kClearDataAndTime:
            return ClearMemory(1, 1);
        case kStartAcquisition:
            return StartAcquisition(p.value);
        case kSetGroup:
            return SetGroup(p.value);
        case kSetTime:
        case kSetDate:
        case kSetLock:
        case kSetAcquisitionTime:
        case kKeepAlive:
            return DirectPacket(kind, p);
        case kSetAbsolutePeakMode:
        case kSetFirstPeakMode:
        case kSelectRealTimer:
        case kSelectLiveTimer:
        case kStopAcquisition:
        case kSetBatteryType:
        case kSetThreshold:
        case kSetGain:
            return ChangeSetting(kind, p);
        default:
            return Query(kind);
    }
}

bool LinkIsOpen() {
    return gLink.linkOpen.load(std::memory_order_relaxed) != 0 &&
           gLink.portHandle.load(std::memory_order_relaxed) != nullptr;
}

}  // namespace

int GainCodeForChannels(int channels) {
    int k = (channels - 1) / 256;
    int code = 6;
    while (k != 0) {
        k >>= 1;
        --code;
    }
    return code;
}

int ClearMemory(int clearData, int clearTime) {
    StatusRecord record{};
    int result = RequestStatus();
    if (result == 0) result = ReadStatus(record);
    if (result != 0) return result;
    const int channels = ChannelsForGain(GainCode(record));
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

int RunCommand(RequestKind kind, const OperationParams& params) {
    switch (kind) {
        case kNop:
            return 0;
        case kPowerUp:
            return PowerUpDevice(params.powerUp.port);
        case kConnect:
            return ConnectDevice(params.connect.baudRate, params.connect.port, params.connect.expectedType);
        case kDisconnect:
            return DisconnectDevice();
        default:
            break;
    }
    if (!IsOperation(kind)) return ERR_UNKNOWN_REQUEST;
    if (!LinkIsOpen()) return ERR_NOT_CONNECTED;
    return RunDeviceCommand(kind, params);
}

}  // namespace quor
