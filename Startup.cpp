// Program start-up: the one object built before every other static object. It runs the units'
// initialisations in their fixed order before the program body, and their finalisations in reverse
// when the program ends. Nothing else in the program relies on static-initialisation order.
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

// In start-up order: the crash-report library's units, the class library's threads, then the editor's.
const TUnitEntry kUnits[] = {
    {"zunMapFile", &InitializeZunMapFile, &FinalizeZunMapFile},
    {"zunStackTrace", &InitializeZunStackTrace, &FinalizeZunStackTrace},
    {"zunExcept", &ZunExceptInit, &ZunExceptDone},
    {"zunExceptBox", &ZunExceptBoxInit, &ZunExceptBoxDone},
    {"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads},
};

struct TProgramStartup {
    TProgramStartup() {
        Rt_SetUnits(kUnits, sizeof kUnits / sizeof kUnits[0]);
        Rt_InitUnits();
    }
    ~TProgramStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TProgramStartup g_startup;

}  // namespace
