// The capture at the raise and in the fault factory, and the capture of another thread's stack. Nothing here
// raises or allocates through C++; a failure leaves an empty prepared stack.
#include <windows.h>

#include <cstring>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/support/zunKernelCalls.h"

extern "C" int zunGuardedCopy(void* dst, const void* src, uint32_t n);

namespace {

DWORD g_captureTls = TLS_OUT_OF_INDEXES;
DWORD g_captureFls = TLS_OUT_OF_INDEXES;  // holds the same blocks, freeing each when its thread ends
volatile LONG g_liveCaptures = 0;
TRaiseProc g_prevRaise = nullptr;
TExceptObjProc g_prevFactory = nullptr;
bool g_installed = false;

uint32_t StackTopOfThisThread() {
    uint32_t top;
    asm volatile("movl %%fs:4, %0" : "=r"(top));
    return top;
}

// The lowest committed address of this thread's stack: between it and the top there is no guard page.
uint32_t StackLimitOfThisThread() {
    uint32_t limit;
    asm volatile("movl %%fs:8, %0" : "=r"(limit));
    return limit;
}

// Run by the system when a thread with a block ends (on that thread), or by FlsFree (on the freeing thread).
void WINAPI FreeCapture(void* data) {
    auto* c = static_cast<TStackCapture*>(data);
    if (!c)
        return;
    const DWORD tls = g_captureTls;
    if (tls != TLS_OUT_OF_INDEXES && ::TlsGetValue(tls) == c)
        ::TlsSetValue(tls, nullptr);
    if (c->Stack)
        ::LocalFree(c->Stack);
    ::LocalFree(c);
    ::InterlockedDecrement(&g_liveCaptures);
}

// The block stays in the TLS slot (another thread reads it through the thread block); the FLS slot owns it.
TStackCapture* Slot(bool create) {
    if (g_captureTls == TLS_OUT_OF_INDEXES)
        return nullptr;
    auto* c = static_cast<TStackCapture*>(::TlsGetValue(g_captureTls));
    if (!c && create) {
        c = static_cast<TStackCapture*>(::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(TStackCapture)));
        if (c && !::TlsSetValue(g_captureTls, c)) {
            ::LocalFree(c);
            c = nullptr;
        }
        if (c) {
            ::InterlockedIncrement(&g_liveCaptures);
            if (g_captureFls != TLS_OUT_OF_INDEXES)
                Runtime::FlsEntries().Set(g_captureFls, c);
        }
    }
    return c;
}

bool Suppressed() {
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    return info && info->Suppress != 0;
}

uint8_t* GrowLocal(uint8_t* old, uint32_t capacity) {
    if (!old)
        return static_cast<uint8_t*>(::LocalAlloc(LMEM_FIXED, capacity));
    return static_cast<uint8_t*>(::LocalReAlloc(old, capacity, LMEM_MOVEABLE));
}

void Capture(TStackCapture* c,
             uint32_t ebp,
             uint32_t esp,
             uint32_t stackBottom,
             void* currentAddr,
             const CONTEXT* context) {
    const uint32_t stackTop = StackTopOfThisThread();
    TPrepareBuffer buffer;
    buffer.Data = c->Stack;
    buffer.Capacity = c->Stack ? c->StackCap : 0;
    buffer.Grow = &GrowLocal;
    // Only the stack is read here; the candidates' code is checked when the capture is asked for (most raises
    // are caught and never reported).
    if (!CollectStackCandidates(ebp, stackTop, stackBottom, buffer, true, currentAddr, context))
        buffer.Length = 0;
    c->Stack = buffer.Data;
    c->StackCap = buffer.Capacity;
    c->StackLen = buffer.Length;
    c->StackCollected = true;
    c->DumpAddr = esp;
    c->DumpLen = 0;
    if (esp && esp < stackTop) {
        const uint32_t n = stackTop - esp < sizeof c->Dump ? stackTop - esp : sizeof c->Dump;
        // Within the committed part of this thread's stack a guarded copy is enough; elsewhere the reader asks
        // the system first (a guard page must not be touched).
        const bool ownStack = esp >= StackLimitOfThisThread();
        if (ownStack ? zunGuardedCopy(c->Dump, reinterpret_cast<void*>(esp), n) != 0
                     : TryRead(reinterpret_cast<void*>(esp), c->Dump, n, nullptr))
            c->DumpLen = n;
    }
}

