// Program start-up: the one object built before every other static object. It runs the units'
// initialisations in their fixed order before the program body, and their finalisations in reverse
// when the program ends. Nothing else in the program relies on static-initialisation order.
// ZUN_WITHOUT_LIBRARY leaves the crash-report library's units out, so nothing of it is linked (the start-up
// benchmark's variant only).
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#ifndef ZUN_WITHOUT_LIBRARY
#include "zunExcept/box/zunExceptUnits.h"
#endif

namespace {

// In start-up order: the crash-report library's units, the class library's threads, then the editor's.
#ifndef ZUN_WITHOUT_LIBRARY
struct TProgramStartup {
    TUnitTable units;
    TProgramStartup() {
        units.AddZunExcept();
        units.Add({"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads});
        units.Start();
    }
    ~TProgramStartup() { Rt_DoneUnits(); }
};
#else
const TUnitEntry kUnits[] = {
    {"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads},
};

struct TProgramStartup {
    TProgramStartup() {
        Rt_SetUnits(kUnits, sizeof kUnits / sizeof kUnits[0]);
        Rt_InitUnits();
    }
    ~TProgramStartup() { Rt_DoneUnits(); }
};
#endif

__attribute__((init_priority(101))) TProgramStartup g_startup;

}  // namespace
