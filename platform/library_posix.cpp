// Load and unload of the shared library, or of a program linking the core.
#include "platform/library.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* library);
extern "C" void* __dso_handle;

namespace quor {

namespace {

UnloadHooks gUnloadHooks{};

void RunUnloading() {
    if (gUnloadHooks.unloading != nullptr) gUnloadHooks.unloading();
}

void RunUnloadingFromExit(void*) { RunUnloading(); }

}  // namespace

void SetUnloadHooks(UnloadHooks hooks) { gUnloadHooks = hooks; }

// Registered for this library, so that an unload runs (and forgets) it.
void RunUnloadingAtExit() {
    static bool registered = false;
    if (!registered) registered = __cxa_atexit(RunUnloadingFromExit, nullptr, &__dso_handle) == 0;
}

// The library is being unloaded (or the program ends).
__attribute__((destructor)) static void UnloadLibrary() { RunUnloading(); }

}  // namespace quor
