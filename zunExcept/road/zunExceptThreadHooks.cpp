/*
 * Hooks thread creation in the own process so that new threads, queued work items and the
 * runtime's thread objects run inside a protected frame that knows their creator. CreateThread is
 * diverted either by patching its inner call to CreateRemoteThreadEx or CreateRemoteThread, or
 * through its import; QueueUserWorkItem always goes through its import. A hooked creation walks
 * the caller's frames for the creator, hands a LocalAlloc'd start block to a suspended thread at
 * ThreadExceptFrame, lists the thread, then resumes it. ThreadsHooked gates every hook;
 * InitCreateThreadHook sets it last, while StopThreadHooks clears it under the process-wide mutex
 * that HookThreadClass also takes.
 */
#include "zunExcept/road/zunExceptThreadHooks.h"

#include <cstring>
#include <cwchar>

#include "Runtime/AppExceptions.h"
#include "Runtime/Handle.h"
#include "Runtime/System.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunTools.h"

// The program's own import stub of CreateThread (made by the linker once referenced).
extern "C" HANDLE __stdcall ZunCreateThreadStub(SECURITY_ATTRIBUTES*,
                                                SIZE_T,
                                                LPTHREAD_START_ROUTINE,
                                                void*,
                                                DWORD,
                                                DWORD*) asm("_CreateThread@24");

// While false, every hook calls straight on to the saved routine. It is read by other threads
// while shut-down clears it.
volatile bool ThreadsHooked = false;
// Set to skip the system-routine patch and hook CreateThread through its import only.
bool ForceCreateThreadImports = false;
// Filled by PatchAPI with the routine the import led to; UnpatchAPI restores it.
void* NextCreateThread = nullptr;
void* CreateRemoteThreadNext = nullptr;
void* CreateRemoteThreadExNext = nullptr;
void* NextQueueUserWorkItem = nullptr;
// Filled by PatchCall2 with the patched call's position; null on the import path and after the
// undo.
void* CreateRemoteThreadHookPos = nullptr;

namespace {

using TCreateThread = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*);
using TCreateRemoteThread =
    HANDLE(WINAPI*)(HANDLE, SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*);
using TCreateRemoteThreadEx =
    HANDLE(WINAPI*)(HANDLE, SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, void*, DWORD*);
using TQueueUserWorkItem = BOOL(WINAPI*)(LPTHREAD_START_ROUTINE, void*, ULONG);
using TExecute = void(__attribute__((thiscall)) *)(void* self);

// The routines the hooks call on. Kept after the undo (which clears the `Next` variables), so a thread that is
// still inside a hook while the shut-down runs calls on correctly.
void* CallCreateThread = nullptr;
void* CallCreateRemoteThread = nullptr;
void* CallCreateRemoteThreadEx = nullptr;
void* CallQueueUserWorkItem = nullptr;

// The runtime's thread-begin routine, the execute slot, and the system's folder (no dynamic initialisation: the
// start-up object arms the library before static construction).
const void* BeginThreadCode = nullptr;
// Zero leaves PickCreator with no begin range, so it simply takes the first non-system return.
uint32_t BeginThreadLen = 0;
// The vtable index of Execute; FindExecuteSlot also answers 2 when it finds no call.
int ExecuteSlot = 2;
wchar_t WindowsDir[MAX_PATH] = {};
// Zero when the folder is unknown or too long, so that IsSystemAddress answers false for
// everything.
size_t WindowsDirLen = 0;

constexpr int kMaxCreatorFrames = 32;

// Whether the address lies in a module loaded from the system's folder.
bool IsSystemAddress(const void* address) {
    // Only image memory counts, and an image's allocation base is its module handle, so
    // GetModuleFileNameW names its file.
    MEMORY_BASIC_INFORMATION mbi{};
    if (!WindowsDirLen || !::VirtualQuery(address, &mbi, sizeof mbi) || !mbi.AllocationBase || mbi.Type != MEM_IMAGE)
        return false;
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(mbi.AllocationBase), path, MAX_PATH);
    // n < MAX_PATH rejects a truncated name. The backslash test separates folders: with
    // "C:\Windows" (10 chars), "C:\Windows\System32\kernel32.dll" matches because path[10] is '\',
    // but "C:\WindowsApps\x.dll" does not.
    return n > WindowsDirLen && n < MAX_PATH && path[WindowsDirLen] == L'\\' &&
           ::_wcsnicmp(path, WindowsDir, WindowsDirLen) == 0;
}

