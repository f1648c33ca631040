#pragma once
// Settings of a module: its shared list, then the main settings object, then the defaults. Reference-counted;
// getters never raise and wait at most CSettingsLockTimeout for the registry lock, then answer the last value
// this object read or wrote for the key (the default when it never had one).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/core/zunIntf.h"
#include "zunExcept/dialogs/zunNVAssistantIntf.h"
#include "zunExcept/settings/zunExceptDefaults.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/support/zunStrings.h"

// A property found by FindProp: a record of the module list (valid while the registry lock is held)
// or a row of the default table.
struct TZEPropRef {
    TZEProperty* prop = nullptr;
    const TZEDefaultRow* row = nullptr;
    explicit operator bool() const { return prop || row; }
};

class TIZESettings : public TZunInterfaced, public IZEModuleSettings, public IZESettingsEx {
  public:
    TIZESettings(HMODULE module, bool init);
    ~TIZESettings() override;

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    HMODULE Module() override { return FModule; }
    bool IsValid() override { return FValid; }
    std::wstring VersionVar() override { return FVersionVar; }
    TZESettingsModule* SettingsRecord() const { return FSettings; }

    bool GetPropBool(const char* name) override;
    int32_t GetPropInt(const char* name) override;
    std::wstring GetPropStr(const char* name) override;
    uint32_t GetPropDw(const char* name) override { return static_cast<uint32_t>(GetPropInt(name)); }
    bool SetPropBool(const char* name, bool value) override;
    bool SetPropInt(const char* name, int32_t value) override;
    bool SetPropDw(const char* name, uint32_t value) override { return SetPropInt(name, static_cast<int32_t>(value)); }
    bool SetPropStr(const char* name, const std::wstring& value) override;
    void FillFormCache(INVAssistant* assistant) override;
    void ReadFormCache(INVAssistant* assistant) override;
    TIZESettings* GetSelf() override { return this; }

    // clang-format off
#define ZE_IMPL_BOOL(op, key) \
    bool Get##op() override { return GetPropBool(key); } void Set##op(bool v) override { SetPropBool(key, v); }
#define ZE_IMPL_DW(op, key) \
    uint32_t Get##op() override { return GetPropDw(key); } void Set##op(uint32_t v) override { SetPropDw(key, v); }
#define ZE_IMPL_INT(op, key) \
    int32_t Get##op() override { return GetPropInt(key); } void Set##op(int32_t v) override { SetPropInt(key, v); }
#define ZE_IMPL_ENUM(op, key, T)                                       \
    T Get##op() override { return static_cast<T>(GetPropInt(key)); } \
    void Set##op(T v) override { SetPropInt(key, static_cast<int32_t>(v)); }
#define ZE_IMPL_ANSI(op, key)                                                 \
    std::string Get##op() override { return WideToAnsi(GetPropStr(key)); } \
    void Set##op(const std::string& v) override { SetPropStr(key, AnsiToWide(v)); }
#define ZE_IMPL_TEXT(op, key)                                        \
    std::wstring Get##op() override { return GetPropStr(key); } \
    void Set##op(const std::wstring& v) override { SetPropStr(key, v); }
    ZE_BOOL_PROPS(ZE_IMPL_BOOL)
    ZE_DW_PROPS(ZE_IMPL_DW)
    ZE_INT_PROPS(ZE_IMPL_INT)
    ZE_ENUM_PROPS(ZE_IMPL_ENUM)
    ZE_ANSI_PROPS(ZE_IMPL_ANSI)
    ZE_TEXT_PROPS(ZE_IMPL_TEXT)
    ZE_MODULE_BOOL_PROPS(ZE_IMPL_BOOL)
    ZE_MODULE_ENUM_PROPS(ZE_IMPL_ENUM)
    ZE_MODULE_TEXT_PROPS(ZE_IMPL_TEXT)
    // clang-format on

    bool GetPluginEnabled(const std::wstring& name) override;
    void SetPluginEnabled(const std::wstring& name, bool enabled) override;
    bool GetAssistantDef(const std::wstring& name, std::wstring& title, std::wstring& forms) override;
    TIntfPtr<INVAssistant> GetAssistant(const std::wstring& name) override;
    TIntfPtr<IZEFields> GetAdditionalFields() override {
        return FLists.Fields(this);
    }
    TIntfPtr<IZEAttachments> GetAdditionalAttachments() override {
        return FLists.Attachments(this);
    }

