#include "commands/commands.h"

namespace quor {

// Placeholder until the device commands land: an honest refusal.
int RunCommand(const Request&) { return ERR_UNKNOWN_REQUEST; }

}  // namespace quor
