// The fault guard behind RunCatchingFaults on Windows.
#pragma once

namespace quor {

// Removes the vectored handler and frees its TLS slot. Called when the DLL
// is unloaded, so no handler is left pointing into unmapped code.
void ReleaseFaultGuard();

}  // namespace quor
