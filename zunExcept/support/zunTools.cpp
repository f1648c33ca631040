/*
 * Holds the OS names, the optional hooks and the procedure variables other units call through,
 * plus the scoped lock and helpers that unmangle symbol names, test memory readability and measure
 * elapsed ticks. UnmangleW works by converting to the ANSI code page, running UnmangleA and
 * converting both results back.
 */
#include "zunExcept/support/zunTools.h"

#include "Runtime/AppExceptions.h"
#include "zunExcept/support/zunStrings.h"

// Indexed by TOsEnum, so the 22 entries must stay in the enum's order.
const wchar_t* const COsDescr[osWinNtNew + 1] = {
    L"None",           L"Windows 95",      L"Windows 95 OSR-2", L"Windows 98",      L"Windows 98 SE", L"Windows ME",
    L"Windows 9x New", L"Windows NT 3",    L"Windows NT 4",     L"Windows 2000",    L"Windows XP",    L"Windows 2003",
    L"Windows Vista",  L"Windows 2008",    L"Windows 7",        L"Windows 2008 R2", L"Windows 8",     L"Windows 2012",
    L"Windows 8.1",    L"Windows 2012 R2", L"Windows 10",       L"Windows NT New"};

bool IsWine = false;
bool (*CheckProcAddress)(HMODULE, const char*, void*&) = nullptr;
void* (*NeedModuleFileMapEx)(HMODULE) = nullptr;
void (*HideLeak_)(HANDLE) = nullptr;

// Only this constructor sets section_, so the destructor tells the two kinds apart by whether
// section_ is null.
TScopedLock::TScopedLock(CRITICAL_SECTION* section) noexcept : section_(section), locked_(section != nullptr) {
    if (section_)
        EnterCriticalSection(section_);
}

// A null mutex is treated like a failed wait, so the lock holds nothing and the destructor
// releases nothing.
TScopedLock::TScopedLock(HANDLE mutex, DWORD timeout) noexcept : mutex_(mutex) {
    const DWORD r = mutex ? WaitForSingleObject(mutex, timeout) : WAIT_FAILED;
    locked_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

TScopedLock::~TScopedLock() {
    if (!locked_)
        return;
    if (section_)
        LeaveCriticalSection(section_);
    else
        ReleaseMutex(mutex_);
}


// Example: "@Unit@Proc$qv" sets unit to "Unit" when the '@' at index 5 is reached, is cut at the
// '$' to "@Unit.Proc", then loses "@Unit." and returns "Proc". Names not starting with '@' (after
// "::" becomes ".") give false.
bool UnmangleA(std::string& name, std::string& unit) {
    unit.clear();
    ReplaceStr(name, "::", ".");
    if (name.empty() || name[0] != '@')
        return false;
    std::string tail;
    if (name.size() > 1 && name[1] == '%') {
        const size_t mark = name.rfind("%@");
        if (mark != std::string::npos && mark >= 2)
            tail = "." + name.substr(mark + 2);
    }
    size_t start = 2;
    if (name.size() > 6 && name[1] == '_' && name[2] == '$') {
        const size_t p = name.find("$@", 4);
        if (p != std::string::npos)
            start = p + 2;
    }
    bool haveUnit = false, dollar = false, destroy = false;
    for (size_t i = start; i < name.size(); ++i) {
        if (name[i] == '@') {
            name[i] = '.';
            if (!haveUnit) {
                unit = name.substr(1, i - 1);
                haveUnit = true;
            }
        } else if (name[i] == '$') {
            dollar = true;
            destroy = i + 1 < name.size() && name[i + 1] == 'd';
            name.resize(i);
            name += tail;
            break;
        }
    }
    // Strips the leading '@', the unit and its dot; otherwise no unit is reported.
    if (haveUnit && name.size() > unit.size() + 2) {
        name.erase(0, unit.size() + 2);
    } else {
        unit.clear();
        if (dollar)
            name.erase(0, 1);
    }
    if (!name.empty() && name[0] == '%')
        name.erase(0, 1);
    if (!name.empty() && name[0] == '.')
        name[0] = '@';
    // An empty member after the last dot names a constructor or, when 'd' followed the '$', a
    // destructor.
    if (!name.empty() && name.back() == '.')
        name += destroy ? "Destroy" : "Create";
    TrimStr(name);
    if (!name.empty() && name.back() == '.')
        name += "?";
    return true;
}

bool UnmangleW(std::wstring& name, std::wstring& unit) {
    std::string a = WideToAnsi(name), u;
    const bool done = UnmangleA(a, u);
    name = AnsiToWide(a);
    unit = AnsiToWide(u);
    return done;
}

// Only the region holding the start is examined, so a range running into the next region counts as
// unreadable. The end is summed in 64 bits so base plus size cannot wrap.
bool IsBadReadPtr2(const void* address, uint32_t count) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi)
        return true;
    if (mbi.State != MEM_COMMIT || !(mbi.Protect & 0x6E) || (mbi.Protect & PAGE_GUARD))
        return true;
    const uint64_t end = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mbi.BaseAddress)) + mbi.RegionSize;
    return end < static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) + count;
}

// Unsigned subtraction survives counter wrap: earlier 0xFFFFFFF0, now 0x10 gives 32 ms.
DWORD TickDif(DWORD earlierTick) {
    return GetTickCount() - earlierTick;
}

// The record is ignored; every call yields the same generic exception.
ZunException GetExceptionObject(const EXCEPTION_RECORD* record) {
    return ZunException("Unknown exception. If you want to know more, you have to add SysUtils to your project.");
}

// Each pointer's type picks which overload it is bound to.
std::string (*GetLongFileNameA)(const std::string&) = &GetLongFileName;
std::wstring (*GetShortFileNameW)(const std::wstring&) = &GetShortFileName;
std::wstring (*GetLongFileNameW)(const std::wstring&) = &GetLongFileName;
std::string (*GetFileVersionStrA)(const std::string&) = &GetFileVersionStr;
std::string (*FileVersionToStrA)(uint64_t) = &FileVersionToStr;
std::wstring (*GetFileVersionStrW)(const std::wstring&) = &GetFileVersionStr;
bool (*FindModuleA)(const void*, HMODULE&, std::string&) = &FindModule;
