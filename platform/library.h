// The library's load and unload as the system reports them, and the fork of
// the process. The engine registers what must happen at each; these hooks
// are the only calls that platform code makes into the layers above it.
#pragma once

namespace quor {

struct LibraryHooks {
    // The library is being unloaded: whatever it started must stop, and no
    // thread may be left to run its code once this returns.
    void (*unloading)();
    // Linux only: the program is ending (among its exit handlers, before
    // the destructors of the objects that existed when RunUnloadingAtExit
    // was called). Whatever the library started must stop; its code stays
    // mapped until the process has gone.
    void (*exiting)();
    // Right after unloading, as the library's last act (on Linux, at exit
    // this comes after every exit handler): what it made at load goes.
    void (*unloaded)();
    // Windows only: the whole process is ending and the system has already
    // ended the library's threads, so nothing may wait for them.
    void (*abandoned)();
    // Linux only: the first call in the child of a fork, on its one thread.
    // The parent's other threads do not exist there, and a lock that one of
    // them held stays held.
    void (*forked)();
};

// Set once, from a static initialiser at load.
void SetLibraryHooks(LibraryHooks hooks);

// Linux: registers the exiting hook, so that it runs at program exit before
// the destructors of the objects that exist at this call (a running thread
// of the library may still use them). Only the first call registers;
// callers serialise their calls. Windows: nothing, the DLL's entry point
// covers the exit.
void RunUnloadingAtExit();

// Keeps the library's code mapped until the process ends, whatever unloads
// it later: for a thread of the library that outlived its stop. Made
// before an unload has begun (inside one the system no longer listens).
// False when the system refuses, or where the library is part of the
// program itself.
bool PinLibrary();

}  // namespace quor
