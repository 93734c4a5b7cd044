// The DLL's entry point. Loading runs only the static initialisers (queue,
// then clock); no thread starts before the first power-up or connect.
#include <windows.h>

#include "api/engine.h"
#include "platform/fault_win32.h"

// On FreeLibrary the engine is stopped as by QuorTerminateCom: queued
// requests end cancelled and the port is closed. When the whole process is
// ending (reserved non-null) the system has already ended the worker and
// the watchdog, so waiting for them would only hold the exit up for the
// full 10 s: the engine is marked stopped instead (also for the stop that
// the runtime's exit handlers make after this), and the system closes the
// port itself.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    if (reserved == nullptr) {
        quor::StopEngine();
    } else {
        quor::gEngine.engineRunning.store(0, std::memory_order_relaxed);
    }
    quor::ReleaseFaultGuard();
    return TRUE;
}
