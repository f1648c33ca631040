/*
 * Helpers for reports and hooks: module and path names, special folders, version text, the module
 * and thread lists, import-table patching, a security descriptor for named objects, message boxes,
 * the clipboard, timing and %variable% expansion. Many paths branch on IsWin9x, taking ANSI calls
 * or the tool-help thread walk there and wide calls or NtQuerySystemInformation elsewhere.
 * Optional system functions are bound through GetProcAddress, so a missing one yields an empty
 * result instead of a load failure. ExpandVars builds its variable list from the other helpers and
 * computes costly values only when the text names them.
 */
#include "zunExcept/core/zunExceptTools.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "Runtime/Exceptions.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

// Keeps the trailing separator: "C:\app\x.exe" gives "C:\app\"; a bare name gives the empty
// string.
std::wstring DirOf(const std::wstring& file) {
    const size_t p = file.find_last_of(L"\\/");
    return p == std::wstring::npos ? std::wstring() : file.substr(0, p + 1);
}

// Also splits at a colon, so a drive-relative "C:x.exe" gives "x.exe".
std::wstring NameOf(const std::wstring& file) {
    const size_t p = file.find_last_of(L"\\/:");
    return p == std::wstring::npos ? file : file.substr(p + 1);
}

// Only A to Z are folded, so ExpandVarList matches other characters exactly.
wchar_t LowerAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
}

}  // namespace

// ---- files, modules, the system -------------------------------------------------------------------

bool IsWin9x() {
    // The top bit of GetVersion's result is set only on the 9x line.
    return (::GetVersion() & 0x80000000u) != 0;
}

// One counter per TAnsiPath value, raised atomically by NoteAnsiPath.
volatile LONG AnsiPathCount[apCount] = {};

void NoteAnsiPath(TAnsiPath path) {
    ::InterlockedIncrement(&AnsiPathCount[path]);
}

// A null module names the program's own file; a failed call returns 0 characters and so the empty
// string.
std::wstring ModuleName(HMODULE module) {
    if (IsWin9x()) {
        char buf[MAX_PATH + 1] = {};
        const DWORD n = ::GetModuleFileNameA(module, buf, MAX_PATH);
        return AnsiToWide(std::string(buf, n > MAX_PATH ? MAX_PATH : n));
    }
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = ::GetModuleFileNameW(module, buf, MAX_PATH);
    return std::wstring(buf, n > MAX_PATH ? MAX_PATH : n);
}

// Cuts at the last dot anywhere in the text, so "a.b\c" would lose ".b\c"; TempPathFor applies
// NameOf first.
std::wstring KillExt(const std::wstring& text) {
    const size_t p = text.rfind(L'.');
    return p == std::wstring::npos ? text : text.substr(0, p);
}

std::wstring CompName() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 2] = {};
    // In: the buffer's capacity including the NUL; out: the characters written.
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(buf, &n) ? std::wstring(buf, n) : std::wstring();
}

// Example: "C:\Temp" and "D:\x\game.exe" give "C:\Temp\game.zunExcept\"; an empty system folder
// gives the empty string.
std::wstring TempPathFor(const std::wstring& systemTemp, const std::wstring& exeFile) {
    if (systemTemp.empty())
        return {};
    std::wstring path = systemTemp;
    if (path.back() != L'\\')
        path += L'\\';
    return path + KillExt(NameOf(exeFile)) + L".zunExcept\\";
}

// Short paths and paths with neither a leading backslash nor a drive colon are joined to the
// program's folder; a single leading backslash takes the program's drive. Example: "..\log\" with
// "C:\a\b\p.exe" becomes "C:\a\b\..\log\", then "C:\a\log\".
std::wstring RelativeToAbsoluteIn(const std::wstring& path, const std::wstring& exeFile) {
    std::wstring result = path;
    if (path.size() < 3 || (path[0] != L'\\' && path[1] != L':'))
        result = DirOf(exeFile) + path;
    else if (path[0] == L'\\' && path[1] != L'\\')
        result = exeFile.substr(0, 2) + path;
    size_t p;
    // Erasing the two characters "\." leaves the backslash that followed, so "a\.\b" becomes
    // "a\b".
    while ((p = result.find(L"\\.\\")) != std::wstring::npos)
        result.erase(p, 2);
    // Leftmost first, so that "a\\b\\..\\..\\" never treats ".." as a folder name.
    while ((p = result.find(L"\\..\\")) != std::wstring::npos) {
        const size_t prev = p == 0 ? std::wstring::npos : result.rfind(L'\\', p - 1);
        // A ".." with no folder before it is dropped along with its leading backslash, keeping the
        // one after it.
        if (prev == std::wstring::npos) {
            result.erase(p, 3);
        } else {
            result.erase(prev, p + 3 - prev);
        }
    }
    return result;
}

