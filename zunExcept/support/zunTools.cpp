#include "zunExcept/support/zunTools.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "zunExcept/support/zunStrings.h"

const wchar_t* const COsDescr[osWinNtNew + 1] = {
    L"None",           L"Windows 95",      L"Windows 95 OSR-2", L"Windows 98",      L"Windows 98 SE", L"Windows ME",
    L"Windows 9x New", L"Windows NT 3",    L"Windows NT 4",     L"Windows 2000",    L"Windows XP",    L"Windows 2003",
    L"Windows Vista",  L"Windows 2008",    L"Windows 7",        L"Windows 2008 R2", L"Windows 8",     L"Windows 2012",
    L"Windows 8.1",    L"Windows 2012 R2", L"Windows 10",       L"Windows NT New"};

bool IsWine = false;
bool (*CheckProcAddress)(HMODULE, const char*, void*&) = nullptr;
void* (*NeedModuleFileMapEx)(HMODULE) = nullptr;
void (*HideLeak_)(HANDLE) = nullptr;

namespace {

bool IsWin9x() {
    return (GetVersion() & 0x80000000u) != 0;
}

// ---- Readability ------------------------------------------------------------------------------------------

bool RegionReadable(const MEMORY_BASIC_INFORMATION& mbi) {
    return mbi.State == MEM_COMMIT && (mbi.Protect & 0x6E) && !(mbi.Protect & PAGE_GUARD);
}

// Remembers the last few regions found readable, so that a walk over tables and the texts they point to
// (often in other sections) queries the system once per region, not once per item.
class TReadable {
  public:
    // Whether [p, p + n) is readable; the range may span several regions.
    bool Check(const void* p, uint32_t n) {
        const uint64_t a = reinterpret_cast<uintptr_t>(p), end = a + n;
        if (!p || end > UINTPTR_MAX + uint64_t{1})
            return false;
        for (const TRange& r : cache_)
            if (a >= r.lo && end <= r.hi)
                return true;
        for (uint64_t at = a; at < end || (at == a && n == 0);) {
            MEMORY_BASIC_INFORMATION mbi{};
            if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &mbi, sizeof mbi) !=
                    sizeof mbi ||
                !RegionReadable(mbi))
                return false;
            const uint64_t lo = reinterpret_cast<uintptr_t>(mbi.BaseAddress), hi = lo + mbi.RegionSize;
            if (hi <= at)
                return false;
            cache_[next_] = {lo, hi};
            next_ = (next_ + 1) % CSlots;
            at = hi;
            if (n == 0)
                break;
        }
        return true;
    }
    template <typename T>
    bool Read(const void* p, T& out) {
        if (!Check(p, sizeof(T)))
            return false;
        std::memcpy(&out, p, sizeof(T));
        return true;
    }
    // A zero-terminated text of at most maxLen characters; false when unreadable or unterminated.
    bool ReadText(const char* p, std::string& out, uint32_t maxLen = 1024) {
        out.clear();
        for (uint32_t i = 0; i < maxLen; ++i) {
            char c;
            if (!Read(p + i, c))
                return false;
            if (!c)
                return true;
            out.push_back(c);
        }
        return false;
    }

  private:
    static constexpr int CSlots = 4;
    struct TRange {
        uint64_t lo = 0, hi = 0;
    };
    TRange cache_[CSlots];
    int next_ = 0;
};

const uint8_t* At(const void* base, uint64_t offset) {
    const uint64_t a = reinterpret_cast<uintptr_t>(base) + offset;
    return a > UINTPTR_MAX ? nullptr : reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a));
}

// ---- PE helpers -------------------------------------------------------------------------------------------

bool Is64(const TImageNtHeaders32* nt) {
    return nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
}

// The data directory entry (VirtualAddress, Size); false without headers or such an entry.
bool DataDirectory(const TImageNtHeaders32* nt, DWORD index, IMAGE_DATA_DIRECTORY& dir) {
    if (!nt || index >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES)
        return false;
    if (Is64(nt)) {
        auto nt64 = reinterpret_cast<const TImageNtHeaders64*>(nt);
        if (index >= nt64->OptionalHeader.NumberOfRvaAndSizes)
            return false;
        dir = nt64->OptionalHeader.DataDirectory[index];
    } else {
        if (index >= nt->OptionalHeader.NumberOfRvaAndSizes)
            return false;
        dir = nt->OptionalHeader.DataDirectory[index];
    }
    return dir.VirtualAddress != 0;
}

struct TExports {
    const uint8_t* base = nullptr;
    TImageExportDirectory dir{};
    IMAGE_DATA_DIRECTORY range{};
    DWORD sizeOfImage = 0;
    TReadable readable;

    bool Load(HMODULE module) {
        base = reinterpret_cast<const uint8_t*>(module);
        const TImageNtHeaders32* nt = GetImageNtHeaders(module);
        if (!nt || !DataDirectory(nt, IMAGE_DIRECTORY_ENTRY_EXPORT, range))
            return false;
        sizeOfImage = GetSizeOfImage(nt);
        return readable.Read(base + range.VirtualAddress, dir);
    }
    bool Function(DWORD index, DWORD& rva) {
        return index < dir.NumberOfFunctions && readable.Read(At(base, dir.AddressOfFunctions + 4ull * index), rva);
    }
    bool NameOrdinal(DWORD index, WORD& ordinal) {
        return index < dir.NumberOfNames && readable.Read(At(base, dir.AddressOfNameOrdinals + 2ull * index), ordinal);
    }
    bool Name(DWORD index, std::string& name) {
        DWORD rva;
        return index < dir.NumberOfNames && readable.Read(At(base, dir.AddressOfNames + 4ull * index), rva) &&
               readable.ReadText(reinterpret_cast<const char*>(At(base, rva)), name);
    }
};

constexpr int CMaxForwards = 8;  // a forwarder chain longer than this (or a cycle) resolves to nil

void* ProcAddress(HMODULE module, const char* name, bool doubleCheck, int depth);

void* ExportToFuncAt(HMODULE module, DWORD rva, int depth) {
    TExports ex;
    // An entry pointing outside the image is damage, not an address to hand out.
    if (!rva || !ex.Load(module) || rva >= ex.sizeOfImage)
        return nullptr;
    const uint8_t* base = ex.base;
    if (rva < ex.range.VirtualAddress || rva - ex.range.VirtualAddress >= ex.range.Size)
        return const_cast<uint8_t*>(At(base, rva));
    // A forwarder "Module.Name".
    std::string text;
    if (depth >= CMaxForwards || !ex.readable.ReadText(reinterpret_cast<const char*>(At(base, rva)), text, 512))
        return nullptr;
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        return nullptr;
    HMODULE target = GetModuleHandleA(text.substr(0, dot).c_str());
    if (!target)
        return nullptr;
    return ProcAddress(target, text.c_str() + dot + 1, false, depth + 1);
}

