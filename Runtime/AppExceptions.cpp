/*
 * Runs callbacks under a hand-built 32-bit SEH frame, so that both C++ exceptions and hardware
 * faults reach the application's exception display. RunProtected pushes a TProtectedFrame onto
 * fs:[0] and catches C++ exceptions in CallCatching. Hardware faults go to Rt_ExceptionHandler,
 * which records them in the raise info and converts them with Rt_HandleAnyException. It then
 * unwinds and longjmps back to RunProtected's setjmp, where the converted object is raised again
 * under a C++ catch. RunQuiet uses the same shape with QuietHandler, keeping only the fault
 * address and code while Suppress stops RecordFault. Both pop their frame before returning and
 * re-arm the stack guard page after an overflow.
 */
#include "Runtime/AppExceptions.h"

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"

namespace {

EXCEPTION_REGISTRATION_RECORD* ReadFrameChain() {
    EXCEPTION_REGISTRATION_RECORD* head;
    // On 32-bit Windows, fs:[0] holds the head of the current thread's SEH registration chain.
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void WriteFrameChain(EXCEPTION_REGISTRATION_RECORD* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// A hand-built SEH frame; fs:[0] points at `Registration` while the protected call runs.
struct TProtectedFrame {
    EXCEPTION_REGISTRATION_RECORD Registration;
    void* JumpBuffer[5];
    Exception* volatile Fault;
};

// A C++ exception escaping fn is shown through HandleAppException and turned into false, so it
// never leaves the protected frame.
bool CallCatching(void (*fn)(void*), void* arg, void* sender) noexcept {
    try {
        fn(arg);
        return true;
    } catch (...) {
        Runtime::HandleAppException(sender);
        return false;
    }
}

// The longjmp lands outside CallCatching's try, so the converted fault is thrown again here as a
// C++ exception and caught for display.
void RaiseFaultCatching(Exception* fault, void* sender) noexcept {
    try {
        Rt_RaiseObject(fault);
    } catch (...) {
        Runtime::HandleAppException(sender);
    }
}

void RecordFault(EXCEPTION_RECORD* record, CONTEXT* context) {
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    // This is skipped while RunQuiet has raised Suppress, so quiet faults leave the last recorded
    // exception untouched.
    if (!info || info->Suppress) return;
    info->Object = nullptr;
    info->Type = nullptr;
    info->Address = record->ExceptionAddress;
    info->FromFault = true;
    info->Record = *record;
    info->Context = *context;
    info->StackCount = 0;
    // Stack slot 0 is the faulting address; walking frames from the faulting context's Ebp fills
    // at most kRaiseStackDepth - 1 more slots.
    info->Stack[info->StackCount++] = record->ExceptionAddress;
    info->StackCount += Runtime::WalkFrames(context->Ebp, info->Stack + 1, Runtime::kRaiseStackDepth - 1);
}

// A quiet frame: the fault's address is kept and the protected call is left.
struct TQuietFrame {
    EXCEPTION_REGISTRATION_RECORD Registration;
    void* JumpBuffer[5];
    void* volatile FaultAddr;
    volatile DWORD Code;
};

EXCEPTION_DISPOSITION QuietHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (record->ExceptionCode == 0x406D1388) {  // thread naming: continues before any factory runs
        if (Rt_ThreadNameProc) Rt_ThreadNameProc(record);
        return ExceptionContinueExecution;
    }
    // Only codes with both top bits set (error severity) are taken; warning and informational
    // codes pass on to outer handlers.
    if ((record->ExceptionCode & 0xC0000000u) != 0xC0000000u) return ExceptionContinueSearch;
    auto* quiet = static_cast<TQuietFrame*>(frame);
    // A fault at a null address is kept as 1, so a non-null FaultAddr always means a fault
    // occurred.
    quiet->FaultAddr = record->ExceptionAddress ? record->ExceptionAddress : reinterpret_cast<void*>(1);
    quiet->Code = record->ExceptionCode;
    // RtlUnwind runs and removes the handlers registered inside this frame before the longjmp
    // discards their stack.
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(quiet->JumpBuffer, 1);
}

bool CallQuiet(void (*fn)(void*), void* arg) noexcept {
    try {
        fn(arg);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" {

void (*Rt_ThreadNameProc)(const EXCEPTION_RECORD* record) = nullptr;

// The application object's exception handling: the exception in flight goes to the display.
__attribute__((noinline)) void Rt_AppHandleException(void* sender) {
    const std::type_info* type = nullptr;
    void* object = Runtime::CurrentExceptionObject(&type);
    // An EAbort is the silent exception and is never shown.
    if (type && object && InheritsFrom(*type, "EAbort")) return;
    // A window holding mouse capture is told to cancel its mode before the exception is displayed.
    if (HWND capture = GetCapture()) SendMessageA(capture, WM_CANCELMODE, 0, 0);
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    void* address = nullptr;
    // The recorded address is used only when it belongs to this very exception object or to a
    // hardware fault.
    if (info && (info->Object == object || info->FromFault)) address = info->Address;
    Rt_ShowException(type, object, address);
}

EXCEPTION_DISPOSITION Rt_ExceptionHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (record->ExceptionCode == 0x406D1388) {  // thread naming: continues before any factory runs
        if (Rt_ThreadNameProc) Rt_ThreadNameProc(record);
        return ExceptionContinueExecution;
    }
    if ((record->ExceptionCode & 0xC0000000u) != 0xC0000000u) return ExceptionContinueSearch;
    if (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE_EXCEPTION && record->ExceptionCode == 0xC0000025)
        return ExceptionContinueSearch;
    auto* protectedFrame = static_cast<TProtectedFrame*>(frame);
    RecordFault(record, context);
    // The fault is turned into an Exception object and stored in the frame before the unwind,
    // because the frame is only reachable again after the longjmp.
    protectedFrame->Fault = Rt_HandleAnyException(record, context);
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(protectedFrame->JumpBuffer, 1);
}

}  // extern "C"

namespace Runtime {

void HandleAppException(void* sender) noexcept {
    try {
        Rt_AppHandleException(sender);
    } catch (...) {
    }
}

__attribute__((noinline)) bool RunProtected(void (*fn)(void*), void* arg, void* sender) noexcept {
    TProtectedFrame frame;
    frame.Fault = nullptr;
    frame.Registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&Rt_ExceptionHandler);
    // The frame is pushed before setjmp and popped on both paths below; the chain must be restored
    // before this stack frame is left.
    frame.Registration.Next = ReadFrameChain();
    WriteFrameChain(&frame.Registration);
    bool ok;
    // __builtin_setjmp returns 0 on the first pass and non-zero when the handler longjmps back
    // after a fault.
    if (__builtin_setjmp(frame.JumpBuffer) == 0) {
        ok = CallCatching(fn, arg, sender);
    } else {
        ok = false;
        // Back at the boundary with the stack unwound: the next overflow needs its guard page again.
        if (dynamic_cast<EStackOverflow*>(frame.Fault)) RestoreStackGuard();
        if (frame.Fault) RaiseFaultCatching(frame.Fault, sender);
    }
    WriteFrameChain(frame.Registration.Next);
    return ok;
}

__attribute__((noinline)) bool RunQuiet(void (*fn)(void*), void* arg, void** faultAddr) noexcept {
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    // Suppress counts nested quiet calls so that RecordFault leaves the raise info alone while
    // they run.
    if (info) ++info->Suppress;
    TQuietFrame frame;
    frame.FaultAddr = nullptr;
    frame.Code = 0;
    frame.Registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&QuietHandler);
    frame.Registration.Next = ReadFrameChain();
    WriteFrameChain(&frame.Registration);
    bool ok;
    if (__builtin_setjmp(frame.JumpBuffer) == 0)
        ok = CallQuiet(fn, arg);
    else
        ok = false;
    WriteFrameChain(frame.Registration.Next);
    // A stack overflow uses up the guard page, so it is re-armed here, after the frame has been
    // unwound and popped.
    if (frame.Code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuard();
    if (info) --info->Suppress;
    if (faultAddr) *faultAddr = frame.FaultAddr;
    return ok;
}

bool RestoreStackGuard() noexcept {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t page = system.dwPageSize;
    // Rounds this function's own frame address down to the start of its page.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~(page - 1);
    MEMORY_BASIC_INFORMATION mbi{};
    if (!VirtualQuery(reinterpret_cast<void*>(here), &mbi, sizeof mbi)) return false;
    // The stack's regions from its reserved bottom up to here: a guard page left, or the lowest page in use.
    auto at = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
    uintptr_t lowest = 0;
    while (at < here && VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) && mbi.RegionSize) {
        if (mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_GUARD)) return false;  // still guarded
        if (mbi.State == MEM_COMMIT && !(mbi.Protect & PAGE_NOACCESS)) {
            lowest = at;
            break;
        }
        at += mbi.RegionSize;
    }
    // Guard the lowest page in use, at least two pages below the caller's.
    if (!lowest || lowest + 2 * page > here) return false;
    DWORD old = 0;
    return VirtualProtect(reinterpret_cast<void*>(lowest), page, PAGE_READWRITE | PAGE_GUARD, &old) != 0;
}

}  // namespace Runtime
