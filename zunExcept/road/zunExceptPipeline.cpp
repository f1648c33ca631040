#include "zunExcept/road/zunExceptPipeline.h"

#include <cstring>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Handle.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/road/zunExceptFreeze.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/support/zunStrings.h"

uint64_t (&Last10Exceptions)[10] = RestartHistory;
bool AmHttpServer = false;
bool DetectConsole = true;

namespace {

std::wstring Trimmed(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t' || s[b] == L'\r' || s[b] == L'\n'))
        ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t' || s[e - 1] == L'\r' || s[e - 1] == L'\n'))
        --e;
    return s.substr(b, e - b);
}

// The request's facts, once; the settings are those of the module at the (corrected) address.
TZEExceptFacts FactsOf(const THandleExceptionParams& request) {
    TZEExceptFacts facts;
    facts.exceptType = request.exceptType;
    facts.exceptObject = request.exceptObject;
    facts.exceptAddr = CheckExceptAddr(request.exceptObject, request.exceptAddr);
    facts.canContinue = request.canContinue;
    facts.crashedThreadId = request.callingThreadId;
    facts.currentEsp = request.currentEsp;
    facts.currentEbp = request.currentEbp;
    facts.context = request.context;
    facts.exceptionRecord = &request.exceptionRecord;
    facts.source = request.source;
    facts.relatedObject = request.relatedObject;
    facts.package = request.package;
    if (request.preparedStackPtr && request.preparedStackLen)
        facts.preparedStack.assign(request.preparedStackPtr, request.preparedStackLen);
    facts.moduleSettings = ZESettingsAt(facts.exceptAddr);
    return facts;
}

struct TFilterGroup {
    bool noBugReport, noScreenShot, noSuspend, noHandlers;
    TZEShowSetting show;
    std::wstring assistant;
};

// The settings of filter group 1, 2, or 0 for the general group.
TFilterGroup ReadFilterGroup(IZEModuleSettings* s, int group) {
    if (group == 1)
        return {s->GetFilter1NoBugReport(), s->GetFilter1NoScreenShot(), s->GetFilter1NoSuspend(),
                s->GetFilter1NoHandlers(),  s->GetFilter1ShowSetting(),  s->GetFilter1Assistant()};
    if (group == 2)
        return {s->GetFilter2NoBugReport(), s->GetFilter2NoScreenShot(), s->GetFilter2NoSuspend(),
                s->GetFilter2NoHandlers(),  s->GetFilter2ShowSetting(),  s->GetFilter2Assistant()};
    return {s->GetGeneralNoBugReport(), s->GetGeneralNoScreenShot(), s->GetGeneralNoSuspend(),
            s->GetGeneralNoHandlers(),  s->GetGeneralShowSetting(),  s->GetGeneralAssistant()};
}

// Without a box to decide: close (automatic close, or an ending exception without automatic restart), restart,
// or continue, each announced to the action handlers first. Before the end, held threads go, so that a clipboard
// copy kept for their release is made.
void EndApplicationOrContinue(IZEException* exc, bool paused) {
    bool actionHandled = false;
    if (CheckAutoBtn(exc->GetAutoClose()) || (!exc->GetCanContinue() && !CheckAutoBtn(exc->GetAutoRestart()))) {
        DoFireHandlers(nullptr, heAction, eaCloseApplication, actionHandled, exc);
        CheckAutoStuff(exc, true);
        if (paused)
            SuspendLibraryThreads(false, 0);
        if (CloseApplicationProc)
            CloseApplicationProc();
    } else if (CheckAutoBtn(exc->GetAutoRestart())) {
        DoFireHandlers(nullptr, heAction, eaRestartApplication, actionHandled, exc);
        CheckAutoStuff(exc, true);
        if (paused)
            SuspendLibraryThreads(false, 0);
        if (ZEExceptStages.restartApplication)
            ZEExceptStages.restartApplication(L"", false);
    } else {
        DoFireHandlers(nullptr, heAction, eaContinueApplication, actionHandled, exc);
    }
}

}  // namespace

