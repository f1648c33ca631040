/*
 * Serves one module's settings through the IZEModuleSettings and IZESettingsEx interfaces, and
 * picks which module's settings object a caller gets. Every getter goes through Lookup. Lookup
 * takes the registry lock with a time limit, copies the value out of the module's shared record
 * through FindProp, and stores the copy in the per-object FKnown cache. When the lock is not had
 * in time, Recall answers from that cache instead. Keys missing from the record fall back to the
 * default table only for the main object, or when there is none; other modules ask the main
 * object. Setters go through Store, which creates a missing key and updates both the record and
 * the cache.
 */
#include "zunExcept/settings/zunExceptSettings.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunLasting.h"
#include "zunExcept/support/zunStrings.h"

// Interface identifiers answered by QueryInterface; IID_IZESettings and IID_IZEModuleSettings
// yield the same IZEModuleSettings pointer.
const GUID IID_IZESettings = {0x27DBC590, 0x890F, 0x463E, {0x8D, 0x05, 0x32, 0xE3, 0x35, 0x84, 0x11, 0x9F}};
const GUID IID_IZEModuleSettings = {0xE2196B25, 0xD73A, 0x4F69, {0xB7, 0x9B, 0xD6, 0x55, 0x39, 0x76, 0x3B, 0x31}};
const GUID IID_IZESettingsEx = {0x8C612485, 0xCD17, 0x4C66, {0x8C, 0x62, 0xD6, 0xD9, 0x4D, 0x54, 0xEA, 0x50}};

std::atomic<bool> ZESearchAllModules{false};
namespace {
constinit TLasting<TIntfPtr<IZEModuleSettings>> MySettingsStore;
}
// Lookup reads this on every call: a null pointer, or one whose Module equals this object's
// module, lets the default table answer.
TIntfPtr<IZEModuleSettings>& mySettings = MySettingsStore.value;

namespace {

// The standard IUnknown identifier, answered with the IZEModuleSettings pointer.
const GUID CIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A default row without text reads as the empty string.
std::wstring AnsiRowText(const char* text) {
    return AnsiToWide(text ? text : "");
}

// Holds the registry lock (the module list and every module's property list) for one scope, if it was had.
class TRegistryHold {
  public:
    // With take false no lock is tried and Locked reports false, which is how Lookup treats an
    // object without a module record.
    explicit TRegistryHold(bool take) : FLocked(take && LockZeSettings()) {}
    ~TRegistryHold() {
        if (FLocked)
            UnlockZeSettings();
    }
    TRegistryHold(const TRegistryHold&) = delete;
    TRegistryHold& operator=(const TRegistryHold&) = delete;
    bool Locked() const { return FLocked; }

  private:
    bool FLocked;
};

// Holds an object's cache lock for one scope. Held only for a map lookup or update, so a short try suffices; a
// thread paused inside it (thread pausing on the crash path) costs this caller its cache, never a hang.
constexpr DWORD CKnownLockTimeout = 50;  // ms

class TKnownHold {
  public:
    // Polls the try-enter every millisecond until CKnownLockTimeout has passed; the unsigned tick
    // difference stays correct across a GetTickCount wraparound.
    explicit TKnownHold(CRITICAL_SECTION& lock) : FLock(lock) {
        const DWORD start = ::GetTickCount();
        while (!(FLocked = ZeTryEnterCriticalSection(FLock)) && ::GetTickCount() - start < CKnownLockTimeout)
            ::Sleep(1);
    }
    ~TKnownHold() {
        if (FLocked)
            ::LeaveCriticalSection(&FLock);
    }
    TKnownHold(const TKnownHold&) = delete;
    TKnownHold& operator=(const TKnownHold&) = delete;
    bool Locked() const { return FLocked; }

  private:
    CRITICAL_SECTION& FLock;
    bool FLocked = false;
};

}  // namespace

