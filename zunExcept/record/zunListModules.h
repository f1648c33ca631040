#pragma once
// The report plug-in "modules": the modules loaded in this process, in address order, with their versions.
// Collecting (VirtualQuery walk) and writing are apart so that the writing can be checked on given lists.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZunListModules {

struct TModuleItem {
    uint32_t base = 0;
    std::wstring name;    // file name
    std::wstring folder;  // without the final backslash
    std::wstring version;
};

// Lines "base name version folder", columns padded to the widest + 1, joined by CR LF.
std::wstring FormatModuleList(const std::vector<TModuleItem>& items);
// Splits a path at its last backslash (no backslash: all of it is the name).
void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name);
// The modules of this process, each allocation base met once, in address order.
std::vector<TModuleItem> CollectModules();
// The plug-in routine; never raises.
std::wstring GetModuleList();

}  // namespace ZunListModules

// Registers "modules" once; the finalisation unregisters it.
void InitializeZunListModules();
void FinalizeZunListModules();
