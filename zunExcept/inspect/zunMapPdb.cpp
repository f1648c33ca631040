/*
 * Reads a program database through dbghelp routines bound at run time. ReadPdb checks that the
 * file exists and waits on a named mutex shared across processes. It then loads the library once
 * and works out FCorrectBase. Read initialises the library, loads the module at CPdbLoadBase, and
 * enumerates lines (one segment per run of a source file) before symbols. Unload and Cleanup undo
 * those steps. Each of the three runs inside CallGuarded, and TPdbReading records how far Read
 * got, so ReadPdb undoes just the steps that were taken even when a fault cut Read short.
 */
#include "zunExcept/inspect/zunMapPdb.h"

#include <dbghelp.h>

#include <cstring>
#include <cwchar>

#include "Runtime/Handle.h"
#include "zunExcept/inspect/zunMapSourceFiles.h"

// The default wait is ten seconds.
DWORD DbgHelpMutexWaitMs = 10000;

namespace {

// ---- the library ----

using TSymInitializeW = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
using TSymCleanup = BOOL(WINAPI*)(HANDLE);
using TSymLoadModuleExW = DWORD64(WINAPI*)(HANDLE, HANDLE, PCWSTR, PCWSTR, DWORD64, DWORD, PMODLOAD_DATA, DWORD);
using TSymUnloadModule64 = BOOL(WINAPI*)(HANDLE, DWORD64);
using TSymGetModuleInfoW64 = BOOL(WINAPI*)(HANDLE, DWORD64, void*);
using TSymEnumSymbolsW = BOOL(WINAPI*)(HANDLE, ULONG64, PCWSTR, PSYM_ENUMERATESYMBOLS_CALLBACKW, PVOID);
using TSymEnumLinesW = BOOL(WINAPI*)(HANDLE, ULONG64, PCWSTR, PCSTR, PSYM_ENUMLINES_CALLBACKW, PVOID);

// The tried flag makes LoadDbgHelp load only once, even after a failure, until UnloadDbgHelp
// resets it.
struct TDbgHelp {
    bool tried = false;
    HMODULE module = nullptr;
    TSymInitializeW SymInitializeW = nullptr;
    TSymCleanup SymCleanup = nullptr;
    TSymLoadModuleExW SymLoadModuleExW = nullptr;
    TSymUnloadModule64 SymUnloadModule64 = nullptr;
    TSymGetModuleInfoW64 SymGetModuleInfoW64 = nullptr;
    TSymEnumSymbolsW SymEnumSymbolsW = nullptr;
    TSymEnumLinesW SymEnumLinesW = nullptr;
};
TDbgHelp g_dbgHelp;  // touched only under the mutex

// The cast through void* turns the FARPROC into the exact pointer type; false when the export is
// absent.
template <typename T>
bool Bind(HMODULE module, const char* name, T& fn) {
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return fn != nullptr;
}

// GetVersion sets its high bit on the 9x line, and the callers then use the ANSI calls.
bool Win9x() {
    return (::GetVersion() & 0x80000000u) != 0;
}

// Loaded once, by full path from the program's folder; all seven routines or none.
bool LoadDbgHelp() {
    // A path of MAX_PATH characters or more counts as truncated and fails. The library name
    // replaces whatever follows the program path's last backslash, so the copy beside the program
    // is the one loaded.
    TDbgHelp& d = g_dbgHelp;
    if (d.tried)
        return d.module != nullptr;
    d.tried = true;
    wchar_t path[MAX_PATH + 16];
    DWORD n = 0;
    if (Win9x()) {
        char pathA[MAX_PATH + 16];
        n = ::GetModuleFileNameA(nullptr, pathA, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return false;
        char* slash = std::strrchr(pathA, '\\');
        if (!slash)
            return false;
        std::strcpy(slash + 1, "dbghelp.dll");
        d.module = ::LoadLibraryA(pathA);
    } else {
        n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return false;
        wchar_t* slash = std::wcsrchr(path, L'\\');
        if (!slash)
            return false;
        std::wcscpy(slash + 1, L"dbghelp.dll");
        d.module = ::LoadLibraryW(path);
    }
    if (!d.module)
        return false;
    // When an export is missing, the library is freed and every pointer cleared, but tried stays
    // set so that later readings fail at once.
    if (Bind(d.module, "SymInitializeW", d.SymInitializeW) && Bind(d.module, "SymCleanup", d.SymCleanup) &&
        Bind(d.module, "SymLoadModuleExW", d.SymLoadModuleExW) &&
        Bind(d.module, "SymUnloadModule64", d.SymUnloadModule64) &&
        Bind(d.module, "SymGetModuleInfoW64", d.SymGetModuleInfoW64) &&
        Bind(d.module, "SymEnumSymbolsW", d.SymEnumSymbolsW) && Bind(d.module, "SymEnumLinesW", d.SymEnumLinesW))
        return true;
    ::FreeLibrary(d.module);
    d = TDbgHelp{};
    d.tried = true;
    return false;
}

// ---- the mutex, open to the current user and SYSTEM only ----

struct TMutexSecurity {
    // The attributes, descriptor, list and both SIDs are members so that the pointers between them
    // stay valid while CreateMutexA reads them; the object must outlive that call.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    SECURITY_DESCRIPTOR sd;
    alignas(4) BYTE acl[256];
    alignas(4) BYTE userSid[SECURITY_MAX_SID_SIZE];
    alignas(4) BYTE systemSid[SECURITY_MAX_SID_SIZE];

    // Null when the list cannot be built (the 9x line): then the token's default list applies.
    SECURITY_ATTRIBUTES* Get() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            return nullptr;
        Runtime::UniqueKernelHandle owner(token);
        alignas(8) BYTE info[512];
        DWORD need = 0;
        if (!::GetTokenInformation(token, TokenUser, info, sizeof info, &need))
            return nullptr;
        PSID user = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
        // The SYSTEM SID is built by hand: NT authority with one sub-authority, set to
        // SECURITY_LOCAL_SYSTEM_RID.
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (!::IsValidSid(user) || !::CopySid(sizeof userSid, userSid, user) || !::InitializeSid(systemSid, &nt, 1))
            return nullptr;
        *::GetSidSubAuthority(systemSid, 0) = SECURITY_LOCAL_SYSTEM_RID;
        auto* list = reinterpret_cast<ACL*>(acl);
        // Grants full mutex access to SYSTEM and the current user only. Any failed step returns
        // null, and the default list applies instead.
        if (!::InitializeAcl(list, sizeof acl, ACL_REVISION) ||
            !::AddAccessAllowedAce(list, ACL_REVISION, MUTEX_ALL_ACCESS, systemSid) ||
            !::AddAccessAllowedAce(list, ACL_REVISION, MUTEX_ALL_ACCESS, userSid) ||
            !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&sd, TRUE, list, FALSE))
            return nullptr;
        sa.lpSecurityDescriptor = &sd;
        return &sa;
    }
};