std::wstring RelativeToAbsolute(const std::wstring& path) {
    return RelativeToAbsoluteIn(path, ModuleName(nullptr));
}

HMODULE LoadSystemLibrary(const char* fileName) {
    char dir[MAX_PATH];
    // The space kept back leaves room for the backslash and a short file name; a return value that
    // large means the folder did not fit.
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH - 16);
    if (!n || n >= MAX_PATH - 16)
        return nullptr;
    // A full path, so the loader takes the file from the system folder and not from its search
    // order.
    return ::LoadLibraryA((std::string(dir, n) + "\\" + fileName).c_str());
}

namespace {

// The shell's folder calls, bound on first use from the system folder: importing shell32 and ole32 would load
// both, with their own dependencies, at every start of the program, and only reports need a folder.
struct TShellFolderApi {
    using TLocation = HRESULT(WINAPI*)(HWND, int, LPITEMIDLIST*);
    using TPathW = BOOL(WINAPI*)(LPCITEMIDLIST, LPWSTR);
    using TPathA = BOOL(WINAPI*)(LPCITEMIDLIST, LPSTR);
    using TFree = void(WINAPI*)(void*);
    TLocation location = nullptr;
    TPathW pathW = nullptr;
    TPathA pathA = nullptr;
    TFree free = nullptr;

    // The libraries stay loaded even when a lookup fails; clearing location then lets
    // GetSpecialFolderW test one pointer for all four.
    TShellFolderApi() {
        HMODULE shell = LoadSystemLibrary("shell32.dll");
        HMODULE ole = LoadSystemLibrary("ole32.dll");
        if (!shell || !ole)
            return;
        location = reinterpret_cast<TLocation>(::GetProcAddress(shell, "SHGetSpecialFolderLocation"));
        pathW = reinterpret_cast<TPathW>(::GetProcAddress(shell, "SHGetPathFromIDListW"));
        pathA = reinterpret_cast<TPathA>(::GetProcAddress(shell, "SHGetPathFromIDListA"));
        free = reinterpret_cast<TFree>(::GetProcAddress(ole, "CoTaskMemFree"));
        if (!pathW || !pathA || !free)
            location = nullptr;
    }
};

const TShellFolderApi& ShellFolderApi() {
    // A function-local static, built once on first use; C++11 makes that construction thread-safe.
    static const TShellFolderApi api;  // the libraries stay loaded for the process
    return api;
}

}  // namespace

std::wstring GetSpecialFolderW(int folder, bool wantBackslash) {
    std::wstring result;
    LPITEMIDLIST pidl = nullptr;
    const TShellFolderApi& shell = ShellFolderApi();
    // folder is a CSIDL value; the item list is freed through CoTaskMemFree below.
    if (shell.location && SUCCEEDED(shell.location(nullptr, folder, &pidl)) && pidl) {
        wchar_t buf[MAX_PATH + 1] = {};
        // The ANSI call serves 9x and also any case where the wide call fails.
        if (!IsWin9x() && shell.pathW(pidl, buf)) {
            result = buf;
        } else {
            char abuf[MAX_PATH + 1] = {};
            if (shell.pathA(pidl, abuf))
                result = AnsiToWide(abuf);
        }
        shell.free(pidl);
    }
    // With no shell result the program's folder is used, which always ends in a backslash before
    // the adjustment below.
    if (result.empty())
        result = DirOf(ModuleName(nullptr));
    if (!result.empty()) {
        const bool has = result.back() == L'\\';
        if (wantBackslash && !has)
            result += L'\\';
        if (!wantBackslash && has)
            result.pop_back();
    }
    return result;
}

