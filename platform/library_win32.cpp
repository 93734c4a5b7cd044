// The DLL's entry point. Loading runs only the static initialisers; no
// thread starts before the first power-up or connect.
#include <windows.h>

#include "platform/fault_win32.h"
#include "platform/library.h"

namespace quor {

namespace {

UnloadHooks gUnloadHooks{};

void RunHook(void (*hook)()) {
    if (hook != nullptr) hook();
}

}  // namespace

void SetUnloadHooks(UnloadHooks hooks) { gUnloadHooks = hooks; }

void RunUnloadingAtExit() {}

}  // namespace quor

// On FreeLibrary the unloading hook runs (the engine stops as by
// QuorTerminateCom). When the whole process is ending (reserved non-null)
// the system has already ended the library's threads, so waiting for them
// would only hold the exit up: the abandoned hook runs instead, so that no
// stop made after this (by an exit handler) waits for them either, and the
// system closes the port itself.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    quor::RunHook(reserved == nullptr ? quor::gUnloadHooks.unloading : quor::gUnloadHooks.abandoned);
    quor::ReleaseFaultGuard();
    return TRUE;
}
