// One progress alert in its own process for the screen-slot test: shows "Alert <n>" without
// activation at position 100 n + 50, signals "zunPrgrTestReady<n>" and stays until "zunPrgrTestQuit".
// For check_alert_close.py: "close" shows an activated alert and closes it from its own thread, then once more
// from another thread; "plain" shows and destroys an ordinary captioned window, as the control case.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zunExcept/dialogs/zunNVPrgrAlert.h"

namespace {

void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(20);
    }
}

DWORD WINAPI CloseFromHere(void* alert) {
    static_cast<IProgressAlert*>(alert)->Close();
    return 0;
}

int CloseTwice() {
    TIntfPtr<IProgressAlert> alert = NewProgressAlert(L"Closing", nullptr, nullptr);
    if (!alert->Show(nullptr, true))
        return 1;
    Pump(10);
    alert->Close();
    alert->ProcessMessages();
    if (!alert->Show(nullptr, true))
        return 2;
    Pump(10);
    HANDLE t = CreateThread(nullptr, 0, &CloseFromHere, alert.Get(), 0, nullptr);
    if (!t)
        return 3;
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    Pump(10);
    return 0;
}

int PlainWindow() {
    HWND wnd =
        CreateWindowExW(0, L"Static", L"Plain", WS_CAPTION, 100, 100, 300, 100, nullptr, nullptr, nullptr, nullptr);
    if (!wnd)
        return 1;
    ShowWindow(wnd, SW_SHOWNORMAL);
    Pump(10);
    DestroyWindow(wnd);
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR cmd, int) {
    if (std::strcmp(cmd, "close") == 0)
        return CloseTwice();
    if (std::strcmp(cmd, "plain") == 0)
        return PlainWindow();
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
