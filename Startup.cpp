// Program start-up: the one object built before every other static object. It runs the units'
// initialisations in their fixed order before the program body, and their finalisations in reverse
// when the program ends. Nothing else in the program relies on static-initialisation order.
#include "Startup.h"

#include "Runtime/System.h"
#include "Runtime/Threads.h"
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

namespace {

// In start-up order: the crash-report library's units, the class library's threads, then the editor's.
const TUnitEntry kUnits[] = {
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
    {"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads},
};

}  // namespace

const TUnitEntry* ProgramUnits(int& count) {
    count = sizeof kUnits / sizeof kUnits[0];
    return kUnits;
}

// A test program that places units of its own among these defines STARTUP_OWN_OBJECT and builds its own
// start-up object around ProgramUnits.
#ifndef STARTUP_OWN_OBJECT
namespace {

struct TProgramStartup {
    TProgramStartup() {
        int count = 0;
        const TUnitEntry* units = ProgramUnits(count);
        Rt_SetUnits(units, count);
        Rt_InitUnits();
    }
    ~TProgramStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TProgramStartup g_startup;

}  // namespace
#endif
