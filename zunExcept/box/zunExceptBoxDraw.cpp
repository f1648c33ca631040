/*
 * Implements the shared box drawing helpers. WindowDc holds a window's or the screen's DC for one
 * scope. ButtonColors picks the colour pair for a button. DibInfo fills a 32-bit top-down DIB
 * header, and BitsPerPixelAbove14 tests the screen depth. The two text functions measure or draw
 * with the wide API, except on the 9x line, where they convert to ANSI and record that path with
 * NoteAnsiPath.
 */
#include "zunExcept/box/zunExceptBoxDraw.h"

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"

namespace BoxDraw {

WindowDc::WindowDc(HWND wnd) noexcept : wnd_(wnd), dc_(GetDC(wnd)) {}

WindowDc::~WindowDc() {
    if (dc_)
        ReleaseDC(wnd_, dc_);
}

TButtonColors ButtonColors(bool looksFocused) {
    return looksFocused ? TButtonColors{CWhite, GetSysColor(COLOR_3DDKSHADOW)}
                        : TButtonColors{CBlack, GetSysColor(COLOR_BTNFACE)};
}

BITMAPINFO DibInfo(int width, int height) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    // A negative height makes the rows run top-down, so index 0 of the pixel buffer is the top
    // line.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    return bi;
}

bool BitsPerPixelAbove14() {
    WindowDc screen(nullptr);
    // Passing nullptr to WindowDc gives the screen's DC. The depth is bits per pixel times planes:
    // 16×1 = 16 passes, 8×1 = 8 does not. Without a DC, 32 is assumed, so the test passes.
    const int bits = screen.Get() ? GetDeviceCaps(screen.Get(), BITSPIXEL) * GetDeviceCaps(screen.Get(), PLANES) : 32;
    return bits > 14;
}

int TextWidth(HDC dc, const std::wstring& text) {
    SIZE size{};
    if (text.empty())
        return 0;
    if (IsWin9x()) {
        NoteAnsiPath(apBoxText);
        const std::string a = WideToAnsi(text);
        GetTextExtentPoint32A(dc, a.c_str(), static_cast<int>(a.size()), &size);
    } else {
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    }
    return size.cx;
}

void DrawBoxText(HDC dc, const std::wstring& text, RECT& rect, UINT format) {
    if (IsWin9x()) {
        NoteAnsiPath(apBoxText);
        const std::string a = WideToAnsi(text);
        DrawTextA(dc, a.c_str(), static_cast<int>(a.size()), &rect, format);
    } else {
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
    }
}

}  // namespace BoxDraw
