/*
 * Implements the page drawing helpers over GDI: fonts made on demand, solid fills and nested
 * outlines, centred or haloed text, channel-wise colour shifts, and text calls that pick the ANSI
 * or the wide API. The choice of API is made once per process through Ansi() and then used by
 * every measuring and drawing call here. WrText builds on GetFont, GetTextExtent and TextOutAW.
 * The helpers that change DC state (selected object, background mode and colour, text colour) put
 * it back before they return, so several of them can be used in turn on one DC.
 */
#include "zunExcept/dialogs/zunNVAssistantDraw.h"

#include <algorithm>

#include "Runtime/Handle.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"

namespace NVDraw {

namespace {

// The wide or the ANSI call, as the system line wants.
bool Ansi() {
    // A function-local static, so IsWin9x runs once on the first call and every later text call
    // takes the same branch.
    static const bool ansi = IsWin9x();
    return ansi;
}

}  // namespace

HFONT GetFont(const char* face, int size, bool bold) {
    const int weight = bold ? FW_BOLD : FW_NORMAL;
    // A negative height asks for a character height of `size` rather than a cell height. The zeros
    // leave width, escapement, orientation, italic, underline, strike-out, precisions, quality and
    // pitch at their defaults.
    HFONT font = CreateFontA(-size, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
    if (!font)
        font = CreateFontA(-size, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Sans Serif");
    return font;
}

SIZE GetTextExtent(HDC dc, const std::wstring& text, int defaultWidth, int defaultHeight) {
    SIZE size{};
    BOOL ok;
    if (Ansi()) {
        // On the 9x line the text is converted first, so the extent is measured on the ANSI bytes,
        // whose count can differ from the wide length.
        const std::string ansi = WideToAnsi(text);
        ok = GetTextExtentPoint32A(dc, ansi.c_str(), static_cast<int>(ansi.size()), &size);
    } else {
        ok = GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    }
    if (!ok)
        size = {defaultWidth, defaultHeight};
    return size;
}

void FillRect(HDC dc, const RECT& rect, int inflate, COLORREF colour) {
    RECT r = rect;
    InflateRect(&r, inflate, inflate);
    Runtime::UniqueBrush brush(CreateSolidBrush(colour));
    if (brush)
        ::FillRect(dc, &r, brush.Get());
}

void FillRect(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour) {
    // The inclusive corners become a RECT whose right and bottom are one past, since GDI's
    // FillRect leaves them out; for example, 0,0,9,9 fills a 10 x 10 square.
    FillRect(dc, RECT{x1, y1, x2 + 1, y2 + 1}, 0, colour);
}

void LineRect(HDC dc, int x1, int y1, int x2, int y2, COLORREF pen, COLORREF background, int penStyle, int width) {
    Runtime::UniquePen p(CreatePen(penStyle, 1, pen));
    if (!p)
        return;
    Runtime::SelectGuard select(dc, p.Get());
    // An opaque background in `background` fills the gaps of a dashed or dotted pen style.
    const COLORREF oldBk = SetBkColor(dc, background);
    const int oldMode = SetBkMode(dc, OPAQUE);
    // Each pass draws one ring i pixels in from every side and stops early once the ring would
    // turn inside out; for example, x1=0, x2=3 with width 5 draws only the rings for i=0 and i=1.
    for (int i = 0; i < width && x1 + i <= x2 - i && y1 + i <= y2 - i; ++i) {
        // The first point is repeated so that Polyline closes the outline.
        const POINT pts[5] = {{x1 + i, y1 + i}, {x2 - i, y1 + i}, {x2 - i, y2 - i}, {x1 + i, y2 - i}, {x1 + i, y1 + i}};
        Polyline(dc, pts, 5);
    }
    SetBkMode(dc, oldMode);
    SetBkColor(dc, oldBk);
}

void WrText(HDC dc,
            int x,
            int y,
            int height,
            int width,
            COLORREF colour,
            bool halo,
            bool bold,
            int size,
            const char* face,
            const std::wstring& text) {
    Runtime::UniqueFont font(GetFont(face, size, bold));
    if (!font)
        return;
    Runtime::SelectGuard select(dc, font.Get());
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    if (width != 0) {
        const SIZE extent = GetTextExtent(dc, text, 0, 0);
        // A failed measurement gives 0 x 0, which puts the text's top-left corner at the centre of
        // the box.
        x += (width - extent.cx) / 2;
        y += (height - extent.cy) / 2;
    }
    const COLORREF oldColour = GetTextColor(dc);
    if (halo) {
        SetTextColor(dc, RGB(255, 255, 255));
        // The eight one-pixel offsets around (x, y), skipping the centre, make a white outline
        // that the coloured text is then drawn over.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy)
                    TextOutAW(Ansi(), dc, x + dx, y + dy, text);
    }
    SetTextColor(dc, colour);
    TextOutAW(Ansi(), dc, x, y, text);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
}

COLORREF DecCol(COLORREF colour, COLORREF difference, bool lighten) {
    auto shift = [&](bool up, int& clamped) {
        COLORREF result = 0;
        // Red, green and blue sit at shifts 0, 8 and 16; the top byte is not carried into the
        // result.
        for (int s = 0; s < 24; s += 8) {
            const int c = static_cast<int>((colour >> s) & 0xFF), d = static_cast<int>((difference >> s) & 0xFF);
            int v = up ? c + d : c - d;
            if (v > 255 || v < 0) {
                ++clamped;
                v = std::clamp(v, 0, 255);
            }
            result |= static_cast<COLORREF>(v) << s;
        }
        return result;
    };
    int clamped = 0;
    const COLORREF result = shift(lighten, clamped);
    // For example, lightening RGB(250,250,10) by RGB(20,20,20) clamps red and green, so the colour
    // is darkened instead, to RGB(230,230,0); blue clamps at 0 in that pass and is not counted
    // again.
    if (clamped < 2)
        return result;
    int ignored = 0;
    return shift(!lighten, ignored);
}

COLORREF LightFace() {
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    // Halfway between the face colour and white: a channel of 192 gives 128 + 96 = 224.
    return RGB(128 + GetRValue(face) / 2, 128 + GetGValue(face) / 2, 128 + GetBValue(face) / 2);
}

void TextOutAW(bool ansi, HDC dc, int x, int y, const std::wstring& text) {
    if (ansi) {
        const std::string a = WideToAnsi(text);
        TextOutA(dc, x, y, a.c_str(), static_cast<int>(a.size()));
    } else {
        TextOutW(dc, x, y, text.c_str(), static_cast<int>(text.size()));
    }
}

int DrawTextAW(bool ansi, HDC dc, const std::wstring& text, RECT& rect, UINT format) {
    if (ansi) {
        const std::string a = WideToAnsi(text);
        return DrawTextA(dc, a.c_str(), static_cast<int>(a.size()), &rect, format);
    }
    return DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
}

std::wstring GetWindowTextAW(bool ansi, HWND window) {
    // The length bounds the copy; a text growing meanwhile is cut, never overrun.
    if (ansi) {
        const int len = GetWindowTextLengthA(window);
        if (len <= 0)
            return {};
        // One extra element holds the terminator the API writes; the resize then trims to the
        // count actually copied, so a failed call (0) gives an empty text.
        std::string text(static_cast<size_t>(len) + 1, '\0');
        text.resize(static_cast<size_t>(std::max(0, GetWindowTextA(window, text.data(), len + 1))));
        return AnsiToWide(text);
    }
    const int len = GetWindowTextLengthW(window);
    if (len <= 0)
        return {};
    std::wstring text(static_cast<size_t>(len) + 1, L'\0');
    text.resize(static_cast<size_t>(std::max(0, GetWindowTextW(window, text.data(), len + 1))));
    return text;
}

void SetWindowTextAW(bool ansi, HWND window, const std::wstring& text) {
    if (ansi)
        SetWindowTextA(window, WideToAnsi(text).c_str());
    else
        SetWindowTextW(window, text.c_str());
}

}  // namespace NVDraw