std::wstring FileVersionText(HMODULE module) {
    // Resource type 16 is RT_VERSION.
    HRSRC res = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
    HGLOBAL h = res ? ::LoadResource(module, res) : nullptr;
    const BYTE* data = h ? static_cast<const BYTE*>(::LockResource(h)) : nullptr;
    const DWORD size = res ? ::SizeofResource(module, res) : 0;
    if (!data)
        return {};
    for (DWORD i = 0; i + sizeof(VS_FIXEDFILEINFO) <= size; i += 4) {
        VS_FIXEDFILEINFO fi;
        std::memcpy(&fi, data + i, sizeof fi);
        if (fi.dwSignature != 0xFEEF04BDu)
            continue;
        return IntToStr32W(HIWORD(fi.dwFileVersionMS)) + L"." + IntToStr32W(LOWORD(fi.dwFileVersionMS)) + L"." +
               IntToStr32W(HIWORD(fi.dwFileVersionLS)) + L"." + IntToStr32W(LOWORD(fi.dwFileVersionLS));
    }
    return {};
}

// Walks the whole address space region by region; a committed, accessible region that starts its
// own allocation is asked for a module file name, and only those with a name are kept.
std::vector<TModuleEntry> GetModuleList() {
    std::vector<TModuleEntry> list;
    list.reserve(16);
    MEMORY_BASIC_INFORMATION mbi;
    const BYTE* addr = nullptr;
    void* prevAlloc = nullptr;
    while (::VirtualQuery(addr, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && !(mbi.Protect & PAGE_NOACCESS) && mbi.AllocationBase == mbi.BaseAddress &&
            mbi.AllocationBase != prevAlloc) {
            const std::wstring file = ModuleName(static_cast<HMODULE>(mbi.AllocationBase));
            if (!file.empty())
                list.push_back({static_cast<HMODULE>(mbi.AllocationBase), NameOf(file)});
        }
        prevAlloc = mbi.AllocationBase;
        const BYTE* next = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
        // Stops when the next address wraps past the top of the address space.
        if (next <= addr)
            break;
        addr = next;
    }
    return list;
}

namespace {

using TCreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
using TThread32 = BOOL(WINAPI*)(HANDLE, THREADENTRY32*);

// Bound at run time: NT 4 has no tool-help functions (this path serves the 9x line).
std::vector<DWORD> ThreadListToolhelp() {
    // The snapshot lists every thread in the system; only those owned by this process are kept, in
    // snapshot order.
    std::vector<DWORD> ids;
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    auto snapshot = reinterpret_cast<TCreateSnapshot>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "CreateToolhelp32Snapshot")));
    auto first = reinterpret_cast<TThread32>(reinterpret_cast<void*>(::GetProcAddress(kernel, "Thread32First")));
    auto next = reinterpret_cast<TThread32>(reinterpret_cast<void*>(::GetProcAddress(kernel, "Thread32Next")));
    if (!snapshot || !first || !next)
        return ids;
    HANDLE snap = snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    const DWORD pid = ::GetCurrentProcessId();
    for (BOOL ok = first(snap, &te); ok; ok = next(snap, &te))
        if (te.th32OwnerProcessID == pid)
            ids.push_back(te.th32ThreadID);
    ::CloseHandle(snap);
    return ids;
}

using TNtQuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

}  // namespace

