/*
 * Declares the abstract settings and exception interfaces of the library. Each typed property is
 * written once in an X-macro list as an operation name and a stored key; the ZE_DECLARE_* macros
 * turn those lists into pure virtual getter and setter pairs, while IZESettingsEx reaches values
 * by key string. IZEModuleSettings extends IZESettings with module checks and filter keys.
 * IZEException extends it again with the data, bug report, screenshot, callbacks and actions of
 * one exception. IZEExceptionEx is a separate interface with its own GUID that holds the handling
 * state of that exception.
 */
#pragma once
// The library's interfaces: settings of a module (typed properties and generic access by key) and one caught
// exception. Reference-counted through TIntfPtr; implementations never let an exception escape.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTypes.h"
#include "zunExcept/core/zunIntf.h"
#include "zunExcept/inspect/zunStackTrace.h"

// Forward declarations are enough here, because these types only appear behind TIntfPtr or raw
// pointers in the declarations below.
class IZEFields;
class INVBitmap;  // the toolkit's picture, defined by the dialogs layer above
class INVAssistant;  // the toolkit's assistant pages, likewise
class IZEAttachments;

// The order of the enumerators fixes their numbers, bSendBugReport 0 through bCloseApplication 6.
// FocusedButton is of this type, so reordering would change which button a stored number picks.
enum TZEButton {
    bSendBugReport = 0,
    bSaveBugReport,
    bPrintBugReport,
    bShowBugReport,
    bContinueApplication,
    bRestartApplication,
    bCloseApplication
};
// Type of the exception's show setting and of the module's Filter1, Filter2 and General show
// settings; the numbers run from ssFullBox 0 to ssNothing 4.
enum TZEShowSetting { ssFullBox = 0, ssAssistant, ssDetailBox, ssSimpleBox, ssNothing };
// Type of both DupExceptDef and DupFreezeDef, so one set of rules for telling duplicates apart
// serves both exceptions and freezes.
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
// Unsigned 32-bit properties; their getters return uint32_t, unlike the signed ZE_INT_PROPS.
#define ZE_DW_PROPS(X)                                                                                           \
    X(AutoRestart, "AutoRestart") X(AutoClose, "AutoClose") X(AutoDelay, "AutoDelay") X(HttpPort, "HttpPort")    \
    X(SmtpPort, "SmtpPort") X(BugReportFileSize, "BugRepFileSize")
// Signed 32-bit properties, declared through ZE_DECLARE_INT.
#define ZE_INT_PROPS(X) X(ScreenShotDepth, "ScrShotDepth") X(LimitDisassembly, "LimitDisAsm")
// Entries take a third argument, the enum type, which becomes the getter's return type and the
// setter's parameter type.
#define ZE_ENUM_PROPS(X)                                                                                         \
    X(FocusedButton, "FocusedBtn", TZEButton) X(DupExceptDef, "DupExceptDef", TZEDupDef)                         \
    X(DupFreezeDef, "DupFreezeDef", TZEDupDef)
// Narrow-string properties: ZE_DECLARE_ANSI gives them std::string, where the ZE_TEXT_PROPS
// entries get std::wstring.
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
// Each show setting comes in a Filter1, Filter2 and General form, matching the layout of the
// module bool and text filter keys.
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

// Forward declared so that GetSelf can return the concrete class without this header depending on
// it.
class TIZESettings;

// Generic access by key (ANSI, case-sensitive). Setters answer whether the value was stored.
class IZESettingsEx : public IZunInterface {
  public:
    // Names are the keys, the second argument of the macro entries, such as "PauseThreads" for
    // SuspendThreads; the operation names are not keys.
    virtual bool GetPropBool(const char* name) = 0;
    virtual int32_t GetPropInt(const char* name) = 0;
    virtual std::wstring GetPropStr(const char* name) = 0;
    virtual uint32_t GetPropDw(const char* name) = 0;
    virtual bool SetPropBool(const char* name, bool value) = 0;
    virtual bool SetPropInt(const char* name, int32_t value) = 0;
    virtual bool SetPropDw(const char* name, uint32_t value) = 0;
    virtual bool SetPropStr(const char* name, const std::wstring& value) = 0;
    // The inputs of an assistant's accepted pages (edits' texts, check boxes "+"/"-") go into this object's form
    // cache, made on first use; reading puts them back into another assistant's items of the same names.
    virtual void FillFormCache(INVAssistant* assistant) = 0;
    virtual void ReadFormCache(INVAssistant* assistant) = 0;
    // Returns a raw pointer to the implementing class, not a TIntfPtr.
    virtual TIZESettings* GetSelf() = 0;
};

