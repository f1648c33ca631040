#include "zunExcept/road/zunExceptIntercept.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptFilter.h"
#include "zunExcept/road/zunExceptFreeze.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/road/zunExceptThreadHooks.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/support/zunTools.h"

extern "C" void Rt_AppHandleException(void* sender);

namespace {

std::atomic<bool> RoadArmed{false};

bool CloseApplicationStage() {
    return CloseApplication();
}

void CloseApplicationNow() {
    CloseApplication();
}

// A thread object running on the calling thread: its execute's boundary sent it.
bool IsCallingThreadObject(void* sender) {
    return sender && IsValidObjectEx(sender, nullptr, nullptr, false, L"TThread") &&
           static_cast<TThread*>(sender)->ThreadId() == ::GetCurrentThreadId();
}

}  // namespace

void InterceptAHandleExcept(void* sender) {
    if (HWND capture = ::GetCapture())
        ::SendMessageW(capture, WM_CANCELMODE, 0, 0);
    const std::type_info* type = nullptr;
    void* object = Runtime::CurrentExceptionObject(&type);
    void* address = nullptr;     // from the thread's last exception
    CONTEXT* context = nullptr;
    // The layer's thread boundaries say where they are: a thread's routine, or a thread object's execute.
    TExceptSource source = esApplicationHandleException;
    if (sender == Rt_ThreadMarker) {
        source = esThreadFrame;
        sender = nullptr;
    } else if (IsCallingThreadObject(sender)) {
        source = esTThreadExecute;
    }
    HandleException(etNormal, object, address, true, 0, 0, context, source, sender);
}

void InitExceptionRoad() {
    ZEExceptStages.fireHandlers = &DoFireHandlers;
    ZEExceptStages.handleExceptionTid = [] { return HandleExceptionTid.load(); };
    ZEExceptStages.checkAutoStuff = &CheckAutoStuff;
    ZEExceptStages.closeApplication = &CloseApplicationStage;
    ZEExceptStages.screenShot = &ScreenShot;  // the pipeline's screenshots
    ReceiveHandleExceptionProc = &ReceiveHandleException;
    CloseApplicationProc = &CloseApplicationNow;
    if (RoadArmed || !mySettings || !mySettings->IsValid() || !mySettings->Enabled())
        return;
    PatchJmp(reinterpret_cast<void*>(&Rt_AppHandleException), reinterpret_cast<void*>(&InterceptAHandleExcept));
    ArmRuntimeSites();
    Rt_ThreadNameProc = &NameThreadFromRecord;
    InstallUnhandledExceptionFilter();
    InstallTerminateHandler();
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    // Raises and faults record their prepared stacks from now on.
    InstallStackCapture();
    InitHandleExceptionThread();
    InitFireHandlers();
    if (HInstance == ::GetModuleHandleW(nullptr))
        InitCreateThreadHook();
    if (mySettings->CheckForFreeze()) {
        FreezeTimeout = mySettings->FreezeTimeout();
        InitAntiFreeze();
    }
    AllocOutOfMemoryInsurance();
    RoadArmed = true;
}

void CloseExceptionRoad() {
    if (!RoadArmed)
        return;
    // The watcher first: its stop closes a frozen box still up, whose handling then ends while the road is whole
    // (the handler thread is never ended inside it).
    CloseAntiFreeze();
    WaitForFrozenRequests();
    // Then the other requests still being handled (their raisers may have stopped waiting on a quit message).
    WaitForRequestsInHand();
    // A thread starting from here on hooks no class: its patch would outlive the list.
    StopThreadHooks();
    FreePatchesAtExit();
    CloseMessageHooks();
    CloseCreateThreadHook();
    UninstallTerminateHandler();
    UninstallUnhandledExceptionFilter();
    if (Rt_ThreadNameProc == &NameThreadFromRecord)
        Rt_ThreadNameProc = nullptr;
    RemoveStackCapture();
    CloseFireHandlers();
    CloseHandleExceptionThread();
    FreeOutOfMemoryInsurance();
    RoadArmed = false;
}

bool ExceptionRoadArmed() {
    return RoadArmed;
}
