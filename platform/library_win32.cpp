// The DLL's entry point. Loading runs only the static initialisers; no
// thread starts before the first power-up or connect.
#include <windows.h>

#include "platform/library.h"
#include "platform/thread.h"

namespace quor {

namespace {

LibraryHooks gLibraryHooks{};

void RunHook(void (*hook)()) {
    if (hook != nullptr) hook();
}

}  // namespace

void SetLibraryHooks(LibraryHooks hooks) { gLibraryHooks = hooks; }

void RunUnloadingAtExit() {}

bool PinLibrary() {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&PinLibrary), &module) != FALSE;
}

}  // namespace quor

// On FreeLibrary the unloading hook runs (the engine stops as by
// QuorTerminateCom). When the whole process is ending (reserved non-null)
// the system has already ended the library's threads, so waiting for them
// would only hold the exit up: the abandoned hook runs instead, so that no
// stop made after this (by an exit handler) waits for them either, and the
// system closes the port itself.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    if (reserved == nullptr) {
        quor::RunHook(quor::gLibraryHooks.unloading);
        quor::RunHook(quor::gLibraryHooks.unloaded);
    } else {
        quor::RunHook(quor::gLibraryHooks.abandoned);
        quor::ReleaseFaultGuard();
    }
    return TRUE;
}
