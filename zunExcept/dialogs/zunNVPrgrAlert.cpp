/*
 * Shows a progress window whose 0..1000 bar is split across weighted areas, and can be driven from
 * any thread. TIProgressAlert keeps the areas, their weight total, the current area and the
 * position under one critical section. Show builds the window, label, optional owner-drawn picture
 * button and bar on the calling thread, which becomes the window's thread. Calls made on that
 * thread update the controls directly and pump messages. Calls from other threads post WM_SETBAR
 * or WM_SETLABEL, and ProgressAlertWndProc collapses a run of these to the newest one. Close
 * destroys the window at once on its own thread; from any other thread it marks the window and
 * posts a close.
 */
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

#include <commctrl.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

const GUID IID_IProgressAlert = {0x45B8448C, 0x47B8, 0x4F1C, {0x88, 0x6E, 0x95, 0xED, 0x5F, 0xD4, 0x1E, 0x5F}};

// Maps a position within the current area onto the whole bar; start and weight are in area units
// and sum is their total. Example: areas of weight 300 and 700, the second (start 300) at v = 500,
// give (300 + 700*500/1000)*1000/1000 = 650. When there is no weight at all, v passes through
// unchanged.
int32_t ProgressBarValue(int64_t start, int64_t weight, int64_t sum, int32_t v) {
    if (sum <= 0)
        return v;
    // weight*v/1000 is rounded down before scaling by 1000/sum, so every step uses integer
    // division.
    return static_cast<int32_t>((start + weight * v / 1000) * 1000 / sum);
}

