/*
 * Provides the runtime's exception and thread support. A throw routed through Rt_RecordRaise
 * records the raiser's address, register context and stack, and system faults become exception
 * objects of matching classes. Raise records are per-thread blocks in a lazily made TLS slot, also
 * placed in an FLS slot where the system offers one, so a record is freed when its thread ends.
 * Units are initialised in table order and finalised in reverse. A fixed table replaces the C
 * runtime's thread-key destructor list and is run by a TLS callback.
 */
#include "Runtime/System.h"

#include <cxxabi.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "Runtime/Exceptions.h"

extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*dest)(void*));
extern "C" void __real___cxa_end_catch();

namespace {

DWORD g_raiseTls = TLS_OUT_OF_INDEXES;
DWORD g_raiseFls = TLS_OUT_OF_INDEXES;  // holds the same records, freeing each when its thread ends
// The state moves 0 to 1 to 2 in RaiseIndex (back to 0 if TlsAlloc fails) and 2 to 3 to 0 in
// FreeRaiseInfoSlot. State 3 makes new lookups return no slot.
volatile LONG g_raiseState = 0;          // 0 no slot, 1 being made, 2 made, 3 being given back
bool g_raiseTlsOnly = false;             // the slots were given back: no later freeing routine in this module
volatile LONG g_liveRaiseInfos = 0;
LONG g_mainThreadId = 0;  // set by the start-up object, else by the first thread that asks

// This points into the caller's array, not a copy, so that array must stay alive through
// finalisation.
const TUnitEntry* g_units = nullptr;
int g_unitCount = 0;
LONG g_unitsInitialised = 0;  // how many units ran their init

// Memory from __cxa_allocate_exception lets Rt_RaiseObject throw the object as it is and lets
// Rt_FreeExceptObject release it. A null record leaves ExceptionRecord as constructed.
template <typename T>
Exception* MakeExternal(const std::string& message, const EXCEPTION_RECORD* record) {
    void* memory = abi::__cxa_allocate_exception(sizeof(T));
    T* object = new (memory) T(message);
    if (record) object->ExceptionRecord = *record;
    return object;
}

std::string HexAddress(const void* p) {
    char buf[16];
    wsprintfA(buf, "%p", p);
    return buf;
}

// Thread-key destructors, run newest first for a thread's non-null values when it ends.
struct TKeyDtor {
    DWORD Key;
    void (*Dtor)(void*);  // null: removed, or not filled in yet
};
// Registrations past 64 are refused, but the counter still rises, so every reader clamps it to the
// capacity.
constexpr LONG kKeyDtorCapacity = 64;
TKeyDtor g_keyDtors[kKeyDtorCapacity];
volatile LONG g_keyDtorCount = 0;

// Acts only on DLL_THREAD_DETACH, so process detach runs none of these. A count of 70, for
// example, is clamped and visits slots 63 down to 0, skipping null destructors and null values.
void NTAPI RunKeyDestructors(void*, DWORD reason, void*) {
    if (reason != DLL_THREAD_DETACH)
        return;
    const LONG count = g_keyDtorCount < kKeyDtorCapacity ? g_keyDtorCount : kKeyDtorCapacity;
    for (LONG i = count; i-- > 0;) {
        void (*dtor)(void*) = g_keyDtors[i].Dtor;
        if (!dtor)
            continue;
        if (void* value = TlsGetValue(g_keyDtors[i].Key))
            dtor(value);
    }
}

// The offsets Rt_CaptureContext (SystemEntries.S) writes.
static_assert(offsetof(CONTEXT, SegGs) == 0x8c && offsetof(CONTEXT, SegFs) == 0x90 &&
              offsetof(CONTEXT, SegEs) == 0x94 && offsetof(CONTEXT, SegDs) == 0x98 && offsetof(CONTEXT, Edi) == 0x9c &&
              offsetof(CONTEXT, Esi) == 0xa0 && offsetof(CONTEXT, Ebx) == 0xa4 && offsetof(CONTEXT, Edx) == 0xa8 &&
              offsetof(CONTEXT, Ecx) == 0xac && offsetof(CONTEXT, Eax) == 0xb0 && offsetof(CONTEXT, Ebp) == 0xb4 &&
              offsetof(CONTEXT, Eip) == 0xb8 && offsetof(CONTEXT, SegCs) == 0xbc && offsetof(CONTEXT, EFlags) == 0xc0 &&
              offsetof(CONTEXT, Esp) == 0xc4 && offsetof(CONTEXT, SegSs) == 0xc8 && CONTEXT_FULL == 0x10007);

// libstdc++ on this target calls the thrown object's destructor with the thiscall convention.
void __attribute__((thiscall)) ThrowDestroy(void* object) {
    // Rt_RaiseObject passes this as the thrown object's destroy routine. It destroys through the
    // Exception base, and the exception machinery then releases the memory.
    static_cast<Exception*>(object)->~Exception();
}

}  // namespace

