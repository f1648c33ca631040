#include "zunExcept/road/zunExceptIntercept.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "Runtime/System.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/support/zunTools.h"

extern "C" void Rt_AppHandleException(void* sender);

namespace {

struct TPatch {
    uint8_t* address;
    uint8_t oldBytes[8];
    uint8_t newBytes[8];
    int count;
};

std::vector<TPatch> PatchList;
CRITICAL_SECTION PatchSection;  // PatchList and the patched bytes
volatile LONG PatchSectionState = 0;
std::atomic<bool> RoadArmed{false};

CRITICAL_SECTION* Patches() {
    if (::InterlockedCompareExchange(&PatchSectionState, 1, 0) == 0) {
        ::InitializeCriticalSection(&PatchSection);
        ::InterlockedExchange(&PatchSectionState, 2);
    }
    while (PatchSectionState != 2)
        ::Sleep(0);
    return &PatchSection;
}

bool WriteCode(uint8_t* at, const uint8_t* bytes, int count) {
    DWORD old = 0;
    if (!::VirtualProtect(at, count, PAGE_EXECUTE_READWRITE, &old))
        return false;
    std::memcpy(at, bytes, count);
    ::VirtualProtect(at, count, old, &old);
    ::FlushInstructionCache(::GetCurrentProcess(), at, count);
    return true;
}

bool CloseApplicationStage() {
    return CloseApplication();
}

void CloseApplicationNow() {
    CloseApplication();
}

}  // namespace

bool AddPatch(void* address, const uint8_t* bytes, int count) {
    if (!address || count <= 0 || count > 8)
        return false;
    auto* at = static_cast<uint8_t*>(address);
    TScopedLock lock(Patches());
    bool ok = false;
    try {
        TPatch p{at, {}, {}, count};
        if (IsReadable(at, count)) {
            std::memcpy(p.oldBytes, at, count);
            std::memcpy(p.newBytes, bytes, count);
            if (std::memcmp(p.oldBytes, p.newBytes, count) != 0 && WriteCode(at, bytes, count)) {
                PatchList.push_back(p);
                ok = true;
            }
        }
    } catch (...) {
        ok = false;
    }
    return ok;
}

bool PatchJmp(void* routine, void* target) {
    auto* at = static_cast<uint8_t*>(routine);
    if (!at || !IsReadable(at, 6))
        return false;
    if (at[0] == 0xFF && at[1] == 0x25) {  // import stub: patch the routine it jumps to
        void** cell;
        std::memcpy(&cell, at + 2, 4);
        if (!IsReadable(cell, 4))
            return false;
        at = static_cast<uint8_t*>(*cell);
    }
    uint8_t jump[5] = {0xE9};
    const int32_t rel =
        static_cast<int32_t>(reinterpret_cast<uintptr_t>(target) - (reinterpret_cast<uintptr_t>(at) + 5));
    std::memcpy(jump + 1, &rel, 4);
    return AddPatch(at, jump, 5);
}

void UndoPatches() {
    TScopedLock lock(Patches());
    for (auto it = PatchList.rbegin(); it != PatchList.rend(); ++it) {
        // Someone else's later bytes stay in place.
        if (IsReadable(it->address, it->count) && std::memcmp(it->address, it->newBytes, it->count) == 0)
            WriteCode(it->address, it->oldBytes, it->count);
    }
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}

void FreePatches() {
    UndoPatches();
    TScopedLock lock(Patches());
    PatchList.clear();
}

int PatchCount() {
    return static_cast<int>(PatchList.size());
}

void InterceptAHandleExcept(void* sender) {
    if (HWND capture = ::GetCapture())
        ::SendMessageW(capture, WM_CANCELMODE, 0, 0);
    const std::type_info* type = nullptr;
    void* object = Runtime::CurrentExceptionObject(&type);
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    void* address = nullptr;
    CONTEXT* context = nullptr;
    if (info && (info->Object == object || info->FromFault)) {
        address = info->Address;
        context = &info->Context;
    }
    HandleException(etNormal, object, address, true, 0, 0, context, esApplicationHandleException, sender);
}

void InitExceptionRoad() {
    ZEExceptStages.fireHandlers = &DoFireHandlers;
    ZEExceptStages.checkAutoStuff = &CheckAutoStuff;
    ZEExceptStages.closeApplication = &CloseApplicationStage;
    ZEExceptStages.screenShot = &ScreenShot;  // the pipeline's screenshots
    ReceiveHandleExceptionProc = &ReceiveHandleException;
    CloseApplicationProc = &CloseApplicationNow;
    if (RoadArmed || !mySettings || !mySettings->IsValid() || !mySettings->Enabled())
        return;
    PatchJmp(reinterpret_cast<void*>(&Rt_AppHandleException), reinterpret_cast<void*>(&InterceptAHandleExcept));
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    // Raises and faults record their prepared stacks from now on.
    InstallStackCapture();
    InitHandleExceptionThread();
    InitFireHandlers();
    AllocOutOfMemoryInsurance();
    RoadArmed = true;
}

void CloseExceptionRoad() {
    if (!RoadArmed)
        return;
    FreePatches();
    RemoveStackCapture();
    CloseFireHandlers();
    CloseHandleExceptionThread();
    FreeOutOfMemoryInsurance();
    RoadArmed = false;
}

bool ExceptionRoadArmed() {
    return RoadArmed;
}

void ZunExceptRoadInit() {
    InitExceptionRoad();
}
void ZunExceptRoadDone() {
    CloseExceptionRoad();
}