// On NT, information class 5 returns one record per process; the first call only asks for the
// size.
std::vector<DWORD> GetThreadList() {
    if (IsWin9x())
        return ThreadListToolhelp();
    auto query = reinterpret_cast<TNtQuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return {};
    ULONG need = 0;
    query(5, nullptr, 0, &need);
    // Twice the reported size leaves room for processes and threads that appear before the next
    // call; 128 KiB is tried when no size comes back. The loop doubles the buffer up to 4 MiB.
    ULONG size = need ? need * 2 : 128 * 1024;
    std::vector<DWORD> ids;
    for (; size <= 4 * 1024 * 1024; size *= 2) {
        BYTE* buf = static_cast<BYTE*>(::VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
        if (!buf)
            break;
        if (query(5, buf, size, nullptr) >= 0) {
            OSVERSIONINFOW vi{};
            vi.dwOSVersionInfoSize = sizeof vi;
            ::GetVersionExW(&vi);
            // The per-thread array starts at a different offset in NT 4's records than in later
            // ones.
            const ULONG threadsAt = vi.dwMajorVersion <= 4 ? 136 : 184;
            const DWORD pid = ::GetCurrentProcessId();
            ULONG offset = 0;
            for (;;) {
                // Every read stays inside the buffer: a record whose fixed part would pass its end
                // ends the walk.
                if (offset + threadsAt > size)
                    break;
                const BYTE* entry = buf + offset;
                DWORD next, count, procId;
                std::memcpy(&next, entry, 4);
                std::memcpy(&count, entry + 4, 4);
                std::memcpy(&procId, entry + 68, 4);
                if (procId == pid) {
                    // Thread entries are 64 bytes each, with the thread id at offset 36; only this
                    // process's record is read.
                    for (DWORD t = 0; t < count && offset + threadsAt + 64 * (t + 1) <= size; ++t) {
                        DWORD tid;
                        std::memcpy(&tid, entry + threadsAt + 64 * t + 36, 4);
                        ids.push_back(tid);
                    }
                    break;
                }
                if (next == 0)
                    break;
                offset += next;
            }
            ::VirtualFree(buf, 0, MEM_RELEASE);
            // The first successful query returns, even with an empty list when this process was
            // not found.
            return ids;
        }
        ::VirtualFree(buf, 0, MEM_RELEASE);
    }
    return ids;
}

// The token's user SID as raw bytes; empty when the token can't be opened or read, or its size is
// 4096 bytes or more.
std::vector<BYTE> GetProcessSid(HANDLE process) {
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return sid;
    DWORD need = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    if (need > 0 && need < 4096) {
        std::vector<BYTE> info(need * 2);
        if (::GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()), &need)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
            if (::IsValidSid(user))
                sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
        }
    }
    ::CloseHandle(token);
    return sid;
}

