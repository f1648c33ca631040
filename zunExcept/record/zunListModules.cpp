/*
 * Lists the modules of this process by walking its address space with VirtualQuery. Each committed
 * region that begins its own allocation is a candidate. A candidate is kept only when
 * GetModuleFileName returns a path for its base. CollectModules fills each item with base,
 * long-form name, folder and version, and FormatModuleList lays the items out in padded columns.
 * GetModuleList joins the two and turns any exception into an empty string.
 */
#include "zunExcept/record/zunListModules.h"

#include <algorithm>

#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace ZunListModules {

namespace {

// Lower-case hexadecimal without "$", zero-padded to minLen.
std::wstring HexText(uint32_t value, int minLen, wchar_t fill) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring s;
    // The do-while runs at least once, so 0 gives "0". 0x1a with minLen 8 gives "0000001a". Longer
    // values are never cut.
    do {
        s.insert(s.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(s.size()) < minLen)
        s.insert(0, static_cast<size_t>(minLen) - s.size(), fill);
    return s;
}
}  // namespace

// "C:\a\b.dll" gives folder "C:\a" and name "b.dll". A trailing backslash gives an empty name.
void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

std::wstring FormatModuleList(const std::vector<TModuleItem>& items) {
    size_t nameWidth = 0, versionWidth = 0;
    for (const TModuleItem& m : items) {
        nameWidth = std::max(nameWidth, m.name.size());
        versionWidth = std::max(versionWidth, m.version.size());
    }
    std::wstring result;
    for (const TModuleItem& m : items) {
        if (!result.empty())
            result += L"\r\n";
        result += HexText(m.base, 8, L'0');
        result += L' ';
        result += m.name;
        // The +1 always leaves at least one space. With names "a.dll" and "kernel32.dll", "a.dll"
        // is followed by 8 spaces. The folder comes last and is not padded.
        result.append(nameWidth + 1 - m.name.size(), L' ');
        result += m.version;
        result.append(versionWidth + 1 - m.version.size(), L' ');
        result += m.folder;
    }
    return result;
}

std::vector<TModuleItem> CollectModules() {
    std::vector<TModuleItem> items;
    items.reserve(32);
    const bool win9x = OS().win9x;
    uintptr_t addr = 0;
    uintptr_t lastAllocBase = 1;  // never an allocation base
    MEMORY_BASIC_INFORMATION mbi;
    while (::VirtualQuery(reinterpret_cast<void*>(addr), &mbi, sizeof mbi) == sizeof mbi) {
        const auto base = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
        const auto allocBase = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
        // Adjacent regions of one allocation share an allocation base, so comparing with the
        // previous region lists each allocation only once.
        if (mbi.State == MEM_COMMIT && base == allocBase && allocBase != lastAllocBase) {
            std::wstring path;
            if (win9x) {
                char buf[261] = {};
                // A base that is not a module gives a length of 0, so data allocations are dropped
                // here.
                const DWORD n = ::GetModuleFileNameA(reinterpret_cast<HMODULE>(allocBase), buf, 260);
                if (n > 0 && n <= 260)
                    path = AnsiToWide(std::string(buf, n));
            } else {
                wchar_t buf[261] = {};
                const DWORD n = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(allocBase), buf, 260);
                if (n > 0 && n <= 260)
                    path.assign(buf, n);
            }
            if (!path.empty()) {
                TModuleItem item;
                // The base is cut to 32 bits for the 8-digit column.
                item.base = static_cast<uint32_t>(allocBase);
                const std::wstring longPath = GetLongFileName(path);
                // The long name is preferred for the split, with a fallback to the path as found,
                // while the version is read from the path as found.
                SplitPath(longPath.empty() ? path : longPath, item.folder, item.name);
                item.version = GetFileVersionStr(path);
                items.push_back(std::move(item));
            }
        }
        lastAllocBase = allocBase;
        const uintptr_t next = base + mbi.RegionSize;
        // Stops when base + size wraps past the top of the address space, or when a region reports
        // zero size.
        if (next <= addr || mbi.RegionSize == 0)
            break;  // wrapped round the address space
        addr = next;
    }
    return items;
}

std::wstring GetModuleList() {
    try {
        return FormatModuleList(CollectModules());
    } catch (...) {
        return {};
    }
}

}  // namespace ZunListModules

namespace {
TPluginUnit Unit{L"modules", L"list of loaded modules", &ZunListModules::GetModuleList};
}

void InitializeZunListModules() {
    Unit.Initialize();
}

void FinalizeZunListModules() {
    Unit.Finalize();
}
