// Internals of the simulator library's three exports, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port.h"
#include "sim/sim.h"

namespace quor {

// The analyser attached to port by QuorSimAttach, or null.
sim::Simulator* AttachedSimulator(int port);

// One line of the wire trace, newline included, into text; the length.
int FormatTraceLine(PortTraceEvent event, double micros, std::uint32_t value, char* text, std::size_t size);

}  // namespace quor