// The double check: the function entry read from the module's file, when the file's export directory agrees.
bool FileFunctionRva(HMODULE module, const TExports& ex, WORD ordinal, DWORD& rva) {
    const TImageNtHeaders32* nt = GetImageNtHeaders(module);
    if (!nt)
        return false;
    const bool ownView = !NeedModuleFileMapEx;
    void* view = ownView ? NeedModuleFileMap(module) : NeedModuleFileMapEx(module);
    if (!view)
        return false;
    bool ok = false;
    TReadable readable;
    TImageExportDirectory fileDir;
    if (readable.Read(At(view, VirtualToRaw(nt, ex.range.VirtualAddress)), fileDir) &&
        fileDir.AddressOfNames == ex.dir.AddressOfNames && fileDir.AddressOfFunctions == ex.dir.AddressOfFunctions) {
        DWORD fileRva;
        if (readable.Read(At(view, VirtualToRaw(nt, ex.dir.AddressOfFunctions) + 4ull * ordinal), fileRva)) {
            rva = fileRva;
            ok = true;
        }
    }
    if (ownView)
        UnmapViewOfFile(view);
    return ok;
}

// Compares the export name at rva with `name` as the loader does (unsigned bytes, shorter first); false when the
// text leaves the image or cannot be read up to the first difference.
bool CompareExportName(TExports& ex, DWORD rva, const char* name, size_t nameLen, int& order) {
    if (rva >= ex.sizeOfImage)
        return false;
    const uint8_t* text = ex.base + rva;
    const size_t avail = ex.sizeOfImage - rva;
    const size_t span = std::min(avail, nameLen + 1);
    const bool whole = ex.readable.Check(text, static_cast<uint32_t>(span));
    for (size_t i = 0; i < span; ++i) {
        if (!whole && !ex.readable.Check(text + i, 1))
            return false;
        const uint8_t a = text[i], b = static_cast<uint8_t>(name[i]);
        if (a != b) {
            order = a < b ? -1 : 1;
            return true;
        }
    }
    if (span <= nameLen)
        return false;  // ran out of the image inside the name
    order = 0;
    return true;
}

// The first index of `name` in the export name table: a binary search over the sorted table, as the loader does;
// after a miss one linear pass, which finds the name in a table that is not sorted. The tables are checked
// readable once, and the texts through the region cache.
bool FindExportName(TExports& ex, const char* name, DWORD& index) {
    const DWORD count = ex.dir.NumberOfNames;
    const uint64_t namesEnd = uint64_t{ex.dir.AddressOfNames} + 4ull * count;
    const uint64_t ordinalsEnd = uint64_t{ex.dir.AddressOfNameOrdinals} + 2ull * count;
    if (!count || namesEnd > ex.sizeOfImage || ordinalsEnd > ex.sizeOfImage ||
        !ex.readable.Check(ex.base + ex.dir.AddressOfNames, 4 * count) ||
        !ex.readable.Check(ex.base + ex.dir.AddressOfNameOrdinals, 2 * count))
        return false;
    const uint8_t* names = ex.base + ex.dir.AddressOfNames;
    const size_t nameLen = std::strlen(name);
    auto compare = [&](DWORD i, int& order) {
        DWORD rva;
        std::memcpy(&rva, names + 4ull * i, 4);
        return CompareExportName(ex, rva, name, nameLen, order);
    };
    DWORD lo = 0, hi = count;
    bool searchable = true;
    while (lo < hi) {
        const DWORD mid = lo + (hi - lo) / 2;
        int order;
        if (!compare(mid, order)) {
            searchable = false;
            break;
        }
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    int order;
    if (searchable && lo < count && compare(lo, order) && order == 0) {
        index = lo;
        return true;
    }
    for (DWORD i = 0; i < count; ++i)
        if (compare(i, order) && order == 0) {
            index = i;
            return true;
        }
    return false;
}

void* ProcAddress(HMODULE module, const char* name, bool doubleCheck, int depth) {
    if (!module || !name)
        return nullptr;
    void* result = nullptr;
    bool found = false;
    TExports ex;
    DWORD i;
    if (ex.Load(module) && FindExportName(ex, name, i)) {
        WORD ordinal;
        DWORD rva;
        if (ex.NameOrdinal(i, ordinal) && ex.Function(ordinal, rva)) {
            found = true;
            bool confirmed = false;
            if (doubleCheck || rva > ex.sizeOfImage) {
                if (CheckProcAddress) {
                    void* address = ExportToFuncAt(module, rva, depth);
                    confirmed = CheckProcAddress(module, name, address);
                    if (confirmed)
                        result = address;
                }
                if (!confirmed)
                    FileFunctionRva(module, ex, ordinal, rva);
            }
            if (!confirmed)
                result = ExportToFuncAt(module, rva, depth);
        }
    }
    if (!found || !result)
        result = reinterpret_cast<void*>(GetProcAddress(module, name));
    return result;
}

// ---- File names -------------------------------------------------------------------------------------------

template <typename S>
S DriveOf(const S& name) {
    using C = typename S::value_type;
    if (name.size() < 2)
        return S();
    if (name[1] == C(':'))
        return name.substr(0, 3);
    if (name[0] == C('\\') && name[1] == C('\\')) {
        const size_t server = name.find(C('\\'), 2);
        if (server == S::npos)
            return S();
        const size_t share = name.find(C('\\'), server + 1);
        return share == S::npos ? name : name.substr(0, share + 1);
    }
    return S();
}

bool FindName(const std::string& path, bool shortForm, std::string& out) {
    WIN32_FIND_DATAA fd{};
    TFindHandle find(FindFirstFileA(path.c_str(), &fd));
    if (!find)
        return false;
    out = shortForm && fd.cAlternateFileName[0] ? fd.cAlternateFileName : fd.cFileName;
    return true;
}
bool FindName(const std::wstring& path, bool shortForm, std::wstring& out) {
    WIN32_FIND_DATAW fd{};
    TFindHandle find(FindFirstFileW(path.c_str(), &fd));
    if (!find)
        return false;
    out = shortForm && fd.cAlternateFileName[0] ? fd.cAlternateFileName : fd.cFileName;
    return true;
}

template <typename S>
S ConvertFileName(S name, bool shortForm) {
    using C = typename S::value_type;
    if (!name.empty() && name.back() == C('\\'))
        name.pop_back();
    const S drive = DriveOf(name);
    if (drive.empty())
        return name;
    S result;
    while (!name.empty()) {
        const size_t p = name.rfind(C('\\'));
        // A backslash before the drive part's own closing one belongs to the drive: keep the rest as it is.
        if (p == S::npos || p + 1 < drive.size()) {
            result = name + C('\\') + result;
            break;
        }
        S component = name.substr(p + 1);
        const bool wild = component.find(C('*')) != S::npos || component.find(C('?')) != S::npos;
        if (!wild && (shortForm || component.find(C('~')) != S::npos)) {
            S found;
            if (FindName(name, shortForm, found))
                component = found;
        }
        result = component + C('\\') + result;
        name.resize(p);
    }
    if (!result.empty() && result.back() == C('\\'))
        result.pop_back();
    return result;
}

// ---- File versions ----------------------------------------------------------------------------------------

// version.dll, loaded from the system folder on first use and kept for the process.
struct TVersionApi {
    using TSizeA = DWORD(WINAPI*)(LPCSTR, LPDWORD);
    using TSizeW = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using TInfoA = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
    using TInfoW = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using TQueryA = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);
    using TQueryW = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    TSizeA sizeA = nullptr;
    TSizeW sizeW = nullptr;
    TInfoA infoA = nullptr;
    TInfoW infoW = nullptr;
    TQueryA queryA = nullptr;
    TQueryW queryW = nullptr;

    static const TVersionApi& Get() {
        static TVersionApi api;
        static volatile LONG state = 0;
        if (state == 2)
            return api;
        if (InterlockedCompareExchange(&state, 1, 0) == 0) {
            char dir[MAX_PATH + 1] = {};
            const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
            HMODULE lib = n && n < MAX_PATH ? LoadLibraryA((std::string(dir, n) + "\\version.dll").c_str()) : nullptr;
            if (lib) {
                api.sizeA = reinterpret_cast<TSizeA>(GetProcAddress(lib, "GetFileVersionInfoSizeA"));
                api.sizeW = reinterpret_cast<TSizeW>(GetProcAddress(lib, "GetFileVersionInfoSizeW"));
                api.infoA = reinterpret_cast<TInfoA>(GetProcAddress(lib, "GetFileVersionInfoA"));
                api.infoW = reinterpret_cast<TInfoW>(GetProcAddress(lib, "GetFileVersionInfoW"));
                api.queryA = reinterpret_cast<TQueryA>(GetProcAddress(lib, "VerQueryValueA"));
                api.queryW = reinterpret_cast<TQueryW>(GetProcAddress(lib, "VerQueryValueW"));
            }
            InterlockedExchange(&state, 2);
        } else {
            while (state != 2)
                Sleep(0);
        }
        return api;
    }
};

