#pragma once
// The exception box: a top-level window of class "zunExceptWndClass" built straight on the window system,
// with the exception text, up to seven owner-drawn buttons and a countdown for automatic presses, plus
// its modal loop. Lives on the thread that shows it; nothing here lets an exception escape. The box owns its
// window, fonts and off-screen DC and frees them when it is destroyed. Its state is used on the box's thread
// only: other threads reach it by window messages, so nothing in it is atomic or locked.
#include <windows.h>

#include <commctrl.h>

#include <optional>
#include <string>
#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/box/zunExceptTabs.h"
#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/core/zunExceptTypes.h"
#include "zunExcept/settings/zunExceptSettings.h"

constexpr wchar_t CExceptBoxClass[] = L"zunExceptWndClass";
constexpr char CExceptBoxClassA[] = "zunExceptWndClass";  // the lookup on the 9x line
constexpr UINT WM_ZE_REFRESHTABS = WM_USER + 777;
constexpr UINT WM_ZE_DETAILS = WM_USER + 778;
constexpr UINT WM_ZE_CLOSEBOX = WM_USER + 779;
constexpr UINT_PTR CCountdownTimer = 777;

// What the box shows and where its buttons lead. The exception record's adapter is the program's form;
// tests give their own. Settings() is read for captions, visibility and the automatic actions, and the
// box writes its adjustments (ShowBtnVis, FocusedBtn) back into it.
class IExceptBoxSubject {
  public:
    virtual ~IExceptBoxSubject() = default;
    virtual IZESettings* Settings() = 0;
    virtual HMODULE Module() = 0;
    virtual std::wstring ExceptMessage() = 0;
    virtual std::wstring ExceptClass() = 0;
    virtual bool CanContinue() = 0;
    virtual TExceptType ExceptType() = 0;
    // The report text for Ctrl+C when the report is shown at once (without waiting for completion).
    virtual std::wstring BugReport() = 0;
    // A button press (send, save, print, continue, restart, close) with the box as parent window.
    virtual void Press(TZEButton button, HWND box) = 0;
    // The details request: true when the box is to be shown again with the report.
    virtual bool Details(HWND box) = 0;
    // Help key (F1).
    virtual void Help(HWND box) = 0;
    // The report's header fields and sections as the details tabs show them; null without a report.
    virtual TIntfPtr<IZEFields> BugReportHeader() { return nullptr; }
    virtual TIntfPtr<IZEFields> BugReportSections() { return nullptr; }
    // The record's bug-report callbacks in method form (called on the completing thread, outside its lock).
    virtual void RegisterBugReportCallback(TBugReportCallbackOO) {}
    virtual void UnregisterBugReportCallback(TBugReportCallbackOO) {}
};

// The report-changed post that refreshes the details tabs: WM_ZE_REFRESHTABS with these parameters.
constexpr WPARAM CRefreshTabsWParam = 1357;
constexpr LPARAM CRefreshTabsLParam = 2468;

class TExceptionBox {
  public:
    TExceptionBox(IExceptBoxSubject* exc, bool defaultMsgBox, bool detailsBtn, bool makeSound);
    ~TExceptionBox();
    TExceptionBox(const TExceptionBox&) = delete;
    TExceptionBox& operator=(const TExceptionBox&) = delete;

    HWND Window() const { return FMainWnd.Get(); }
    HWND Button(TZEButton button) const;
    HWND EditWindow() const { return FEdit; }
    HWND TabsWindow() const { return FTabs; }
    bool Reshow() const { return FReshow; }
    bool CountingDown() const { return FTime != 0; }
    void CloseMainWnd();
    void DoDetails();

    // The sentence breaks of the box text: CR LF after ". " from position 20 up to 10 before the end.
    static std::wstring BreakSentences(std::wstring text);
    // Countdown line position for e milliseconds of a delay in seconds over a button w pixels wide.
    static int CountdownX(DWORD elapsed, int width, uint32_t delay, bool classic);

  private:
    static constexpr int CButtonCount = 7;  // by TZEButton
    struct TLayout;                         // what the construction steps work out and hand on

    struct WindowTraits {
        using Type = HWND;
        static Type Empty() noexcept { return nullptr; }
        static void Close(Type h) noexcept {
            if (IsWindow(h))
                DestroyWindow(h);
        }
    };
    struct MethodStubTraits {  // MethodToProcedure results
        using Type = void*;
        static Type Empty() noexcept { return nullptr; }
        static void Close(Type h) noexcept { VirtualFree(h, 0, MEM_RELEASE); }
    };
    struct ImageListTraits {
        using Type = HIMAGELIST;
        static Type Empty() noexcept { return nullptr; }
        static void Close(Type h) noexcept { ImageList_Destroy(h); }
    };

    // Construction steps, in this order.
    void ReadSettings(TLayout& layout, bool detailsBtn);
    bool CreateMainWindow(TLayout& layout);
    void CreateFonts();
    void Layout(TLayout& layout);
    void MeasureButtons(TLayout& layout);
    void PlanRows(TLayout& layout) const;
    void CreatePicture(TLayout& layout);
    void MeasureText(TLayout& layout) const;
    void PlaceButton(const TLayout& layout, int index, int x, int row, int width);
    void PlaceButtons(TLayout& layout);
    void CreateLabel(const TLayout& layout);
    void SizeAndCentre(const TLayout& layout);
    void StartCountdown();
    void Present(bool makeSound, int focusIndex);

