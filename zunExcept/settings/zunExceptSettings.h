#pragma once
// Settings of a module: its shared list, then the main settings object, then the defaults. Reference-counted;
// getters never raise and wait at most CSettingsLockTimeout for the lock (then answer as if the key were absent).
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/settings/zunExceptDefaults.h"
#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/core/zunIntf.h"

enum TZEButton {
    bSendBugReport = 0,
    bSaveBugReport,
    bPrintBugReport,
    bShowBugReport,
    bContinueApplication,
    bRestartApplication,
    bCloseApplication
};
enum TZEShowSetting { ssFullBox = 0, ssAssistant, ssDetailBox, ssSimpleBox, ssNothing };
enum TZEDupDef { ddExceptAddrIdentical = 0, ddCrashStackIdentical, ddAllStacksIdentical };

// clang-format off
// Typed properties: X(operation, key). Every one has a getter Get<op> and a setter Set<op>.
#define ZE_BOOL_PROPS(X)                                                                                         \
    X(AutoSave, "AutoSave") X(AutoSaveIfNotSent, "AutoSaveIfNotSent") X(AutoSend, "AutoSend")                    \
    X(AutoSendPrgrBox, "AutoSendBox") X(AutoClipboard, "AutoClip") X(SuspendThreads, "PauseThreads")             \
    X(ShowPleaseWaitBox, "PlWaitBox") X(AutoContinue, "AutoContinue") X(SendBtnVisible, "SendBtnVis")            \
    X(SaveBtnVisible, "SaveBtnVis") X(PrintBtnVisible, "PrintBtnVis") X(ShowBtnVisible, "ShowBtnVis")            \
    X(ContinueBtnVisible, "ContinueBtnVis") X(RestartBtnVisible, "RestartBtnVis")                                \
    X(CloseBtnVisible, "CloseBtnVis") X(AutoShowBugReport, "AutoShowBugRep") X(NoOwnerDrawButtons, "UglyBtns")   \
    X(SendInBackground, "SendInBackgr") X(UploadToFogBugz, "FogBugz") X(UploadToBugZilla, "BugZilla")            \
    X(UploadToMantis, "Mantis") X(UploadToCustomScript, "UploadViaHttp") X(HttpSsl, "HttpSsl")                   \
    X(MailAsSmtpServer, "MailAsSmtpServer") X(MailAsSmtpClient, "MailAsSmtpClient") X(SmtpSsl, "SmtpSsl")        \
    X(SmtpTls, "SmtpTls") X(MailViaMapi, "MailViaMapi") X(MailViaMailto, "MailViaMailto")                        \
    X(AttachBugReport, "AttachBugRep") X(AttachBugReportFile, "AttachBugRepFile")                                \
    X(DeleteBugReportFile, "DelBugRepFile") X(ScreenShotAppOnly, "ScrShotAppOnly")                               \
    X(AppendBugReports, "AppendBugReps") X(NoDupExcepts, "NoDupExcepts") X(NoDupFreezes, "NoDupFreezes")         \
    X(ListThreads, "ListThreads") X(ShowCpuRegisters, "CpuRegs") X(ShowStackDump, "StackDump")                   \
    X(ShowDisAsm, "ShowDisAsm") X(HideUglyItems, "HideUglyItems") X(ShowRelativeAddrs, "ShowRelAddrs")           \
    X(ShowRelativeLines, "ShowRelLines") X(FormatDisassembly, "FormatDisAsm")
#define ZE_DW_PROPS(X)                                                                                           \
    X(AutoRestart, "AutoRestart") X(AutoClose, "AutoClose") X(AutoDelay, "AutoDelay") X(HttpPort, "HttpPort")    \
    X(SmtpPort, "SmtpPort") X(BugReportFileSize, "BugRepFileSize")
#define ZE_INT_PROPS(X) X(ScreenShotDepth, "ScrShotDepth") X(LimitDisassembly, "LimitDisAsm")
#define ZE_ENUM_PROPS(X)                                                                                         \
    X(FocusedButton, "FocusedBtn", TZEButton) X(DupExceptDef, "DupExceptDef", TZEDupDef)                         \
    X(DupFreezeDef, "DupFreezeDef", TZEDupDef)