std::string VersionStrA(const std::string& fileName) {
    const TVersionApi& api = TVersionApi::Get();
    if (!api.sizeA || !api.infoA || !api.queryA)
        return {};
    DWORD handle = 0;
    const DWORD size = api.sizeA(fileName.c_str(), &handle);
    if (!size)
        return {};
    std::vector<uint8_t> data(size);
    if (!api.infoA(fileName.c_str(), 0, size, data.data()))
        return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (api.queryA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO) && (fixed->dwFileVersionMS || fixed->dwFileVersionLS))
        return FileVersionToStr(static_cast<uint64_t>(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS);
    WORD* translation = nullptr;
    if (!api.queryA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
        !translation || len < 4)
        return {};
    const std::string key = "\\StringFileInfo\\" + IntToHex32A(translation[0] | 0x10000).substr(1) +
                            IntToHex32A(translation[1] | 0x10000).substr(1) + "\\FileVersion";
    char* text = nullptr;
    if (!api.queryA(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &len) || !text || !len)
        return {};
    return RetTrimStr(std::string(text, strnlen(text, len)));
}

std::wstring VersionStrW(const std::wstring& fileName) {
    const TVersionApi& api = TVersionApi::Get();
    if (!api.sizeW || !api.infoW || !api.queryW)
        return {};
    DWORD handle = 0;
    const DWORD size = api.sizeW(fileName.c_str(), &handle);
    if (!size)
        return {};
    std::vector<uint8_t> data(size);
    if (!api.infoW(fileName.c_str(), 0, size, data.data()))
        return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (api.queryW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO) && (fixed->dwFileVersionMS || fixed->dwFileVersionLS))
        return FileVersionToStrW(static_cast<uint64_t>(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS);
    WORD* translation = nullptr;
    if (!api.queryW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
        !translation || len < 4)
        return {};
    const std::wstring key = L"\\StringFileInfo\\" + IntToHex32W(translation[0] | 0x10000).substr(1) +
                             IntToHex32W(translation[1] | 0x10000).substr(1) + L"\\FileVersion";
    wchar_t* text = nullptr;
    if (!api.queryW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &len) || !text || !len)
        return {};
    return RetTrimStr(std::wstring(text, wcsnlen(text, len)));
}

// ---- Message-handler windows ------------------------------------------------------------------------------

struct TMsgHandlerEntry {
    UINT message;
    TMsgHandler handler;
    TMsgHandlerOO method;
};
struct TMsgHandlerWindow {
    DWORD threadId;
    HWND window;
    std::vector<TMsgHandlerEntry> handlers;
    ATOM atom;
};

std::vector<TMsgHandlerWindow> MsgHandlerWindows;
HANDLE MsgHandlerMutex = nullptr;

HANDLE HandlerMutex() {
    if (HANDLE m = MsgHandlerMutex)
        return m;
    HANDLE created = CreateMutexA(nullptr, FALSE, nullptr);
    if (!created)
        return nullptr;
    if (InterlockedCompareExchangePointer(&MsgHandlerMutex, created, nullptr) != nullptr) {
        CloseHandle(created);  // another thread won the race
    } else if (HideLeak_) {
        HideLeak_(created);
    }
    return MsgHandlerMutex;
}

TMsgHandlerWindow* FindThread(DWORD threadId) {
    for (auto& w : MsgHandlerWindows)
        if (w.threadId == threadId)
            return &w;
    return nullptr;
}

// Messages the handler windows pass to their handlers.
bool IsHandledMessage(UINT message) {
    switch (message) {
        case 0x11:
        case 0x12:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x2A:
        case 0x41:
        case 0x48:
        case 0x4A:
        case 0x50:
        case 0x51:
        case 0x54:
        case 0x7E:
            return true;
        default:
            return message >= 0x218;
    }
}

LRESULT CALLBACK MsgHandlerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    LRESULT result = 0;
    try {
        result = DefWindowProcAW(window, message, wParam, lParam);
        if (!IsHandledMessage(message))
            return result;
        std::vector<TMsgHandlerEntry> handlers;
        {
            TScopedLock lock(MsgHandlerMutex);
            if (!lock.Locked())
                return result;
            for (const auto& w : MsgHandlerWindows)
                if (w.window == window)
                    handlers = w.handlers;
        }
        for (const auto& h : handlers) {
            if (h.message != message)
                continue;
            if (h.handler)
                h.handler(window, message, wParam, lParam, result);
            else if (h.method.code)
                h.method.code(h.method.object, window, message, wParam, lParam, result);
        }
    } catch (...) {
        Runtime::HandleAppException(nullptr);
    }
    return result;
}

std::string HandlerClassName(DWORD threadId) {
    return "zunToolsMsgHandlerWindow" + IntToHexExA(threadId) +
           IntToHexExA(reinterpret_cast<uintptr_t>(&MsgHandlerWindow));
}

void DestroyHandlerWindow(HWND window, ATOM atom, DWORD threadId) {
    DestroyWindow(window);
    HINSTANCE instance = GetModuleHandleA(nullptr);
    if (!atom || !UnregisterClassA(MAKEINTATOM(atom), instance))
        UnregisterClassA(HandlerClassName(threadId).c_str(), instance);
}