bool IsOwnProcess(HANDLE process) {
    // GetCurrentProcess gives a pseudo handle; any other handle to this process is matched by its
    // id.
    return process == ::GetCurrentProcess() || ZeGetProcessId(process) == ::GetCurrentProcessId();
}

// The thread object a thread record of the runtime carries, else null.
void* ThreadObjectOf(LPTHREAD_START_ROUTINE proc, void* param) {
    // Only threads started through Rt_ThreadStart carry a thread record. A record with Func set is
    // a plain function thread, so only Func == null with a Param yields an object.
    if (reinterpret_cast<void*>(proc) != reinterpret_cast<void*>(&Rt_ThreadStart))
        return nullptr;
    TThreadRec rec{};
    if (!TryRead(param, &rec, sizeof rec, nullptr) || rec.Func || !rec.Param)
        return nullptr;
    return rec.Param;
}

// Creates the thread through `create` (the routine the hook replaced) with the library's frame, suspended until it
// is entered in the thread list: a thread that ended before its entry was made would leave a stale one.
template <typename Create>
HANDLE StartHooked(void* hookFrame,
                   LPTHREAD_START_ROUTINE proc,
                   void* param,
                   DWORD flags,
                   DWORD* threadId,
                   Create create) {
    void* creator = nullptr;
    std::wstring className;
    TThreadInfo* info = nullptr;
    try {
        // A throw from the common part leaves info null, and the thread is then created without
        // the frame.
        HandleCreateThreadHook(hookFrame, proc, param, creator, className, info);
    } catch (...) {
        info = nullptr;
    }
    if (!info)
        return create(proc, param, flags, threadId);
    DWORD id = 0;
    // The thread is always created suspended at ThreadExceptFrame, with the block as its
    // parameter; the block now belongs to the thread.
    HANDLE thread = create(&ThreadExceptFrame, info, flags | CREATE_SUSPENDED, &id);
    // Saved at once, so the listing and ResumeThread cannot change the error the caller sees.
    const DWORD error = ::GetLastError();
    // No thread will take the block, so it is freed here.
    if (!thread) {
        ::LocalFree(info);
        ::SetLastError(error);
        return thread;
    }
    // The id is needed locally for the listing, so it is captured even when the caller passed no
    // pointer.
    if (threadId)
        *threadId = id;
    try {
        SetThreadInfo(id, thread, L"", className, creator, ::GetCurrentThreadId());
    } catch (...) {
    }
    // A caller that asked for CREATE_SUSPENDED resumes the thread itself.
    if (!(flags & CREATE_SUSPENDED))
        ::ResumeThread(thread);
    ::SetLastError(error);
    return thread;
}

}  // namespace

// ---- pure parts ----------------------------------------------------------------------------------------------

TThreadInterceptor MakeThreadInterceptor(void* execute, void* frame) {
    // The stub's bytes are BA imm32 (mov edx, execute), B8 imm32 (mov eax, frame), FF E0 (jmp
    // eax). The object stays in ecx from the thiscall, so HookedTThreadExecute gets (ecx = object,
    // edx = original Execute) as fastcall.
    return TThreadInterceptor{0xBA, execute, 0xB8, frame, {0xFF, 0xE0}};
}

bool IsThreadInterceptor(const uint8_t bytes[12]) {
    // Only the opcode bytes are compared, so a stub made by any copy of the library counts as a
    // hook.
    return bytes[0] == 0xBA && bytes[5] == 0xB8 && bytes[10] == 0xFF && bytes[11] == 0xE0;
}

void* PickCreator(void* const* returns,
                  int count,
                  bool threadObject,
                  bool (*isSystem)(const void*),
                  const void* beginThread,
                  uint32_t beginThreadLen) {
    const auto begin = reinterpret_cast<uintptr_t>(beginThread);
    bool pastBegin = false;
    // For a thread object, one more frame past the begin routine is passed over before the creator
    // is taken.
    int skip = threadObject ? 1 : 0;
    for (int i = 0; i < count; ++i) {
        // Example with threadObject: returns {system, begin+10, A, B}. The system return is
        // skipped, begin+10 sets pastBegin, A is consumed by skip, and B is returned; without
        // threadObject, A is returned. When no return lies in the begin range, the first
        // non-system return wins.
        const auto a = reinterpret_cast<uintptr_t>(returns[i]);
        if (!a || (isSystem && isSystem(returns[i])))
            continue;
        // A return address at the routine's very end still belongs to its last call.
        if (begin && a > begin && a <= begin + beginThreadLen) {
            pastBegin = true;
            continue;
        }
        if (pastBegin && skip > 0) {
            --skip;
            continue;
        }
        return returns[i];
    }
    return nullptr;
}

