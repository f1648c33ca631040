/*
 * Routes each Ze call to the system's export when GetModuleHandleA and GetProcAddress find it in
 * an already loaded module, else to a ZunKernelFallback routine that builds the same result from
 * older calls or from ntdll's native calls. The TBoundProc objects at namespace scope hold the
 * lookups. Each one caches its first result, including a miss, so later calls cost one atomic
 * load. Fallbacks that open a kernel object hand it at once to Runtime::UniqueKernelHandle, so it
 * is closed on every return path.
 */
#include "zunExcept/support/zunKernelCalls.h"

// after windows.h
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>

#include "Runtime/Handle.h"

namespace {

// An export looked up on first use. Constant-initialised, so usable before any start-up code; concurrent first calls
// look it up twice, which is harmless.
template <typename F>
class TBoundProc {
  public:
    // Keeps only the two pointers, so the names must outlive the object; every binding here passes
    // string literals.
    constexpr TBoundProc(const char* module, const char* name) : FModule(module), FName(name) {}
    // The first call looks the export up. A miss is stored as the Missing sentinel, so a module
    // loaded later is never looked up again. The return is null for a missing export and the typed
    // pointer otherwise.
    F Get() {
        void* proc = FProc.load(std::memory_order_acquire);
        if (!proc) {
            HMODULE m = ::GetModuleHandleA(FModule);
            proc = m ? reinterpret_cast<void*>(::GetProcAddress(m, FName)) : nullptr;
            FProc.store(proc ? proc : Missing(), std::memory_order_release);
        }
        return proc == Missing() ? nullptr : reinterpret_cast<F>(proc);
    }

  private:
    // Sentinel for "looked up, not found", kept apart from null, which means "not looked up yet".
    static void* Missing() { return reinterpret_cast<void*>(1); }
    std::atomic<void*> FProc{nullptr};
    const char* FModule;
    const char* FName;
};

// Client id for the native thread open: the process stays null and the thread field carries the
// thread id.
struct TClientId {
    HANDLE process;
    HANDLE thread;
};
// Object attributes for the native open. length must hold sizeof of the structure, and attributes
// carries the inherit flag only.
struct TObjectAttributes {
    ULONG length;
    HANDLE root;
    void* name;
    ULONG attributes;
    void* sd;
    void* qos;
};
// Filled by information class 0 of the native process query. ProcessId reads processId, and
// ZeParentProcessId reads parentProcessId.
struct TProcessBasicInformation {
    LONG exitStatus;
    void* peb;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentProcessId;
};

using TOpenThread = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using TNtOpenThread = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, TObjectAttributes*, TClientId*);
using TGetProcessId = DWORD(WINAPI*)(HANDLE);
using TNtQueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using TGetModuleHandleExW = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
using TTryEnterCriticalSection = BOOL(WINAPI*)(CRITICAL_SECTION*);
using TGetFileSizeEx = BOOL(WINAPI*)(HANDLE, LARGE_INTEGER*);
using TIsDebuggerPresent = BOOL(WINAPI*)();
using TGetHandleInformation = BOOL(WINAPI*)(HANDLE, DWORD*);
using TCreateToolhelp32Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
using TProcess32A = BOOL(WINAPI*)(HANDLE, tagPROCESSENTRY32*);  // the ANSI entry: the 9x line has no other

TBoundProc<TNtOpenThread> NtOpenThreadProc("ntdll.dll", "NtOpenThread");
TBoundProc<TNtQueryInformationProcess> NtQueryInformationProcessProc("ntdll.dll", "NtQueryInformationProcess");
TBoundProc<TOpenThread> OpenThreadProc("kernel32.dll", "OpenThread");
TBoundProc<TGetProcessId> GetProcessIdProc("kernel32.dll", "GetProcessId");
TBoundProc<TGetModuleHandleExW> GetModuleHandleExWProc("kernel32.dll", "GetModuleHandleExW");
TBoundProc<TTryEnterCriticalSection> TryEnterCriticalSectionProc("kernel32.dll", "TryEnterCriticalSection");
TBoundProc<TGetFileSizeEx> GetFileSizeExProc("kernel32.dll", "GetFileSizeEx");
TBoundProc<TIsDebuggerPresent> IsDebuggerPresentProc("kernel32.dll", "IsDebuggerPresent");
TBoundProc<TGetHandleInformation> GetHandleInformationProc("kernel32.dll", "GetHandleInformation");
TBoundProc<TCreateToolhelp32Snapshot> CreateToolhelp32SnapshotProc("kernel32.dll", "CreateToolhelp32Snapshot");
// Process32First and Process32Next share one pointer type, because both take the snapshot and an
// entry.
TBoundProc<TProcess32A> Process32FirstProc("kernel32.dll", "Process32First");
TBoundProc<TProcess32A> Process32NextProc("kernel32.dll", "Process32Next");

// Bounds the walk over a snapshot that never ends.
constexpr int CMaxSnapshotProcesses = 65536;

}  // namespace

namespace ZunKernelFallback {

// Null when ntdll has no NtOpenThread or the call returns a negative status; h stays null unless
// the call succeeds.
HANDLE WINAPI OpenThread(DWORD access, BOOL inherit, DWORD threadId) {
    auto ntOpen = NtOpenThreadProc.Get();
    if (!ntOpen)
        return nullptr;
    constexpr ULONG CObjInherit = 2;
    TObjectAttributes oa{sizeof(TObjectAttributes), nullptr, nullptr, inherit ? CObjInherit : 0, nullptr, nullptr};
    // The thread id is widened through uintptr_t into the handle-sized field the client id
    // expects.
    TClientId cid{nullptr, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId))};
    HANDLE h = nullptr;
    return ntOpen(&h, access, &oa, &cid) >= 0 ? h : nullptr;
}