bool ConsoleMode() {
    return DetectConsole && IsConsoleProgram();
}

bool IsConsoleProgram() {
    const auto* base = reinterpret_cast<const BYTE*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

bool IsCorrectExceptAddr(const TFunctionInfo& fi, const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (const TFarCall& f : fi.FarCalls)
        if (f.CodeAddr2 == address)
            return true;
    for (const TUnknownTarget& u : fi.UnknownTargets)
        if (u.Call && u.CodeAddr2 == address)
            return true;
    for (const TCodeArea& a : fi.CodeAreas) {
        const auto begin = reinterpret_cast<uintptr_t>(a.AreaBegin);
        const auto end = reinterpret_cast<uintptr_t>(a.AreaEnd);
        if (!a.AreaEnd || at < begin || at > end + 1)
            continue;
        // On an instruction boundary counted from the area's start.
        uintptr_t p = begin;
        for (int i = 0; i < 100000 && p < at; ++i) {
            const TCodeInfo info = ParseCode(reinterpret_cast<const void*>(p));
            const auto next = reinterpret_cast<uintptr_t>(info.Next);
            if (!info.IsValid || next <= p)
                break;
            p = next;
        }
        if (p == at)
            return true;
    }
    return false;
}

void* CheckExceptAddr(void* exceptObject, void* exceptAddr) {
    try {
        if (!exceptAddr || !LineCallback || (exceptObject && IsClass(exceptObject, L"EAbort")))
            return exceptAddr;
        void* begin = nullptr;
        int length = 0;
        LineCallback(exceptAddr, &begin, &length);
        if (!begin)
            return exceptAddr;  // the symbol map has no routine there
        const TFunctionInfo fi = ParseFunction(begin);
        void* const further = static_cast<uint8_t*>(exceptAddr) + 4;
        if (fi.IsValid && !IsCorrectExceptAddr(fi, exceptAddr) && IsCorrectExceptAddr(fi, further))
            return further;
    } catch (...) {
    }
    return exceptAddr;
}

bool FindClass(void* exceptObject, const std::wstring& classes) {
    if (!exceptObject)
        return false;
    std::wstring list = classes;
    for (wchar_t& c : list)
        if (c == L';' || c == L'\r' || c == L'\n')
            c = L',';
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L',', start);
        if (end == std::wstring::npos)
            end = list.size();
        const std::wstring item = Trimmed(list.substr(start, end - start));
        if (!item.empty() && IsClass(exceptObject, item.c_str()))
            return true;
        start = end + 1;
    }
    return false;
}

int CheckFilters(void* exceptObject, IZEModuleSettings* settings) {
    if (!settings)
        return 0;
    if (FindClass(exceptObject, settings->GetFilter1Classes()))
        return 1;
    if (FindClass(exceptObject, settings->GetFilter2Classes()))
        return 2;
    return 0;
}

TIntfPtr<IZEException> NewException(TZEExceptFacts facts) {
    try {
        if (!facts.moduleSettings)
            facts.moduleSettings = ZESettingsEx(1);
        facts.exceptAddr = CheckExceptAddr(facts.exceptObject, facts.exceptAddr);
        TIntfPtr<TIZEException> exc = NewExceptionRecord(facts);
        if (!exc)
            return {};
        IZEModuleSettings* s = facts.moduleSettings.Get();
        if (s) {
            const int group = CheckFilters(facts.exceptObject, s);
            const TFilterGroup g = ReadFilterGroup(s, group);
            exc->SetCreateBugReport(!g.noBugReport);
            exc->SetCreateScreenShot(!g.noScreenShot && s->GetScreenShotDepth() > 0);
            exc->SetSuspendThreads(!g.noSuspend && s->GetSuspendThreads());
            exc->SetCallHandlers(!g.noHandlers);
            exc->SetShowSetting(g.show);
            exc->SetShowAssistant(g.assistant);
            exc->SetAppendScreenShot(exc->GetCreateScreenShot());
        }
        // The please-wait box of the report completion (no window in web-server mode).
        if (!AmHttpServer)
            exc->SetProgressAlert(NewProgressAlert(exc->GetPleaseWaitTitle(), exc->Module(), L"ZEIPLWAIT"));
        exc->SetDontCompleteYet(facts.dontCompleteYet);
        if (facts.dontCompleteYet) {
            exc->GetBugReportHeader();
            exc->GetBugReportSections();
        }
        return TIntfPtr<IZEException>(static_cast<IZEException*>(exc.Get()));
    } catch (...) {
        return {};
    }
}

