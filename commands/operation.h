// The operations the worker runs: their kinds and their parameters. Adding an
// operation adds its kind here, its command in commands.cpp and its test.
#pragma once

#include <cstdint>

#include "quordll.h"

namespace quor {

// Every kind a request can have. Nop and Shutdown are the engine's own;
// KeepAlive is queued by the watchdog; every other kind has its exports.
enum RequestKind : std::int32_t {
    kNop = 0,
    kPowerUp = 1,
    kConnect = 2,
    kDisconnect = 3,
    kGetSerialNumber = 4,
    kGetBatteryType = 5,
    kGetBatteryCondition = 6,
    kGetBatteryCapacity = 7,
    kGetGroup = 8,
    kGetGain = 9,
    kGetRealTime = 10,
    kGetLiveTime = 11,
    kGetFlags = 12,
    kGetStatus = 13,
    kGetData = 14,
    kGetDateAndTime = 15,
    kGetThreshold = 16,
    kSetAbsolutePeakMode = 17,
    kSetFirstPeakMode = 18,
    kSelectRealTimer = 19,
    kSelectLiveTimer = 20,
    kClearData = 21,
    kClearTime = 22,
    kClearDataAndTime = 23,
    kStartAcquisition = 24,
    kStopAcquisition = 25,
    kSetGroup = 26,
    kSetGain = 27,
    kSetTime = 28,
    kSetDate = 29,
    kSetLock = 30,
    kSetBatteryType = 31,
    kSetAcquisitionTime = 32,
    kSetThreshold = 33,
    kKeepAlive = 34,
    kShutdown = 35,
};
constexpr int kRequestKindCount = 36;

// The kinds that RunCommand runs: every kind but the engine's own.
constexpr bool IsOperation(std::int32_t kind) {
    return kind > kNop && kind < kRequestKindCount && kind != kShutdown;
}

// What an analyser of device type 1 does not have.
inline constexpr RequestKind kRefusedOnType1[] = {kGetSerialNumber, kGetGroup, kGetDateAndTime, kGetThreshold,
                                                  kSetTime,         kSetDate,  kSetLock};

// The parameters of each kind, in the widths the exports carry them.
union OperationParams {
    struct {
        std::uint16_t port;
    } powerUp;
    struct {
        std::int32_t baudRate;
        std::uint8_t port;
        std::int32_t expectedType;
    } connect;
    unsigned char* flags;
    StatusRecord* status;
    struct {
        unsigned int* buffer;
        std::int32_t firstChannel;
        std::int32_t channelCount;
    } getData;
    char* dateTime;
    std::int32_t value;  // setClock, group, gain, lockCode, batteryType, acquisitionTime
    std::int16_t threshold;
    struct {
        std::uint8_t hours, minutes, seconds;
    } time;
    struct {
        std::uint8_t century, year, month, day;
    } date;
};

}  // namespace quor