// Exact, case-sensitive comparison against the fixed key list.
bool IsUnexpandedKey(const char* name) {
    static const char* const kKeys[] = {"FrozenMsg",   "HttpPassword", "SmtpPassword", "BugTrPassword", "HttpAccount",
                                        "SmtpAccount", "BugTrAccount", "HttpServer",   "SmtpServer"};
    for (const char* k : kKeys)
        if (std::strcmp(k, name) == 0)
            return true;
    return false;
}

// The critical section is set up before the early return, so the destructor can always delete it;
// with init false the object stays invalid with no record.
TIZESettings::TIZESettings(HMODULE module, bool init) {
    ::InitializeCriticalSection(&FKnownLock);
    if (!init)
        return;
    FSettings = ReferenceZeSettingsModule(module);
    FValid = FSettings != nullptr;
    if (!FValid)
        return;
    FModule = module;
    // FSettings and FModule must be set first, because GetPropDw reads through Lookup. An offset
    // of 0 means there is no version text.
    if (const uint32_t offset = GetPropDw("VersionVar")) {
        // NUL-terminated ANSI text at module base + offset; read fault-free, bounded
        std::string text;
        const char* p = reinterpret_cast<const char*>(module) + offset;
        // At most 256 characters are read; a text without a NUL within them is kept cut at 256. A
        // byte that cannot be read discards the whole text, so FVersionVar is empty.
        for (int i = 0; i < 256; ++i) {
            char c;
            if (!TryRead(p + i, &c, 1, nullptr)) {
                text.clear();
                break;
            }
            if (c == 0)
                break;
            text += c;
        }
        FVersionVar = AnsiToWide(text);
    }
}

TIZESettings::~TIZESettings() {
    // Only an object that took a record in the constructor, or bound one, has FSettings to give
    // back.
    if (FSettings)
        DereferenceZeSettingsModule(FSettings);
    ::DeleteCriticalSection(&FKnownLock);
}

HRESULT TIZESettings::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IZESettings) || IsEqualGUID(iid, IID_IZEModuleSettings) || IsEqualGUID(iid, CIIDUnknown))
        *out = static_cast<IZEModuleSettings*>(this);
    else if (IsEqualGUID(iid, IID_IZESettingsEx))
        *out = static_cast<IZESettingsEx*>(this);
    else
        return E_NOINTERFACE;
    // The caller gets a counted reference whichever interface matched, and must Release it.
    AddRef();
    return S_OK;
}

TZEPropRef TIZESettings::FindProp(const char* name, bool allowDefault, TPropertyType createTyp, bool write) {
    TZEPropRef ref;
    if (FSettings) {
        int i = FindZEProperty(FSettings->propCount, FSettings->props, name);
        if (i < 0 && write) {
            // AddZEProperty takes int references while the record holds int32_t fields, so it
            // works on locals that are copied back. A failed add leaves i at -1, and the key is
            // then treated as absent.
            int cap = FSettings->propCap, count = FSettings->propCount;
            i = AddZEProperty(cap, count, FSettings->props, name, static_cast<int>(std::strlen(name)), createTyp, false,
                              0, nullptr, L"");
            FSettings->propCap = cap;
            FSettings->propCount = count;
        }
        if (i >= 0)
            ref.prop = &FSettings->props[i];
    }
    // Defaults are consulted only when no record was found or created; Store passes allowDefault
    // false, so a write never lands on a default row.
    if (!ref && allowDefault)
        ref.row = FindZEDefault(name);
    return ref;
}