extern "C" {

// Rt_RaiseExceptProc starts at Rt_RecordRaise. Rt_CaptureContextProc is looked up on the first
// recorded raise and cached.
TRaiseProc Rt_RaiseExceptProc = &Rt_RecordRaise;
TCaptureContextProc Rt_CaptureContextProc = nullptr;
TExceptObjProc Rt_ExceptObjProc = &Rt_DefaultExceptObjProc;
void* Rt_ErrorAddr = nullptr;
int Rt_ExitCode = 0;

// noinline keeps a frame of its own, so the return address is the raiser's call site. It always
// ends in the real throw, whether it recorded or not.
__attribute__((noinline)) void Rt_RecordRaise(void* object, std::type_info* type, void (*dest)(void*)) {
    // A null record (no TLS slot) skips recording. Rt_RaiseObject raises Suppress so that a
    // fault's recorded data is not overwritten.
    if (Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo(); info && info->Suppress == 0) {
        info->Object = object;
        info->Type = type;
        info->Address = __builtin_return_address(0);
        info->FromFault = false;
        std::memset(&info->Record, 0, sizeof info->Record);
        TCaptureContextProc capture = Rt_CaptureContextProc;
        if (!capture)
            Rt_CaptureContextProc = capture = Runtime::FindCaptureContext(GetModuleHandleA("kernel32.dll"));
        capture(&info->Context);
        // The raiser at its call: Eip the raise address, Esp and Ebp as after the call returns.
        void** frame = static_cast<void**>(__builtin_frame_address(0));
        info->Context.Eip = reinterpret_cast<DWORD>(info->Address);
        info->Context.Esp = reinterpret_cast<DWORD>(frame + 2);
        info->Context.Ebp = reinterpret_cast<DWORD>(frame[0]);
        info->StackCount = Runtime::WalkFrames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), info->Stack, Runtime::kRaiseStackDepth);
    }
    __real___cxa_throw(object, type, dest);
}

// Several codes share a class: denormal joins underflow, and inexact, invalid and stack-check
// results all become EInvalidOp. An unknown code is named in hex, e.g. 0xE0001234 gives "External
// exception E0001234".
Exception* Rt_DefaultExceptObjProc(EXCEPTION_RECORD* r, CONTEXT*) {
    switch (r->ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION:
            return MakeExternal<EAccessViolation>(Runtime::AccessViolationText(*r), r);
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return MakeExternal<EExternalException>("Range check error", r);
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return MakeExternal<EDivByZero>("Division by zero", r);
        case EXCEPTION_INT_OVERFLOW:
            return MakeExternal<EExternalException>("Integer overflow", r);
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return MakeExternal<EZeroDivide>("Floating point division by zero", r);
        case EXCEPTION_FLT_OVERFLOW:
            return MakeExternal<EOverflow>("Floating point overflow", r);
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
            return MakeExternal<EUnderflow>("Floating point underflow", r);
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_STACK_CHECK:
            return MakeExternal<EInvalidOp>("Invalid floating point operation", r);
        case EXCEPTION_PRIV_INSTRUCTION:
            return MakeExternal<EPrivilege>("Privileged instruction", r);
        case EXCEPTION_STACK_OVERFLOW:
            return MakeExternal<EStackOverflow>("Stack overflow", r);
        case CONTROL_C_EXIT:
            return MakeExternal<EControlC>("Control-C hit", r);
        default: {
            char text[64];
            wsprintfA(text, "External exception %X", static_cast<unsigned>(r->ExceptionCode));
            return MakeExternal<EExternalException>(text, r);
        }
    }
}