namespace {

// Progress-bar range and position messages, given by value.
constexpr UINT PBM_SETRANGE_ = 0x401;
constexpr UINT PBM_SETPOS_ = 0x402;
constexpr UINT WM_SETLABEL = WM_APP + 1;  // lParam: LocalAlloc'd text, freed by the window
constexpr UINT WM_SETBAR = WM_APP + 2;    // wParam: bar value; the window passes on the newest one waiting
// Control ids, so the window procedure can find the label and the bar through GetDlgItem.
constexpr int CLabelId = 1;
constexpr int CBarId = 2;
constexpr int CPictureId = 3;
constexpr char CClassName[] = "prgrAlertWndClass";
// A picture resource must be exactly this size: a 40-byte bitmap info header followed by 32x32
// pixels of 4 bytes each, 4136 bytes in all.
constexpr DWORD CPictureSize = 40 + 4 * 32 * 32;

// The module holding this code is found from this function's own address; the window class is
// registered under that module.
HINSTANCE CodeModule() {
    return ZeModuleOfAddress(reinterpret_cast<const void*>(&CodeModule));
}

// Wide API calls are used everywhere except on the Windows 9x line.
bool Unicode() {
    return !IsWin9x();
}

void SetText(HWND wnd, const std::wstring& text) {
    if (Unicode())
        ::SetWindowTextW(wnd, text.c_str());
    else
        ::SetWindowTextA(wnd, WideToAnsiEx(text).c_str());
}

// The label, the bar and the picture button: ANSI calls on the 9x line, each path counted for tests.
void SetLabel(HWND label, const std::wstring& text) {
    if (!Unicode())
        NoteAnsiPath(apAlertLabel);
    SetText(label, text);
}

// Destroys the alert without hiding it first, the screen beneath repainted as hiding would have done. Wine's X11
// driver hides a window with a caption (or one that was activated) only once a window manager confirms it, and
// without one waits 2 s for that; a window no longer marked visible is destroyed at once.
void DestroyShown(HWND wnd) {
    // area stays zeroed unless the window is visible and its rectangle could be read; only then is
    // redrawing switched off and the area repainted.
    RECT area{};
    const bool shown = ::IsWindowVisible(wnd) && ::GetWindowRect(wnd, &area);
    if (shown) {
        if (Unicode())
            ::SendMessageW(wnd, WM_SETREDRAW, FALSE, 0);
        else
            ::SendMessageA(wnd, WM_SETREDRAW, FALSE, 0);
    }
    ::DestroyWindow(wnd);
    // A null window makes RedrawWindow invalidate that part of the screen, so whatever lay under
    // the destroyed alert paints itself again.
    if (shown)
        ::RedrawWindow(nullptr, &area, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

struct TBox {
    int x, y, w, h;
};

// The child's id travels in the menu parameter, as child windows require; the ANSI path converts
// the class name.
HWND CreateChild(const wchar_t* cls, DWORD style, const TBox& r, HWND parent, int id, HINSTANCE inst, TAnsiPath path) {
    const auto menu = reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
    if (Unicode())
        return ::CreateWindowExW(0, cls, L"", style, r.x, r.y, r.w, r.h, parent, menu, inst, nullptr);
    NoteAnsiPath(path);
    return ::CreateWindowExA(0, WideToAnsiEx(cls).c_str(), "", style, r.x, r.y, r.w, r.h, parent, menu, inst, nullptr);
}

// Sends in the window's character set and counts the ANSI path.
LRESULT SendTo(HWND wnd, UINT msg, WPARAM wp, LPARAM lp, TAnsiPath path) {
    if (Unicode())
        return ::SendMessageW(wnd, msg, wp, lp);
    NoteAnsiPath(path);
    return ::SendMessageA(wnd, msg, wp, lp);
}

void PostTo(HWND wnd, UINT msg, WPARAM wp, LPARAM lp, TAnsiPath path) {
    if (Unicode()) {
        ::PostMessageW(wnd, msg, wp, lp);
        return;
    }
    NoteAnsiPath(path);
    ::PostMessageA(wnd, msg, wp, lp);
}

// Label size of one text, wrapped at CMaxWidth.
SIZE MeasureLabel(HDC dc, const std::wstring& text) {
    // The width is fixed at CMaxWidth and the height is 0. DT_CALCRECT with DT_WORDBREAK then
    // grows bottom to the wrapped height and may narrow right to the longest line.
    RECT r{0, 0, CMaxWidth, 0};
    if (Unicode()) {
        ::DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK);
    } else {
        NoteAnsiPath(apAlertLabel);
        ::DrawTextA(dc, WideToAnsiEx(text).c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK);
    }
    return SIZE{r.right, r.bottom};
}

// Resource type 2 is RT_BITMAP. On the ANSI path an integer id is passed through unchanged; only a
// string name is converted.
HRSRC FindPicture(HMODULE module, const wchar_t* name) {
    if (!module || !name)
        return nullptr;
    if (Unicode())
        return ::FindResourceW(module, name, MAKEINTRESOURCEW(2));
    NoteAnsiPath(apAlertPicture);
    if (IS_INTRESOURCE(name))
        return ::FindResourceA(module, reinterpret_cast<LPCSTR>(name), MAKEINTRESOURCEA(2));
    return ::FindResourceA(module, WideToAnsiEx(name).c_str(), MAKEINTRESOURCEA(2));
}

// start is the total weight of all earlier areas at the moment this one was added.
struct TArea {
    int64_t start;
    int64_t weight;
    std::wstring text;
};

class TIProgressAlert;

bool DrawGraphic(HDC dc, HMODULE module, const wchar_t* name, int size);

LRESULT CALLBACK ProgressAlertWndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) noexcept;

class TIProgressAlert : public TZunInterfaced, public IProgressAlert {
  public:
    // An integer resource id is kept as the pointer itself; a string name is copied into FBmpName.
    TIProgressAlert(const std::wstring& title, HMODULE bmpModule, const wchar_t* bmpName)
        : FTitle(title), FBmpModule(bmpModule) {
        if (IS_INTRESOURCE(bmpName))
            FBmpId = bmpName;
        else if (bmpName)
            FBmpName = bmpName;
        ::InitializeCriticalSection(&FLock);
    }
    // Close runs first, so the picture button no longer points at this object and the window is
    // gone before its font and DC are freed.
    ~TIProgressAlert() override {
        Close();
        if (FPosEvent)
            ::CloseHandle(FPosEvent);
        if (FTmpDC) {
            // The DC's original font is selected back in before the DC is deleted.
            if (FOldFont)
                ::SelectObject(FTmpDC, FOldFont);
            ::DeleteDC(FTmpDC);
        }
        if (FFont)
            ::DeleteObject(FFont);
        ::DeleteCriticalSection(&FLock);
    }

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // Only IID_IProgressAlert is answered; on failure *out is left null.
        if (!IsEqualGUID(iid, IID_IProgressAlert))
            return E_NOINTERFACE;
        *out = static_cast<IProgressAlert*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    std::wstring GetTitle() override {
        Locked l(this);
        return FTitle;
    }
    // The title is stored under the lock, but the window text is set outside it, and only when the
    // title actually changed.
    void SetTitle(const std::wstring& title) override {
        bool changed;
        {
            Locked l(this);
            changed = title != FTitle;
            FTitle = title;
        }
        if (changed && FMainWnd)
            SetLabelOrTitle(FMainWnd, title);
    }
    int32_t GetPosition() override { return FPosition; }

