/*
 * Keeps a process-wide list of bug report plug-ins behind one critical section, fills it through
 * registration calls, and lists, finds and calls its entries. TPluginUnit counts its Initialize
 * and Finalize calls so one unit registers once. HeaderPlugins reads the "|"-separated "Plugins"
 * setting of an exception, resolves the names to entries and calls each one that is not marked
 * ownSection, adding its name and text as header pairs. InitializeZunExceptPlugins installs
 * HeaderPlugins as the headerPlugins stage.
 */
#include "zunExcept/record/zunExceptPlugins.h"

#include "Runtime/AppExceptions.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// The list lock lives as long as the process: plug-in units may unregister after the library's shut-down.
CRITICAL_SECTION* ListSection() {
    static CRITICAL_SECTION section;
    // The static initializer runs once, so the section is set up on first use and never deleted.
    static const bool made = (::InitializeCriticalSection(&section), true);
    (void)made;
    return &section;
}

std::vector<TBugReportPlugin>& List() {
    // Never destroyed: plug-in units may unregister, and report threads read it, while the program ends.
    static std::vector<TBugReportPlugin>& list = *new std::vector<TBugReportPlugin>;
    return list;
}

struct TListLock {
    TListLock() { ::EnterCriticalSection(ListSection()); }
    ~TListLock() { ::LeaveCriticalSection(ListSection()); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;
};

struct TPluginCall {
    const TBugReportPlugin* plugin;
    IZEException* exc;
    std::wstring* text;
};

void CallPlugin(void* arg) {
    auto* call = static_cast<TPluginCall*>(arg);
    const TBugReportPlugin& p = *call->plugin;
    // The first non-null callback is used, in the order procA, procW, procExA, procExW; ANSI
    // results are converted to wide text.
    if (p.procA)
        *call->text = AnsiToWide(p.procA());
    else if (p.procW)
        *call->text = p.procW();
    else if (p.procExA)
        *call->text = AnsiToWide(p.procExA(call->exc));
    else if (p.procExW)
        *call->text = p.procExW(call->exc);
}

}  // namespace

std::wstring PluginsSetting(IZEException* exc) {
    if (!exc)
        return {};
    void* p = nullptr;
    if (FAILED(exc->QueryInterface(IID_IZESettingsEx, &p)) || !p)
        return {};
    auto* ex = static_cast<IZESettingsEx*>(p);
    std::wstring list;
    try {
        list = ex->GetPropStr("Plugins");
    } catch (...) {
    }
    // The interface is released even when reading the property throws; an exception without the
    // settings interface gives the empty list.
    ex->Release();
    return list;
}

void RegisterBugReportPlugin(const std::wstring& name,
                             const std::wstring& description,
                             TBugReportPluginW proc,
                             bool ownSection) {
    TBugReportPlugin entry;
    // The strings are copied before the lock is taken; if copying fails the plug-in is not
    // registered.
    try {
        entry.name = name;
        entry.description = description;
    } catch (...) {
        return;
    }
    entry.procW = proc;
    entry.ownSection = ownSection;
    ZunPluginsSeam::RegisterEntry(entry);
}

void ZunPluginsSeam::RegisterEntry(const TBugReportPlugin& entry) {
    TListLock lock;
    try {
        // Names are not checked, so duplicates can be added; a failed append is ignored.
        List().push_back(entry);
    } catch (...) {
    }
}

void UnregisterBugReportPlugin(const std::wstring& name) {
    TListLock lock;
    auto& list = List();
    // Compares names exactly and removes only the first match.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->name == name) {
            list.erase(it);
            return;
        }
}

void TPluginUnit::Initialize() {
    // Only the first Initialize registers and only the matching last Finalize unregisters; unit
    // entries are marked ownSection, so HeaderPlugins skips them.
    if (starts++ == 0)
        RegisterBugReportPlugin(name, description, proc, true);
}

void TPluginUnit::Finalize() {
    if (--starts == 0)
        UnregisterBugReportPlugin(name);
}

std::vector<TBugReportPlugin> BugReportPlugins() {
    TListLock lock;
    try {
        // A copy is returned so callers can go through it without holding the lock.
        return List();
    } catch (...) {
        return {};
    }
}

bool FindBugReportPlugin(const std::wstring& name, TBugReportPlugin& found) {
    TListLock lock;
    try {
        for (const TBugReportPlugin& p : List())
            if (IsTextEqual(p.name, name)) {
                found = p;
                return true;
            }
    } catch (...) {
    }
    return false;
}

bool CallBugReportPlugin(const TBugReportPlugin& plugin, IZEException* exc, std::wstring& text) {
    text.clear();
    TPluginCall call{&plugin, exc, &text};
    void* faultAddr = nullptr;
    // When RunQuiet reports failure, any partial text is cleared so only a completed call yields
    // text.
    if (Runtime::RunQuiet(&CallPlugin, &call, &faultAddr))
        return true;
    try {
        text.clear();
    } catch (...) {
    }
    return false;
}

std::vector<TBugReportPlugin> ResolvePlugins(const std::wstring& pluginsSetting) {
    std::vector<TBugReportPlugin> result;
    try {
        const int n = SubStrCount(pluginsSetting, L'|');
        // Keeps the order of the setting; names with no registered entry are skipped.
        for (int i = 1; i <= n; ++i) {
            TBugReportPlugin p;
            if (FindBugReportPlugin(SubStr(pluginsSetting, i, L'|'), p))
                result.push_back(std::move(p));
        }
    } catch (...) {
    }
    return result;
}

void HeaderPlugins(IZEException* exc, std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
    if (!exc)
        return;
    std::vector<TBugReportPlugin> plugins;
    try {
        plugins = ResolvePlugins(PluginsSetting(exc));
    } catch (...) {
        return;
    }
    for (const TBugReportPlugin& p : plugins) {
        // Plug-ins with their own section are skipped here. A failed call adds nothing, but an
        // empty text is still added.
        if (p.ownSection)
            continue;
        std::wstring text;
        if (!CallBugReportPlugin(p, exc, text))
            continue;
        try {
            pairs.emplace_back(p.name, text);
        } catch (...) {
        }
    }
}

void InitializeZunExceptPlugins() {
    ZEExceptStages.headerPlugins = &HeaderPlugins;
}

void FinalizeZunExceptPlugins() {
    // The stage is cleared only if it still points here, so a hook installed later is not removed.
    if (ZEExceptStages.headerPlugins == &HeaderPlugins)
        ZEExceptStages.headerPlugins = nullptr;
}
