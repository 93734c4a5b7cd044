// The wire trace: one report per line change made or seen, byte written and
// byte received, on every open port. Off by default.
#pragma once

#include <cstdint>

namespace quor {

enum PortTraceEvent {
    kTraceRts,         // value: new RTS level
    kTraceDtr,         // value: new DTR level
    kTraceWrite,       // value: byte written
    kTraceRead,        // value: byte received
    kTraceCts,         // value: new CTS level, as first seen by a status read
    kTraceDsr,         // value: new DSR level, as first seen by a status read
    kTracePurge,       // value: 0
    kTraceBaud,        // value: new baud rate
    kTraceLowLatency,  // value: 1 the driver delivers bytes at once, 0 it has no such mode or refused it
};

// Called right after the event, on the thread that used the port and under
// the seam's lock: once SetPortTraceHook has returned, the previous hook is
// never called again. The hook takes the time itself, on the clock its layer
// keeps, and must not call back into the port layer. Null turns the trace
// off.
using PortTraceHook = void (*)(void* context, PortTraceEvent event, std::uint32_t value);
void SetPortTraceHook(PortTraceHook hook, void* context);

}  // namespace quor
