#pragma once
// The runtime's redirectable entry points: raise, exception-object factory, show/handle, halt, unit
// start-up and shut-down, thread start, synchronise. The routines with fixed byte forms live in
// SystemEntries.S; the crash-report library patches their entries, call sites or pointer cells.
// Everything here is safe to call while the process is failing and never lets an exception escape.
#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

class Exception;

extern "C" {

// ---- raise ----------------------------------------------------------------------------------------
// Raise recorder: `__wrap___cxa_throw` jumps through `Rt_RaiseExceptProc` (FF 25 site).
typedef void (*TRaiseProc)(void* object, std::type_info* type, void (*dest)(void*));
extern TRaiseProc Rt_RaiseExceptProc;
void Rt_RecordRaise(void* object, std::type_info* type, void (*dest)(void*));  // the default
// The recorder's context capture: set on the first raise to the system's RtlCaptureContext (XP and later), or to
// Rt_CaptureContext where the system has none.
typedef void(WINAPI* TCaptureContextProc)(CONTEXT* context);
extern TCaptureContextProc Rt_CaptureContextProc;
// (asm) The caller's registers as RtlCaptureContext gives them: the integer and segment registers and the flags at
// the call; EBP, EIP and ESP as when the caller returns; ContextFlags CONTEXT_FULL. Changes no register or flag.
void WINAPI Rt_CaptureContext(CONTEXT* context);

// ---- exception objects from system exceptions -----------------------------------------------------
// Factory: turns a system exception record into an exception object made with
// __cxa_allocate_exception (throw it with Rt_RaiseObject, or free it with Rt_FreeExceptObject).
typedef Exception* (*TExceptObjProc)(EXCEPTION_RECORD* record, CONTEXT* context);
extern TExceptObjProc Rt_ExceptObjProc;
Exception* Rt_DefaultExceptObjProc(EXCEPTION_RECORD* record, CONTEXT* context);
// Handle-any: reads the factory pointer with `mov edx,[Rt_ExceptObjProc]` (8B 15 site) and calls it.
Exception* Rt_HandleAnyException(EXCEPTION_RECORD* record, CONTEXT* context);
// Handle-on: calls the factory with `call [Rt_ExceptObjProc]` (FF 15 site).
Exception* Rt_HandleOnException(EXCEPTION_RECORD* record, CONTEXT* context);
[[noreturn]] void Rt_RaiseObject(Exception* object);
void Rt_FreeExceptObject(Exception* object);

// The system exception handler of the runtime's hand-built SEH frames.
EXCEPTION_DISPOSITION Rt_ExceptionHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatch);
// Called by it first for the thread-naming exception (0x406D1388), which then continues; null: none.
extern void (*Rt_ThreadNameProc)(const EXCEPTION_RECORD* record);

// ---- showing ----------------------------------------------------------------------------------------
// The application's exception display: a message box with the exception's text.
void Rt_ShowException(const std::type_info* type, void* object, void* address);
// Done-except: `__wrap___cxa_end_catch` calls Rt_DoneExcept (call site) which ends the catch and frees
// the object when it was the last handler.
void Rt_DoneExcept();

// ---- halt, unit start-up and shut-down -------------------------------------------------------------
struct TUnitEntry {
    const char* Name;
    void (*Init)();
    void (*Final)();
};
// Installs the program's unit table (in start-up order). Called by the start-up object only.
void Rt_SetUnits(const TUnitEntry* units, int count);
// Unit initialiser (asm): runs the inits; on a failed init, finalises the ones that ran and halts.
void Rt_InitUnits();
// Unit finaliser (asm): runs the finalisations of the units that were initialised, in reverse.
void Rt_DoneUnits();
// Halt (asm): error-message writer, unit finalisation, ExitProcess(code).
[[noreturn]] void Rt_Halt(int code);
// Halt helpers reached from the asm routines.
void Rt_HaltPrepare();
void Rt_WriteErrorMessage();
void Rt_FinalizeUnits();
int Rt_RunUnitInits();
extern void* Rt_ErrorAddr;      // address of a run-time error, or null
extern int Rt_ExitCode;

// ---- threads -------------------------------------------------------------------------------------------
// The runtime's thread record: the parameter of the thread start routine.
struct TThreadRec {
    DWORD(__stdcall* Func)(void* param);  // null for a thread object
    void* Param;                          // the parameter, or the thread object (offset 4)
};
// Thread start routine (asm, between BeginThread_Begin and BeginThread_End).
DWORD __stdcall Rt_ThreadStart(TThreadRec* rec);
extern char BeginThread_Begin[];
extern char BeginThread_End[];
HANDLE Rt_BeginThread(SECURITY_ATTRIBUTES* sa, DWORD stackSize, DWORD(__stdcall* func)(void*), void* param,
                      DWORD flags, DWORD* threadId);
