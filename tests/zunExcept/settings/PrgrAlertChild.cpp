// One progress alert in its own process for the screen-slot test: shows "Alert <n>" without
// activation at position 100 n + 50, signals "zunPrgrTestReady<n>" and stays until "zunPrgrTestQuit".
#include <windows.h>

#include <cstdlib>
#include <string>

#include "zunExcept/dialogs/zunNVPrgrAlert.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR cmd, int) {
    const int n = std::atoi(cmd);
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, L"zunPrgrTestQuit");
    TIntfPtr<IProgressAlert> alert = NewProgressAlert(L"Alert " + std::to_wstring(n), nullptr, nullptr);
    alert->AddArea(L"Child process " + std::to_wstring(n), 1000);
    if (!alert->Show(nullptr, false))
        return 1;
    alert->SetPosition(100 * n + 50);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (L"zunPrgrTestReady" + std::to_wstring(n)).c_str());
    SetEvent(ready);
    const DWORD until = GetTickCount() + 60000;
    while (GetTickCount() < until) {
        if (MsgWaitForMultipleObjects(1, &quit, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0)
            break;
        alert->ProcessMessages();
    }
    alert->Close();
    CloseHandle(ready);
    CloseHandle(quit);
    return 0;
}