// ---- the boundary around the library's calls: a hand-built SEH frame, so that a fault inside the library
// returns here instead of reaching the exception handling ----

struct TGuardFrame {
    // The registration comes first, so the frame pointer the system hands to the handler can be
    // cast back to reach jumpBuffer.
    EXCEPTION_REGISTRATION_RECORD registration;
    void* jumpBuffer[5];
};

// On 32-bit Windows, fs:0 holds the head of the thread's SEH registration chain.
EXCEPTION_REGISTRATION_RECORD* ReadFrameChain() {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void WriteFrameChain(EXCEPTION_REGISTRATION_RECORD* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Unwind passes, DBG_PRINTEXCEPTION_C and 0x4001000A go on to outer handlers. Any other exception
// removes the registrations above this frame through RtlUnwind, then jumps back into CallGuarded's
// setjmp with 1.
extern "C" EXCEPTION_DISPOSITION zunPdbGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    if (record->ExceptionCode == 0x406D1388)  // thread naming
        return ExceptionContinueExecution;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C || record->ExceptionCode == 0x4001000A)
        return ExceptionContinueSearch;
    ::RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(static_cast<TGuardFrame*>(frame)->jumpBuffer, 1);
}

// fn(arg) under the boundary; false when a fault or a raised exception ended it.
__attribute__((noinline)) bool CallGuarded(void (*fn)(void*), void* arg) {
    // The frame is pushed as the chain head, so it is the first handler tried for anything raised
    // in fn. On both paths the old head is written back before frame leaves scope.
    TGuardFrame frame;
    frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&zunPdbGuardHandler);
    frame.registration.Next = ReadFrameChain();
    WriteFrameChain(&frame.registration);
    bool ok;
    if (__builtin_setjmp(frame.jumpBuffer) == 0) {
        fn(arg);
        ok = true;
    } else {
        ok = false;
    }
    WriteFrameChain(frame.registration.Next);
    return ok;
}

// ---- the reading ----

struct TPdbReading {
    TMapFileItems& map;
    const std::wstring& pdbFileName;
    HANDLE process = ::GetCurrentProcess();
    UINT oldErrorMode = 0;
    // errorModeSet, initialized and loadedBase record which steps Read has done, so ReadPdb can
    // undo each one even after a fault ended Read midway.
    bool errorModeSet = false;
    bool initialized = false;
    DWORD64 loadedBase = 0;
    bool ok = false;
    bool callbackFailed = false;
    size_t segments = 0;
    TSymbolBudget budget = {};

