// The exception box's details tabs: the tab control below the buttons, the selected tab's owner-drawn list view
// or read-only edit control, their row painting, Ctrl+C and the jump from a call-stack row.
#include "zunExcept/box/zunExceptBox.h"

#include <algorithm>

#include "zunExcept/box/zunExceptBoxDraw.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptHyperJump.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

using namespace BoxDraw;

namespace {

constexpr int CReportAreaHeight = 491;
constexpr DWORD CListViewStyle = 0x46B08405;  // report, single selection, owner-drawn fixed rows, scroll bars
constexpr DWORD CTabEditStyle = 0x56A01804;  // visible, multi-line, read-only, want-return, border, vertical scroll bar
constexpr DWORD CTabsStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
// A compile-time check that the raw style value keeps the report, owner-draw fixed and
// single-selection bits that DrawListItem and the row handling rely on.
static_assert((CListViewStyle & (LVS_REPORT | LVS_OWNERDRAWFIXED | LVS_SINGLESEL)) ==
              (LVS_REPORT | LVS_OWNERDRAWFIXED | LVS_SINGLESEL));

// Frames and lines of the rows (colour references).
constexpr COLORREF CWhiteColor = 0xFFFFFF;
constexpr COLORREF CSelectedFrame = 0xB0B0B0, CLowSelectedFrame = 0x808080;
constexpr COLORREF CRowLine = 0xE0E0E0;
constexpr COLORREF CTitleFrame = 0xC0C0C0, CSelectedTitleFrame = 0xA0A0A0, CTitleText = 0x606060;

void FillSolid(HDC dc, const RECT& r, COLORREF color) {
    // The brush is deleted when the helper returns, so each call creates and frees its own brush.
    Runtime::UniqueBrush brush(CreateSolidBrush(color));
    FillRect(dc, &r, brush.Get());
}

void FrameSolid(HDC dc, const RECT& r, COLORREF color) {
    Runtime::UniqueBrush brush(CreateSolidBrush(color));
    FrameRect(dc, &r, brush.Get());
}

// DrawText takes a single & as a prefix marker; doubling each one shows it literally, so "a&b"
// becomes "a&&b".
std::wstring DoubledAmpersands(const std::wstring& s) {
    std::wstring out;
    for (wchar_t c : s) {
        out += c;
        if (c == L'&')
            out += L'&';
    }
    return out;
}

std::wstring UpperCased(std::wstring s) {
    // CharUpperBuffW works in place on the copy; an empty string is skipped.
    if (!s.empty())
        CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// Subclassing in the window's own character set (the 9x line's windows are ANSI windows).
void* SwapWndProc(HWND wnd, void* proc) {
    if (IsWin9x()) {
        NoteAnsiPath(apBoxWindow);
        return reinterpret_cast<void*>(SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
    }
    return reinterpret_cast<void*>(SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
}

// Without a previous procedure, the message goes to DefWindowProc. In either case, the W or A form
// is chosen from IsWindowUnicode, so the message is passed in the window's own character set.
LRESULT CallPrevious(void* prev, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!prev)
        return IsWindowUnicode(wnd) ? DefWindowProcW(wnd, msg, wParam, lParam)
                                    : DefWindowProcA(wnd, msg, wParam, lParam);
    const auto proc = reinterpret_cast<WNDPROC>(prev);
    return IsWindowUnicode(wnd) ? CallWindowProcW(proc, wnd, msg, wParam, lParam)
                                : CallWindowProcA(proc, wnd, msg, wParam, lParam);
}

HWND CreateTabChild(const wchar_t* className,
                    const wchar_t* classNameA,
                    DWORD style,
                    const RECT& r,
                    HWND parent,
                    const std::wstring& text) {
    if (IsWin9x()) {
        NoteAnsiPath(apBoxWindow);
        // On the 9x line, the ANSI class name is used, and the rectangle is converted to a
        // position and a size in both branches.
        return CreateWindowExA(0, WideToAnsi(classNameA).c_str(), WideToAnsi(text).c_str(), style, r.left, r.top,
                               r.right - r.left, r.bottom - r.top, parent, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    return CreateWindowExW(0, className, text.c_str(), style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Sends an item message in the window's character set: `fill(item, text)` sets the item's fields with its text
// buffer, which holds `text` (at least `chars` characters); answers what the buffer holds afterwards.
template <typename ItemA, typename ItemW, typename Fill>
std::wstring
SendItem(HWND wnd, UINT msgA, UINT msgW, WPARAM wParam, std::wstring text, size_t chars, TAnsiPath path, Fill fill) {
    // `text` is taken by value so it can serve as the buffer. It is sized to max(length, chars) +
    // 1, which leaves room for a getter's `chars` characters plus the terminator, or carries a
    // setter's text. The answer is read up to the first null.
    if (IsWin9x()) {
        NoteAnsiPath(path);
        std::string ansi = WideToAnsi(text);
        ansi.resize(std::max(ansi.size(), chars) + 1, '\0');
        ItemA item{};
        fill(item, ansi.data());
        SendMessageA(wnd, msgA, wParam, reinterpret_cast<LPARAM>(&item));
        return AnsiToWide(ansi.c_str());
    }
    text.resize(std::max(text.size(), chars) + 1, L'\0');
    ItemW item{};
    fill(item, text.data());
    SendMessageW(wnd, msgW, wParam, reinterpret_cast<LPARAM>(&item));
    return text.c_str();
}

constexpr size_t CTabTitleChars = 255;

std::wstring TabItemText(HWND tabs, int index) {
    // Reading passes empty text with 255 characters, so the buffer holds 256 elements and
    // cchTextMax tells the control it may fill 255 of them.
    return SendItem<TCITEMA, TCITEMW>(tabs, TCM_GETITEMA, TCM_GETITEMW, index, L"", CTabTitleChars, apBoxTab,
                                      [](auto& item, auto* buffer) {
                                          item.mask = TCIF_TEXT;
                                          item.pszText = buffer;
                                          item.cchTextMax = CTabTitleChars;
                                      });
}

void InsertTabItem(HWND tabs, int index, const std::wstring& title) {
    // With chars = 0, the buffer holds just the title and its terminator.
    SendItem<TCITEMA, TCITEMW>(tabs, TCM_INSERTITEMA, TCM_INSERTITEMW, index, title, 0, apBoxTab,
                               [](auto& item, auto* buffer) {
                                   item.mask = TCIF_TEXT;
                                   item.pszText = buffer;
                               });
}

void InsertListColumn(HWND list, int index, const TColumn& column) {
    // Format 1 aligns right, 2 centres, and anything else aligns left. The width of 50 is replaced
    // later, when CreateListView autosizes the columns.
    const int fmt = column.format == 1 ? LVCFMT_RIGHT : (column.format == 2 ? LVCFMT_CENTER : LVCFMT_LEFT);
    SendItem<LVCOLUMNA, LVCOLUMNW>(list, LVM_INSERTCOLUMNA, LVM_INSERTCOLUMNW, index, column.caption, 0, apBoxList,
                                   [fmt](auto& c, auto* buffer) {
                                       c.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
                                       c.fmt = fmt;
                                       c.cx = 50;
                                       c.pszText = buffer;
                                   });
}

// The first cell inserts the row, the others set their texts.
void SetListCell(HWND list, int row, int column, const std::wstring& cell) {
    // Column 0 sends an insert at index `row`, and other columns set the item's sub-item text. The
    // row must therefore be inserted before its other cells are set, which CreateListView ensures
    // by setting cells in column order.
    SendItem<LVITEMA, LVITEMW>(list, column ? LVM_SETITEMTEXTA : LVM_INSERTITEMA,
                               column ? LVM_SETITEMTEXTW : LVM_INSERTITEMW, row, cell, 0, apBoxList,
                               [row, column](auto& item, auto* buffer) {
                                   item.mask = LVIF_TEXT;
                                   item.iItem = row;
                                   item.iSubItem = column;
                                   item.pszText = buffer;
                               });
}

// Pairs are appended, not replaced, and a null `fields` adds nothing. Any exception while reading
// is swallowed: the pairs read so far stay, and Unlock still runs because the catch comes before
// it.
void ReadFields(IZEFields* fields, TFieldPairs& pairs) {
    if (!fields)
        return;
    fields->Lock();
    try {
        const int32_t count = fields->GetItemCount();
        for (int32_t i = 0; i < count; ++i) {
            const std::wstring name = fields->GetItem(i);
            pairs.emplace_back(name, fields->GetContent(name));
        }
    } catch (...) {
    }
    fields->Unlock();
}

}  // namespace

// ---- building ------------------------------------------------------------------------------------------

// Step 16: the report area below the buttons, with the tab control and the first tab's content. Answers the
// client height with the area.
int TExceptionBox::CreateReportArea(int clientWidth, int clientHeight) {
    // The tab and list view classes are registered before any of those windows is created.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    const int previous = clientHeight;
    const int limit = GetSystemMetrics(SM_CYSCREEN) - 5 * GetSystemMetrics(SM_CYCAPTION);
    // The area grows by up to 491 px, but the height never shrinks. Example: previous 300, screen
    // 768, caption 23 gives limit 653 and a new height of min(791, 653) = 653, adding 353 px. If
    // previous were 700, the height would stay 700 and add nothing.
    clientHeight = std::min(previous + CReportAreaHeight, std::max(limit, previous));
    const int added = clientHeight - previous;
    // The rectangle leaves a 5 px left margin, a 2 px gap below the earlier content and 6 px at
    // the bottom, and is clientWidth - 9 wide.
    const RECT r{5, previous + 2, 5 + clientWidth - 9, previous + 2 + added - 6};
    FTabs = CreateTabChild(WC_TABCONTROLW, L"SysTabControl32", CTabsStyle, r, FMainWnd.Get(), L"");
    if (!FTabs)
        return clientHeight;
    SendMessageW(FTabs, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1.Get()), FALSE);
    // The procedure bound to this box is installed on the tab control. The tab control is the
    // parent of the list view and the edit, so their WM_DRAWITEM, WM_NOTIFY and WM_CTLCOLORSTATIC
    // arrive through it.
    FListViewWndProc.Reset(MethodToProcedure(this, reinterpret_cast<void*>(&ListViewWndStub), 4));
    if (FListViewWndProc)
        FOldListViewWndProc = SwapWndProc(FTabs, FListViewWndProc.Get());
    // CheckTabs must fill the tab titles before CheckCurrentTab reads the selection; only then can
    // the list be measured for growth.
    CheckTabs();
    CheckCurrentTab();
    return clientHeight + GrowToHeaderList();
}

// When the list view would show every header line within less than twice its height, the tab control and the
// list view grow by the difference; answers it, by which the box grows too.
int TExceptionBox::GrowToHeaderList() {
    // Only the first tab, when it has rows, can make the box grow.
    if (!FEdit || FCurrentTab != 0 || FItems.empty())
        return 0;
    RECT client{}, row{};
    // In LVM_GETITEMRECT, the left field selects which rectangle of item 0 is answered.
    row.left = LVIR_BOUNDS;
    GetClientRect(FEdit, &client);
    if (!SendMessageW(FEdit, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row)))
        return 0;
    const int present = client.bottom - client.top;
    // Example: a first row top of 20 and 15 rows of 18 px need 20 + 270 + 1 = 291 px. With 200
    // present, 291 is below 400, so both windows grow by 91; a need of 450 or more would leave
    // them as they are.
    const int needed = row.top + static_cast<int>(FItems.size()) * (row.bottom - row.top) + 1;
    if (needed <= present || needed >= 2 * present)
        return 0;
    const int grow = needed - present;
    // The tab control and its content grow by the same amount in place (SWP_NOMOVE); only the
    // sizes from GetWindowRect are used.
    for (HWND w : {FTabs, FEdit}) {
        RECT wr;
        GetWindowRect(w, &wr);
        SetWindowPos(w, nullptr, 0, 0, wr.right - wr.left, wr.bottom - wr.top + grow,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return grow;
}

TReportParts TExceptionBox::ReadReportParts() {
    TReportParts parts;
    ReadFields(FExc->BugReportHeader().Get(), parts.header);
    ReadFields(FExc->BugReportSections().Get(), parts.sections);
    return parts;
}

void TExceptionBox::CheckTabs() {
    if (!FTabs)
        return;
    // The tabs are reconciled with the wanted titles without rebuilding them: removals first, then
    // insertions.
    const std::vector<std::wstring> titles = DetailTabTitles(ReadReportParts());
    std::vector<std::wstring> present;
    const int count = static_cast<int>(SendMessageW(FTabs, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i)
        present.push_back(TabItemText(FTabs, i));
    bool changed = false;
    // The loop walks backwards, so deleting tab i leaves the indices still to be visited valid;
    // `present` is kept in step with the control.
    for (int i = count - 1; i >= 0; --i) {
        if (std::find(titles.begin(), titles.end(), present[i]) == titles.end()) {
            SendMessageW(FTabs, TCM_DELETEITEM, i, 0);
            present.erase(present.begin() + i);
            changed = true;
        }
    }
    for (size_t i = 0; i < titles.size(); ++i) {
        if (std::find(present.begin(), present.end(), titles[i]) != present.end())
            continue;
        // A missing title goes to its position in `titles`, clamped to the current count. Example:
        // present [A, C] and titles [A, B, C] insert B at min(1, 2) = 1, giving [A, B, C].
        const int at = static_cast<int>(std::min(i, present.size()));
        InsertTabItem(FTabs, at, titles[i]);
        present.insert(present.begin() + at, titles[i]);
        changed = true;
    }
    if (!changed)
        return;
    // If the selected tab was deleted, the first tab is selected.
    if (SendMessageW(FTabs, TCM_GETCURSEL, 0, 0) < 0 && !present.empty())
        SendMessageW(FTabs, TCM_SETCURSEL, 0, 0);
    InvalidateRect(FTabs, nullptr, TRUE);
}

void TExceptionBox::CheckCurrentTab() {
    if (!FTabs)
        return;
    // While shutting down, -1 is passed instead of the control's selection.
    const int selected = FShuttingDown ? -1 : static_cast<int>(SendMessageW(FTabs, TCM_GETCURSEL, 0, 0));
    const TReportParts parts = ReadReportParts();
    const int tab = DetailTabIndex(parts, selected);
    std::wstring section;
    const std::wstring text = DetailTabText(parts, tab, section);
    // When the tab and its text are unchanged and content exists (or no tab is shown), the content
    // is not destroyed and recreated.
    if (tab == FCurrentTab && text == FCurrentTabContent && (FEdit || tab < 0))
        return;
    // The old content is destroyed before the state changes, so FColumns, FItems and FCells are
    // cleared before the new ones are set.
    DestroyTabContent();
    FCurrentTab = tab;
    FCurrentTabContent = text;
    if (tab < 0)
        return;
    const TTabView view = BuildDetailTab(tab, section, text);
    // FColumns and FItems must be set before CreateListView, which reads them.
    FColumns = view.columns;
    FItems = view.items;
    if (view.HasList())
        CreateListView(view);
    else
        CreateTabEdit(text, view.mono);
    SubclassTabContent();
}

// The old content goes: its image list detached first (the list view would destroy it).
void TExceptionBox::DestroyTabContent() {
    if (FEdit) {
        // LVM_SETIMAGELIST is sent whether FEdit is the list view or the edit.
        SendMessageW(FEdit, LVM_SETIMAGELIST, LVSIL_SMALL, 0);
        // The previous procedure is put back only while the window still exists, before it is
        // destroyed.
        if (FPrevEditWndProc && IsWindow(FEdit))
            SwapWndProc(FEdit, FPrevEditWndProc);
        DestroyWindow(FEdit);
    }
    FEdit = nullptr;
    FPrevEditWndProc = nullptr;
    FColumns.clear();
    FItems.clear();
    FCells.clear();
}

RECT TExceptionBox::GetTabClientRect() const {
    RECT r{};
    GetClientRect(FTabs, &r);
    // With FALSE, TCM_ADJUSTRECT shrinks the client rectangle to the display area below the tab
    // strip. The content is a child of FTabs, so these client coordinates place it directly.
    SendMessageW(FTabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
    return r;
}

void TExceptionBox::CreateListView(const TTabView& view) {
    const DWORD style = CListViewStyle | (view.showColumnHeaders ? 0 : LVS_NOCOLUMNHEADER);
    FEdit = CreateTabChild(WC_LISTVIEWW, L"SysListView32", style, GetTabClientRect(), FTabs, L"");
    if (!FEdit)
        return;
    SendMessageW(FEdit, WM_SETFONT, reinterpret_cast<WPARAM>((view.mono ? FFont2 : FFont1).Get()), FALSE);
    SendMessageW(FEdit, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_DOUBLEBUFFER, LVS_EX_DOUBLEBUFFER);
    SendMessageW(FEdit, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(FImageList.Get()));
    const int columns = static_cast<int>(FColumns.size());
    for (int c = 0; c < columns; ++c)
        InsertListColumn(FEdit, c, FColumns[c]);
    // Redrawing stays off while every item is inserted and is turned back on after the columns are
    // sized.
    SendMessageW(FEdit, WM_SETREDRAW, FALSE, 0);
    SendMessageW(FEdit, LVM_SETITEMCOUNT, FItems.size(), 0);
    for (size_t row = 0; row < FItems.size(); ++row) {
        const std::wstring& captions = FItems[row].captions;
        std::vector<std::wstring> cells;
        // A row whose captions start with ">>" keeps one ">>" marker cell; DrawListItem then
        // paints the row's whole captions across all columns.
        if (captions.compare(0, 2, L">>") == 0) {
            cells.assign(1, L">>");  // painted from the row's own text
        } else {
            cells = SplitCells(captions, view.separator);
            // Extra cells are joined into the last column with spaces: with 3 columns, the cells
            // [a, b, c, d, e] leave the third as "c d e".
            if (static_cast<int>(cells.size()) > columns) {  // the last column takes what has no column
                for (size_t k = columns; k < cells.size(); ++k)
                    cells[columns - 1] += L" " + cells[k];
                cells.resize(columns);
            }
            for (size_t c = 0; c < cells.size(); ++c) {
                cells[c] = DoubledAmpersands(cells[c]);
                if (FColumns[c].upperCase)
                    cells[c] = UpperCased(cells[c]);
            }
        }
        // Each row is padded or cut to one cell per column, so FCells[row] runs parallel to
        // FItems[row] and to the columns.
        cells.resize(columns);
        for (int c = 0; c < columns; ++c)
            SetListCell(FEdit, static_cast<int>(row), c, cells[c]);
        FCells.push_back(std::move(cells));
    }
    for (int c = 0; c < columns; ++c)
        SendMessageW(FEdit, LVM_SETCOLUMNWIDTH, c, LVSCW_AUTOSIZE);
    SendMessageW(FEdit, WM_SETREDRAW, TRUE, 0);
    ShowWindow(FEdit, SW_SHOWNA);
}

void TExceptionBox::CreateTabEdit(const std::wstring& text, bool mono) {
    // The edit gets the same content rectangle inside the tab control as the list view would.
    FEdit = CreateTabChild(L"Edit", L"Edit", CTabEditStyle, GetTabClientRect(), FTabs, L"");
    if (!FEdit)
        return;
    SendMessageW(FEdit, WM_SETFONT, reinterpret_cast<WPARAM>((mono ? FFont2 : FFont1).Get()), FALSE);
    if (IsWin9x()) {
        NoteAnsiPath(apBoxEdit);
        // On the 9x line, the text is set in the window's ANSI set.
        SetWindowTextA(FEdit, WideToAnsi(text).c_str());
    } else {
        SetWindowTextW(FEdit, text.c_str());
    }
}

void TExceptionBox::SubclassTabContent() {
    if (!FEdit)
        return;
    // The bound procedure is made once and reused for each later content window. The procedure it
    // replaces is kept, both to chain to and to restore in DestroyTabContent.
    if (!FEditWndProc)
        FEditWndProc.Reset(MethodToProcedure(this, reinterpret_cast<void*>(&EditWndStub), 4));
    if (FEditWndProc)
        FPrevEditWndProc = SwapWndProc(FEdit, FEditWndProc.Get());
}

// ---- window procedures ---------------------------------------------------------------------------------

LRESULT __stdcall TExceptionBox::ListViewWndStub(TExceptionBox* self,
                                                 HWND wnd,
                                                 UINT msg,
                                                 WPARAM wParam,
                                                 LPARAM lParam) {
    // An exception must not leave a window procedure back into Windows. It is reported through
    // ExceptBoxHandleException when that is set, and the message answers 0.
    try {
        return self->ListViewWndProc(wnd, msg, wParam, lParam);
    } catch (...) {
        if (ExceptBoxHandleException)
            ExceptBoxHandleException();
        return 0;
    }
}

LRESULT __stdcall TExceptionBox::EditWndStub(TExceptionBox* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        return self->EditWndMethod(wnd, msg, wParam, lParam);
    } catch (...) {
        if (ExceptBoxHandleException)
            ExceptBoxHandleException();
        return 0;
    }
}

void TExceptionBox::CopyReport() {
    // Copies the whole bug report when the settings show it automatically, and only the exception
    // message otherwise.
    FillClipboardWhenReleased(FExc->Settings()->GetAutoShowBugReport() ? FExc->BugReport() : FExc->ExceptMessage());
}

LRESULT TExceptionBox::EditWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // A negative GetKeyState means Ctrl is down. Ctrl+C copies the report rather than the edit's
    // selection, and the key is not passed on.
    if (msg == WM_KEYDOWN && wParam == 'C' && GetKeyState(VK_CONTROL) < 0) {
        CopyReport();
        return 0;
    }
    return CallPrevious(FPrevEditWndProc, wnd, msg, wParam, lParam);
}

LRESULT TExceptionBox::ListViewWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            // Only the current list view's items are owner-drawn here; TRUE tells it the item was
            // drawn.
            if (item && item->hwndItem == FEdit && FEdit) {
                DrawListItem(item);
                return TRUE;
            }
            break;
        }
        case WM_KEYDOWN:
            if (wParam == 'C' && GetKeyState(VK_CONTROL) < 0) {
                CopyReport();
                return 0;
            }
            break;
        case WM_CTLCOLORSTATIC:
            // A read-only edit asks its parent through WM_CTLCOLORSTATIC; it gets white text
            // background and the white stock brush.
            SetBkColor(reinterpret_cast<HDC>(wParam), CWhiteColor);
            return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
        case WM_NOTIFY: {
            const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
            // For NM_DBLCLK, lParam points to an NMITEMACTIVATE, whose iItem is the clicked row,
            // or -1 off the rows.
            if (hdr && hdr->hwndFrom == FEdit && FEdit && hdr->code == static_cast<UINT>(NM_DBLCLK)) {
                OnListDoubleClick(reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem);
                return 0;
            }
            break;
        }
        default:
            break;
    }
    return CallPrevious(FOldListViewWndProc, wnd, msg, wParam, lParam);
}

// A call-stack row hands its report line to the development environment.
void TExceptionBox::OnListDoubleClick(int row) {
    // The row indexes the lines of the tab's content, which assumes one list row per line. Empty
    // lines and ">>" marker lines are ignored.
    if (FCurrentTab != 1 || row < 0 || static_cast<size_t>(row) >= FItems.size())
        return;
    const std::vector<std::wstring> lines = FindLines(FCurrentTabContent);
    if (static_cast<size_t>(row) >= lines.size() || lines[row].empty() || lines[row].compare(0, 2, L">>") == 0)
        return;
    HyperJumpCallstack(lines[row]);
}

// ---- row painting ---------------------------------------------------------------------------------------

void TExceptionBox::DrawListCell(HDC dc, const RECT& cell, const std::wstring& text, int format, COLORREF color) {
    RECT r = cell;
    r.top += 2;
    r.right -= 4;
    // Path-like text loses characters in its middle, and other text loses them at its end. The
    // cell is inset 2 px at the top and 4 px at the right.
    UINT flags = DT_SINGLELINE | (LooksLikePath(text) ? DT_PATH_ELLIPSIS : DT_END_ELLIPSIS);
    if (format == 1)
        flags |= DT_RIGHT;
    else if (format == 2)
        flags |= DT_CENTER;
    // A cell narrowed to no width is not drawn.
    if (r.right <= r.left)
        return;
    SetTextColor(dc, color);
    DrawBoxText(dc, text, r, flags);
}

void TExceptionBox::DrawListItem(const DRAWITEMSTRUCT* d) {
    const int row = static_cast<int>(d->itemID);
    // FItems and FCells must both hold the row; an ID out of either range draws nothing.
    if (row < 0 || static_cast<size_t>(row) >= FItems.size() || static_cast<size_t>(row) >= FCells.size())
        return;
    const TItem& item = FItems[row];
    const std::vector<std::wstring>& cells = FCells[row];
    HDC dc = d->hDC;
    const bool selected = (d->itemState & ODS_SELECTED) != 0;
    const bool low = !BitsPerPixelAbove14();
    const int columns = static_cast<int>(FColumns.size());
    const RECT whole = d->rcItem;
    SetBkMode(dc, TRANSPARENT);
    // Cell rectangles are laid from the row's left edge using each column's current width.
    int x = whole.left;
    std::vector<RECT> cellRects;
    for (int c = 0; c < columns; ++c) {
        const int width = static_cast<int>(SendMessageW(FEdit, LVM_GETCOLUMNWIDTH, c, 0));
        const RECT cell{x, whole.top, x + width, whole.bottom};
        x += width;
        cellRects.push_back(cell);
        FillSolid(dc, cell, CellBackground(item.forceColor, c, columns, selected, low));
    }
    // Space right of the last column is filled as column 1 would be, with the row's forced colour
    // or white.
    if (x < whole.right) {
        const RECT rest{x, whole.top, whole.right, whole.bottom};
        FillSolid(dc, rest, CellBackground(item.forceColor ? item.forceColor : CWhiteColor, 1, columns, selected, low));
    }
    const bool mark = !cells.empty() && cells[0] == L">>";
    if (mark) {
        RECT r{whole.left + 6, whole.top, whole.right, whole.bottom};
        // Title rows draw their text in CTitleText, and other rows in black.
        DrawListCell(dc, r, DoubledAmpersands(item.captions), 0, item.title ? CTitleText : 0);
    } else {
        for (int c = 0; c < columns && c < static_cast<int>(cells.size()); ++c) {
            RECT r = cellRects[c];
            r.left += c == 0 ? 6 : 4;
            DrawListCell(dc, r, cells[c], FColumns[c].format, item.title ? CTitleText : 0);
        }
    }
    // Title rows and selected rows get a frame. Otherwise, the last row and any row followed by a
    // title get a bottom line, which is white on low-colour screens.
    if (item.title) {
        FrameSolid(dc, whole, selected ? CSelectedTitleFrame : CTitleFrame);
    } else if (selected) {
        FrameSolid(dc, whole, low ? CLowSelectedFrame : CSelectedFrame);
    } else if (static_cast<size_t>(row) + 1 == FItems.size() || FItems[row + 1].title) {
        const RECT line{whole.left, whole.bottom - 1, whole.right, whole.bottom};
        FillSolid(dc, line, low ? CWhiteColor : CRowLine);
    }
}

// ---- the record's callback ------------------------------------------------------------------------------

void TExceptionBox::BugReportChanged(void* wnd, bool, const std::wstring&, IZEException*) {
    // Posting queues the refresh for the window's own thread instead of touching the controls from
    // the caller.
    PostMessageW(static_cast<HWND>(wnd), WM_ZE_REFRESHTABS, CRefreshTabsWParam, CRefreshTabsLParam);
}

void TExceptionBox::RegisterReportCallback() {
    FCallbackWnd = FMainWnd.Get();
    // FCallbackWnd is kept and passed as the callback's context; it comes back as `wnd` in
    // BugReportChanged.
    FExc->RegisterBugReportCallback({&BugReportChanged, FCallbackWnd});
}