void CheckAutoSave(IZEException* exc, bool final) {
    if (!exc || !exc->GetAutoSave())
        return;
    auto* ex = dynamic_cast<IZEExceptionEx*>(exc);
    if (!ex)
        return;
    if (exc->GetAutoSaveIfNotSent() && (!final || ex->GetMailWasSent()))
        return;
    if (!ex->FirstAutoSave())
        return;
    const std::wstring report = exc->GetBugReport(true);
    if (report.empty())
        return;
    bool handled = false;
    DoFireHandlers(nullptr, heAction, eaSaveBugReport, handled, exc);
    if (handled || !ZEExceptStages.saveBugReportEx)
        return;
    ZEExceptStages.saveBugReportEx(L"", report, nullptr, true, exc);
    DoFireHandlers(nullptr, heAction, eaSaveBugReport3, handled, exc);
}

void DoExceptionAutoStuff(bool complete, const std::wstring& bugReport, IZEException* exc) {
    auto* ex = dynamic_cast<IZEExceptionEx*>(exc);
    if (!complete || !ex || !ex->FirstCompleteCallback())
        return;
    if (exc->GetAutoSend() && !bugReport.empty()) {
        bool handled = false;
        DoFireHandlers(nullptr, heAction, eaSendBugReport, handled, exc);
        if (!handled && ZEExceptStages.sendBugReportEx) {
            // The record's slot is only exchanged: the box's Send may use it at the same time.
            Runtime::UniqueKernelHandle(ex->ExchangeSendThread(nullptr)).Reset();
            TIntfPtr<INVBitmap> shot;
            if (exc->GetAppendScreenShot())
                shot = exc->GetScreenShot();
            HANDLE thread = nullptr;
            ZEExceptStages.sendBugReportEx(bugReport, shot.Get(), nullptr, HiddenAutoMailing, true, exc, false,
                                           &thread);
            Runtime::UniqueKernelHandle(ex->ExchangeSendThread(thread)).Reset();
            DoFireHandlers(nullptr, heAction, eaSendBugReport3, handled, exc);
        }
    }
    if (exc->GetAutoClipboard()) {
        // Not while the program's threads are held: an owner window of theirs would never let the clipboard go.
        if (!bugReport.empty())
            FillClipboardWhenReleased(bugReport);
    } else {
        exc->UnregisterBugReportCallback(&DoExceptionAutoStuff);
    }
}

void CheckAutoStuff(IZEException* exc, bool waitForSend) {
    auto* ex = dynamic_cast<IZEExceptionEx*>(exc);
    if (!ex)
        return;
    if (ex->CriticalBugReportCallbackExists() || (CompletePhaseHandlerExists() && exc->GetCallHandlers()))
        exc->GetBugReport(true);
    CheckAutoSave(exc, true);
    if (waitForSend) {
        Runtime::UniqueKernelHandle thread(ex->ExchangeSendThread(nullptr));
        if (thread)
            ::WaitForSingleObject(thread.Get(), INFINITE);
    }
}

const UINT CloseAppExitCode = 1;

bool CloseApplication() {
    ::TerminateProcess(::GetCurrentProcess(), CloseAppExitCode);
    ::ExitProcess(CloseAppExitCode);
}

