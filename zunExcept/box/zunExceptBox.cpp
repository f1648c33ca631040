/*
 * Builds and runs the exception box: a top-level window laid out in one pass from the exception's
 * settings, with owner-drawn or classic buttons, an optional picture and an optional report area.
 * The constructor's steps (ReadSettings, CreateMainWindow, CreateFonts, Layout, StartCountdown,
 * Present) hand their results on through a TLayout. Messages reach DialogWndMethod through a thunk
 * around DialogWndStub, which passes them to OnClose, OnCommand, OnTimer, OnDrawItem and
 * OnWindowPosChanging. Every button press ends in FExc->Press, and the countdown presses its
 * button by posting a WM_COMMAND. On Win9x the ANSI forms of the calls are used, and NoteAnsiPath
 * records each such path.
 */
#include "zunExcept/box/zunExceptBox.h"

#include <commctrl.h>

#include <algorithm>

#include "zunExcept/box/zunExceptBoxDraw.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptFreeze.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

using namespace BoxDraw;

namespace {

// The window class and the box's window styles.
constexpr UINT CBoxClassStyle = CS_CLASSDC | CS_PARENTDC;
// The value is the colour index plus one, as the class-brush convention of RegisterClass requires,
// so that index 0 is not taken as no brush.
constexpr int CBoxBackground = COLOR_BTNFACE + 1;  // class brush given as a system colour index
constexpr DWORD CBoxStyle = WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
// Added in CreateMainWindow only when the report is shown. Otherwise the system menu loses its
// size, minimize, maximize and restore commands.
constexpr DWORD CSizeableStyle = WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;  // the form with the report
constexpr DWORD CBoxExStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
// Pins the styles to fixed values, so a change in the headers' constants fails at compile time.
static_assert(CBoxClassStyle == 0xC0 && CBoxStyle == 0x06C80000 && CSizeableStyle == 0x00070000);

// Sizes.
constexpr int CMsgBoxBtnHeight = 23, CClassicBtnHeight = 26, COwnerDrawBtnHeight = 22;
// Example: a caption 40 pixels wide gives a 79-pixel slot. PlaceButton subtracts CButtonGap, so
// the button itself is 75 wide.
constexpr int CCaptionPad = 39;  // a button's slot: its caption's width and this
// In message-box mode, an OK or details slot narrower than 75 is widened to 79.
constexpr int CNarrowMsgBoxBtn = 75, CMsgBoxBtnWidth = 79;
constexpr int CButtonGap = 4;      // between the buttons of a row and between rows
constexpr int CReportWidth = 664;  // the least client width with the report, and the text's least wrap width
constexpr int CTextLeft = 11, CTextTop = 12;
constexpr int CPictureIndent = 40;  // the text's move to the right beside the big picture
constexpr int CPictureBand = 26;    // a text lower than this is centred on it beside the picture
// Controls get ids from CButtonIdBase + index, but ButtonIndex matches handles and never reads the
// id.
constexpr int CButtonIdBase = 100;
// OnTimer recomputes the countdown position on each tick and repaints only when that position
// changes.
constexpr UINT CCountdownPeriod = 10;  // ms
// Present posts this when NoteFrozenBox refuses the box. DialogWndMethod requires both parameters
// to match, so an ordinary WM_NULL does nothing.
constexpr WPARAM CCloseBoxCode = 777;  // WM_NULL with this as both parameters closes the box

struct TFontDef {
    int height;
    const wchar_t* face;
};
// A negative height asks CreateFont for that character height in logical units. Tahoma is tried
// first, and CreateFonts falls back to MS Sans Serif when it cannot be created.
constexpr TFontDef CTextFont{-11, L"Tahoma"}, CTextFallbackFont{-12, L"MS Sans Serif"};
constexpr TFontDef CFixedFont{-11, L"Courier New"}, CSmallFont{-8, L"Small Fonts"};

// The 9x line takes the ANSI forms of the window, font and text calls, in the system code page.
HFONT MakeFont(const TFontDef& font) {
    // On Win9x the face name is converted to the system code page before CreateFontA.
    if (IsWin9x()) {
        NoteAnsiPath(apBoxFont);
        return CreateFontA(font.height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                           WideToAnsi(font.face).c_str());
    }
    return CreateFontW(font.height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, font.face);
}

// Where each button's visibility and caption come from, by TZEButton.
struct TButtonSettings {
    // Entries are pointers to IZESettings members. The table is indexed by button index, so its
    // rows follow the TZEButton order used by PlaceButtons' ranges.
    bool (IZESettings::*visible)();
    std::wstring (IZESettings::*caption)();
    std::wstring (IZESettings::*msgBoxCaption)();  // the caption in message-box mode
};
// In message-box mode, details and continue read their captions from the details and OK settings;
// the other buttons use their normal captions.
const TButtonSettings CButtonSettings[] = {
    {&IZESettings::GetSendBtnVisible, &IZESettings::GetSendBtnCaption, &IZESettings::GetSendBtnCaption},
    {&IZESettings::GetSaveBtnVisible, &IZESettings::GetSaveBtnCaption, &IZESettings::GetSaveBtnCaption},
    {&IZESettings::GetPrintBtnVisible, &IZESettings::GetPrintBtnCaption, &IZESettings::GetPrintBtnCaption},
    {&IZESettings::GetShowBtnVisible, &IZESettings::GetShowBtnCaption, &IZESettings::GetDetailsBtnCaption},
    {&IZESettings::GetContinueBtnVisible, &IZESettings::GetContinueBtnCaption, &IZESettings::GetOkBtnCaption},
    {&IZESettings::GetRestartBtnVisible, &IZESettings::GetRestartBtnCaption, &IZESettings::GetRestartBtnCaption},
    {&IZESettings::GetCloseBtnVisible, &IZESettings::GetCloseBtnCaption, &IZESettings::GetCloseBtnCaption},
};

// The button the first automatic action that applies presses: close, restart, then continue when the
// exception can continue; -1 for none. `there(button)` says whether the button is there to press.
template <typename There>
int AutomaticButton(IExceptBoxSubject* exc, There there) {
    // Close and restart use CheckAutoBtn on their settings, while continue reads AutoContinue as a
    // plain flag and also needs CanContinue. ReadSettings calls this with the settings'
    // visibility, and StartCountdown calls it with the buttons actually created.
    IZESettings* s = exc->Settings();
    if (CheckAutoBtn(s->GetAutoClose()) && there(bCloseApplication))
        return bCloseApplication;
    if (CheckAutoBtn(s->GetAutoRestart()) && there(bRestartApplication))
        return bRestartApplication;
    if (s->GetAutoContinue() && there(bContinueApplication) && exc->CanContinue())
        return bContinueApplication;
    return -1;
}

// A visible child control of the box.
struct TChild {
    // Callers use designated initializers, so these defaults hold wherever a caller leaves a field
    // out.
    const wchar_t* className = L"Button";
    const wchar_t* text = L"";
    DWORD style = 0;  // besides WS_CHILD | WS_VISIBLE
    int x = 0, y = 0, width = 10, height = 10;
    int id = 0;
    int userData = -1;     // set when not negative
    HFONT font = nullptr;  // set when given
};

HWND CreateChild(HWND parent, const TChild& c) {
    // Every child gets WS_CHILD | WS_VISIBLE, whatever c.style holds.
    const DWORD style = WS_CHILD | WS_VISIBLE | c.style;
    // For a child window, the control id travels in the hMenu parameter.
    const auto menu = reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id));
    HWND child = nullptr;
    if (IsWin9x()) {
        NoteAnsiPath(apBoxWindow);
        // Edit controls get an extra note of their own on top of the window note.
        if (lstrcmpiW(c.className, L"Edit") == 0)
            NoteAnsiPath(apBoxEdit);
        child = CreateWindowExA(0, WideToAnsi(c.className).c_str(), WideToAnsi(c.text).c_str(), style, c.x, c.y,
                                c.width, c.height, parent, menu, GetModuleHandleA(nullptr), nullptr);
        // User data holds the button index for buttons and CBigPicture for the picture; -1 leaves
        // it unset.
        if (child && c.userData >= 0)
            SetWindowLongPtrA(child, GWLP_USERDATA, c.userData);
    } else {
        child = CreateWindowExW(0, c.className, c.text, style, c.x, c.y, c.width, c.height, parent, menu,
                                GetModuleHandleW(nullptr), nullptr);
        if (child && c.userData >= 0)
            SetWindowLongPtrW(child, GWLP_USERDATA, c.userData);
    }
    // FALSE asks for no redraw, since the box is not shown yet during layout.
    if (child && c.font)
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(c.font), FALSE);
    return child;
}