    // The raw value is stored, and the bar value is derived under the lock. The window is then
    // updated outside the lock. On the window's thread the value is sent and messages are pumped.
    // On any other thread a post is made only when the value differs from the last one handed
    // over. The atomic exchange makes two threads with the same value post only once.
    void SetPosition(int32_t value) override {
        int32_t bar;
        {
            Locked l(this);
            FPosition = value;
            if (FSum > 0 && FCurrentArea >= 0 && FCurrentArea < static_cast<int32_t>(FAreas.size())) {
                const TArea& a = FAreas[static_cast<size_t>(FCurrentArea)];
                bar = ProgressBarValue(a.start, a.weight, FSum, value);
            } else {
                bar = value;
            }
        }
        HWND barWnd = FBar;
        if (!barWnd)
            return;
        if (::GetCurrentThreadId() == FWndThread) {
            // Records the value sent directly, so that later posts from other threads compare
            // against what the bar really shows.
            FPostedBar = bar;
            SendTo(barWnd, PBM_SETPOS_, static_cast<WPARAM>(bar), 0, apAlertBar);
            ProcessMessages();
        } else if (HWND main = FMainWnd; main && FPostedBar.exchange(bar) != bar) {
            // Each bar value repaints the bar: the window takes only the newest of the values waiting.
            PostTo(main, WM_SETBAR, static_cast<WPARAM>(bar), 0, apAlertBar);
        }
    }

    void AddArea(const std::wstring& text, int64_t weight) override {
        std::wstring shown;
        bool first;
        {
            Locked l(this);
            // start is FSum before this area's weight is added. Example: weights 300 then 700 give
            // starts 0 and 300 and a sum of 1000. An empty text inherits the previous area's text.
            TArea a{FSum, weight, text};
            if (a.text.empty() && !FAreas.empty())
                a.text = FAreas.back().text;
            FSum += weight;
            FAreas.push_back(a);
            first = FAreas.size() == 1;
            shown = a.text;
        }
        // Only the first area's text is shown at once, because area 0 is current until
        // SetCurrentArea moves on.
        if (first && FLabel)
            ShowLabel(shown);
    }

    // Resets the current area to 0 but leaves the position and the label on screen as they are.
    void ClearAreas() override {
        Locked l(this);
        FAreas.clear();
        FCurrentArea = 0;
        FSum = 0;
    }

    // Called after the last area, this passes count to SetCurrentArea, which fills the bar.
    void AreaDone() override { SetCurrentArea(GetCurrentArea() + 1); }
    int32_t GetCurrentArea() override { return FCurrentArea; }

    // Accepts 0..count, where count means everything is done. Example with 3 areas:
    // SetCurrentArea(3) makes area 2 current and sets position 1000, so the bar value is (start2 +
    // weight2)*1000/sum = 1000. Calling it again with the current index returns early.
    void SetCurrentArea(int32_t index) override {
        int32_t count;
        {
            Locked l(this);
            count = static_cast<int32_t>(FAreas.size());
            if (index == FCurrentArea || index < 0 || index > count)
                return;
            FCurrentArea = index == count ? count - 1 : index;
        }
        // SetPosition runs outside this lock; it locks by itself and may send to the window and
        // pump its messages.
        SetPosition(index == count ? 1000 : 0);
        std::wstring text;
        {
            // The lock is taken afresh because the areas may have changed between the two locked
            // blocks.
            Locked l(this);
            if (FCurrentArea < 0 || FCurrentArea >= static_cast<int32_t>(FAreas.size()))
                return;
            text = FAreas[static_cast<size_t>(FCurrentArea)].text;
        }
        if (FLabel)
            ShowLabel(text);
    }