// A stack overflow: the frames of the recursion and of its callers are overwritten once the boundary has unwound
// and reports, so they are collected here, with the little stack left (one block for the whole stack, one pass).
void CaptureExhausted(TStackCapture* c, const CONTEXT* context, void* address) {
    c->StackLen = 0;
    c->StackCollected = false;
    c->DumpAddr = context->Esp;
    c->DumpLen = 0;
    const uint32_t stackTop = StackTopOfThisThread();
    const uint32_t capacity = ExhaustedStackCapacity(context->Esp, stackTop);
    if (!capacity)
        return;
    if (!c->Stack || c->StackCap < capacity) {
        auto* block = static_cast<uint8_t*>(::LocalAlloc(LMEM_FIXED, capacity));
        if (!block)
            return;
        if (c->Stack)
            ::LocalFree(c->Stack);
        c->Stack = block;
        c->StackCap = capacity;
    }
    c->StackLen = CollectExhaustedStackCandidates(context->Ebp, context->Esp, stackTop, c->Stack, c->StackCap, address);
    c->StackCollected = c->StackLen != 0;
}

Exception* CaptureFactory(EXCEPTION_RECORD* record, CONTEXT* context) {
    TStackCapture* c = nullptr;
    if (record && context && !Suppressed() && (c = Slot(true)) != nullptr) {
        c->Object = nullptr;
        c->FromFault = true;
        c->FaultCode = record->ExceptionCode;
        c->Address = record->ExceptionAddress;
        c->Eip = context->Eip;
        c->Esp = context->Esp;
        c->Ebp = context->Ebp;
        if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
            CaptureExhausted(c, context, record->ExceptionAddress);
        else
            Capture(c, context->Ebp, context->Esp, context->Esp, record->ExceptionAddress, context);
    }
    TExceptObjProc prev = g_prevFactory ? g_prevFactory : &Rt_DefaultExceptObjProc;
    Exception* object = prev(record, context);
    if (c)
        c->Object = object;
    return object;
}

}  // namespace

// Called by the raise hook with its own frame: [0] the raiser's ebp, [1] the raise address, [2] the thrown object.
extern "C" void zunRaiseCapture(uint32_t* hookFrame) {
    if (Suppressed())
        return;
    TStackCapture* c = Slot(true);
    if (!c)
        return;
    c->Object = reinterpret_cast<void*>(hookFrame[2]);
    c->FromFault = false;
    c->FaultCode = 0;
    c->Address = reinterpret_cast<void*>(hookFrame[1]);
    c->Eip = hookFrame[1];
    c->Esp = reinterpret_cast<uint32_t>(hookFrame + 2);
    c->Ebp = hookFrame[0];
    // The scan ends at the slot of the raise address: the hook's own frames stay out.
    Capture(c, hookFrame[0], c->Esp, reinterpret_cast<uint32_t>(hookFrame + 1), c->Address, nullptr);
}

extern "C" {
TRaiseProc zunPrevRaiseProc = nullptr;
}
extern "C" void zunRaiseCaptureEntry(void* object, std::type_info* type, void (*dest)(void*));
// The raise hook: captures, then jumps to the cell's previous target with the stack as it found it.
asm(R"(
        .text
        .globl _zunRaiseCaptureEntry
        .def _zunRaiseCaptureEntry; .scl 2; .type 32; .endef
        .p2align 4
_zunRaiseCaptureEntry:
        pushl %ebp
        movl %esp, %ebp
        pushl %ebp
        call _zunRaiseCapture
        addl $4, %esp
        popl %ebp
        jmp *_zunPrevRaiseProc
)");

