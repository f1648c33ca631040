// The page window: layout, painting, the window procedure and the page's own modal loop.
#include "zunExcept/dialogs/zunNVAssistantItems.h"

#include <algorithm>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/dialogs/zunNVAssistantDraw.h"
#include "zunExcept/support/zunTools.h"

using namespace NVDraw;

namespace {

// Constants of the page layout: items start at x 21 and y 40, each item is as wide as the page
// width less 46, and the step numbers in the header sit 19 pixels apart.
constexpr char CPageClass[] = "zunNVAssistantWnd";
constexpr UINT CPageClassStyle = CS_CLASSDC | CS_PARENTDC;
static_assert(CPageClassStyle == 0xC0);
constexpr UINT_PTR CPageTimer = 777;
constexpr int CItemLeft = 21, CItemsTop = 40, CItemMargin = 46;
constexpr int CStepPitch = 19;

// Accent and step colours of the main buttons (Continue, Skip, Cancel), as stored.
constexpr COLORREF CAccent[3] = {0x80A080, 0xA08080, 0x8080A0};
// Indexed by main-button index 0 to 2. OwnerDraw subtracts the step colour from the row colour as
// it walks down a button, so each main button gets its own gradient.
constexpr COLORREF CStepColour[3] = {0x020102, 0x010202, 0x020201};

COLORREF Sys(int index) {
    return GetSysColor(index);
}

// The page font selected into a screen DC for measuring, released with the scope.
class MeasureDc {
  public:
    // The old object is recorded only when both a DC and a font exist. With a null font, as
    // ShowModal passes, the DC is measured with its default font and is only released at the end.
    explicit MeasureDc(HFONT font) : dc_(GetDC(nullptr)), old_(dc_ && font ? SelectObject(dc_, font) : nullptr) {}
    ~MeasureDc() {
        if (old_)
            SelectObject(dc_, old_);
        if (dc_)
            ReleaseDC(nullptr, dc_);
    }
    MeasureDc(const MeasureDc&) = delete;
    MeasureDc& operator=(const MeasureDc&) = delete;
    HDC Get() const { return dc_; }

  private:
    HDC dc_;
    HGDIOBJ old_;
};

// The select guard is declared after the font, so it ends first and the font is deselected before
// the font object itself ends.
SIZE FontTextExtent(HDC dc, const char* face, int size, bool bold, const std::wstring& text) {
    Runtime::UniqueFont font(GetFont(face, size, bold));
    Runtime::SelectGuard select(dc, font.Get());
    return GetTextExtent(dc, text, 0, 0);
}

// The check-box mark is drawn one pixel higher when this returns true.
bool IsXpOrLater() {
    const TOS& os = OS();
    return os.winNt && os.Enum >= osWinXP;
}

}  // namespace

// ---- items --------------------------------------------------------------------------------------------------

void TNVItem::SetEnabled(bool value) {
    FEnabled = value;
    UpdateWindowEnabled();
}

void TNVItem::UpdateWindowEnabled() {
    if (!FHandle)
        return;
    // The window is enabled only when the item is enabled and not force-disabled.
    // CheckContinueButton sets the force flag on Continue only, apart from the item's own enabled
    // state. For Cancel (index 2) the system menu's Close follows FEnabled alone.
    EnableWindow(FHandle, FEnabled && !FForceDisabled);
    // The close box and Alt+F4 follow Cancel, as Esc does.
    if (FIndex == 2 && FParent && FParent->FHandle)
        EnableMenuItem(GetSystemMenu(FParent->FHandle, FALSE), SC_CLOSE,
                       MF_BYCOMMAND | (FEnabled ? MF_ENABLED : MF_GRAYED));
}

void TNVItem::SetFocus() {
    if (!FHandle)
        return;
    ::SetFocus(FHandle);
    // A focused edit gets its whole text selected, so typing replaces it.
    if (Kind() == nkEdit)
        SendMessageW(FHandle, EM_SETSEL, 0, -1);
}

void TNVItem::CreateItemWindow(const char* className, const std::wstring& text, DWORD style, int x, int y) {
    // Show builds FRect at the origin, and this moves it so its top-left corner is (x, y) while
    // its size stays the same. For example, {0,0,70,25} placed at (21,40) becomes {21,40,91,65}.
    OffsetRect(&FRect, x - FRect.left, y - FRect.top);
    const bool wide = FParent->Wide();
    FHandle =
        CreateWindowAW(wide, 0, className, text, WS_CHILD | style, FRect, FParent->FHandle, GetModuleHandleW(nullptr));
    if (!FHandle)
        return;
    // The flags can change before the window exists, so they are applied once it has been made.
    if (!FEnabled || FForceDisabled)
        EnableWindow(FHandle, FALSE);
    // Each child takes the page font that ShowModal creates before Layout runs.
    SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FParent->FFont.Get()), 0);
    ShowWindow(FHandle, SW_SHOW);
}

// A head label is a one-line label whose caption (or its name, if the caption is empty) ends in
// ':' or '?' and fits the item width. For example, "Name:" on a 315-wide page qualifies if it
// measures at most 269 pixels.
bool TNVItem::IsHeadLabel(HDC dc) const {
    if (Kind() != nkLabel || !FParent)
        return false;
    const std::wstring caption =
        static_cast<const TNVLabel*>(this)->FCaption.empty() ? FName : static_cast<const TNVLabel*>(this)->FCaption;
    if (caption.empty() || (caption.back() != L':' && caption.back() != L'?'))
        return false;
    if (caption.find_first_of(L"\r\n") != std::wstring::npos)
        return false;
    return GetTextExtent(dc, caption, 0, 0).cx <= FParent->FWidth - CItemMargin;
}

