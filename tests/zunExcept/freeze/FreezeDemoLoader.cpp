// A DLL without the crash-report library whose DllMain (process attach), under the loader lock, answers the
// loading thread's messages for 2 s, counting its rounds and phase in the freeze demo's mapping.
#include <windows.h>

#include "FreezeDemoShared.h"
#include "PumpMessages.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, FreezeDemoMappingName(GetCurrentProcessId()).c_str());
    auto* counters = map ? static_cast<TFreezeDemoCounters*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                         : nullptr;
    if (counters)
        InterlockedExchange(&counters->loaderPhase, 1);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 2000) {
        Pump(10);
        if (counters)
            InterlockedIncrement(&counters->loaderRounds);
    }
    if (counters) {
        InterlockedExchange(&counters->loaderPhase, 2);
        UnmapViewOfFile(counters);
    }
    if (map)
        CloseHandle(map);
    return TRUE;
}