namespace {

// Checks the collected candidates of the calling thread's capture, once.
void CompleteCapture(TStackCapture* c) {
    if (!c || !c->StackCollected)
        return;
    TPrepareBuffer buffer;
    buffer.Data = c->Stack;
    buffer.Capacity = c->Stack ? c->StackCap : 0;
    buffer.Length = c->Stack ? c->StackLen : 0;
    FilterStackCandidates(buffer);
    c->StackLen = buffer.Length;
    c->StackCollected = false;
}

}  // namespace

TStackCapture* CurrentStackCapture() {
    TStackCapture* c = Slot(false);
    CompleteCapture(c);
    return c;
}

bool InstallStackCapture() {
    if (g_installed)
        return true;
    if (g_captureTls == TLS_OUT_OF_INDEXES) {
        g_captureTls = ::TlsAlloc();
        if (g_captureTls == TLS_OUT_OF_INDEXES)
            return false;
        if (const Runtime::TFlsEntries& fls = Runtime::FlsEntries(); fls.Alloc)
            g_captureFls = fls.Alloc(&FreeCapture);
    }
    g_prevRaise = Rt_RaiseExceptProc;
    zunPrevRaiseProc = g_prevRaise;
    g_prevFactory = Rt_ExceptObjProc;
    Rt_ExceptObjProc = &CaptureFactory;
    Rt_RaiseExceptProc = &zunRaiseCaptureEntry;
    g_installed = true;
    return true;
}

void RemoveStackCapture() {
    if (!g_installed)
        return;
    if (Rt_RaiseExceptProc == &zunRaiseCaptureEntry)
        Rt_RaiseExceptProc = g_prevRaise;
    if (Rt_ExceptObjProc == &CaptureFactory)
        Rt_ExceptObjProc = g_prevFactory;
    g_installed = false;
    // The TLS slot and the threads' blocks stay: a thread may still be inside the hook.
}

void FreeStackCaptureSlot() {
    if (g_installed || g_captureTls == TLS_OUT_OF_INDEXES)
        return;
    if (void* own = ::TlsGetValue(g_captureTls)) {
        if (g_captureFls != TLS_OUT_OF_INDEXES)
            Runtime::FlsEntries().Set(g_captureFls, nullptr);
        FreeCapture(own);
    }
    // FlsFree hands the FLS machinery's other blocks to FreeCapture now, while this module is still loaded.
    if (g_captureFls != TLS_OUT_OF_INDEXES)
        Runtime::FlsEntries().Free(g_captureFls);
    ::TlsFree(g_captureTls);
    g_captureFls = TLS_OUT_OF_INDEXES;
    g_captureTls = TLS_OUT_OF_INDEXES;
}

bool StackCaptureInstalled() {
    return g_installed;
}

void FreeKilledThreadCapture(TStackCapture* capture) {
    FreeCapture(capture);
}

int LiveStackCaptures() {
    return g_liveCaptures;
}

bool TakePreparedStack(void* object, const char*& data, DWORD& length) {
    data = nullptr;
    length = 0;
    TStackCapture* c = Slot(false);
    if (!object || !c || c->Object != object || !c->Stack)
        return false;
    CompleteCapture(c);
    if (c->StackLen < 4)
        return false;
    data = reinterpret_cast<const char*>(c->Stack);
    length = c->StackLen;
    c->Stack = nullptr;
    c->StackLen = c->StackCap = 0;
    return true;
}