// Sets y to the gap below this item. An explicit FSpacing wins. The last item adds no gap and a
// head label adds 4. Before an item of the same kind, buttons add 4, edits 6 and others 8. In any
// other case the gap is 12, or 8 when this item sits between two head labels and the item after
// next is of its own kind. For example, label "Name:", edit, label "Mail:", edit gives the first
// edit a gap of 8.
void TNVItem::Show(int x, int& y, HDC dc) {
    y = FRect.bottom;
    if (FSpacing) {
        y += FSpacing;
        return;
    }
    const auto& items = FParent->FItems;
    // FIndex is the item's position in FItems, so the item after it is items[FIndex + 1].
    if (FIndex + 1 >= static_cast<int>(items.size()))
        return;
    if (IsHeadLabel(dc)) {
        y += 4;
        return;
    }
    const TNVItem* next = items[FIndex + 1].Get();
    if (next->Kind() == Kind()) {
        y += Kind() == nkButton ? 4 : Kind() == nkEdit ? 6 : 8;
        return;
    }
    const bool pattern = next->IsHeadLabel(dc) && FIndex >= 1 && items[FIndex - 1]->IsHeadLabel(dc) &&
                         FIndex + 2 < static_cast<int>(items.size()) && items[FIndex + 2]->Kind() == Kind();
    y += pattern ? 8 : 12;
}

void TNVButton::SetCaption(const std::wstring& value) {
    FCaption = value;
    if (FHandle)
        SetWindowTextAW(!FParent || !FParent->Wide(), FHandle, GetCaption());
}

void TNVButton::Show(int x, int& y, HDC dc) {
    const SIZE extent = GetTextExtent(dc, GetCaption(), 0, 0);
    // The button is its caption plus 32, but never narrower than 70 or FMinWidth. A 40-pixel
    // caption gives 72, and its height is the text height plus 10.
    const int width = std::max({static_cast<int>(extent.cx) + 32, 70, static_cast<int>(FMinWidth)});
    FRect = {0, 0, width, extent.cy + 10};
    CreateItemWindow("Button", GetCaption(), BS_NOTIFY | WS_TABSTOP, x, y);
    TNVItem::Show(x, y, dc);
}

void TNVLabel::SetCaption(const std::wstring& value) {
    FCaption = value;
    if (FHandle)
        SetWindowTextAW(!FParent || !FParent->Wide(), FHandle, GetCaption());
}

void TNVLabel::Show(int x, int& y, HDC dc) {
    // Labels are pulled up 2 pixels against the gap left by the item above.
    y -= 2;
    RECT r{0, 0, FParent->FWidth - CItemMargin, 0};
    // DT_CALCRECT only measures: it returns the wrapped text height at the item width, and that
    // height becomes the label's height.
    DrawTextAW(!FParent->Wide(), dc, GetCaption(), r, DT_CALCRECT | DT_WORDBREAK);
    FRect = {0, 0, FParent->FWidth - CItemMargin, r.bottom};
    CreateItemWindow("Static", GetCaption(), 0, x, y);
    TNVItem::Show(x, y, dc);
}

std::wstring TNVEdit::GetText() {
    // While the edit window lives, the text is read from it. After EndPage or ShowModal clears the
    // handle, the stored FText is returned.
    if (FHandle && IsWindow(FHandle))
        return GetWindowTextAW(!FParent || !FParent->Wide(), FHandle);
    return FText;
}

void TNVEdit::SetText(const std::wstring& value) {
    FText = value;
    // The window is written only when its text differs. The item event still fires even when no
    // window exists.
    if (FHandle && IsWindow(FHandle) && GetText() != value)
        SetWindowTextAW(!FParent || !FParent->Wide(), FHandle, value);
    if (FParent)
        FParent->FireOnAction(nvaItemEvent, this);
}

void TNVEdit::SetValid(bool value) {
    // The flag is stored inverted. The repaint makes WM_CTLCOLOREDIT choose the edit's text colour
    // again, and Continue is rechecked because validity may gate it.
    FNValid = !value;
    if (FHandle)
        InvalidateRect(FHandle, nullptr, TRUE);
    if (FParent)
        FParent->CheckContinueButton();
}

void TNVEdit::Show(int x, int& y, HDC dc) {
    // Height is the measured line height times FLines (at least 1), plus 2. For example, a
    // 13-pixel line and three lines give 41.
    const int lineHeight = GetTextExtent(dc, L"Gg", 0, 13).cy;
    FRect = {0, 0, FParent->FWidth - CItemMargin, lineHeight * std::max(1, static_cast<int>(FLines)) + 2};
    DWORD style = WS_TABSTOP;
    style |= FLines > 1 ? ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL : ES_AUTOHSCROLL;
    // The edit window is made 2 pixels inside the slot, and FRect is then inflated by 2. FRect
    // then covers a 2-pixel frame around the edit, which FormPaint draws, and the next item is
    // placed below that frame.
    CreateItemWindow("Edit", FText, style, x + 2, y + 2);
    InflateRect(&FRect, 2, 2);
    TNVItem::Show(x, y, dc);
}

void TNVEdit::FormPaint(HDC dc) {
    // An edit without focus gets a flat light frame. A focused one gets the layered frame below.
    // OnCommand invalidates the frame strips on each focus change so this runs again.
    if (!FHandle || GetFocus() != FHandle) {
        FillRect(dc, FRect, 0, LightFace());
        return;
    }
    FillRect(dc, FRect, 1, Sys(COLOR_BTNSHADOW));
    FillRect(dc, FRect.left - 1, FRect.bottom, FRect.right, FRect.bottom, Sys(COLOR_WINDOW));
    FillRect(dc, FRect.right, FRect.top - 1, FRect.right, FRect.bottom, Sys(COLOR_WINDOW));
    FillRect(dc, FRect, 0, Sys(COLOR_BTNFACE));
    FillRect(dc, FRect, -1, Sys(COLOR_WINDOW));
}

