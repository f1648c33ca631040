#pragma once
// The exception record: facts of one handled exception, a private settings layer over its module's settings,
// the bug report (header, sections, cached text) and the user actions. Reference-counted; nothing raises.
// Actions of stages not linked in answer false ("not available") and do nothing.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/core/zunExceptTypes.h"
#include "zunExcept/dialogs/zunNVAssistantIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"
#include "zunExcept/record/zunExceptStages.h"

// Facts handed over at creation: filled once from the handling request, read by NewException and the record.
struct TZEExceptFacts {
    TIntfPtr<IZEModuleSettings> moduleSettings;
    TExceptType exceptType = etNormal;
    void* exceptObject = nullptr;
    void* exceptAddr = nullptr;
    bool canContinue = true;
    DWORD crashedThreadId = 0;  // 0 = the current thread
    DWORD currentEsp = 0, currentEbp = 0;
    const CONTEXT* context = nullptr;
    const EXCEPTION_RECORD* exceptionRecord = nullptr;
    TExceptSource source = esManual;
    void* relatedObject = nullptr;
    HMODULE package = nullptr;
    std::string preparedStack;
    bool dontCompleteYet = false;  // header and sections now, completion by the first waiting caller
};

// One thread report of the bug report.
struct TThreadStack {
    DWORD tid = 0;
    std::wstring threadName;
    void* exceptAddr = nullptr;
    bool exceptThread = false;
    bool extException = false;
    DWORD stackBottom = 0;
    DWORD stackTop = 0;
    void* creatorAddr = nullptr;
    DWORD ebp = 0;
    bool kpxTermination = false;
    std::string preparedStack;
    TStackTrace callstack;
    DWORD creatorTid = 0;
    int32_t innerExceptNo = 0;  // 0 = the exception itself, N = inner level N
    std::string innerExceptClass;
    std::string innerExceptMessage;
};

class TIZEException : public TIZESettings, public IZEException, public IZEExceptionEx, public IZEFieldsOwner {
public:
    explicit TIZEException(HMODULE module);
    ~TIZEException() override;
    // What NewException does before its filters.
    void Fill(const TZEExceptFacts& facts);

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return DoAddRef(); }
    // While a completion thread holds its own reference, the last other one asks it to stop.
    ULONG Release() override;

    // The settings slots seen through IZEException are those of the settings object.
#define ZE_FWD_BOOL(op, key) \
    bool Get##op() override { return TIZESettings::Get##op(); } void Set##op(bool v) override { TIZESettings::Set##op(v); }
#define ZE_FWD_DW(op, key)                                                \
    uint32_t Get##op() override { return TIZESettings::Get##op(); } \
    void Set##op(uint32_t v) override { TIZESettings::Set##op(v); }
#define ZE_FWD_INT(op, key) \
    int32_t Get##op() override { return TIZESettings::Get##op(); } void Set##op(int32_t v) override { TIZESettings::Set##op(v); }
#define ZE_FWD_ENUM(op, key, T) \
    T Get##op() override { return TIZESettings::Get##op(); } void Set##op(T v) override { TIZESettings::Set##op(v); }
#define ZE_FWD_ANSI(op, key)                                                 \
    std::string Get##op() override { return TIZESettings::Get##op(); } \
    void Set##op(const std::string& v) override { TIZESettings::Set##op(v); }