int FindExecuteSlot(const void* threadStart) {
    const auto* at = static_cast<const uint8_t*>(threadStart);
    // Decodes at most 50 instructions up to the first ret (C3 or C2), looking for FF 52 disp8, a
    // call through [edx+4] or [edx+8]. For example, FF 52 08 gives 8 / 4 = slot 2.
    for (int i = 0; at && i < 50; ++i) {
        uint8_t head[3] = {};
        const TCodeInfo info = ParseCode(at);
        if (!info.IsValid || !TryRead(at, head, 3, nullptr))
            break;
        if (head[0] == 0xFF && head[1] == 0x52 && (head[2] == 0x04 || head[2] == 0x08))
            return head[2] / 4;
        if (head[0] == 0xC3 || head[0] == 0xC2)
            break;
        at = static_cast<const uint8_t*>(info.Next);
    }
    return 2;
}

// ---- frames --------------------------------------------------------------------------------------------------

namespace {

// Carries the routine, its parameter and its result through RunProtected, which passes one
// pointer.
struct TThreadCall {
    LPTHREAD_START_ROUTINE proc;
    void* param;
    DWORD result;
};

void RunThreadCall(void* call) {
    auto* c = static_cast<TThreadCall*>(call);
    c->result = c->proc(c->param);
}

}  // namespace

// When RunProtected reports a failure, raised is set and the result stays at the 0 it was given.
// Rt_ThreadMarker is passed as the sender.
DWORD CallThreadProcSafe(LPTHREAD_START_ROUTINE proc, void* param, bool& raised) {
    TThreadCall call{proc, param, 0};
    raised = !Runtime::RunProtected(&RunThreadCall, &call, const_cast<char*>(Rt_ThreadMarker));
    return call.result;
}

namespace {

// Takes the routine and its parameter out of the start block and frees it; a thread object's class gets its hook
// now that the object is complete (its class's constructor ran before Start), unless the shut-down has released
// the patches meanwhile. The creator address is not left on the thread's stack, where a stack walk would take it
// for a return address.
__attribute__((noinline)) void TakeStartBlock(TThreadInfo* block, LPTHREAD_START_ROUTINE& proc, void*& param) {
    // The block is copied before freeing, because nothing else holds it once the thread is
    // running.
    TThreadInfo info = *block;
    ::LocalFree(block);
    proc = info.threadProc;
    param = info.param;
    void* object = ThreadObjectOf(info.threadProc, info.param);
    // A class is hooked only while ThreadsHooked holds, and the flag is checked again under the
    // mutex inside HookThreadClass.
    if (object && ThreadsHooked) {
        try {
            const std::wstring className = HookThreadClass(object);
            if (!className.empty() && info.creatorAddr)
                SetThreadInfo(::GetCurrentThreadId(), nullptr, L"", className, info.creatorAddr, info.creatorThreadId);
        } catch (...) {
        }
    }
    ::SecureZeroMemory(&info, sizeof info);
}

}  // namespace

// A null parameter ends the thread with 1. A thread that raised also ends with 1; otherwise it
// ends with the routine's own exit code.
DWORD WINAPI ThreadExceptFrame(void* p) {
    if (!p)
        return 1;
    LPTHREAD_START_ROUTINE proc = nullptr;
    void* param = nullptr;
    TakeStartBlock(static_cast<TThreadInfo*>(p), proc, param);
    bool raised = false;
    const DWORD result = CallThreadProcSafe(proc, param, raised);
    // The thread's entry is rewritten with empty values once its routine has returned.
    SetThreadInfo(::GetCurrentThreadId(), nullptr, L"", L"", nullptr, 0);
    return raised ? 1 : result;
}

DWORD WINAPI UserWorkItemExceptFrame(void* p) {
    if (!p)
        return 1;
    // The block is copied and freed before the call; work items are not listed as threads.
    const TThreadInfo info = *static_cast<TThreadInfo*>(p);
    ::LocalFree(p);
    bool raised = false;
    const DWORD result = CallThreadProcSafe(info.threadProc, info.param, raised);
    return raised ? 1 : result;
}