// ---- 16-bit resources (9x line) ---------------------------------------------------------------------------

// Calls a 16-bit routine taking one word through QT_Thunk. The thunk uses the caller's frame below ebp as
// scratch space, hence the reserved locals; esp is saved around the call.
__attribute__((noinline)) WORD CallThunk16(void* qtThunk, DWORD proc16, WORD arg) {
    volatile uint8_t scratch[0x40];
    scratch[0] = 0;
    asm volatile("" : : "r"(scratch) : "memory");
    DWORD eax = reinterpret_cast<uintptr_t>(qtThunk), edx = proc16, ecx = arg;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushw %%cx\n\t"
        "call *%%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "+a"(eax), "+d"(edx), "+c"(ecx)
        :
        : "esi", "edi", "ebx", "memory", "cc");
    return static_cast<WORD>(eax);
}

}  // namespace

TScopedLock::TScopedLock(CRITICAL_SECTION* section) noexcept : section_(section), locked_(section != nullptr) {
    if (section_)
        EnterCriticalSection(section_);
}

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

ATOM RegisterWindowClassAW(bool wide, const TWindowClassDesc& desc) {
    // The arrow is a shared system cursor: the same handle in either form.
    const HCURSOR cursor = desc.arrowCursor ? LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)) : nullptr;
    auto fill = [&](auto& wc, auto name) {
        wc.style = desc.style;
        wc.lpfnWndProc = desc.proc;
        wc.hInstance = desc.instance;
        wc.hCursor = cursor;
        wc.hbrBackground = desc.background;
        wc.lpszClassName = name;
    };
    if (!wide) {
        WNDCLASSA wc{};
        fill(wc, desc.name);
        return RegisterClassA(&wc);
    }
    const std::string ascii = desc.name;
    const std::wstring name(ascii.begin(), ascii.end());
    WNDCLASSW wc{};
    fill(wc, name.c_str());
    return RegisterClassW(&wc);
}

HWND CreateWindowAW(bool wide, DWORD exStyle, const char* className, const std::wstring& title, DWORD style,
                    const RECT& bounds, HWND parent, HINSTANCE instance) {
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    if (!wide)
        return CreateWindowExA(exStyle, className, WideToAnsiEx(title).c_str(), style, bounds.left, bounds.top, w, h,
                               parent, nullptr, instance, nullptr);
    const std::string ascii = className;
    const std::wstring name(ascii.begin(), ascii.end());
    return CreateWindowExW(exStyle, name.c_str(), title.c_str(), style, bounds.left, bounds.top, w, h, parent,
                           nullptr, instance, nullptr);
}

LRESULT DefWindowProcAW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return IsWindowUnicode(window) ? DefWindowProcW(window, message, wParam, lParam)
                                   : DefWindowProcA(window, message, wParam, lParam);
}

bool ProcessThreadMessages(bool wide, HANDLE stop) {
    MSG msg;
    while (wide ? PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) : PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // the loop that asked to quit must still see it
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        TranslateMessage(&msg);
        if (wide)
            DispatchMessageW(&msg);
        else
            DispatchMessageA(&msg);
        if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
            break;
    }
    return true;
}

// ---- System description -----------------------------------------------------------------------------------

bool ReadNtVersion(TRtlGetVersion rtlGetVersion, TGetVersionExW getVersionExW, TOsFacts& facts) {
    facts.version = {};
    facts.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    if (rtlGetVersion && rtlGetVersion(&facts.version) == 0) {
        facts.recordSize = sizeof(OSVERSIONINFOEXW);
        return true;
    }
    for (DWORD size : {DWORD{sizeof(OSVERSIONINFOEXW)}, DWORD{sizeof(OSVERSIONINFOW)}}) {
        facts.version = {};
        facts.version.dwOSVersionInfoSize = size;
        if (getVersionExW && getVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&facts.version))) {
            facts.recordSize = size;
            return true;
        }
    }
    facts.version = {};
    facts.recordSize = 0;
    return false;
}

TOS DescribeOS(const TOsFacts& facts) {
    const OSVERSIONINFOEXW& v = facts.version;
    TOS os;
    os.major = v.dwMajorVersion;
    os.minor = v.dwMinorVersion;
    os.spStr.assign(v.szCSDVersion, wcsnlen(v.szCSDVersion, 128));
    os.win9x = v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    os.winNt = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
    os.build = os.win9x ? (v.dwBuildNumber & 0xFFFF) : v.dwBuildNumber;
    if (os.win9x) {
        TOsEnum e = osNone;
        if (os.major == 4) {
            if (os.minor < 10)
                e = os.build <= 1000 ? osWin95 : osWin95osr2;
            else if (os.minor == 10)
                e = os.build > 2700 ? osWinME : (os.build <= 2000 ? osWin98 : osWin98se);
            else if (os.minor <= 90)
                e = osWinME;
            else
                e = osWin9xNew;
        } else if (os.major > 4) {
            e = osWin9xNew;
        }
        os.win9xEnum = os.Enum = e;
    } else if (os.winNt) {
        const bool workstation = v.wProductType == VER_NT_WORKSTATION;
        auto pick = [workstation](TOsEnum ws, TOsEnum server) { return workstation ? ws : server; };
        TOsEnum e = osWinNtNew;
        switch (os.major) {
            case 0:
            case 1:
            case 2:
            case 3:
                e = osWinNtOld;
                break;
            case 4:
                e = osWinNt4;
                break;
            case 5:
                e = os.minor == 0 ? osWin2k : (os.minor == 1 || workstation) ? osWinXP : osWin2003;
                break;
            case 6:
                switch (os.minor) {
                    case 0:
                        e = pick(osWinVista, osWin2008);
                        break;
                    case 1:
                        e = pick(osWin7, osWin2008r2);
                        break;
                    case 2:
                        e = pick(osWin8, osWin2012);
                        break;
                    case 3:
                        e = pick(osWin81, osWin2012r2);
                        break;
                    default:
                        e = osWinNtNew;
                }
                break;
            case 10:
                e = osWin10;
                break;
            default:
                e = osWinNtNew;
        }
        os.winNtEnum = os.Enum = e;
        if (facts.recordSize >= sizeof(OSVERSIONINFOEXW))
            os.spNo = v.wServicePackMajor;
        else if (os.spStr.size() > 13)
            os.spNo = static_cast<uint32_t>(StrToIntEx(false, os.spStr.c_str() + 13, int(os.spStr.size() - 13)));
        os.x64 = facts.x64;
    }
    os.description = COsDescr[os.Enum];
    if (os.winNt) {
        if (facts.serverR2)
            os.description += L" R2";
        if (facts.tabletPc)
            os.description += L" Tablet PC";
        if (facts.starter)
            os.description += L" Starter";
        if (os.Enum < osWinVista && facts.mediaCenter)
            os.description += L" Media Center";
        if (os.x64)
            os.description += L" x64";
        if (!os.spStr.empty())
            os.description += L" " + os.spStr;
    }
    return os;
}