// clang-format off
#define ZE_DECLARE_BOOL(op, key) virtual bool Get##op() = 0; virtual void Set##op(bool value) = 0;
#define ZE_DECLARE_DW(op, key) virtual uint32_t Get##op() = 0; virtual void Set##op(uint32_t value) = 0;
#define ZE_DECLARE_INT(op, key) virtual int32_t Get##op() = 0; virtual void Set##op(int32_t value) = 0;
// The enum type T comes from the third argument of the entry. For example, X(FocusedButton,
// "FocusedBtn", TZEButton) declares TZEButton GetFocusedButton().
#define ZE_DECLARE_ENUM(op, key, T) virtual T Get##op() = 0; virtual void Set##op(T value) = 0;
// The setter takes a const std::string& rather than a wide string.
#define ZE_DECLARE_ANSI(op, key) virtual std::string Get##op() = 0; virtual void Set##op(const std::string& value) = 0;
#define ZE_DECLARE_TEXT(op, key) \
    virtual std::wstring Get##op() = 0; virtual void Set##op(const std::wstring& value) = 0;

// clang-format on

class IZESettings : public IZunInterface {
  public:
    // The typed lists expand here in a fixed order. Virtual functions take vtable slots in
    // declaration order, so inserting an entry mid-list moves every later slot, including those of
    // the derived interfaces.
    virtual HMODULE Module() = 0;
    // Each ZE_BOOL_PROPS entry declares a bool getter and setter here.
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
    // The assistant `name` with its pages loaded and the form cache put in; nil when there is no such assistant.
    virtual TIntfPtr<INVAssistant> GetAssistant(const std::wstring& name) = 0;
    // Lists kept in "AddFields" and "AddAttachs"; changes are written back to the key.
    virtual TIntfPtr<IZEFields> GetAdditionalFields() = 0;
    virtual TIntfPtr<IZEAttachments> GetAdditionalAttachments() = 0;
};

// Adds module-level state to all the settings it inherits. The ten checks up to CrashOnUnderrun
// have getters only, with no setters.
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
    // The Filter1, Filter2 and General filter keys expand here through the same declare macros, so
    // each gets a Get and a Set function.
    ZE_MODULE_BOOL_PROPS(ZE_DECLARE_BOOL)
    ZE_MODULE_ENUM_PROPS(ZE_DECLARE_ENUM)
    ZE_MODULE_TEXT_PROPS(ZE_DECLARE_TEXT)
    virtual void Reload() = 0;
};

extern const GUID IID_IZEException;
extern const GUID IID_IZEExceptionEx;

// Declared ahead because the callback types just below name it before its definition.
class IZEException;
using TBugReportCallback = void (*)(bool complete, const std::wstring& bugReport, IZEException* exceptIntf);
// Lets a method-style callback be registered: code gets `object` back as its first argument. Both
// members default to nullptr, and unregistering takes the same struct.
struct TBugReportCallbackOO {
    void (*code)(void* object, bool complete, const std::wstring& bugReport, IZEException* exceptIntf) = nullptr;
    void* object = nullptr;
};

