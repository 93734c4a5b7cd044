// The worker's fault guard on POSIX signals: a SIGSEGV or SIGBUS on a thread
// inside RunCatchingFaults jumps back to its recovery point; on any other it
// goes on to the handler that was there before ours.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>

#include "platform/pthread_calls.h"
#include "platform/thread.h"

namespace quor {

namespace {

// The fault guard of the running thread: set only while RunCatchingFaults
// runs a body on it.
thread_local sigjmp_buf* tFaultGuard = nullptr;

struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;
// Guards the handlers' installation and removal; set while they are ours.
pthread_mutex_t gHandlersMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> gHandlersInstalled{false};

void ForwardFault(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal == SIGSEGV ? gPreviousSegv : gPreviousBus;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // Default action: restore it; the faulting instruction runs again and
    // the process ends as it would have without us.
    ::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    sigjmp_buf* guard = tFaultGuard;
    if (guard != nullptr) {
        siglongjmp(*guard, 1);
    }
    ForwardFault(signal, info, context);
}

void InstallFaultHandlers() {
    LockMutex(&gHandlersMutex);
    if (!gHandlersInstalled.load(std::memory_order_relaxed)) {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &gPreviousSegv);
        sigaction(SIGBUS, &action, &gPreviousBus);
        gHandlersInstalled.store(true, std::memory_order_release);
    }
    UnlockMutex(&gHandlersMutex);
}

// A handler the program set after ours stays; it may still forward to ours,
// which is its own affair.
void RestoreIfOurs(int signal, const struct sigaction& previous) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFault) {
        sigaction(signal, &previous, nullptr);
    }
}

}  // namespace

bool RunCatchingFaults(int (*body)(void*), void* context, int* result) {
    if (!gHandlersInstalled.load(std::memory_order_acquire)) InstallFaultHandlers();
    sigjmp_buf* const outer = tFaultGuard;
    sigjmp_buf guard;
    if (sigsetjmp(guard, 1) != 0) {  // back from a fault in body
        tFaultGuard = outer;
        return false;
    }
    tFaultGuard = &guard;
    const int value = body(context);
    tFaultGuard = outer;
    *result = value;
    return true;
}

void ReleaseFaultGuard() {
    LockMutex(&gHandlersMutex);
    if (gHandlersInstalled.load(std::memory_order_relaxed)) {
        RestoreIfOurs(SIGSEGV, gPreviousSegv);
        RestoreIfOurs(SIGBUS, gPreviousBus);
        gHandlersInstalled.store(false, std::memory_order_relaxed);
    }
    UnlockMutex(&gHandlersMutex);
}

}  // namespace quor