#define ZE_ANSI_PROPS(X) X(HttpServer, "HttpServer") X(SmtpServer, "SmtpServer")
#define ZE_TEXT_PROPS(X)                                                                                         \
    X(SendAssistant, "SendAssis") X(SaveAssistant, "SaveAssis") X(PrintAssistant, "PrintAssis")                  \
    X(MailAddr, "MailAddr") X(HttpAccount, "HttpAccount") X(HttpPassword, "HttpPassword")                        \
    X(BugTrackerAccount, "BugTrAccount") X(BugTrackerPassword, "BugTrPassword")                                  \
    X(BugTrackerProject, "BugTrProject") X(BugTrackerArea, "BugTrArea") X(BugTrackerAssignTo, "BugTrAssignTo")   \
    X(SmtpAccount, "SmtpAccount") X(SmtpPassword, "SmtpPassword") X(MailFrom, "MailFrom")                        \
    X(BugReportSendAs, "BugRepSendAs") X(BugReportZip, "BugRepZip") X(ScreenShotSendAs, "ScrShotSendAs")         \
    X(ScreenShotZip, "ScrShotZip") X(BugReportFile, "BugRepFile") X(TitleBar, "TitleBar")                        \
    X(ExceptMsg, "ExceptMsg") X(FrozenMsg, "FrozenMsg") X(BitFaultMsg, "BitFaultMsg")                            \
    X(SendBtnCaption, "SendBtnTxt") X(SaveBtnCaption, "SaveBtnTxt") X(PrintBtnCaption, "PrintBtnTxt")            \
    X(ShowBtnCaption, "ShowBtnTxt") X(ContinueBtnCaption, "ContinueBtnTxt")                                      \
    X(RestartBtnCaption, "RestartBtnTxt") X(CloseBtnCaption, "CloseBtnTxt") X(OkBtnCaption, "OkBtnTxt")          \
    X(DetailsBtnCaption, "DetailsBtnTxt") X(PleaseWaitTitle, "PlWaitTitle") X(PleaseWaitText, "PlWaitText")      \
    X(BugTrackerTitle, "BugTrTitle") X(BugTrackerDescription, "BugTrDescr") X(MailSubject, "MailSubj")           \
    X(MailBody, "MailBody") X(SendBoxTitle, "SendBoxTitle") X(PrepareAttachMsg, "PrepAttMsg")                    \
    X(MxLookupMsg, "MxLookMsg") X(ConnectMsg, "ConnMsg") X(SendMailMsg, "SendMailMsg")                           \
    X(FieldsMsg, "FieldMsg") X(SendAttachMsg, "SendAttMsg") X(SendFinalizeMsg, "SendFinalMsg")                   \
    X(SendFailureMsg, "SendFailMsg")
// Module-level filter keys of IZEModuleSettings.
#define ZE_MODULE_BOOL_PROPS(X)                                                                                  \
    X(WindowsLogo, "WindowsLogo") X(Filter1NoBugReport, "F1NoBugRep") X(Filter2NoBugReport, "F2NoBugRep")        \
    X(GeneralNoBugReport, "GnNoBugRep") X(Filter1NoScreenShot, "F1NoScrShot")                                    \
    X(Filter2NoScreenShot, "F2NoScrShot") X(GeneralNoScreenShot, "GnNoScrShot")                                  \
    X(Filter1NoSuspend, "F1NoSuspend") X(Filter2NoSuspend, "F2NoSuspend") X(GeneralNoSuspend, "GnNoSuspend")     \
    X(Filter1NoHandlers, "F1NoHandlers") X(Filter2NoHandlers, "F2NoHandlers")                                    \
    X(GeneralNoHandlers, "GnNoHandlers")
#define ZE_MODULE_ENUM_PROPS(X)                                                                                  \
    X(Filter1ShowSetting, "F1ShowCfg", TZEShowSetting) X(Filter2ShowSetting, "F2ShowCfg", TZEShowSetting)        \
    X(GeneralShowSetting, "GnShowCfg", TZEShowSetting)
#define ZE_MODULE_TEXT_PROPS(X)                                                                                  \
    X(Filter1Classes, "F1Classes") X(Filter2Classes, "F2Classes") X(Filter1Assistant, "F1Assis")                 \
    X(Filter2Assistant, "F2Assis") X(GeneralAssistant, "GnAssis")

// clang-format on

extern const GUID IID_IZESettings;
extern const GUID IID_IZEModuleSettings;
extern const GUID IID_IZESettingsEx;

class TIZESettings;