namespace {

// Whether the handling holds the library's threads: asked for by the record, never for a freeze, only for the
// program's own copy, and only on the handler thread (with the process blocked the raising thread runs the
// pipeline, and a parked thread might own what it needs).
bool PausesThreads(const THandleExceptionParams& request, IZEException* exc) {
    return request.exceptType != etFrozen && exc->GetSuspendThreads() && HInstance == ::GetModuleHandleW(nullptr) &&
           ::GetCurrentThreadId() == HandleExceptionTid;
}

// Steps from the screenshot to the automatic actions, for RunQuiet.
struct THandling {
    const THandleExceptionParams* request;
    IZEException* exc;
    IZEExceptionEx* ex;
    bool handled;
    bool paused;
};

void RunHandling(void* arg) {
    THandling& h = *static_cast<THandling*>(arg);
    IZEException* const exc = h.exc;
    IZEExceptionEx* const ex = h.ex;
    bool& handled = h.handled;
    if (exc->GetCreateScreenShot())
        exc->GetScreenShot();
    NoteHandlingProgress();
    if (exc->GetCreateBugReport())
        exc->GetBugReport(false);
    NoteHandlingProgress();
    exc->FireHandlers(epMainPhase, handled);
    if (ex)
        ex->SetPhase(epPostProcessing);
    if (!handled)
        exc->FireHandlers(epPostProcessing, handled);
    if (!(handled && exc->GetCanContinue())) {
        if (!handled) {
            if (exc->GetAutoSave() || exc->GetAutoSend() || exc->GetAutoClipboard())
                exc->RegisterBugReportCallback(&DoExceptionAutoStuff, false);
            if (AmHttpServer || ConsoleMode()) {
                if (exc->GetShowSetting() != ssNothing) {
                    if (ConsoleMode())
                        exc->Show();
                    else if (h.request->showReport)
                        *h.request->showReport = exc->GetBugReport(true);
                }
            } else {
                exc->Show();
            }
            NoteHandlingProgress();
        }
        if (!exc->GetCanContinue() || exc->GetShowSetting() == ssNothing || AmHttpServer || ConsoleMode())
            EndApplicationOrContinue(exc, h.paused);
        if (!handled)
            CheckAutoStuff(exc, false);
    }
}

// One request's run, held by its caller: what a failure of the handling still finds.
struct TReceive {
    const THandleExceptionParams* request;
    TIntfPtr<IZEException> exc;
    void* faultAddr;  // of a fault; null for an exception
    bool failed;
};

// The phase a handling failed in, as the report names it.
const wchar_t* FailedPhaseName(IZEException* exc) {
    switch (exc ? exc->GetPhase() : epNotHandledYet) {
        case epQuickFiltering:
            return L"quick filtering";
        case epMainPhase:
            return L"main phase";
        case epPostProcessing:
        case epCompleteReport:  // set by the completion while the pipeline is still in its post processing
            return L"post processing";
        default:
            return L"record creation";
    }
}

// With AutoSave on, the report as far as it was built, the failed phase in its header; not once the automatic save
// has written it, nor for a hidden exception that only its handlers saw.
void SaveFailedReport(void* arg) {
    const TReceive& r = *static_cast<const TReceive*>(arg);
    IZEException* const exc = r.exc.Get();
    auto* ex = dynamic_cast<IZEExceptionEx*>(exc);
    if (!exc->GetAutoSave() || !ZEExceptStages.saveBugReportEx || (ex && ex->GetMailWasSaved()) ||
        (ex && exc->GetAutoSaveIfNotSent() && ex->GetMailWasSent()) ||
        (r.request->exceptType == etHidden && exc->GetPhase() == epQuickFiltering))
        return;
    wchar_t what[96];
    if (r.faultAddr)
        wsprintfW(what, L"fault at $%08X in %s", static_cast<unsigned>(reinterpret_cast<uintptr_t>(r.faultAddr)),
                  FailedPhaseName(exc));
    else
        wsprintfW(what, L"exception in %s", FailedPhaseName(exc));
    if (TIntfPtr<IZEFields> header = exc->GetBugReportHeader())
        header->SetContent(L"handling failed", what);
    const std::wstring report = exc->GetBugReport(false);
    if (!report.empty())
        ZEExceptStages.saveBugReportEx(L"", report, nullptr, true, exc);
}

// After a failed handling: the report saved as far as it goes, and a request that cannot continue ends the program
// as the ending decision would have (a restart when AutoRestart applies, else the close), without the handlers.
void HandlingFailed(TReceive& r) {
    IZEException* const exc = r.exc.Get();
    void* faultAddr = nullptr;
    if (exc)
        Runtime::RunQuiet(&SaveFailedReport, &r, &faultAddr);
    if (r.request->canContinue && (!exc || exc->GetCanContinue()))
        return;
    if (exc && !CheckAutoBtn(exc->GetAutoClose()) && CheckAutoBtn(exc->GetAutoRestart()) &&
        ZEExceptStages.restartApplication)
        Runtime::RunQuiet([](void*) { ZEExceptStages.restartApplication(L"", false); }, nullptr, &faultAddr);
    if (CloseApplicationProc)
        CloseApplicationProc();
}

void Receive(void* arg) {
    TReceive& r = *static_cast<TReceive*>(arg);
    const THandleExceptionParams& request = *r.request;
    TIntfPtr<IZEException>& exc = r.exc;
    try {
        ClearTempPath();
        std::vector<TInnerException> inner;
        for (TInnerException* i = request.inner; i && inner.size() < 64; i = i->Inner)
            inner.push_back(*i);

        NoteHandlingProgress();
        exc = NewException(FactsOf(request));
        if (!exc) {
            r.failed = true;
            return;
        }
        auto* ex = dynamic_cast<IZEExceptionEx*>(exc.Get());
        if (ex) {
            ex->SetPhase(epQuickFiltering);
            ex->SetInner(inner);
        }
        bool handled;
        if (request.exceptType == etHidden) {
            handled = true;
            DoFireHandlers(nullptr, heHidden, TExceptAction(0), handled, exc.Get());
        } else {
            handled = false;
            std::memmove(Last10Exceptions + 1, Last10Exceptions, 9 * sizeof Last10Exceptions[0]);
            Last10Exceptions[0] = GetSeconds();
        }
        if (!handled)
            exc->FireHandlers(epQuickFiltering, handled);
        if (ex)
            ex->SetPhase(epMainPhase);
        if (handled)
            return;
        // Step 13 resumes under the same condition; the completion thread keeps running.
        const bool pause = PausesThreads(request, exc.Get());
        if (pause)
            SuspendLibraryThreads(true, ex ? ex->GetCompleteThreadId() : 0);
        // A fault as well as a C++ exception ends these steps only: the pausing is undone below in any case.
        THandling handling{&request, exc.Get(), ex, handled, pause};
        void* faultAddr = nullptr;
        const LONG boxesUp = ExceptBoxesUp;
        const bool ran = Runtime::RunQuiet(&RunHandling, &handling, &faultAddr);
        AntiFreeze.ResetCount();
        // Undone whenever done: a handler that changed the record's switch meanwhile leaves no thread held.
        if (pause)
            SuspendLibraryThreads(false, 0);
        if (!ran) {
            ExceptBoxesUp = boxesUp;  // a box left by the fault is no longer up
            r.faultAddr = faultAddr;
            r.failed = true;
        }
    } catch (...) {
        r.failed = true;
    }
}

}  // namespace

void ReceiveHandleException(const THandleExceptionParams& request) {
    TReceive r{&request, {}, nullptr, false};
    void* faultAddr = nullptr;
    if (!Runtime::RunQuiet(&Receive, &r, &faultAddr)) {
        r.faultAddr = faultAddr;
        r.failed = true;
    }
    if (r.failed)
        HandlingFailed(r);
}