void Rt_RaiseObject(Exception* object) {
    // The object was made by __cxa_allocate_exception for its dynamic type; Exception is its first base.
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    if (info) ++info->Suppress;  // keep the fault's address and context recorded by the handler
    // Because the throw never returns, Restore lowers Suppress again as unwinding leaves this
    // function.
    struct Restore {
        Runtime::TRaiseInfo* info;
        ~Restore() {
            if (info) --info->Suppress;
        }
    };
    Restore restore{info};
    __real___cxa_throw(object, const_cast<std::type_info*>(&typeid(*object)),
                       reinterpret_cast<void (*)(void*)>(&ThrowDestroy));
}

// Undoes MakeExternal: it destroys the object, then gives the memory back through
// __cxa_free_exception. A null object is ignored.
void Rt_FreeExceptObject(Exception* object) {
    if (!object) return;
    object->~Exception();
    abi::__cxa_free_exception(object);
}

void Rt_DoneExcept() {
    __real___cxa_end_catch();
}

// The text falls back in steps: the object's message, else "Exception " with the class name, else
// "Unknown exception.". A known address goes on its own line.
void Rt_ShowException(const std::type_info* type, void* object, void* address) {
    std::string text = type && object ? ExceptionMessageOf(*type, object) : std::string();
    if (text.empty()) text = type ? "Exception " + ClassNameOf(*type) : "Unknown exception.";
    if (address) text += "\r\n(at " + HexAddress(address) + ")";
    MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

// Also records the calling thread as the main thread, overriding any earlier value.
void Rt_SetUnits(const TUnitEntry* units, int count) {
    g_mainThreadId = static_cast<LONG>(GetCurrentThreadId());
    g_units = units;
    g_unitCount = count;
}

// Runs Init in table order and stops at the first exception, which is shown before 0 is returned.
// g_unitsInitialised then counts only the earlier units. E.g. if unit 2 of 4 throws, the count
// stays 2, so only units 1 and 0 are finalised.
int Rt_RunUnitInits() {
    for (int i = 0; i < g_unitCount; ++i) {
        try {
            if (g_units[i].Init) g_units[i].Init();
        } catch (...) {
            Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
            const std::type_info* type = nullptr;
            void* object = Runtime::CurrentExceptionObject(&type);
            Rt_ShowException(type, object, info ? info->Address : nullptr);
            return 0;
        }
        g_unitsInitialised = i + 1;
    }
    return 1;
}

void Rt_FinalizeUnits() {
    // Each finalisation runs once, in reverse order, even when several paths ask for it.
    for (;;) {
        LONG n = g_unitsInitialised;
        if (n <= 0) return;
        // The compare-exchange claims one unit. A caller that loses the race rereads the count, so
        // no Final runs twice.
        if (InterlockedCompareExchange(&g_unitsInitialised, n - 1, n) != n) continue;
        // An exception from Final is dropped so the remaining units still finalise.
        try {
            if (g_units[n - 1].Final) g_units[n - 1].Final();
        } catch (...) {
        }
    }
}

void Rt_HaltPrepare() {}

void Rt_WriteErrorMessage() {
    if (!Rt_ErrorAddr) return;
    char text[64];
    wsprintfA(text, "Runtime error %d at %p", Rt_ExitCode, Rt_ErrorAddr);
    MessageBoxA(nullptr, text, "Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

// The heap record carries func and param to Rt_ThreadStart. It is freed here only when
// CreateThread fails; otherwise Rt_FreeThreadRec releases it. A failed LocalAlloc returns null
// without touching threadId.
HANDLE Rt_BeginThread(SECURITY_ATTRIBUTES* sa, DWORD stackSize, DWORD(__stdcall* func)(void*), void* param,
                      DWORD flags, DWORD* threadId) {
    auto* rec = static_cast<TThreadRec*>(LocalAlloc(LMEM_FIXED, sizeof(TThreadRec)));
    if (!rec) return nullptr;
    rec->Func = func;
    rec->Param = param;
    DWORD id = 0;
    HANDLE h = CreateThread(sa, stackSize, reinterpret_cast<LPTHREAD_START_ROUTINE>(&Rt_ThreadStart), rec, flags, &id);
    if (!h) LocalFree(rec);
    if (threadId) *threadId = id;
    return h;
}

void Rt_FreeThreadRec(TThreadRec* rec) {
    LocalFree(rec);
}

// The C runtime's own list (mingw-w64's tlsthrd) runs the destructors for the calling thread also at a DLL's
// PROCESS_DETACH, before the loader calls the DLL's entry point: a DllMain that then throws, catches or asks
// std::uncaught_exceptions reads libstdc++'s freed per-thread data. Defining both entries here keeps that list empty.
int __mingwthr_key_dtor(DWORD key, void (*dtor)(void*)) {
    if (!dtor)
        return 0;
    // The increment gives each caller its own slot. Key is stored before the interlocked store
    // publishes Dtor, so RunKeyDestructors skips the slot until Dtor is set.
    const LONG at = InterlockedIncrement(&g_keyDtorCount) - 1;
    if (at >= kKeyDtorCapacity)
        return -1;
    g_keyDtors[at].Key = key;
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_keyDtors[at].Dtor), reinterpret_cast<void*>(dtor));
    return 0;
}

// Clears Dtor in every matching slot instead of compacting, so other entries keep their indices.
// It always returns 0.
int __mingwthr_remove_key_dtor(DWORD key) {
    const LONG count = g_keyDtorCount < kKeyDtorCapacity ? g_keyDtorCount : kKeyDtorCapacity;
    for (LONG i = 0; i < count; ++i)
        if (g_keyDtors[i].Dtor && g_keyDtors[i].Key == key)
            InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_keyDtors[i].Dtor), nullptr);
    return 0;
}

