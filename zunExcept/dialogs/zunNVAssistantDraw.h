#pragma once
// Drawing helpers of the assistant pages, and the text calls in the wide form or, on the 9x line, the ANSI form.
// Nothing raises; a failed call leaves the DC as it was.
#include <windows.h>

#include <string>

namespace NVDraw {

// "Arial" and the like; "MS Sans Serif" when the face cannot be made. The caller deletes the font.
HFONT GetFont(const char* face, int size, bool bold);
// The text's size in the DC's font; the defaults when the call fails.
SIZE GetTextExtent(HDC dc, const std::wstring& text, int defaultWidth, int defaultHeight);
// A solid fill of the rectangle inflated by `inflate` (negative shrinks).
void FillRect(HDC dc, const RECT& rect, int inflate, COLORREF colour);
// A solid fill of x1..x2 and y1..y2, both inclusive.
void FillRect(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour);
// `width` nested one-pixel outlines of x1..x2, y1..y2 (inclusive), drawn inward.
void LineRect(HDC dc, int x1, int y1, int x2, int y2, COLORREF pen, COLORREF background, int penStyle, int width);
// Transparent text at (x, y), centred in the width x height box when width is non-zero; with halo first in white at
// the eight neighbouring offsets.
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
            const std::wstring& text);
// Adds (lighten) or subtracts the difference per channel, clamping; when two or more channels would clamp, the
// other direction is taken instead.
COLORREF DecCol(COLORREF colour, COLORREF difference, bool lighten);
// Per channel 128 + channel div 2 of the button face colour.
COLORREF LightFace();

// Text calls: the wide form unless `ansi` (the 9x line).
void TextOutAW(bool ansi, HDC dc, int x, int y, const std::wstring& text);
int DrawTextAW(bool ansi, HDC dc, const std::wstring& text, RECT& rect, UINT format);
std::wstring GetWindowTextAW(bool ansi, HWND window);
void SetWindowTextAW(bool ansi, HWND window, const std::wstring& text);

}  // namespace NVDraw