// Derives from IZESettings, so every typed setting, plus the field and attachment lists, can also
// be reached through the exception object.
class IZEException : public IZESettings {
public:
    virtual TExceptPhase GetPhase() = 0;
    virtual bool GetCanContinue() = 0;
    virtual void SetCanContinue(bool value) = 0;
    virtual TExceptType GetExceptType() = 0;
    virtual void* GetExceptObject() = 0;
    virtual std::wstring GetExceptClass() = 0;
    virtual std::wstring GetExceptMessage() = 0;
    virtual void SetExceptMessage(const std::wstring& value) = 0;
    virtual void* GetExceptAddr() = 0;
    virtual DWORD GetCrashedThreadId() = 0;
    // GetThreadId, GetCallstack and GetCallstackCrc each take an index into the exception's
    // threads, separate from GetCrashedThreadId.
    virtual DWORD GetThreadId(int32_t index) = 0;
    virtual TStackTrace GetCallstack(int32_t index) = 0;
    virtual uint32_t GetCallstackCrc(int32_t index) = 0;
    // Returns a pointer, not a copy, while the exception record goes through the reference
    // parameters below.
    virtual const CONTEXT* GetContext() = 0;
    virtual void GetExceptionRecord(EXCEPTION_RECORD& record) = 0;
    virtual void SetExceptionRecord(const EXCEPTION_RECORD& record) = 0;
    virtual TExceptSource GetSource() = 0;
    virtual void* GetRelatedObject() = 0;
    virtual HMODULE GetPackage() = 0;
    // Header and sections are field lists of name and content pairs, each with the IZEFields lock
    // and look-up functions.
    virtual TIntfPtr<IZEFields> GetBugReportHeader() = 0;
    virtual TIntfPtr<IZEFields> GetBugReportSections() = 0;
    virtual std::wstring GetBugReport_() = 0;
    virtual void SetBugReport(const std::wstring& value) = 0;
    // Unlike GetBugReport_, this takes a flag, mustBeComplete.
    virtual std::wstring GetBugReport(bool mustBeComplete) = 0;
    virtual TIntfPtr<INVBitmap> GetScreenShot() = 0;
    virtual void SetScreenShot(const TIntfPtr<INVBitmap>& value) = 0;
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
    // The two overloads take a plain function or a function with an object. Each registration also
    // carries a critical flag, which IZEExceptionEx can query through
    // CriticalBugReportCallbackExists.
    virtual void RegisterBugReportCallback(TBugReportCallback callback, bool critical) = 0;
    virtual void RegisterBugReportCallback(TBugReportCallbackOO callback, bool critical) = 0;
    virtual void UnregisterBugReportCallback(TBugReportCallback callback) = 0;
    virtual void UnregisterBugReportCallback(TBugReportCallbackOO callback) = 0;
    virtual bool GetCreateBugReport() = 0;
    virtual void SetCreateBugReport(bool value) = 0;
    virtual bool GetCreateScreenShot() = 0;
    virtual void SetCreateScreenShot(bool value) = 0;
    virtual bool GetCallHandlers() = 0;
    virtual void SetCallHandlers(bool value) = 0;
    // The answer comes back in two ways: the bool result and the handled flag passed by reference.
    virtual bool FireHandlers(TExceptPhase phase, bool& handled) = 0;
    virtual bool GetAppendScreenShot() = 0;
    virtual void SetAppendScreenShot(bool value) = 0;
    virtual TZEShowSetting GetShowSetting() = 0;
    virtual void SetShowSetting(TZEShowSetting value) = 0;
    virtual std::wstring GetShowAssistant() = 0;
    virtual void SetShowAssistant(const std::wstring& value) = 0;
    virtual bool Show() = 0;
    // Each action takes the window to parent its UI on and answers with a bool.
    virtual bool ShowBugReport(HWND parentWindow) = 0;
    virtual bool SendBugReport(HWND parentWindow) = 0;
    virtual bool SaveBugReport(HWND parentWindow) = 0;
    virtual bool PrintBugReport(HWND parentWindow) = 0;
    virtual bool ContinueApplication(HWND parentWindow) = 0;
    virtual bool RestartApplication(HWND parentWindow) = 0;
    virtual bool CloseApplication(HWND parentWindow) = 0;
};

// Not derived from IZESettings; it only extends IZunInterface and is reached by its own GUID. It
// carries state used while the exception is handled, such as the phase and whether the report was
// mailed or saved.
class IZEExceptionEx : public IZunInterface {
public:
    virtual bool CriticalBugReportCallbackExists() = 0;
    virtual DWORD GetCompleteThreadId() = 0;
    virtual void SetPhase(TExceptPhase value) = 0;
    virtual bool GetMailWasSent() = 0;
    virtual void SetMailWasSent(bool value) = 0;
    virtual bool GetMailWasSaved() = 0;
    virtual void SetMailWasSaved(bool value) = 0;
    virtual bool FirstCompleteCallback() = 0;
    virtual bool FirstAutoSave() = 0;
    // Stores the handle of the last background send thread (may be nil) and gives back the one it replaces, which the
    // caller then owns; one interlocked exchange, so a handle is never closed twice.
    virtual HANDLE ExchangeSendThread(HANDLE thread) = 0;
    // Takes the inner exceptions as a whole vector, passed by const reference.
    virtual void SetInner(const std::vector<TInnerException>& inner) = 0;
};