bool TIZESettings::Recall(const char* name, TKind kind, TValue& v) {
    try {
        TKnownHold hold(FKnownLock);
        if (!hold.Locked())
            return false;
        const auto it = FKnown.find(std::string_view(name));
        if (it == FKnown.end())
            return false;
        const TKnown& k = it->second;
        // The requested kind must have been remembered. Example: a key cached only by SetPropBool
        // fails a Str recall and the caller falls back. The text is copied only for Str, while the
        // bool and int are always copied out.
        switch (kind) {
            case TKind::Bool:
                if (!k.hasBool)
                    return false;
                break;
            case TKind::Int:
                if (!k.hasInt)
                    return false;
                break;
            case TKind::Str:
                if (!k.hasStr)
                    return false;
                v.vStr = k.vStr;
                break;
        }
        v.found = true;
        v.vBool = k.vBool;
        v.vInt = k.vInt;
        return true;
    } catch (...) {
        return false;
    }
}

void TIZESettings::Remember(const char* name, const TKnown& known) {
    try {
        TKnownHold hold(FKnownLock);
        if (!hold.Locked())
            return;
        auto it = FKnown.find(std::string_view(name));
        // Remember merges rather than replaces: fields whose flag is clear in `known` keep what
        // was stored earlier.
        if (it == FKnown.end())
            it = FKnown.emplace(name, TKnown()).first;
        TKnown& k = it->second;
        if (known.hasBool) {
            k.hasBool = true;
            k.vBool = known.vBool;
        }
        if (known.hasInt) {
            k.hasInt = true;
            k.vInt = known.vInt;
        }
        if (known.hasStr) {
            k.hasStr = true;
            k.vStr = known.vStr;
        }
    } catch (...) {
    }
}

TIZESettings::TValue TIZESettings::Lookup(const char* name, TKind kind) {
    TValue v;
    IZEModuleSettings* main = mySettings.Get();
    // Example: the main object belongs to module A. A settings object of module B gets
    // allowDefault false, so a key missing from B's list is answered by A's object rather than by
    // the table.
    const bool allowDefault = !main || main->Module() == FModule;
    {
        // The registry lock is held only to copy the value out (and remember it, so that the order of reads
        // and writes is kept); past the time limit the last value this object had for the key is answered.
        TRegistryHold registry(FSettings != nullptr);
        TZEPropRef ref;
        // Unlocked with a record: the shared list must not be touched, so the cached value is
        // answered. Failing that, only the defaults are answered, and those only when allowed.
        if (!FSettings || registry.Locked())
            ref = FindProp(name, allowDefault, ptString, false);
        else if (Recall(name, kind, v))
            return v;
        else if (allowDefault)
            ref.row = FindZEDefault(name);
        if (ref.prop) {
            v.found = true;
            v.vBool = ref.prop->vBool;
            v.vInt = ref.prop->vInt;
            if (kind == TKind::Str)
                v.vStr = UnpackUnicodeString(ref.prop->vStr);
        } else if (ref.row) {
            v.found = true;
            v.vBool = ref.row->vBool;
            v.vInt = ref.row->vInt;
            if (kind == TKind::Str)
                v.vStr = AnsiRowText(ref.row->vStr);
        }
        // Only values copied under the lock are remembered, so the cache never holds a value that
        // did not come from the list or the table while the registry was held. Values served from
        // the cache or read unlocked are not cached again.
        if (v.found && registry.Locked()) {
            TKnown known;
            known.hasBool = known.hasInt = true;
            known.vBool = v.vBool;
            known.vInt = v.vInt;
            known.hasStr = kind == TKind::Str;
            if (known.hasStr)
                known.vStr = v.vStr;
            Remember(name, known);
        }
    }
    // Falling past here implies allowDefault is false, so main is non-null. The answer counts as
    // found even when the main object lacks the key too.
    if (v.found || allowDefault)
        return v;
    // Another module without the key: ask the main settings object (own list, then the table).
    void* p = nullptr;
    if (SUCCEEDED(main->QueryInterface(IID_IZESettingsEx, &p)) && p) {
        auto* mainEx = static_cast<IZESettingsEx*>(p);
        v.found = true;
        switch (kind) {
            case TKind::Bool:
                v.vBool = mainEx->GetPropBool(name);
                break;
            case TKind::Int:
                v.vInt = mainEx->GetPropInt(name);
                break;
            case TKind::Str:
                // Uses the main object's raw Lookup rather than GetPropStr, so the text is
                // expanded only once, by this object's GetPropStr with its own module.
                v.vStr = mainEx->GetSelf()->Lookup(name, TKind::Str).vStr;
                break;
        }
        // Balances the reference QueryInterface added.
        mainEx->Release();
    }
    return v;
}

