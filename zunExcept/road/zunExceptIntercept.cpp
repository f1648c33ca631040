#include "zunExcept/road/zunExceptIntercept.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "Runtime/System.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptFilter.h"
#include "zunExcept/road/zunExceptFreeze.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptSites.h"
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

// Thread-creation hooks: not part of this build yet.
void InitCreateThreadHook() {}
void CloseCreateThreadHook() {}

}  // namespace

void InterceptAHandleExcept(void* sender) {
    if (HWND capture = ::GetCapture())
        ::SendMessageW(capture, WM_CANCELMODE, 0, 0);
    const std::type_info* type = nullptr;
    void* object = Runtime::CurrentExceptionObject(&type);
    void* address = nullptr;     // from the thread's last exception
    CONTEXT* context = nullptr;
    HandleException(etNormal, object, address, true, 0, 0, context, esApplicationHandleException, sender);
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
    FreePatches();
    CloseAntiFreeze();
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
