// Turning a processor fault inside a guarded call into a false return.
//
// mingw's C++ has no structured exception handling, so a vectored handler
// stands in for it. A thread inside RunCatchingFaults has its recovery point
// in a TLS slot. When such a thread faults, the handler rewrites the faulting
// context so that, instead of retrying the instruction, the thread "calls"
// ResumeAtGuard on its own stack, which jumps back to the recovery point.
// The jump happens outside the system's exception dispatcher, so nothing of
// the dispatcher is left half-done. Threads without a recovery point, and
// exceptions that are not processor faults (C++ exceptions on 64-bit
// Windows among them), are passed on untouched.
#include <windows.h>

#include <cstdint>

#include "platform/thread.h"

namespace quor {

namespace {

// The five words __builtin_setjmp keeps.
struct FaultGuard {
    void* jump[5];
};

DWORD gGuardSlot = TLS_OUT_OF_INDEXES;
PVOID gHandler = nullptr;
INIT_ONCE gGuardOnce = INIT_ONCE_STATIC_INIT;

bool IsProcessorFault(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_PRIV_INSTRUCTION:
            return true;
        default:
            // A stack overflow is left alone: the thread has lost its guard
            // page and cannot be resumed safely.
            return false;
    }
}

// TlsGetValue clears the thread's last error; a fault handled elsewhere must
// not find it changed.
FaultGuard* CurrentGuard() {
    const DWORD lastError = GetLastError();
    FaultGuard* guard = static_cast<FaultGuard*>(TlsGetValue(gGuardSlot));
    SetLastError(lastError);
    return guard;
}

[[noreturn]] void ResumeAtGuard() { __builtin_longjmp(CurrentGuard()->jump, 1); }

// Makes the context look as if the faulting instruction had called
// ResumeAtGuard: below the faulting frame, aligned as at a function entry.
void RedirectToGuard(CONTEXT* context) {
#ifdef _WIN64
    context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&ResumeAtGuard);
#else
    context->Esp = ((context->Esp - 256) & ~static_cast<DWORD>(15)) - 4;
    context->Eip = reinterpret_cast<DWORD>(&ResumeAtGuard);
#endif
    context->EFlags &= ~static_cast<DWORD>(0x0500);  // direction and trap flags
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    if (!IsProcessorFault(info->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    if (CurrentGuard() == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    RedirectToGuard(info->ContextRecord);
    return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK SetUpGuard(INIT_ONCE*, void*, void**) {
    gGuardSlot = TlsAlloc();
    if (gGuardSlot == TLS_OUT_OF_INDEXES) return FALSE;
    gHandler = AddVectoredExceptionHandler(1, OnException);
    if (gHandler != nullptr) return TRUE;
    TlsFree(gGuardSlot);
    gGuardSlot = TLS_OUT_OF_INDEXES;
    return FALSE;
}

// 32-bit Windows chains frame-based exception handlers through the stack
// (the TEB's ExceptionList); system code that faulted inside the body may
// have left records there that the jump has just discarded.
struct HandlerChain {
#ifdef _WIN64
    void Save() {}
    void Restore() {}
#else
    void* head = nullptr;  // fs:[0], the TEB's first word
    void Save() { __asm__ volatile("movl %%fs:0, %0" : "=r"(head)); }
    void Restore() { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }
#endif
};

// Kept out of line so that the values read after a fault are the ones in
// memory, not in registers the jump has restored.
__attribute__((noinline)) bool RunUnderFaultGuard(int (*body)(void*), void* context, int* result) {
    FaultGuard guard;
    HandlerChain chain;
    chain.Save();
    void* const outer = TlsGetValue(gGuardSlot);
    if (__builtin_setjmp(guard.jump) != 0) {
        chain.Restore();
        TlsSetValue(gGuardSlot, outer);
        return false;
    }
    TlsSetValue(gGuardSlot, &guard);
    const int value = body(context);
    TlsSetValue(gGuardSlot, outer);
    *result = value;
    return true;
}

}  // namespace

bool RunCatchingFaults(int (*body)(void*), void* context, int* result) {
    if (!InitOnceExecuteOnce(&gGuardOnce, SetUpGuard, nullptr, nullptr)) {
        // No handler could be installed: run unguarded rather than not at all.
        *result = body(context);
        return true;
    }
    return RunUnderFaultGuard(body, context, result);
}

void ReleaseFaultGuard() {
    if (gHandler != nullptr) RemoveVectoredExceptionHandler(gHandler);
    if (gGuardSlot != TLS_OUT_OF_INDEXES) TlsFree(gGuardSlot);
    gHandler = nullptr;
    gGuardSlot = TLS_OUT_OF_INDEXES;
}

}  // namespace quor
