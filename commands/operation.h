// The operations the worker runs, one row each in kOperations (commands.cpp):
// its kind, its name, the shape of its parameters, how it uses the link,
// whether device type 1 refuses it, and the function that runs it. The
// engine and the tests read the row; nothing else lists operations. Adding
// one adds its kind here, its row and function in commands.cpp, its pair of
// exports in quorfunctions.h (QUOR_TYPE2_FUNCTION when type 1 lacks it) and
// api/exports.cpp, and its case in the tests; the build refuses a kind
// without its row and a pair of exports without one.
#pragma once

#include <cstdint>

#include "quordll.h"

namespace quor {

// Every kind a request can have, numbered as the row's place in the table.
// Nop and Shutdown are the engine's own; KeepAlive is queued by the
// watchdog; every other kind has its exports.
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
    kRequestKindCount  // not a kind: one past the last
};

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

// Which member of OperationParams carries a kind's parameters.
enum class ParamShape : std::uint8_t {
    kNone,
    kPowerUp,
    kConnect,
    kFlags,
    kStatus,
    kGetData,
    kDateTime,
    kValue,
    kThreshold,
    kTime,
    kDate,
};

// How a kind meets the link.
enum class LinkUse : std::uint8_t {
    kNone,    // the engine's own: no command, whether a link is open or not
    kOpens,   // admitted on a closed link, starting the engine; an open link is closed first
    kCloses,  // closes the link: what is queued behind it, and the command it follows, are undone
    kNeeds,   // a device command: ERR_NOT_CONNECTED when it finds no open link
};

struct Operation {
    RequestKind kind;
    const char* name;  // the kind without its k; Quor<name> and QuorAsync<name> when it has exports
    ParamShape shape;
    LinkUse link;
    bool timeCritical;    // runs at the time-critical priority (the power-up's pulse train)
    bool refusedOnType1;  // ERR_NOT_SUPPORTED at once on device type 1: read from quorfunctions.h
    int (*run)(const OperationParams& params);  // null for Shutdown, which is the worker's own
};

// The row of a kind, or null for a number that is no kind.
const Operation* FindOperation(std::int32_t kind);

}  // namespace quor