// Each getter answers the zero value of its type if anything raises.
bool TIZESettings::GetPropBool(const char* name) {
    try {
        return Lookup(name, TKind::Bool).vBool;
    } catch (...) {
        return false;
    }
}

int32_t TIZESettings::GetPropInt(const char* name) {
    try {
        return Lookup(name, TKind::Int).vInt;
    } catch (...) {
        return 0;
    }
}

std::wstring TIZESettings::GetPropStr(const char* name) {
    try {
        std::wstring text = Lookup(name, TKind::Str).vStr;
        // Listed keys (passwords, accounts, servers, "FrozenMsg") are returned exactly as stored.
        if (!IsUnexpandedKey(name))
            ExpandText(text);
        return text;
    } catch (...) {
        return {};
    }
}

void TIZESettings::ExpandText(std::wstring& text) {
    ExpandVars(FModule, text, L"%exceptClass%", L"%errorDetails%", L"%bugReport%", L"%exceptMsg%");
}

bool TIZESettings::Store(const char* name, TPropertyType typ, bool vBool, int32_t vInt, const std::wstring* vStr) {
    // Objects without a record cannot be written; the default table is read-only.
    if (!FValid || !FSettings)
        return false;
    try {
        TRegistryHold registry(true);
        if (!registry.Locked())
            return false;
        TZEPropRef ref = FindProp(name, false, typ, true);
        // An existing key of another type is left untouched. Example: SetPropInt on a key stored
        // as text returns false.
        if (!ref.prop || ref.prop->typ != typ)
            return false;
        TKnown known;
        switch (typ) {
            case ptBoolean:
                ref.prop->vBool = vBool;
                known.hasBool = true;
                known.vBool = vBool;
                break;
            case ptInteger:
                ref.prop->vInt = vInt;
                known.hasInt = true;
                known.vInt = vInt;
                break;
            // Reached for ptString from SetPropStr. The new text is packed before the old one is
            // freed, and a null vStr stores a null packed value. The cache takes the unpacked
            // copy, so a cached read returns what a locked read of the record would.
            default: {
                void* packed = vStr ? PackUnicodeString(*vStr) : nullptr;
                FreePackedString(ref.prop->vStr);
                ref.prop->vStr = packed;
                known.hasStr = true;
                known.vStr = UnpackUnicodeString(packed);
                break;
            }
        }
        Remember(name, known);
        return true;
    } catch (...) {
        return false;
    }
}

bool TIZESettings::SetPropBool(const char* name, bool value) {
    return Store(name, ptBoolean, value, 0, nullptr);
}
bool TIZESettings::SetPropInt(const char* name, int32_t value) {
    return Store(name, ptInteger, false, value, nullptr);
}
bool TIZESettings::SetPropStr(const char* name, const std::wstring& value) {
    return Store(name, ptString, false, 0, &value);
}

void TIZESettings::Reload() {
    if (FValid && FSettings)
        RefreshProps(FModule, FSettings);
}

bool TIZESettings::GetPluginEnabled(const std::wstring& name) {
    // "Plugins" is a '|'-separated list of names compared with IsTextEqual; fields are numbered
    // from 1.
    const std::wstring list = GetPropStr("Plugins");
    const int n = SubStrCount(list, L'|');
    for (int i = 1; i <= n; ++i)
        if (IsTextEqual(SubStr(list, i, L'|'), name))
            return true;
    return false;
}