// Placed after the C runtime's callbacks (.CRT$XLC, .CRT$XLD) in the image's TLS callback table.
__attribute__((section(".CRT$XLE"), used)) const PIMAGE_TLS_CALLBACK Rt_KeyDtorCallback = &RunKeyDestructors;

}  // extern "C"

namespace Runtime {

// A null module or a missing export selects the module's own Rt_CaptureContext, whose CONTEXT
// offsets the static_assert above pins.
TCaptureContextProc FindCaptureContext(HMODULE kernel) {
    FARPROC system = kernel ? GetProcAddress(kernel, "RtlCaptureContext") : nullptr;
    return system ? reinterpret_cast<TCaptureContextProc>(reinterpret_cast<void*>(system)) : &Rt_CaptureContext;
}

// Resolved once, on first call. If any of the four entries is missing, all are cleared, so a set
// Alloc means the others are present.
const TFlsEntries& FlsEntries() {
    static const TFlsEntries entries = [] {
        TFlsEntries e{};
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        e.Alloc = reinterpret_cast<decltype(e.Alloc)>(reinterpret_cast<void*>(GetProcAddress(kernel, "FlsAlloc")));
        e.Get = reinterpret_cast<decltype(e.Get)>(reinterpret_cast<void*>(GetProcAddress(kernel, "FlsGetValue")));
        e.Set = reinterpret_cast<decltype(e.Set)>(reinterpret_cast<void*>(GetProcAddress(kernel, "FlsSetValue")));
        e.Free = reinterpret_cast<decltype(e.Free)>(reinterpret_cast<void*>(GetProcAddress(kernel, "FlsFree")));
        if (!e.Alloc || !e.Get || !e.Set || !e.Free) e = {};
        return e;
    }();
    return entries;
}

}  // namespace Runtime