// Reads every header through TryRead, so an unreadable or foreign image returns false without
// faulting.
bool PatchImportTable(HMODULE module, const void* oldAddr, const void* newAddr) {
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    IMAGE_DOS_HEADER dos;
    if (!module || !TryRead(base, &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE)
        return false;
    DWORD signature = 0;
    IMAGE_FILE_HEADER file;
    WORD magic = 0;
    const BYTE* nt = base + dos.e_lfanew;
    if (!TryRead(nt, &signature, 4, nullptr) || signature != IMAGE_NT_SIGNATURE ||
        !TryRead(nt + 4, &file, sizeof file, nullptr) || !TryRead(nt + 24, &magic, 2, nullptr))
        return false;
    // The data directories follow the optional header's fixed part, which is longer in the 64-bit layout.
    const BYTE* dirs = nt + 24 + (magic == 0x20B ? 112 : 96);
    IMAGE_DATA_DIRECTORY importDir{};
    DWORD imageSize = 0;
    if (!TryRead(dirs + sizeof(IMAGE_DATA_DIRECTORY) * IMAGE_DIRECTORY_ENTRY_IMPORT, &importDir, sizeof importDir,
                 nullptr) ||
        !TryRead(nt + 24 + 56, &imageSize, 4, nullptr) || !importDir.VirtualAddress)
        return false;
    bool valid = true;
    // The descriptor array ends at an entry whose Name is 0.
    for (const BYTE* d = base + importDir.VirtualAddress;; d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR desc;
        if (!TryRead(d, &desc, sizeof desc, nullptr)) {
            valid = false;
            break;
        }
        if (desc.Name == 0)
            break;
        // a first-thunk table outside the image ends the walk as an invalid import table
        if (desc.FirstThunk == 0 || desc.FirstThunk >= imageSize) {
            valid = false;
            break;
        }
        // Each import address slot up to the first null entry is compared; a match is rewritten
        // under write access that is then restored.
        for (auto* thunk = reinterpret_cast<const void**>(const_cast<BYTE*>(base) + desc.FirstThunk);; ++thunk) {
            const void* entry = nullptr;
            if (!TryRead(thunk, &entry, 4, nullptr) || !entry)
                break;
            if (entry != oldAddr)
                continue;
            DWORD oldProtect = 0;
            if (::VirtualProtect(thunk, 4, PAGE_EXECUTE_READWRITE, &oldProtect)) {
                *thunk = newAddr;
                ::VirtualProtect(thunk, 4, oldProtect, &oldProtect);
            }
        }
    }
    // The warning appears only for this library's own module while a debugger is attached.
    if (!valid && module == HInstance && ZeIsDebuggerPresent())
        ZunMessageBox(L"The import table is invalid.\r\n\r\nThis way zunExcept can't install the thread hooks.",
                      ModuleName(module));
    return valid;
}

// On 9x, modules loaded at 0x80000000 or above are left alone; the instruction cache is flushed
// once after all patches.
void PatchImportTables(const std::vector<TModuleEntry>& modules, const void* oldAddr, const void* newAddr) {
    for (const TModuleEntry& m : modules)
        if (!IsWin9x() || reinterpret_cast<uintptr_t>(m.handle) < 0x80000000u)
            PatchImportTable(m.handle, oldAddr, newAddr);
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}

// Appends the process id in hex, so each process gets its own object names.
std::wstring ProcessObjectName(const wchar_t* prefix) {
    return std::wstring(prefix) + IntToHexExW32(::GetCurrentProcessId(), 1, L'0');
}

namespace {

// The process token's user, read once: every named object of the library asks for it, and the token's user does
// not change for the process. A failed read is not kept, so the next call tries again.
alignas(4) BYTE g_processUserSid[SECURITY_MAX_SID_SIZE];
// The state lets one writer fill g_processUserSid while readers wait for value 2 before copying
// it.
std::atomic<int> g_processUserState{0};  // 0 unknown, 1 being stored, 2 known

bool ReadProcessUserSid(BYTE (&out)[SECURITY_MAX_SID_SIZE]) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD need = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    bool ok = false;
    if (need > 0 && need < 4096) {
        std::vector<BYTE> info(need * 2);
        if (::GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()), &need)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
            ok = ::IsValidSid(user) && ::CopySid(sizeof out, out, user);
        }
    }
    ::CloseHandle(token);
    return ok;
}

// After a fresh read, only the caller that moves the state from 0 to 1 stores the SID; a
// concurrent caller still returns its own copy, and a caller that sees 1 reads the token again.
bool ProcessUserSid(BYTE (&out)[SECURITY_MAX_SID_SIZE]) {
    if (g_processUserState.load(std::memory_order_acquire) == 2) {
        std::memcpy(out, g_processUserSid, sizeof out);
        return true;
    }
    if (!ReadProcessUserSid(out))
        return false;
    int unknown = 0;
    if (g_processUserState.compare_exchange_strong(unknown, 1, std::memory_order_acq_rel)) {
        std::memcpy(g_processUserSid, out, sizeof out);
        g_processUserState.store(2, std::memory_order_release);
    }
    return true;
}

}  // namespace

// The DACL holds two allow entries, local system and the process's user, with the same mask; any
// failure returns false, and SecAttrOrNull then passes null so the object gets default security.
bool InitSecAttr(SECURITY_ATTRIBUTES& sa, TZESecDescr& sd) {
    sa = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd.sd, FALSE};
    if (!ProcessUserSid(sd.userSid))
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!::InitializeSid(sd.systemSid, &nt, 1))
        return false;
    *::GetSidSubAuthority(sd.systemSid, 0) = SECURITY_LOCAL_SYSTEM_RID;
    auto* acl = reinterpret_cast<ACL*>(sd.acl);
    return ::InitializeAcl(acl, sizeof sd.acl, ACL_REVISION) &&
           ::AddAccessAllowedAce(acl, ACL_REVISION, 0x1FFFFF, sd.systemSid) &&
           ::AddAccessAllowedAce(acl, ACL_REVISION, 0x1FFFFF, sd.userSid) &&
           ::InitializeSecurityDescriptor(&sd.sd, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&sd.sd, TRUE, acl, FALSE);
}

