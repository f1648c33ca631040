#include "zunExcept/box/zunExceptBox.h"

#include <commctrl.h>

#include <algorithm>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunTools.h"

namespace {

constexpr int CBigPicture = 8;
constexpr int CCantContinuePicture = 7;
const wchar_t* const CPictureNames[9] = {L"ZEISEND",    L"ZEISAVE",  L"ZEIPRINT",        L"ZEISHOW", L"ZEICONTINUE",
                                         L"ZEIRESTART", L"ZEICLOSE", L"ZEICANTCONTINUE", L"ZEIBIG"};

int TextWidth(HDC dc, const std::wstring& text) {
    SIZE size{};
    if (!text.empty())
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

BYTE Channel(COLORREF c, int shift) {
    return static_cast<BYTE>((c >> shift) & 0xFF);
}

// Moves each channel by the shade: brighter (saturating) unless more than one channel would overflow.
COLORREF ShadeColor(COLORREF color, COLORREF shade, bool disabled) {
    int delta[3], value[3], over = 0;
    for (int i = 0; i < 3; ++i) {
        delta[i] = Channel(shade, i * 8);
        if (disabled)
            delta[i] /= 2;
        value[i] = Channel(color, i * 8);
        if (value[i] + delta[i] > 256)
            ++over;
    }
    for (int i = 0; i < 3; ++i)
        value[i] = over <= 1 ? std::min(255, value[i] + delta[i]) : std::max(0, value[i] - delta[i]);
    return RGB(value[0], value[1], value[2]);
}

COLORREF BlendColor(COLORREF from, COLORREF to, int part, int parts) {
    int c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = (Channel(from, i * 8) * (parts - part) + Channel(to, i * 8) * part) / parts;
    return RGB(c[0], c[1], c[2]);
}

// DIB pixels are 0x00RRGGBB; COLORREF is 0x00BBGGRR.
DWORD ToPixel(COLORREF c) {
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

bool BitsPerPixelAbove14() {
    HDC screen = GetDC(nullptr);
    const int bits = screen ? GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES) : 32;
    if (screen)
        ReleaseDC(nullptr, screen);
    return bits > 14;
}

std::wstring ExeBaseName() {
    std::wstring name = ModuleName(nullptr);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    return KillExt(name);
}

HWND CreateButton(HWND parent, int index, const std::wstring& caption, DWORD style, HFONT font) {
    HWND button =
        CreateWindowExW(0, L"Button", caption.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, 0, 0, 10, 10, parent,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(100 + index)), GetModuleHandleW(nullptr), nullptr);
    if (button) {
        SetWindowLongPtrW(button, GWLP_USERDATA, index);
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    return button;
}

}  // namespace

std::wstring TExceptionBox::BreakSentences(std::wstring text) {
    // 1-based position i: character i is '.', character i + 1 a blank.
    for (int i = static_cast<int>(text.size()) - 10; i >= 20; --i) {
        if (text[i - 1] == L'.' && text[i] == L' ') {
            text[i] = L'\r';
            text.insert(text.begin() + i + 1, L'\n');
        }
    }
    return text;
}

int TExceptionBox::CountdownX(DWORD elapsed, int width, uint32_t delay, bool classic) {
    if (!delay)
        return 0;
    const int64_t e = elapsed, d = delay;
    if (classic)
        return static_cast<int>((e * (width - 11) + d * 500) / (d * 1000) + 5);
    return static_cast<int>((e * width + d * 500) / (d * 1000));
}

TExceptionBox::TExceptionBox(IExceptBoxSubject* exc, bool defaultMsgBox, bool detailsBtn, bool makeSound)
    : FDefaultMsgBox(defaultMsgBox), FExc(exc) {
    IZESettings* s = exc->Settings();
    // Adjust this exception's settings (they are the record's own).
    if (!defaultMsgBox && s->GetAutoShowBugReport())
        s->SetShowBtnVisible(false);
    if (CheckAutoBtn(s->GetAutoClose()) && s->GetCloseBtnVisible())
        s->SetFocusedButton(bCloseApplication);
    else if (CheckAutoBtn(s->GetAutoRestart()) && s->GetRestartBtnVisible())
        s->SetFocusedButton(bRestartApplication);
    else if (s->GetAutoContinue() && s->GetContinueBtnVisible() && exc->CanContinue())
        s->SetFocusedButton(bContinueApplication);
    FClassic = s->GetNoOwnerDrawButtons();
    FAutoDelay = s->GetAutoDelay();
    const bool frozen = exc->ExceptType() == etFrozen;
    const bool showReport = !defaultMsgBox && s->GetAutoShowBugReport();

    // The text, broken after its sentences.
    const std::wstring message = BreakSentences(exc->ExceptMessage());
    std::wstring text, caption;
    if (!defaultMsgBox || frozen) {
        text = frozen ? s->GetFrozenMsg() : s->GetExceptMsg();
        ExpandVars(exc->Module(), text, exc->ExceptClass(), L"", L"", message);
    } else {
        text = message;
    }
    caption = defaultMsgBox ? ExeBaseName() : s->GetTitleBar();

    // The window.
    WNDCLASSW wc{};
    wc.style = 0xC0;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = CExceptBoxClass;
    RegisterClassW(&wc);  // fails harmlessly when already registered
    const bool sizeable = showReport;
    DWORD style = 0x06C80000;
    if (sizeable)
        style |= WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    const DWORD exStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
    FMainWnd = CreateWindowExW(exStyle, CExceptBoxClass, caption.c_str(), style, 0, 0, 100, 100, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    if (!FMainWnd)
        return;
    FDialogWndProc = MethodToProcedure(this, reinterpret_cast<void*>(&DialogWndStub), 4);
    if (FDialogWndProc)
        SetWindowLongPtrW(FMainWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FDialogWndProc));
    if (!sizeable) {
        HMENU menu = GetSystemMenu(FMainWnd, FALSE);
        for (UINT cmd : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE})
            DeleteMenu(menu, cmd, MF_BYCOMMAND);
    }

