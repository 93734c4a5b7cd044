// The library's load and unload as the system reports them. The engine
// registers what must happen at its end; these hooks are the only calls
// that platform code makes into the layers above it.
#pragma once

namespace quor {

struct UnloadHooks {
    // The library is being unloaded, or the program is ending on Linux:
    // whatever the library started must stop.
    void (*unloading)();
    // Windows only: the whole process is ending and the system has already
    // ended the library's threads, so nothing may wait for them.
    void (*abandoned)();
};

// Set once, from a static initialiser at load.
void SetUnloadHooks(UnloadHooks hooks);

// Linux: the unloading hook also runs at program exit before the
// destructors of the objects that exist at this call (a running thread of
// the library may still use them); an unload of the library first forgets
// it. Only the first call registers; callers serialise their calls.
// Windows: nothing, the DLL's entry point covers the exit.
void RunUnloadingAtExit();

}  // namespace quor