// Entered from a class's stub with ecx = the thread object and edx = the original Execute; the
// object is passed as RunProtected's sender.
void __attribute__((fastcall)) HookedTThreadExecute(void* thread, void* execute) {
    struct Call {
        void* thread;
        void* execute;
    } call{thread, execute};
    // The object is the sender: the exception handling reports a thread object of the calling thread as such.
    Runtime::RunProtected(
        [](void* p) {
            auto* c = static_cast<Call*>(p);
            reinterpret_cast<TExecute>(c->execute)(c->thread);
        },
        &call, thread);
    SetThreadInfo(::GetCurrentThreadId(), nullptr, L"", L"", nullptr, 0);
}

// ---- the class hook's mutex ---------------------------------------------------------------------------------

namespace {

// "HookTThread$<process id in lower-case hex>", shared by every copy of the library in the process.
HANDLE OpenClassHookMutex() {
    // CreateMutexW opens the mutex when another copy has already made it, so all copies share one.
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    return ::CreateMutexW(SecAttrOrNull(sa, sd), FALSE, ProcessObjectName(L"HookTThread").c_str());
}

}  // namespace

void StopThreadHooks() {
    Runtime::UniqueKernelHandle mutex(OpenClassHookMutex());
    // Taken, with a 10-second limit, so that the flag is not cleared while HookThreadClass is
    // between its check and its patch.
    TScopedLock lock(mutex.Get(), 10000);
    ThreadsHooked = false;
}

// ---- the hooks' common part --------------------------------------------------------------------------------

void HandleCreateThreadHook(void* hookFrame,
                            LPTHREAD_START_ROUTINE threadProc,
                            void* param,
                            void*& creatorAddr,
                            std::wstring& className,
                            TThreadInfo*& info) {
    // The outputs are reset first, so that every return leaves them defined.
    creatorAddr = nullptr;
    className.clear();
    info = nullptr;
    void* object = ThreadObjectOf(threadProc, param);
    // An object that does not pass as a TThread is treated as a plain routine thread, and its
    // class name is dropped.
    if (object && !IsValidObjectEx(object, &className, nullptr, false, L"TThread")) {
        object = nullptr;
        className.clear();
    }
    void* returns[kMaxCreatorFrames];
    // The walk starts from the hook's own frame address.
    const int count = Runtime::WalkFrames(reinterpret_cast<uintptr_t>(hookFrame), returns, kMaxCreatorFrames);
    creatorAddr = PickCreator(returns, count, object != nullptr, &IsSystemAddress, BeginThreadCode, BeginThreadLen);
    // A null allocation leaves info null, and StartHooked then creates the thread without the
    // frame.
    info = static_cast<TThreadInfo*>(::LocalAlloc(LMEM_FIXED, sizeof(TThreadInfo)));
    if (info)
        *info = TThreadInfo{threadProc, param, creatorAddr, ::GetCurrentThreadId()};
    ::SetLastError(0);
}

std::wstring HookThreadClass(void* threadObject) {
    std::wstring className;
    void** vtable = nullptr;
    // The class name is returned even when no hook is made.
    if (!IsValidObjectEx(threadObject, &className, nullptr, false, L"TThread") ||
        !TryRead(threadObject, &vtable, 4, nullptr) || !vtable)
        return className;
    void** slot = vtable + ExecuteSlot;
    auto slotHooked = [slot] {
        void* execute = nullptr;
        uint8_t bytes[12];
        // An unreadable or null slot counts as hooked, so it is never patched.
        return !TryRead(slot, &execute, 4, nullptr) || !execute ||
               (TryRead(execute, bytes, 12, nullptr) && IsThreadInterceptor(bytes));
    };
    // A quick check without the mutex; it is repeated under the mutex.
    if (slotHooked())
        return className;
    // One hook per class and process, whichever copy of the library comes first.
    Runtime::UniqueKernelHandle mutex(OpenClassHookMutex());
    if (!mutex.Get())
        return className;
    const DWORD wait = ::WaitForSingleObject(mutex.Get(), 10000);
    // WAIT_ABANDONED still grants ownership.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return className;
    // Checked under the mutex: once the shut-down has cleared the flag (under it too), no patch joins the list
    // that FreePatches is about to restore and forget.
    void* execute = nullptr;
    if (ThreadsHooked && !slotHooked() && TryRead(slot, &execute, 4, nullptr)) {
        // Executable memory for the 12-byte stub.
        void* block = ::VirtualAlloc(nullptr, sizeof(TThreadInterceptor), MEM_COMMIT, PAGE_EXECUTE_READWRITE);
        if (block) {
            const TThreadInterceptor stub =
                MakeThreadInterceptor(execute, reinterpret_cast<void*>(&HookedTThreadExecute));
            std::memcpy(block, &stub, sizeof stub);
            ::FlushInstructionCache(::GetCurrentProcess(), block, sizeof stub);
            // The block is passed as the patch's owner.
            if (PatchPtr(slot, block, block))  // a refused patch releases the block
                ::FlushInstructionCache(::GetCurrentProcess(), slot, 4);
        }
    }
    ::ReleaseMutex(mutex.Get());
    return className;
}