namespace {
TOS os_;
volatile LONG osReady = 0;  // 0 not computed, 1 being computed, 2 ready

TOsFacts GatherOsFacts() {
    TOsFacts facts;
    if (IsWin9x()) {
        OSVERSIONINFOA a{};
        a.dwOSVersionInfoSize = sizeof a;
        if (GetVersionExA(&a)) {
            facts.recordSize = sizeof a;
            facts.version.dwMajorVersion = a.dwMajorVersion;
            facts.version.dwMinorVersion = a.dwMinorVersion;
            facts.version.dwBuildNumber = a.dwBuildNumber;
            facts.version.dwPlatformId = a.dwPlatformId;
            for (int i = 0; i < 128 && a.szCSDVersion[i]; ++i)
                facts.version.szCSDVersion[i] = static_cast<unsigned char>(a.szCSDVersion[i]);
        }
        return facts;
    }
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto rtl = ntdll ? reinterpret_cast<TRtlGetVersion>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    ReadNtVersion(rtl, &GetVersionExW, facts);
    using TGetNativeSystemInfo = void(WINAPI*)(SYSTEM_INFO*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (auto native =
            kernel ? reinterpret_cast<TGetNativeSystemInfo>(GetProcAddress(kernel, "GetNativeSystemInfo")) : nullptr) {
        SYSTEM_INFO si{};
        native(&si);
        facts.x64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    }
    facts.serverR2 = GetSystemMetrics(89) != 0;
    facts.tabletPc = GetSystemMetrics(86) != 0;
    facts.starter = GetSystemMetrics(88) != 0;
    facts.mediaCenter = GetSystemMetrics(87) != 0;
    return facts;
}
}  // namespace

const TOS& OS() {
    if (osReady == 2)
        return os_;
    if (InterlockedCompareExchange(&osReady, 1, 0) == 0) {
        os_ = DescribeOS(GatherOsFacts());
        InterlockedExchange(&osReady, 2);
    } else {
        while (osReady != 2)
            Sleep(0);
    }
    return os_;
}

WORD GetFreeSystemResources(WORD resourceKind) {
    if (!IsWin9x())
        return 0;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel)
        return 0;
    using TLoadLibrary16 = DWORD(WINAPI*)(LPCSTR);
    using TFreeLibrary16 = void(WINAPI*)(DWORD);
    using TGetProcAddress16 = DWORD(WINAPI*)(DWORD, LPCSTR);
    auto load16 = reinterpret_cast<TLoadLibrary16>(GetProcAddress(kernel, MAKEINTRESOURCEA(35)));
    auto free16 = reinterpret_cast<TFreeLibrary16>(GetProcAddress(kernel, MAKEINTRESOURCEA(36)));
    auto proc16 = reinterpret_cast<TGetProcAddress16>(GetProcAddress(kernel, MAKEINTRESOURCEA(37)));
    void* thunk = reinterpret_cast<void*>(GetProcAddress(kernel, "QT_Thunk"));
    if (!load16 || !free16 || !proc16 || !thunk)
        return 0;
    const DWORD user = load16("user.exe");
    if (user < 32)
        return 0;
    const DWORD fn = proc16(user, "GetFreeSystemResources");
    const WORD result = fn ? CallThunk16(thunk, fn, resourceKind) : 0;
    free16(user);
    return result;
}

// ---- Files ------------------------------------------------------------------------------------------------

std::string ExtractFileDriveA(const std::string& fileName) {
    return DriveOf(fileName);
}
std::string GetShortFileName(const std::string& fileName) {
    return ConvertFileName(fileName, true);
}
std::wstring GetShortFileName(const std::wstring& fileName) {
    return ConvertFileName(fileName, true);
}
std::string GetLongFileName(const std::string& fileName) {
    return ConvertFileName(fileName, false);
}
std::wstring GetLongFileName(const std::wstring& fileName) {
    return ConvertFileName(fileName, false);
}

std::string FileVersionToStr(uint64_t version) {
    return IntToStrExA(static_cast<uint32_t>(version >> 48)) + "." +
           IntToStrExA(static_cast<uint32_t>(version >> 32 & 0xFFFF)) + "." +
           IntToStrExA(static_cast<uint32_t>(version >> 16 & 0xFFFF)) + "." +
           IntToStrExA(static_cast<uint32_t>(version & 0xFFFF));
}
std::wstring FileVersionToStrW(uint64_t version) {
    return AnsiToWide(FileVersionToStr(version));
}

std::string GetFileVersionStr(const std::string& fileName) {
    try {
        return VersionStrA(fileName);
    } catch (...) {
        return {};
    }
}
std::wstring GetFileVersionStr(const std::wstring& fileName) {
    try {
        return IsWin9x() ? AnsiToWide(VersionStrA(WideToAnsi(fileName))) : VersionStrW(fileName);
    } catch (...) {
        return {};
    }
}

// ---- Thunks and handler windows ---------------------------------------------------------------------------

void* MethodToProcedure(void* object, void* method, int maxParamCount) {
    uint8_t* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 17, MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (!code)
        return nullptr;
    const uint32_t obj = reinterpret_cast<uintptr_t>(object);
    const uint32_t cell = reinterpret_cast<uintptr_t>(code + 13);
    const uint32_t target = reinterpret_cast<uintptr_t>(method);
    code[0] = 0x58;  // pop eax: the return address
    code[1] = 0x68;  // push object
    std::memcpy(code + 2, &obj, 4);
    code[6] = 0x50;  // push eax
    code[7] = 0xFF;  // jmp [cell]
    code[8] = 0x25;
    std::memcpy(code + 9, &cell, 4);
    std::memcpy(code + 13, &target, 4);
    DWORD old = 0;
    VirtualProtect(code, 17, PAGE_EXECUTE_READ, &old);
    FlushInstructionCache(GetCurrentProcess(), code, 17);
    return code;
}

HWND MsgHandlerWindow(DWORD threadId) {
    const DWORD self = GetCurrentThreadId();
    const DWORD tid = threadId ? threadId : self;
    HANDLE mutex = HandlerMutex();
    {
        TScopedLock lock(mutex);
        if (!lock.Locked())
            return nullptr;
        if (TMsgHandlerWindow* w = FindThread(tid))
            return w->window;
    }
    if (tid != self)
        return nullptr;
    // Only this thread creates its window, so nobody else can add an entry for it meanwhile.
    HINSTANCE instance = GetModuleHandleA(nullptr);
    const std::string className = HandlerClassName(tid);
    const bool wide = !IsWin9x();
    const ATOM atom = RegisterWindowClassAW(wide, {&MsgHandlerWindowProc, instance, className.c_str()});
    const HWND window =
        CreateWindowAW(wide, WS_EX_TOOLWINDOW, className.c_str(), L"", WS_POPUP, {}, nullptr, instance);
    if (!window) {
        if (atom)
            UnregisterClassA(MAKEINTATOM(atom), instance);
        return nullptr;
    }
    try {
        TScopedLock lock(mutex);
        if (!lock.Locked())
            throw 0;
        MsgHandlerWindows.push_back({tid, window, {}, atom});
    } catch (...) {
        DestroyHandlerWindow(window, atom, tid);
        return nullptr;
    }
    return window;
}