std::wstring ExeBaseName() {
    // Drops the folder, accepting either slash, then passes the file name through KillExt.
    std::wstring name = ModuleName(nullptr);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    return KillExt(name);
}

// The box text: the message broken after its sentences, inside the settings' text unless a plain message box
// shows an ordinary exception.
std::wstring BoxText(IExceptBoxSubject* exc, bool defaultMsgBox) {
    IZESettings* s = exc->Settings();
    // A frozen box always uses the frozen template, even in message-box mode.
    const bool frozen = exc->ExceptType() == etFrozen;
    // Sentences are broken before ExpandVars runs, so the message placed into the template already
    // carries the line breaks.
    const std::wstring message = TExceptionBox::BreakSentences(exc->ExceptMessage());
    if (defaultMsgBox && !frozen)
        return message;
    std::wstring text = frozen ? s->GetFrozenMsg() : s->GetExceptMsg();
    ExpandVars(exc->Module(), text, exc->ExceptClass(), L"", L"", message);
    return text;
}

// The class's fields in either character set.
template <typename TWndClass>
TWndClass BoxClass(WNDPROC proc, HINSTANCE instance, HCURSOR cursor) {
    // Value-initialisation zeroes every field not set below, such as cbClsExtra and lpszMenuName.
    TWndClass wc{};
    wc.style = CBoxClassStyle;
    // The class itself uses DefWindowProc. CreateMainWindow later points each box window at the
    // thunk, so messages sent during creation get default handling.
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = cursor;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(CBoxBackground));
    return wc;
}

// Fails harmlessly when the class is registered already.
void RegisterBoxClass() {
    // The ANSI class is registered under the ANSI name, which GetExceptBoxHandle also compares
    // against on Win9x.
    if (IsWin9x()) {
        NoteAnsiPath(apBoxClass);
        auto wc = BoxClass<WNDCLASSA>(&DefWindowProcA, GetModuleHandleA(nullptr),
                                      LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW)));
        wc.lpszClassName = CExceptBoxClassA;
        RegisterClassA(&wc);
        return;
    }
    auto wc = BoxClass<WNDCLASSW>(&DefWindowProcW, GetModuleHandleW(nullptr),
                                  LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
    wc.lpszClassName = CExceptBoxClass;
    RegisterClassW(&wc);
}

}  // namespace

