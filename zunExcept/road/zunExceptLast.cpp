/*
 * Keeps, for each thread, the last recorded exception (object, address, record, context) in a
 * zeroed slot reached through a fiber-local index where the runtime offers one, else a plain TLS
 * index. Index() makes that index once under a small state machine. GetTlsPointer makes the
 * thread's slot on demand; only the recording calls create one, while every reader passes false.
 * SetLastException and its helper fill the slot and push a replaced, still-valid object onto a
 * newest-first inner chain of at most kMaxInnerExceptions. FreeLastExceptionSlots moves the state
 * back to 0, so a later use starts afresh.
 */
#include "zunExcept/road/zunExceptLast.h"

#include <cstring>
#include <new>
#include <string>

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunStackTrace.h"

namespace {

// The value TlsAlloc returns on failure; it stands for "no index" for both kinds of slot.
constexpr DWORD kNoIndex = 0xFFFFFFFF;
// Fiber-local storage frees the slot when its thread ends; systems without it keep a plain TLS slot.
bool UseFls = false;
// Written only by the thread that moved SlotState from 0 to 1; others read it only after seeing
// state 2.
DWORD SlotIndex = kNoIndex;
volatile LONG SlotState = 0;
volatile LONG LiveSlots = 0;  // slots and inner entries alive in the process
volatile LONG LiveInner = 0;

// Only a real entry is counted down, so a null pointer leaves LiveInner unchanged.
void DeleteInner(TInnerException* entry) {
    if (entry)
        ::InterlockedDecrement(&LiveInner);
    delete entry;
}

void FreeChain(TLastException* slot) {
    TInnerException* i = slot->inner;
    while (i) {
        // Read before the delete: the entry's link is gone afterwards.
        TInnerException* next = i->Inner;
        DeleteInner(i);
        i = next;
    }
    slot->inner = nullptr;
    slot->innerCount = 0;
}

// Has the fiber-local callback's form, so the system can call it with the slot when a thread ends.
// LocalFree pairs with the LocalAlloc in GetTlsPointer.
void WINAPI FreeSlot(void* data) {
    if (auto* slot = static_cast<TLastException*>(data)) {
        FreeChain(slot);
        ::LocalFree(slot);
        ::InterlockedDecrement(&LiveSlots);
    }
}

// States: 0 no slot, 1 being made, 2 made, 3 being freed (no slot meanwhile).
DWORD Index() {
    // State 1 means another thread is making the index: yield until it is published. State 3
    // yields no index, so no slot is made while slots are being freed.
    for (;;) {
        const LONG state = SlotState;
        if (state == 2)
            return SlotIndex;
        if (state == 3)
            return kNoIndex;
        if (state == 0 && ::InterlockedCompareExchange(&SlotState, 1, 0) == 0)
            break;
        ::Sleep(0);
    }
    // Without an FLS allocator, or when its allocation fails, UseFls stays false and a TLS index
    // is taken instead.
    if (const Runtime::TFlsEntries& fls = Runtime::FlsEntries(); fls.Alloc) {
        SlotIndex = fls.Alloc(&FreeSlot);  // the thread's slot goes when it ends
        UseFls = SlotIndex != kNoIndex;
    }
    // If TlsAlloc fails too, state 2 is still published with kNoIndex: every caller then gets no
    // slot until FreeLastExceptionSlots resets the state.
    if (SlotIndex == kNoIndex)
        SlotIndex = ::TlsAlloc();
    ::InterlockedExchange(&SlotState, 2);
    return SlotIndex;
}

}  // namespace

