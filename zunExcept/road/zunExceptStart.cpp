#include "zunExcept/road/zunExceptStart.h"

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/settings/zunExceptSettings.h"

void ZunExceptInit() {
    StartTime = CounterMilliseconds();
    InitHInstance();
    ModuleVersionTextProc = &SettingsVersionText;
    mySettings = ZESettings(HInstance);
    if (mySettings && mySettings->IsValid()) {
        OpenZunExceptBuf();
    } else {
        ProcessMainThreadId = FirstProcessThreadId();
        mySettings.Reset();
    }
}

void ZunExceptDone() {
    ZunClosing = true;
    CloseZunExceptBuf();
    UnlistZeSettingsModule(HInstance);
    mySettings.Reset();
    ZunClosing = false;
}
