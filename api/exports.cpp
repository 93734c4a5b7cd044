// The exported functions: argument checks in their order, then a request
// of the operation's kind with its parameters in their widths. The
// asynchronous form with a null result slot is the synchronous form.
#include <cstdint>

#include "api/engine.h"
#include "commands/clock_text.h"
#include "commands/sequences.h"
#include "link/link_state.h"
#include "quordll.h"

namespace quor {
namespace {

// Makes the request, lets fill store the parameters, submits it. Nothing
// here throws: the allocation reports failure as a null request.
template <typename Fill>
int SubmitFilled(RequestKind kind, int* slot, Fill fill) {
    // The slot picks the mode: NewRequest marks a null slot as synchronous, and SubmitRequest then
    // blocks on this thread's own event and returns the command's result. With a slot it returns
    // the request number without waiting for the command.
    Request* request = NewRequest(kind, slot);
    if (request == nullptr) return ERR_NO_RESOURCES;
    // Must come before the submit: once queued, the request may be taken up, ended and freed by
    // another thread. The fill runs here and is not stored, which is why the callers' lambdas may
    // capture their locals by reference.
    fill(request->params);
    // Ownership passes on with this call, which frees a refused request itself, so nothing here
    // may touch the request afterwards. A refusal comes back only as the return value; the slot is
    // left unwritten.
    return SubmitRequest(request);
}

// For the operations whose kind says everything: the parameters stay as MakeRequest reset them.
int Submit(RequestKind kind, int* slot) {
    return SubmitFilled(kind, slot, [](OperationParams&) {});
}

// Run before the port is narrowed: unchecked, -1 would become 65535 in the power-up's 16-bit field
// and 255 in the connect's 8-bit one.
bool PortInRange(int port) { return port >= 0 && port < QUOR_PORT_COUNT; }

int SubmitPowerUp(int* slot, int port) {
    // Refused before a request exists, so a bad port never reaches AdmitStarting and cannot start
    // an engine.
    if (!PortInRange(port)) return ERR_PORT_RANGE;
    return SubmitFilled(kPowerUp, slot,
                        [&](OperationParams& p) { p.powerUp.port = static_cast<std::uint16_t>(port); });
}

int SubmitConnect(int* slot, int port, int baudRate, int expectedType) {
    if (!PortInRange(port)) return ERR_PORT_RANGE;
    // Second on purpose of order: with both arguments out of range the caller gets ERR_PORT_RANGE.
    // The expected type is not judged here and goes on as given.
    if (!IsLinkRate(baudRate)) return ERR_BAUD_RANGE;
    return SubmitFilled(kConnect, slot, [&](OperationParams& p) {
        p.connect.baudRate = baudRate;
        p.connect.port = static_cast<std::uint8_t>(port);
        p.connect.expectedType = expectedType;
    });
}

int SubmitGetFlags(int* slot, unsigned char* flags) {
    if (flags == nullptr) return ERR_NULL_POINTER;
    // Only the pointer is stored, so an asynchronous caller must keep the memory alive until the
    // request has ended. The same holds for the status record, the data buffer and the date text
    // below.
    return SubmitFilled(kGetFlags, slot, [&](OperationParams& p) { p.flags = flags; });
}

int SubmitGetStatus(int* slot, StatusRecord* status) {
    if (status == nullptr) return ERR_NULL_POINTER;
    return SubmitFilled(kGetStatus, slot, [&](OperationParams& p) { p.status = status; });
}

int SubmitGetData(int* slot, unsigned int* buffer, int firstChannel, int channelCount) {
    if (buffer == nullptr) return ERR_NULL_POINTER;
    // The channel range travels unchecked; a null buffer is the one thing refused at this level.
    return SubmitFilled(kGetData, slot, [&](OperationParams& p) {
        p.getData.buffer = buffer;
        p.getData.firstChannel = firstChannel;
        p.getData.channelCount = channelCount;
    });
}

int SubmitGetDateAndTime(int* slot, char* dateTime) {
    if (dateTime == nullptr) return ERR_NULL_POINTER;
    return SubmitFilled(kGetDateAndTime, slot, [&](OperationParams& p) { p.dateTime = dateTime; });
}

// Judges nothing itself: a caller with a range to keep tests it first, and the others queue
// whatever int they were given.
int SubmitValue(RequestKind kind, int* slot, std::int32_t value) {
    return SubmitFilled(kind, slot, [&](OperationParams& p) { p.value = value; });
}

int SubmitSetGroup(int* slot, int group) {
    // Both ends are allowed: 0 and 128 pass, -1 and 129 are refused.
    if (group < 0 || group > 128) return ERR_GROUP_RANGE;
    return SubmitValue(kSetGroup, slot, group);
}

int SubmitSetGain(int* slot, int gain) {
    // The lower bound is 129, not 128: 128 is refused, 129 and 16384 pass. Only the bounds are
    // tested, so a value such as 1000 is queued too.
    if (gain < 129 || gain > 16384) return ERR_GAIN_RANGE;
    return SubmitValue(kSetGain, slot, gain);
}

// The text is read whole here, on the caller's thread, and not kept.
int SubmitSetTime(int* slot, const char* text) {
    if (text == nullptr) return ERR_NULL_POINTER;
    std::uint8_t hours = 0, minutes = 0, seconds = 0;
    const int parsed = ParseTimeText(text, &hours, &minutes, &seconds);
    // The parser's code goes back unchanged and no request is made, so even the asynchronous form
    // reports a bad text through its return value, with the slot untouched.
    if (parsed != 0) return parsed;
    return SubmitFilled(kSetTime, slot, [&](OperationParams& p) { p.time = {hours, minutes, seconds}; });
}

int SubmitSetDate(int* slot, const char* text) {
    if (text == nullptr) return ERR_NULL_POINTER;
    std::uint8_t century = 0, year = 0, month = 0, day = 0;
    const int parsed = ParseDateText(text, &century, &year, &month, &day);
    if (parsed != 0) return parsed;
    // The braces fill the date by position, so their order must match the order of its fields.
    return SubmitFilled(kSetDate, slot, [&](OperationParams& p) { p.date = {century, year, month, day}; });
}

int SubmitSetAcquisitionTime(int* slot, int acquisitionTime) {
    // The upper bound is the largest 24-bit number: 16777215 passes, 16777216 is refused.
    if (acquisitionTime < 0 || acquisitionTime > 0xFFFFFF) return ERR_ACQ_TIME_RANGE;
    return SubmitValue(kSetAcquisitionTime, slot, acquisitionTime);
}

// Only the low 16 bits of the argument count; bit 15 of them must be clear.
int SubmitSetThreshold(int* slot, short threshold) {
    // Makes the sign bit testable as bit 15: -1 becomes 0xFFFF and is refused, 32767 becomes
    // 0x7FFF and passes. What passes is at most 0x7FFF, so the cast back to a signed type below
    // keeps its value.
    const auto value = static_cast<std::uint16_t>(threshold);
    if ((value & 0x8000) != 0) return ERR_THRESHOLD_RANGE;
    return SubmitFilled(kSetThreshold, slot,
                        [&](OperationParams& p) { p.threshold = static_cast<std::int16_t>(value); });
}

}  // namespace
}  // namespace quor

