// Internals of the simulator library's three exports, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port_trace.h"
#include "sim/sim.h"

namespace quor {

// The analyser that QuorSimAttach put on a port, as the simulator knows it.
using sim::AttachedSimulator;

// One line of the wire trace, newline included, into text; the length.
int FormatTraceLine(PortTraceEvent event, double micros, std::uint32_t value, char* text, std::size_t size);

}  // namespace quor
