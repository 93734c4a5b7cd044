// Load and unload of the shared library, or of a program linking the core,
// and the child's side of a fork. Beyond POSIX: dladdr and the no-load and
// no-delete flags of dlopen (glibc's), and the C++ exit list keyed by this
// shared object (__cxa_atexit with __dso_handle, as ELF toolchains give it).
#include <dlfcn.h>
#include <pthread.h>

#include "platform/library.h"
#include "platform/port_endpoint.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* library);
extern "C" void* __dso_handle;

namespace quor {

namespace {

LibraryHooks gLibraryHooks{};

void RunHook(void (*hook)()) {
    if (hook != nullptr) hook();
}

// An unload runs the destructor below first and this handler after it; the
// program's exit runs this first, the destructor last.
bool gUnloadBegun = false;
bool gExiting = false;

void RunExitingFromExit(void*) {
    if (gUnloadBegun) return;
    gExiting = true;
    RunHook(gLibraryHooks.exiting);
}

// No thread of the parent may be inside the port seam's lock when the
// process is copied: the child would find it held for good.
void BeforeFork() { LockPortSeam(); }
void AfterForkInParent() { UnlockPortSeam(); }
void AfterForkInChild() {
    UnlockPortSeam();
    RunHook(gLibraryHooks.forked);
}

}  // namespace

// The fork handlers are the library's: an unload removes them.
void SetLibraryHooks(LibraryHooks hooks) {
    gLibraryHooks = hooks;
    static bool registered = false;
    if (!registered) registered = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
}

// Registered for this library, so that an unload forgets it.
void RunUnloadingAtExit() {
    static bool registered = false;
    if (!registered) registered = __cxa_atexit(RunExitingFromExit, nullptr, &__dso_handle) == 0;
}

// A reference that is never given back, with the no-delete flag: later
// unloads then leave the code where it is.
bool PinLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&PinLibrary), &info) == 0 || info.dli_fname == nullptr) return false;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

// The library is being unloaded, or the program ends.
__attribute__((destructor)) static void UnloadLibrary() {
    gUnloadBegun = true;
    RunHook(gExiting ? gLibraryHooks.exiting : gLibraryHooks.unloading);
    RunHook(gLibraryHooks.unloaded);
}

}  // namespace quor