void TNVCheckBox::SetCaption(const std::wstring& value) {
    FCaption = value;
    if (FHandle)
        SetWindowTextAW(!FParent || !FParent->Wide(), FHandle, value);
}

void TNVCheckBox::SetChecked(bool value) {
    FChecked = value;
    if (FHandle) {
        // The check box is owner-drawn from FChecked, so the window is also invalidated to show
        // the new state.
        SendMessageW(FHandle, BM_SETCHECK, value ? BST_CHECKED : BST_UNCHECKED, 0);
        InvalidateRect(FHandle, nullptr, FALSE);
    }
}

void TNVCheckBox::Show(int x, int& y, HDC dc) {
    const SIZE extent = GetTextExtent(dc, FCaption, 0, 13);
    // The width is the caption plus the menu check-mark width plus 8. The height is the taller of
    // text and check mark, and OwnerDraw uses that height as the box side.
    FRect = {0, 0, extent.cx + GetSystemMetrics(SM_CXMENUCHECK) + 8,
             std::max(static_cast<int>(extent.cy), GetSystemMetrics(SM_CYMENUCHECK))};
    CreateItemWindow("Button", FCaption, BS_OWNERDRAW | BS_NOTIFY | WS_TABSTOP, x, y);
    if (FHandle && FChecked)
        SendMessageW(FHandle, BM_SETCHECK, BST_CHECKED, 0);
    TNVItem::Show(x, y, dc);
}

void TNVImage::SetBitmap(const TIntfPtr<INVBitmap>& value) {
    FBitmap = value;
    if (!FParent || !FParent->FHandle || !value)
        return;
    // The inner area is FRect less Margin(). Only a bitmap larger than that is replaced by a
    // zoomed copy, and if Zoom fails the original is kept. Before the page has a window, the
    // bitmap is stored as given.
    const int innerW = FRect.right - FRect.left - Margin(), innerH = FRect.bottom - FRect.top - Margin();
    if (innerW > 0 && innerH > 0 && (value->GetWidth() > innerW || value->GetHeight() > innerH))
        if (TIntfPtr<INVBitmap> zoomed = value->Zoom(innerW, innerH))
            FBitmap = zoomed;
    InvalidateRect(FParent->FHandle, &FRect, TRUE);
}

void TNVImage::Show(int x, int& y, HDC dc) {
    const int m = Margin();
    // A file-backed image is loaded the first time it is shown.
    if (!FBitmap && !FFile.empty())
        FBitmap = LoadBitmap(FFile);
    // A preset FRect size wins, then the bitmap size, then 32. The width is capped at the page
    // width less the margin less 42, and the height at a third of the screen height. For example,
    // a 315-wide page with margin 4 allows at most 269.
    int width = FRect.right ? FRect.right : FBitmap ? FBitmap->GetWidth() : 32;
    int height = FRect.bottom ? FRect.bottom : FBitmap ? FBitmap->GetHeight() : 32;
    width = std::max(1, std::min(width, FParent->FWidth - m - 42));
    height = std::max(1, std::min(height, GetSystemMetrics(SM_CYSCREEN) / 3));
    if (FBitmap && (FBitmap->GetWidth() != width || FBitmap->GetHeight() != height)) {
        // Zoom may return a size other than the one asked for, so the zoomed bitmap's own size is
        // taken.
        if (TIntfPtr<INVBitmap> zoomed = FBitmap->Zoom(width, height)) {
            FBitmap = zoomed;
            width = zoomed->GetWidth();
            height = zoomed->GetHeight();
        }
    }
    // Images get no child window: FRect is set in page coordinates directly, and FormPaint draws
    // the image during WM_PAINT.
    FRect = {x, y, x + width + m, y + height + m};
    TNVItem::Show(x, y, dc);
}

void TNVImage::FormPaint(HDC dc) {
    RECT r = FRect;
    // A clickable image gets a 2-pixel light frame, and its content is inset by 3.
    if (FClickable) {
        LineRect(dc, r.left, r.top, r.right - 1, r.bottom - 1, LightFace(), LightFace(), PS_SOLID, 2);
        InflateRect(&r, -3, -3);
    }
    if (!FBitmap)
        FillRect(dc, r, 0, Sys(COLOR_BTNFACE));
    if (FBorder) {
        LineRect(dc, r.left, r.top, r.right - 1, r.bottom - 1, Sys(COLOR_WINDOWTEXT), Sys(COLOR_WINDOWTEXT), PS_SOLID,
                 1);
        InflateRect(&r, -1, -1);
    }
    if (!FBitmap)
        return;
    const int w = FBitmap->GetWidth(), h = FBitmap->GetHeight();
    // The strips right of and below the bitmap are filled, so a bitmap smaller than its frame
    // leaves no stale pixels.
    if (r.left + w < r.right)
        FillRect(dc, RECT{r.left + w, r.top, r.right, r.bottom}, 0, Sys(COLOR_BTNFACE));
    if (r.top + h < r.bottom)
        FillRect(dc, RECT{r.left, r.top + h, std::min<LONG>(r.right, r.left + w), r.bottom}, 0, Sys(COLOR_BTNFACE));
    HRGN clip = CreateRectRgnIndirect(&r);
    // The clip keeps a larger bitmap inside the frame. RestoreDC removes the clip again before the
    // next item is painted.
    SaveDC(dc);
    if (clip)
        ExtSelectClipRgn(dc, clip, RGN_AND);
    FBitmap->Draw(dc, r.left, r.top);
    RestoreDC(dc, -1);
    if (clip)
        DeleteObject(clip);
}

