// Program start-up: the one object built before every other static object. It runs the units'
// initialisations in their fixed order before the program body, and their finalisations in reverse
// when the program ends. Nothing else in the program relies on static-initialisation order.
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/box/zunExceptUnits.h"

namespace {

// In start-up order: the crash-report library's units, the class library's threads, then the editor's.
struct TProgramStartup {
    TUnitTable units;
    TProgramStartup() {
        units.AddZunExcept();
        units.Add({"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads});
        units.Start();
    }
    ~TProgramStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TProgramStartup g_startup;

}  // namespace
