// The wire trace (platform/port_trace.h) written to a file, one line per
// event in the format tools/README.md gives: started by QUOR_TRACE at the
// first open of a port, or by the simulator library's QuorSimTrace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port_trace.h"

namespace quor {

// Writes the trace to path from now on, truncating the file, in place of a
// trace already being written; null stops the trace. 0, or the system's
// error number when the file cannot be opened (the trace is then as it was).
int StartTraceFile(const char* path);

// For every open of a port: at the first, starts the trace that QUOR_TRACE
// names, unless StartTraceFile has chosen already. A file that cannot be
// opened leaves the trace off and the open unaffected. Later calls cost one
// relaxed load.
void StartTraceFromEnvironment();

// Hands what the trace has buffered to the system (at a port's close); the
// trace also does so itself at every event that is not a byte.
void FlushTraceFile();

// One line of the trace, newline included, into text; the length.
int FormatTraceLine(PortTraceEvent event, double micros, std::uint32_t value, char* text, std::size_t size);

}  // namespace quor
