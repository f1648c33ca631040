// Progress alert: bar arithmetic, areas and labels, use from other threads, closing, screen slots of
// alerts in nine processes (with a screenshot), and the picture.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <string>
#include <vector>

#include "tests/gui/GuiDriver.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

namespace {

// Child control IDs that GetDlgItem uses to reach the alert's label, progress bar and picture
// button; every control check below goes through them.
constexpr int CLabelId = 1, CBarId = 2, CPictureId = 3;

// Query for FindAlert: a nonzero pid matches windows by process, otherwise tid matches by thread;
// found receives the first match or stays null.
struct TFind {
    DWORD pid;
    DWORD tid;
    HWND found;
};

// Returns FALSE to stop EnumWindows at the first top-level window of class "prgrAlertWndClass"
// that passes the pid or tid test, which leaves that window in found.
BOOL CALLBACK FindAlert(HWND wnd, LPARAM lp) {
    auto* f = reinterpret_cast<TFind*>(lp);
    wchar_t cls[64] = {};
    GetClassNameW(wnd, cls, 64);
    DWORD pid = 0;
    const DWORD tid = GetWindowThreadProcessId(wnd, &pid);
    if (std::wstring(cls) == L"prgrAlertWndClass" && (f->pid ? pid == f->pid : tid == f->tid)) {
        f->found = wnd;
        return FALSE;
    }
    return TRUE;
}

// Show creates the window on the calling thread, so the tests find their own alert by the current
// thread; gives nullptr if that thread has no alert.
HWND AlertOfThread(DWORD tid = GetCurrentThreadId()) {
    TFind f{0, tid, nullptr};
    EnumWindows(&FindAlert, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// Used for alerts that live in the child processes, which run under another thread and process.
HWND AlertOfProcess(DWORD pid) {
    TFind f{pid, 0, nullptr};
    EnumWindows(&FindAlert, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// Runs at least one round even when ms is 0, and dispatches every queued message for the calling
// thread until ms milliseconds have passed, with a 5 ms sleep between rounds.
void Pump(DWORD ms = 50) {
    const DWORD until = GetTickCount() + ms;
    MSG msg;
    do {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    } while (GetTickCount() < until);
}

// Reads the bar as the control holds it, so this checks only what the window was actually given,
// not what the alert object stores.
int BarPos(HWND alert) {
    return static_cast<int>(SendMessageW(GetDlgItem(alert, CBarId), PBM_GETPOS, 0, 0));
}

std::wstring Label(HWND alert) {
    wchar_t buf[256] = {};
    GetDlgItemTextW(alert, CLabelId, buf, 256);
    return buf;
}

// Probes slot j by creating its named event: ERROR_ALREADY_EXISTS means some alert holds the slot.
// The handle is closed at once, so a fresh event this probe made disappears again and the probe
// never takes the slot.
bool SlotFree(int j) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, (L"zunProgressAlertPos" + std::to_wstring(j)).c_str());
    const bool fresh = ev && GetLastError() != ERROR_ALREADY_EXISTS;
    CloseHandle(ev);
    return fresh;
}

// Each row traces start + weight * v / 1000, scaled by 1000 / sum. For example, 1000, 3000, 4000
// and 500 give (1000 + 1500) * 1000 / 4000 = 625. A sum of 0 passes v through unchanged. In the
// last row, 2^40 * 1000 needs 64-bit intermediates.
TEST(PrgrAlert, BarValues) {
    struct Case {
        int64_t start, weight, sum;
        int32_t v, bar;
    } cases[] = {
        {1000, 3000, 4000, 500, 625},
        {0, 1000, 4000, 1000, 250},
        {0, 0, 0, 733, 733},
        {1000, 3000, 4000, 1000, 1000},
        {0, 1, 3, 999, 0},                                   // truncating division throughout
        {0, int64_t{1} << 40, int64_t{1} << 41, 1000, 500},  // 64-bit weights
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressBarValue(c.start, c.weight, c.sum, c.v), c.bar) << c.v;
}

// With no areas the label shows a default text and SetPosition reaches the bar unscaled. A second
// Show while the window is up returns false.
TEST(PrgrAlert, ShowWithoutAreas) {
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Title", nullptr, nullptr);
    ASSERT_TRUE(a->Show(nullptr, true));
    EXPECT_FALSE(a->Show(nullptr, true));
    HWND wnd = AlertOfThread();
    ASSERT_NE(wnd, nullptr);
    EXPECT_EQ(Label(wnd), L"Please wait...");
    a->SetPosition(300);
    EXPECT_EQ(BarPos(wnd), 300);
    EXPECT_EQ(a->GetPosition(), 300);
    // the user cannot close it
    SendMessageW(wnd, WM_CLOSE, 0, 0);
    // Both the plain close message and the system-menu close must be ignored, so the window is
    // still there afterwards.
    SendMessageW(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(IsWindow(wnd));
    a->SetTitle(L"Other");
    wchar_t title[64] = {};
    GetWindowTextW(wnd, title, 64);
    EXPECT_STREQ(title, L"Other");
    // Called on the owner thread, Close destroys the window before it returns.
    a->Close();
    EXPECT_FALSE(IsWindow(wnd));
}

// The weights add up to 5000. Area 1 starts at 1000, so position 500 adds 1500 of its 3000, and
// 2500 * 1000 / 5000 = 500. An empty area name keeps the label of the area before it.
TEST(PrgrAlert, WeightedAreas) {
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Areas", nullptr, nullptr);
    a->AddArea(L"one", 1000);
    a->AddArea(L"three", 3000);
    a->AddArea(L"", 1000);  // repeats "three"
    ASSERT_TRUE(a->Show(nullptr, false));
    HWND wnd = AlertOfThread();
    EXPECT_EQ(Label(wnd), L"one");
    a->SetCurrentArea(1);
    a->SetPosition(500);
    EXPECT_EQ(BarPos(wnd), 500);  // (1000 + 1500) * 1000 / 5000
    EXPECT_EQ(Label(wnd), L"three");
    // AreaDone moves to area 2 at position 0, so the bar shows (1000 + 3000) * 1000 / 5000 = 800.
    a->AreaDone();
    EXPECT_EQ(a->GetCurrentArea(), 2);
    EXPECT_EQ(Label(wnd), L"three");
    EXPECT_EQ(BarPos(wnd), 800);
    // An index equal to the area count keeps area 2 as the current area but fills the bar. Indices
    // above the count or below 0 leave the current area unchanged.
    a->SetCurrentArea(3);  // the count: last area, full bar
    EXPECT_EQ(a->GetCurrentArea(), 2);
    EXPECT_EQ(BarPos(wnd), 1000);
    EXPECT_EQ(Label(wnd), L"three");
    a->SetCurrentArea(7);
    a->SetCurrentArea(-1);
    EXPECT_EQ(a->GetCurrentArea(), 2);
    // After ClearAreas the new weights add up to 4000, so area 1 at 500 gives (1000 + 1500) * 1000
    // / 4000 = 625.
    a->ClearAreas();
    a->AddArea(L"a", 1000);
    a->AddArea(L"b", 3000);
    a->SetCurrentArea(1);
    a->SetPosition(500);
    EXPECT_EQ(BarPos(wnd), 625);
}

// Shared with the worker thread; took receives how many milliseconds the worker's two calls
// lasted.
struct TWorker {
    IProgressAlert* alert;
    DWORD took;
};

DWORD WINAPI DriveFromWorker(void* p) {
    auto* w = static_cast<TWorker*>(p);
    const DWORD start = GetTickCount();
    w->alert->SetCurrentArea(1);
    w->alert->SetPosition(500);
    w->took = GetTickCount() - start;
    return 0;
}

// The owner is blocked in WaitForSingleObject, so the worker's calls can't have been handled by
// the window while it ran. The bar and the label change only once Pump dispatches on the owner.
// 625 is the same arithmetic as in WeightedAreas.
TEST(PrgrAlert, OtherThreadsNeverWaitForTheWindow) {
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Worker", nullptr, nullptr);
    a->AddArea(L"first", 1000);
    a->AddArea(L"second", 3000);
    ASSERT_TRUE(a->Show(nullptr, false));
    HWND wnd = AlertOfThread();
    TWorker w{a.Get(), 0};
    HANDLE t = CreateThread(nullptr, 0, &DriveFromWorker, &w, 0, nullptr);
    // this thread does not pump while the worker runs
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_LT(w.took, 4000u);  // a worker that waited for the window would hang until the wait above ends
    Pump();
    EXPECT_EQ(BarPos(wnd), 625);
    EXPECT_EQ(Label(wnd), L"second");
}

// Counts the bar values and texts a control is given, through its subclassed window procedure.
struct TControlCount {
    // The control procedures are static because a window procedure carries no context. They hold
    // the original procedures to forward to and the counts the test reads.
    static inline WNDPROC barProc = nullptr, labelProc = nullptr;
    static inline int barValues = 0, labelTexts = 0;
    static LRESULT CALLBACK Bar(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
        // Adds 1 only for a position message; every message is still passed to the original
        // procedure.
        barValues += msg == PBM_SETPOS;
        return CallWindowProcW(barProc, wnd, msg, wp, lp);
    }
    static LRESULT CALLBACK Label(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
        labelTexts += msg == WM_SETTEXT;
        return CallWindowProcW(labelProc, wnd, msg, wp, lp);
    }
};

// Makes 10 areas x 101 positions = 1010 SetPosition calls. Area 0 is already current, so only 9 of
// the SetCurrentArea calls change the area.
DWORD WINAPI StepThroughAreas(void* p) {
    auto* alert = static_cast<IProgressAlert*>(p);
    for (int area = 0; area < 10; ++area) {
        alert->SetCurrentArea(area);
        for (int v = 0; v <= 1000; v += 10)
            alert->SetPosition(v);
    }
    return 0;
}

// Every value repaints the bar and every text the label: of what a worker gives while the owner does not pump,
// the owner's next round of messages passes on only the newest.
TEST(PrgrAlert, AWorkersManyUpdatesReachTheControlsAsTheNewestOnly) {
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Worker", nullptr, nullptr);
    for (int area = 0; area < 10; ++area)
        a->AddArea(L"area " + std::to_wstring(area), 100);
    ASSERT_TRUE(a->Show(nullptr, false));
    HWND wnd = AlertOfThread();
    // SetWindowLongPtrW returns the previous procedure. Both controls belong to this thread and
    // nothing is dispatched before the assignment, so the forwarders never run with a null
    // procedure.
    TControlCount::barProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(GetDlgItem(wnd, CBarId), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TControlCount::Bar)));
    TControlCount::labelProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(GetDlgItem(wnd, CLabelId), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TControlCount::Label)));
    HANDLE t = CreateThread(nullptr, 0, &StepThroughAreas, a.Get(), 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    // The owner's single round of messages must turn the 1010 updates into one PBM_SETPOS and one
    // WM_SETTEXT.
    a->ProcessMessages();
    // In the last of ten equal areas, (900 + 100) * 1000 / 1000 = 1000.
    EXPECT_EQ(BarPos(wnd), 1000);
    EXPECT_EQ(Label(wnd), L"area 9");
    EXPECT_EQ(TControlCount::barValues, 1) << "of 10 areas x 101 positions";
    EXPECT_EQ(TControlCount::labelTexts, 1) << "of 9 area changes";
    a->Close();
}

// The WM_QUIT posted before ProcessMessages must still be in the queue afterwards, with its exit
// code 3.
TEST(PrgrAlert, QuitMessageSurvivesProcessMessages) {
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Quit", nullptr, nullptr);
    ASSERT_TRUE(a->Show(nullptr, false));
    PostQuitMessage(3);
    a->ProcessMessages();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
}

// Thread procedure that closes the alert from a thread that does not own its window.
DWORD WINAPI CloseAlert(void* p) {
    static_cast<IProgressAlert*>(p)->Close();
    return 0;
}

// The closing thread must finish within 5 s even though the owner is not pumping. The window is
// checked as gone only after the owner has pumped.
TEST(PrgrAlert, CloseFromAnotherThreadWhileTheOwnerWaits) {
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Close", nullptr, nullptr);
    ASSERT_TRUE(a->Show(nullptr, false));
    HWND wnd = AlertOfThread();
    HANDLE t = CreateThread(nullptr, 0, &CloseAlert, a.Get(), 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);  // the owner waits without pumping
    CloseHandle(t);
    Pump();
    EXPECT_FALSE(IsWindow(wnd));
}

// Reads through the screen DC, so the result is whatever window is on top at that point.
COLORREF ScreenPixel(POINT at) {
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, at.x, at.y);
    ReleaseDC(nullptr, screen);
    return c;
}

