/*
 * Gathers the system, process and exception facts for the header of a bug report as ordered
 * name/value pairs. CollectHeaderFields is the one entry point; it calls the Get… routines above
 * it in a fixed order and wraps each in its own try so a failing source drops only its own field.
 * Win9x checks pick ANSI or older APIs. Exports that may be missing are looked up at run time
 * through SystemProc, with a fallback or empty text when absent. Between the optional header
 * plug-ins and the exception fields it leaves a "callstack crc" placeholder whose index it
 * returns, for the caller to fill in later.
 */
#include "zunExcept/record/zunExceptHeader.h"

#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

// Looks the export up only in a module that is already loaded and never loads one; the answer is
// null when either the module or the name is missing.
template <typename T>
T SystemProc(const wchar_t* dll, const char* name) {
    HMODULE m = ::GetModuleHandleW(dll);
    return m ? reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

std::wstring Pad2(unsigned v) { return IntToStrExW(static_cast<int32_t>(v), 2, L'0'); }

// Loops while ReplaceStr reports a replacement, so any run of spaces ends as one: "a    b" becomes
// "a b".
std::wstring OneBlank(std::wstring s) {
    while (ReplaceStr(s, std::wstring(L"  "), std::wstring(L" "))) {
    }
    return s;
}

// The unit text of TimeToStr: "1 day " or "2 days ", nothing for 0.
std::wstring Unit(int64_t value, const wchar_t* unit) {
    if (value == 0) return {};
    if (value == 1) return std::wstring(L"1 ") + unit + L" ";
    return IntToStrExW(value) + L" " + unit + L"s ";
}

// Skips leading blanks and then the program name (up to the closing quote when quoted, else up to
// the next blank); true only when something other than blanks follows. For `"C:\a b\x.exe" -v`
// that is "-v", so true; for `x.exe  ` it is false. A null command line is false.
bool HasParameters(const wchar_t* cmd) {
    if (!cmd) return false;
    const wchar_t* p = cmd;
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return *p != 0;
}

}  // namespace

// CheckTokenMembership is resolved at run time, so without it the answer is false rather than a
// load failure.
bool IsUserAdmin() {
    using TCheck = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);
    const auto check = SystemProc<TCheck>(L"advapi32.dll", "CheckTokenMembership");
    if (!check) return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Builds the SID of the built-in Administrators group; the SID is freed on every path after it
    // was allocated.
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &admins))
        return false;
    BOOL member = FALSE;
    // A null token asks about the calling thread's effective token; both the call and the
    // membership flag must succeed.
    const bool ok = check(nullptr, admins, &member) && member;
    ::FreeSid(admins);
    return ok;
}

std::wstring GetTSClientName() {
    // Only a remote session can have a client name, so Win9x and local sessions answer empty
    // without loading anything.
    if (IsWin9x() || !::GetSystemMetrics(SM_REMOTESESSION)) return {};
    try {
        wchar_t dir[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
        // A result of MAX_PATH or more means the directory did not fit, so the path would be
        // truncated.
        if (!n || n >= MAX_PATH) return {};
        // The DLL is loaded by its full system-directory path rather than by bare name.
        TModuleHandle wts(::LoadLibraryW((std::wstring(dir) + L"\\wtsapi32.dll").c_str()));
        if (!wts) return {};
        using TQuery = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
        using TFree = void(WINAPI*)(void*);
        auto query = reinterpret_cast<TQuery>(
            reinterpret_cast<void*>(::GetProcAddress(wts.Get(), "WTSQuerySessionInformationW")));
        auto free = reinterpret_cast<TFree>(reinterpret_cast<void*>(::GetProcAddress(wts.Get(), "WTSFreeMemory")));
        if (!query || !free) return {};
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        std::wstring r;
        // Session -1 and a null server handle mean the current session on the local server.
        if (query(nullptr, static_cast<DWORD>(-1), 10 /* WTSClientName */, &buf, &bytes) && buf) {
            // bytes counts bytes including the terminator, so 1 or less is an empty name; wcsnlen
            // keeps the copy inside the returned buffer even without a terminator.
            if (bytes > 1) r.assign(buf, wcsnlen(buf, bytes / sizeof(wchar_t)));
            free(buf);
        }
        return r;
    } catch (...) {
        return {};
    }
}

// Only the two largest units from the first non-zero one are kept, and zero units print nothing.
// 90061 s gives d=1, h=1: "1 day 1 hour " (the minute and second are dropped). 7205 s gives h=2,
// m=0: "2 hours ". 45 s gives "45 seconds ", and 0 gives the empty text. Negative input counts as
// 0.
std::wstring TimeToStr(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const int64_t d = seconds / 86400, h = (seconds / 3600) % 24, m = (seconds / 60) % 60, s = seconds % 60;
    if (d > 0) return Unit(d, L"day") + Unit(h, L"hour");
    if (h > 0) return Unit(h, L"hour") + Unit(m, L"minute");
    return Unit(m, L"minute") + Unit(s, L"second");
}

std::wstring GetOsVersionString() {
    const TOS& os = OS();
    return os.description + L" build " + IntToStrExW(os.build);
}

// Win9x takes the ANSI call; both ask for the English name of the system language and answer empty
// on failure.
std::wstring GetOsLanguageString() {
    if (IsWin9x()) {
        char buf[256] = {};
        if (!::GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, buf, sizeof buf)) return {};
        return AnsiToWide(buf);
    }
    wchar_t buf[256] = {};
    return ::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, buf, 256) ? std::wstring(buf)
                                                                                   : std::wstring();
}