void TIZESettings::SetPluginEnabled(const std::wstring& name, bool enabled) {
    // Returning when the state already matches keeps a name from being appended twice.
    if (GetPluginEnabled(name) == enabled)
        return;
    std::wstring list = GetPropStr("Plugins");
    if (enabled) {
        list = list.empty() ? name : list + L"|" + name;
    } else {
        // Wrapping the list in bars lets the first and last names match "|name|" too. Example:
        // removing B from "A|B|C" gives "|A|B|C|", then "|A|C|", then "A|C".
        list = L"|" + list + L"|";
        ReplaceText(list, L"|" + name + L"|", std::wstring(L"|"));
        list = list.size() >= 2 ? list.substr(1, list.size() - 2) : std::wstring();
    }
    SetPropStr("Plugins", list);
}

bool TIZESettings::GetAssistantDef(const std::wstring& name, std::wstring& title, std::wstring& forms) {
    // Keys "Assistant1", "Assistant2", and so on are scanned up to the first empty one. Each value
    // is laid out as name|title|form|form….
    for (int n = 1;; ++n) {
        const std::string key = "Assistant" + IntToStr32A(n);
        std::wstring value = GetPropStr(key.c_str());
        if (value.empty())
            return false;
        if (!IsTextEqual(SubStr(value, 1, L'|'), name))
            continue;
        // Example: "Send|Report|Main|ScrShotForm" becomes "|Send|Report|Main|ScrShotForm|", then
        // "|Send|Report|Main|", then "Send|Report|Main".
        if (!WantsScreenShot()) {
            value = L"|" + value + L"|";
            ReplaceText(value, std::wstring(L"|ScrShotForm|"), std::wstring(L"|"));
            value = value.substr(1, value.size() - 2);
        }
        title = SubStr(value, 2, L'|');
        forms.clear();
        const int count = SubStrCount(value, L'|');
        for (int i = 3; i <= count; ++i)
            forms += (forms.empty() ? L"" : L"|") + SubStr(value, i, L'|');
        return true;
    }
}

TIntfPtr<INVAssistant> TIZESettings::GetAssistant(const std::wstring& name) {
    TIntfPtr<INVAssistant> assistant;
    try {
        std::wstring title, forms;
        if (!GetAssistantDef(name, title, forms))
            return assistant;
        std::vector<std::wstring> names;
        // An empty form list gives no names at all, rather than one empty name.
        const int count = forms.empty() ? 0 : SubStrCount(forms, L'|');
        for (int i = 1; i <= count; ++i)
            names.push_back(SubStr(forms, i, L'|'));
        LoadAssistant(FModule, title, names, assistant, AssistantException());
        // Inputs cached from an earlier showing are put back into the new assistant's pages.
        if (assistant)
            ReadFormCache(assistant.Get());
    } catch (...) {
        assistant.Reset();
    }
    return assistant;
}

// Pages that did not end with nvmOk are skipped, and so are null forms and items.
void ForEachAcceptedItem(INVAssistant* assistant, const std::function<void(const TIntfPtr<INVItem>&)>& visit) {
    for (int32_t f = 0; assistant && f < assistant->GetFormCount(); ++f) {
        TIntfPtr<INVForm> form = assistant->GetForms(f);
        if (!form || form->GetModalResult() != nvmOk)
            continue;
        for (int32_t i = 0; i < form->GetItemCount(); ++i)
            if (TIntfPtr<INVItem> item = form->GetItem(i))
                visit(item);
    }
}