// The alert is destroyed without being hidden first (see check_alert_close.py): the window it covered is
// repainted all the same, from its own thread and from another.
TEST(PrgrAlert, ClosingRepaintsWhatLayBeneath) {
    // A solid background brush in this colour lets DefWindowProcW erase the window beneath to a
    // colour that can be checked pixel by pixel.
    const COLORREF green = RGB(20, 160, 60);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"AlertBeneath";
    wc.hbrBackground = CreateSolidBrush(green);
    RegisterClassW(&wc);
    // The 600 x 300 popup is centred on the primary screen, so the centre pixel lies on it.
    const POINT centre{GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2};
    HWND beneath = CreateWindowExW(0, L"AlertBeneath", L"", WS_POPUP, centre.x - 300, centre.y - 150, 600, 300, nullptr,
                                   nullptr, wc.hInstance, nullptr);
    ASSERT_NE(beneath, nullptr);
    ShowWindow(beneath, SW_SHOWNOACTIVATE);
    UpdateWindow(beneath);
    // Pumps first so that pending paints of this thread's windows happen before the pixel is read;
    // Gui::WaitUntil repeats the check.
    const auto greenAtCentre = [&] {
        Pump(20);
        return ScreenPixel(centre) == green;
    };
    EXPECT_TRUE(Gui::WaitUntil(greenAtCentre));
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Over a window", nullptr, nullptr);
    // The same alert object is shown twice: the first time it is closed on its own thread, the
    // second time from a worker.
    for (bool fromOwnThread : {true, false}) {
        SCOPED_TRACE(fromOwnThread ? "own thread" : "another thread");
        ASSERT_TRUE(a->Show(nullptr, true));
        HWND wnd = AlertOfThread();
        // The centre turning to the button face colour is the sign that the alert is drawn over
        // the green window.
        EXPECT_TRUE(Gui::WaitUntil([&] {
            Pump(20);
            return ScreenPixel(centre) == GetSysColor(COLOR_BTNFACE);
        })) << "the alert covers the centre";
        if (fromOwnThread) {
            a->Close();
        } else {
            HANDLE t = CreateThread(nullptr, 0, &CloseAlert, a.Get(), 0, nullptr);
            EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        // Lets the owner handle whatever a close from the other thread left for it, before the
        // test waits for the repaint.
        a->ProcessMessages();
        // Passes only once the alert window is gone and the centre is green again.
        EXPECT_TRUE(Gui::WaitUntil([&] { return greenAtCentre() && !IsWindow(wnd); }));
    }
    DestroyWindow(beneath);
    DeleteObject(wc.hbrBackground);
}

// Slot 0 must be free at the start. Closing and showing the same object again must reuse the same
// top edge and keep holding slot 0 rather than taking slot 1.
TEST(PrgrAlert, ShownAgainAfterCloseKeepsItsSlot) {
    ASSERT_TRUE(SlotFree(0));
    RECT first{}, second{};
    {
        TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Again", nullptr, nullptr);
        ASSERT_TRUE(a->Show(nullptr, false));
        GetWindowRect(AlertOfThread(), &first);
        a->Close();
        ASSERT_TRUE(a->Show(nullptr, false));
        GetWindowRect(AlertOfThread(), &second);
        EXPECT_EQ(first.top, second.top);
        EXPECT_TRUE(SlotFree(1));
        EXPECT_FALSE(SlotFree(0));
    }
    Pump();
    // The slot is held by the object, not the window; it is free again only after the TIntfPtr
    // goes out of scope.
    EXPECT_TRUE(SlotFree(0));  // released with the object
}

// For each picture resource: the button exists and the label starts at x 51. A WM_DRAWITEM into a
// black 32 x 32 bitmap shows whether the dialog draws the picture itself.
TEST(PrgrAlert, PictureOfExactSizeIsBlendedOnTheButtonFace) {
    HMODULE self = GetModuleHandleW(nullptr);
    for (const wchar_t* name : {L"ALERTPIC32", L"ALERTPIC16"}) {
        SCOPED_TRACE(name);
        TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Picture", self, name);
        ASSERT_TRUE(a->Show(nullptr, false));
        HWND wnd = AlertOfThread();
        HWND button = GetDlgItem(wnd, CPictureId);
        ASSERT_NE(button, nullptr);  // both resources exist: the button is there
        RECT label;
        GetWindowRect(GetDlgItem(wnd, CLabelId), &label);
        // Converts the label's screen rectangle to the alert's client coordinates; the count 2
        // covers both corners of the RECT.
        MapWindowPoints(nullptr, wnd, reinterpret_cast<POINT*>(&label), 2);
        EXPECT_EQ(label.left, 51);
        HDC screen = GetDC(nullptr);
        HDC mem = CreateCompatibleDC(screen);
        HBITMAP bmp = CreateCompatibleBitmap(screen, 32, 32);
        HGDIOBJ old = SelectObject(mem, bmp);
        RECT all{0, 0, 32, 32};
        // The black background lets the check tell an untouched bitmap apart from a drawn one:
        // ALERTPIC16 must leave it black.
        FillRect(mem, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_BUTTON;
        dis.CtlID = CPictureId;
        dis.hwndItem = button;
        dis.hDC = mem;
        dis.rcItem = all;
        // A direct send runs the alert's procedure on this thread with the test's DC. The return
        // value says whether the message was handled: 1 for the 32-bit picture, 0 for the 16-bit
        // one.
        const LRESULT drawn = SendMessageW(wnd, WM_DRAWITEM, CPictureId, reinterpret_cast<LPARAM>(&dis));
        const COLORREF left = GetPixel(mem, 4, 4), right = GetPixel(mem, 28, 4);
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        if (std::wstring(name) == L"ALERTPIC32") {
            EXPECT_EQ(drawn, 1);
            EXPECT_EQ(left, RGB(255, 0, 0));
            // alpha 0: f = 1, ((255 * face + 1 * pixel) >> 8) per channel
            EXPECT_EQ(right, RGB((255 * GetRValue(face)) >> 8, (255 * GetGValue(face)) >> 8,
                                 (255 * GetBValue(face) + 255) >> 8));
        } else {
            EXPECT_EQ(drawn, 0);
            EXPECT_EQ(left, RGB(0, 0, 0));
        }
        SelectObject(mem, old);
        DeleteObject(bmp);
        DeleteDC(mem);
        ReleaseDC(nullptr, screen);
    }
}

// ---- nine processes, eight slots ---------------------------------------------------------------------

TEST(PrgrAlert, NineProcessesStackIntoEightSlots) {
    // Every one of the eight slots must be unused before the children start, or the expected
    // positions would shift.
    for (int j = 0; j < 8; ++j)
        ASSERT_TRUE(SlotFree(j)) << j;
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring exe(buf);
    // The child executable is expected in the same folder as the test executable.
    exe = exe.substr(0, exe.rfind(L'\\')) + L"\\PrgrAlertChild.exe";
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, L"zunPrgrTestQuit");
    // CreateEventW opens an event that already exists with this name without changing it, so it is
    // reset explicitly before any child waits on it.
    ResetEvent(quit);
    std::vector<PROCESS_INFORMATION> children;
    // Children are started one at a time, and each one must be ready before the next starts, so
    // child n claims its slot in order.
    for (int n = 0; n < 9; ++n) {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (L"zunPrgrTestReady" + std::to_wstring(n)).c_str());
        std::wstring cmd = L"\"" + exe + L"\" " + std::to_wstring(n);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        children.push_back(pi);
        HANDLE both[2] = {ready, pi.hProcess};
        // The child's process handle is waited on too, so a child that exits early fails at once
        // instead of after 20 s. Only the ready event, WAIT_OBJECT_0, passes.
        ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0) << n;
        CloseHandle(ready);
    }
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    std::vector<RECT> rects;
    for (int n = 0; n < 9; ++n) {
        HWND wnd = AlertOfProcess(children[static_cast<size_t>(n)].dwProcessId);
        ASSERT_NE(wnd, nullptr) << n;
        RECT r;
        GetWindowRect(wnd, &r);
        rects.push_back(r);
        // Each child sets 100 n + 50, which ties every window found to the child that made it.
        EXPECT_EQ(BarPos(wnd), 100 * n + 50) << n;
    }
    // Every alert is taken to have the same height as the first one.
    const LONG height = rects[0].bottom - rects[0].top;
    for (int n = 0; n < 9; ++n) {
        // Child 3 must end at work.bottom - 3 * height - 2. Child 8 finds all eight slots taken
        // and shares the bottom slot with child 0.
        const int slot = n < 8 ? n : 0;  // the ninth takes the bottom slot
        EXPECT_EQ(rects[static_cast<size_t>(n)].right, work.right - 2) << n;
        EXPECT_EQ(rects[static_cast<size_t>(n)].bottom, work.bottom - slot * height - 2) << n;
    }
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("prgralert.bmp")));
    // One manual-reset event ends every child. Each child closes its alert, and the loop at the
    // end checks that all eight slots were released.
    SetEvent(quit);
    for (PROCESS_INFORMATION& pi : children) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(quit);
    for (int j = 0; j < 8; ++j)
        EXPECT_TRUE(SlotFree(j)) << j;
}

}  // namespace
