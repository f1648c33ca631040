/*
 * Keeps the library's units in one table in start-up order, and loads a module's units table from
 * it before handing that table to the runtime. TUnitTable::Start does the hand-over for the
 * program, while ZunExceptDllAttach repeats it for a DLL so it can set the main thread id between
 * registering and initialising.
 */
#include "zunExcept/box/zunExceptUnits.h"

#include "zunExcept/box/zunExceptSendPath.h"
#include "zunExcept/box/zunExceptHttpUpload.h"
#include "zunExcept/box/zunExceptContact.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/inspect/zunLinkDisAsm.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/record/zunListHardware.h"
#include "zunExcept/record/zunListModules.h"
#include "zunExcept/record/zunListProcesses.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/send/zunExceptSmtp.h"
#include "zunExcept/send/zunSendWays.h"

namespace {

// Order is start-up order: the runtime initialises these top to bottom and the detach finalises
// them in reverse, so a unit must come after the units it relies on. The 15 entries fit within
// kCapacity.
const TUnitEntry kZunExceptUnits[] = {
    {"zunMapFile", &InitializeZunMapFile, &FinalizeZunMapFile},
    {"zunStackTrace", &InitializeZunStackTrace, &FinalizeZunStackTrace},
    {"zunSend", &ZunSendInit, &ZunSendDone},
    {"zunExceptSmtp", &InitializeZunExceptSmtp, &FinalizeZunExceptSmtp},
    {"zunExceptHttpUpload", &InitializeZunExceptHttpUpload, &FinalizeZunExceptHttpUpload},
    {"zunExcept", &ZunExceptInit, &ZunExceptDone},
    {"zunLinkDisAsm", &InitializeZunLinkDisAsm, &FinalizeZunLinkDisAsm},
    {"zunExceptPlugins", &InitializeZunExceptPlugins, &FinalizeZunExceptPlugins},
    {"zunExceptSections", &InitializeZunExceptSections, &FinalizeZunExceptSections},
    {"zunListHardware", &InitializeZunListHardware, &FinalizeZunListHardware},
    {"zunListProcesses", &InitializeZunListProcesses, &FinalizeZunListProcesses},
    {"zunListModules", &InitializeZunListModules, &FinalizeZunListModules},
    {"zunExceptContact", &ZunExceptContactInit, &ZunExceptContactDone},
    {"zunExceptBox", &ZunExceptBoxInit, &ZunExceptBoxDone},
    {"zunExceptSendPath", &InitializeZunExceptSendPath, &FinalizeZunExceptSendPath},
};

TUnitTable DllUnits;  // zero-initialised before any code of the module runs

}  // namespace

// A full table drops further entries silently rather than overrunning the fixed array.
void TUnitTable::Add(const TUnitEntry& unit) {
    if (count < kCapacity)
        entries[count++] = unit;
}

void TUnitTable::AddZunExcept() {
    for (const TUnitEntry& unit : kZunExceptUnits)
        Add(unit);
}

// The runtime keeps the entries pointer, so the table must not be a temporary.
void TUnitTable::Start() {
    Rt_SetUnits(entries, count);
    Rt_InitUnits();
}

void ZunExceptDllAttach() {
    // A second attach finds the table already filled and returns, so the units are neither added
    // twice nor initialised again.
    if (DllUnits.count)
        return;
    DllUnits.AddZunExcept();
    Rt_SetUnits(DllUnits.entries, DllUnits.count);
    // Set after Rt_SetUnits and before Rt_InitUnits, so the units see the right main thread while
    // they initialise.
    Runtime::SetMainThreadId(FirstProcessThreadId());  // the DLL may be loaded on any thread
    Rt_InitUnits();
}

void ZunExceptDllDetach() {
    // Units are finalised before the raise-info slot is freed, so finalisers still run with the
    // slot in place.
    Rt_DoneUnits();
    Runtime::FreeRaiseInfoSlot();  // the DLL's own layer
}
