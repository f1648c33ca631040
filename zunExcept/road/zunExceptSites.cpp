#include "zunExcept/road/zunExceptSites.h"

#include <cstring>
#include <exception>
#include <memory>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptLast.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/support/zunTypes.h"

extern "C" {
void ___wrap___cxa_throw(void*, void*, void (*)(void*)) asm("___wrap___cxa_throw");
void ___wrap___cxa_end_catch() asm("___wrap___cxa_end_catch");
}

bool InitCrash = false;

namespace {

constexpr uint32_t kMaxRoutine = 512;     // bytes decoded per routine
constexpr int kMaxInstructions = 128;

// Decodes the routine in its copy `code` (loaded at `base`) up to the first return; calls visit(offset, info)
// per instruction until it answers true. The result is that offset, or -1.
template <typename Visit>
int Scan(const uint8_t* code, uint32_t size, uint32_t base, Visit visit) {
    uint32_t at = 0;
    for (int i = 0; i < kMaxInstructions && at < size; ++i) {
        uint8_t window[16] = {};
        std::memcpy(window, code + at, size - at < 16 ? size - at : 16);
        uint32_t length;
        if ((window[0] == 0xFF || window[0] == 0x8B) && (window[1] & 0xC7) == 0x05) {
            length = 6;  // [disp32] operand: the decoder would also read the cell, which need not be readable
        } else {
            const TCodeInfo info = ParseCode(window);
            if (!info.IsValid)
                return -1;
            length = static_cast<uint32_t>(static_cast<const uint8_t*>(info.Next) - window);
        }
        if (length == 0 || length > 15 || at + length > size)
            return -1;
        if (visit(at, length, base + at))
            return static_cast<int>(at);
        if (code[at] == 0xC3)
            return -1;
        at += length;
    }
    return -1;
}

// The raise hook's frame as it pushed it: the raiser's registers, then [ebp] and the call's return address and
// first argument.
struct TRaiseHookFrame {
    uint32_t Edi, Esi, Ebx, Edx, Ecx, Eax, EFlags;
    uint32_t Ebp;
    uint32_t ReturnAddr;
    uint32_t Object;  // the raise entry's first argument; its slot is the raiser's esp at the call
};

extern "C" void zunRoadRaiseRecord(TRaiseHookFrame* f) {
    TRaiseRegisters regs;
    regs.Eax = f->Eax;
    regs.Ebx = f->Ebx;
    regs.Ecx = f->Ecx;
    regs.Edx = f->Edx;
    regs.Esi = f->Esi;
    regs.Edi = f->Edi;
    regs.Ebp = f->Ebp;
    regs.Esp = reinterpret_cast<DWORD>(&f->Object);
    regs.EFlags = f->EFlags;
    // Nearly every raise is a direct call of the raise entry: its 5 bytes end at the return address. Within the page
    // of the call's last byte, which was just executed, they are readable; elsewhere the helper decodes them.
    regs.CallAddr = 0;
    const uint32_t at = f->ReturnAddr - 5;
    if (f->ReturnAddr > 0x10000 && (at >> 12) == ((f->ReturnAddr - 1) >> 12)) {
        const auto* call = reinterpret_cast<const volatile uint8_t*>(at);
        const uint32_t rel = call[1] | call[2] << 8 | call[3] << 16 | static_cast<uint32_t>(call[4]) << 24;
        if (call[0] == 0xE8 && f->ReturnAddr + rel == reinterpret_cast<uint32_t>(&___wrap___cxa_throw))
            regs.CallAddr = at;
    }
    SetLastExceptionHelper(reinterpret_cast<void*>(f->Object), reinterpret_cast<void*>(f->ReturnAddr), regs);
}

}  // namespace

extern "C" {
void zunRoadRaiseEntry(void* object, std::type_info* type, void (*dest)(void*));
Exception* zunRoadExceptObjProc(EXCEPTION_RECORD* record, CONTEXT* context);
// The library's cells the patched operands point at.
void* zunRoadRaiseCell = reinterpret_cast<void*>(&zunRoadRaiseEntry);
void* zunRoadExceptObjCell = reinterpret_cast<void*>(&zunRoadExceptObjProc);
}
// The raise hook: saves the raiser's registers before anything changes them (the runtime's raise entry reaches it
// by a jump), records, restores them and jumps through the runtime's cell with the stack as it found it, so the
// cell's target still sees the thrower's return address.
asm(R"(
        .text
        .globl _zunRoadRaiseEntry
        .def _zunRoadRaiseEntry; .scl 2; .type 32; .endef
        .p2align 4
_zunRoadRaiseEntry:
        pushl %ebp
        movl %esp, %ebp
        pushfl
        pushl %eax
        pushl %ecx
        pushl %edx
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %esp
        call _zunRoadRaiseRecord
        addl $4, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %edx
        popl %ecx
        popl %eax
        popfl
        popl %ebp
        jmp *_Rt_RaiseExceptProc
)");