namespace {

using TNtQueryInformationThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

struct TThreadBasicInformation {
    LONG ExitStatus;
    void* TebBaseAddress;
    void* UniqueProcess;
    void* UniqueThread;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
};

bool ThreadStackRange(HANDLE thread, uint32_t& base, uint32_t& limit) {
    static TNtQueryInformationThread query = reinterpret_cast<TNtQueryInformationThread>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread"));
    if (!query)
        return false;
    TThreadBasicInformation info{};
    if (query(thread, 0, &info, sizeof info, nullptr) < 0 || !info.TebBaseAddress)
        return false;
    NT_TIB tib;
    if (!TryRead(info.TebBaseAddress, &tib, sizeof tib, nullptr))
        return false;
    base = reinterpret_cast<uint32_t>(tib.StackBase);
    limit = reinterpret_cast<uint32_t>(tib.StackLimit);
    return base > limit;
}

}  // namespace

bool CopyThreadStackCapture(DWORD threadId, TStackCapture& copy) {
    if (g_captureTls == TLS_OUT_OF_INDEXES || g_captureTls >= 64 + 1024)
        return false;
    static TNtQueryInformationThread query = reinterpret_cast<TNtQueryInformationThread>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread"));
    HANDLE thread = ZeOpenThread(threadId, THREAD_QUERY_INFORMATION);
    if (!query || !thread) {
        if (thread)
            ::CloseHandle(thread);
        return false;
    }
    TThreadBasicInformation info{};
    const bool known = query(thread, 0, &info, sizeof info, nullptr) >= 0 && info.TebBaseAddress;
    ::CloseHandle(thread);
    if (!known)
        return false;
    // The thread block's TLS slots: 64 in place at 0xE10, the rest behind the expansion pointer at 0xF94.
    auto* teb = static_cast<uint8_t*>(info.TebBaseAddress);
    void* slot = nullptr;
    if (g_captureTls < 64) {
        if (!TryRead(teb + 0xE10 + 4 * g_captureTls, &slot, sizeof slot, nullptr))
            return false;
    } else {
        uint8_t* expansion = nullptr;
        if (!TryRead(teb + 0xF94, &expansion, sizeof expansion, nullptr) || !expansion ||
            !TryRead(expansion + 4 * (g_captureTls - 64), &slot, sizeof slot, nullptr))
            return false;
    }
    if (!slot || !TryRead(slot, &copy, sizeof copy, nullptr))
        return false;
    copy.Stack = nullptr;  // the other thread's block: not ours to read later
    copy.StackLen = copy.StackCap = 0;
    copy.StackCollected = false;
    return copy.DumpLen <= sizeof copy.Dump;
}

bool CaptureThreadStack(HANDLE thread, TPreparedStack& result, CONTEXT& context, uint32_t& stackTop) {
    result.clear();
    stackTop = 0;
    DWORD tid = 0;
    using TGetThreadId = DWORD(WINAPI*)(HANDLE);
    static TGetThreadId getThreadId =
        reinterpret_cast<TGetThreadId>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetThreadId"));
    if (getThreadId)
        tid = getThreadId(thread);
    if (!thread || (tid && tid == ::GetCurrentThreadId()))
        return false;
    uint32_t base = 0, limit = 0;
    if (!ThreadStackRange(thread, base, limit) || base - limit > (16u << 20))
        return false;
    // Sized before the thread stops: nothing below takes a lock or touches the heap.
    TPrepareBuffer buffer;
    buffer.Capacity = 4 + 5 * ((base - limit) / 4 + 256);
    buffer.Data = static_cast<uint8_t*>(::LocalAlloc(LMEM_FIXED, buffer.Capacity));
    if (!buffer.Data)
        return false;
    bool ok = false;
    if (::SuspendThread(thread) != static_cast<DWORD>(-1)) {
        std::memset(&context, 0, sizeof context);
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (::GetThreadContext(thread, &context) && context.Esp >= limit && context.Esp < base)
            ok = PrepareStackTraceRaw(context.Ebp, base, context.Esp, buffer, false, nullptr, &context);
        ::ResumeThread(thread);
    }
    if (ok && buffer.Length)
        try {
            result.assign(reinterpret_cast<const char*>(buffer.Data), buffer.Length);
        } catch (...) {
            result.clear();
            ok = false;
        }
    ::LocalFree(buffer.Data);
    stackTop = base;
    return ok;
}