bool TNVButton::OwnerDraw(const DRAWITEMSTRUCT& draw) {
    // Only the three main buttons are owner-drawn; the guard also keeps CStepColour and CAccent
    // within their three entries.
    if (FIndex > 2)
        return false;
    HDC dc = draw.hDC;
    const RECT& rc = draw.rcItem;
    const COLORREF face = Sys(COLOR_BTNFACE);
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    if (draw.itemState & ODS_DISABLED) {
        FillRect(dc, rc, 0, face);
        FillRect(dc, rc, -2, DecCol(face, 0x101010, true));
        WrText(dc, rc.left, rc.top, height, width, RGB(255, 255, 255), false, false, 15, "Arial", GetCaption());
    } else if (draw.itemState & ODS_FOCUS) {
        FillRect(dc, rc, 0, Sys(COLOR_WINDOWTEXT));
        COLORREF c = 0;
        // The focused state draws a gradient from the bottom row upward, starting at black. Each
        // row adds 0x060606 less three step colours. The mask keeps the value to the 24 colour
        // bits when the sum carries.
        for (int y = rc.bottom - 3; y >= rc.top + 2; --y) {
            FillRect(dc, rc.left + 2, y, rc.right - 3, y, c & 0xFFFFFF);
            c += 0x060606 - 3 * CStepColour[FIndex];
        }
        LineRect(dc, rc.left + 3, rc.top + 3, rc.right - 4, rc.bottom - 4, CAccent[FIndex], Sys(COLOR_WINDOWTEXT),
                 PS_DOT, 1);
        WrText(dc, rc.left, rc.top, height, width, Sys(COLOR_WINDOW), false, false, 15, "Arial", GetCaption());
    } else {
        FillRect(dc, rc, 0, Sys(COLOR_BTNSHADOW));
        FillRect(dc, rc, -2, face);
        COLORREF c = 0xFFFFFF;
        // The unfocused state draws a gradient from white at the top, subtracting one step colour
        // every second row. A 32-pixel button paints rows 3 to 28, which gives 13 steps.
        for (int y = rc.top + 3, row = 0; y <= rc.bottom - 4; ++y, ++row) {
            FillRect(dc, rc.left + 3, y, rc.right - 4, y, c & 0xFFFFFF);
            if (row % 2 == 1)
                c -= CStepColour[FIndex];
        }
        WrText(dc, rc.left, rc.top, height, width, Sys(COLOR_WINDOWTEXT), true, false, 15, "Arial", GetCaption());
    }
    return true;
}

bool TNVCheckBox::OwnerDraw(const DRAWITEMSTRUCT& draw) {
    HDC dc = draw.hDC;
    const RECT& rc = draw.rcItem;
    const bool disabled = draw.itemState & ODS_DISABLED;
    const int side = rc.bottom - rc.top;
    FillRect(dc, rc, 0, Sys(COLOR_BTNFACE));
    const RECT box{rc.left, rc.top, rc.left + side, rc.top + side};
    FillRect(dc, box, 0, LightFace());
    // The box is the left square of the item, with its side equal to the item height. Its fill is
    // the face colour while pressed or disabled, and the window colour otherwise.
    FillRect(dc, box, -2, (draw.itemState & ODS_SELECTED) || disabled ? Sys(COLOR_BTNFACE) : Sys(COLOR_WINDOW));
    const COLORREF mark = disabled ? Sys(COLOR_BTNSHADOW) : Sys(COLOR_WINDOWTEXT);
    if (FChecked)
        WrText(dc, box.left, box.top - (IsXpOrLater() ? 1 : 0), side, side, mark, false, false, 13, "Marlett", L"a");
    Runtime::UniqueFont font(GetFont("Tahoma", 11, false));
    SIZE extent;
    {
        Runtime::SelectGuard select(dc, font.Get());
        // The caption is measured in the same Tahoma 11 it is drawn in, so it can be centred
        // vertically in the item.
        extent = GetTextExtent(dc, FCaption, 0, side);
    }
    const int x = box.right + 4, y = rc.top + (side - extent.cy) / 2;
    // A disabled caption is drawn twice: first a window-coloured copy one pixel down and right,
    // then the shadow-coloured text on top.
    if (disabled)
        WrText(dc, x + 1, y + 1, 0, 0, Sys(COLOR_WINDOW), false, false, 11, "Tahoma", FCaption);
    WrText(dc, x, y, 0, 0, mark, false, false, 11, "Tahoma", FCaption);
    if (draw.itemState & ODS_FOCUS) {
        // The focus rectangle hugs the caption and is cut at the item's right edge.
        const RECT focus{x - 1, y, std::min<LONG>(rc.right, x + extent.cx + 1), y + extent.cy};
        DrawFocusRect(dc, &focus);
    }
    return true;
}

// ---- the page -----------------------------------------------------------------------------------------------

TNVItem* TNVForm::ItemOfWindow(HWND window) const {
    // Items without a window (images, and all items outside ShowModal) have a null handle. Without
    // this check, a null window would match them.
    if (!window)
        return nullptr;
    for (const TIntfPtr<TNVItem>& item : FItems)
        if (item->FHandle == window)
            return item.Get();
    return nullptr;
}

TNVItem* TNVForm::ImageAt(LPARAM point) const {
    // The coordinates are cast to short so that points left of or above the client area stay
    // negative, as they can while the mouse is captured.
    const POINT p{static_cast<short>(LOWORD(point)), static_cast<short>(HIWORD(point))};
    for (const TIntfPtr<TNVItem>& item : FItems)
        if (item->Kind() == nkImage && static_cast<TNVImage*>(item.Get())->FClickable && PtInRect(&item->FRect, p))
            return item.Get();
    return nullptr;
}

bool TNVForm::CancelEnabled() const {
    const TNVButton* cancel = MainButton(2);
    // Cancel counts as enabled only if its flag is set and, when its window exists, that window is
    // enabled too. Esc, WM_CLOSE and the close box all test this.
    return cancel->FEnabled && (!cancel->FHandle || IsWindowEnabled(cancel->FHandle));
}