void AllowWindowMessage(HWND window, UINT message) {
    HMODULE user = GetModuleHandleA("user32.dll");
    if (!user)
        return;
    using TFilterEx = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    using TFilter = BOOL(WINAPI*)(UINT, DWORD);
    if (auto ex = reinterpret_cast<TFilterEx>(GetProcAddress(user, "ChangeWindowMessageFilterEx")))
        ex(window, message, 1, nullptr);
    else if (auto plain = reinterpret_cast<TFilter>(GetProcAddress(user, "ChangeWindowMessageFilter")))
        plain(message, 1);
}

UINT AddMsgHandler_(TMsgHandler handler, UINT message, DWORD threadId, TMsgHandlerOO method) {
    if (!handler && !method.code)
        return 0;
    HWND window = MsgHandlerWindow(threadId);
    if (!window)
        return 0;
    const DWORD tid = threadId ? threadId : GetCurrentThreadId();
    try {
        TScopedLock lock(MsgHandlerMutex);
        if (!lock.Locked())
            return 0;
        TMsgHandlerWindow* w = FindThread(tid);
        if (!w)
            return 0;
        auto uses = [w](UINT m) {
            return std::any_of(w->handlers.begin(), w->handlers.end(), [m](const auto& h) { return h.message == m; });
        };
        if (message == 0) {
            message = 1024;
            while (uses(message))
                ++message;
        } else {
            for (const auto& h : w->handlers)
                if (h.message == message && h.handler == handler && h.method == method)
                    return 0;
        }
        w->handlers.push_back({message, handler, method});
    } catch (...) {
        return 0;
    }
    AllowWindowMessage(window, message);
    return message;
}

UINT AddMsgHandler(TMsgHandler handler, UINT message, DWORD threadId) {
    return AddMsgHandler_(handler, message, threadId, {});
}

bool DelMsgHandler_(TMsgHandler handler, UINT message, DWORD threadId, TMsgHandlerOO method) {
    if (!MsgHandlerMutex)
        return false;
    const DWORD self = GetCurrentThreadId();
    const DWORD tid = threadId ? threadId : self;
    bool removed = false;
    HWND closeWindow = nullptr;
    ATOM atom = 0;
    {
        TScopedLock lock(MsgHandlerMutex);
        if (!lock.Locked())
            return false;
        TMsgHandlerWindow* w = FindThread(tid);
        if (!w)
            return false;
        auto& hs = w->handlers;
        for (size_t i = hs.size(); i-- > 0;) {
            if (hs[i].handler == handler && hs[i].method == method && (message == 0 || hs[i].message == message)) {
                hs[i] = hs.back();
                hs.pop_back();
                removed = true;
            }
        }
        if (hs.empty()) {
            // The entry goes with its last handler, also when its window is already gone.
            if (IsWindow(w->window))
                closeWindow = w->window;
            atom = w->atom;
            *w = std::move(MsgHandlerWindows.back());
            MsgHandlerWindows.pop_back();
        }
    }
    if (closeWindow) {
        if (tid == self) {
            DestroyHandlerWindow(closeWindow, atom, tid);
        } else {
            // Its own thread destroys it later, when this module may be unloaded: no message may reach our procedure.
            if (IsWindowUnicode(closeWindow))
                SetWindowLongPtrW(closeWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
            else
                SetWindowLongPtrA(closeWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
            PostMessageA(closeWindow, WM_CLOSE, 0, 0);
        }
    }
    return removed;
}

bool DelMsgHandler(TMsgHandler handler, UINT message, DWORD threadId) {
    return DelMsgHandler_(handler, message, threadId, {});
}

void FinalMsgHandler() {
    HANDLE mutex = InterlockedExchangePointer(&MsgHandlerMutex, nullptr);
    if (mutex)
        CloseHandle(mutex);
    MsgHandlerWindows.clear();
    MsgHandlerWindows.shrink_to_fit();
}

// ---- PE readers -------------------------------------------------------------------------------------------

bool FindModule(const void* address, HMODULE& module, std::string& fileName) {
    module = nullptr;
    fileName.clear();
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT || !mbi.AllocationBase)
        return false;
    module = static_cast<HMODULE>(mbi.AllocationBase);
    if (IsWin9x()) {
        char name[MAX_PATH + 1] = {};
        const DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
        if (!n)
            return false;
        fileName.assign(name, n);
    } else {
        wchar_t name[MAX_PATH + 1] = {};
        const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
        if (!n)
            return false;
        fileName = WideToAnsi(std::wstring(name, n));
    }
    return true;
}

TImageNtHeaders32* GetImageNtHeaders(HMODULE module) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
    if (!base || IsBadReadPtr2(base, 2))
        return nullptr;
    WORD magic;
    std::memcpy(&magic, base, 2);
    LONG newHeader;
    if (magic != CEMAGIC || IsBadReadPtr2(base + CENEWHDR, 4))
        return nullptr;
    std::memcpy(&newHeader, base + CENEWHDR, 4);
    const uint8_t* nt = newHeader >= 0 ? At(base, static_cast<uint32_t>(newHeader)) : nullptr;
    if (!nt || IsBadReadPtr2(nt, sizeof(TImageNtHeaders32)))
        return nullptr;
    auto headers = reinterpret_cast<TImageNtHeaders32*>(const_cast<uint8_t*>(nt));
    if (headers->Signature != CPEMAGIC)
        return nullptr;
    if (Is64(headers) && IsBadReadPtr2(nt, sizeof(TImageNtHeaders64)))
        return nullptr;
    return headers;
}

void* GetImageDataDirectory(HMODULE module, DWORD index) {
    IMAGE_DATA_DIRECTORY dir;
    if (!DataDirectory(GetImageNtHeaders(module), index, dir))
        return nullptr;
    return const_cast<uint8_t*>(At(module, dir.VirtualAddress));
}

TImageExportDirectory* GetImageExportDirectory(HMODULE module) {
    auto dir = static_cast<TImageExportDirectory*>(GetImageDataDirectory(module, IMAGE_DIRECTORY_ENTRY_EXPORT));
    return dir && !IsBadReadPtr2(dir, sizeof *dir) ? dir : nullptr;
}

DWORD GetSizeOfImage(const TImageNtHeaders32* headers) {
    if (!headers)
        return 0;
    return Is64(headers) ? reinterpret_cast<const TImageNtHeaders64*>(headers)->OptionalHeader.SizeOfImage
                         : headers->OptionalHeader.SizeOfImage;
}