Exception* zunRoadExceptObjProc(EXCEPTION_RECORD* record, CONTEXT* context) {
    Exception* object = Rt_ExceptObjProc(record, context);
    if (record)
        SetLastException(object, record->ExceptionAddress, record, context);
    return object;
}

uint32_t FindCallOperand(const uint8_t* code, uint32_t size, uint32_t base, int n, uint32_t callee) {
    int seen = 0;
    const int at = Scan(code, size, base, [&](uint32_t offset, uint32_t length, uint32_t) {
        return length == 5 && code[offset] == 0xE8 && ++seen == n;
    });
    if (at < 0)
        return 0;
    int32_t rel;
    std::memcpy(&rel, code + at + 1, 4);
    const uint32_t target = base + static_cast<uint32_t>(at) + 5 + static_cast<uint32_t>(rel);
    if (callee && target != callee)
        return 0;
    return base + static_cast<uint32_t>(at) + 1;
}

uint32_t FindAddressOperand(const uint8_t* code, uint32_t size, uint32_t base, const uint8_t form[2], uint32_t cell) {
    const int at = Scan(code, size, base, [&](uint32_t offset, uint32_t length, uint32_t) {
        if (length != 6 || code[offset] != form[0] || code[offset + 1] != form[1])
            return false;
        uint32_t operand;
        std::memcpy(&operand, code + offset + 2, 4);
        return operand == cell;
    });
    return at < 0 ? 0 : base + static_cast<uint32_t>(at) + 2;
}