void FreeLastExceptionSlots() {
    // Only the move from 2 to 3 proceeds. A call while no index exists, while one is being made or
    // while freeing is already under way returns at once.
    if (::InterlockedCompareExchange(&SlotState, 3, 2) != 2)
        return;
    if (SlotIndex != kNoIndex) {
        if (UseFls) {
            Runtime::FlsEntries().Free(SlotIndex);  // runs FreeSlot for every thread's slot
        } else {
            // A TLS slot has no per-thread callback, so only the calling thread's slot is reached
            // here.
            if (auto* own = static_cast<TLastException*>(::TlsGetValue(SlotIndex)))
                FreeSlot(own);
            ::TlsFree(SlotIndex);
        }
    }
    // Cleared before state 0 is published, so the next Index() makes a fresh index.
    UseFls = false;
    SlotIndex = kNoIndex;
    ::InterlockedExchange(&SlotState, 0);
}

namespace {

std::string Narrow(const std::wstring& text) {
    std::string s;
    for (wchar_t c : text)
        s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

}  // namespace

TLastException* GetTlsPointer(bool create) {
    const DWORD index = Index();
    if (index == kNoIndex)
        return nullptr;
    auto* slot = static_cast<TLastException*>(UseFls ? Runtime::FlsEntries().Get(index) : ::TlsGetValue(index));
    if (!slot && create) {
        // LMEM_ZEROINIT gives the empty state the readers expect: null chain, count 0, no object,
        // a zero record and suppress 0.
        slot = static_cast<TLastException*>(::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(TLastException)));
        // When the value cannot be stored, the block is freed and null is returned, so LiveSlots
        // counts only stored slots.
        if (slot && !(UseFls ? Runtime::FlsEntries().Set(index, slot) : ::TlsSetValue(index, slot))) {
            ::LocalFree(slot);
            slot = nullptr;
        }
        if (slot)
            ::InterlockedIncrement(&LiveSlots);
    }
    return slot;
}

void SetLastException(void* object, void* address, const EXCEPTION_RECORD* record, const CONTEXT* context) {
    TLastException* slot = GetTlsPointer();
    // suppress is non-zero while the lookups below run, so any raise inside them is not recorded.
    // A null object never matches here, so it is always recorded.
    if (!slot || slot->suppress || (object && slot->object == object))
        return;  // a fault's object raised by the boundary keeps the fault's record
    ++slot->suppress;  // the class and message lookups raise nothing we record
    try {
        // The previous object is chained only when it differs from the new one and still passes
        // IsValidObject; otherwise it is simply overwritten.
        if (slot->object && slot->object != object && IsValidObject(slot->object)) {
            auto* entry = new (std::nothrow) TInnerException;
            if (entry) {
                ::InterlockedIncrement(&LiveInner);
                entry->ExceptClass = Narrow(GetExceptClass_(slot->object));
                entry->ExceptMessage = Narrow(GetExceptMessage_(slot->object));
                entry->ExtException = IsClass(slot->object, L"EExternal");
                entry->KpxTermination = IsClass(slot->object, L"KpxTermination");
                entry->ExceptAddr = slot->address;
                if (slot->hasContext)
                    entry->Context = slot->context;
                else
                    entry->Context.ContextFlags = CONTEXT_i386;  // holds no register group: none is shown as 0
                // Its stack is overwritten by the time a report walks it: keep the one prepared at its raise.
                const TStackCapture* capture = CurrentStackCapture();
                // The prepared stack is kept only when it belongs to this very object and holds at
                // least 4 bytes.
                if (capture && capture->Object == slot->object && capture->Stack && capture->StackLen >= 4)
                    entry->PreparedStack.assign(reinterpret_cast<const char*>(capture->Stack), capture->StackLen);
                entry->Inner = slot->inner;
                slot->inner = entry;
                // Walk to the entry before the last one. With 65 entries, i stops at the 64th, the
                // 65th (oldest) is deleted, and the count returns to 64.
                if (++slot->innerCount > kMaxInnerExceptions) {  // drop the oldest
                    TInnerException* i = slot->inner;
                    while (i->Inner && i->Inner->Inner)
                        i = i->Inner;
                    DeleteInner(i->Inner);
                    i->Inner = nullptr;
                    --slot->innerCount;
                }
            }
        }
    } catch (...) {
    }
    // Reached even when a lookup throws, because the catch swallows it, so suppress never stays
    // raised.
    --slot->suppress;
    // Zeroed first so that a null record leaves zeros, which the header gives as the meaning of
    // "none".
    std::memset(&slot->record, 0, sizeof slot->record);
    if (record)
        slot->record = *record;
    slot->object = object;
    slot->address = address;
    slot->hasContext = context != nullptr;
    if (context)
        slot->context = *context;
}