    static LRESULT __stdcall DialogWndStub(TExceptionBox* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT DialogWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT DefProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void OnClose();
    void OnCommand(HWND control);
    void OnTimer();
    void OnDrawItem(const DRAWITEMSTRUCT* item);
    void OnWindowPosChanging(WINDOWPOS* pos);
    void StopCountdown();
    int ButtonIndex(HWND control) const;
    bool LooksFocused(HWND button) const { return button == FFocused && !FClassic; }
    void DrawButton(HWND button, HDC dc, bool focused, bool selected, COLORREF text, COLORREF back);
    void DrawCountdownLine(int width, int height, int inset, COLORREF back, bool deep);
    void FlashButton(HWND button, bool toFocused);
    void DrawGraphic(HDC dc);
    void PaintButton(HWND button);
    bool LoadPicture(int index, int size, std::basic_string<DWORD>& pixels) const;
    void BlendPicture(int index, int x, int y, int size);

    // The details tabs (zunExceptBoxTabs.cpp): the report area below the buttons, a tab per part of the report
    // and the selected tab's list view or edit control, both children of the tab control.
    int CreateReportArea(int clientWidth, int clientHeight);
    int GrowToHeaderList();
    TReportParts ReadReportParts();
    void CheckTabs();
    void CheckCurrentTab();
    void DestroyTabContent();
    RECT GetTabClientRect() const;
    void CreateListView(const TTabView& view);
    void CreateTabEdit(const std::wstring& text, bool mono);
    void SubclassTabContent();
    void DrawListItem(const DRAWITEMSTRUCT* item);
    void DrawListCell(HDC dc, const RECT& cell, const std::wstring& text, int format, COLORREF color);
    void OnListDoubleClick(int row);
    void CopyReport();
    static LRESULT __stdcall ListViewWndStub(TExceptionBox* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT ListViewWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT __stdcall EditWndStub(TExceptionBox* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT EditWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // The record's callback: posts the refresh to the box window given as object (never the box itself, which
    // may be gone when the completing thread calls).
    static void BugReportChanged(void* wnd, bool complete, const std::wstring& bugReport, IZEException* exc);
    void RegisterReportCallback();

    // Owned objects, released in reverse order: the window first, then its stubs, the image list, then the
    // off-screen DC's selections, the DC, its bitmap and the fonts.
    Runtime::UniqueFont FFont1, FFont2, FFont3;
    Runtime::UniqueBitmap FTmpBmp;
    Runtime::UniqueMemoryDc FTmpDC;
    std::optional<Runtime::SelectGuard> FOldFont, FOldBmp;
    Runtime::UniqueHandle<ImageListTraits> FImageList;
    Runtime::UniqueHandle<MethodStubTraits> FDialogWndProc, FEditWndProc, FListViewWndProc;
    Runtime::UniqueHandle<WindowTraits> FMainWnd;

    void* FPrevEditWndProc = nullptr;
    void* FOldListViewWndProc = nullptr;
    std::vector<TColumn> FColumns;
    std::vector<TItem> FItems;
    std::vector<std::vector<std::wstring>> FCells;  // the list view's cells as shown, by row
    int FCurrentTab = -1;
    std::wstring FCurrentTabContent;
    HWND FCallbackWnd = nullptr;  // the object of the registered bug-report callback
    int FTmpWidth = 0;
    DWORD* FTmpBits = nullptr;
    HWND FTabs = nullptr;
    HWND FEdit = nullptr;
    HWND FButtons[CButtonCount] = {};  // FSend, FSave, FPrint, FDetails, FContinue, FRestart, FClose by TZEButton
    HWND FTimerBtn = nullptr;
    DWORD FLastFocusTime = 0;
    bool FDefaultMsgBox = false;
    bool FReshow = false;
    int FBtnHeight = 22;
    DWORD FTime = 0;
    UINT_PTR FTimer = 0;
    int FOldX = -1;
    HWND FIcoWnd = nullptr;
    IExceptBoxSubject* FExc = nullptr;
    int FMinWidth = 0, FMinHeight = 0;
    bool FSizingDone = false;
    bool FShuttingDown = false;
    bool FClassic = false;  // NoOwnerDrawButtons
    uint32_t FAutoDelay = 0;
    HWND FFocused = nullptr;  // the owner-drawn button painted with the focused look
    bool FShown = false;      // construction done: focus changes now stop the countdown
};

// Where an exception raised inside the box's window procedure goes (HandleException with defaults).
extern void (*ExceptBoxHandleException)();

// Runs one box with its modal loop (Esc closes, F1 help, Ctrl+C copies, the details key) on the calling thread,
// then shows it again as a full box when the details were asked for. Defined with ShowException.
void ShowExceptBox(IExceptBoxSubject* exc, TZEShowSetting showSetting, bool makeSound);
// The key that, with Shift, Ctrl and Alt down, opens the details of a box without the report; 0 = off.
extern UINT ShowBugReportKey;

// The first top-level window of this process of class "zunExceptWndClass", 0 when there is none.
HWND GetExceptBoxHandle();

// The caption of "not available yet" answers of actions whose stage is not built.
void ReportNotAvailable(HWND owner, const std::wstring& action);