void TIZESettings::FillFormCache(INVAssistant* assistant) {
    if (!assistant)
        return;
    try {
        // The cache is created and given AcceptData only once per object; later calls add to or
        // overwrite its contents.
        if (!FFormCache) {
            FFormCache = TIntfPtr<TIZEFields>(new TIZEFields);
            FFormCache->AcceptData();
        }
        ForEachAcceptedItem(assistant, [this](const TIntfPtr<INVItem>& item) {
            // The edit interface is tried first, so an item offering both interfaces is stored as
            // text. Checkboxes are stored as "+" or "-".
            if (TIntfPtr<INVEdit> edit = QueryIntf<INVEdit>(item.Get(), IID_INVEdit))
                FFormCache->SetContent(edit->GetName(), edit->GetText());
            else if (TIntfPtr<INVCheckBox> check = QueryIntf<INVCheckBox>(item.Get(), IID_INVCheckBox))
                FFormCache->SetContent(check->GetName(), check->GetChecked() ? L"+" : L"-");
        });
    } catch (...) {
    }
}

void TIZESettings::ReadFormCache(INVAssistant* assistant) {
    if (!assistant || !FFormCache)
        return;
    try {
        for (int32_t f = 0; f < assistant->GetFormCount(); ++f) {
            TIntfPtr<INVForm> form = assistant->GetForms(f);
            if (!form)
                continue;
            int restored = 0;
            bool allFound = true;
            for (int32_t i = 0; i < form->GetItemCount(); ++i) {
                TIntfPtr<INVItem> item = form->GetItem(i);
                TIntfPtr<INVEdit> edit = QueryIntf<INVEdit>(item.Get(), IID_INVEdit);
                TIntfPtr<INVCheckBox> check = edit ? nullptr : QueryIntf<INVCheckBox>(item.Get(), IID_INVCheckBox);
                if (!edit && !check)
                    continue;
                const std::wstring name = item->GetName();
                // A page with any edit or checkbox absent from the cache does not get its continue
                // button activated.
                if (FFormCache->FindItem(name) < 0) {
                    allFound = false;
                    continue;
                }
                const std::wstring cached = FFormCache->GetContent(name);
                if (edit)
                    edit->SetText(cached);
                else
                    check->SetChecked(cached == L"+");
                ++restored;
            }
            TIntfPtr<INVButton> next = form->GetContinueButton();
            // Example: a page whose two edits were both restored, with an enabled continue button,
            // gets that button as its active control, so the user can simply confirm it.
            if (restored && allFound && next && next->GetEnabled())
                form->SetActiveControl(next->GetName());
        }
    } catch (...) {
    }
}

std::wstring SettingsVersionText(HMODULE module) {
    std::wstring v;
    // A null module looks up the executable's settings, but FileVersionText is still given the
    // module as passed.
    if (TIntfPtr<IZEModuleSettings> s = NewZESettings(module ? module : ::GetModuleHandleW(nullptr)))
        v = s->VersionVar();
    if (v.empty())
        v = FileVersionText(module);
    return v.empty() ? L"?" : v;
}

// ---- entry points ---------------------------------------------------------------------------------

TIntfPtr<IZEModuleSettings> NewZESettings(HMODULE module, bool init) {
    try {
        // A failure while allocating or constructing yields an empty pointer.
        return TIntfPtr<IZEModuleSettings>(new TIZESettings(module, init));
    } catch (...) {
        return {};
    }
}

namespace {

bool Linked(const TIntfPtr<IZEModuleSettings>& s) {
    // Linked means the module has settings and does not set "NoSettings".
    return s && s->IsValid() && s->LinkInSettings();
}

// An allocation base counts only when it has a module name and a settings resource.
bool IsModuleWithSettings(const void* base) {
    return !ModuleName(static_cast<HMODULE>(const_cast<void*>(base))).empty() &&
           GetZeSettingsRes(static_cast<HMODULE>(const_cast<void*>(base)));
}

}  // namespace