std::wstring GetSystemUpTime() {
    LARGE_INTEGER counter, frequency;
    // A zero frequency would divide by zero, so it counts as unavailable.
    if (!::QueryPerformanceCounter(&counter) || !::QueryPerformanceFrequency(&frequency) || !frequency.QuadPart)
        return {};
    // Counter ticks divided by ticks per second give whole seconds.
    return TimeToStr(counter.QuadPart / frequency.QuadPart);
}

// Under one second TimeToStr is empty, so milliseconds are shown instead: 750 gives "750
// milliseconds", a negative value "0 milliseconds", 61500 gives "1 minute 1 second ".
std::wstring ProgramUpTimeText(int64_t elapsedMs) {
    std::wstring r = TimeToStr(elapsedMs / 1000);
    if (r.empty()) r = IntToStrExW(elapsedMs < 0 ? int64_t{0} : elapsedMs) + L" milliseconds";
    return r;
}

std::wstring GetProgramUpTime() {
    // A StartTime of 0 means no start was recorded, and a 0 counter reading counts as unavailable.
    if (StartTime == 0) return {};
    const int64_t now = CounterMilliseconds();
    if (!now) return {};
    return ProgramUpTimeText(now - StartTime);
}

std::wstring GetCpuName() {
    std::wstring name =
        RegReadStr(HKEY_LOCAL_MACHINE, L"hardware\\description\\system\\centralProcessor\\0", L"ProcessorNameString");
    // The registry name may carry padding, so runs of blanks are collapsed and the ends trimmed.
    return RetTrimStr(OneBlank(name));
}

// Probes processor keys 1 to 15 and stops at the first one without a name: with keys 0 to 3
// present, n=4 is missing and the answer is 4. An empty name counts as missing, and the count is
// capped at 16. Key 0 is taken to exist.
int GetCpuCount() {
    for (int n = 1; n <= 15; ++n)
        if (RegReadStr(HKEY_LOCAL_MACHINE, L"hardware\\description\\system\\centralProcessor\\" + IntToStr32W(n),
                       L"ProcessorNameString")
                .empty())
            return n;
    return 16;
}

std::wstring GetMemoryStatus() {
    uint64_t avail = 0, total = 0;
    using TStatusEx = BOOL(WINAPI*)(MEMORYSTATUSEX*);
    // Prefers the Ex call for 64-bit byte counts and falls back to GlobalMemoryStatus when
    // kernel32 does not export it.
    if (const auto ex = SystemProc<TStatusEx>(L"kernel32.dll", "GlobalMemoryStatusEx")) {
        MEMORYSTATUSEX ms{};
        ms.dwLength = sizeof ms;
        if (!ex(&ms)) return {};
        avail = ms.ullAvailPhys;
        total = ms.ullTotalPhys;
    } else {
        MEMORYSTATUS ms{};
        ms.dwLength = sizeof ms;
        ::GlobalMemoryStatus(&ms);
        avail = ms.dwAvailPhys;
        total = ms.dwTotalPhys;
    }
    // Adding half a megabyte rounds to the nearest MB: 1572864 bytes gives
    // (1572864+524288)/1048576 = 2.
    const auto mb = [](uint64_t b) { return IntToStrExW(static_cast<int64_t>((b + 524288) / 1048576)); };
    return mb(avail) + L"/" + mb(total) + L" MB (free/total)";
}

