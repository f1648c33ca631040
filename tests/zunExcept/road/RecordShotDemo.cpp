// A program on our layer and the crash-report library whose settings take a screenshot of its own windows for
// every exception and show no box. It paints coloured bands, moves the cursor away from its window and raises in
// a timer handler once painted; its exception handler saves the record's screenshot as a BMP file (argument 1)
// and writes "<file>.txt" with the window's screen rectangle. It ends once "<file>.done" exists (or after 60 s).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/road/zunExceptHandlers.h"

namespace {

constexpr UINT_PTR RaiseTimerId = 7, DoneTimerId = 8;
std::string Out;
HWND Main = nullptr;
DWORD Started = 0;

void SaveShot(IZEException* exc, bool& handled) {
    RECT r{};
    GetWindowRect(Main, &r);
    TIntfPtr<INVBitmap> shot = exc->GetScreenShot();
    const bool saved = shot && shot->SaveBmp(std::wstring(Out.begin(), Out.end()));
    if (FILE* f = std::fopen((Out + ".txt").c_str(), "w")) {
        std::fprintf(f, "rect %ld %ld %ld %ld\nsaved %d\n", r.left, r.top, r.right, r.bottom, saved ? 1 : 0);
        std::fclose(f);
    }
    handled = true;  // continue without the box
}

class TShotForm : public TForm {
  public:
    TShotForm() {
        Create({"TRecordShotForm", "Record screenshot", 320, 200, RGB(250, 250, 240), false});
        SetWindowPos(Handle(), HWND_TOPMOST, 140, 110, 0, 0, SWP_NOSIZE);
        Main = Handle();
        SetTimer(Handle(), RaiseTimerId, 1500, nullptr);
    }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_PAINT) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(Handle(), &ps);
            static const COLORREF bands[] = {RGB(200, 30, 40), RGB(20, 160, 60), RGB(30, 60, 210), RGB(0, 0, 0)};
            for (int i = 0; i < 4; ++i) {
                const RECT band{20 + 70 * i, 20, 80 + 70 * i, 180};
                HBRUSH brush = CreateSolidBrush(bands[i]);
                FillRect(dc, &band, brush);
                DeleteObject(brush);
            }
            TextOutA(dc, 24, 4, "screenshot", 10);
            EndPaint(Handle(), &ps);
            return 0;
        }
        if (msg == WM_TIMER && wParam == RaiseTimerId) {
            KillTimer(Handle(), RaiseTimerId);
            SetTimer(Handle(), DoneTimerId, 100, nullptr);
            throw ERangeError("Range check error for the screenshot");
        }
        if (msg == WM_TIMER && wParam == DoneTimerId) {
            if (GetFileAttributesA((Out + ".done").c_str()) != INVALID_FILE_ATTRIBUTES ||
                GetTickCount() - Started > 60000)
                PostQuitMessage(0);
            return 0;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 2)
        return 2;
    Out = __argv[1];
    Started = GetTickCount();
    // Away from the window, so the record's picture holds no cursor.
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
    AddExceptHandler(&SaveShot, stDontSync, epMainPhase);
    Application().Initialize();
    Application().Title = "Record screenshot";
    Application().CreateForm<TShotForm>();
    Application().Run();
    return 0;
}
