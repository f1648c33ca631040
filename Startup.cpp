// Program start-up: the one object built before every other static object. It runs the units'
// initialisations in their fixed order before the program body, and their finalisations in reverse
// when the program ends. Nothing else in the program relies on static-initialisation order.
// ZUN_WITHOUT_LIBRARY leaves the crash-report library's units out (the start-up benchmark's variant only).
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#ifndef ZUN_WITHOUT_LIBRARY
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/inspect/zunLinkDisAsm.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/record/zunListHardware.h"
#include "zunExcept/record/zunListModules.h"
#include "zunExcept/record/zunListProcesses.h"
#include "zunExcept/road/zunExceptStart.h"
#endif

namespace {

// In start-up order: the crash-report library's units, the class library's threads, then the editor's.
const TUnitEntry kUnits[] = {
#ifndef ZUN_WITHOUT_LIBRARY
    {"zunMapFile", &InitializeZunMapFile, &FinalizeZunMapFile},
    {"zunStackTrace", &InitializeZunStackTrace, &FinalizeZunStackTrace},
    {"zunExcept", &ZunExceptInit, &ZunExceptDone},
    {"zunLinkDisAsm", &InitializeZunLinkDisAsm, &FinalizeZunLinkDisAsm},
    {"zunExceptPlugins", &InitializeZunExceptPlugins, &FinalizeZunExceptPlugins},
    {"zunExceptSections", &InitializeZunExceptSections, &FinalizeZunExceptSections},
    {"zunListHardware", &InitializeZunListHardware, &FinalizeZunListHardware},
    {"zunListProcesses", &InitializeZunListProcesses, &FinalizeZunListProcesses},
    {"zunListModules", &InitializeZunListModules, &FinalizeZunListModules},
    {"zunExceptBox", &ZunExceptBoxInit, &ZunExceptBoxDone},
#endif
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