std::wstring Get9xResourceReport() {
    return IntToStrExW(static_cast<int32_t>(GetFreeSystemResources(1)), 2, L'0') + L"/" +
           IntToStrExW(static_cast<int32_t>(GetFreeSystemResources(2)), 2, L'0') + L" (gdi/user)";
}

std::wstring GetDisplayModeString() {
    HDC dc = ::GetDC(nullptr);
    if (!dc) return {};
    // Colour depth is bits per pixel times planes; the DC is released before the text is built.
    const int bits = ::GetDeviceCaps(dc, BITSPIXEL) * ::GetDeviceCaps(dc, PLANES);
    ::ReleaseDC(nullptr, dc);
    return IntToStrExW(::GetSystemMetrics(SM_CXSCREEN)) + L"x" + IntToStrExW(::GetSystemMetrics(SM_CYSCREEN)) + L", " +
           IntToStrExW(bits) + L" bit";
}

// Walks the whole address space with VirtualQuery from address 0. Consecutive free regions are
// merged into one span, and committed memory is summed only for allocations that are not loaded
// modules, so image memory is left out. Both results are cut to 32 bits.
void GetProcessMemInfo(uint32_t& committed, uint32_t& largestFreeBlock) {
    committed = 0;
    largestFreeBlock = 0;
    MEMORY_BASIC_INFORMATION mbi;
    uintptr_t addr = 0, freeStart = 0;
    bool inFree = false;
    // Starting at 1 rather than null makes the first region, whose allocation base may be null,
    // get its module check.
    void* lastBase = reinterpret_cast<void*>(1);
    bool lastIsModule = false;
    while (::VirtualQuery(reinterpret_cast<void*>(addr), &mbi, sizeof mbi) == sizeof mbi) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
        if (mbi.State == MEM_FREE) {
            if (!inFree) freeStart = base;
            inFree = true;
        } else {
            // Any non-free region, reserved or committed, ends the current free span.
            if (inFree && base - freeStart > largestFreeBlock) largestFreeBlock = static_cast<uint32_t>(base - freeStart);
            inFree = false;
            if (mbi.State == MEM_COMMIT) {
                if (mbi.AllocationBase != lastBase) {
                    char name[MAX_PATH];
                    lastBase = mbi.AllocationBase;
                    // The module check runs once per allocation base; later regions of the same
                    // allocation reuse the cached answer.
                    lastIsModule = ::GetModuleFileNameA(static_cast<HMODULE>(mbi.AllocationBase), name, MAX_PATH) != 0;
                }
                if (!lastIsModule) committed += static_cast<uint32_t>(mbi.RegionSize);
            }
        }
        const uintptr_t next = base + mbi.RegionSize;
        // Stops when the next address does not grow, which covers the wrap at the top of the
        // address space.
        if (next <= addr) break;
        addr = next;
    }
    // A free span at the end of the address space.
    if (inFree && addr - freeStart > largestFreeBlock) largestFreeBlock = static_cast<uint32_t>(addr - freeStart);
}

// Each of these two calls does its own full walk and keeps one of its two results.
std::wstring GetAllocatedMemory() {
    uint32_t c, f;
    GetProcessMemInfo(c, f);
    return SizeToStrW(c);
}

std::wstring GetLargestFreeBlock() {
    uint32_t c, f;
    GetProcessMemInfo(c, f);
    return SizeToStrW(f);
}

std::wstring GetDiskStr(wchar_t drive) {
    // A path starting with a backslash (a UNC path) has no drive letter, so there is nothing to
    // report.
    if (drive == L'\\') return {};
    const std::string root = std::string(1, static_cast<char>(drive)) + ":\\";
    uint64_t freeBytes = 0;
    using TFreeEx = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    if (const auto ex = SystemProc<TFreeEx>(L"kernel32.dll", "GetDiskFreeSpaceExA")) {
        ULARGE_INTEGER avail, total, totalFree;
        if (!ex(root.c_str(), &avail, &total, &totalFree)) return {};
        // Uses the total free bytes on the volume, not only those available to this user.
        freeBytes = totalFree.QuadPart;
    } else {
        DWORD spc, bps, freeClusters, clusters;
        if (!::GetDiskFreeSpaceA(root.c_str(), &spc, &bps, &freeClusters, &clusters)) return {};
        // Multiplied in 64 bits, since the three 32-bit factors can overflow 32 bits.
        freeBytes = uint64_t{spc} * bps * freeClusters;
    }
    return L"(" + std::wstring(1, UpStr(std::wstring(1, drive))[0]) + L":) " +
           SizeToStrW(static_cast<int64_t>(freeBytes));
}

