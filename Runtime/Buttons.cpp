/*
 * Owner-draws a push button with a glyph left of its caption. SetGlyph keeps three copies of the
 * picture: the glyph as given, a face copy whose transparent pixels take the button-face colour,
 * and a two-colour disabled copy. OnDrawItem picks one of the last two by the item state, centres
 * glyph and caption as one block, and draws the text and focus rectangle over the frame.
 */
#include "Runtime/Buttons.h"

void TBitBtn::Create(TWindow* parent, TControlArgs args) {
    CreateStyled(parent, args, BS_OWNERDRAW);
}

void TBitBtn::SetGlyph(const TBitmap& glyph) {
    glyph_.Assign(glyph);
    onFace_.Assign(glyph);
    disabled_.Assign(glyph);
    if (!onFace_.Empty()) {
        // The bottom-left pixel sets the transparent colour; reading it needs a non-empty picture,
        // hence the check above.
        uint32_t transparent = onFace_.GetPixel(0, onFace_.Height() - 1);
        uint32_t face = GetSysColor(COLOR_BTNFACE);
        uint32_t shadow = GetSysColor(COLOR_BTNSHADOW);
        for (int y = 0; y < onFace_.Height(); ++y) {
            for (int x = 0; x < onFace_.Width(); ++x) {
                uint32_t colour = onFace_.GetPixel(x, y);
                bool clear = colour == transparent;
                if (clear)
                    onFace_.SetPixel(x, y, face);
                // Weighted brightness of the original colour (3:6:1 over 10): white gives 255 and
                // (200, 200, 200) gives 200. At 192 or more the disabled copy gets face colour,
                // darker pixels get shadow.
                int luminance = (GetRValue(colour) * 3 + GetGValue(colour) * 6 + GetBValue(colour)) / 10;
                disabled_.SetPixel(x, y, clear || luminance >= 192 ? face : shadow);
            }
        }
    }
    Invalidate();
}

void TBitBtn::OnDrawItem(const DRAWITEMSTRUCT& item) {
    HDC dc = item.hDC;
    RECT rect = item.rcItem;
    bool pushed = (item.itemState & ODS_SELECTED) != 0;
    bool disabled = (item.itemState & ODS_DISABLED) != 0;
    DrawFrameControl(dc, &rect, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));

    std::string caption = Text();
    Runtime::SelectGuard font(dc, DefaultFont());
    SIZE text{};
    // Measured after the font is selected, so the width matches the drawn text.
    GetTextExtentPoint32A(dc, caption.c_str(), static_cast<int>(caption.size()), &text);
    const int spacing = onFace_.Empty() || caption.empty() ? 0 : 4;
    int glyphWidth = onFace_.Empty() ? 0 : onFace_.Width();
    int total = glyphWidth + spacing + (caption.empty() ? 0 : text.cx);
    // A 100-pixel-wide button with a 16-pixel glyph and 40-pixel text gives total 60 and x = left
    // + 20. Pushed moves everything one pixel right and down.
    int x = rect.left + (rect.right - rect.left - total) / 2 + (pushed ? 1 : 0);
    int middle = (rect.top + rect.bottom) / 2 + (pushed ? 1 : 0);

    if (!onFace_.Empty()) {
        int y = middle - onFace_.Height() / 2;
        const TBitmap& picture = disabled ? disabled_ : onFace_;
        Runtime::UniqueMemoryDc memory(CreateCompatibleDC(dc));
        Runtime::SelectGuard bitmap(memory.Get(), picture.Handle());
        BitBlt(dc, x, y, picture.Width(), picture.Height(), memory.Get(), 0, 0, SRCCOPY);
        x += glyphWidth + spacing;
    }
    if (!caption.empty()) {
        RECT textRect{x, middle - text.cy / 2, x + text.cx, middle - text.cy / 2 + text.cy};
        SetBkMode(dc, TRANSPARENT);
        if (disabled) {
            DrawStateA(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(caption.c_str()),
                       static_cast<WPARAM>(caption.size()), textRect.left, textRect.top, text.cx, text.cy,
                       DST_PREFIXTEXT | DSS_DISABLED);
        } else {
            SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
            DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &textRect, DT_SINGLELINE | DT_NOCLIP);
        }
    }
    if (item.itemState & ODS_FOCUS) {
        RECT focus = rect;
        InflateRect(&focus, -4, -4);
        DrawFocusRect(dc, &focus);
    }
}