SECURITY_ATTRIBUTES* SecAttrOrNull(SECURITY_ATTRIBUTES& sa, TZESecDescr& sd) {
    return InitSecAttr(sa, sd) ? &sa : nullptr;
}

void (*ZunMessageBoxHook)(const std::wstring& text, const std::wstring& caption) = nullptr;

// A set hook takes the text and caption and ignores flags and owner; an empty caption passes null
// so the system chooses one.
void ZunMessageBox(const std::wstring& text, const std::wstring& caption, UINT flags, HWND owner) {
    if (ZunMessageBoxHook)
        return ZunMessageBoxHook(text, caption);
    if (IsWin9x())
        ::MessageBoxA(owner, WideToAnsiEx(text).c_str(), caption.empty() ? nullptr : WideToAnsiEx(caption).c_str(),
                      flags);
    else
        ::MessageBoxW(owner, text.c_str(), caption.empty() ? nullptr : caption.c_str(), flags);
}

// ---- others ---------------------------------------------------------------------------------------

int64_t StartTime = 0;

// Returns 0 when no performance counter exists or it ticks below 1 kHz; otherwise counter /
// ticks-per-millisecond, for example 3579545 Hz gives 3579 ticks per millisecond.
int64_t CounterMilliseconds() {
    LARGE_INTEGER counter, frequency;
    if (!::QueryPerformanceCounter(&counter) || !::QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1000)
        return 0;
    return counter.QuadPart / (frequency.QuadPart / 1000);
}

