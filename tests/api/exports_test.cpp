// The exports' argument checks, their order, refusals on a closed link, and
// the parameters as the worker receives them.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quordll.h"
#include "support/engine_fixture.h"

namespace quor::testing {
namespace {

// Calls the exported functions against the fixture's scripted worker, whose answer is 100 plus the
// request kind, so a return value shows whether a call was refused or really ran. One table holds
// calls made on a closed link with the code each must give, and a second pairs operations with the
// parameter values their requests must carry. The tests walk these tables, or make calls by hand,
// and then read the shared gEngine, gLink and TheScript() to see what started, what was queued and
// what the worker received. A test that needs an open link calls Connect() first, and that call
// leaves a recorded run of its own.
constexpr int kUntouched = 0x5EED;

// A row's lambda captures nothing, so it converts to a plain function pointer with the case's
// arguments fixed inside. The slot is the one thing left open, which lets the same row be run in
// both forms.
struct CheckCase {
    const char* call;
    int (*async)(int* slot);  // the asynchronous form with the case's arguments
    int expected;             // with the link closed: the check's code, or ERR_NOT_CONNECTED when all pass
};

// These targets are globals because the lambdas in the tables cannot capture locals, and because
// the second table stores their addresses as expected values.
StatusRecord gStatus;
unsigned char gFlags;
// Four entries, matching the channel count of 4 that the GetData calls pass.
unsigned int gBuffer[4];
char gText[20];

// Limits are tested from both sides: group 128 passes and 129 is refused, gain 16384 passes and
// 16385 is refused, acquisition time 16777215 passes and 16777216 is refused. Connect(10, 50, 0)
// is wrong in both port and rate, so its code shows which check comes first. The threshold casts
// keep the low 16 bits: 0x18000 becomes 0x8000 and is refused, while 0x10001 becomes 1 and passes.
const CheckCase kCheckCases[] = {
    {"PowerUp(10)", [](int* r) { return QuorAsyncPowerUp(r, 10); }, ERR_PORT_RANGE},
    {"PowerUp(-1)", [](int* r) { return QuorAsyncPowerUp(r, -1); }, ERR_PORT_RANGE},
    {"Connect(-1, 9600, 0)", [](int* r) { return QuorAsyncConnect(r, -1, 9600, 0); }, ERR_PORT_RANGE},
    {"Connect(10, 50, 0) port first", [](int* r) { return QuorAsyncConnect(r, 10, 50, 0); }, ERR_PORT_RANGE},
    {"Connect(1, 115201, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 115201, 0); }, ERR_BAUD_RANGE},
    {"Connect(1, 299, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 299, 0); }, ERR_BAUD_RANGE},
    // Rates the analyser cannot run: its divisor would not fit the baud
    // packet, or the port and the analyser would run apart.
    {"Connect(1, 300, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 300, 0); }, ERR_BAUD_RANGE},
    {"Connect(1, 479, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 479, 0); }, ERR_BAUD_RANGE},
    {"Connect(1, 50000, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 50000, 0); }, ERR_BAUD_RANGE},
    {"Connect(1, 76800, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 76800, 0); }, ERR_BAUD_RANGE},
    {"Connect(1, 100000, 0)", [](int* r) { return QuorAsyncConnect(r, 1, 100000, 0); }, ERR_BAUD_RANGE},
    {"GetFlags(null)", [](int* r) { return QuorAsyncGetFlags(r, nullptr); }, ERR_NULL_POINTER},
    {"GetStatus(null)", [](int* r) { return QuorAsyncGetStatus(r, nullptr); }, ERR_NULL_POINTER},
    {"GetData(null)", [](int* r) { return QuorAsyncGetData(r, nullptr, 0, 4); }, ERR_NULL_POINTER},
    {"GetDateAndTime(null)", [](int* r) { return QuorAsyncGetDateAndTime(r, nullptr); }, ERR_NULL_POINTER},
    {"SetGroup(129)", [](int* r) { return QuorAsyncSetGroup(r, 129); }, ERR_GROUP_RANGE},
    {"SetGroup(-1)", [](int* r) { return QuorAsyncSetGroup(r, -1); }, ERR_GROUP_RANGE},
    {"SetGain(128)", [](int* r) { return QuorAsyncSetGain(r, 128); }, ERR_GAIN_RANGE},
    {"SetGain(16385)", [](int* r) { return QuorAsyncSetGain(r, 16385); }, ERR_GAIN_RANGE},
    {"SetTime(null)", [](int* r) { return QuorAsyncSetTime(r, nullptr); }, ERR_NULL_POINTER},
    {"SetTime(bad text)", [](int* r) { return QuorAsyncSetTime(r, "25:00:00"); }, ERR_TIME_TEXT},
    {"SetDate(null)", [](int* r) { return QuorAsyncSetDate(r, nullptr); }, ERR_NULL_POINTER},
    {"SetDate(bad text)", [](int* r) { return QuorAsyncSetDate(r, "13/01/2020"); }, ERR_DATE_TEXT},
    {"SetAcquisitionTime(16777216)", [](int* r) { return QuorAsyncSetAcquisitionTime(r, 16777216); },
     ERR_ACQ_TIME_RANGE},
    {"SetAcquisitionTime(-1)", [](int* r) { return QuorAsyncSetAcquisitionTime(r, -1); }, ERR_ACQ_TIME_RANGE},
    {"SetThreshold(0x8000)", [](int* r) { return QuorAsyncSetThreshold(r, static_cast<short>(0x8000)); },
     ERR_THRESHOLD_RANGE},
    {"SetThreshold(0x18000)", [](int* r) { return QuorAsyncSetThreshold(r, static_cast<short>(0x18000)); },
     ERR_THRESHOLD_RANGE},
    // Passing every check, then refused by the closed link.
    {"SetGroup(0)", [](int* r) { return QuorAsyncSetGroup(r, 0); }, ERR_NOT_CONNECTED},
    {"SetGroup(128)", [](int* r) { return QuorAsyncSetGroup(r, 128); }, ERR_NOT_CONNECTED},
    {"SetGain(129)", [](int* r) { return QuorAsyncSetGain(r, 129); }, ERR_NOT_CONNECTED},
    {"SetGain(16384)", [](int* r) { return QuorAsyncSetGain(r, 16384); }, ERR_NOT_CONNECTED},
    {"SetAcquisitionTime(16777215)", [](int* r) { return QuorAsyncSetAcquisitionTime(r, 16777215); },
     ERR_NOT_CONNECTED},
    {"SetThreshold(0x7FFF)", [](int* r) { return QuorAsyncSetThreshold(r, 0x7FFF); }, ERR_NOT_CONNECTED},
    {"SetThreshold(0x10001)", [](int* r) { return QuorAsyncSetThreshold(r, static_cast<short>(0x10001)); },
     ERR_NOT_CONNECTED},
    {"SetTime(good)", [](int* r) { return QuorAsyncSetTime(r, "12:34:56"); }, ERR_NOT_CONNECTED},
    {"SetDate(good)", [](int* r) { return QuorAsyncSetDate(r, "02/29/2024"); }, ERR_NOT_CONNECTED},
    {"GetFlags", [](int* r) { return QuorAsyncGetFlags(r, &gFlags); }, ERR_NOT_CONNECTED},
    {"GetStatus", [](int* r) { return QuorAsyncGetStatus(r, &gStatus); }, ERR_NOT_CONNECTED},
    {"GetData", [](int* r) { return QuorAsyncGetData(r, gBuffer, 0, 4); }, ERR_NOT_CONNECTED},
    {"GetDateAndTime", [](int* r) { return QuorAsyncGetDateAndTime(r, gText); }, ERR_NOT_CONNECTED},
    {"ClearData", [](int* r) { return QuorAsyncClearData(r); }, ERR_NOT_CONNECTED},
    {"Disconnect", [](int* r) { return QuorAsyncDisconnect(r); }, ERR_NOT_CONNECTED},
    {"StartAcquisition", [](int* r) { return QuorAsyncStartAcquisition(r, 1); }, ERR_NOT_CONNECTED},
    {"SetLock", [](int* r) { return QuorAsyncSetLock(r, 7); }, ERR_NOT_CONNECTED},
    {"SetBatteryType", [](int* r) { return QuorAsyncSetBatteryType(r, 1); }, ERR_NOT_CONNECTED},
};

using ExportsTest = EngineTest;

// Both forms answer alike; the slot stays untouched, nothing starts and no
// request number is used up.
TEST_F(ExportsTest, ChecksInOrderThenTheClosedLink) {
    for (const CheckCase& c : kCheckCases) {
        // A fresh slot for each row, so that a write by one call is reported against that call and
        // not against later ones.
        int slot = kUntouched;
        EXPECT_EQ(c.async(&slot), c.expected) << c.call;
        EXPECT_EQ(slot, kUntouched) << c.call;
        // A null slot selects the synchronous form. The call still returns at once here, because
        // every row ends in a refusal before anything is queued.
        EXPECT_EQ(c.async(nullptr), c.expected) << c.call << " synchronously";
    }
    EXPECT_EQ(gEngine.engineRunning.load(), 0);
    EXPECT_EQ(TheScript().threadStarts.load(), 0);
    EXPECT_EQ(LastNumber(), 0u);
    // Comparing the two counters, rather than expecting zero, permits a request that is made and
    // released again but catches one that a refusal leaves behind.
    EXPECT_EQ(Counts().allocated.load(), Counts().freed.load());
}

// These calls take no arguments, so the state of the link is all that can refuse them.
TEST_F(ExportsTest, SynchronousFormsAreRefusedOnAClosedLink) {
    // The pointer type must repeat QUORAPI so that it matches the exports' declarations. An export
    // that takes arguments does not fit this array.
    int(QUORAPI* const calls[])() = {QuorDisconnect,
                                     QuorGetSerialNumber,
                                     QuorGetBatteryType,
                                     QuorGetBatteryCondition,
                                     QuorGetBatteryCapacity,
                                     QuorGetGroup,
                                     QuorGetGain,
                                     QuorGetRealTime,
                                     QuorGetLiveTime,
                                     QuorGetThreshold,
                                     QuorSetAbsolutePeakMode,
                                     QuorSetFirstPeakMode,
                                     QuorSelectRealTimer,
                                     QuorSelectLiveTimer,
                                     QuorClearData,
                                     QuorClearTime,
                                     QuorClearDataAndTime,
                                     QuorStopAcquisition};
    for (auto call : calls) EXPECT_EQ(call(), ERR_NOT_CONNECTED);
    // The device type is not in the list above because on a closed link it answers 0 and not an
    // error code.
    EXPECT_EQ(QuorGetDeviceType(), 0);
    EXPECT_EQ(gEngine.engineRunning.load(), 0);
}

TEST_F(ExportsTest, BoundaryArgumentsOfPowerUpAndConnectPass) {
    // Ports 0 and 9 are the two ends of the accepted range. PowerUp and Connect need no open link,
    // so this test makes no Connect() call first.
    EXPECT_EQ(QuorPowerUp(0), 100 + kPowerUp);
    EXPECT_EQ(QuorPowerUp(9), 100 + kPowerUp);
    EXPECT_EQ(QuorConnect(1, 480, 0), 100 + kConnect);    // 115200 / 240
    // Dividing 115200 by 16457 gives 7 after rounding, but 7 times 16457 is 115199, so the rate is
    // not an exact fraction of 115200 and is refused. The rates accepted around it divide evenly,
    // by 240, 4 and 1.
    EXPECT_EQ(QuorConnect(1, 16457, 0), ERR_BAUD_RANGE);  // 115200 / 7, rounded down
    EXPECT_EQ(QuorConnect(1, 28800, 0), 100 + kConnect);
    EXPECT_EQ(QuorConnect(9, 115200, 2), 100 + kConnect);
}

// Every kind reaches the worker with its parameters in their widths.
TEST_F(ExportsTest, ParametersReachTheWorkerInTheirWidths) {
    // Its run becomes entry 0 of the recorded parameters, so the calls below start at entry 1, in
    // the order they are made.
    Connect();
    EXPECT_EQ(QuorPowerUp(7), 100 + kPowerUp);
    EXPECT_EQ(QuorConnect(3, 19200, 2), 100 + kConnect);
    EXPECT_EQ(QuorGetData(gBuffer, 5, 4), 100 + kGetData);
    EXPECT_EQ(QuorGetStatus(&gStatus), 100 + kGetStatus);
    // The cast leaves 1, the value expected in entry 5.
    EXPECT_EQ(QuorSetThreshold(static_cast<short>(0x10001)), 100 + kSetThreshold);
    // The text is parsed before the request reaches the worker, two decimal digits to a byte:
    // "12:34:56" arrives as 0x12, 0x34 and 0x56, not as 12, 34 and 56.
    EXPECT_EQ(QuorSetTime("12:34:56"), 100 + kSetTime);
    EXPECT_EQ(QuorSetDate("02/29/2024"), 100 + kSetDate);
    // The value needs more than 16 bits, so narrowing to a short or a byte on the way would show.
    EXPECT_EQ(QuorSetLock(0x12345678), 100 + kSetLock);
    // With a null slot the asynchronous name also waits and returns the result, not a request
    // number. The negative argument shows that the sign survives.
    EXPECT_EQ(QuorAsyncStartAcquisition(nullptr, -5), 100 + kStartAcquisition);

    Script& s = TheScript();
    // The mutex guards the script's records and is held for as long as p refers to them. No export
    // is called after this point, so no call waits on the worker while the lock is held.
    std::lock_guard<std::mutex> lock(s.mutex);
    // Nine calls plus the one from Connect(). A shorter list has to end the test here, since the
    // lines below index up to entry 9.
    ASSERT_EQ(s.ranParams.size(), 10u);
    const std::vector<OperationParams>& p = s.ranParams;
    EXPECT_EQ(p[1].powerUp.port, 7);
    EXPECT_EQ(p[2].connect.port, 3);
    EXPECT_EQ(p[2].connect.baudRate, 19200);
    EXPECT_EQ(p[2].connect.expectedType, 2);
    // The caller's own address must arrive, because the worker is to fill that buffer and not a
    // copy.
    EXPECT_EQ(p[3].getData.buffer, gBuffer);
    EXPECT_EQ(p[3].getData.firstChannel, 5);
    EXPECT_EQ(p[3].getData.channelCount, 4);
    EXPECT_EQ(p[4].status, &gStatus);
    EXPECT_EQ(p[5].threshold, 1);
    EXPECT_EQ(p[6].time.hours, 0x12);
    EXPECT_EQ(p[6].time.minutes, 0x34);
    EXPECT_EQ(p[6].time.seconds, 0x56);
    // The text puts the month first, while the year is split into two bytes: "02/29/2024" gives
    // century 0x20, year 0x24, month 0x02 and day 0x29.
    EXPECT_EQ(p[7].date.century, 0x20);
    EXPECT_EQ(p[7].date.year, 0x24);
    EXPECT_EQ(p[7].date.month, 0x02);
    EXPECT_EQ(p[7].date.day, 0x29);
    EXPECT_EQ(p[8].value, 0x12345678);
    EXPECT_EQ(p[9].value, -5);
}

// Device type 1 lacks seven operations; the others go through.
TEST_F(ExportsTest, DeviceTypeOneRefusesItsMissingOperations) {
    Connect();
    // Overrides the type on the link that is already open, so a refusal below comes from the type
    // and not from a closed link.
    gLink.deviceType.store(1);
    int slot = kUntouched;
    // Made with a real slot to show that the refusal comes back as the return value and the slot
    // is not written.
    EXPECT_EQ(QuorAsyncGetSerialNumber(&slot), ERR_NOT_SUPPORTED);
    EXPECT_EQ(QuorGetGroup(), ERR_NOT_SUPPORTED);
    EXPECT_EQ(QuorGetDateAndTime(gText), ERR_NOT_SUPPORTED);
    EXPECT_EQ(QuorGetThreshold(), ERR_NOT_SUPPORTED);
    EXPECT_EQ(QuorSetTime("01:02:03"), ERR_NOT_SUPPORTED);
    EXPECT_EQ(QuorSetDate("01/02/2003"), ERR_NOT_SUPPORTED);
    EXPECT_EQ(QuorSetLock(1), ERR_NOT_SUPPORTED);
    EXPECT_EQ(slot, kUntouched);
    EXPECT_EQ(QuorGetGain(), 100 + kGetGain);
    EXPECT_EQ(QuorGetDeviceType(), 1);
    // The serial number, refused above, now goes through on the same link, so the refusal depends
    // on the type alone.
    gLink.deviceType.store(2);
    EXPECT_EQ(QuorGetSerialNumber(), 100 + kGetSerialNumber);
}

// Every operation, called through its synchronous export with arguments
// that pass its checks, and what its request must carry.
struct OperationCase {
    // The key that CaseOf() searches for, and also the source of the expected result, 100 plus the
    // kind.
    RequestKind kind;
    int (*call)();
    std::vector<std::intptr_t> carried;  // the row's member of the parameters, field by field
};

// Turns a pointer into a number, so that pointers and plain values fit in one vector and a single
// comparison covers them all.
std::intptr_t Address(const void* pointer) { return reinterpret_cast<std::intptr_t>(pointer); }

// The values stand in the order in which Carried() lists the fields, not in the order of the
// call's arguments: QuorConnect(3, 19200, 2) is listed as 19200, 3, 2. Values within a row differ
// from each other, so two swapped fields would be noticed. An empty list means that the operation
// carries nothing.
const OperationCase kOperationCases[] = {
    {kPowerUp, [] { return QuorPowerUp(7); }, {7}},
    {kConnect, [] { return QuorConnect(3, 19200, 2); }, {19200, 3, 2}},
    {kDisconnect, [] { return QuorDisconnect(); }, {}},
    {kGetSerialNumber, [] { return QuorGetSerialNumber(); }, {}},
    {kGetBatteryType, [] { return QuorGetBatteryType(); }, {}},
    {kGetBatteryCondition, [] { return QuorGetBatteryCondition(); }, {}},
    {kGetBatteryCapacity, [] { return QuorGetBatteryCapacity(); }, {}},
    {kGetGroup, [] { return QuorGetGroup(); }, {}},
    {kGetGain, [] { return QuorGetGain(); }, {}},
    {kGetRealTime, [] { return QuorGetRealTime(); }, {}},
    {kGetLiveTime, [] { return QuorGetLiveTime(); }, {}},
    {kGetFlags, [] { return QuorGetFlags(&gFlags); }, {Address(&gFlags)}},
    {kGetStatus, [] { return QuorGetStatus(&gStatus); }, {Address(&gStatus)}},
    {kGetData, [] { return QuorGetData(gBuffer, 5, 4); }, {Address(gBuffer), 5, 4}},
    {kGetDateAndTime, [] { return QuorGetDateAndTime(gText); }, {Address(gText)}},
    {kGetThreshold, [] { return QuorGetThreshold(); }, {}},
    {kSetAbsolutePeakMode, [] { return QuorSetAbsolutePeakMode(); }, {}},
    {kSetFirstPeakMode, [] { return QuorSetFirstPeakMode(); }, {}},
    {kSelectRealTimer, [] { return QuorSelectRealTimer(); }, {}},
    {kSelectLiveTimer, [] { return QuorSelectLiveTimer(); }, {}},
    {kClearData, [] { return QuorClearData(); }, {}},
    {kClearTime, [] { return QuorClearTime(); }, {}},
    {kClearDataAndTime, [] { return QuorClearDataAndTime(); }, {}},
    {kStartAcquisition, [] { return QuorStartAcquisition(-5); }, {-5}},
    {kStopAcquisition, [] { return QuorStopAcquisition(); }, {}},
    {kSetGroup, [] { return QuorSetGroup(128); }, {128}},
    {kSetGain, [] { return QuorSetGain(129); }, {129}},
    {kSetTime, [] { return QuorSetTime("12:34:56"); }, {0x12, 0x34, 0x56}},
    {kSetDate, [] { return QuorSetDate("02/29/2024"); }, {0x20, 0x24, 0x02, 0x29}},
    {kSetLock, [] { return QuorSetLock(0x12345678); }, {0x12345678}},
    {kSetBatteryType, [] { return QuorSetBatteryType(3); }, {3}},
    {kSetAcquisitionTime, [] { return QuorSetAcquisitionTime(0xFFFFFF); }, {0xFFFFFF}},
    {kSetThreshold, [] { return QuorSetThreshold(static_cast<short>(0x10001)); }, {1}},
};

// The fields of the member of OperationParams that the shape names.
std::vector<std::intptr_t> Carried(ParamShape shape, const OperationParams& p) {
    // The order of fields in each case must match the rows of kOperationCases. There is no default
    // label, so a compiler can warn when a new shape is not handled.
    switch (shape) {
        case ParamShape::kNone:
            return {};
        case ParamShape::kPowerUp:
            return {p.powerUp.port};
        case ParamShape::kConnect:
            return {p.connect.baudRate, p.connect.port, p.connect.expectedType};
        case ParamShape::kFlags:
            return {Address(p.flags)};
        case ParamShape::kStatus:
            return {Address(p.status)};
        case ParamShape::kGetData:
            return {Address(p.getData.buffer), p.getData.firstChannel, p.getData.channelCount};
        case ParamShape::kDateTime:
            return {Address(p.dateTime)};
        case ParamShape::kValue:
            return {p.value};
        case ParamShape::kThreshold:
            return {p.threshold};
        case ParamShape::kTime:
            return {p.time.hours, p.time.minutes, p.time.seconds};
        case ParamShape::kDate:
            return {p.date.century, p.date.year, p.date.month, p.date.day};
    }
    // Reached for a shape without a case. No row expects a lone -1, so the comparison fails,
    // whereas an empty result would pass for operations that carry nothing.
    return {-1};
}

// The included list is made of QUOR_FUNCTION entries. This definition keeps the name of each as a
// string with a trailing comma and drops the parameters, which turns the list into the set's
// initializer.
#define QUOR_FUNCTION(name, parameters) #name,
const std::set<std::string> kExportList = {
#include "quorfunctions.h"
};
#undef QUOR_FUNCTION

// Returns a pointer into the static table, or null for a kind without a row. The null is a
// meaningful answer that the caller compares with the export list.
const OperationCase* CaseOf(RequestKind kind) {
    for (const OperationCase& c : kOperationCases) {
        if (c.kind == kind) return &c;
    }
    return nullptr;
}

// Every row with exports: the export queues the row's kind, its parameters
// in the member the row's shape names.
TEST_F(ExportsTest, EveryOperationCarriesItsParametersInItsRowsShape) {
    Connect();
    // Walks the request kinds and not the case table, so a kind that gains exports without a case
    // here is noticed.
    for (int kind = 0; kind < kRequestKindCount; ++kind) {
        // Dereferenced without a test, so each kind below kRequestKindCount must have its
        // operation row.
        const Operation& row = *FindOperation(kind);
        const bool exported = kExportList.count(std::string("Quor") + row.name) != 0;
        // An operation has both the plain and the QuorAsync name, or neither.
        ASSERT_EQ(kExportList.count(std::string("QuorAsync") + row.name) != 0, exported) << row.name;
        const OperationCase* c = CaseOf(row.kind);
        // Fails in both directions: for exports without a case, and for a case whose operation has
        // no exports.
        ASSERT_EQ(c != nullptr, exported) << row.name << ": every operation with exports has its case here";
        if (c == nullptr) continue;
        EXPECT_EQ(c->call(), 100 + kind) << row.name;
        Script& s = TheScript();
        {
            // The inner block releases the lock before Connect() and the next call, which need the
            // worker to run and record again.
            std::lock_guard<std::mutex> lock(s.mutex);
            ASSERT_FALSE(s.ranKinds.empty());
            EXPECT_EQ(s.ranKinds.back(), kind) << row.name;
            // The row's shape chooses which member is read, so an export that filled a different
            // member gives other values and fails.
            EXPECT_EQ(Carried(row.shape, s.ranParams.back()), c->carried) << row.name;
        }
        // An operation such as Disconnect can leave the link closed, and the next kind would then
        // be refused with ERR_NOT_CONNECTED. Reconnecting adds a record of its own, which is why
        // the last entry is read before this line.
        if (gLink.linkOpen.load() == 0) Connect();
    }
}

// On device type 1 exactly the rows that say so are refused, before any
// request is queued; every other operation reaches the worker.
TEST_F(ExportsTest, DeviceTypeOneRefusesTheRowsThatSaySo) {
    Connect();
    gLink.deviceType.store(1);
    for (const OperationCase& c : kOperationCases) {
        const Operation& row = *FindOperation(c.kind);
        // Taken anew for each row, because calls that run and the reconnect below use up numbers
        // too.
        const std::uint32_t before = LastNumber();
        // The expectation comes from the operation's own row, so this test follows the table when
        // a flag changes, while the test with the seven calls written out does not.
        if (row.refusedOnType1) {
            EXPECT_EQ(c.call(), ERR_NOT_SUPPORTED) << row.name;
            EXPECT_EQ(LastNumber(), before) << row.name << " queued nothing";
        } else {
            EXPECT_EQ(c.call(), 100 + c.kind) << row.name;
        }
        if (gLink.linkOpen.load() == 0) Connect();
    }
    gLink.deviceType.store(2);
}

}  // namespace
}  // namespace quor::testing