#define ZE_FWD_TEXT(op, key)                                                  \
    std::wstring Get##op() override { return TIZESettings::Get##op(); } \
    void Set##op(const std::wstring& v) override { TIZESettings::Set##op(v); }
    ZE_BOOL_PROPS(ZE_FWD_BOOL)
    ZE_DW_PROPS(ZE_FWD_DW)
    ZE_INT_PROPS(ZE_FWD_INT)
    ZE_ENUM_PROPS(ZE_FWD_ENUM)
    ZE_ANSI_PROPS(ZE_FWD_ANSI)
    ZE_TEXT_PROPS(ZE_FWD_TEXT)
    HMODULE Module() override { return TIZESettings::Module(); }
    bool GetPluginEnabled(const std::wstring& name) override { return TIZESettings::GetPluginEnabled(name); }
    void SetPluginEnabled(const std::wstring& name, bool e) override { TIZESettings::SetPluginEnabled(name, e); }
    std::wstring VersionVar() override;
    bool GetAssistantDef(const std::wstring& name, std::wstring& title, std::wstring& forms) override {
        return TIZESettings::GetAssistantDef(name, title, forms);
    }
    TIntfPtr<INVAssistant> GetAssistant(const std::wstring& name) override { return TIZESettings::GetAssistant(name); }
    TIntfPtr<IZEFields> GetAdditionalFields() override { return TIZESettings::GetAdditionalFields(); }
    TIntfPtr<IZEAttachments> GetAdditionalAttachments() override { return TIZESettings::GetAdditionalAttachments(); }

    // IZEException
    TExceptPhase GetPhase() override { return FPhase; }
    bool GetCanContinue() override { return FCanContinue; }
    void SetCanContinue(bool value) override;
    TExceptType GetExceptType() override { return FExceptType; }
    void* GetExceptObject() override { return FExceptObject; }
    std::wstring GetExceptClass() override;
    std::wstring GetExceptMessage() override;
    void SetExceptMessage(const std::wstring& value) override;
    void* GetExceptAddr() override { return FExceptAddr; }
    DWORD GetCrashedThreadId() override { return FCrashedThreadId; }
    DWORD GetThreadId(int32_t index) override;
    TStackTrace GetCallstack(int32_t index) override;
    uint32_t GetCallstackCrc(int32_t index) override;
    const CONTEXT* GetContext() override { return FPContext ? &FContext : nullptr; }
    void GetExceptionRecord(EXCEPTION_RECORD& record) override { record = FExceptionRecord; }
    void SetExceptionRecord(const EXCEPTION_RECORD& record) override { FExceptionRecord = record; }
    TExceptSource GetSource() override { return FSource; }
    void* GetRelatedObject() override { return FRelatedObject; }
    HMODULE GetPackage() override { return FPackage; }
    TIntfPtr<IZEFields> GetBugReportHeader() override;
    TIntfPtr<IZEFields> GetBugReportSections() override;
    std::wstring GetBugReport_() override { return GetBugReport(true); }
    void SetBugReport(const std::wstring& value) override;
    std::wstring GetBugReport(bool mustBeComplete) override;
    TIntfPtr<INVBitmap> GetScreenShot() override;
    void SetScreenShot(const TIntfPtr<INVBitmap>& value) override;
    void BeginUpdate() override;
    void EndUpdate() override;
    void SetModified() override;
    void RegisterBugReportCallback(TBugReportCallback callback, bool critical) override;
    void RegisterBugReportCallback(TBugReportCallbackOO callback, bool critical) override;
    void UnregisterBugReportCallback(TBugReportCallback callback) override;
    void UnregisterBugReportCallback(TBugReportCallbackOO callback) override;
    bool GetCreateBugReport() override { return FCreateBugReport; }
    void SetCreateBugReport(bool value) override { FCreateBugReport = value; }
    bool GetCreateScreenShot() override { return FCreateScreenShot; }
    void SetCreateScreenShot(bool value) override { FCreateScreenShot = value; }
    bool GetCallHandlers() override { return FCallHandlers; }
    void SetCallHandlers(bool value) override { FCallHandlers = value; }
    bool FireHandlers(TExceptPhase phase, bool& handled) override;
    bool GetAppendScreenShot() override { return FAppendScreenShot; }
    void SetAppendScreenShot(bool value) override { FAppendScreenShot = value; }
    TZEShowSetting GetShowSetting() override { return FShowSetting; }
    void SetShowSetting(TZEShowSetting value) override { FShowSetting = value; }
    std::wstring GetShowAssistant() override;
    void SetShowAssistant(const std::wstring& value) override;
    bool Show() override;
    bool ShowBugReport(HWND parentWindow) override;
    bool SendBugReport(HWND parentWindow) override;
    bool SaveBugReport(HWND parentWindow) override;
    bool PrintBugReport(HWND parentWindow) override;
    bool ContinueApplication(HWND parentWindow) override;
    bool RestartApplication(HWND parentWindow) override;
    bool CloseApplication(HWND parentWindow) override;

    // IZEExceptionEx
    bool CriticalBugReportCallbackExists() override;
    DWORD GetCompleteThreadId() override { return FCompleteTid; }
    void SetPhase(TExceptPhase value) override;
    bool GetMailWasSent() override { return FMailWasSent; }
    void SetMailWasSent(bool value) override { FMailWasSent = value; }
    bool GetMailWasSaved() override { return FMailWasSaved; }
    void SetMailWasSaved(bool value) override { FMailWasSaved = value; }
    bool FirstCompleteCallback() override { return ++FFirstCompleteCallback == 0; }
    bool FirstAutoSave() override { return ++FFirstAutoSave == 0; }
    HANDLE ExchangeSendThread(HANDLE thread) override {
        return static_cast<HANDLE>(::InterlockedExchangePointer(&FSendThread, thread));
    }
    HANDLE SendThread() const {
        return FSendThread;
    }  // for tests
    void SetInner(const std::vector<TInnerException>& inner) override;
    const std::vector<TInnerException>& Inner() const { return FInner; }

    // For the report completion: its thread, the abort request, the end mark, the please-wait box.
    // Takes the thread handle over and registers the completion: callers of GetBugReport(true) wait for its end.
    void SetCompleteThread(HANDLE thread, DWORD tid, void* tls);
    // The registered completion is over (done, stopped or killed): its waiters go on. Set once, never reset.
    void SignalCompletionEnded();
    bool AbortRequested() const { return FAbortCompleteThread; }
    // FComplete := true inside an update bracket (fires the change event); a record in post processing moves on to
    // the complete-report phase.
    void SetComplete();
    // True for the first caller only: the complete-report phase's handlers run once per record.
    bool FirstCompletePhaseFiring() { return !FCompletePhaseFired.exchange(true); }
    bool IsComplete() const { return FComplete; }
    void SetDontCompleteYet(bool value) { FDontCompleteYet = value; }
    void SetMultiThreadedComplete(bool value) { FMultiThreadedComplete = value; }
    void SetProgressAlert(const TIntfPtr<IProgressAlert>& alert) { FProgressAlert = alert; }
    const SYSTEMTIME& CreationTime() const { return FTime; }
    void SetCreationTime(const SYSTEMTIME& time) { FTime = time; }
    int64_t ChangeCounter();
    bool TryAddReference() { return TryAddRef(); }  // false once the destruction began