// Our compiler: GNU ld writes linker version 2.x into the optional header.
std::wstring CompiledWithText(HMODULE module) {
    // __VERSION__ is the compiler's own version string.
    const std::string gcc = "GNU C++ " __VERSION__ " (mingw-w64)";
    const TImageNtHeaders32* nt = GetImageNtHeaders(module);
    std::string text = gcc + ", GNU ld";
    // ", GNU ld" is dropped only when the headers are readable and name another major linker
    // version; without headers it stays.
    if (nt && nt->OptionalHeader.MajorLinkerVersion != 2) text = gcc;
    return AnsiToWide(text);
}

// Gives "YYYY-MM-DD, hh:mm:ss, Nms"; the milliseconds are not padded.
std::wstring HeaderDateTime(const SYSTEMTIME& t) {
    return IntToStrExW(static_cast<int32_t>(t.wYear), 4, L'0') + L"-" + Pad2(t.wMonth) + L"-" + Pad2(t.wDay) +
           L", " + Pad2(t.wHour) + L":" + Pad2(t.wMinute) + L":" + Pad2(t.wSecond) + L", " +
           IntToStrExW(static_cast<int32_t>(t.wMilliseconds)) + L"ms";
}

TZEFieldPairs CollectHeaderFields(IZEException* exc, const SYSTEMTIME& time, size_t& callstackCrcIndex) {
    TZEFieldPairs pairs;
    callstackCrcIndex = 0;
    // Runs one value producer; an exception from it or from the append drops only that field.
    const auto step = [&pairs](const wchar_t* name, auto value) {
        try {
            pairs.emplace_back(name, value());
        } catch (...) {
        }
    };
    const bool win9x = IsWin9x();
    step(L"date/time", [&] { return HeaderDateTime(time); });
    step(L"computer name", [] { return CompName(); });
    step(L"wts client name", [] { return GetTSClientName(); });
    step(L"user name", [win9x] {
        std::wstring user;
        if (win9x) {
            char buf[261] = {};
            DWORD n = 261;
            if (::GetUserNameA(buf, &n)) user = AnsiToWide(buf);
        } else {
            wchar_t buf[261] = {};
            DWORD n = 261;
            if (::GetUserNameW(buf, &n)) user = buf;
        }
        if (IsUserAdmin()) user += L"  <admin>";
        return user;
    });
    step(L"registered owner", [win9x] {
        const std::wstring key =
            std::wstring(L"Software\\Microsoft\\Windows") + (win9x ? L"" : L" NT") + L"\\CurrentVersion";
        std::wstring owner = RegReadStr(HKEY_LOCAL_MACHINE, key, L"RegisteredOwner");
        const std::wstring org = RegReadStr(HKEY_LOCAL_MACHINE, key, L"RegisteredOrganization");
        if (!org.empty()) owner += L" / " + org;
        return owner;
    });
    step(L"operating system", [] { return GetOsVersionString(); });
    step(L"system language", [] { return GetOsLanguageString(); });
    step(L"system up time", [] { return GetSystemUpTime(); });
    step(L"program up time", [] { return GetProgramUpTime(); });
    // A count other than 1 gives the plural form, e.g. "4x " followed by the processor name.
    try {
        const std::wstring cpu = GetCpuName();
        if (!cpu.empty()) {
            const int n = GetCpuCount();
            if (n == 1)
                pairs.emplace_back(L"processor", cpu);
            else
                pairs.emplace_back(L"processors", IntToStrExW(n) + L"x " + cpu);
        }
    } catch (...) {
    }
    step(L"physical memory", [] { return GetMemoryStatus(); });
    if (win9x) step(L"system resources", [] { return Get9xResourceReport(); });
    // Reports the drive of the Windows directory and adds the executable's drive when its letter
    // differs, compared case-insensitively.
    step(L"free disk space", [] {
        wchar_t dir[MAX_PATH] = {};
        const UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
        std::wstring r = n && n < MAX_PATH ? GetDiskStr(dir[0]) : std::wstring();
        const std::wstring exe = ModuleName(nullptr);
        if (!exe.empty() && n && UpStr(exe.substr(0, 1)) != UpStr(std::wstring(1, dir[0])))
            r += L" " + GetDiskStr(exe[0]);
        return r;
    });
    step(L"display mode", [] { return GetDisplayModeString(); });
    step(L"process id", [] { return IntToHexExW(static_cast<uint32_t>(::GetCurrentProcessId()), 1, L'0'); });
    step(L"allocated memory", [] { return GetAllocatedMemory(); });
    step(L"largest free block", [] { return GetLargestFreeBlock(); });
    try {
        // Added only when the setting allows it and something follows the program name.
        if (AddCmdLineToBugRep && HasParameters(::GetCommandLineW())) {
            if (win9x)
                pairs.emplace_back(L"command line", AnsiToWide(::GetCommandLineA()));
            else
                pairs.emplace_back(L"command line", ::GetCommandLineW());
        }
    } catch (...) {
    }
    step(L"executable", [] { return ExtractFileNameW(ModuleName(nullptr)); });
    try {
        // Shown only when the current module is not the executable itself, such as when this code
        // runs in a DLL.
        if (HInstance && HInstance != ::GetModuleHandleW(nullptr))
            pairs.emplace_back(L"current module", ExtractFileNameW(ModuleName(HInstance)));
    } catch (...) {
    }
    try {
        const bool libIsExe = !HInstance || HInstance == ::GetModuleHandleW(nullptr);
        // With AmZeBpl the executable's file is dated and versioned rather than the current
        // module's.
        const std::wstring file = ModuleName(AmZeBpl ? nullptr : HInstance);
        WIN32_FIND_DATAW fd;
        HANDLE h = file.empty() ? INVALID_HANDLE_VALUE : ::FindFirstFileW(file.c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            ::FindClose(h);
            FILETIME local;
            SYSTEMTIME st;
            if (::FileTimeToLocalFileTime(&fd.ftLastWriteTime, &local) && ::FileTimeToSystemTime(&local, &st))
                pairs.emplace_back(AmZeBpl || libIsExe ? L"exec. date/time" : L"module date/time",
                                   IntToStrExW(static_cast<int32_t>(st.wYear), 4, L'0') + L"-" + Pad2(st.wMonth) +
                                       L"-" + Pad2(st.wDay) + L" " + Pad2(st.wHour) + L":" + Pad2(st.wMinute) +
                                       L"\r\n");
            // A version given by the exception wins over the file's version resource.
            std::wstring version = exc->VersionVar();
            if (version.empty()) version = GetFileVersionStr(file);
            if (!version.empty()) pairs.emplace_back(L"version", version);
        }
    } catch (...) {
    }
    step(L"compiled with", [] { return CompiledWithText(HInstance ? HInstance : ::GetModuleHandleW(nullptr)); });
    step(L"zunExcept version", [] { return std::wstring(CZunExceptVersionString); });
    try {
        // The plug-in hook may append its own pairs before the placeholder.
        if (ZEExceptStages.headerPlugins) ZEExceptStages.headerPlugins(exc, pairs);
    } catch (...) {
    }
    // The index is taken before the append, so it points at the placeholder the caller overwrites
    // later.
    callstackCrcIndex = pairs.size();
    pairs.emplace_back(L"callstack crc", L"will be calculated soon");
    step(L"exception number", [] {
        // The counter advances on each collection, even if the field is then lost.
        return IntToStrExW(static_cast<int64_t>(++exceptionNumber));
    });
    try {
        if (exc->GetExceptType() == etFrozen) {
            pairs.emplace_back(L"exception message", exc->GetFrozenMsg());
        } else {
            const std::wstring cls = exc->GetExceptClass();
            pairs.emplace_back(L"exception class", cls);
            const std::wstring msg = exc->GetExceptMessage();
            // The message is already in its display form ("." at the end): compare it with both forms of the class.
            if (msg != cls && msg != FormatExceptMessage(cls)) {
                std::wstring m = FormatExceptMessage(msg);
                for (wchar_t& c : m)
                    if (c == L'\r' || c == L'\n') c = L' ';
                pairs.emplace_back(L"exception message", OneBlank(m));
            }
        }
    } catch (...) {
    }
    return pairs;
}
