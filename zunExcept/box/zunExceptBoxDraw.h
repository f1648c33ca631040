#pragma once
// The drawing helpers the exception box's units share: a window DC for one paint step, the buttons' colours,
// DIB headers, the screen depth and text in the window's character set (the ANSI forms in the system code page on
// the 9x line). Box thread only; nothing here raises.
#include <windows.h>

#include <string>

namespace BoxDraw {

// Pictures: the index of the big one (also its control's user data) and the sizes.
constexpr int CBigPicture = 8;
constexpr int CSmallPictureSize = 16, CBigPictureSize = 32;

// A window's DC (GetDC) for one paint step, released with the scope; Get() is null when GetDC failed.
class WindowDc {
  public:
    explicit WindowDc(HWND wnd) noexcept;
    ~WindowDc();
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    HDC Get() const noexcept { return dc_; }

  private:
    HWND wnd_;
    HDC dc_;
};

constexpr COLORREF CWhite = RGB(255, 255, 255), CBlack = RGB(0, 0, 0);
// A button's look: white text on the dark shadow when it looks focused, else black text on the face.
struct TButtonColors {
    COLORREF text, back;
};
TButtonColors ButtonColors(bool looksFocused);
// A 32-bit DIB with top-down rows.
BITMAPINFO DibInfo(int width, int height);
// The screen has more than 14 bits per pixel (true when it cannot be asked).
bool BitsPerPixelAbove14();
int TextWidth(HDC dc, const std::wstring& text);
// Measures (DT_CALCRECT) or draws text with DrawText.
void DrawBoxText(HDC dc, const std::wstring& text, RECT& rect, UINT format);

}  // namespace BoxDraw