// FILETIME counts 100 ns units, so dividing by ten million gives whole seconds.
uint64_t FileTimeToSeconds(const FILETIME& ft) {
    return ((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 10000000u;
}

uint64_t GetSeconds() {
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    FILETIME ft;
    return ::SystemTimeToFileTime(&st, &ft) ? FileTimeToSeconds(ft) : 0;
}

// Ten past restart times in seconds, as GetSeconds returns them; a 0 marks an empty entry.
uint64_t RestartHistory[10] = {};

// 0 and 1 mean a fixed no and yes; a larger value is a window in seconds. Example: a value of 60
// with now at 1000 gives true when all ten entries lie in 940 to 1000, and false if any is 0,
// later than now, or earlier.
bool CheckAutoBtnAt(uint32_t autoValue, const uint64_t (&history)[10], uint64_t now) {
    if (autoValue <= 1)
        return autoValue == 1;
    for (uint64_t t : history)
        if (t == 0 || t > now || now - t > autoValue)
            return false;
    return true;
}

bool CheckAutoBtn(uint32_t autoValue) {
    return CheckAutoBtnAt(autoValue, RestartHistory, GetSeconds());
}

// At each '%' the variables are tried in list order, case-insensitively for ASCII letters, and the
// first full match is replaced; names carry both percent signs, so "%date%" never matches inside
// "%datetime%". Replacement values are not scanned again.
std::wstring ExpandVarList(const std::wstring& text, const std::vector<TZEVar>& vars) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        if (text[i] == L'%') {
            for (const TZEVar& v : vars) {
                const size_t n = wcslen(v.name);
                // A name longer than the text left over can't match here.
                if (i + n > text.size())
                    continue;
                size_t k = 0;
                while (k < n && LowerAscii(text[i + k]) == LowerAscii(v.name[k]))
                    ++k;
                if (k == n) {
                    out += v.value;
                    i += n;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched)
            out += text[i++];
    }
    return out;
}

namespace {

std::wstring DefaultVersionText(HMODULE module) {
    const std::wstring v = FileVersionText(module);
    return v.empty() ? L"?" : v;
}

std::wstring DefaultOsText() {
    return OS().description;
}

std::wstring Pad(int value, int width) {
    return IntToStrExW32(value, width, L'0');
}

bool Mentions(const std::wstring& text, const wchar_t* var) {
    return PosText(std::wstring(var), text) > 0;
}

}  // namespace

// Replaceable hooks for version and system text; the defaults give "?" for a module without
// version info.
std::wstring (*ModuleVersionTextProc)(HMODULE module) = &DefaultVersionText;
std::wstring (*OsDescriptionProc)() = &DefaultOsText;

void ExpandVars(HMODULE module,
                std::wstring& text,
                const std::wstring& exceptClass,
                const std::wstring& errorDetails,
                const std::wstring& bugReport,
                const std::wstring& exceptMsg) {
    // Text without any '%' is left as it is, skipping the clock and module-name calls.
    if (text.find(L'%') == std::wstring::npos)
        return;
    std::vector<TZEVar> vars;
    vars.push_back({L"%appname%", NameOf(ModuleName(nullptr))});
    vars.push_back({L"%modname%", NameOf(ModuleName(module))});
    // The version, computer, system and folder values are looked up only when the text names them.
    if (Mentions(text, L"%appversion%"))
        vars.push_back({L"%appversion%", ModuleVersionTextProc(nullptr)});
    if (Mentions(text, L"%modversion%"))
        vars.push_back({L"%modversion%", ModuleVersionTextProc(module)});
    vars.push_back({L"%exceptClass%", exceptClass});
    vars.push_back({L"%exceptMsg%", exceptMsg.empty() ? std::wstring(L"Unknown") : exceptMsg});
    vars.push_back({L"%bugReport%", bugReport});
    vars.push_back({L"%LF%", L"\r\n"});
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    // Year padded to four digits, month and day to two; the time adds hh:mm:ss and unpadded
    // milliseconds.
    const std::wstring date = Pad(st.wYear, 4) + L"-" + Pad(st.wMonth, 2) + L"-" + Pad(st.wDay, 2);
    const std::wstring time = Pad(st.wHour, 2) + L":" + Pad(st.wMinute, 2) + L":" + Pad(st.wSecond, 2) + L", " +
                              IntToStr32W(st.wMilliseconds) + L"ms";
    vars.push_back({L"%datetime%", date + L", " + time});
    vars.push_back({L"%date%", date});
    vars.push_back({L"%time%", time});
    if (Mentions(text, L"%computerName%"))
        vars.push_back({L"%computerName%", CompName()});
    if (Mentions(text, L"%os%"))
        vars.push_back({L"%os%", OsDescriptionProc ? OsDescriptionProc() : L""});
    vars.push_back({L"%errorDetails%", errorDetails});
    if (Mentions(text, L"%desktop%"))
        vars.push_back({L"%desktop%", GetSpecialFolderW(CSIDL_DESKTOPDIRECTORY, false)});
    if (Mentions(text, L"%userappdata%"))
        vars.push_back({L"%userappdata%", GetSpecialFolderW(CSIDL_APPDATA, false)});
    if (Mentions(text, L"%commonappdata%"))
        vars.push_back({L"%commonappdata%", GetSpecialFolderW(CSIDL_COMMON_APPDATA, false)});
    text = ExpandVarList(text, vars);
}

// On success the clipboard owns the memory; on any later failure it is freed here. The copy
// includes the closing NUL.
bool FillClipboard(const std::wstring& text) {
    // Another program may hold the clipboard open for a moment (a viewer reading it): a few tries, half a second.
    bool open = false;
    for (int attempt = 0; attempt < 50 && !(open = ::OpenClipboard(nullptr)); ++attempt)
        ::Sleep(10);
    if (!open)
        return false;
    ::EmptyClipboard();
    bool ok = false;
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, (text.size() + 1) * sizeof(wchar_t));
    if (mem) {
        if (void* p = ::GlobalLock(mem)) {
            std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
            ::GlobalUnlock(mem);
            ok = ::SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
        }
        if (!ok)
            ::GlobalFree(mem);
    }
    ::CloseClipboard();
    return ok;
}

HMODULE HInstance = nullptr;

void InitHInstance() {
    // The module holding this code, so inside a DLL it is the DLL and not the program.
    HInstance = ZeModuleOfAddress(reinterpret_cast<const void*>(&InitHInstance));
}

void CalibrateCode() {
    asm volatile("");
}

// Initialised, so that it lies in .data, and volatile, so that it is kept.
volatile uint32_t CalibrateData = 0x62696C43;
