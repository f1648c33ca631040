// A second copy of the crash-report library and of the runtime layer, in a DLL loaded by path. DllMain starts
// and finalises the library's units; the copy opens the program's thread-name buffer and patches its own sites.
// Exports (C names, no decoration):
//   ZunCopyState(TCopyState*)      this copy's module, main and handler thread ids, armed state, terminate
//                                  handler and sites
//   ZunCopyRaise(int code)         throws and catches a ZunException inside the DLL on the calling thread; the code
//   ZunCopyStartThread()           starts a thread with CreateThread in the DLL, waits for its end; its id
//   ZunCopyHandleHidden()          hands a hidden exception to the copy's HandleException; its handler thread's id
//   ZunCopyLiveBlocks()            the copy's live per-thread raise records plus prepared-stack blocks
//   ZunCopyRaceHidden(n, race)     n threads of the DLL hand a hidden exception each to the copy's HandleException at
//                                  once; what its hidden handler saw
#include <windows.h>

#include <atomic>
#include <exception>
#include <vector>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "tests/zunExcept/copies/CopyState.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/support/zunTypes.h"

namespace {

DWORD WINAPI QuietThread(void*) {
    return 0;
}

std::atomic<int> RaceCalls{0}, RaceOnHandler{0}, RaceRunning{0}, RaceMost{0};

void CountingHidden(IZEException*, bool&) {
    ++RaceCalls;
    if (::GetCurrentThreadId() == HandleExceptionTid)
        ++RaceOnHandler;
    const int running = ++RaceRunning;
    for (int most = RaceMost; running > most && !RaceMost.compare_exchange_weak(most, running);) {
    }
    ::Sleep(20);  // long enough for a pipeline beside this one to overlap
    --RaceRunning;
}

DWORD WINAPI RaiseHiddenAfter(void* go) {
    ::WaitForSingleObject(go, 10000);
    ZunException hidden("raced in the second copy");
    HandleException(etHidden, &hidden, nullptr, true, 0, 0, nullptr, esHidden);
    return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) void ZunCopyState(TCopyState* state) {
    *state = {};
    state->module = HInstance;
    state->mainThreadId = ProcessMainThreadId;
    state->handlerThreadId = HandleExceptionTid;
    state->layerMainThreadId = Runtime::MainThreadId();
    state->armed = ExceptionRoadArmed();
    state->bufferOpen = ZunExceptBuf != nullptr;
    state->terminateDefault = std::get_terminate() == &__gnu_cxx::__verbose_terminate_handler;
    for (const TSiteInfo& s : RuntimeSites()) {
        if (state->siteCount == kMaxCopySites)
            break;
        state->sites[state->siteCount++] = {s.address, s.target, static_cast<int>(s.kind)};
    }
}

__declspec(dllexport) int ZunCopyRaise(int code) {
    try {
        throw ZunException("raised in the second copy");
    } catch (const ZunException&) {
        return code;
    }
}

__declspec(dllexport) DWORD ZunCopyStartThread() {
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &QuietThread, nullptr, 0, &id);
    if (!thread)
        return 0;
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
    return id;
}

__declspec(dllexport) DWORD ZunCopyHandleHidden() {
    ZunException hidden("hidden in the second copy");
    HandleException(etHidden, &hidden, nullptr, true, 0, 0, nullptr, esHidden);
    return HandleExceptionTid;
}

__declspec(dllexport) int ZunCopyLiveBlocks() {
    return Runtime::LiveRaiseInfos() + LiveStackCaptures();
}

__declspec(dllexport) void ZunCopyRaceHidden(int threads, TCopyRace* race) {
    *race = {};
    RaceCalls = RaceOnHandler = RaceRunning = RaceMost = 0;
    AddHiddenHandler(&CountingHidden, stDontSync);
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> raisers;
    for (int i = 0; i < threads; ++i)
        if (HANDLE t = ::CreateThread(nullptr, 0, &RaiseHiddenAfter, go, 0, nullptr))
            raisers.push_back(t);
    ::SetEvent(go);
    for (HANDLE t : raisers) {
        ::WaitForSingleObject(t, 20000);
        ::CloseHandle(t);
    }
    ::CloseHandle(go);
    ClearAllHandlers();
    *race = {RaceCalls, RaceOnHandler, RaceMost};
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH)
        ZunExceptDllAttach();
    else if (reason == DLL_PROCESS_DETACH)
        ZunExceptDllDetach();
    return TRUE;
}

}  // extern "C"
