#pragma once
// The per-thread last exception: the object, its address, record and context as the raise hook or the
// factory recorded them, and the chain of exceptions it replaced while they were still in flight. The slot
// and its chain belong to the thread and are freed when it ends; nothing here raises.
#include <windows.h>

#include "zunExcept/core/zunExceptTypes.h"

struct TLastException {
    TInnerException* inner;  // newest first
    int innerCount;
    void* object;
    void* address;
    bool hasContext;
    CONTEXT context;
    EXCEPTION_RECORD record;  // zeros when none
    int suppress;             // no recording while non-zero
};

constexpr int kMaxInnerExceptions = 64;  // older entries are dropped
constexpr DWORD kLanguageException = 0x0EEDFADE;

// The calling thread's slot, created on first use; null when memory is exhausted (create false: when none).
TLastException* GetTlsPointer(bool create = true);
// Frees every thread's slot and the slot index (a DLL copy at its shut-down: the system would otherwise call the
// freeing routine of an unloaded module when a thread that raised in it ends). A later use starts afresh.
void FreeLastExceptionSlots();
// Records object as the thread's last exception; a different last object still recorded becomes the head of
// the inner chain. record and context may be null.
void SetLastException(void* object, void* address, const EXCEPTION_RECORD* record, const CONTEXT* context);
// The raiser's registers at its call of the raise entry, as the raise hook saved them (esp: as before the call);
// CallAddr is that call's address when the hook knows it, else 0 (found by decoding backwards from the raise address).
struct TRaiseRegisters {
    DWORD Eax, Ebx, Ecx, Edx, Esi, Edi, Ebp, Esp, EFlags;
    DWORD CallAddr;
};
// The raise hook's record: a language-exception record (code 0x0EEDFADE, flags 3, parameters raise address,
// object, ebx, esi, edi, ebp and esp) and a context of the raiser's integer and control registers, its eip at the
// raise call (raiseAddr is the address behind it).
void SetLastExceptionHelper(void* object, void* raiseAddr, const TRaiseRegisters& regs);
// The chain of `object` when it is the thread's last exception, else null (owned by the slot).
TInnerException* InnerChainOf(const void* object);
// The calling thread's last recorded exception; Clear forgets it with its chain.
void* LastExceptionObject();
void ClearLastException();
void LastExceptionRecord(EXCEPTION_RECORD& record);
// Completes a raised exception's parameters from the thread's slot: the address when missing, the context when
// missing and the slot holds the same object and address.
void CheckExceptParams(void*& object, void*& address, CONTEXT*& context);
// How many slots and inner entries are alive in the process (a slot goes with its thread).
int LiveLastExceptionSlots();
int LiveInnerExceptions();