void TNVForm::CheckContinueButton() {
    bool may = true;
    // The items after the three main buttons are asked in order, stopping at the first refusal. A
    // page with no such items leaves Continue enabled.
    for (size_t i = 3; i < FItems.size() && may; ++i)
        may = FItems[i]->MayEnableContinueButton();
    TNVButton* next = MainButton(0);
    next->FForceDisabled = !may;
    next->UpdateWindowEnabled();
}

TNVItem* TNVForm::FocusNext(TNVItem* item, bool forward) {
    if (!item)
        return nullptr;
    const int count = static_cast<int>(FItems.size());
    TNVItem* cur = item;
    for (int n = 0; n < count; ++n) {
        // Forward follows the FNext chain. Backward steps FIndex down with wrap-around: with five
        // items, index 0 goes to 4.
        cur = forward ? cur->FNext : FItems[(cur->FIndex + count - 1) % count].Get();
        // The walk gives up after one full round, on returning to the start, or at a null link.
        // The focus is then left where it was.
        if (!cur || cur == item)
            return nullptr;
        HWND h = cur->FHandle;
        // Visible as far as the item goes: the page itself may not be shown yet.
        if (h && IsWindow(h) && IsWindowEnabled(h) &&
            (GetWindowLongW(h, GWL_STYLE) & (WS_TABSTOP | WS_VISIBLE)) == (WS_TABSTOP | WS_VISIBLE)) {
            cur->SetFocus();
            return cur;
        }
    }
    return nullptr;
}

void TNVForm::Layout(HDC dc) {
    // The main buttons' sizes.
    for (int i = 0; i < 3; ++i) {
        TNVButton* b = MainButton(i);
        int width, height;
        if (b->FNoOwnerDraw) {
            const int cx = FontTextExtent(dc, "Tahoma", 11, false, b->GetCaption()).cx;
            // Plain buttons are measured in Tahoma 11: 75 wide below 55 pixels of text, else text
            // plus 20, and 23 high. Owner-drawn ones are measured in Arial 15: 85 up to 64 pixels,
            // else text plus 20, and 32 high.
            width = cx < 55 ? 75 : cx + 20;
            height = 23;
        } else {
            const int cx = FontTextExtent(dc, "Arial", 15, false, b->GetCaption()).cx;
            width = cx <= 64 ? 85 : cx + 20;
            height = 32;
        }
        if (b->FInvisible)
            width = -8;
        b->FRect = {0, 0, width, height};
    }
    const int buttons = MainButton(0)->FRect.right + MainButton(1)->FRect.right + MainButton(2)->FRect.right;
    const int message = FontTextExtent(dc, "Arial", 15, true, FMessage).cx;
    // The 32 is the four 8-pixel gaps around the three main buttons. The last term keeps the
    // message clear of the step numbers. For example, a 200-pixel message and 3 steps give 293, so
    // the minimum of 315 wins.
    FWidth = std::max({buttons + 32, 315, static_cast<int>(FMinWidth), message + CStepPitch * FSteps + 36});
    // The items, in the page font.
    int y = CItemsTop;
    {
        // The page font is selected so that each item's Show measures its text in the font its
        // window will use.
        Runtime::SelectGuard select(dc, FFont.Get());
        for (size_t i = 3; i < FItems.size(); ++i)
            FItems[i]->Show(CItemLeft, y, dc);
    }
    // FHeight is the last item's bottom, plus the button height, plus 33 for the button row. The
    // button's FRect is still at the origin here, so its bottom is its height.
    FHeight = MainButton(0)->FRect.bottom + y + 33;
}

void TNVForm::PlaceMainButtons() {
    TNVButton* next = MainButton(0);
    TNVButton* skip = MainButton(1);
    TNVButton* cancel = MainButton(2);
    const int w0 = next->FRect.right, w2 = cancel->FRect.right;
    int x0, x1;
    // Cancel is placed 8 pixels from the right edge. Normally Continue sits at 8 with Skip after
    // it. When both are plain and Skip is hidden, Continue moves next to Cancel: with a width of
    // 315 and two 75-wide buttons, Cancel is at 232 and Continue at 149.
    const int x2 = FWidth - w2 - 8;
    if (next->FNoOwnerDraw && cancel->FNoOwnerDraw && skip->FInvisible) {
        x0 = x2 - 8 - w0;
        x1 = 8;
    } else {
        x0 = 8;
        x1 = x0 + w0 + 8;
    }
    const int xs[3] = {x0, x1, x2};
    for (int i = 0; i < 3; ++i) {
        TNVButton* b = MainButton(i);
        const int width = std::max(0, static_cast<int>(b->FRect.right)), height = b->FRect.bottom;
        b->FRect = {0, 0, width, height};
        DWORD style = WS_TABSTOP | BS_NOTIFY;
        if (!b->FNoOwnerDraw)
            style |= BS_OWNERDRAW;
        // After this call the main buttons' FRect values are in page coordinates. PaintHeader
        // takes the panel bottom from Continue's top, so it relies on this having run.
        b->CreateItemWindow("Button", b->GetCaption(), style, xs[i], FHeight - height - 9);
        if (b->FHandle && b->FInvisible)
            ShowWindow(b->FHandle, SW_HIDE);
    }
}

bool TNVForm::CreateWnd(HWND parentWindow) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    TWindowClassDesc desc;
    // The class uses the default procedure. Messages sent during creation go there, and ShowModal
    // swaps in the page's own procedure afterwards.
    desc.proc = FWide ? &DefWindowProcW : &DefWindowProcA;
    desc.instance = instance;
    desc.name = CPageClass;
    desc.style = CPageClassStyle;
    desc.arrowCursor = true;
    desc.background = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    RegisterWindowClassAW(FWide, desc);  // fails harmlessly once registered
    FHandle = CreateWindowAW(FWide, WS_EX_DLGMODALFRAME, CPageClass, FTitle, WS_CAPTION | WS_SYSMENU, {0, 0, 200, 200},
                             parentWindow, instance);
    return FHandle != nullptr;
}

