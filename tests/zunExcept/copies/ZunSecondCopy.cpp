// A second copy of the crash-report library and of the runtime layer, in a DLL loaded by path. DllMain starts
// and finalises the library's units; the copy opens the program's thread-name buffer and patches its own sites.
// Exports (C names, no decoration):
//   ZunCopyState(TCopyState*)      this copy's module, main and handler thread ids, armed state, terminate
//                                  handler and sites
//   ZunCopyRaise(int code)         throws and catches a ZunException inside the DLL on the calling thread; the code
//   ZunCopyStartThread()           starts a thread with CreateThread in the DLL, waits for its end; its id
//   ZunCopyHandleHidden()          hands a hidden exception to the copy's HandleException; its handler thread's id
//   ZunCopyLiveBlocks()            the copy's live per-thread raise records plus prepared-stack blocks
#include <windows.h>

#include <exception>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "tests/zunExcept/copies/CopyState.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/support/zunTypes.h"

namespace {

DWORD WINAPI QuietThread(void*) {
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

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH)
        ZunExceptDllAttach();
    else if (reason == DLL_PROCESS_DETACH)
        ZunExceptDllDetach();
    return TRUE;
}

}  // extern "C"