void Rt_FreeThreadRec(TThreadRec* rec);
// Runs a thread routine inside the boundary; a routine that raised ends its thread with code 1.
DWORD Rt_CallThreadFunc(DWORD(__stdcall* func)(void*), void* param);
// The sender the thread boundaries hand to the application's exception handling: a thread's routine raised.
extern const char Rt_ThreadMarker[];

// ---- synchronise ---------------------------------------------------------------------------------------
struct TSyncRec;
// Synchronisation check (asm): runs the method on the main thread; when it raised, calls
// Rt_AcquireExceptionObject (call site) whose non-null result is re-raised in the calling thread.
void Rt_SyncCheck(TSyncRec* rec);
int Rt_SyncInvoke(TSyncRec* rec);
void* Rt_AcquireExceptionObject(TSyncRec* rec);

// ---- thread-key destructors ---------------------------------------------------------------------------
// Take over the C runtime's registration of thread-key destructors, which the win32 thread model's libgcc calls for
// its emulated TLS (libstdc++'s per-thread exception data lives there): each destructor runs for a thread's value
// when that thread ends, and never at a module's PROCESS_DETACH. Return 0, or -1 when the table is full.
int __mingwthr_key_dtor(DWORD key, void (*dtor)(void*));
int __mingwthr_remove_key_dtor(DWORD key);
// The TLS callback that runs them (DLL_THREAD_DETACH only).
extern const PIMAGE_TLS_CALLBACK Rt_KeyDtorCallback;

// ---- per-thread last raise ----------------------------------------------------------------------------
}  // extern "C"

namespace Runtime {

constexpr int kRaiseStackDepth = 64;
// What the raise recorder keeps for the calling thread (LocalAlloc block in a TLS slot).
struct TRaiseInfo {
    void* Object;                  // the thrown object
    const std::type_info* Type;    // its type
    void* Address;                 // return address of the raise
    CONTEXT Context;               // registers at the raise (or at the fault)
    void* Stack[kRaiseStackDepth]; // return addresses along the frame chain at the raise
    int StackCount;
    bool FromFault;                // recorded by the system exception handler
    EXCEPTION_RECORD Record;       // the system's record for faults
    int Suppress;                  // no recording while non-zero
};
// The calling thread's record, created on first use; null only when memory is exhausted.
TRaiseInfo* GetRaiseInfo();
// A record is freed when its thread ends through fiber-local storage; where the system has none it stays (plain TLS).
// Gives the records' slot indexes back with the calling thread's record (a DLL carrying its own layer, when it is
// unloaded): FlsFree passes the other threads' records it holds to the freeing routine while the module is loaded.
// Records made afterwards are kept in plain TLS (no freeing routine is left in the module).
void FreeRaiseInfoSlot();
// Records alive in this copy of the layer.
int LiveRaiseInfos();
// The system's fiber-local storage entries, all null where it has none.
struct TFlsEntries {
    DWORD(WINAPI* Alloc)(void(WINAPI*)(void*));
    void*(WINAPI* Get)(DWORD);
    BOOL(WINAPI* Set)(DWORD, void*);
    BOOL(WINAPI* Free)(DWORD);
};
const TFlsEntries& FlsEntries();
// The object and type of the exception in flight (inside a catch block), or nulls.
void* CurrentExceptionObject(const std::type_info** type);
// The calling thread's information block (fs:[0x18]).
inline NT_TIB* CurrentTib() {
    NT_TIB* tib;
    asm("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}
// The system's context capture exported by `kernel` (RtlCaptureContext), or Rt_CaptureContext where it has none.
TCaptureContextProc FindCaptureContext(HMODULE kernel);
// Return addresses along the ebp chain from `framePointer`, bounded by the calling thread's stack.
int WalkFrames(uintptr_t framePointer, void** out, int max);
// The message of an access violation: "Access violation at address $<addr> in module '<file>'. <Write|Read> of
// address $<target>", without the module part when the address lies in no committed, accessible module memory;
// "Write" for any non-zero access kind, addresses in lower-case hexadecimal without padding.
std::string AccessViolationText(const EXCEPTION_RECORD& record);
// The same from its parts: moduleFile is the file name without path, empty when there is none.
std::string FormatAccessViolation(const void* address, const std::string& moduleFile, bool write, ULONG_PTR target);
// Whether the calling thread is the program's main thread.
bool IsMainThread();
DWORD MainThreadId();
// A DLL carrying its own layer names the program's main thread (its units may start on any thread).
void SetMainThreadId(DWORD id);
// The exception a synchronised method raised (held by its record until the calling thread goes on), or none.
std::exception_ptr PendingSyncException(const TSyncRec* rec);

}  // namespace Runtime
