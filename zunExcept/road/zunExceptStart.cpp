#include "zunExcept/road/zunExceptStart.h"

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptCheckRestart.h"
#include "zunExcept/road/zunExceptFileCheck.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptLast.h"
#include "zunExcept/road/zunExceptLeak.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/road/zunExceptTrace.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunTools.h"

std::wstring ReadMinDebugInfo(HMODULE module) {
    int cap = 0, count = 0;
    TZEProperty* props = ParseZEProperties(module, cap, count);
    std::wstring text;
    try {
        const int i = props ? FindZEProperty(count, props, "MinDebugInfo") : -1;
        if (i >= 0)
            text = UnpackUnicodeString(props[i].vStr);
    } catch (...) {
        text.clear();
    }
    FreePropList(cap, count, props);
    return text;
}

namespace {

LONG InitCount = 0;
// Links the trace export into every module that carries the library's unit.
[[maybe_unused]] __attribute__((used)) DWORD(WINAPI* const TraceExport)(int) = &zunTraceProcess;

// The program's way out. A request still being handled (its raiser stopped waiting on the quit message) is finished
// first, while everything it uses is whole: its box, its automatic save and send. Then the report completions stop.
// Both before any static object is destroyed: the C runtime's start-up registers the module's destructor routines as
// one exit routine on the main thread once every static object is made, so this runs after the routines the program
// registers later and before any static object's destructor. No thread of the handling ever registers an exit
// routine: while the main thread runs them it holds the runtime's exit lock, and the registration would wait for it
// for good. A DLL copy does both in its finalisation.
__attribute__((destructor)) void FinishHandlingOnTheWayOut() {
    if (!HInstance || HInstance != ::GetModuleHandleW(nullptr))
        return;
    WaitForRequestsInHand();
    EndReportCompletions();
}

}  // namespace

bool AmInZeInit = false;

void Init() {
    StartTime = CounterMilliseconds();
    MinDebugInfoReader = &ReadMinDebugInfo;
    HideLeak_ = &HideLeakHandle;
    ModuleVersionTextProc = &SettingsVersionText;
    mySettings = ZESettings(HInstance);
    if (mySettings && mySettings->IsValid() && mySettings->Enabled() && mySettings->CheckFileCrc()) {
        CheckFileCrc(HInstance);
        HMODULE settingsModule = mySettings ? mySettings->Module() : nullptr;
        if (settingsModule && settingsModule != HInstance)
            CheckFileCrc(settingsModule);
    }
    CalibrateModules();
    if (mySettings && mySettings->IsValid()) {
        OpenZunExceptBuf();
        // Patches, handler thread and window, thread hooks, filter, terminate handler, freeze watcher, reserve.
        if (mySettings->Enabled())
            InitExceptionRoad();
    } else {
        ProcessMainThreadId = FirstProcessThreadId();
        mySettings.Reset();
    }
}

void Close() {
    try {
        CloseExceptionRoad();  // every patch undone, every thread of the library stopped
    } catch (...) {
    }
    // A DLL copy gives its per-thread slots back now: the system would call the last exceptions' freeing routine in
    // the unloaded module when a thread that raised here ends, and each load would keep two slot indexes. The
    // program's copy keeps them until the process ends.
    if (HInstance != ::GetModuleHandleW(nullptr)) {
        FreeLastExceptionSlots();
        FreeStackCaptureSlot();
        FinalMsgHandler();  // its windows are gone with the road; the list's mutex goes too
    }
    ZunClosing = true;
    CloseZunExceptBuf();
    ReleasePausedThreads();
    // Every thread of the library has ended: the handler lists and their section go (a DLL copy would leave them
    // behind at each load and free).
    ClearAllHandlers();
    FreeHandlerSection();
    UnlistZeSettingsModule(HInstance);
    mySettings.Reset();
    ZunClosing = false;
}

void ZunExceptInit() {
    if (::InterlockedIncrement(&InitCount) != 1)
        return;
    InitHInstance();
    if (UseDebugMm)
        StartDebugMm(HInstance, CrashOnOverrunAtStart);
    if (ReportLeaksAtStart)
        StartLeakChecking_(HInstance, false);
    CheckRestart();
    ClearTempPath();
    AmInZeInit = true;
    Init();
    AmInZeInit = false;
}

void ZunExceptDone() {
    if (::InterlockedDecrement(&InitCount) != 0)
        return;
    Close();
    try {
        UnloadLeakModule(HInstance);
    } catch (...) {
    }
}