protected:
    TZEPropRef FindProp(const char* name, bool allowDefault, TPropertyType createTyp, bool write) override;
    // A record without its create-screenshot flag has no screenshot to show.
    bool WantsScreenShot() override { return FCreateScreenShot && TIZESettings::WantsScreenShot(); }
    TIntfPtr<IZunInterface> AssistantException() override { return static_cast<IZEException*>(this); }

private:
    friend class TZEReportCompletion;  // the sections layout and the completion (zunExceptSections)
    void FireChangeEvent();
    void LastOutsideRelease();   // only the completion thread's reference is left once the caller's goes
    void MoveToCompletePhase();  // epPostProcessing -> epCompleteReport, atomically
    void RunCompletionHere();
    void WaitForCompletion();
    void CallNewCallback(TBugReportCallback proc, TBugReportCallbackOO method);
    bool FireAction(HWND window, TExceptAction action, bool& handled);
    using TReportDelivery = bool (*)(TIZEException* self, HWND window);
    bool DeliverReport(HWND parentWindow, TExceptAction action, TExceptAction done, bool available,
                       TReportDelivery deliver);
    HWND ActionWindow(HWND window);

    TIntfPtr<IZEModuleSettings> FModuleSettings;
    TZESettingsModule FSettingsBuf{};
    std::atomic<TExceptPhase> FPhase{epNotHandledYet};
    std::atomic<bool> FCanContinue{true};
    bool FCanContinue2 = true;
    TExceptType FExceptType = etNormal;
    void* FExceptObject = nullptr;
    void* FExceptAddr = nullptr;
    DWORD FCrashedThreadId = 0;
    uint32_t FCallstackCrc[3] = {};
    DWORD FCurrentEsp = 0, FCurrentEbp = 0;
    CONTEXT FContext{};
    const void* FPContext = nullptr;
    EXCEPTION_RECORD FExceptionRecord{};
    TExceptSource FSource = esManual;
    void* FRelatedObject = nullptr;
    HMODULE FPackage = nullptr;
    std::string FPreparedStack;
    TIntfPtr<TIZEFields> FBugReportHeader;
    TIntfPtr<TIZEFields> FBugReportSections;
    std::wstring FBugReport;
    std::atomic<bool> FComplete{false};
    std::atomic<bool> FCompletePhaseFired{false};
    // The sections are laid out once: none, laying out (on FLayoutTid), laid out.
    enum : LONG { lsNone, lsLayingOut, lsLaidOut };
    std::atomic<LONG> FLayout{lsNone};
    std::atomic<DWORD> FLayoutTid{0};
    TIntfPtr<INVBitmap> FScreenShot;
    std::atomic<LONG> FUpdating{0};
    std::atomic<bool> FDirty{false};
    std::vector<std::pair<TBugReportCallback, bool>> FBugReportCallbacks;
    std::vector<std::pair<TBugReportCallbackOO, bool>> FBugReportCallbacksOO;
    bool FCreateBugReport = false;
    std::atomic<bool> FCreateScreenShot{false};
    bool FCallHandlers = false;
    bool FAppendScreenShot = false;
    TZEShowSetting FShowSetting = ssFullBox;
    std::wstring FShowAssis;
    std::vector<TThreadStack> FThreadStacks;
    CRITICAL_SECTION FSection;  // FBugReport, both counters, the cached texts, header/section creation
    int64_t FCorrectBugReportNo = 0;
    // Counts every change at once, also inside an update bracket that holds FCorrectBugReportNo back: the cached
    // text is dropped and an assembly that overlapped a change is not cached, whoever's bracket is still open.
    int64_t FContentNo = 0;
    Runtime::UniqueKernelHandle FCompleteTh;
    std::atomic<DWORD> FCompleteTid{0};
    std::atomic<DWORD> FCompletionWaitFrom{0};  // tick count of the first wait for the completion (0: none yet)
    std::atomic<bool> FAbortCompleteThread{false};
    // The completion thread's own reference: 1 while it is counted; given up by the thread at its end, or by the
    // one who kills it. FCompletionOwnsRef stays true once such a thread was started.
    std::atomic<LONG> FCompletionHold{0};
    bool FCompletionOwnsRef = false;
    void (*FStopCompletion)(TIZEException* record) = nullptr;  // asks it to stop when the last other reference goes
    std::atomic<bool> FCompletionRegistered{false};            // a completion runs or will run; its end is signalled
    std::atomic<DWORD> FCompletingTid{0};                      // the thread running a completion on its caller's stack
    std::atomic<bool> FCompletionEndedFlag{false};
    Runtime::UniqueKernelHandle FCompletionEnded;  // manual-reset event beside the flag (nil when none was made)
    // What the layout made, read by the completion: it fills exactly these sections and removes the placeholders it
    // could not fill, whatever the settings say by then.
    struct TSectionPlan {
        bool cpuRegisters = false, stackDump = false, disAsm = false;
        std::vector<std::wstring> plugins;  // the section plug-ins laid out, by their registered names
        std::vector<std::wstring> pending;  // titles laid out with a placeholder
    };
    TSectionPlan FSectionPlan;
    TIntfPtr<IProgressAlert> FProgressAlert;
    bool FMailWasSent = false, FMailWasSaved = false;
    std::atomic<LONG> FFirstCompleteCallback{-1}, FFirstAutoSave{-1};
    void* volatile FSendThread = nullptr;  // changed only by ExchangeSendThread; closed by the destructor
    bool FDontCompleteYet = false;
    bool FMultiThreadedComplete = false;
    std::wstring FExceptClass, FExceptMessage;
    SYSTEMTIME FTime{};
    void* FTls = nullptr;
    std::vector<TInnerException> FInner;
    // Stack bytes from Esp that the raising thread's capture kept at the raise or fault (0 bytes: none).
    DWORD FStackDumpAddr = 0, FStackDumpLen = 0;
    uint8_t FStackDump[320] = {};
};

// How long the waits for a record's report completion take together at most; then the report is taken as it stands.
extern DWORD CompletionWaitMs;
constexpr DWORD CCompletionWaitMs = 60000;

// A new record for a module's settings object (never null unless out of memory).
TIntfPtr<TIZEException> NewExceptionRecord(const TZEExceptFacts& facts);
// How many records are alive in this copy of the library.
int LiveExceptionRecords();

// The process-wide lock of the callback arrays (and of the handler registry), made on first use.
CRITICAL_SECTION* HandlerSection(bool create);
void FreeHandlerSection();  // at the library's shut-down