DWORD VirtualToRaw(const TImageNtHeaders32* headers, DWORD rva) {
    if (!headers)
        return rva;
    // The section table follows the optional header (248 bytes from the headers for PE32, 264 for PE32+).
    const uint8_t* table =
        reinterpret_cast<const uint8_t*>(&headers->OptionalHeader) + headers->FileHeader.SizeOfOptionalHeader;
    const WORD count = headers->FileHeader.NumberOfSections;
    if (!count || IsBadReadPtr2(table, count * sizeof(IMAGE_SECTION_HEADER)))
        return rva;
    auto sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(table);
    for (WORD i = 0; i < count; ++i) {
        if (rva < sections[i].VirtualAddress)
            continue;
        if (i + 1 == count || rva < sections[i + 1].VirtualAddress)
            return rva + sections[i].PointerToRawData - sections[i].VirtualAddress;
    }
    return rva;
}

void* NeedModuleFileMap(HMODULE module) {
    if (IsWine || !module)
        return nullptr;
    TFileHandle file;
    if (IsWin9x()) {
        char name[MAX_PATH + 1] = {};
        if (!GetModuleFileNameA(module, name, MAX_PATH))
            return nullptr;
        file.Reset(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    } else {
        std::vector<wchar_t> name(32768);
        if (!GetModuleFileNameW(module, name.data(), 32767))
            return nullptr;
        file.Reset(CreateFileW(name.data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    if (!file)
        return nullptr;
    TKernelHandle map(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!map)
        return nullptr;
    return MapViewOfFile(map.Get(), FILE_MAP_READ, 0, 0, 0);
}

void* ExportToFunc(HMODULE module, DWORD rva) {
    return ExportToFuncAt(module, rva, 0);
}

void* GetImageProcAddress(HMODULE module, const char* name, bool doubleCheck) {
    return ProcAddress(module, name, doubleCheck, 0);
}

void* GetImageProcAddress(HMODULE module, DWORD ordinal) {
    TExports ex;
    if (!module || !ex.Load(module))
        return nullptr;
    const DWORD index = ordinal - ex.dir.Base;
    DWORD rva;
    if (ordinal < ex.dir.Base || !ex.Function(index, rva) || !rva)
        return nullptr;
    return ExportToFunc(module, rva);
}

std::string GetImageProcName(HMODULE module, const void* address, bool unmangle) {
    TExports ex;
    if (!module || !ex.Load(module))
        return {};
    const uintptr_t a = reinterpret_cast<uintptr_t>(address), base = reinterpret_cast<uintptr_t>(module);
    if (a <= base || a - base > 0xFFFFFFFFu)
        return {};
    const DWORD target = static_cast<DWORD>(a - base);
    std::string name;
    for (DWORD i = 0; i < ex.dir.NumberOfFunctions; ++i) {
        DWORD rva;
        if (!ex.Function(i, rva))
            return {};
        if (rva != target)
            continue;
        for (DWORD j = 0; j < ex.dir.NumberOfNames; ++j) {
            WORD ordinal;
            if (!ex.NameOrdinal(j, ordinal))
                break;
            if (ordinal == i) {
                ex.Name(j, name);
                break;
            }
        }
        if (name.empty())
            name = "#" + IntToStrExA(ex.dir.Base + i);
        break;
    }
    if (unmangle && !name.empty()) {
        std::string unit, routine = name;
        if (UnmangleA(routine, unit))
            name = unit + "." + routine;
    }
    return name;
}

std::wstring GetImageProcNameW(HMODULE module, const void* address, bool unmangle) {
    return AnsiToWide(GetImageProcName(module, address, unmangle));
}

namespace {

constexpr WORD CMaxSections = 96;  // the loader's limit

// A module's image in memory, every read bounded by its size and checked readable. A module loaded as a data file
// (handle with the low bit set) is a flat view of the file; its RVAs go through the section table.
class TImageView {
  public:
    bool Open(HMODULE module) {
        const uintptr_t handle = reinterpret_cast<uintptr_t>(module);
        flat_ = (handle & 1) != 0;
        base_ = reinterpret_cast<const uint8_t*>(handle & ~uintptr_t{3});
        nt_ = GetImageNtHeaders(reinterpret_cast<HMODULE>(const_cast<uint8_t*>(base_)));
        if (!nt_)
            return false;
        size_ = flat_ ? ViewExtent() : GetSizeOfImage(nt_);
        if (!flat_)
            return size_ != 0;
        sectionCount_ = nt_->FileHeader.NumberOfSections;
        sections_ = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
            reinterpret_cast<const uint8_t*>(&nt_->OptionalHeader) + nt_->FileHeader.SizeOfOptionalHeader);
        headersSize_ = Is64(nt_) ? reinterpret_cast<const TImageNtHeaders64*>(nt_)->OptionalHeader.SizeOfHeaders
                                 : nt_->OptionalHeader.SizeOfHeaders;
        return sectionCount_ <= CMaxSections &&
               readable_.Check(sections_, sectionCount_ * static_cast<uint32_t>(sizeof(IMAGE_SECTION_HEADER)));
    }
    const TImageNtHeaders32* Headers() const { return nt_; }
    // [rva, rva + n) inside the image and readable, else nil.
    const uint8_t* At(DWORD rva, DWORD n) {
        uint64_t offset = rva;
        if (flat_ && !FileOffset(rva, n, offset))
            return nullptr;
        if (offset + n > size_ || !readable_.Check(base_ + offset, n))
            return nullptr;
        return base_ + offset;
    }
    template <typename T>
    bool Read(DWORD rva, T& out) {
        const uint8_t* p = At(rva, sizeof(T));
        if (p)
            std::memcpy(&out, p, sizeof(T));
        return p != nullptr;
    }

  private:
    // The extent of the view: its regions from the base on.
    DWORD ViewExtent() const {
        uint64_t end = reinterpret_cast<uintptr_t>(base_);
        for (;;) {
            MEMORY_BASIC_INFORMATION mbi{};
            if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(end)), &mbi, sizeof mbi) !=
                    sizeof mbi ||
                mbi.AllocationBase != base_ || mbi.State != MEM_COMMIT || !mbi.RegionSize)
                break;
            end += mbi.RegionSize;
            if (end - reinterpret_cast<uintptr_t>(base_) >= 0xFFFFFFFFu)
                break;
        }
        return static_cast<DWORD>(std::min<uint64_t>(end - reinterpret_cast<uintptr_t>(base_), 0xFFFFFFFFu));
    }
    bool FileOffset(DWORD rva, DWORD n, uint64_t& offset) const {
        if (uint64_t{rva} + n <= headersSize_) {
            offset = rva;
            return true;
        }
        for (WORD i = 0; i < sectionCount_; ++i) {
            const IMAGE_SECTION_HEADER& s = sections_[i];
            if (rva >= s.VirtualAddress && uint64_t{rva} + n <= uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
                offset = uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
                return true;
            }
        }
        return false;
    }

    const uint8_t* base_ = nullptr;
    const TImageNtHeaders32* nt_ = nullptr;
    uint64_t size_ = 0;
    bool flat_ = false;
    const IMAGE_SECTION_HEADER* sections_ = nullptr;
    WORD sectionCount_ = 0;
    DWORD headersSize_ = 0;
    TReadable readable_;
};

// A resource key: an identifier (an integer resource or "#123"), or a name matched as the system does (the given
// name upper-cased, the stored one as it is).
struct TResKey {
    const wchar_t* name = nullptr;
    WORD id = 0;
    explicit TResKey(const wchar_t* key) {
        if (IS_INTRESOURCE(key)) {
            id = LOWORD(reinterpret_cast<uintptr_t>(key));
        } else if (key[0] == L'#') {
            DWORD v = 0;
            for (const wchar_t* p = key + 1; *p >= L'0' && *p <= L'9' && v <= 0xFFFF; ++p)
                v = v * 10 + static_cast<DWORD>(*p - L'0');
            id = static_cast<WORD>(v);
        } else {
            name = key;
        }
    }
};

// The resource directory, walked within its own bounds: every directory, entry, name and data record must lie
// inside [root, root + size) of the image.
class TResourceTree {
  public:
    TResourceTree(TImageView& view, DWORD root, DWORD size) : view_(view), root_(root), size_(size) {}

    // The entry of the directory at `dir` (relative to the root) that matches the key; its OffsetToData.
    bool Find(DWORD dir, const TResKey& key, DWORD& target) {
        DWORD first, count;
        if (!Entries(dir, first, count))
            return false;
        for (DWORD i = 0; i < count; ++i) {
            IMAGE_RESOURCE_DIRECTORY_ENTRY e;
            if (!Entry(first, i, e))
                return false;
            if (key.name ? e.NameIsString && NameEquals(e.NameOffset, key.name) : !e.NameIsString && e.Id == key.id) {
                target = e.OffsetToData;
                return true;
            }
        }
        return false;
    }
    // The language entry: neutral, then the user's language, then US English, then the first one.
    bool FindLanguage(DWORD dir, DWORD& target) {
        const WORD preferred[] = {0, GetUserDefaultLangID(), 0x409};
        for (WORD lang : preferred)
            if (Find(dir, TResKey(MAKEINTRESOURCEW(lang)), target))
                return true;
        DWORD first, count;
        IMAGE_RESOURCE_DIRECTORY_ENTRY e;
        if (!Entries(dir, first, count) || !count || !Entry(first, 0, e))
            return false;
        target = e.OffsetToData;
        return true;
    }
    bool Read(DWORD offset, DWORD n, const uint8_t*& p) {
        p = uint64_t{offset} + n <= size_ ? view_.At(root_ + offset, n) : nullptr;
        return p != nullptr;
    }

  private:
    bool Entries(DWORD dir, DWORD& first, DWORD& count) {
        const uint8_t* p;
        if (!Read(dir, sizeof(IMAGE_RESOURCE_DIRECTORY), p))
            return false;
        IMAGE_RESOURCE_DIRECTORY d;
        std::memcpy(&d, p, sizeof d);
        first = dir + sizeof d;
        count = DWORD{d.NumberOfNamedEntries} + d.NumberOfIdEntries;
        return uint64_t{first} + 8ull * count <= size_;
    }
    bool Entry(DWORD first, DWORD i, IMAGE_RESOURCE_DIRECTORY_ENTRY& e) {
        const uint8_t* p;
        if (!Read(first + 8 * i, sizeof e, p))
            return false;
        std::memcpy(&e, p, sizeof e);
        return true;
    }
    bool NameEquals(DWORD offset, const wchar_t* key) {
        const uint8_t* p;
        WORD len;
        if (!Read(offset, 2, p))
            return false;
        std::memcpy(&len, p, 2);
        if (wcslen(key) != len || !Read(offset + 2, 2u * len, p))
            return false;
        for (WORD i = 0; i < len; ++i) {
            wchar_t stored, given = key[i];
            std::memcpy(&stored, p + 2 * i, 2);
            if (given >= L'a' && given <= L'z')
                given = static_cast<wchar_t>(given - L'a' + L'A');
            if (stored != given)
                return false;
        }
        return true;
    }

    TImageView& view_;
    DWORD root_, size_;
};

}  // namespace

