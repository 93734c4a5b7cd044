// What the worker does for each operation.
#pragma once

#include "commands/operation.h"

namespace quor {

// Runs the operation's row: its result. Runs on the worker thread only. A
// kind without a command (kShutdown belongs to the worker itself, and
// numbers outside the list) gives ERR_UNKNOWN_REQUEST. A device command that
// reaches the worker with no link open (queued behind a connect that then
// failed) gives ERR_NOT_CONNECTED without touching the port.
int RunCommand(RequestKind kind, const OperationParams& params);

// Clears the analyser's data and/or timers, then waits while it does so (up
// to 9.7 s on device type 1). 0 or an error; nothing sent when the status
// read fails.
int ClearMemory(int clearData, int clearTime);

// Gain code 0..6 for a requested number of channels (129..16384): the request
// rounded up to a power of two, 256 channels at least.
int GainCodeForChannels(int channels);

// Local time for the acquisition time stamp; tests replace it.
struct LocalTime {
    int seconds, minutes, hours, dayOfMonth, month0, yearsSince1900;
};
using LocalTimeSource = LocalTime (*)();
void SetLocalTimeSource(LocalTimeSource source);  // nullptr: the system's

}  // namespace quor
