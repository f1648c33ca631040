#include "zunExcept/road/zunExceptStart.h"

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/settings/zunExceptSettings.h"

std::wstring ReadMinDebugInfo(HMODULE module) {
    int cap = 0, count = 0;
    TZEProperty* props = ParseZEProperties(module, cap, count);
    std::wstring text;
    try {
        const int i = props ? FindZEProperty(count, props, "MinDebugInfo") : -1;
        if (i >= 0)
            text = UnpackUnicodeString(props[i].vStr);
    } catch (...) {
        text.clear();
    }
    FreePropList(cap, count, props);
    return text;
}

void ZunExceptInit() {
    MinDebugInfoReader = &ReadMinDebugInfo;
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