// What the construction steps work out and hand on.
struct TExceptionBox::TLayout {
    bool showReport = false;  // the sizeable form for the report (AutoShowBugReport outside message-box mode)
    std::wstring text, caption;
    int focusIndex = -1;  // FocusedButton after the box's adjustments
    DWORD style = 0;
    bool visible[CButtonCount] = {};
    std::wstring captions[CButtonCount];
    int width[CButtonCount] = {};  // a button's slot; 0 when hidden
    int rightWidth = 0;            // the widest of continue, restart and close: their column's slot
    bool stacked = false;          // continue, restart and close in a column on the right
    // 1 to 3. Buttons other than continue, restart and close always go in row rows - 1.
    int rows = 1;
    int needed = 0;  // the width the buttons need
    int margin = 0;  // the client width beside the text
    bool picture = false;
    int textWidth = 0, textHeight = 0;
    int clientWidth = 0, clientHeight = 0;
    // The y of row 0. Row r is placed at top + r * (FBtnHeight + CButtonGap).
    int top = 0;  // the first button row
};

// Walks backwards so each insertion only moves characters already visited. Because i runs from
// size - 10 down to 20, a period among the first 19 characters or within the last 10 is never
// broken. Example: a 40-character text with ". " at 0-based 24 and 25 gives i = 25, so text[25]
// becomes '\r' and '\n' is inserted at 26.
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

// Rounds e * width / (d * 1000) to the nearest pixel in 64-bit arithmetic, so a large elapsed time
// times the width cannot overflow. Example: delay 5, width 100, 2500 ms elapsed: (250000 + 2500) /
// 5000 = 50. Classic mode maps onto width - 11 and adds 5: (222500 + 2500) / 5000 + 5 = 50. A zero
// delay always gives 0.
int TExceptionBox::CountdownX(DWORD elapsed, int width, uint32_t delay, bool classic) {
    if (!delay)
        return 0;
    const int64_t e = elapsed, d = delay;
    if (classic)
        return static_cast<int>((e * (width - 11) + d * 500) / (d * 1000) + 5);
    return static_cast<int>((e * width + d * 500) / (d * 1000));
}

// The image list is made first, whatever happens next. If the main window cannot be created,
// construction stops there with no fonts, buttons or timer, and the destructor must cope with
// that.
TExceptionBox::TExceptionBox(IExceptBoxSubject* exc, bool defaultMsgBox, bool detailsBtn, bool makeSound)
    : FDefaultMsgBox(defaultMsgBox), FExc(exc) {
    FImageList.Reset(ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1));
    TLayout layout;
    ReadSettings(layout, detailsBtn);
    if (!CreateMainWindow(layout))
        return;
    CreateFonts();
    Layout(layout);
    StartCountdown();
    Present(makeSound, layout.focusIndex);
}

// Adjusts this exception's settings (they are the record's own), then reads what the box shows.
void TExceptionBox::ReadSettings(TLayout& layout, bool detailsBtn) {
    IZESettings* s = FExc->Settings();
    // The settings are changed before anything is read: a box that shows the report at once hides
    // its details button.
    if (!FDefaultMsgBox && s->GetAutoShowBugReport())
        s->SetShowBtnVisible(false);
    const int automatic = AutomaticButton(FExc, [s](int button) { return (s->*CButtonSettings[button].visible)(); });
    // The automatic button becomes the focused button, which makes it the default push button, the
    // first focus in Present and the choice of OnClose.
    if (automatic >= 0)
        s->SetFocusedButton(static_cast<TZEButton>(automatic));
    FClassic = s->GetNoOwnerDrawButtons();
    FAutoDelay = s->GetAutoDelay();
    layout.showReport = !FDefaultMsgBox && s->GetAutoShowBugReport();
    layout.focusIndex = s->GetFocusedButton();
    layout.text = BoxText(FExc, FDefaultMsgBox);
    // In message-box mode the title is the program's base name instead of the title-bar setting.
    layout.caption = FDefaultMsgBox ? ExeBaseName() : s->GetTitleBar();
    for (int i = 0; i < CButtonCount; ++i) {
        const TButtonSettings& button = CButtonSettings[i];
        // Message-box mode shows only OK (the continue button) and, when detailsBtn is set,
        // details.
        if (FDefaultMsgBox)
            layout.visible[i] = i == bContinueApplication || (i == bShowBugReport && detailsBtn);
        else
            layout.visible[i] = (s->*button.visible)();
        layout.captions[i] = (s->*(FDefaultMsgBox ? button.msgBoxCaption : button.caption))();
    }
}