TNVModalResult TNVForm::ShowModal(HWND parentWindow) {
    // A page flagged to be skipped returns Skip at once, without making a window.
    if (FSkip)
        return FModalResult = nvmSkip;
    // The page keeps a TIntfPtr to itself for the whole call, so event handlers can drop their own
    // references during the loop.
    const TIntfPtr<INVForm> keep(this);
    FWide = !IsWin9x();
    // The parent is disabled for the modal time only if it was enabled, and only then re-enabled
    // at the end.
    const bool parentEnabled = parentWindow && IsWindowEnabled(parentWindow);
    if (parentEnabled)
        EnableWindow(parentWindow, FALSE);
    FModalResult = nvmInvalid;
    FClosed = false;
    FCap = nullptr;
    FLastFocus = nullptr;
    void* thunk = nullptr;
    // MethodToProcedure builds a thunk that routes messages to DialogWndStub with this page. The
    // thunk must outlive the window, so it is freed only after the window is destroyed.
    if (CreateWnd(parentWindow) && (thunk = MethodToProcedure(this, reinterpret_cast<void*>(&DialogWndStub), 4))) {
        if (FWide)
            SetWindowLongPtrW(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(thunk));
        else
            SetWindowLongPtrA(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(thunk));
        HMENU menu = GetSystemMenu(FHandle, FALSE);
        // Size, minimise and maximise are taken off the system menu, since the window's size is
        // fixed by Layout.
        for (UINT cmd : {SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_SIZE})
            DeleteMenu(menu, cmd, MF_BYCOMMAND);
        // The order matters here: the font comes first because CreateItemWindow gives it to each
        // child; Layout then sizes the page and creates the item windows; PlaceMainButtons then
        // needs the final FWidth and FHeight; only after that can the enabled states be set on
        // existing windows.
        FFont.Reset(GetFont("Tahoma", 11, false));
        {
            MeasureDc dc(nullptr);
            Layout(dc.Get());
        }
        PlaceMainButtons();
        MainButton(2)->UpdateWindowEnabled();
        CheckContinueButton();
        TNVItem* active = nullptr;
        // The named item is found by FName. If several items match, the last one wins.
        if (!FActiveControl.empty())
            for (TIntfPtr<TNVItem>& item : FItems)
                if (item->FName == FActiveControl && item->FHandle)
                    active = item.Get();
        // The window is not shown yet: the focus is given again once it is active.
        TNVItem* focused = active;
        if (active)
            active->SetFocus();
        else
            focused = FocusNext(MainButton(2), true);
        RECT r{0, 0, FWidth, FHeight};
        // FWidth and FHeight are the client size, so they are grown to the outer window size
        // before the window is centred on the primary screen.
        AdjustWindowRectEx(&r, WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME);
        const int w = r.right - r.left, h = r.bottom - r.top;
        SetWindowPos(FHandle, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                     w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        FireOnAction(nvaFormShow, nullptr);
        // The show handler may set FSkip. The window is then destroyed unseen and the page returns
        // Skip.
        if (FSkip) {
            DestroyWindow(FHandle);
            FModalResult = nvmSkip;
        } else {
            ShowWindow(FHandle, SW_SHOW);
            if (IsIconic(FHandle))
                ShowWindow(FHandle, SW_RESTORE);
            BringWindowToTop(FHandle);
            SetForegroundWindow(FHandle);
            if (focused && focused->FHandle && GetFocus() != focused->FHandle)
                focused->SetFocus();
            // FLastFocus seeds WM_ACTIVATE, which gives the focus back when the page is
            // reactivated.
            FLastFocus = GetFocus();
            if (FTimer)
                SetTimer(FHandle, CPageTimer, static_cast<UINT>(FTimer), nullptr);
            const bool quit = !RunLoop();
            // Ended without a main button or the close box (a quit message, or the window destroyed from
            // outside, as with its owner): the page closes as cancelled all the same.
            ClosePage(nvmCancel);
            if (quit && IsWindow(FHandle))
                DestroyWindow(FHandle);  // the page goes before its window procedure does
        }
    }
    if (IsWindow(FHandle))
        DestroyWindow(FHandle);
    if (thunk)
        VirtualFree(thunk, 0, MEM_RELEASE);
    FHandle = nullptr;
    FLastFocus = nullptr;
    FCap = nullptr;
    // The handles are cleared so that later GetText and SetText calls use the stored values
    // instead of windows that no longer exist.
    for (TIntfPtr<TNVItem>& item : FItems) {
        if (item->Kind() == nkEdit && item->FHandle)
            static_cast<TNVEdit*>(item.Get())->FHandle = nullptr;
        item->FHandle = nullptr;
    }
    if (parentEnabled) {
        EnableWindow(parentWindow, TRUE);
        // The parent is activated so the focus returns to it and not to some other application.
        SetActiveWindow(parentWindow);
    }
    // A page that ends without Continue or Skip (also one whose window cannot be made) counts as Cancel.
    if (FModalResult != nvmOk && FModalResult != nvmSkip)
        FModalResult = nvmCancel;
    return FModalResult;
}

// Returns false when WM_QUIT arrives or GetMessage fails, and true when the page window is gone.
bool TNVForm::RunLoop() {
    MSG msg;
    while (FHandle && IsWindow(FHandle)) {
        const BOOL got = FWide ? GetMessageW(&msg, nullptr, 0, 0) : GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that owns it
            return false;
        }
        if (got == -1)
            return false;
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
            // While Cancel is enabled, Esc is rewritten as a WM_CLOSE to the page, and that
            // message then goes through normal dispatch. While Cancel is disabled, Esc is left
            // unchanged.
            if (CancelEnabled()) {
                FModalResult = nvmCancel;
                msg.hwnd = FHandle;
                msg.message = WM_CLOSE;
                msg.wParam = 0;
                msg.lParam = 0;
            }
        } else if ((msg.message == WM_KEYDOWN || msg.message == WM_CHAR) && msg.wParam == VK_TAB) {
            // Tab is handled here on key-down and swallowed as a character as well, so an edit
            // never receives it. GetKeyState is negative while Shift is held, so a value of 0 or
            // more means forward.
            if (msg.message == WM_KEYDOWN) {
                TNVItem* item = ItemOfWindow(GetFocus());
                FocusNext(item ? item : MainButton(2), GetKeyState(VK_SHIFT) >= 0);
            }
            continue;
        } else if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
            TNVItem* item = ItemOfWindow(GetFocus());
            // Enter moves on from labels, check boxes and one-line edits. On buttons and
            // multi-line edits it passes on; OnCommand treats an IDOK command without a control as
            // a press of the focused main button.
            if (item && item->Kind() != nkButton &&
                (item->Kind() != nkEdit || static_cast<TNVEdit*>(item)->FLines <= 1)) {
                FocusNext(item, true);
                continue;
            }
        }
        if (FWide ? IsDialogMessageW(FHandle, &msg) : IsDialogMessageA(FHandle, &msg))
            continue;
        TranslateMessage(&msg);
        if (FWide)
            DispatchMessageW(&msg);
        else
            DispatchMessageA(&msg);
    }
    return true;
}