    // Drops CPdbLoadBase, drops the code section's offset and adds the code base. Example:
    // 0x80001010 with FCorrectBase 0x1000 and FBaseOfCode 0x401000 gives 0x401010.
    uint32_t Address(DWORD64 address) const {
        return static_cast<uint32_t>(address - CPdbLoadBase) - map.FCorrectBase + map.FBaseOfCode;
    }
};

// The relative address of the first code section in the module file's headers on disk; 4096 when unknown.
uint32_t CodeSectionOnDisk(const std::wstring& fileName) {
    // Reads e_lfanew at 0x3C and checks the PE signature there. BaseOfCode lies 20 bytes into the
    // optional header, which starts 24 bytes after lfanew. A missing file, a bad signature or a
    // zero value gives 4096.
    TMappedSymbolFile file(fileName, true);
    const TByteArea image(file.Data(), file.Size());
    uint16_t magic = 0;
    uint32_t lfanew = 0, signature = 0, baseOfCode = 0;
    if (!image.U16(0, magic) || magic != IMAGE_DOS_SIGNATURE || !image.U32(0x3C, lfanew) ||
        !image.U32(lfanew, signature) || signature != IMAGE_NT_SIGNATURE ||
        !image.U32(size_t{lfanew} + 24 + 20, baseOfCode) || baseOfCode == 0)
        return 4096;
    return baseOfCode;
}

// A new segment of length 1, named by the file without its path, starts at the first line. Another
// starts whenever the file changes (case-insensitive) or the address or line number goes
// backwards. FLastLineInfo keeps the previous line for this test. The budget is charged before
// anything is written. An exception sets callbackFailed and returns FALSE, so the exception does
// not cross the library's frames.
BOOL CALLBACK EnumLine(PSRCCODEINFOW info, PVOID context) {
    auto& r = *static_cast<TPdbReading*>(context);
    try {
        TSrcCodeInfo& last = r.map.FLastLineInfo;
        const size_t nameLength = wcsnlen(info->FileName, MAX_PATH);
        const bool changed = r.segments == 0 || info->Address < last.Address || info->LineNumber < last.LineNumber ||
                             _wcsnicmp(info->FileName, last.FileName, MAX_PATH + 1) != 0;
        if (!r.budget.Take(TSymbolBudget::LineBytes() + (changed ? TSymbolBudget::SegmentBytes(nameLength) : 0)))
            return FALSE;
        last.SizeOfStruct = sizeof last;
        last.Key = info->Key;
        last.ModBase = info->ModBase;
        std::wmemcpy(last.FileName, info->FileName, nameLength);
        last.FileName[nameLength] = 0;
        last.Obj[0] = 0;
        last.LineNumber = info->LineNumber;
        last.Address = info->Address;
        const uint32_t address = r.Address(info->Address);
        if (changed) {
            r.map.Segment_NewItem(true, false, address, 1,
                                  FileNameWithoutPath(std::wstring(info->FileName, nameLength)), false, false);
            ++r.segments;
        }
        r.map.Line_NewItem(static_cast<int32_t>(info->LineNumber), reinterpret_cast<void*>(uintptr_t{address}), false);
        return TRUE;
    } catch (...) {
        r.callbackFailed = true;
        return FALSE;
    }
}

// Names are cut to NameLen and CMaxSymbolNameLength. Addresses stay relative to the code base,
// because FBaseOfCode is not added.
BOOL CALLBACK EnumSymbol(PSYMBOL_INFOW info, ULONG, PVOID context) {
    auto& r = *static_cast<TPdbReading*>(context);
    try {
        if (info->Tag == 5 || info->Tag == 10) {  // function, public symbol
            const size_t length =
                wcsnlen(info->Name, info->NameLen < CMaxSymbolNameLength ? info->NameLen : CMaxSymbolNameLength);
            if (!r.budget.TakePublic(length))
                return FALSE;
            r.map.Public_NewItem(true, std::wstring(info->Name, length),
                                 static_cast<uint32_t>(info->Address - CPdbLoadBase) - r.map.FCorrectBase, false);
        }
        return TRUE;
    } catch (...) {
        r.callbackFailed = true;
        return FALSE;
    }
}

