// Internals of the simulator library's three exports, for its tests.
#pragma once

#include "sim/sim.h"

namespace quor {

// The analyser that QuorSimAttach put on a port, as the simulator knows it.
using sim::AttachedSimulator;

}  // namespace quor