void TNVForm::PaintHeader(HDC dc) {
    RECT client;
    GetClientRect(FHandle, &client);
    const COLORREF face = Sys(COLOR_BTNFACE);
    // The page runs this on WM_ERASEBKGND. The client area takes a shade derived from the face
    // colour, and a dotted-frame panel reaches to 10 pixels above the main buttons.
    FillRect(dc, client, 0, DecCol(face, 0x080808, true));
    const int panelBottom = MainButton(0)->FRect.top - 10;
    FillRect(dc, 8, 25, FWidth - 9, panelBottom, face);
    LineRect(dc, 8, 25, FWidth - 9, panelBottom, DecCol(face, 0x101010, false), face, PS_DOT, 2);
    WrText(dc, 11, 6, 0, 0, Sys(COLOR_3DDKSHADOW), true, true, 15, "Arial", FMessage);
    // The step marker is 20 pixels wide. Step i is drawn at FWidth - FSteps*19 - 3 + (i-1)*19, so
    // the current step's number lands 7 pixels inside the marker. For example, width 315, three
    // steps and step 2 give a marker at 267 to 287 and the "2" at 274.
    const int x0 = FWidth - (FSteps - FStep) * CStepPitch - 29;
    FillRect(dc, x0, 2, x0 + 20, 22, Sys(COLOR_BTNSHADOW));
    FillRect(dc, x0 + 2, 4, x0 + 18, 7, Sys(COLOR_WINDOW));
    for (int y = 7; y <= 19; ++y)
        FillRect(dc, x0 + 2, y, x0 + 18, y, (Sys(COLOR_WINDOW) + 0x0E0E0E - y * 0x020202) & 0xFFFFFF);
    for (int i = 1; i <= FSteps; ++i) {
        const int x = FWidth - FSteps * CStepPitch - 3 + (i - 1) * CStepPitch;
        const bool current = i == FStep;
        WrText(dc, x, 4, 0, 0, current ? Sys(COLOR_WINDOWTEXT) : Sys(COLOR_BTNSHADOW), current, true, 15, "Arial",
               std::to_wstring(i));
    }
}

void TNVForm::ClosePage(TNVModalResult result) {
    // FClosed is reset by ShowModal, so the close event fires once per showing, whichever path
    // ends the page first.
    if (FClosed)
        return;
    FClosed = true;
    KillTimer(FHandle, CPageTimer);
    FModalResult = result;
    FireOnAction(nvaFormClose, nullptr);
}

void TNVForm::EndPage(TNVModalResult result) {
    // On Continue, each edit's live text is copied into FText and its handle cleared before the
    // window goes, so GetText still returns the entered text afterwards.
    if (result == nvmOk)
        for (TIntfPtr<TNVItem>& item : FItems)
            if (item->Kind() == nkEdit && item->FHandle) {
                TNVEdit* edit = static_cast<TNVEdit*>(item.Get());
                edit->FText = edit->GetText();
                edit->FHandle = nullptr;
            }
    ClosePage(result);
    // Destroying the window ends RunLoop, whose loop runs only while the window exists.
    if (FHandle && IsWindow(FHandle))
        DestroyWindow(FHandle);
}