void SetLastExceptionHelper(void* object, void* raiseAddr, const TRaiseRegisters& regs) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kLanguageException;
    record.ExceptionFlags = 3;
    record.ExceptionAddress = raiseAddr;
    record.NumberParameters = 7;
    // Seven values in the order the header states; NumberParameters above must match this count.
    const ULONG_PTR parameters[7] = {reinterpret_cast<ULONG_PTR>(raiseAddr),
                                     reinterpret_cast<ULONG_PTR>(object),
                                     regs.Ebx,
                                     regs.Esi,
                                     regs.Edi,
                                     regs.Ebp,
                                     regs.Esp};
    std::memcpy(record.ExceptionInformation, parameters, sizeof parameters);
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    // The raiser stands at its call of the raise entry, where the report's first call-stack line shows it.
    void* call = regs.CallAddr ? reinterpret_cast<void*>(regs.CallAddr) : CallBefore(raiseAddr);
    // Falls back to raiseAddr when neither the hook nor CallBefore gives the call's address.
    context.Eip = reinterpret_cast<DWORD>(call ? call : raiseAddr);
    context.Esp = regs.Esp;
    context.Ebp = regs.Ebp;
    context.EFlags = regs.EFlags;
    context.Eax = regs.Eax;
    context.Ebx = regs.Ebx;
    context.Ecx = regs.Ecx;
    context.Edx = regs.Edx;
    context.Esi = regs.Esi;
    context.Edi = regs.Edi;
    WORD cs, ss;
    // The segment registers are read from the running thread.
    asm("movw %%cs, %0\n\tmovw %%ss, %1" : "=r"(cs), "=r"(ss));
    context.SegCs = cs;
    context.SegSs = ss;
    SetLastException(object, raiseAddr, &record, &context);
}

TInnerException* InnerChainOf(const void* object) {
    TLastException* slot = GetTlsPointer(false);
    // A null object never matches, even when the slot holds none.
    return slot && object && slot->object == object ? slot->inner : nullptr;
}

void* LastExceptionObject() {
    TLastException* slot = GetTlsPointer(false);
    return slot ? slot->object : nullptr;
}

void ClearLastException() {
    // Keeps the slot itself and its suppress count; only the recorded exception and its chain go.
    if (TLastException* slot = GetTlsPointer(false)) {
        FreeChain(slot);
        slot->object = nullptr;
        slot->address = nullptr;
        slot->hasContext = false;
        std::memset(&slot->record, 0, sizeof slot->record);
    }
}

void LastExceptionRecord(EXCEPTION_RECORD& record) {
    // Zeroed first, so a thread without a slot gets an all-zero record.
    std::memset(&record, 0, sizeof record);
    if (TLastException* slot = GetTlsPointer(false))
        record = slot->record;
}

void CheckExceptParams(void*& object, void*& address, CONTEXT*& context) {
    TLastException* slot = GetTlsPointer(false);
    // An object that fails IsValidObject becomes null, and a null object never matches the slot
    // below.
    if (object && !IsValidObject(object))
        object = nullptr;
    if (!slot || !slot->object || slot->object != object)
        return;
    if (!address)
        address = slot->address;
    // Runs after the address fill, so with a null address passed in, both the address and the
    // context come from the slot. A caller's own different address keeps its null context.
    if (!context && slot->hasContext && slot->address == address)
        context = &slot->context;
}

int LiveLastExceptionSlots() {
    // Read without a lock: a snapshot that other threads may change at once.
    return static_cast<int>(LiveSlots);
}

int LiveInnerExceptions() {
    return static_cast<int>(LiveInner);
}