    void ProcessMessages() override {
        // Pumping only happens on the window's thread; from other threads this does nothing.
        if (!FMainWnd || ::GetCurrentThreadId() != FWndThread)
            return;
        ProcessThreadMessages(false);
    }

    bool Show(HWND parentWindow, bool activate) override {
        // Only one window exists per object at a time. Any exception from DoShow becomes false.
        if (FMainWnd)
            return false;
        try {
            return DoShow(parentWindow, activate);
        } catch (...) {
            return false;
        }
    }

    void Close() override {
        HWND wnd = FMainWnd;
        if (!wnd)
            return;
        // Clearing the picture button's user data stops WM_DRAWITEM from reaching this object
        // later.
        if (FBmpWnd)
            ::SetWindowLongPtrW(FBmpWnd, GWLP_USERDATA, 0);
        if (::GetCurrentThreadId() == FWndThread) {
            DestroyShown(wnd);
        } else {
            // Posted, not sent: the window's thread may itself be waiting for the caller.
            ::SetWindowLongPtrW(wnd, GWLP_USERDATA, 1);
            ::PostMessageW(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        // The handles are cleared at once in both cases, so later calls from any thread behave as
        // if there were no window.
        FMainWnd = nullptr;
        FBmpWnd = nullptr;
        FLabel = nullptr;
        FBar = nullptr;
        if (FParentWindow) {
            ::EnableWindow(FParentWindow, TRUE);
            ::SetActiveWindow(FParentWindow);
        }
    }

    // Reached from the window procedure through the picture button's user data.
    bool DrawPicture(HDC dc) { return DrawGraphic(dc, FBmpModule, BmpName(), 32); }

  private:
    // Enters the object's critical section on construction and leaves it on destruction, early
    // returns included.
    struct Locked {
        explicit Locked(TIProgressAlert* a) : a_(a) { ::EnterCriticalSection(&a_->FLock); }
        ~Locked() { ::LeaveCriticalSection(&a_->FLock); }
        TIProgressAlert* a_;
    };

    // An integer id takes precedence; an empty name means there is no picture.
    const wchar_t* BmpName() const { return FBmpId ? FBmpId : (FBmpName.empty() ? nullptr : FBmpName.c_str()); }

    static void SetLabelOrTitle(HWND wnd, const std::wstring& text) { SetText(wnd, text); }

    // From the window's thread the label is set at once; other threads post the text.
    void ShowLabel(const std::wstring& text) {
        HWND label = FLabel;
        HWND main = FMainWnd;
        if (!label || !main)
            return;
        if (::GetCurrentThreadId() == FWndThread) {
            SetLabel(label, text);
            return;
        }
        // The text and its terminator are copied into LocalAlloc memory; example: 12 characters
        // give 26 bytes. Ownership passes to the window with the post and returns here only when
        // posting fails.
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        void* copy = ::LocalAlloc(LMEM_FIXED, bytes);
        if (!copy)
            return;
        std::memcpy(copy, text.c_str(), bytes);
        if (!::PostMessageW(main, WM_SETLABEL, 0, reinterpret_cast<LPARAM>(copy)))
            ::LocalFree(copy);
    }

    bool DoShow(HWND parentWindow, bool activate) {
        // The parent is disabled while the alert is shown; it is enabled again on failure and in
        // Close.
        FParentWindow = parentWindow;
        if (parentWindow)
            ::EnableWindow(parentWindow, FALSE);
        // A default area of weight 1000 is added, so ProgressBarValue always has a nonzero sum.
        if (FAreas.empty())
            AddArea(L"Please wait...", 1000);
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
        ::InitCommonControlsEx(&icc);
        const HINSTANCE inst = CodeModule();
        const bool wide = Unicode();
        RegisterWindowClassAW(wide, {&ProgressAlertWndProc, inst, CClassName, 0xC0, true,
                                     reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1)});
        const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
        // The window is created at 100x100 and resized once the label's size is known.
        HWND wnd = CreateWindowAW(wide, exStyle, CClassName, GetTitle(), WS_CAPTION, {0, 0, 100, 100}, parentWindow,
                                  inst);
        if (!wnd) {
            if (parentWindow)
                ::EnableWindow(parentWindow, TRUE);
            return false;
        }
        // The creating thread becomes the window's thread; SetPosition, ShowLabel, ProcessMessages
        // and Close compare against it.
        FWndThread = ::GetCurrentThreadId();
        if (HMENU menu = ::GetSystemMenu(wnd, FALSE))
            for (UINT cmd : {SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_SIZE})
                ::DeleteMenu(menu, cmd, MF_BYCOMMAND);

        // The font and the measuring DC are made once per object and reused when it is shown
        // again. Tahoma at 11 pixels is tried first, then MS Sans Serif at 12.
        if (!FFont) {
            FFont = ::CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
            if (!FFont)
                FFont = ::CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Sans Serif");
            FTmpDC = ::CreateCompatibleDC(nullptr);
            if (FTmpDC && FFont)
                FOldFont = static_cast<HFONT>(::SelectObject(FTmpDC, FFont));
        }
        int labelW = 0, labelH = 0;
        std::wstring currentText;
        {
            Locked l(this);
            // Only the current area and later ones are measured, so the label fits every text it
            // can still show without resizing. A negative current area starts the scan at 0.
            for (size_t i = static_cast<size_t>(FCurrentArea < 0 ? 0 : FCurrentArea); i < FAreas.size(); ++i) {
                const SIZE size = MeasureLabel(FTmpDC, FAreas[i].text);
                if (size.cx > labelW)
                    labelW = size.cx;
                if (size.cy > labelH)
                    labelH = size.cy;
            }
            if (FCurrentArea >= 0 && FCurrentArea < static_cast<int32_t>(FAreas.size()))
                currentText = FAreas[static_cast<size_t>(FCurrentArea)].text;
        }
        const bool picture = FindPicture(FBmpModule, BmpName()) != nullptr;
        if (picture) {
            // The 32-pixel picture at x 9, plus a gap, moves the label to x 51. The window widens
            // by 40 to make room.
            labelW += 40;
            FBmpWnd = CreateChild(L"Button", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW, TBox{9, 9, 32, 32},
                                  wnd, CPictureId, inst, apAlertPicture);
            if (FBmpWnd)
                ::SetWindowLongPtrW(FBmpWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
        if (labelW < CMinWidth)
            labelW = CMinWidth;
        int labelX = 11, labelY = 12;
        if (picture) {
            labelX = 51;
            // A label shorter than the picture is centred against it. Example: labelH 14 gives
            // labelY 12 + 6 = 18 and a height of 26.
            if (labelH < 26) {
                labelY = 12 + (26 - labelH) / 2;
                labelH = 26;
            }
        }
        FLabel = CreateChild(L"Static", WS_CHILD | WS_VISIBLE, TBox{labelX, labelY, labelW, labelH}, wnd, CLabelId,
                             inst, apAlertLabel);
        SetLabel(FLabel, currentText);
        SendTo(FLabel, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), 0, apAlertLabel);
        // The bar's height is the vertical scroll bar's width, and it sits 24 pixels below the
        // label. Its range 0..1000 matches ProgressBarValue.
        const int barH = ::GetSystemMetrics(SM_CYVSCROLL);
        FBar = CreateChild(L"msctls_progress32", WS_CHILD | WS_VISIBLE, TBox{11, labelH + 24, labelW, barH}, wnd,
                           CBarId, inst, apAlertBar);
        SendTo(FBar, PBM_SETRANGE_, 0, MAKELPARAM(0, 1000), apAlertBar);
        // An 11-pixel margin on each side gives the 22. The height counts a small caption, because
        // this is a tool window.
        const int width = labelW + 22 + 2 * ::GetSystemMetrics(SM_CXDLGFRAME);
        const int height =
            labelH + ::GetSystemMetrics(SM_CYSMCAPTION) + barH + 2 * ::GetSystemMetrics(SM_CYDLGFRAME) + 36;
        if (::IsIconic(wnd))
            ::ShowWindow(wnd, SW_RESTORE);
        // FMainWnd is set only now, so calls from other threads ignore the window until its
        // children exist. FPostedBar is reset to -1 so that the first post is never suppressed.
        FMainWnd = wnd;
        FPostedBar = -1;
        // An activated alert is centred on the screen. Otherwise it sits at the bottom right of
        // the work area, raised by its slot.
        if (activate) {
            ::SetWindowPos(wnd, nullptr, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                           (::GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER);
            ::ShowWindow(wnd, SW_SHOWNORMAL);
            ::BringWindowToTop(wnd);
            ::SetForegroundWindow(wnd);
        } else {
            RECT work;
            // If the work area cannot be read, its size is approximated from full-screen metrics;
            // only right and bottom are used below.
            if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
                work.right = ::GetSystemMetrics(SM_CXFULLSCREEN);
                work.bottom = ::GetSystemMetrics(SM_CYFULLSCREEN) + ::GetSystemMetrics(SM_CYCAPTION);
            }
            // Each slot raises the window by one window height; example: slot 2 with a height of
            // 90 is 180 pixels higher.
            work.bottom -= TakeSlot() * height;
            ::SetWindowPos(wnd, nullptr, work.right - width - 2, work.bottom - height - 2, width, height,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            ::ShowWindow(wnd, SW_SHOWNOACTIVATE);
        }
        // Pushes the stored position onto the new bar through the window-thread path.
        SetPosition(FPosition);
        return true;
    }

    // The first free of eight screen slots shared by all processes; a slot taken earlier by this alert
    // is kept (showing again after Close must not take a second one).
    int TakeSlot() {
        if (FPosEvent)
            return FPosSlot;
        // Slot j is free when its named event did not exist before. The handle held in FPosEvent
        // keeps the slot taken until the destructor closes it. When all eight are taken, slot 0 is
        // shared.
        for (int j = 0; j < 8; ++j) {
            const std::wstring name = L"zunProgressAlertPos" + std::to_wstring(j);
            HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
            if (ev && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                FPosEvent = ev;
                FPosSlot = j;
                return j;
            }
            if (ev)
                ::CloseHandle(ev);
        }
        return 0;
    }

    CRITICAL_SECTION FLock;
    HWND FParentWindow = nullptr;
    std::wstring FTitle;
    HDC FTmpDC = nullptr;
    HFONT FFont = nullptr;
    HFONT FOldFont = nullptr;
    HWND FMainWnd = nullptr;
    HWND FBmpWnd = nullptr;
    HWND FLabel = nullptr;
    HWND FBar = nullptr;
    std::vector<TArea> FAreas;
    int64_t FSum = 0;
    // These two are read without the lock by GetCurrentArea and GetPosition.
    volatile int32_t FCurrentArea = 0;
    volatile int32_t FPosition = 0;
    HMODULE FBmpModule = nullptr;
    std::wstring FBmpName;
    const wchar_t* FBmpId = nullptr;
    HANDLE FPosEvent = nullptr;
    int FPosSlot = 0;
    std::atomic<int32_t> FPostedBar{-1};  // the bar value last given to the window
    // Id of the thread that created the window; 0 before the first Show.
    DWORD FWndThread = 0;
};

bool DrawGraphic(HDC dc, HMODULE module, const wchar_t* name, int size) {
    HRSRC res = FindPicture(module, name);
    // Only a resource of exactly CPictureSize, drawn at 32 pixels, is accepted; anything else
    // leaves the button to default drawing.
    if (!res || ::SizeofResource(module, res) != CPictureSize || size != 32)
        return false;
    HGLOBAL h = ::LoadResource(module, res);
    const BYTE* data = h ? static_cast<const BYTE*>(::LockResource(h)) : nullptr;
    if (!data)
        return false;
    BITMAPINFO bi{};
    std::memcpy(&bi.bmiHeader, data, sizeof(BITMAPINFOHEADER));
    const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    // COLORREF keeps red in its low byte, while the DIB's pixels keep blue there, so the channels
    // are swapped to match.
    const uint32_t bg = (GetRValue(face) << 16) | (GetGValue(face) << 8) | GetBValue(face);  // pixel order
    void* bits = nullptr;
    // The header is taken from the resource, so the DIB keeps the resource's row order and pixels
    // can be copied index by index.
    HBITMAP dib = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits)
        return false;
    auto* out = static_cast<uint32_t*>(bits);
    for (int i = 0; i < 32 * 32; ++i) {
        uint32_t px;
        std::memcpy(&px, data + 40 + 4 * i, 4);
        // f runs from 1 to 256, taken from the pixel's top byte. Example: 255 gives f = 256, which
        // is exactly the picture's colour; 0 gives f = 1, which is (255*bg + px)>>8, nearly the
        // button face.
        const uint32_t f = (px >> 24) + 1;
        uint32_t r = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t c = ((256 - f) * ((bg >> shift) & 255) + f * ((px >> shift) & 255)) >> 8;
            r |= (c & 255) << shift;
        }
        out[i] = r;
    }
    HDC mem = ::CreateCompatibleDC(dc);
    HGDIOBJ old = ::SelectObject(mem, dib);
    ::BitBlt(dc, 0, 0, 32, 32, mem, 0, 0, SRCCOPY);
    ::SelectObject(mem, old);
    ::DeleteDC(mem);
    ::DeleteObject(dib);
    return true;
}

// The next waiting message `msg` of the alert window: a label or bar value that a newer one replaces, so that a
// worker's many updates cost one paint per round of the owner's message processing.
bool TakeNewer(HWND wnd, UINT msg, MSG& newer) {
    return Unicode() ? ::PeekMessageW(&newer, wnd, msg, msg, PM_REMOVE) != FALSE
                     : ::PeekMessageA(&newer, wnd, msg, msg, PM_REMOVE) != FALSE;
}

LRESULT CALLBACK ProgressAlertWndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        switch (msg) {
            case WM_DRAWITEM: {
                auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
                // The picture button's user data holds the alert, and Close clears it; any other
                // owner-drawn item has none.
                auto* alert = reinterpret_cast<TIProgressAlert*>(::GetWindowLongPtrW(item->hwndItem, GWLP_USERDATA));
                if (alert && alert->DrawPicture(item->hDC))
                    return 1;
                break;
            }
            // Takes every queued bar value, and only the last one is sent to the bar.
            case WM_SETBAR: {
                WPARAM value = wp;
                MSG newer;
                while (TakeNewer(wnd, WM_SETBAR, newer))
                    value = newer.wParam;
                if (HWND bar = ::GetDlgItem(wnd, CBarId))
                    SendTo(bar, PBM_SETPOS_, value, 0, apAlertBar);
                return 0;
            }
            // Each replaced text is freed before the next is taken, and the final one is freed
            // after it has been shown.
            case WM_SETLABEL: {
                void* text = reinterpret_cast<void*>(lp);
                MSG newer;
                while (TakeNewer(wnd, WM_SETLABEL, newer)) {
                    ::LocalFree(text);
                    text = reinterpret_cast<void*>(newer.lParam);
                }
                if (HWND label = ::GetDlgItem(wnd, CLabelId))
                    SetLabel(label, static_cast<const wchar_t*>(text));
                ::LocalFree(text);
                return 0;
            }
            // WM_CLOSE destroys the window only when Close marked it from another thread; any
            // other WM_CLOSE does nothing.
            case WM_CLOSE:
                if (::GetWindowLongPtrW(wnd, GWLP_USERDATA) != 0)
                    DestroyShown(wnd);
                return 0;
            case WM_SYSCOMMAND:
                // The low four bits of wParam belong to the system, hence the mask. A user's close
                // (close box, Alt+F4, system menu) is swallowed unless the window was marked.
                if ((wp & 0xFFF0) == SC_CLOSE && ::GetWindowLongPtrW(wnd, GWLP_USERDATA) == 0)
                    return 0;
                break;
            default:
                break;
        }
    } catch (...) {
    }
    return DefWindowProcAW(wnd, msg, wp, lp);
}

}  // namespace

// Any exception during construction, allocation included, yields an empty pointer.
TIntfPtr<IProgressAlert> NewProgressAlert(const std::wstring& title, HMODULE bmpModule, const wchar_t* bmpName) {
    try {
        return TIntfPtr<IProgressAlert>(new TIProgressAlert(title, bmpModule, bmpName));
    } catch (...) {
        return {};
    }
}