void TNVForm::OnCommand(HWND control, WORD code, WORD id) {
    TNVItem* item = ItemOfWindow(control);
    if (item && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
        // The frame around the edit shows the focus: its 3-pixel strips are painted again.
        const RECT& r = item->FRect;
        // Each strip is 3 pixels wide and reaches 1 pixel past the frame, covering the band that
        // FormPaint draws differently with and without focus.
        const RECT strips[4] = {{r.left - 1, r.top - 1, r.right + 1, r.top + 2},
                                {r.left - 1, r.bottom - 2, r.right + 1, r.bottom + 1},
                                {r.left - 1, r.top - 1, r.left + 2, r.bottom + 1},
                                {r.right - 2, r.top - 1, r.right + 1, r.bottom + 1}};
        for (const RECT& strip : strips)
            InvalidateRect(FHandle, &strip, TRUE);
        return;
    }
    if (item && code == BN_SETFOCUS) {
        // Only plain buttons take the default style: it would replace an owner-drawn one's.
        if (item->Kind() == nkButton && (item->FIndex > 2 || static_cast<TNVButton*>(item)->FNoOwnerDraw))
            PostMessageW(control, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        return;
    }
    if (item && code == EN_CHANGE) {
        FireOnAction(nvaItemEvent, item);
        CheckContinueButton();
        return;
    }
    // Only a focused main button answers IDOK. A bare IDOK with the focus elsewhere is dropped.
    if (!control && id == IDOK && code == 0) {
        item = ItemOfWindow(GetFocus());
        if (!item || item->FIndex > 2)
            return;
    } else if (!(item && code == BN_CLICKED)) {
        return;
    }
    if (item->Kind() == nkCheckBox) {
        TNVCheckBox* box = static_cast<TNVCheckBox*>(item);
        box->FChecked = !box->FChecked;
        InvalidateRect(box->FHandle, nullptr, FALSE);
    }
    // The item is kept alive while the handler runs, since the handler may remove it from the
    // page.
    const TIntfPtr<TNVItem> keep(item);
    FireOnAction(nvaItemEvent, item);
    // Main button 0 ends the page as Ok, button 1 as Skip and button 2 as Cancel. Other buttons
    // only fire the event.
    if (item->FIndex <= 2 && item->Kind() == nkButton && FHandle)
        EndPage(item->FIndex == 0 ? nvmOk : item->FIndex == 1 ? nvmSkip : nvmCancel);
}

LRESULT __stdcall TNVForm::DialogWndStub(TNVForm* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // No exception may leave the window procedure into the system's message dispatch. Any
    // exception is handed to the helper, if one is set, and the message returns 0.
    try {
        return self->DialogWndMethod(wnd, msg, wParam, lParam);
    } catch (...) {
        if (NVHandleExceptionHelper)
            NVHandleExceptionHelper();
        return 0;
    }
}

LRESULT TNVForm::DialogWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_ACTIVATE:
            // The focus is saved on deactivation and restored on activation. Returning 0 keeps the
            // default handling from moving the focus itself.
            if (LOWORD(wParam) == WA_INACTIVE) {
                FLastFocus = GetFocus();
            } else if (FLastFocus && IsWindow(FLastFocus)) {
                ::SetFocus(FLastFocus);
            }
            return 0;
        case WM_ERASEBKGND:
            PaintHeader(reinterpret_cast<HDC>(wParam));
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(wnd, &ps);
            // Items paint in FItems order. Only edits and images draw anything here, since the
            // others have their own windows.
            if (dc)
                for (TIntfPtr<TNVItem>& item : FItems)
                    item->FormPaint(dc);
            EndPaint(wnd, &ps);
            return 0;
        }
        case WM_SYSCOMMAND:
            // This blocks the close box and Alt+F4 while Cancel is disabled.
            if ((wParam & 0xFFF0) == SC_CLOSE && !CancelEnabled())
                return 0;
            break;
        case WM_CLOSE:
            if (!CancelEnabled())
                return 0;
            // The page is marked cancelled before the default handling destroys the window, which
            // then ends RunLoop.
            ClosePage(nvmCancel);
            break;
        case WM_SETCURSOR: {
            POINT p;
            GetCursorPos(&p);
            ScreenToClient(wnd, &p);
            // The 9x line before 98 and NT 4 have no hand cursor: the arrow stays.
            const HCURSOR hand = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_HAND));
            if (hand && IsWindowEnabled(wnd) && ImageAt(MAKELPARAM(p.x, p.y))) {
                SetCursor(hand);
                return TRUE;
            }
            break;
        }
        case WM_DRAWITEM: {
            const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            // rcItem is replaced by the control's full client rectangle before the item draws. The
            // message returns 1 whether or not a matching item is found.
            if (TNVItem* item = ItemOfWindow(draw->hwndItem)) {
                RECT client;
                GetClientRect(draw->hwndItem, &client);
                DRAWITEMSTRUCT copy = *draw;
                copy.rcItem = client;
                item->OwnerDraw(copy);
            }
            return 1;
        }
        case WM_COMMAND: {
            // Default handling comes first, so OnCommand may end and destroy the page last.
            const LRESULT r = DefWindowProcAW(wnd, msg, wParam, lParam);
            OnCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam), LOWORD(wParam));
            return r;
        }
        case WM_TIMER:
            // Each tick fires an item event with no item.
            if (wParam == CPageTimer) {
                FireOnAction(nvaItemEvent, nullptr);
                return 0;
            }
            break;
        case WM_CTLCOLOREDIT: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            TNVItem* item = ItemOfWindow(reinterpret_cast<HWND>(lParam));
            COLORREF colour = RGB(0, 0, 0);
            // Edits whose FNColored flag is clear show their text dark red while invalid and dark
            // green while valid. All other edits use black on the window colour.
            if (item && item->Kind() == nkEdit) {
                const TNVEdit* edit = static_cast<TNVEdit*>(item);
                if (!edit->FNColored)
                    colour = edit->FNValid ? RGB(128, 0, 0) : RGB(0, 128, 0);
            }
            SetTextColor(dc, colour);
            SetBkColor(dc, Sys(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        case WM_LBUTTONDOWN:
            // A press on a clickable image captures the mouse. The click counts only if the button
            // is released over the same image, so dragging off the image cancels it.
            if (TNVItem* image = ImageAt(lParam)) {
                FCap = image;
                SetCapture(wnd);
                return 0;
            }
            break;
        case WM_LBUTTONUP:
            if (FCap) {
                TNVItem* image = FCap;
                FCap = nullptr;
                ReleaseCapture();
                if (ImageAt(lParam) == image)
                    FireOnAction(nvaItemEvent, image);
                return 0;
            }
            break;
    }
    return DefWindowProcAW(wnd, msg, wParam, lParam);
}