// Generic access by key (ANSI, case-sensitive). Setters answer whether the value was stored.
class IZESettingsEx : public IZunInterface {
  public:
    virtual bool GetPropBool(const char* name) = 0;
    virtual int32_t GetPropInt(const char* name) = 0;
    virtual std::wstring GetPropStr(const char* name) = 0;
    virtual uint32_t GetPropDw(const char* name) = 0;
    virtual bool SetPropBool(const char* name, bool value) = 0;
    virtual bool SetPropInt(const char* name, int32_t value) = 0;
    virtual bool SetPropDw(const char* name, uint32_t value) = 0;
    virtual bool SetPropStr(const char* name, const std::wstring& value) = 0;
    virtual TIZESettings* GetSelf() = 0;
};

// clang-format off
#define ZE_DECLARE_BOOL(op, key) virtual bool Get##op() = 0; virtual void Set##op(bool value) = 0;
#define ZE_DECLARE_DW(op, key) virtual uint32_t Get##op() = 0; virtual void Set##op(uint32_t value) = 0;
#define ZE_DECLARE_INT(op, key) virtual int32_t Get##op() = 0; virtual void Set##op(int32_t value) = 0;
#define ZE_DECLARE_ENUM(op, key, T) virtual T Get##op() = 0; virtual void Set##op(T value) = 0;
#define ZE_DECLARE_ANSI(op, key) virtual std::string Get##op() = 0; virtual void Set##op(const std::string& value) = 0;
#define ZE_DECLARE_TEXT(op, key) \
    virtual std::wstring Get##op() = 0; virtual void Set##op(const std::wstring& value) = 0;

// clang-format on

class IZESettings : public IZunInterface {
  public:
    virtual HMODULE Module() = 0;
    ZE_BOOL_PROPS(ZE_DECLARE_BOOL)
    ZE_DW_PROPS(ZE_DECLARE_DW)
    ZE_INT_PROPS(ZE_DECLARE_INT)
    ZE_ENUM_PROPS(ZE_DECLARE_ENUM)
    ZE_ANSI_PROPS(ZE_DECLARE_ANSI)
    ZE_TEXT_PROPS(ZE_DECLARE_TEXT)
    virtual bool GetPluginEnabled(const std::wstring& name) = 0;
    virtual void SetPluginEnabled(const std::wstring& name, bool enabled) = 0;
    virtual std::wstring VersionVar() = 0;
    // The definition behind GetAssistant: title and "|"-separated forms of the assistant `name`.
    virtual bool GetAssistantDef(const std::wstring& name, std::wstring& title, std::wstring& forms) = 0;
    // Lists kept in "AddFields" and "AddAttachs"; changes are written back to the key.
    virtual TIntfPtr<IZEFields> GetAdditionalFields() = 0;
    virtual TIntfPtr<IZEAttachments> GetAdditionalAttachments() = 0;
};

class IZEModuleSettings : public IZESettings {
  public:
    virtual bool IsValid() = 0;
    virtual bool Enabled() = 0;
    virtual bool LinkInSettings() = 0;
    virtual bool LinkInMapFile() = 0;
    virtual bool CheckFileCrc() = 0;
    virtual bool CheckForFreeze() = 0;
    virtual uint32_t FreezeTimeout() = 0;
    virtual bool ReportLeaks() = 0;
    virtual bool CrashOnOverrun() = 0;
    virtual bool CrashOnUnderrun() = 0;
    ZE_MODULE_BOOL_PROPS(ZE_DECLARE_BOOL)
    ZE_MODULE_ENUM_PROPS(ZE_DECLARE_ENUM)
    ZE_MODULE_TEXT_PROPS(ZE_DECLARE_TEXT)
    virtual void Reload() = 0;
};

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
    std::string Get##op() override { return ToAnsiText(GetPropStr(key)); } \
    void Set##op(const std::string& v) override { SetPropStr(key, FromAnsiText(v)); }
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

    static std::string ToAnsiText(const std::wstring& text);
    static std::wstring FromAnsiText(const std::string& text);

  protected:
    // Looks a key up; called with the registry lock held when the object has a module record.
    virtual TZEPropRef FindProp(const char* name, bool allowDefault, TPropertyType createTyp, bool write);
    // Expansion of a string property's variables (the exception record passes its own texts).
    virtual void ExpandText(std::wstring& text);
    // Whether the screenshot form stays in assistants.
    virtual bool WantsScreenShot() {
        return GetPropInt("ScrShotDepth") != 0;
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
    TValue Lookup(const char* name, TKind kind);
    bool Store(const char* name, TPropertyType typ, bool vBool, int32_t vInt, const std::wstring* vStr);

    bool FValid = false;
    HMODULE FModule = nullptr;
    TZESettingsModule* FSettings = nullptr;
    std::wstring FVersionVar;
    TZESettingsLists FLists;
};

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
extern bool ZESearchAllModules;