// The error mode is raised only around SymInitializeW so the system shows no critical-error box;
// errorModeSet lets ReadPdb restore it if a fault came in between. The module must land exactly at
// CPdbLoadBase, because every address subtracts that constant. The first DWORD of moduleInfo is
// its size field. At least one line segment is required, and segments are sorted, optimised and
// stretched before symbols are read. ok is set only at the end.
void Read(void* arg) {
    auto& r = *static_cast<TPdbReading*>(arg);
    const TDbgHelp& d = g_dbgHelp;
    r.oldErrorMode = ::SetErrorMode(SEM_FAILCRITICALERRORS);
    r.errorModeSet = true;
    r.initialized = d.SymInitializeW(r.process, nullptr, FALSE) != FALSE;
    ::SetErrorMode(r.oldErrorMode);
    r.errorModeSet = false;
    if (!r.initialized)
        return;
    r.loadedBase = d.SymLoadModuleExW(r.process, nullptr, r.pdbFileName.c_str(), nullptr, CPdbLoadBase, 0, nullptr, 0);
    if (r.loadedBase != CPdbLoadBase)
        return;
    alignas(8) BYTE moduleInfo[3248] = {};
    *reinterpret_cast<DWORD*>(moduleInfo) = sizeof moduleInfo;
    if (!d.SymGetModuleInfoW64(r.process, r.loadedBase, moduleInfo))
        return;
    if (!d.SymEnumLinesW(r.process, r.loadedBase, nullptr, nullptr, EnumLine, &r) || r.callbackFailed ||
        r.segments == 0)
        return;
    r.map.SortSegments();
    r.map.OptimizeSegments(false);
    r.map.StretchLastCodeSegment();
    if (!d.SymEnumSymbolsW(r.process, r.loadedBase, nullptr, EnumSymbol, &r) || r.callbackFailed)
        return;
    r.map.SortPublics();
    r.ok = true;
}

void Unload(void* arg) {
    auto& r = *static_cast<TPdbReading*>(arg);
    // The field is cleared before the call, so the record shows the step as done even if the call
    // faults.
    const DWORD64 base = r.loadedBase;
    r.loadedBase = 0;
    g_dbgHelp.SymUnloadModule64(r.process, base);
}

void Cleanup(void* arg) {
    auto& r = *static_cast<TPdbReading*>(arg);
    r.initialized = false;
    g_dbgHelp.SymCleanup(r.process);
}

}  // namespace

bool ReadPdb(TMapFileItems& map, const std::wstring& pdbFileName) {
    try {
        // Most modules have none: no mutex, no library for them.
        FILETIME time;
        if (pdbFileName.empty() || !SymbolFileTime(pdbFileName, time))
            return false;
        TMutexSecurity security;
        // A mutex that already exists is opened, and its access list stays as it was.
        Runtime::UniqueKernelHandle mutex(::CreateMutexA(security.Get(), FALSE, "zunExceptDbgHelp"));
        if (!mutex)
            return false;
        const DWORD wait = ::WaitForSingleObject(mutex.Get(), DbgHelpMutexWaitMs);
        // WAIT_ABANDONED still grants ownership: an earlier owner ended without releasing it.
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
            return false;
        // Released on every path: closing the handle alone would leave the mutex owned until the thread ends.
        struct TRelease {
            // Declared after mutex, so this destructor runs before the handle closes.
            HANDLE mutex;
            ~TRelease() { ::ReleaseMutex(mutex); }
        } release{mutex.Get()};
        bool ok = false;
        if (LoadDbgHelp()) {
            // When unset, FCorrectBase is the code base's distance from the module base, e.g.
            // 0x401000 − 0x400000 = 0x1000. Otherwise it comes from the file's headers on disk.
            if (map.FCorrectBase == 0)
                map.FCorrectBase = map.FHInstance != 0 && map.FBaseOfCode > map.FHInstance
                                       ? map.FBaseOfCode - map.FHInstance
                                       : CodeSectionOnDisk(map.FModuleFileName);
            TPdbReading r{map, pdbFileName};
            // Unload and Cleanup run only if Read reached their steps. The result needs Read to
            // finish without a fault and to reach its end.
            const bool finished = CallGuarded(Read, &r);
            if (r.errorModeSet)
                ::SetErrorMode(r.oldErrorMode);
            if (r.loadedBase != 0)
                CallGuarded(Unload, &r);
            if (r.initialized)
                CallGuarded(Cleanup, &r);
            ok = finished && r.ok;
        }
        return ok;
    } catch (...) {
        return false;
    }
}

void UnloadDbgHelp() {
    if (g_dbgHelp.module)
        ::FreeLibrary(g_dbgHelp.module);
    // Also clears tried, so the next LoadDbgHelp loads the library again.
    g_dbgHelp = TDbgHelp{};
}
