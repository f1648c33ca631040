/*
 * Keeps one handler list per event in an array that is never freed, and fires those lists for the
 * pipeline. DoFireHandlers is the entry point. It reads the record's phase once and runs the
 * unsynchronised handlers on the calling thread through FireHandlers. When a synchronised handler
 * fits, it sends the handler window a probe and then a firing message, so that ReceiveFireHandlers
 * runs FireHandlers on the main thread. If that cannot be done, a fallback pass runs the
 * stTrySyncCallAlways entries on the calling thread. Every firing works on a copy of a list taken
 * under HandlerSection, and each call runs inside RunQuiet.
 */
#include "zunExcept/road/zunExceptHandlers.h"

#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/System.h"
#include "zunExcept/dialogs/zunNVAssistantIntf.h"
#include "zunExcept/support/zunTools.h"

std::atomic<bool> AmSyncingHandlers{false};
HWND FireHandlersWnd = nullptr;
UINT FireHandlersMsg = 0;
void (*PauseMeEventuallyProc)() = nullptr;
bool (*ResumeMainThreadProc)() = nullptr;
void (*SuspendMainThreadProc)() = nullptr;

namespace {

// Set by InitFireHandlers; CloseFireHandlers passes it to DelMsgHandler so the entry can be
// removed from any thread.
DWORD FireHandlersThread = 0;  // the thread whose handler window serves FireHandlersMsg

// One entry of any list: a method when `object` is set (code takes it first), else a plain routine.
struct THandlerEntry {
    TSyncType sync;
    TExceptPhase phase;
    void* code;
    void* object;
    // RunHandler chooses the call signature by this flag, not by whether object is set.
    bool method;
};

// Index by event; guarded by HandlerSection. Never destroyed: the library's finalisation, which runs after the
// static destructors, still clears them.
std::vector<THandlerEntry>* HandlerLists() {
    // An array of CHandlerEventCount vectors, created on first use; callers index it only with
    // events below CHandlerEventCount, which DoFireHandlers checks.
    static auto* const lists = new std::vector<THandlerEntry>[CHandlerEventCount];
    return lists;
}

constexpr LRESULT CSyncAnswer = 777;

// Firing walks a copy, so handlers may add or clear entries meanwhile. A lock that cannot be
// taken, or a copy that throws, gives an empty list, which fires nothing.
std::vector<THandlerEntry> CopyList(TZEHandlerEvent eventType) {
    std::vector<THandlerEntry> copy;
    TScopedLock lock(HandlerSection(false));
    if (lock.Locked()) {
        try {
            copy = HandlerLists()[eventType];
        } catch (...) {
            copy.clear();
        }
    }
    return copy;
}

// Takes the section with true, unlike the readers. A failed lock or allocation drops the entry
// without notice.
void Add(TZEHandlerEvent eventType, const THandlerEntry& entry) {
    TScopedLock lock(HandlerSection(true));
    if (!lock.Locked())
        return;
    try {
        HandlerLists()[eventType].push_back(entry);
    } catch (...) {
    }
}

// An entry runs only in the pass of its own kind: synchronised entries when callSync is set, the
// others when it is not. In the fallback pass after a failed send (callSync and syncFailed both
// set), only stTrySyncCallAlways entries remain, and they then run on the calling thread.
bool Eligible(const THandlerEntry& e, const TFireHandlersParams& p) {
    return (e.sync != stDontSync) == p.callSync && (!p.syncFailed || e.sync == stTrySyncCallAlways);
}

struct THandlerCall {
    const THandlerEntry* entry;
    TFireHandlersParams* params;
};

// Casts the stored code back to its event's signature: action handlers take the action first, and
// methods take the object before everything else.
void RunHandler(void* arg) {
    const THandlerEntry& e = *static_cast<THandlerCall*>(arg)->entry;
    TFireHandlersParams& p = *static_cast<THandlerCall*>(arg)->params;
    if (p.eventType == heAction) {
        if (e.method)
            reinterpret_cast<void (*)(void*, TExceptAction, IZEException*, bool&)>(e.code)(e.object, p.action, p.exc,
                                                                                           p.handled);
        else
            reinterpret_cast<TExceptActionHandler>(e.code)(p.action, p.exc, p.handled);
    } else {
        if (e.method)
            reinterpret_cast<void (*)(void*, IZEException*, bool&)>(e.code)(e.object, p.exc, p.handled);
        else
            reinterpret_cast<TExceptHandler>(e.code)(p.exc, p.handled);
    }
}

// One handler under the layer's quiet boundary: a C++ exception or a fault inside it ends that call only.
void Call(const THandlerEntry& e, TFireHandlersParams& p) {
    THandlerCall call{&e, &p};
    void* faultAddr = nullptr;
    Runtime::RunQuiet(&RunHandler, &call, &faultAddr);
}

// Decides whether a synchronised send is worth making. For exception events only entries of the
// firing's phase count; for other events any synchronised entry does.
bool ContainsSyncHandler(TZEHandlerEvent eventType, TExceptPhase phase) {
    bool found = false;
    for (const THandlerEntry& e : CopyList(eventType))
        if (e.sync != stDontSync && (eventType != heException || e.phase == phase))
            found = true;
    return found;
}

// Runs on the main thread as the window's handler. wParam 1 is the probe: it only answers, showing
// that the main thread serves messages. wParam 0 carries the parameters and fires them there.
void ReceiveFireHandlers(HWND, UINT, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (PauseMeEventuallyProc)
        PauseMeEventuallyProc();  // the poke: the main thread parks here while it is held
    if (wParam == 0 && lParam)
        FireHandlers(*reinterpret_cast<TFireHandlersParams*>(lParam));
    // Answered in both cases, after the firing for wParam 0, so the sender's wait covers the whole
    // firing.
    result = CSyncAnswer;
}

// False on timeout, on a failed send, or on any answer other than CSyncAnswer.
bool SendSync(WPARAM wParam, TFireHandlersParams& params, UINT timeout) {
    DWORD_PTR answer = 0;
    return ::SendMessageTimeoutW(FireHandlersWnd, FireHandlersMsg, wParam, reinterpret_cast<LPARAM>(&params),
                                 SMTO_NORMAL, timeout, &answer) &&
           answer == CSyncAnswer;
}

const char* ActionAssistantKey(TExceptAction action) {
    switch (action) {
        case eaSendBugReport:
            return "SendAssis";
        case eaSaveBugReport:
            return "SaveAssis";
        case eaPrintBugReport:
            return "PrintAssis";
        default:
            return nullptr;
    }
}

// Shows the action's assistant above the window: a topmost window steps back meanwhile so that the pages it owns
// are not hidden behind it.
void ShowActionAssistant(HWND window, TExceptAction action, bool& handled, IZEException* exc) {
    const char* key = ActionAssistantKey(action);
    TIntfPtr<IZESettingsEx> ex = QueryIntf<IZESettingsEx>(exc, IID_IZESettingsEx);
    if (!key || !ex)
        return;
    const std::wstring name = ex->GetPropStr(key);
    // An empty property names no assistant, so nothing is shown.
    TIntfPtr<INVAssistant> assistant = name.empty() ? nullptr : exc->GetAssistant(name);
    if (!assistant)
        return;
    const bool topmost = (::GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    if (topmost)
        ::SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    const TNVModalResult result = assistant->ShowModal(window);
    if (topmost)
        ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Any result other than nvmOk counts as a cancel: the inputs stay out of the report and the
    // action counts as handled. The form cache is filled either way.
    if (result == nvmOk)
        PutAssisIntoBugReport(assistant.Get(), exc);
    else
        handled = true;
    ex->FillFormCache(assistant.Get());
}

// Reached only for the three actions that have an assistant key, so the default case stands for
// print.
TExceptAction SecondStage(TExceptAction action) {
    switch (action) {
        case eaSendBugReport:
            return eaSendBugReport2;
        case eaSaveBugReport:
            return eaSaveBugReport2;
        default:
            return eaPrintBugReport2;
    }
}

}  // namespace

// Must run on the main thread. A zero message id leaves FireHandlersWnd null, which turns off
// every synchronised send in DoFireHandlers.
void InitFireHandlers() {
    FireHandlersThread = ::GetCurrentThreadId();
    FireHandlersMsg = AddMsgHandler(&ReceiveFireHandlers, 0);
    FireHandlersWnd = FireHandlersMsg ? MsgHandlerWindow() : nullptr;
}

void CloseFireHandlers() {
    if (FireHandlersMsg)
        DelMsgHandler(&ReceiveFireHandlers, FireHandlersMsg, FireHandlersThread);  // also from another thread
    FireHandlersMsg = 0;
    FireHandlersWnd = nullptr;
}

bool FireHandlers(TFireHandlersParams& p) {
    // Only the main thread sets AmSyncingHandlers, so a firing on the handler thread leaves it
    // untouched.
    const bool onMain = Runtime::IsMainThread();
    if (onMain)
        AmSyncingHandlers = true;
    bool called = false;
    const std::vector<THandlerEntry> list = CopyList(p.eventType);
    // Methods first, then plain routines.
    for (int pass = 0; pass < 2; ++pass) {
        const bool methods = pass == 0;
        // Checked before each pass, so a firing that is already handled runs nothing. Hidden
        // events always reach every entry, and exception phases after the main phase go on despite
        // handled.
        if (p.eventType != heHidden && p.handled && !(p.eventType == heException && p.phase > epMainPhase))
            break;
        for (const THandlerEntry& e : list) {
            if (e.method != methods || !Eligible(e, p))
                continue;
            if (p.eventType == heException) {
                if (e.phase != p.phase)
                    continue;
                // Within a pass, a handler that sets handled stops the remaining entries for the
                // main phase and earlier; action events likewise stop at the first handled.
                if (p.handled && p.phase <= epMainPhase)
                    break;
            } else if (p.eventType == heAction && p.handled) {
                break;
            }
            Call(e, p);
            called = true;
        }
    }
    if (onMain)
        AmSyncingHandlers = false;
    return called;
}

// Returns whether a handler was called in the first pass or a synchronised pass was attempted; the
// second stage's result is not counted.
bool DoFireHandlers(HWND window, TZEHandlerEvent eventType, TExceptAction action, bool& handled, IZEException* exc) {
    if (!exc || eventType >= CHandlerEventCount)
        return false;
    bool any = false;
    try {
        // Before closing or restarting, the report is fetched with true when a critical bug-report
        // callback exists, or when a complete-phase handler exists and the record calls handlers.
        if (eventType == heAction && (action == eaRestartApplication || action == eaCloseApplication)) {
            IZEExceptionEx* ex = nullptr;
            bool critical = false;
            if (exc->QueryInterface(IID_IZEExceptionEx, reinterpret_cast<void**>(&ex)) == S_OK && ex) {
                critical = ex->CriticalBugReportCallbackExists();
                ex->Release();
            }
            if (critical || (CompletePhaseHandlerExists() && exc->GetCallHandlers()))
                exc->GetBugReport(true);
        }
        const TExceptPhase phase = exc->GetPhase();
        // The complete-report phase is reached by the completion or by the pipeline, whichever comes last, and both
        // may ask: its handlers run once.
        if (eventType == heException && phase == epCompleteReport) {
            auto* record = dynamic_cast<TIZEException*>(exc);
            // Only the first firing of the complete-report phase gets past this; any later one
            // returns false without calling anything.
            if (record && !record->FirstCompletePhaseFiring())
                return false;
        }
        if (exc->GetCallHandlers() && !CopyList(eventType).empty()) {
            TFireHandlersParams params{eventType, action, exc, handled, false, false, phase};
            const bool called = FireHandlers(params);
            any = called;
            // The synchronised pass is skipped when the first pass called a handler and ended
            // handled, when there is no handler window, or when no synchronised entry fits the
            // phase.
            if (!(params.handled && called) && FireHandlersWnd && ContainsSyncHandler(eventType, phase)) {
                params.callSync = true;
                bool reached = false;
                // A frozen record never sends, so reached stays false and the fallback pass runs.
                if (exc->GetExceptType() != etFrozen) {
                    // With threads suspended, the main thread is let go for the call and suspended
                    // again afterwards, but only if the resume reported success.
                    const bool released = exc->GetSuspendThreads() && ResumeMainThreadProc && ResumeMainThreadProc();
                    // A 1500 ms probe first shows that the main thread answers. Only then is the
                    // firing sent, with a timeout that is practically unbounded, so a long handler
                    // on the main thread is waited out.
                    reached = SendSync(1, params, 1500) && SendSync(0, params, 0x7FFFFFFE);
                    if (released && SuspendMainThreadProc)
                        SuspendMainThreadProc();
                }
                if (!reached) {
                    params.syncFailed = true;
                    FireHandlers(params);
                }
                // Counts as a firing even when no synchronised handler actually ran.
                any = true;
            }
            // The handled state of the last pass is what goes back to the caller.
            handled = params.handled;
        }
        // Before send, save and print the action's assistant asks its pages, owned by the window (automatic save
        // and send have none, so no assistant); cancelled, the action counts as handled.
        if (!handled && eventType == heAction && window)
            ShowActionAssistant(window, action, handled, exc);
        // The second stage fires with or without a window.
        if (!handled && eventType == heAction && ActionAssistantKey(action))
            DoFireHandlers(window, heAction, SecondStage(action), handled, exc);
    } catch (...) {
    }
    return any;
}

void PutAssisIntoBugReport(INVAssistant* assistant, IZEException* exc) {
    if (!assistant || !exc)
        return;
    // A field list the record lacks just skips that item; any exception ends the transfer
    // silently.
    try {
        TIntfPtr<IZEFields> header = exc->GetBugReportHeader();
        TIntfPtr<IZEFields> sections = exc->GetBugReportSections();
        ForEachAcceptedItem(assistant, [&](const TIntfPtr<INVItem>& item) {
            if (TIntfPtr<INVCheckBox> check = QueryIntf<INVCheckBox>(item.Get(), IID_INVCheckBox)) {
                const std::wstring name = check->GetOutputName();
                if (!name.empty() && header)
                    header->SetContent(name, check->GetChecked() ? L"yes" : L"no");
            } else if (TIntfPtr<INVEdit> edit = QueryIntf<INVEdit>(item.Get(), IID_INVEdit)) {
                const std::wstring name = edit->GetOutputName();
                const std::wstring text = edit->GetText();
                IZEFields* list = edit->GetOutputType() == otOwnSection ? sections.Get() : header.Get();
                if (!name.empty() && !text.empty() && list)
                    list->SetContent(name, text);
            }
        });
    } catch (...) {
    }
}

bool CompletePhaseHandlerExists() {
    // Returns false without reading the lists when HandlerSection(false) yields nothing.
    if (!HandlerSection(false))
        return false;
    for (const THandlerEntry& e : CopyList(heException))
        if (e.phase == epCompleteReport)
            return true;
    return false;
}

bool HiddenHandlersExist() {
    return !CopyList(heHidden).empty();
}

void AddExceptHandler(TExceptHandler handler, TSyncType sync, TExceptPhase phase) {
    Add(heException, {sync, phase, reinterpret_cast<void*>(handler), nullptr, false});
}

void AddExceptHandlerOO(TExceptHandlerOO handler, TSyncType sync, TExceptPhase phase) {
    Add(heException, {sync, phase, reinterpret_cast<void*>(handler.code), handler.object, true});
}

void AddActionHandler(TExceptActionHandler handler, TSyncType sync) {
    Add(heAction, {sync, epNotHandledYet, reinterpret_cast<void*>(handler), nullptr, false});
}

void AddActionHandlerOO(TExceptActionHandlerOO handler, TSyncType sync) {
    Add(heAction, {sync, epNotHandledYet, reinterpret_cast<void*>(handler.code), handler.object, true});
}

void AddHiddenHandler(TExceptHandler handler, TSyncType sync) {
    Add(heHidden, {sync, epNotHandledYet, reinterpret_cast<void*>(handler), nullptr, false});
}

void ClearAllHandlers() {
    TScopedLock lock(HandlerSection(false));
    if (lock.Locked())
        for (int i = 0; i < CHandlerEventCount; ++i)
            std::vector<THandlerEntry>().swap(HandlerLists()[i]);  // their memory too
}