bool TExceptionBox::CreateMainWindow(TLayout& layout) {
    RegisterBoxClass();
    layout.style = CBoxStyle | (layout.showReport ? CSizeableStyle : 0);
    const bool ansi = IsWin9x();
    if (ansi) {
        NoteAnsiPath(apBoxWindow);
        FMainWnd.Reset(CreateWindowExA(CBoxExStyle, CExceptBoxClassA, WideToAnsi(layout.caption).c_str(), layout.style,
                                       0, 0, 100, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr));
    } else {
        FMainWnd.Reset(CreateWindowExW(CBoxExStyle, CExceptBoxClass, layout.caption.c_str(), layout.style, 0, 0, 100,
                                       100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    }
    if (!FMainWnd)
        return false;
    // DialogWndStub takes the object first and then the window procedure's arguments; the thunk
    // supplies the object. If the thunk cannot be made, the window keeps DefWindowProc and none of
    // the handlers run.
    FDialogWndProc.Reset(MethodToProcedure(this, reinterpret_cast<void*>(&DialogWndStub), 4));
    if (FDialogWndProc) {
        const auto proc = reinterpret_cast<LONG_PTR>(FDialogWndProc.Get());
        // Uses the A or W setter to match how the window was created, keeping the window's Unicode
        // state.
        ansi ? SetWindowLongPtrA(FMainWnd.Get(), GWLP_WNDPROC, proc)
             : SetWindowLongPtrW(FMainWnd.Get(), GWLP_WNDPROC, proc);
    }
    // A fixed-size box drops the sizing entries from its system menu.
    if (!layout.showReport) {
        HMENU menu = GetSystemMenu(FMainWnd.Get(), FALSE);
        for (UINT cmd : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE})
            DeleteMenu(menu, cmd, MF_BYCOMMAND);
    }
    return true;
}

// The fonts and the off-screen DC that measures text and paints the buttons.
void TExceptionBox::CreateFonts() {
    FFont1.Reset(MakeFont(CTextFont));
    if (!FFont1)
        FFont1.Reset(MakeFont(CTextFallbackFont));
    FFont2.Reset(MakeFont(CFixedFont));
    FFont3.Reset(MakeFont(CSmallFont));
    FTmpDC.Reset(CreateCompatibleDC(nullptr));
    // Selects the label font into the off-screen DC, so TextWidth and DrawBoxText measure with the
    // font the controls use.
    FOldFont.emplace(FTmpDC.Get(), FFont1.Get());
    SetBkMode(FTmpDC.Get(), TRANSPARENT);
}

// Button placement and sizes, the picture, the text and the window's size.
void TExceptionBox::Layout(TLayout& layout) {
    // The order matters. Slot widths feed the rows, the picture widens the margin before the text
    // is wrapped, the text sets top and the client width for the buttons, and the buttons set the
    // client height the report area extends.
    MeasureButtons(layout);
    PlanRows(layout);
    CreatePicture(layout);
    MeasureText(layout);
    PlaceButtons(layout);
    CreateLabel(layout);
    if (layout.showReport)
        layout.clientHeight = CreateReportArea(layout.clientWidth, layout.clientHeight);
    SizeAndCentre(layout);
}

// Slot widths, the button height and the off-screen bitmap as large as the widest button.
void TExceptionBox::MeasureButtons(TLayout& layout) {
    int* width = layout.width;
    // Message-box buttons are 23 high, classic ones 26 and owner-drawn ones 22.
    FBtnHeight = FDefaultMsgBox ? CMsgBoxBtnHeight : (FClassic ? CClassicBtnHeight : COwnerDrawBtnHeight);
    for (int i = 0; i < CButtonCount; ++i)
        width[i] = layout.visible[i] ? TextWidth(FTmpDC.Get(), layout.captions[i]) + CCaptionPad : 0;
    if (FDefaultMsgBox) {
        for (int i : {bShowBugReport, bContinueApplication})
            if (layout.visible[i] && width[i] < CNarrowMsgBoxBtn)
                width[i] = CMsgBoxBtnWidth;
    }
    layout.rightWidth = std::max({width[bContinueApplication], width[bRestartApplication], width[bCloseApplication]});
    // The widest button's drawn width, that is, the widest slot minus the gap, but at least 1 so
    // the DIB never has zero width. Example: slots 79 and 120 give 116.
    FTmpWidth = std::max(1, *std::max_element(width, width + CButtonCount) - CButtonGap);
    const BITMAPINFO bi = DibInfo(FTmpWidth, FBtnHeight);
    void* bits = nullptr;
    FTmpBmp.Reset(CreateDIBSection(FTmpDC.Get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    // The bits live in the DIB section owned by FTmpBmp and are valid only as long as it exists.
    FTmpBits = static_cast<DWORD*>(bits);
    // The bitmap is selected only when it was created.
    if (FTmpBmp)
        FOldBmp.emplace(FTmpDC.Get(), FTmpBmp.Get());
}

// The rows, the width the buttons need and the text's margin.
void TExceptionBox::PlanRows(TLayout& layout) const {
    const bool* visible = layout.visible;
    const int* width = layout.width;
    // The bools add up to a count from 0 to 3.
    const int right = visible[bContinueApplication] + visible[bRestartApplication] + visible[bCloseApplication];
    layout.stacked = right > 1 && (visible[bSendBugReport] || visible[bSaveBugReport] || visible[bPrintBugReport] ||
                                   visible[bShowBugReport]);
    layout.rows = right;
    // Rows by count: 0 gives 1; 1 gives 2; 2 gives 2; 3 stacked gives 3; 3 in a row gives 2. In a
    // row, continue, restart and close share the last row with the report buttons.
    if (right == 1 || (right == 3 && !layout.stacked))
        layout.rows = 2;
    if (layout.rows == 0)
        layout.rows = 1;  // no continue, restart or close: the other buttons keep one row
    if (FDefaultMsgBox) {
        // OK slot plus 26, plus 2 and the details slot when details shows.
        layout.needed = width[bContinueApplication] + 26 + (visible[bShowBugReport] ? 2 + width[bShowBugReport] : 0);
        layout.margin = 20;
    } else if (layout.stacked) {
        // The report buttons start at x 6 and the column ends 2 from the right edge. The larger
        // margin narrows the text's wrap width so it leaves room beside the column.
        layout.needed = width[bSendBugReport] + width[bSaveBugReport] + width[bPrintBugReport] + width[bShowBugReport] +
                        6 + layout.rightWidth + 2;
        layout.margin = layout.rightWidth + 34;
    } else {
        // 8 covers the left offset of 6 and the right offset of 2 in PlaceButtons.
        layout.needed = 8;
        for (int w : layout.width)
            layout.needed += w;
        layout.margin = 20;
    }
}

// The big picture, when the module carries it, left of the text.
void TExceptionBox::CreatePicture(TLayout& layout) {
    std::basic_string<DWORD> big;
    // Only success matters here; the loaded pixels in big are dropped on return.
    layout.picture = LoadPicture(CBigPicture, CBigPictureSize, big);
    if (!layout.picture)
        return;
    layout.margin += CPictureIndent;
    // A disabled owner-draw button takes no clicks. OnDrawItem paints it with DrawGraphic.
    FIcoWnd = CreateChild(FMainWnd.Get(), {.style = WS_DISABLED | BS_OWNERDRAW,
                                           .x = 9,
                                           .y = 10,
                                           .width = CBigPictureSize,
                                           .height = CBigPictureSize,
                                           .userData = CBigPicture});
}

// The text's size, the client width and the first button row below the text.
void TExceptionBox::MeasureText(TLayout& layout) const {
    // Wrap width: the wider of needed and 664, minus the margin. Example: needed 400 and margin 20
    // give 644.
    RECT textRect{0, 0, std::max(layout.needed, CReportWidth) - layout.margin, 0};
    DrawBoxText(FTmpDC.Get(), layout.text, textRect, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    layout.textWidth = textRect.right - textRect.left;
    layout.textHeight = textRect.bottom - textRect.top;
    // The buttons can make the client wider than the text needs.
    layout.clientWidth = std::max(layout.textWidth + layout.margin, layout.needed);
    const int screenLimit = GetSystemMetrics(SM_CXSCREEN) - 5 * GetSystemMetrics(SM_CYCAPTION);
    // With the report, the client is at least 664 wide, but never wider than the screen minus five
    // caption heights.
    if (layout.showReport && layout.clientWidth < std::min(CReportWidth, screenLimit))
        layout.clientWidth = std::min(CReportWidth, screenLimit);
    // Text under 26 pixels high beside the picture is centred on the picture band, and the buttons
    // start at 31 below both.
    const bool besidePicture = layout.picture && layout.textHeight < CPictureBand;
    layout.top = besidePicture ? 31 : layout.textHeight + 5;
    // With three stacked rows, the column's first button moves up one row beside the text, but
    // never above 7.
    if (layout.stacked && layout.rows == 3)
        layout.top = std::max(7, layout.top - (FBtnHeight + CButtonGap));
}

void TExceptionBox::PlaceButton(const TLayout& layout, int index, int x, int row, int width) {
    // A hidden button gets no window, and its FButtons entry is left as it is.
    if (!layout.visible[index])
        return;
    DWORD style = WS_TABSTOP | (FDefaultMsgBox ? BS_PUSHBUTTON : BS_OWNERDRAW);
    // The focused button becomes the default push button, so Enter presses it.
    if (index == layout.focusIndex)
        style |= BS_DEFPUSHBUTTON;
    HWND button = CreateChild(FMainWnd.Get(), {.text = layout.captions[index].c_str(),
                                               .style = style,
                                               .id = CButtonIdBase + index,
                                               .userData = index,
                                               .font = FFont1.Get()});
    // Created at the default 10x10, then moved into its slot. The slot's width minus the gap is
    // the button's width.
    if (button)
        MoveWindow(button, x, layout.top + row * (FBtnHeight + CButtonGap), width - CButtonGap, FBtnHeight, FALSE);
    FButtons[index] = button;
}

// Normal mode: send, save, print and details from the left in the last row, continue, restart and close on the
// right, stacked or in a row. Message-box mode: OK and details centred in row 1.
void TExceptionBox::PlaceButtons(TLayout& layout) {
    const int* width = layout.width;
    const int rowHeight = FBtnHeight + CButtonGap;
    // Places buttons first..last left to right in the last row, each advancing x by its slot, so
    // hidden buttons take no room.
    auto inRow = [&](int first, int last, int x) {
        for (int i = first; i <= last; ++i) {
            PlaceButton(layout, i, x, layout.rows - 1, width[i]);
            x += width[i];
        }
    };
    if (!FDefaultMsgBox) {
        inRow(bSendBugReport, bShowBugReport, 6);
        const int rightSlots = width[bContinueApplication] + width[bRestartApplication] + width[bCloseApplication];
        // The right group ends 2 pixels from the client edge. Stacked, it is one column of
        // rightWidth; otherwise it is the sum of its slots.
        const int x = layout.clientWidth - (layout.stacked ? layout.rightWidth : rightSlots) - 2;
        if (layout.stacked) {
            PlaceButton(layout, bContinueApplication, x, 0, layout.rightWidth);
            // Restart takes row 1 only when continue sits above it. Close always takes the last
            // row. Example: continue and close stacked in 2 rows use rows 0 and 1.
            PlaceButton(layout, bRestartApplication, x, layout.visible[bContinueApplication] ? 1 : 0,
                        layout.rightWidth);
            PlaceButton(layout, bCloseApplication, x, layout.rows - 1, layout.rightWidth);
        } else {
            inRow(bContinueApplication, bCloseApplication, x);
        }
        layout.clientHeight = layout.top + layout.rows * rowHeight + 2;
    } else {
        const int ok = width[bContinueApplication], details = width[bShowBugReport];
        // Centres OK, or OK with details, in the client width. Example: width 300 with only OK
        // (79) gives x (300 - 79 + 4) / 2 = 112.
        const int x = layout.visible[bShowBugReport] ? (layout.clientWidth - ok - details + 2) / 2
                                                     : (layout.clientWidth - ok + 4) / 2;
        PlaceButton(layout, bContinueApplication, x, 1, ok);
        // Details starts right after OK's drawn width, plus 2.
        PlaceButton(layout, bShowBugReport, x + ok - CButtonGap + 2, 1, details);
        layout.clientHeight = layout.top + 2 * rowHeight + 7;
    }
    // Continue is disabled only when another way out exists. Otherwise it stays enabled, and
    // OnCommand and OnClose turn its press into close.
    if (HWND cont = FButtons[bContinueApplication]) {
        if (!FExc->CanContinue() && (FButtons[bRestartApplication] || FButtons[bCloseApplication]))
            EnableWindow(cont, FALSE);  // painted with the can't-continue picture
    }
}

void TExceptionBox::CreateLabel(const TLayout& layout) {
    // Uses the same rule as MeasureText, so the label sits where the buttons' top was planned.
    const bool besidePicture = layout.picture && layout.textHeight < CPictureBand;
    // The label's handle is not kept; it goes away with the main window.
    CreateChild(FMainWnd.Get(), {.className = L"Static",
                                 .text = layout.text.c_str(),
                                 .style = SS_NOPREFIX,
                                 .x = CTextLeft + (layout.picture ? CPictureIndent : 0),
                                 .y = CTextTop + (besidePicture ? (CPictureBand - layout.textHeight) / 2 : 0),
                                 .width = layout.textWidth,
                                 .height = layout.textHeight,
                                 .font = FFont1.Get()});
}

// The window around the client size, centred; that size is its least.
void TExceptionBox::SizeAndCentre(const TLayout& layout) {
    RECT frame{0, 0, layout.clientWidth, layout.clientHeight};
    // Turns the client size into the window size for the same styles.
    AdjustWindowRectEx(&frame, layout.style, FALSE, CBoxExStyle);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    SetWindowPos(FMainWnd.Get(), nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT wr;
    GetWindowRect(FMainWnd.Get(), &wr);
    // Read back from the real window; these become the tracking minimum once FSizingDone enables
    // it in WM_GETMINMAXINFO and OnWindowPosChanging.
    FMinWidth = wr.right - wr.left;
    FMinHeight = wr.bottom - wr.top;
    FSizingDone = true;
}

// The automatic press of the first automatic action's button after AutoDelay seconds (normal mode only).
void TExceptionBox::StartCountdown() {
    if (FDefaultMsgBox)
        return;
    // The same choice as in ReadSettings, but made over the buttons that actually exist.
    const int button = AutomaticButton(FExc, [this](int index) { return FButtons[index] != nullptr; });
    FTimerBtn = button >= 0 ? FButtons[button] : nullptr;
    if (!FTimerBtn || !FAutoDelay)
        return;
    FTime = GetTickCount();
    // GetTickCount can return 0 at wrap-around, which would read as no countdown.
    if (!FTime)
        FTime = 1;  // 0 means no countdown
    FTimer = SetTimer(FMainWnd.Get(), CCountdownTimer, CCountdownPeriod, nullptr);
}

void TExceptionBox::Present(bool makeSound, int focusIndex) {
    if (makeSound)
        MessageBeep(MB_ICONHAND);
    ShowWindow(FMainWnd.Get(), SW_SHOWNORMAL);
    BringWindowToTop(FMainWnd.Get());
    SetForegroundWindow(FMainWnd.Get());
    // The planned focus is used only if its button exists and is enabled, for example not a
    // disabled continue.
    HWND focus = (focusIndex >= 0 && focusIndex < CButtonCount) ? FButtons[focusIndex] : nullptr;
    if (!focus || !IsWindowEnabled(focus)) {
        // Fallback order: continue, close, restart, then the report buttons.
        for (int i : {bContinueApplication, bCloseApplication, bRestartApplication, bShowBugReport, bSendBugReport,
                      bSaveBugReport, bPrintBugReport})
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
    // A frozen box tells the freeze watcher about itself: the main thread's answer then closes it, and so does the
    // watcher's stop; a box that comes after the stop closes at once.
    if (FExc->ExceptType() == etFrozen) {
        // NoteFrozenBox refusing means the watcher has already stopped, so the box closes itself
        // through the WM_NULL code.
        if (!NoteFrozenBox(FMainWnd.Get()))
            PostMessageW(FMainWnd.Get(), WM_NULL, CCloseBoxCode, CCloseBoxCode);
        else if (HWND watcher = AntiFreezeWnd())
            PostMessageW(watcher, AntiFreezeMsg(), reinterpret_cast<WPARAM>(FMainWnd.Get()), 0);
    }
    // Done last, after the window is shown and focused.
    RegisterReportCallback();
}

TExceptionBox::~TExceptionBox() {
    // Unregistered with the same function and window pair it was registered with.
    if (FCallbackWnd)
        FExc->UnregisterBugReportCallback({&BugReportChanged, FCallbackWnd});
    ForgetFrozenBox(FMainWnd.Get());
    if (FMainWnd && IsWindow(FMainWnd.Get())) {
        // Marks shutdown before the window goes, so handlers of its last messages can tell.
        FShuttingDown = true;
        if (FTimer)
            KillTimer(FMainWnd.Get(), FTimer);
    }
    DestroyTabContent();
    FMainWnd.Reset();  // while the object is whole: the window's last messages still reach it
}

HWND TExceptionBox::Button(TZEButton button) const {
    return (button >= 0 && button < CButtonCount) ? FButtons[button] : nullptr;
}

void TExceptionBox::CloseMainWnd() {
    FShuttingDown = true;
    ForgetFrozenBox(FMainWnd.Get());
    StopCountdown();
    // Runs while FShuttingDown is set and before the window is destroyed.
    CheckCurrentTab();  // no tab selected while shutting down: the list view goes first
    FMainWnd.Reset();
}

// The handlers' answer does not matter: the box is shown again with the report.
void TExceptionBox::DoDetails() {
    FExc->Details(FMainWnd.Get());
    // Set before closing, so whoever ran the box can show it again.
    FReshow = true;
    CloseMainWnd();
}

int TExceptionBox::ButtonIndex(HWND control) const {
    if (!control)
        return -1;
    for (int i = 0; i < CButtonCount; ++i)
        if (FButtons[i] == control)
            return i;
    return -1;
}

void TExceptionBox::StopCountdown() {
    if (FTimer && FMainWnd)
        KillTimer(FMainWnd.Get(), FTimer);
    // Can be called again harmlessly: with the timer gone and FTime 0, it does nothing more.
    FTimer = 0;
    if (FTime) {
        FTime = 0;
        // Repaints the timer button now that FTime is 0.
        if (FTimerBtn)
            InvalidateRect(FTimerBtn, nullptr, FALSE);
    }
}

LRESULT __stdcall TExceptionBox::DialogWndStub(TExceptionBox* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Exceptions must not leave a window procedure. They go to the ExceptBoxHandleException hook,
    // if set, and the message returns 0.
    try {
        return self->DialogWndMethod(wnd, msg, wParam, lParam);
    } catch (...) {
        if (ExceptBoxHandleException)
            ExceptBoxHandleException();
        return 0;
    }
}

LRESULT TExceptionBox::DefProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Picks the default procedure matching the window's character set, as chosen in
    // CreateMainWindow.
    return IsWindowUnicode(wnd) ? DefWindowProcW(wnd, msg, wParam, lParam) : DefWindowProcA(wnd, msg, wParam, lParam);
}

LRESULT TExceptionBox::DialogWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The low four bits of an SC_ code are reserved, hence the mask. The system-menu close and
    // Alt+F4 then take the same path as WM_CLOSE.
    if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE)
        msg = WM_CLOSE;
    switch (msg) {
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_GETMINMAXINFO: {
            // Default values first, then the box's own minimum overrides the tracking size.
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
        case WM_NOTIFY: {
            const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
            if (hdr && FTabs && hdr->hwndFrom == FTabs && hdr->code == static_cast<UINT>(TCN_SELCHANGE))
                CheckCurrentTab();
            return 0;
        }
        case WM_COMMAND: {
            LRESULT r = DefProc(wnd, msg, wParam, lParam);
            HWND control = reinterpret_cast<HWND>(lParam);
            // A command with no control and IDOK, as Enter gives, acts on the focused control.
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
            // Both parameters must carry the expected codes before the tabs are refreshed.
            if (FTabs && wParam == CRefreshTabsWParam && lParam == CRefreshTabsLParam) {
                CheckTabs();
                CheckCurrentTab();
            }
            return 0;
        case WM_ZE_DETAILS:
            DoDetails();
            return 0;
        case WM_ZE_CLOSEBOX:
            CloseMainWnd();
            return 0;
        case WM_NULL:
            if (wParam == CCloseBoxCode && static_cast<WPARAM>(lParam) == CCloseBoxCode)
                CloseMainWnd();
            return 0;
        default:
            return DefProc(wnd, msg, wParam, lParam);
    }
}

void TExceptionBox::OnClose() {
    IZESettings* s = FExc->Settings();
    // The focused button decides. Continue becomes close when the exception cannot continue.
    switch (s->GetFocusedButton()) {
        case bContinueApplication:
            FExc->Press(FExc->CanContinue() ? bContinueApplication : bCloseApplication, FMainWnd.Get());
            return;
        case bRestartApplication:
            FExc->Press(bRestartApplication, FMainWnd.Get());
            return;
        case bCloseApplication:
            FExc->Press(bCloseApplication, FMainWnd.Get());
            return;
        default:
            break;
    }
    // With no such focus: continue when possible, then close, then restart. A message box with
    // none of these still closes. Otherwise nothing is pressed and the box stays open.
    if (FButtons[bContinueApplication] && FExc->CanContinue())
        FExc->Press(bContinueApplication, FMainWnd.Get());
    else if (FButtons[bCloseApplication])
        FExc->Press(bCloseApplication, FMainWnd.Get());
    else if (FButtons[bRestartApplication])
        FExc->Press(bRestartApplication, FMainWnd.Get());
    else if (FDefaultMsgBox)
        FExc->Press(bCloseApplication, FMainWnd.Get());
}

void TExceptionBox::OnCommand(HWND control) {
    const int index = ButtonIndex(control);
    // Commands from the label, tabs or edit are ignored here.
    if (index < 0)
        return;
    StopCountdown();
    // Only normal-mode owner-drawn buttons flash. DWORD subtraction keeps the 200 ms test correct
    // across tick wrap-around.
    if (!FDefaultMsgBox && !FClassic) {
        const DWORD now = GetTickCount();
        if (index == bShowBugReport) {
            // Details takes the focused look for good, since the box closes right after.
            FlashButton(control, true);
        } else if (now - FLastFocusTime > 200) {
            const bool wasFocused = control == FFocused;
            // Briefly shows the opposite focus look, then the real one.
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
            FExc->Press(FExc->CanContinue() ? bContinueApplication : bCloseApplication, FMainWnd.Get());
            break;
        default:
            FExc->Press(static_cast<TZEButton>(index), FMainWnd.Get());
            break;
    }
}

void TExceptionBox::OnTimer() {
    // Nothing to do once StopCountdown has cleared FTime.
    if (!FTime || !FTimerBtn || !FAutoDelay)
        return;
    RECT r;
    GetClientRect(FTimerBtn, &r);
    const int w = r.right - r.left;
    const int x = CountdownX(GetTickCount() - FTime, w, FAutoDelay, FClassic);
    if (x == FOldX)
        return;
    // Past the button's drawable width (w - 6 in classic mode). Example: delay 5 with w 100 passes
    // 100 only after about 5025 ms.
    if (x > (FClassic ? w - 6 : w)) {
        // Timer first, so the automatic press happens once.
        HWND button = FTimerBtn;
        StopCountdown();
        // Posted rather than handled here, so the press runs from the message loop like a real
        // click.
        PostMessageW(FMainWnd.Get(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
        return;
    }
    FOldX = x;
    PaintButton(FTimerBtn);
}

void TExceptionBox::OnWindowPosChanging(WINDOWPOS* pos) {
    // Acts only on real resizes of the laid-out window, not on moves, shows or hides.
    if (!FSizingDone || !pos || (pos->flags & (SWP_NOSIZE | SWP_SHOWWINDOW | SWP_HIDEWINDOW)))
        return;
    RECT wr;
    GetWindowRect(FMainWnd.Get(), &wr);
    const int oldW = wr.right - wr.left, oldH = wr.bottom - wr.top;
    // No adjusting while either height is below the minimum, when the layout would not fit.
    if (pos->cy < FMinHeight || oldH < FMinHeight)
        return;
    const int dx = pos->cx - oldW, dy = pos->cy - oldH;
    if (!dx && !dy)
        return;
    // Continue, restart and close follow the right edge; the report buttons stay anchored left.
    for (int i : {bContinueApplication, bRestartApplication, bCloseApplication}) {
        if (!FButtons[i])
            continue;
        RECT br;
        GetWindowRect(FButtons[i], &br);
        // Converts the screen rectangle, as two points, into client coordinates.
        MapWindowPoints(nullptr, FMainWnd.Get(), reinterpret_cast<POINT*>(&br), 2);
        SetWindowPos(FButtons[i], nullptr, br.left + dx, br.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The tabs and the edit grow by the same amounts. Only their size is used, so their position
    // is kept.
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
    // The picture control is drawn by DrawGraphic, not as a button.
    if (item->hwndItem == FIcoWnd) {
        DrawGraphic(item->hDC);
        return;
    }
    if (ButtonIndex(item->hwndItem) < 0)
        return;
    const bool focused = (item->itemState & ODS_FOCUS) != 0;
    // After Present, a real focus change stops the countdown, updates FFocused and flashes the
    // button's new look without a full redraw. Before that, focus events fall through to a normal
    // draw.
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
    // Colours come from LooksFocused, while the focus frame follows FFocused.
    const TButtonColors colors = ButtonColors(LooksFocused(item->hwndItem));
    DrawButton(item->hwndItem, item->hDC, item->hwndItem == FFocused, (item->itemState & ODS_SELECTED) != 0,
               colors.text, colors.back);
}

// Left null, exceptions in the window procedure are swallowed with no further handling.
void (*ExceptBoxHandleException)() = nullptr;

HWND GetExceptBoxHandle() {
    // Walks top-level windows and returns the first of this process with the box's class name, or
    // null when there is none. Names longer than the 64-character buffer are cut short before the
    // comparison.
    struct TFind {
        HWND found = nullptr;
        static BOOL CALLBACK Next(HWND wnd, LPARAM param) {
            auto* self = reinterpret_cast<TFind*>(param);
            DWORD pid = 0;
            GetWindowThreadProcessId(wnd, &pid);
            if (pid != GetCurrentProcessId())
                return TRUE;
            if (IsWin9x()) {
                NoteAnsiPath(apBoxLookup);
                char name[64] = {};
                GetClassNameA(wnd, name, 64);
                if (lstrcmpA(name, CExceptBoxClassA) != 0)
                    return TRUE;
            } else {
                wchar_t name[64] = {};
                GetClassNameW(wnd, name, 64);
                if (lstrcmpW(name, CExceptBoxClass) != 0)
                    return TRUE;
            }
            self->found = wnd;
            return FALSE;
        }
    } find;
    EnumWindows(&TFind::Next, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

void ReportNotAvailable(HWND owner, const std::wstring& action) {
    const std::wstring text = L"\"" + action + L"\" is not available yet.";
    // With no owner, the message is made topmost so it is not hidden behind other windows.
    MessageBoxW(owner, text.c_str(), L"zunExcept", MB_OK | MB_ICONINFORMATION | (owner ? 0 : MB_TOPMOST));
}
