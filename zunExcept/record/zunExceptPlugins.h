#pragma once
// The report plug-in list: named routines that add a header field or a section of their own to the bug report.
// Changed only at unit start-up and shut-down; read on the completion thread. Nothing here raises.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "zunExcept/core/zunExceptIntf.h"

using TBugReportPluginA = std::string (*)();
using TBugReportPluginW = std::wstring (*)();
using TBugReportPluginExA = std::string (*)(IZEException* exc);
using TBugReportPluginExW = std::wstring (*)(IZEException* exc);

// One entry; one routine slot is set, the first non-empty one in this order is called.
struct TBugReportPlugin {
    std::wstring name;
    std::wstring description;
    TBugReportPluginA procA = nullptr;
    TBugReportPluginW procW = nullptr;
    TBugReportPluginExA procExA = nullptr;
    TBugReportPluginExW procExW = nullptr;
    bool ownSection = false;
};

// Appends an entry with the wide routine; the same name twice keeps two entries.
void RegisterBugReportPlugin(const std::wstring& name,
                             const std::wstring& description,
                             TBugReportPluginW proc,
                             bool ownSection);
// Removes the first entry of exactly this name (case-sensitive); an unknown name changes nothing.
void UnregisterBugReportPlugin(const std::wstring& name);

// A plug-in unit's start and end, counted: its entry (with a section of its own) is registered at the first start
// and unregistered at the last end.
struct TPluginUnit {
    const wchar_t* name;
    const wchar_t* description;
    TBugReportPluginW proc;
    int starts = 0;
    void Initialize();
    void Finalize();
};

// A copy of the list, in registration order (empty when out of memory).
std::vector<TBugReportPlugin> BugReportPlugins();
// The first entry whose name equals `name` ignoring case; false when there is none.
bool FindBugReportPlugin(const std::wstring& name, TBugReportPlugin& found);
// Calls the entry's first set slot, 8-bit results widened. A routine that raises or faults gives false and an
// empty text.
bool CallBugReportPlugin(const TBugReportPlugin& plugin, IZEException* exc, std::wstring& text);

// The record's "Plugins" setting ("" when it cannot be read).
std::wstring PluginsSetting(IZEException* exc);
// The names of a "Plugins" setting ("|"-separated), in order, resolved to the first registered entry of each
// (ignoring case); names without an entry are left out.
std::vector<TBugReportPlugin> ResolvePlugins(const std::wstring& pluginsSetting);

// Header step: one field per listed plug-in without a section of its own; a failing plug-in loses only its field.
void HeaderPlugins(IZEException* exc, std::vector<std::pair<std::wstring, std::wstring>>& pairs);

namespace ZunPluginsSeam {
// Appends an entry as given (the other routine slots; tests only).
void RegisterEntry(const TBugReportPlugin& entry);
}  // namespace ZunPluginsSeam

// Binds the header step to the stage table; undone by the finalisation.
void InitializeZunExceptPlugins();
void FinalizeZunExceptPlugins();