// ---- the hooks ---------------------------------------------------------------------------------------------

HANDLE WINAPI HookedCreateThread(SECURITY_ATTRIBUTES* sa,
                                 SIZE_T stackSize,
                                 LPTHREAD_START_ROUTINE proc,
                                 void* param,
                                 DWORD flags,
                                 DWORD* threadId) {
    // Uses the Call variable, which stays set after the undo, so a thread still inside the hook
    // calls on correctly.
    auto next = reinterpret_cast<TCreateThread>(CallCreateThread);
    // A null routine is passed on unchanged, so the system reports the error.
    if (!ThreadsHooked || !proc)
        return next(sa, stackSize, proc, param, flags, threadId);
    return StartHooked(
        __builtin_frame_address(0), proc, param, flags, threadId,
        [&](LPTHREAD_START_ROUTINE p, void* a, DWORD f, DWORD* id) { return next(sa, stackSize, p, a, f, id); });
}

HANDLE WINAPI HookedCreateRemoteThread(HANDLE process,
                                       SECURITY_ATTRIBUTES* sa,
                                       SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE proc,
                                       void* param,
                                       DWORD flags,
                                       DWORD* threadId) {
    auto next = reinterpret_cast<TCreateRemoteThread>(CallCreateRemoteThread);
    // Threads of other processes are passed on unchanged, since ThreadExceptFrame and the start
    // block exist only in this process.
    if (!ThreadsHooked || !proc || !IsOwnProcess(process))
        return next(process, sa, stackSize, proc, param, flags, threadId);
    return StartHooked(__builtin_frame_address(0), proc, param, flags, threadId,
                       [&](LPTHREAD_START_ROUTINE p, void* a, DWORD f, DWORD* id) {
                           return next(process, sa, stackSize, p, a, f, id);
                       });
}

HANDLE WINAPI HookedCreateRemoteThreadEx(HANDLE process,
                                         SECURITY_ATTRIBUTES* sa,
                                         SIZE_T stackSize,
                                         LPTHREAD_START_ROUTINE proc,
                                         void* param,
                                         DWORD flags,
                                         void* attributes,
                                         DWORD* threadId) {
    auto next = reinterpret_cast<TCreateRemoteThreadEx>(CallCreateRemoteThreadEx);
    if (!ThreadsHooked || !proc || !IsOwnProcess(process))
        return next(process, sa, stackSize, proc, param, flags, attributes, threadId);
    return StartHooked(__builtin_frame_address(0), proc, param, flags, threadId,
                       [&](LPTHREAD_START_ROUTINE p, void* a, DWORD f, DWORD* id) {
                           return next(process, sa, stackSize, p, a, f, attributes, id);
                       });
}

// Work items record no creator.
BOOL WINAPI HookedQueueUserWorkItem(LPTHREAD_START_ROUTINE proc, void* context, ULONG flags) {
    auto next = reinterpret_cast<TQueueUserWorkItem>(CallQueueUserWorkItem);
    if (!ThreadsHooked || !proc)
        return next(proc, context, flags);
    auto* info = static_cast<TThreadInfo*>(::LocalAlloc(LMEM_FIXED, sizeof(TThreadInfo)));
    if (!info)
        return next(proc, context, flags);
    *info = TThreadInfo{proc, context, nullptr, ::GetCurrentThreadId()};
    // If queuing fails, the block is freed and the error is kept.
    const BOOL ok = next(&UserWorkItemExceptFrame, info, flags);
    if (!ok) {
        const DWORD error = ::GetLastError();
        ::LocalFree(info);
        ::SetLastError(error);
    }
    return ok;
}

