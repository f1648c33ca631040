// A copy of the crash-report library whose settings hold passwords stored by the cipher peer of
// tests/zunExcept/support/oracles.py; it starts its units like any library copy and reads them back.
#include <windows.h>

#include <string>

#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/settings/zunExceptSettings.h"

namespace {
HMODULE g_self = nullptr;
}  // namespace

extern "C" {

// The three passwords as the library's settings give them, each into cap characters.
__declspec(dllexport) void DllPasswords(wchar_t* smtp, wchar_t* http, wchar_t* bugTracker, int cap) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(g_self);
    lstrcpynW(smtp, s->GetSmtpPassword().c_str(), cap);
    lstrcpynW(http, s->GetHttpPassword().c_str(), cap);
    lstrcpynW(bugTracker, s->GetBugTrackerPassword().c_str(), cap);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_self = instance;
        ZunExceptDllAttach();
    } else if (reason == DLL_PROCESS_DETACH) {
        ZunExceptDllDetach();
    }
    return TRUE;
}

}  // extern "C"