// Returns 0 when the query is missing or fails; info is zeroed, so no stale field is ever read.
DWORD ProcessId(HANDLE process) {
    auto query = NtQueryInformationProcessProc.Get();
    TProcessBasicInformation info{};
    if (!query || query(process, 0, &info, sizeof info, nullptr) < 0)
        return 0;
    return static_cast<DWORD>(info.processId);
}

// Finds this process's own entry in a process snapshot and returns its parent id. The result is 0
// when any of the three exports is missing, the snapshot fails, or the walk ends without a match.
DWORD ParentProcessId() {
    auto snapshot = CreateToolhelp32SnapshotProc.Get();
    auto first = Process32FirstProc.Get();
    auto next = Process32NextProc.Get();
    if (!snapshot || !first || !next)
        return 0;
    HANDLE snap = snapshot(TH32CS_SNAPPROCESS, 0);
    // Both null and INVALID_HANDLE_VALUE are treated as a failed snapshot.
    if (!snap || snap == INVALID_HANDLE_VALUE)
        return 0;
    Runtime::UniqueKernelHandle owner(snap);
    const DWORD self = ::GetCurrentProcessId();
    tagPROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    BOOL ok = first(snap, &entry);
    for (int i = 0; ok && i < CMaxSnapshotProcesses; ++i) {
        if (entry.th32ProcessID == self)
            return entry.th32ParentProcessID;
        // The size field is set again before each Process32Next call, so every call sees the
        // structure's size.
        entry.dwSize = sizeof entry;
        ok = next(snap, &entry);
    }
    return 0;
}

// Free or reserved memory gives null. For committed memory, the allocation base is returned only
// if GetModuleFileNameA accepts it as a loaded module, so heap and stack addresses also give null.
HMODULE ModuleOfAddress(const void* address) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (!::VirtualQuery(address, &mbi, sizeof mbi) || !mbi.AllocationBase || mbi.State != MEM_COMMIT)
        return nullptr;
    // The ANSI call: the 9x line has no wide one. It knows only the bases of loaded images.
    char name[MAX_PATH];
    HMODULE base = static_cast<HMODULE>(mbi.AllocationBase);
    return ::GetModuleFileNameA(base, name, MAX_PATH) ? base : nullptr;
}

// INVALID_FILE_SIZE is also a valid low part for large files, so only a changed last error marks
// failure; that is why the error is cleared first.
bool FileSize(HANDLE file, LARGE_INTEGER& size) {
    DWORD high = 0;
    ::SetLastError(NO_ERROR);
    const DWORD low = ::GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR)
        return false;
    size.LowPart = low;
    size.HighPart = static_cast<LONG>(high);
    return true;
}

// A null handle, or one DuplicateHandle refuses, counts as closed. The duplicate only proves the
// handle is valid, and owner closes it at once.
bool HandleOpen(HANDLE handle) {
    HANDLE dup = nullptr;
    if (!handle ||
        !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    Runtime::UniqueKernelHandle owner(dup);
    return true;
}

}  // namespace ZunKernelFallback

HANDLE WINAPI ZeOpenThreadCall(DWORD access, BOOL inherit, DWORD threadId) {
    if (auto open = OpenThreadProc.Get())
        return open(access, inherit, threadId);
    return ZunKernelFallback::OpenThread(access, inherit, threadId);
}

HANDLE ZeOpenThread(DWORD threadId, DWORD access) {
    return ZeOpenThreadCall(access, FALSE, threadId);
}

DWORD ZeGetProcessId(HANDLE process) {
    if (auto get = GetProcessIdProc.Get())
        return get(process);
    return ZunKernelFallback::ProcessId(process);
}

DWORD ZeParentProcessId() {
    auto query = NtQueryInformationProcessProc.Get();
    TProcessBasicInformation info{};
    if (query && query(::GetCurrentProcess(), 0, &info, sizeof info, nullptr) >= 0)
        return static_cast<DWORD>(info.parentProcessId);
    return ZunKernelFallback::ParentProcessId();
}

// The call's result is not checked; m stays null when it fails. The FROM_ADDRESS flag makes the
// call read the "name" argument as an address, hence the cast. With UNCHANGED_REFCOUNT, the caller
// must not free the module.
HMODULE ZeModuleOfAddress(const void* address) {
    if (auto get = GetModuleHandleExWProc.Get()) {
        HMODULE m = nullptr;
        get(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &m);
        return m;
    }
    return ZunKernelFallback::ModuleOfAddress(address);
}

// Without the export, this call blocks until the section is free and always reports success.
bool ZeTryEnterCriticalSection(CRITICAL_SECTION& section) {
    if (auto tryEnter = TryEnterCriticalSectionProc.Get())
        return tryEnter(&section) != FALSE;
    ::EnterCriticalSection(&section);
    return true;
}

bool ZeGetFileSizeEx(HANDLE file, LARGE_INTEGER& size) {
    if (auto get = GetFileSizeExProc.Get())
        return get(file, &size) != FALSE;
    return ZunKernelFallback::FileSize(file, size);
}

bool ZeIsDebuggerPresent() {
    auto present = IsDebuggerPresentProc.Get();
    return present && present();
}

// GetHandleInformation succeeds only for a handle that is open in this process; flags is read and
// discarded.
bool ZeIsHandleOpen(HANDLE handle) {
    if (auto info = GetHandleInformationProc.Get()) {
        DWORD flags = 0;
        return info(handle, &flags) != FALSE;
    }
    return ZunKernelFallback::HandleOpen(handle);
}
