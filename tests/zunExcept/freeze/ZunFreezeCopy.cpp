// A second copy of the crash-report library in a DLL, with the freeze watcher on (300 ms) and no box. Its DllMain
// starts and finalises the library's units. Export (C name): ZunFreezeCopyWatcher(reports, threadId) gives the
// frozen reports its watcher made so far and the watcher thread's id (0 when it has none).
#include <windows.h>

#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/road/zunExceptFreeze.h"

extern "C" {

__declspec(dllexport) void ZunFreezeCopyWatcher(LONG* reports, DWORD* threadId) {
    *reports = AntiFreeze.Reports();
    *threadId = AntiFreeze.ThreadId();
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH)
        ZunExceptDllAttach();
    else if (reason == DLL_PROCESS_DETACH)
        ZunExceptDllDetach();
    return TRUE;
}

}  // extern "C"