namespace {

// A copy of the routine's first bytes (as many as are readable, up to kMaxRoutine); 0 bytes when none.
uint32_t CopyRoutine(void* routine, uint8_t* copy) {
    uint32_t n = kMaxRoutine;
    while (n >= 16 && !TryRead(routine, copy, n, nullptr))
        n /= 2;
    return n >= 16 ? n : 0;
}

uint32_t Addr(const void* p) {
    return reinterpret_cast<uint32_t>(p);
}

void* CallSite(void* routine, int n, const void* callee) {
    uint8_t copy[kMaxRoutine];
    auto* at = static_cast<uint8_t*>(FollowImportStub(routine));
    const uint32_t size = at ? CopyRoutine(at, copy) : 0;
    return size ? reinterpret_cast<void*>(FindCallOperand(copy, size, Addr(at), n, Addr(callee))) : nullptr;
}

void* OperandSite(void* routine, uint8_t b0, uint8_t b1, const void* cell) {
    uint8_t copy[kMaxRoutine];
    const uint8_t form[2] = {b0, b1};
    auto* at = static_cast<uint8_t*>(routine);  // an FF 25 here is the site itself
    const uint32_t size = at ? CopyRoutine(at, copy) : 0;
    return size ? reinterpret_cast<void*>(FindAddressOperand(copy, size, Addr(at), form, Addr(cell))) : nullptr;
}

template <typename F>
void* Code(F f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace

std::vector<TSiteInfo> RuntimeSites() {
    std::vector<TSiteInfo> sites;
    // An armed site leads to its interceptor instead of the runtime's callee or cell.
    auto call = [&](const char* name, void* routine, int n, void* callee, void* interceptor) {
        void* at = CallSite(routine, n, callee);
        sites.push_back({name, skCall, at ? at : CallSite(routine, n, interceptor), interceptor});
    };
    auto operand = [&](const char* name, void* routine, uint8_t b0, uint8_t b1, const void* cell, void* libraryCell) {
        void* at = OperandSite(routine, b0, b1, cell);
        sites.push_back({name, skOperand, at ? at : OperandSite(routine, b0, b1, libraryCell), libraryCell});
    };
    operand("___wrap___cxa_throw operand", Code(&___wrap___cxa_throw), 0xFF, 0x25, &Rt_RaiseExceptProc,
            &zunRoadRaiseCell);
    operand("Rt_HandleAnyException operand", Code(&Rt_HandleAnyException), 0x8B, 0x15, &Rt_ExceptObjProc,
            &zunRoadExceptObjCell);
    operand("Rt_HandleOnException operand", Code(&Rt_HandleOnException), 0xFF, 0x15, &Rt_ExceptObjProc,
            &zunRoadExceptObjCell);
    sites.push_back({"Rt_ShowException entry", skEntry, FollowImportStub(Code(&Rt_ShowException)),
                     Code(&InterceptSShowExcept)});
    call("Rt_Halt call 2", Code(&Rt_Halt), 2, Code(&Rt_WriteErrorMessage), Code(&InterceptWriteErrorMessage));
    call("Rt_Halt call 3", Code(&Rt_Halt), 3, Code(&Rt_FinalizeUnits), Code(&InterceptHalt0FinalizeUnits));
    call("Rt_InitUnits call 2", Code(&Rt_InitUnits), 2, Code(&Rt_FinalizeUnits), Code(&InitUnitsCrash));
    call("Rt_DoneUnits call 1", Code(&Rt_DoneUnits), 1, Code(&Rt_FinalizeUnits), Code(&FinalizeUnitsCrash));
    call("Rt_SyncCheck call 2", Code(&Rt_SyncCheck), 2, Code(&Rt_AcquireExceptionObject),
         Code(&InterceptSynchronize));
    call("___wrap___cxa_end_catch call 1", Code(&___wrap___cxa_end_catch), 1, Code(&Rt_DoneExcept),
         Code(&HandleHiddenException));
    return sites;
}

int ArmRuntimeSites() {
    int armed = 0;
    for (const TSiteInfo& s : RuntimeSites()) {
        if (!s.address)
            continue;
        bool ok = false;
        switch (s.kind) {
            case skEntry:
                ok = PatchJmp(s.address, s.target);
                break;
            case skCall:  // the displacement of the call at address - 1
                ok = PatchInt(s.address, Addr(s.target) - (Addr(s.address) + 4));
                break;
            case skOperand:
                ok = PatchPtr(s.address, s.target, nullptr);
                break;
        }
        armed += ok ? 1 : 0;
    }
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    return armed;
}

// ---- interceptors -----------------------------------------------------------------------------------------

void InterceptSShowExcept(const std::type_info*, void* object, void* address) {
    HandleException(etNormal, object, address, true, 0, 0, nullptr, esSysUtilsShowException);
}

void InterceptWriteErrorMessage() {
    // A normal halt is no error.
    if (!Rt_ErrorAddr)
        return;
    try {
        char text[64];
        wsprintfA(text, "Runtime error %d at %p", Rt_ExitCode, Rt_ErrorAddr);
        // Held by the request: the handling may still read it once this thread stopped waiting.
        auto error = std::make_shared<ZunException>(text);
        HandleException(etNormal, error.get(), Rt_ErrorAddr, false, 0, 0, nullptr, esRuntimeError, nullptr, nullptr,
                        nullptr, error);
    } catch (...) {
    }
}

namespace {

struct TEhGlobals {
    void* caughtExceptions;
    unsigned uncaughtExceptions;
};

}  // namespace

extern "C" TEhGlobals* __cxa_get_globals() noexcept;

namespace {

// The libstdc++ header of the innermost caught exception: handlerCount at offset 20 (negative: rethrown).
bool InnermostCatch(int& handlerCount) {
    TEhGlobals* globals = __cxa_get_globals();
    if (!globals || !globals->caughtExceptions)
        return false;
    return TryRead(static_cast<uint8_t*>(globals->caughtExceptions) + 20, &handlerCount, 4, nullptr);
}

// The unit finalisation, unless the main thread still raises (an exception is on its way out).
void FinalizeUnitsUnlessRaising() {
    bool raising = false;
    try {
        raising = Runtime::IsMainThread() && std::uncaught_exceptions() > 0;
    } catch (...) {
    }
    if (!raising)
        Rt_FinalizeUnits();
}

}  // namespace

void InterceptHalt0FinalizeUnits() {
    FinalizeUnitsUnlessRaising();
}

void InitUnitsCrash() {
    InitCrash = true;
    FinalizeUnitsUnlessRaising();
}

void FinalizeUnitsCrash() {
    FinalizeUnitsUnlessRaising();
}

void* InterceptSynchronize(void* syncRec) {
    void* object = Rt_AcquireExceptionObject(static_cast<TSyncRec*>(syncRec));
    if (!object || IsClass(object, L"EAbort"))
        return object;
    // The calling thread's record frees the exception once it goes on: the request holds a reference of its own.
    std::shared_ptr<std::exception_ptr> kept;
    try {
        kept = std::make_shared<std::exception_ptr>(Runtime::PendingSyncException(static_cast<TSyncRec*>(syncRec)));
    } catch (...) {
    }
    HandleException(etNormal, object, nullptr, true, 0, 0, nullptr, esTThreadSynchronize, nullptr, nullptr, nullptr,
                    kept);
    return nullptr;
}

void HandleHiddenException() {
    try {
        int handlerCount = 0;
        const std::type_info* type = nullptr;
        void* object = Runtime::CurrentExceptionObject(&type);
        // The outermost catch of an exception that is not rethrown ends here.
        if (object && InnermostCatch(handlerCount) && handlerCount == 1) {
            if (::GetCurrentThreadId() != HandleExceptionTid && HiddenHandlersExist() &&
                IsClass(object, L"Exception"))
                HandleException(etHidden, object, nullptr, true, 0, 0, nullptr, esHidden);
            if (object == LastExceptionObject())
                ClearLastException();
        }
    } catch (...) {
    }
    Rt_DoneExcept();  // libstdc++ ends the catch and frees the object
}