    // Fonts and the off-screen DC.
    FFont1 = CreateFontW(-11, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
    if (!FFont1)
        FFont1 = CreateFontW(-12, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Sans Serif");
    FFont2 = CreateFontW(-11, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Courier New");
    FFont3 = CreateFontW(-8, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Small Fonts");
    FTmpDC = CreateCompatibleDC(nullptr);
    FOldFont = SelectObject(FTmpDC, FFont1);
    SetBkMode(FTmpDC, TRANSPARENT);

    // Visibility, captions, widths.
    bool visible[7];
    std::wstring captions[7];
    visible[bSendBugReport] = !defaultMsgBox && s->GetSendBtnVisible();
    visible[bSaveBugReport] = !defaultMsgBox && s->GetSaveBtnVisible();
    visible[bPrintBugReport] = !defaultMsgBox && s->GetPrintBtnVisible();
    visible[bShowBugReport] = defaultMsgBox ? detailsBtn : s->GetShowBtnVisible();
    visible[bContinueApplication] = defaultMsgBox || s->GetContinueBtnVisible();
    visible[bRestartApplication] = !defaultMsgBox && s->GetRestartBtnVisible();
    visible[bCloseApplication] = !defaultMsgBox && s->GetCloseBtnVisible();
    captions[bSendBugReport] = s->GetSendBtnCaption();
    captions[bSaveBugReport] = s->GetSaveBtnCaption();
    captions[bPrintBugReport] = s->GetPrintBtnCaption();
    captions[bShowBugReport] = defaultMsgBox ? s->GetDetailsBtnCaption() : s->GetShowBtnCaption();
    captions[bContinueApplication] = defaultMsgBox ? s->GetOkBtnCaption() : s->GetContinueBtnCaption();
    captions[bRestartApplication] = s->GetRestartBtnCaption();
    captions[bCloseApplication] = s->GetCloseBtnCaption();
    FBtnHeight = defaultMsgBox ? 23 : (FClassic ? 26 : 22);
    int width[7];
    for (int i = 0; i < 7; ++i)
        width[i] = visible[i] ? TextWidth(FTmpDC, captions[i]) + 39 : 0;
    if (defaultMsgBox) {
        for (int i : {bShowBugReport, bContinueApplication})
            if (visible[i] && width[i] < 75)
                width[i] = 79;
    }
    const int rightWidth = std::max({width[4], width[5], width[6]});
    FTmpWidth = *std::max_element(width, width + 7) - 4;
    if (FTmpWidth < 1)
        FTmpWidth = 1;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = FTmpWidth;
    bi.bmiHeader.biHeight = -FBtnHeight;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    FTmpBmp = CreateDIBSection(FTmpDC, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    FTmpBits = static_cast<DWORD*>(bits);
    if (FTmpBmp)
        FOldBmp = SelectObject(FTmpDC, FTmpBmp);

    // Rows.
    const int right = visible[4] + visible[5] + visible[6];
    const bool stacked = right > 1 && (visible[0] || visible[1] || visible[2] || visible[3]);
    int rows = right;
    if (right == 1 || (right == 3 && !stacked))
        rows = 2;
    if (rows == 0)
        rows = 1;  // no continue, restart or close: the other buttons keep one row

    // Needed width and text margin.
    int needed, margin;
    if (defaultMsgBox) {
        needed = width[bContinueApplication] + 26 + (visible[bShowBugReport] ? 2 + width[bShowBugReport] : 0);
        margin = 20;
    } else if (stacked) {
        needed = width[0] + width[1] + width[2] + width[3] + 6 + rightWidth + 2;
        margin = rightWidth + 34;
    } else {
        needed = 8;
        for (int w : width)
            needed += w;
        margin = 20;
    }
    std::basic_string<DWORD> big;
    const bool picture = LoadPicture(CBigPicture, 32, big);
    if (picture) {
        margin += 40;
        FIcoWnd = CreateWindowExW(0, L"Button", L"", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW, 9, 10, 32, 32,
                                  FMainWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (FIcoWnd)
            SetWindowLongPtrW(FIcoWnd, GWLP_USERDATA, CBigPicture);
    }

    // Text size and client width.
    RECT textRect{0, 0, std::max(needed, 664) - margin, 0};
    DrawTextW(FTmpDC, text.c_str(), static_cast<int>(text.size()), &textRect, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    const int textWidth = textRect.right - textRect.left, textHeight = textRect.bottom - textRect.top;
    int clientWidth = std::max(textWidth + margin, needed);
    const int captionHeight = GetSystemMetrics(SM_CYCAPTION);
    const int screenLimit = GetSystemMetrics(SM_CXSCREEN) - 5 * captionHeight;
    if (showReport && clientWidth < std::min(664, screenLimit))
        clientWidth = std::min(664, screenLimit);

    // Button rows start below the text.
    int top = (picture && textHeight < 26) ? 31 : textHeight + 5;
    if (stacked && rows == 3)
        top = std::max(7, top - (FBtnHeight + 4));

    // Buttons.
    const int focusIndex = s->GetFocusedButton();
    const DWORD drawStyle = defaultMsgBox ? BS_PUSHBUTTON : BS_OWNERDRAW;
    auto place = [&](int index, int x, int row, int w) {
        if (!visible[index])
            return;
        DWORD st = drawStyle;
        if (index == focusIndex)
            st |= BS_DEFPUSHBUTTON;
        HWND b = CreateButton(FMainWnd, index, captions[index], st, FFont1);
        if (b)
            MoveWindow(b, x, top + row * (FBtnHeight + 4), w - 4, FBtnHeight, FALSE);
        FButtons[index] = b;
    };
    int clientHeight;
    if (!defaultMsgBox) {
        int x = 6;
        for (int i = 0; i < 4; ++i) {
            place(i, x, rows - 1, width[i]);
            x += width[i];
        }
        x = clientWidth - (stacked ? rightWidth : width[4] + width[5] + width[6]) - 2;
        if (stacked) {
            place(bContinueApplication, x, 0, rightWidth);
            place(bRestartApplication, x, visible[4] ? 1 : 0, rightWidth);
            place(bCloseApplication, x, rows - 1, rightWidth);
        } else {
            for (int i = 4; i < 7; ++i) {
                place(i, x, rows - 1, width[i]);
                x += width[i];
            }
        }
        clientHeight = top + rows * (FBtnHeight + 4) + 2;
    } else {
        const int ok = width[bContinueApplication], det = width[bShowBugReport];
        const int x = visible[bShowBugReport] ? (clientWidth - ok - det + 2) / 2 : (clientWidth - ok + 4) / 2;
        place(bContinueApplication, x, 1, ok);
        place(bShowBugReport, x + ok - 4 + 2, 1, det);
        clientHeight = top + 2 * (FBtnHeight + 4) + 7;
    }
    if (HWND cont = FButtons[bContinueApplication]) {
        if (!exc->CanContinue() && (FButtons[bRestartApplication] || FButtons[bCloseApplication]))
            EnableWindow(cont, FALSE);  // painted with the can't-continue picture
    }

    // The text control.
    const int textTop = (picture && textHeight < 26) ? 12 + (26 - textHeight) / 2 : 12;
    HWND label = CreateWindowExW(0, L"Static", text.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, picture ? 51 : 11,
                                 textTop, textWidth, textHeight, FMainWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (label)
        SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), FALSE);

    // The report area belongs to the details tabs, which are not built yet; the box keeps its short form.

    // Size and centre.
    RECT frame{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    SetWindowPos(FMainWnd, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w,
                 h, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT wr;
    GetWindowRect(FMainWnd, &wr);
    FMinWidth = wr.right - wr.left;
    FMinHeight = wr.bottom - wr.top;
    FSizingDone = true;

    // Countdown.
    if (!defaultMsgBox) {
        if (CheckAutoBtn(s->GetAutoClose()) && FButtons[bCloseApplication])
            FTimerBtn = FButtons[bCloseApplication];
        else if (CheckAutoBtn(s->GetAutoRestart()) && FButtons[bRestartApplication])
            FTimerBtn = FButtons[bRestartApplication];
        else if (s->GetAutoContinue() && FButtons[bContinueApplication] && exc->CanContinue())
            FTimerBtn = FButtons[bContinueApplication];
        if (FTimerBtn && FAutoDelay) {
            FTime = GetTickCount();
            if (!FTime)
                FTime = 1;
            FTimer = SetTimer(FMainWnd, CCountdownTimer, 10, nullptr);
        }
    }

    if (makeSound)
        MessageBeep(MB_ICONHAND);
    ShowWindow(FMainWnd, SW_SHOWNORMAL);
    BringWindowToTop(FMainWnd);
    SetForegroundWindow(FMainWnd);
    HWND focus = (focusIndex >= 0 && focusIndex < 7) ? FButtons[focusIndex] : nullptr;
    if (!focus || !IsWindowEnabled(focus)) {
        for (int i : {4, 6, 5, 3, 0, 1, 2})
            if (FButtons[i] && IsWindowEnabled(FButtons[i])) {
                focus = FButtons[i];
                break;
            }
    }
    if (focus) {
        FFocused = focus;
        SetFocus(focus);
    }
    // Focus changes stop the countdown only from here on.
    FShown = true;
}

TExceptionBox::~TExceptionBox() {
    if (FMainWnd && IsWindow(FMainWnd)) {
        FShuttingDown = true;
        if (FTimer)
            KillTimer(FMainWnd, FTimer);
        DestroyWindow(FMainWnd);
    }
    if (FDialogWndProc)
        VirtualFree(FDialogWndProc, 0, MEM_RELEASE);
    if (FTmpDC) {
        if (FOldBmp)
            SelectObject(FTmpDC, FOldBmp);
        if (FOldFont)
            SelectObject(FTmpDC, FOldFont);
        DeleteDC(FTmpDC);
    }
    if (FTmpBmp)
        DeleteObject(FTmpBmp);
    for (HFONT f : {FFont1, FFont2, FFont3})
        if (f)
            DeleteObject(f);
}

HWND TExceptionBox::Button(TZEButton button) const {
    return (button >= 0 && button < 7) ? FButtons[button] : nullptr;
}

void TExceptionBox::CloseMainWnd() {
    FShuttingDown = true;
    StopCountdown();
    if (FMainWnd && IsWindow(FMainWnd))
        DestroyWindow(FMainWnd);
}

void TExceptionBox::DoDetails() {
    if (FExc->Details(FMainWnd)) {
        FReshow = true;
        CloseMainWnd();
    }
}

int TExceptionBox::ButtonIndex(HWND control) const {
    if (!control)
        return -1;
    for (int i = 0; i < 7; ++i)
        if (FButtons[i] == control)
            return i;
    return -1;
}

void TExceptionBox::StopCountdown() {
    if (FTimer && FMainWnd)
        KillTimer(FMainWnd, FTimer);
    FTimer = 0;
    if (FTime) {
        FTime = 0;
        if (FTimerBtn)
            InvalidateRect(FTimerBtn, nullptr, FALSE);
    }
}

LRESULT __stdcall TExceptionBox::DialogWndStub(TExceptionBox* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        return self->DialogWndMethod(wnd, msg, wParam, lParam);
    } catch (...) {
        if (ExceptBoxHandleException)
            ExceptBoxHandleException();
        return 0;
    }
}

LRESULT TExceptionBox::DefProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return IsWindowUnicode(wnd) ? DefWindowProcW(wnd, msg, wParam, lParam) : DefWindowProcA(wnd, msg, wParam, lParam);
}

LRESULT TExceptionBox::DialogWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE)
        msg = WM_CLOSE;
    switch (msg) {
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_GETMINMAXINFO: {
            LRESULT r = DefProc(wnd, msg, wParam, lParam);
            if (FSizingDone) {
                auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
                info->ptMinTrackSize.x = FMinWidth;
                info->ptMinTrackSize.y = FMinHeight;
            }
            return r;
        }
        case WM_DRAWITEM:
            OnDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return TRUE;
        case WM_WINDOWPOSCHANGING: {
            LRESULT r = DefProc(wnd, msg, wParam, lParam);
            OnWindowPosChanging(reinterpret_cast<WINDOWPOS*>(lParam));
            return r;
        }
        case WM_NOTIFY:
            return 0;  // the details tabs are not built yet
        case WM_COMMAND: {
            LRESULT r = DefProc(wnd, msg, wParam, lParam);
            HWND control = reinterpret_cast<HWND>(lParam);
            if (!control && LOWORD(wParam) == IDOK)
                control = GetFocus();
            OnCommand(control);
            return r;
        }
        case WM_TIMER:
            if (wParam == CCountdownTimer)
                OnTimer();
            return 0;
        case WM_ZE_REFRESHTABS:
            return 0;
        case WM_ZE_DETAILS:
            DoDetails();
            return 0;
        case WM_ZE_CLOSEBOX:
            CloseMainWnd();
            return 0;
        case WM_NULL:
            if (wParam == 777 && lParam == 777)
                CloseMainWnd();
            return 0;
        default:
            return DefProc(wnd, msg, wParam, lParam);
    }
}

void TExceptionBox::OnClose() {
    IZESettings* s = FExc->Settings();
    switch (s->GetFocusedButton()) {
        case bContinueApplication:
            FExc->Press(FExc->CanContinue() ? bContinueApplication : bCloseApplication, FMainWnd);
            return;
        case bRestartApplication:
            FExc->Press(bRestartApplication, FMainWnd);
            return;
        case bCloseApplication:
            FExc->Press(bCloseApplication, FMainWnd);
            return;
        default:
            break;
    }
    if (FButtons[bContinueApplication] && FExc->CanContinue())
        FExc->Press(bContinueApplication, FMainWnd);
    else if (FButtons[bCloseApplication])
        FExc->Press(bCloseApplication, FMainWnd);
    else if (FButtons[bRestartApplication])
        FExc->Press(bRestartApplication, FMainWnd);
    else if (FDefaultMsgBox)
        FExc->Press(bCloseApplication, FMainWnd);
}

void TExceptionBox::OnCommand(HWND control) {
    const int index = ButtonIndex(control);
    if (index < 0)
        return;
    StopCountdown();
    if (!FDefaultMsgBox && !FClassic) {
        const DWORD now = GetTickCount();
        if (index == bShowBugReport) {
            FlashButton(control, true);
        } else if (now - FLastFocusTime > 200) {
            const bool wasFocused = control == FFocused;
            FlashButton(control, !wasFocused);
            Sleep(10);
            FlashButton(control, wasFocused);
        }
    }
    switch (index) {
        case bShowBugReport:
            DoDetails();
            break;
        case bContinueApplication:
            FExc->Press(FExc->CanContinue() ? bContinueApplication : bCloseApplication, FMainWnd);
            break;
        default:
            FExc->Press(static_cast<TZEButton>(index), FMainWnd);
            break;
    }
}

void TExceptionBox::OnTimer() {
    if (!FTime || !FTimerBtn || !FAutoDelay)
        return;
    RECT r;
    GetClientRect(FTimerBtn, &r);
    const int w = r.right - r.left;
    const int x = CountdownX(GetTickCount() - FTime, w, FAutoDelay, FClassic);
    if (x == FOldX)
        return;
    if (x > (FClassic ? w - 6 : w)) {
        // Timer first, so the automatic press happens once.
        HWND button = FTimerBtn;
        StopCountdown();
        PostMessageW(FMainWnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
        return;
    }
    FOldX = x;
    PaintButton(FTimerBtn);
}

void TExceptionBox::OnWindowPosChanging(WINDOWPOS* pos) {
    if (!FSizingDone || !pos || (pos->flags & (SWP_NOSIZE | SWP_SHOWWINDOW | SWP_HIDEWINDOW)))
        return;
    RECT wr;
    GetWindowRect(FMainWnd, &wr);
    const int oldW = wr.right - wr.left, oldH = wr.bottom - wr.top;
    if (pos->cy < FMinHeight || oldH < FMinHeight)
        return;
    const int dx = pos->cx - oldW, dy = pos->cy - oldH;
    if (!dx && !dy)
        return;
    for (int i : {bContinueApplication, bRestartApplication, bCloseApplication}) {
        if (!FButtons[i])
            continue;
        RECT br;
        GetWindowRect(FButtons[i], &br);
        MapWindowPoints(nullptr, FMainWnd, reinterpret_cast<POINT*>(&br), 2);
        SetWindowPos(FButtons[i], nullptr, br.left + dx, br.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    for (HWND grow : {FTabs, FEdit}) {
        if (!grow)
            continue;
        RECT gr;
        GetWindowRect(grow, &gr);
        SetWindowPos(grow, nullptr, 0, 0, gr.right - gr.left + dx, gr.bottom - gr.top + dy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void TExceptionBox::OnDrawItem(const DRAWITEMSTRUCT* item) {
    if (!item)
        return;
    if (item->hwndItem == FIcoWnd) {
        DrawGraphic(item->hDC);
        return;
    }
    if (ButtonIndex(item->hwndItem) < 0)
        return;
    const bool focused = (item->itemState & ODS_FOCUS) != 0;
    if (item->itemAction == ODA_FOCUS) {
        if (FShown && ((focused && FFocused != item->hwndItem) || (!focused && FFocused == item->hwndItem))) {
            StopCountdown();
            HWND old = FFocused;
            FFocused = focused ? item->hwndItem : (FFocused == item->hwndItem ? nullptr : FFocused);
            if (old != FFocused || !focused)
                FlashButton(item->hwndItem, focused);
            return;
        }
    }
    if (focused)
        FFocused = item->hwndItem;
    const bool looksFocused = item->hwndItem == FFocused && !FClassic;
    const COLORREF back = looksFocused ? GetSysColor(COLOR_3DDKSHADOW) : GetSysColor(COLOR_BTNFACE);
    const COLORREF text = looksFocused ? RGB(255, 255, 255) : RGB(0, 0, 0);
    DrawButton(item->hwndItem, item->hDC, item->hwndItem == FFocused, (item->itemState & ODS_SELECTED) != 0, text,
               back);
}

void TExceptionBox::PaintButton(HWND button) {
    HDC dc = GetDC(button);
    if (!dc)
        return;
    const bool looksFocused = button == FFocused && !FClassic;
    DrawButton(button, dc, button == FFocused, false, looksFocused ? RGB(255, 255, 255) : RGB(0, 0, 0),
               looksFocused ? GetSysColor(COLOR_3DDKSHADOW) : GetSysColor(COLOR_BTNFACE));
    ReleaseDC(button, dc);
}

void TExceptionBox::FlashButton(HWND button, bool toFocused) {
    HDC dc = GetDC(button);
    if (!dc)
        return;
    const COLORREF faceBack = GetSysColor(COLOR_BTNFACE), focusBack = GetSysColor(COLOR_3DDKSHADOW);
    const COLORREF fromBack = toFocused ? faceBack : focusBack, toBack = toFocused ? focusBack : faceBack;
    const COLORREF fromText = toFocused ? RGB(0, 0, 0) : RGB(255, 255, 255),
                   toText = toFocused ? RGB(255, 255, 255) : 0;
    for (int step = 1; step <= 8; ++step) {
        if (FClassic) {
            DrawButton(button, dc, toFocused, false, RGB(0, 0, 0), faceBack);
            break;
        }
        DrawButton(button, dc, toFocused, false, BlendColor(fromText, toText, step, 8),
                   BlendColor(fromBack, toBack, step, 8));
        if (step < 8)
            Sleep(10);
    }
    ReleaseDC(button, dc);
    FLastFocusTime = GetTickCount();
}

bool TExceptionBox::LoadPicture(int index, int size, std::basic_string<DWORD>& pixels) const {
    HMODULE module = FExc->Module();
    HRSRC res = FindResourceW(module, CPictureNames[index], reinterpret_cast<LPCWSTR>(RT_BITMAP));
    if (!res || SizeofResource(module, res) != static_cast<DWORD>(40 + 4 * size * size))
        return false;
    HGLOBAL global = LoadResource(module, res);
    const auto* data = static_cast<const BYTE*>(global ? LockResource(global) : nullptr);
    if (!data)
        return false;
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(data);
    if (header->biWidth != size || (header->biHeight != size && header->biHeight != -size))
        return false;
    const auto* src = reinterpret_cast<const DWORD*>(data + 40);
    pixels.assign(static_cast<size_t>(size) * size, 0);
    for (int y = 0; y < size; ++y) {
        const int srcRow = header->biHeight > 0 ? size - 1 - y : y;  // bottom-up rows
        for (int x = 0; x < size; ++x)
            pixels[y * size + x] = src[srcRow * size + x];
    }
    return true;
}

// Blends a picture onto the pixels already in the off-screen bitmap: a = alpha + 1.
void TExceptionBox::BlendPicture(int index, int x0, int y0, int size) {
    std::basic_string<DWORD> pic;
    if (!FTmpBits || !LoadPicture(index, size, pic))
        return;
    GdiFlush();
    for (int y = 0; y < size; ++y) {
        const int ty = y0 + y;
        if (ty < 0 || ty >= FBtnHeight)
            continue;
        for (int x = 0; x < size; ++x) {
            const int tx = x0 + x;
            if (tx < 0 || tx >= FTmpWidth)
                continue;
            DWORD& dst = FTmpBits[ty * FTmpWidth + tx];
            const DWORD p = pic[y * size + x];
            const DWORD a = (p >> 24) + 1;
            DWORD out = 0;
            for (int sh = 0; sh < 24; sh += 8) {
                const DWORD c = (((dst >> sh) & 0xFF) * (256 - a) + ((p >> sh) & 0xFF) * a) / 256;
                out |= c << sh;
            }
            dst = out;
        }
    }
}

void TExceptionBox::DrawButton(HWND button, HDC dc, bool focused, bool selected, COLORREF text, COLORREF back) {
    if (!FTmpDC || !FTmpBmp)
        return;
    RECT client;
    GetClientRect(button, &client);
    const int w = std::min<int>(client.right, FTmpWidth), h = std::min<int>(client.bottom, FBtnHeight);
    const bool enabled = IsWindowEnabled(button) != FALSE;
    const int index = ButtonIndex(button);
    const int inset = FClassic ? 2 : 0;
    const bool deep = BitsPerPixelAbove14();
    COLORREF bg = back;
    if (deep)
        bg = ShadeColor(back, selected ? 0x303030 : 0x101010, !enabled);
    RECT all{0, 0, w, h};
    HBRUSH brush = CreateSolidBrush(bg);
    FillRect(FTmpDC, &all, brush);
    DeleteObject(brush);
    if (FClassic) {
        RECT frame{inset, inset, w - inset, h - inset};
        DrawFrameControl(FTmpDC, &frame, DFC_BUTTON, DFCS_BUTTONPUSH | (selected ? DFCS_PUSHED : 0));
    }
    // Countdown line with its blended sides.
    if (button == FTimerBtn && FTime && FOldX >= 0) {
        const COLORREF line = FClassic ? GetSysColor(COLOR_3DDKSHADOW) : GetSysColor(COLOR_BTNFACE);
        auto vline = [&](int x, COLORREF c) {
            if (x < 0 || x >= w)
                return;
            HPEN pen = CreatePen(PS_SOLID, 1, c);
            HGDIOBJ old = SelectObject(FTmpDC, pen);
            MoveToEx(FTmpDC, x, 2 * inset, nullptr);
            LineTo(FTmpDC, x, h - 2 * inset);
            SelectObject(FTmpDC, old);
            DeleteObject(pen);
        };
        vline(FOldX, line);
        if (deep)
            for (int d = 1; d <= 3; ++d) {
                const COLORREF c = BlendColor(line, bg, d, 4);
                vline(FOldX - d, c);
                vline(FOldX + d, c);
            }
    }
    if (FClassic && focused) {
        RECT fr{3, 3, w - 3, h - 3};
        DrawFocusRect(FTmpDC, &fr);
    }
    int picture = index;
    if (index == bContinueApplication && !enabled)
        picture = CCantContinuePicture;
    if (picture >= 0)
        BlendPicture(picture, inset + 3, inset + 3, 16);
    wchar_t caption[101] = {};
    const int len = GetWindowTextW(button, caption, 101);
    SelectObject(FTmpDC, FFont1);
    const int tx = (w - TextWidth(FTmpDC, std::wstring(caption, len)) - 35) / 2 + 27, ty = inset + 4;
    if (!enabled) {
        SetTextColor(FTmpDC, RGB(255, 255, 255));
        TextOutW(FTmpDC, tx + 1, ty + 1, caption, len);
        SetTextColor(FTmpDC, GetSysColor(COLOR_3DDKSHADOW));
    } else {
        SetTextColor(FTmpDC, text);
    }
    TextOutW(FTmpDC, tx, ty, caption, len);
    BitBlt(dc, 0, 0, w, h, FTmpDC, 0, 0, SRCCOPY);
}

void TExceptionBox::DrawGraphic(HDC dc) {
    std::basic_string<DWORD> pic;
    if (!LoadPicture(CBigPicture, 32, pic))
        return;
    const DWORD face = ToPixel(GetSysColor(COLOR_BTNFACE));
    for (DWORD& p : pic) {
        const DWORD a = (p >> 24) + 1;
        DWORD out = 0;
        for (int sh = 0; sh < 24; sh += 8)
            out |= ((((face >> sh) & 0xFF) * (256 - a) + ((p >> sh) & 0xFF) * a) / 256) << sh;
        p = out;
    }
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    SetDIBitsToDevice(dc, 0, 0, 32, 32, 0, 0, 0, 32, pic.data(), &bi, DIB_RGB_COLORS);
}

void (*ExceptBoxHandleException)() = nullptr;

// ---- the modal loop --------------------------------------------------------------------------------

void ShowExceptBox(IExceptBoxSubject* exc, TZEShowSetting showSetting, bool makeSound) {
    bool reshow = false;
    {
        TExceptionBox box(exc, showSetting != ssFullBox, showSetting == ssDetailBox, makeSound);
        HWND wnd = box.Window();
        MSG msg;
        while (wnd && IsWindow(wnd) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_KEYDOWN) {
                const bool ctrl = GetKeyState(VK_CONTROL) < 0;
                if (msg.wParam == VK_ESCAPE) {
                    msg.hwnd = wnd;
                    msg.message = WM_CLOSE;
                    msg.wParam = 0;
                    msg.lParam = 0;
                } else if (msg.wParam == VK_F1) {
                    exc->Help(wnd);
                } else if (msg.wParam == 'C' && ctrl) {
                    msg.wParam = 0;
                    const bool shown = showSetting == ssFullBox && exc->Settings()->GetAutoShowBugReport();
                    FillClipboard(shown ? exc->BugReport() : exc->ExceptMessage());
                }
            }
            if (msg.hwnd != box.EditWindow() || !msg.hwnd) {
                if (msg.message == WM_CLOSE && msg.hwnd == wnd) {
                    DispatchMessageW(&msg);
                    continue;
                }
                if (IsDialogMessageW(wnd, &msg))
                    continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        reshow = (showSetting == ssFullBox || showSetting == ssDetailBox) && box.Reshow();
    }
    if (reshow) {
        IZESettings* s = exc->Settings();
        s->SetAutoShowBugReport(true);
        s->SetAutoContinue(false);
        s->SetAutoRestart(0);
        s->SetAutoClose(0);
        ShowExceptBox(exc, ssFullBox, false);
    }
}

HWND GetExceptBoxHandle() {
    struct TFind {
        HWND found = nullptr;
        static BOOL CALLBACK Next(HWND wnd, LPARAM param) {
            auto* self = reinterpret_cast<TFind*>(param);
            DWORD pid = 0;
            GetWindowThreadProcessId(wnd, &pid);
            if (pid != GetCurrentProcessId())
                return TRUE;
            wchar_t name[64] = {};
            GetClassNameW(wnd, name, 64);
            if (lstrcmpW(name, CExceptBoxClass) != 0)
                return TRUE;
            self->found = wnd;
            return FALSE;
        }
    } find;
    EnumWindows(&TFind::Next, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

void ReportNotAvailable(HWND owner, const std::wstring& action) {
    const std::wstring text = L"\"" + action + L"\" is not available yet.";
    MessageBoxW(owner, text.c_str(), L"zunExcept", MB_OK | MB_ICONINFORMATION | (owner ? 0 : MB_TOPMOST));
}