using namespace quor;

extern "C" {

int QUORAPI QuorPowerUp(int port) { return SubmitPowerUp(nullptr, port); }
// The slot must stay valid until the request ends, since StoreResult writes it from the thread
// that ends the request; for a cancelled one that is the thread calling QuorCancel.
int QUORAPI QuorAsyncPowerUp(int* result, int port) { return SubmitPowerUp(result, port); }
int QUORAPI QuorConnect(int port, int baudRate, int expectedType) {
    return SubmitConnect(nullptr, port, baudRate, expectedType);
}
int QUORAPI QuorAsyncConnect(int* result, int port, int baudRate, int expectedType) {
    return SubmitConnect(result, port, baudRate, expectedType);
}
// A disconnect waits its turn in the queue, but queueing it asks the command running at that
// moment to stop. Requests already ahead of it still run first.
int QUORAPI QuorDisconnect(void) { return Submit(kDisconnect, nullptr); }
int QUORAPI QuorAsyncDisconnect(int* result) { return Submit(kDisconnect, result); }
// Value and error code share one int: here it is the return value, while the asynchronous form
// returns the request number and has the same int stored in its slot.
int QUORAPI QuorGetSerialNumber(void) { return Submit(kGetSerialNumber, nullptr); }
int QUORAPI QuorAsyncGetSerialNumber(int* result) { return Submit(kGetSerialNumber, result); }
int QUORAPI QuorGetBatteryType(void) { return Submit(kGetBatteryType, nullptr); }
int QUORAPI QuorAsyncGetBatteryType(int* result) { return Submit(kGetBatteryType, result); }
int QUORAPI QuorGetBatteryCondition(void) { return Submit(kGetBatteryCondition, nullptr); }
int QUORAPI QuorAsyncGetBatteryCondition(int* result) { return Submit(kGetBatteryCondition, result); }
int QUORAPI QuorGetBatteryCapacity(void) { return Submit(kGetBatteryCapacity, nullptr); }
int QUORAPI QuorAsyncGetBatteryCapacity(int* result) { return Submit(kGetBatteryCapacity, result); }
int QUORAPI QuorGetGroup(void) { return Submit(kGetGroup, nullptr); }
int QUORAPI QuorAsyncGetGroup(int* result) { return Submit(kGetGroup, result); }
int QUORAPI QuorGetGain(void) { return Submit(kGetGain, nullptr); }
int QUORAPI QuorAsyncGetGain(int* result) { return Submit(kGetGain, result); }
int QUORAPI QuorGetRealTime(void) { return Submit(kGetRealTime, nullptr); }
int QUORAPI QuorAsyncGetRealTime(int* result) { return Submit(kGetRealTime, result); }
int QUORAPI QuorGetLiveTime(void) { return Submit(kGetLiveTime, nullptr); }
int QUORAPI QuorAsyncGetLiveTime(int* result) { return Submit(kGetLiveTime, result); }
int QUORAPI QuorGetFlags(unsigned char* flags) { return SubmitGetFlags(nullptr, flags); }
int QUORAPI QuorAsyncGetFlags(int* result, unsigned char* flags) { return SubmitGetFlags(result, flags); }
int QUORAPI QuorGetStatus(StatusRecord* status) { return SubmitGetStatus(nullptr, status); }
int QUORAPI QuorAsyncGetStatus(int* result, StatusRecord* status) { return SubmitGetStatus(result, status); }
int QUORAPI QuorGetData(unsigned int* buffer, int firstChannel, int channelCount) {
    return SubmitGetData(nullptr, buffer, firstChannel, channelCount);
}
int QUORAPI QuorAsyncGetData(int* result, unsigned int* buffer, int firstChannel, int channelCount) {
    return SubmitGetData(result, buffer, firstChannel, channelCount);
}
int QUORAPI QuorGetDateAndTime(char* dateTime) { return SubmitGetDateAndTime(nullptr, dateTime); }
int QUORAPI QuorAsyncGetDateAndTime(int* result, char* dateTime) {
    return SubmitGetDateAndTime(result, dateTime);
}
int QUORAPI QuorGetThreshold(void) { return Submit(kGetThreshold, nullptr); }
int QUORAPI QuorAsyncGetThreshold(int* result) { return Submit(kGetThreshold, result); }
int QUORAPI QuorSetAbsolutePeakMode(void) { return Submit(kSetAbsolutePeakMode, nullptr); }
int QUORAPI QuorAsyncSetAbsolutePeakMode(int* result) { return Submit(kSetAbsolutePeakMode, result); }
int QUORAPI QuorSetFirstPeakMode(void) { return Submit(kSetFirstPeakMode, nullptr); }
int QUORAPI QuorAsyncSetFirstPeakMode(int* result) { return Submit(kSetFirstPeakMode, result); }
int QUORAPI QuorSelectRealTimer(void) { return Submit(kSelectRealTimer, nullptr); }
int QUORAPI QuorAsyncSelectRealTimer(int* result) { return Submit(kSelectRealTimer, result); }
int QUORAPI QuorSelectLiveTimer(void) { return Submit(kSelectLiveTimer, nullptr); }
int QUORAPI QuorAsyncSelectLiveTimer(int* result) { return Submit(kSelectLiveTimer, result); }
int QUORAPI QuorClearData(void) { return Submit(kClearData, nullptr); }
int QUORAPI QuorAsyncClearData(int* result) { return Submit(kClearData, result); }
int QUORAPI QuorClearTime(void) { return Submit(kClearTime, nullptr); }
int QUORAPI QuorAsyncClearTime(int* result) { return Submit(kClearTime, result); }
int QUORAPI QuorClearDataAndTime(void) { return Submit(kClearDataAndTime, nullptr); }
int QUORAPI QuorAsyncClearDataAndTime(int* result) { return Submit(kClearDataAndTime, result); }
// The argument is passed on as a plain int, neither tested nor reduced to 0 or 1.
int QUORAPI QuorStartAcquisition(int setClock) { return SubmitValue(kStartAcquisition, nullptr, setClock); }
int QUORAPI QuorAsyncStartAcquisition(int* result, int setClock) {
    return SubmitValue(kStartAcquisition, result, setClock);
}
int QUORAPI QuorStopAcquisition(void) { return Submit(kStopAcquisition, nullptr); }
int QUORAPI QuorAsyncStopAcquisition(int* result) { return Submit(kStopAcquisition, result); }
int QUORAPI QuorSetGroup(int group) { return SubmitSetGroup(nullptr, group); }
int QUORAPI QuorAsyncSetGroup(int* result, int group) { return SubmitSetGroup(result, group); }
int QUORAPI QuorSetGain(int gain) { return SubmitSetGain(nullptr, gain); }
int QUORAPI QuorAsyncSetGain(int* result, int gain) { return SubmitSetGain(result, gain); }
int QUORAPI QuorSetTime(const char* time) { return SubmitSetTime(nullptr, time); }
int QUORAPI QuorAsyncSetTime(int* result, const char* time) { return SubmitSetTime(result, time); }
int QUORAPI QuorSetDate(const char* date) { return SubmitSetDate(nullptr, date); }
int QUORAPI QuorAsyncSetDate(int* result, const char* date) { return SubmitSetDate(result, date); }
int QUORAPI QuorSetLock(int lockCode) { return SubmitValue(kSetLock, nullptr, lockCode); }
int QUORAPI QuorAsyncSetLock(int* result, int lockCode) { return SubmitValue(kSetLock, result, lockCode); }
int QUORAPI QuorSetBatteryType(int batteryType) { return SubmitValue(kSetBatteryType, nullptr, batteryType); }
int QUORAPI QuorAsyncSetBatteryType(int* result, int batteryType) {
    return SubmitValue(kSetBatteryType, result, batteryType);
}
int QUORAPI QuorSetAcquisitionTime(int acquisitionTime) {
    return SubmitSetAcquisitionTime(nullptr, acquisitionTime);
}
int QUORAPI QuorAsyncSetAcquisitionTime(int* result, int acquisitionTime) {
    return SubmitSetAcquisitionTime(result, acquisitionTime);
}
int QUORAPI QuorSetThreshold(short threshold) { return SubmitSetThreshold(nullptr, threshold); }
int QUORAPI QuorAsyncSetThreshold(int* result, short threshold) {
    return SubmitSetThreshold(result, threshold);
}

// Returns the result of a request still queued or running. One that has already ended gives
// ERR_NO_SUCH_REQUEST, and its result is then in the slot. A negative number means the oldest
// queued request and never matches the running one.
int QUORAPI QuorWait(int requestId) { return WaitRequest(requestId); }
// Reaches queued requests only: a running one has left the list and gives ERR_NO_SUCH_REQUEST. A
// negative number cancels the oldest. The cancelled request's slot and waiters get ERR_CANCELLED,
// while this call returns 0.
int QUORAPI QuorCancel(int requestId) { return CancelRequest(requestId); }
// An index from 0 to 6 into kPriorityTable, not a system level: 3 gives level 0, 6 gives 15. It
// bypasses the queue. With no engine running it is just remembered, and StartEngine applies it to
// the next worker.
int QUORAPI QuorSetPriority(int priority) { return SetPriorityIndex(priority); }
// Can block for two waits of 10000 ms in turn, one for the worker's exit signal and one for its
// thread to end. With no worker left to wait for it returns 0, and a later power-up or connect can
// start a new engine.
int QUORAPI QuorTerminateCom(void) { return TerminateEngine(); }
// Reads the shared link state directly, with no request, so it neither waits behind queued
// commands nor needs an open link.
int QUORAPI QuorGetDeviceType(void) { return gLink.deviceType.load(std::memory_order_relaxed); }

}  // extern "C"