    bool Enabled() override {
        return GetPropBool("Enabled");
    }
    bool LinkInSettings() override {
        return !GetPropBool("NoSettings");
    }
    bool LinkInMapFile() override {
        return GetPropStr("MinDebugInfo").empty();
    }
    bool CheckFileCrc() override {
        return GetPropBool("CheckFileCrc");
    }
    bool CheckForFreeze() override {
        return GetPropBool("CheckFreeze");
    }
    uint32_t FreezeTimeout() override {
        return GetPropDw("FreezeTimeout");
    }
    bool ReportLeaks() override {
        return GetPropBool("ReportLeaks");
    }
    bool CrashOnOverrun() override {
        return GetPropBool("CrashOnBuffer") && !GetPropBool("CrashOnUnderrun");
    }
    bool CrashOnUnderrun() override {
        return GetPropBool("CrashOnBuffer") && GetPropBool("CrashOnUnderrun");
    }
    void Reload() override;

  protected:
    // Looks a key up; called with the registry lock held when the object has a module record.
    virtual TZEPropRef FindProp(const char* name, bool allowDefault, TPropertyType createTyp, bool write);
    // Expansion of a string property's variables (the exception record passes its own texts).
    virtual void ExpandText(std::wstring& text);
    // Whether the screenshot form stays in assistants.
    virtual bool WantsScreenShot() {
        return GetPropInt("ScrShotDepth") != 0;
    }
    // The exception handed to the pages of this object's assistants (the exception record gives itself).
    virtual TIntfPtr<IZunInterface> AssistantException() {
        return nullptr;
    }
    // An object whose property list is its own (the exception record): no registry reference is held.
    void BindOwnList(HMODULE module, TZESettingsModule* record) {
        FValid = true;
        FModule = module;
        FSettings = record;
    }

  private:
    enum class TKind { Bool, Int, Str };
    struct TValue {
        bool found = false;
        bool vBool = false;
        int32_t vInt = 0;
        std::wstring vStr;
    };
    // A key's last known value; each field counts only when its flag is set.
    struct TKnown {
        bool hasBool = false, hasInt = false, hasStr = false;
        bool vBool = false;
        int32_t vInt = 0;
        std::wstring vStr;
    };
    TValue Lookup(const char* name, TKind kind);
    bool Store(const char* name, TPropertyType typ, bool vBool, int32_t vInt, const std::wstring* vStr);
    // Never raise; both give up (answer false, remember nothing) when the cache lock is not had quickly.
    bool Recall(const char* name, TKind kind, TValue& v);
    void Remember(const char* name, const TKnown& known);

    bool FValid = false;
    HMODULE FModule = nullptr;
    TZESettingsModule* FSettings = nullptr;
    std::wstring FVersionVar;
    TZESettingsLists FLists;
    TIntfPtr<TIZEFields> FFormCache;  // inputs of assistant pages; used on the thread that shows them
    CRITICAL_SECTION FKnownLock;  // guards FKnown; never held while waiting for the registry lock
    std::map<std::string, TKnown, std::less<>> FKnown;
};

// Each item of the assistant's pages that ended with OK, in page and item order.
void ForEachAcceptedItem(INVAssistant* assistant, const std::function<void(const TIntfPtr<INVItem>&)>& visit);

// Keys whose texts are never expanded (secrets, accounts, servers, and "FrozenMsg").
bool IsUnexpandedKey(const char* name);

// Version text of a module for "%appversion%"/"%modversion%": its "VersionVar" text, else the file's, else "?".
std::wstring SettingsVersionText(HMODULE module);

// A new settings object of a module (always an object; IsValid tells whether the module has settings).
TIntfPtr<IZEModuleSettings> NewZESettings(HMODULE module, bool init = true);
// Process-wide entry points.
TIntfPtr<IZEModuleSettings> FindZeSettings();
TIntfPtr<IZEModuleSettings> ZESettings(HMODULE module);  // 0 = the executable
TIntfPtr<IZEModuleSettings> ZESettingsAt(const void* codeAddress);
TIntfPtr<IZEModuleSettings> ZESettingsEx(int level);
// Several modules share one copy of the library: absent settings are searched for in all modules.
extern std::atomic<bool> ZESearchAllModules;
// The main settings object: the settings of the library's own module while it is loaded, else none.
extern TIntfPtr<IZEModuleSettings>& mySettings;
