#pragma once
// Thread-creation hooks: every thread the program starts runs in a frame of the library that reports what its
// routine lets escape (esThreadFrame; a thread object's execute through its class's virtual slot, esTThreadExecute)
// and is entered in the process-wide thread list with its creator. Armed in the program's copy only, undone by
// the shut-down (the patches through FreePatches, the import entries here). Nothing here raises.
#include <windows.h>

#include <cstdint>
#include <string>

// The new thread's start block: made by the hook, freed by the frame as the thread starts.
struct TThreadInfo {
    LPTHREAD_START_ROUTINE threadProc;
    void* param;
    void* creatorAddr;
    DWORD creatorThreadId;
};

// Placed in a thread class's execute slot; keeps ECX (the object) for the frame:
// mov edx, execute; mov eax, frame; jmp eax.
#pragma pack(push, 1)
struct TThreadInterceptor {
    uint8_t movEdx;
    void* execute;
    uint8_t movEax;
    void* frame;
    uint8_t jmpEax[2];
};
#pragma pack(pop)
static_assert(sizeof(TThreadInterceptor) == 12, "the interceptor is 12 bytes of code");

// ---- pure parts --------------------------------------------------------------------------------------------

TThreadInterceptor MakeThreadInterceptor(void* execute, void* frame);
// Whether 12 bytes have the interceptor's form, made by any copy of the library.
bool IsThreadInterceptor(const uint8_t bytes[12]);
// The creator among the return addresses above a hook (nearest first): the first outside the system's DLLs and
// past the runtime's thread-begin routine [beginThread, +beginThreadLen); for a thread object also past the
// frame that called that routine (the thread class's constructor). Null when none qualifies.
void* PickCreator(void* const* returns,
                  int count,
                  bool threadObject,
                  bool (*isSystem)(const void* address),
                  const void* beginThread,
                  uint32_t beginThreadLen);
// The virtual slot (1 or 2) the thread start routine calls the execute method through (FF 52 04 / FF 52 08),
// decoded over at most 50 instructions up to its return; 2 when neither is found.
int FindExecuteSlot(const void* threadStart);

// ---- the hooks -----------------------------------------------------------------------------------------------

// Arms the hooks: the call to CreateRemoteThreadEx (else CreateRemoteThread) inside the system's CreateThread,
// else the import entries of CreateThread; always the import entries of QueueUserWorkItem. Only in the library
// of the program file; a second call does nothing.
void InitCreateThreadHook();
// Undoes the import entries; the call patch goes with FreePatches, which the shut-down runs first.
void CloseCreateThreadHook();
// Clears ThreadsHooked under the class hook's mutex, so that no class is hooked once it returns: the shut-down
// calls it before FreePatches. Waits at most 10 s for a class hook in progress.
void StopThreadHooks();
extern volatile bool ThreadsHooked;
// Forces the import-table path for CreateThread, as on the 9x line (tests).
extern bool ForceCreateThreadImports;

// What the hooks call on, and where the call inside CreateThread was patched (null when the import path is used).
extern void* NextCreateThread;
extern void* CreateRemoteThreadNext;
extern void* CreateRemoteThreadExNext;
extern void* NextQueueUserWorkItem;
extern void* CreateRemoteThreadHookPos;

HANDLE WINAPI HookedCreateThread(SECURITY_ATTRIBUTES* sa,
                                 SIZE_T stackSize,
                                 LPTHREAD_START_ROUTINE proc,
                                 void* param,
                                 DWORD flags,
                                 DWORD* threadId);
HANDLE WINAPI HookedCreateRemoteThread(HANDLE process,
                                       SECURITY_ATTRIBUTES* sa,
                                       SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE proc,
                                       void* param,
                                       DWORD flags,
                                       DWORD* threadId);
HANDLE WINAPI HookedCreateRemoteThreadEx(HANDLE process,
                                         SECURITY_ATTRIBUTES* sa,
                                         SIZE_T stackSize,
                                         LPTHREAD_START_ROUTINE proc,
                                         void* param,
                                         DWORD flags,
                                         void* attributes,
                                         DWORD* threadId);
BOOL WINAPI HookedQueueUserWorkItem(LPTHREAD_START_ROUTINE proc, void* context, ULONG flags);

// The frames: the routine runs inside the layer's thread boundary; what escapes is reported, the thread's list
// entry is dropped, and a routine that raised ends its thread with code 1.
DWORD WINAPI ThreadExceptFrame(void* info);
DWORD WINAPI UserWorkItemExceptFrame(void* info);
DWORD CallThreadProcSafe(LPTHREAD_START_ROUTINE proc, void* param, bool& raised);
// Reached through a class's interceptor: ECX = the thread object, EDX = the class's execute method.
void __attribute__((fastcall)) HookedTThreadExecute(void* thread, void* execute);

// The hooks' common part, from the hook's frame `hookFrame`: the creator address, a thread object's class
// name, and the start block for `threadProc`/`param` (null when memory is short: the thread then starts bare).
void HandleCreateThreadHook(void* hookFrame,
                            LPTHREAD_START_ROUTINE threadProc,
                            void* param,
                            void*& creatorAddr,
                            std::wstring& className,
                            TThreadInfo*& info);
// Hooks the execute slot of a thread object's class once per process (serialised across library copies);
// the class name, empty when the object is no thread object.
std::wstring HookThreadClass(void* threadObject);