namespace {

// Run by the system when a thread with a record ends (on that thread), or by FlsFree (on the freeing thread).
void WINAPI FreeRaiseInfo(void* data) {
    if (!data) return;
    const DWORD tls = g_raiseTls;
    // The TLS value is cleared only if it still names this record, so the calling thread never
    // keeps a pointer to freed memory.
    if (tls != TLS_OUT_OF_INDEXES && TlsGetValue(tls) == data) TlsSetValue(tls, nullptr);
    LocalFree(data);
    InterlockedDecrement(&g_liveRaiseInfos);
}

// Only the thread that wins the 0-to-1 exchange allocates; others yield until state 2 or 3. A
// failed TlsAlloc returns the state to 0 so that a later call retries. Once the slots have been
// given back, no FLS slot is made again.
DWORD RaiseIndex() {
    for (;;) {
        const LONG state = g_raiseState;
        if (state == 2) return g_raiseTls;
        if (state == 3) return TLS_OUT_OF_INDEXES;
        if (state == 0 && InterlockedCompareExchange(&g_raiseState, 1, 0) == 0) break;
        Sleep(0);
    }
    g_raiseTls = TlsAlloc();
    if (g_raiseTls == TLS_OUT_OF_INDEXES) {
        InterlockedExchange(&g_raiseState, 0);
        return TLS_OUT_OF_INDEXES;
    }
    const Runtime::TFlsEntries& fls = Runtime::FlsEntries();
    if (fls.Alloc && !g_raiseTlsOnly) g_raiseFls = fls.Alloc(&FreeRaiseInfo);
    InterlockedExchange(&g_raiseState, 2);
    return g_raiseTls;
}

}  // namespace

namespace Runtime {

// Saves and restores the last-error value on every path, since the TLS calls and the allocation
// may change it. A thread's first call allocates a zeroed record; if TlsSetValue fails, that
// record is freed and null is returned.
TRaiseInfo* GetRaiseInfo() {
    const DWORD lastError = GetLastError();
    const DWORD index = RaiseIndex();
    if (index == TLS_OUT_OF_INDEXES) {
        SetLastError(lastError);
        return nullptr;
    }
    auto* info = static_cast<TRaiseInfo*>(TlsGetValue(index));
    if (!info) {
        info = static_cast<TRaiseInfo*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(TRaiseInfo)));
        if (info && !TlsSetValue(index, info)) {
            LocalFree(info);
            info = nullptr;
        }
        if (info) {
            InterlockedIncrement(&g_liveRaiseInfos);
            // The FLS slot owns the record: it goes when the thread ends. Without it the record stays (plain TLS).
            if (g_raiseFls != TLS_OUT_OF_INDEXES) FlsEntries().Set(g_raiseFls, info);
        }
    }
    SetLastError(lastError);
    return info;
}

// Acts only from state 2, so repeated or early calls return at once. The calling thread's record
// is detached from FLS before it is freed, so FlsFree does not free it a second time.
void FreeRaiseInfoSlot() {
    if (InterlockedCompareExchange(&g_raiseState, 3, 2) != 2) return;
    const DWORD tls = g_raiseTls;
    const DWORD fls = g_raiseFls;
    if (void* own = TlsGetValue(tls)) {
        if (fls != TLS_OUT_OF_INDEXES) FlsEntries().Set(fls, nullptr);
        FreeRaiseInfo(own);
    }
    // FlsFree hands the FLS machinery's other records to FreeRaiseInfo now, while this module is still loaded.
    if (fls != TLS_OUT_OF_INDEXES) FlsEntries().Free(fls);
    TlsFree(tls);
    g_raiseFls = TLS_OUT_OF_INDEXES;
    g_raiseTls = TLS_OUT_OF_INDEXES;
    g_raiseTlsOnly = true;
    InterlockedExchange(&g_raiseState, 0);
}

int LiveRaiseInfos() {
    return g_liveRaiseInfos;
}