bool FindImageResource(HMODULE module, const wchar_t* resType, const wchar_t* resName, const void*& data, DWORD& size) {
    data = nullptr;
    size = 0;
    if (!module || !resType || !resName)
        return false;
    TImageView view;
    IMAGE_DATA_DIRECTORY dir;
    if (!view.Open(module) || !DataDirectory(view.Headers(), IMAGE_DIRECTORY_ENTRY_RESOURCE, dir))
        return false;
    TResourceTree tree(view, dir.VirtualAddress, dir.Size);
    constexpr DWORD CSubdirectory = IMAGE_RESOURCE_DATA_IS_DIRECTORY;
    DWORD typeDir, nameDir, leaf;
    if (!tree.Find(0, TResKey(resType), typeDir) || !(typeDir & CSubdirectory) ||
        !tree.Find(typeDir & ~CSubdirectory, TResKey(resName), nameDir) || !(nameDir & CSubdirectory) ||
        !tree.FindLanguage(nameDir & ~CSubdirectory, leaf) || (leaf & CSubdirectory))
        return false;
    const uint8_t* p;
    IMAGE_RESOURCE_DATA_ENTRY entry;
    if (!tree.Read(leaf, sizeof entry, p))
        return false;
    std::memcpy(&entry, p, sizeof entry);
    if (entry.Size > CMaxResourceSize)
        return false;
    const uint8_t* bytes = view.At(entry.OffsetToData, entry.Size);
    if (!bytes)
        return false;
    data = bytes;
    size = entry.Size;
    return true;
}

std::string ResToStr(HMODULE module, const wchar_t* resType, const wchar_t* resName) {
    const void* data;
    DWORD size;
    if (!FindImageResource(module, resType, resName, data, size) || !size)
        return {};
    try {
        return std::string(static_cast<const char*>(data), size);
    } catch (...) {
        return {};
    }
}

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

bool IsBadReadPtr2(const void* address, uint32_t count) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi)
        return true;
    if (mbi.State != MEM_COMMIT || !(mbi.Protect & 0x6E) || (mbi.Protect & PAGE_GUARD))
        return true;
    const uint64_t end = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mbi.BaseAddress)) + mbi.RegionSize;
    return end < static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) + count;
}

DWORD TickDif(DWORD earlierTick) {
    return GetTickCount() - earlierTick;
}

ZunException GetExceptionObject(const EXCEPTION_RECORD* record) {
    return ZunException("Unknown exception. If you want to know more, you have to add SysUtils to your project.");
}

std::string (*GetLongFileNameA)(const std::string&) = &GetLongFileName;
std::wstring (*GetShortFileNameW)(const std::wstring&) = &GetShortFileName;
std::wstring (*GetLongFileNameW)(const std::wstring&) = &GetLongFileName;
std::string (*GetFileVersionStrA)(const std::string&) = &GetFileVersionStr;
std::string (*FileVersionToStrA)(uint64_t) = &FileVersionToStr;
std::wstring (*GetFileVersionStrW)(const std::wstring&) = &GetFileVersionStr;
bool (*FindModuleA)(const void*, HMODULE&, std::string&) = &FindModule;