// ---- arming ----------------------------------------------------------------------------------------------------

void InitCreateThreadHook() {
    // Only the program's own copy arms the hooks, and only once.
    if (ThreadsHooked || HInstance != ::GetModuleHandleW(nullptr))
        return;
    // GetWindowsDirectoryW returns the length, or the size it needs when the buffer is too small,
    // so n >= MAX_PATH gives 0. Trailing backslashes are trimmed, so "C:\" becomes "C:" (2).
    const UINT n = ::GetWindowsDirectoryW(WindowsDir, MAX_PATH);
    WindowsDirLen = n < MAX_PATH ? n : 0;
    while (WindowsDirLen && WindowsDir[WindowsDirLen - 1] == L'\\')
        --WindowsDirLen;
    // The labels BeginThread_* bound the start routine; the routine calling CreateThread is found by analysis.
    const TFunctionInfo begin = ParseFunction(reinterpret_cast<void*>(&Rt_BeginThread));
    if (begin.IsValid && begin.CodeLen > 0) {
        BeginThreadCode = begin.CodeBegin;
        BeginThreadLen = static_cast<uint32_t>(begin.CodeLen);
    }
    ExecuteSlot = FindExecuteSlot(reinterpret_cast<void*>(&Rt_ThreadStart));

    HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    // kernelbase.dll is preferred where it is loaded, with kernel32.dll as the fallback.
    HMODULE system = ::GetModuleHandleA("kernelbase.dll");
    if (!system)
        system = kernel32;
    void* createThread = kernel32 ? reinterpret_cast<void*>(::GetProcAddress(kernel32, "CreateThread")) : nullptr;
    bool called = false;
    // Where allowed, the call inside the system's CreateThread is diverted. CreateRemoteThreadEx
    // is tried first, then CreateRemoteThread.
    if (!IsWin9x() && !ForceCreateThreadImports && createThread && system) {
        if (void* ex = reinterpret_cast<void*>(::GetProcAddress(system, "CreateRemoteThreadEx"))) {
            CallCreateRemoteThreadEx = CreateRemoteThreadExNext = ex;
            // The Call and Next variables are set before the patch, so the hook can call on as
            // soon as the patch is live.
            called = PatchCall2(createThread, ex, reinterpret_cast<void*>(&HookedCreateRemoteThreadEx),
                                &CreateRemoteThreadHookPos);
        }
        if (!called) {
            if (void* remote = reinterpret_cast<void*>(::GetProcAddress(system, "CreateRemoteThread"))) {
                CallCreateRemoteThread = CreateRemoteThreadNext = remote;
                called = PatchCall2(createThread, remote, reinterpret_cast<void*>(&HookedCreateRemoteThread),
                                    &CreateRemoteThreadHookPos);
            }
        }
    }
    // The fallback hooks the CreateThread import, naming the program's own import stub.
    if (!called) {
        CreateRemoteThreadHookPos = nullptr;
        if (PatchAPI("kernel32.dll", "CreateThread", reinterpret_cast<void*>(&ZunCreateThreadStub), false,
                     reinterpret_cast<void*>(&HookedCreateThread), NextCreateThread))
            CallCreateThread = NextCreateThread;
    }
    if (PatchAPI("kernel32.dll", "QueueUserWorkItem", nullptr, false, reinterpret_cast<void*>(&HookedQueueUserWorkItem),
                 NextQueueUserWorkItem))
        CallQueueUserWorkItem = NextQueueUserWorkItem;
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    // Set last, after the flush, so no hook acts before the routines it calls on are stored.
    ThreadsHooked = true;
}

void CloseCreateThreadHook() {
    // Cleared first, so any hook entered from here on passes straight through.
    ThreadsHooked = false;
    UnpatchAPI(reinterpret_cast<void*>(&ZunCreateThreadStub), NextCreateThread,
               reinterpret_cast<void*>(&HookedCreateThread), false);
    UnpatchAPI(nullptr, NextQueueUserWorkItem, reinterpret_cast<void*>(&HookedQueueUserWorkItem), false);
    CreateRemoteThreadHookPos = nullptr;
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}