// The type is null outside a handler. Copying the pointer's bits leaves current's own reference to
// be released when it goes out of scope.
void* CurrentExceptionObject(const std::type_info** type) {
    if (type) *type = abi::__cxa_current_exception_type();
    std::exception_ptr current = std::current_exception();
    if (!current) return nullptr;
    // libstdc++'s exception_ptr holds exactly the pointer to the thrown object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    void* object;
    std::memcpy(&object, &current, sizeof object);
    return object;
}

// Follows the saved-Ebp chain, taking frame[1] as each return address. It stops at max entries,
// when fp leaves the TIB's stack bounds or is misaligned, or after a frame whose link does not
// point higher. E.g. fp 0x12FF40 linking to 0x12FF00 records one address and stops.
int WalkFrames(uintptr_t fp, void** out, int max) {
    NT_TIB* tib = CurrentTib();
    auto low = reinterpret_cast<uintptr_t>(tib->StackLimit);
    auto high = reinterpret_cast<uintptr_t>(tib->StackBase);
    int n = 0;
    while (n < max && fp >= low && fp + 8 <= high && (fp & 3) == 0) {
        auto* frame = reinterpret_cast<uintptr_t*>(fp);
        out[n++] = reinterpret_cast<void*>(frame[1]);
        if (frame[0] <= fp) break;
        fp = frame[0];
    }
    return n;
}

namespace {

std::string DollarHex(ULONG_PTR value) {
    char text[16];
    wsprintfA(text, "$%lx", static_cast<unsigned long>(value));
    return text;
}

// Replaces the first occurrence of the two-character pattern.
void Replace1Str(std::string& text, const char* pattern, const std::string& with) {
    const size_t at = text.find(pattern);
    if (at != std::string::npos)
        text.replace(at, 2, with);
}

}  // namespace

// Markers are filled left to right. With a module, the first %s takes its name, then come the
// fault address, Read or Write, and the target. E.g. a write to 0 at 0x401000 in x.dll gives
// "Access violation at address $401000 in module 'x.dll'. Write of address $0".
std::string FormatAccessViolation(const void* address, const std::string& moduleFile, bool write, ULONG_PTR target) {
    std::string text;
    if (!moduleFile.empty()) {
        text = "Access violation at address %p in module '%s'. %s of address %p";
        Replace1Str(text, "%s", moduleFile);
    } else {
        text = "Access violation at address %p. %s of address %p";
    }
    Replace1Str(text, "%p", DollarHex(reinterpret_cast<ULONG_PTR>(address)));
    Replace1Str(text, "%s", write ? "Write" : "Read");
    Replace1Str(text, "%p", DollarHex(target));
    return text;
}

// The module is named only when the fault address lies in committed, accessible memory whose
// allocation base has a module file name. The path is cut after its last backslash. Missing
// parameters give Read and target 0.
std::string AccessViolationText(const EXCEPTION_RECORD& record) {
    char module[MAX_PATH] = {};
    MEMORY_BASIC_INFORMATION mbi{};
    std::string file;
    if (VirtualQuery(record.ExceptionAddress, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT &&
        !(mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) && mbi.AllocationBase &&
        GetModuleFileNameA(static_cast<HMODULE>(mbi.AllocationBase), module, MAX_PATH)) {
        const char* name = std::strrchr(module, '\\');
        file = name ? name + 1 : module;
    }
    const bool write = record.NumberParameters >= 1 && record.ExceptionInformation[0] != 0;
    return FormatAccessViolation(record.ExceptionAddress, file, write,
                                 record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0);
}

bool IsMainThread() {
    return GetCurrentThreadId() == MainThreadId();
}

void SetMainThreadId(DWORD id) {
    if (id) InterlockedExchange(&g_mainThreadId, static_cast<LONG>(id));
}

// The compare-exchange stores the caller's id only while the value is 0, so an id that is already
// set is never overwritten.
DWORD MainThreadId() {
    InterlockedCompareExchange(&g_mainThreadId, static_cast<LONG>(GetCurrentThreadId()), 0);
    return static_cast<DWORD>(g_mainThreadId);
}

}  // namespace Runtime