TIntfPtr<IZEModuleSettings> FindZeSettings() {
    TIntfPtr<IZEModuleSettings> result;
    // Search order: this library's own module, then the named IDE package, then every module in
    // the address space.
    if (GetZeSettingsRes(HInstance))
        result = NewZESettings(HInstance);
    if (!Linked(result)) {
        HMODULE ide = ::GetModuleHandleW(L"zunExceptIde_.bpl");
        if (ide && GetZeSettingsRes(ide))
            result = NewZESettings(ide);
    }
    if (Linked(result))
        return result;
    MEMORY_BASIC_INFORMATION mbi;
    const BYTE* addr = nullptr;
    void* prevAlloc = nullptr;
    // Walks the regions of the address space until a linked module is found or VirtualQuery fails.
    // Only committed, accessible regions that begin an allocation not seen in the previous region
    // are checked.
    while (!Linked(result) && ::VirtualQuery(addr, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && !(mbi.Protect & PAGE_NOACCESS) && mbi.AllocationBase == mbi.BaseAddress &&
            mbi.AllocationBase != prevAlloc && IsModuleWithSettings(mbi.AllocationBase)) {
            TIntfPtr<IZEModuleSettings> s = NewZESettings(static_cast<HMODULE>(mbi.AllocationBase));
            // The first module with settings is kept as a fallback and replaced only by one that
            // is linked.
            if (!result || Linked(s))
                result = s;
        }
        prevAlloc = mbi.AllocationBase;
        const BYTE* next = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
        // Stops if the next address does not advance, as at the top of the address space.
        if (next <= addr)
            break;
        addr = next;
    }
    return result;
}

TIntfPtr<IZEModuleSettings> ZESettings(HMODULE module) {
    if (!module)
        module = ::GetModuleHandleW(nullptr);
    TIntfPtr<IZEModuleSettings> r = NewZESettings(module);
    if (!r)
        return r;
    if (Linked(r))
        return r;
    // A search is made when the module has settings with "NoSettings" set, or when
    // ZESearchAllModules asks for it. Otherwise the module's own object, valid or not, is
    // returned.
    if (r->IsValid() || ZESearchAllModules) {
        TIntfPtr<IZEModuleSettings> f = FindZeSettings();
        if (Linked(f))
            return f;
    }
    return r;
}

TIntfPtr<IZEModuleSettings> ZESettingsAt(const void* codeAddress) {
    TIntfPtr<IZEModuleSettings> r;
    MEMORY_BASIC_INFORMATION mbi;
    // The allocation holding codeAddress is used unless it is this library's own module.
    if (::VirtualQuery(codeAddress, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
        !(mbi.Protect & PAGE_NOACCESS) && mbi.AllocationBase != HInstance && IsModuleWithSettings(mbi.AllocationBase))
        r = NewZESettings(static_cast<HMODULE>(mbi.AllocationBase));
    // When nothing was found, or what was found has settings with "NoSettings" set, a search is
    // made. A found object is replaced only by a linked result; with none found, any search result
    // is taken.
    if (!r || (r->IsValid() && !r->LinkInSettings())) {
        TIntfPtr<IZEModuleSettings> f = FindZeSettings();
        if (!r)
            r = f;
        else if (Linked(f))
            r = f;
    }
    // Falls back to this library's own module, so a non-null object is returned unless
    // construction fails.
    if (!r)
        r = NewZESettings(HInstance);
    return r;
}

TIntfPtr<IZEModuleSettings> ZESettingsEx(int level) {
    // Follows the chain of saved frame pointers: each frame's first word holds the caller's frame,
    // the next word the return address. Reads of 4 bytes assume 32-bit pointers. Level 0 gives the
    // return address into ZESettingsEx's caller; level 1 gives the one into that caller's caller.
    void* const* frame = static_cast<void* const*>(__builtin_frame_address(0));
    for (int i = 0; i < level && frame; ++i) {
        void* next = nullptr;
        if (!TryRead(frame, &next, 4, nullptr))
            return ZESettingsAt(nullptr);
        frame = static_cast<void* const*>(next);
    }
    void* ret = nullptr;
    if (frame)
        TryRead(frame + 1, &ret, 4, nullptr);
    return ZESettingsAt(ret);
}
