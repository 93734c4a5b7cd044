// What the worker does for each request kind 1 to 34.
#pragma once

#include "api/request.h"

namespace quor {

// The request's result. Runs on the worker thread only.
int RunCommand(const Request& request);

int ClearMemory(int clearData, int clearTime);
int GainCodeForChannels(int channels);

// Local time for the acquisition time stamp; tests replace it.
struct LocalTime { int seconds, minutes, hours, dayOfMonth, month0, yearsSince1900; };
using LocalTimeSource = LocalTime (*)();
void SetLocalTimeSource(LocalTimeSource source);  // nullptr: the system's

}  // namespace quor
