// The exception box's owner-drawn buttons, their countdown line and flash, and the big picture.
#include "zunExcept/box/zunExceptBox.h"

#include <algorithm>

#include "zunExcept/box/zunExceptBoxDraw.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"

using namespace BoxDraw;

namespace {

// Colours of the owner-drawn buttons.
constexpr COLORREF CNormalShade = 0x101010, CPressedShade = 0x303030;  // moves the background per channel
// A flash is 8 draws with a 10 ms pause between each pair, so the blend takes at least 70 ms.
constexpr int CFlashSteps = 8;
constexpr DWORD CFlashStepTime = 10;  // ms

// Pictures: 40-byte header and square 32-bit pixels with alpha; the index is also the button's user data.
constexpr int CCantContinuePicture = 7;
// Indexed by the button index (0 to 6), then 7 for the can't-continue picture and 8 for
// CBigPicture; each name is looked up as an RT_BITMAP resource.
const wchar_t* const CPictureNames[9] = {L"ZEISEND",    L"ZEISAVE",  L"ZEIPRINT",        L"ZEISHOW", L"ZEICONTINUE",
                                         L"ZEIRESTART", L"ZEICLOSE", L"ZEICANTCONTINUE", L"ZEIBIG"};

void TextOutBox(HDC dc, int x, int y, const std::wstring& text) {
    if (IsWin9x()) {
        NoteAnsiPath(apBoxText);
        const std::string a = WideToAnsi(text);
        TextOutA(dc, x, y, a.c_str(), static_cast<int>(a.size()));
    } else {
        TextOutW(dc, x, y, text.c_str(), static_cast<int>(text.size()));
    }
}

// Up to `limit` characters of a window's text.
std::wstring WindowTextOf(HWND wnd, int limit) {
    if (IsWin9x()) {
        NoteAnsiPath(apBoxText);
        // One character can take two bytes in a double-byte code page, so the buffer holds limit*2
        // bytes plus the terminator. The wide result is cut back to `limit` afterwards.
        std::string a(static_cast<size_t>(limit) * 2 + 1, '\0');  // double-byte code pages
        a.resize(std::max(0, GetWindowTextA(wnd, a.data(), static_cast<int>(a.size()))));
        std::wstring w = AnsiToWide(a);
        if (w.size() > static_cast<size_t>(limit))
            w.resize(limit);
        return w;
    }
    std::wstring w(static_cast<size_t>(limit) + 1, L'\0');
    // GetWindowTextW copies at most `limit` characters plus the terminator and answers the count;
    // resizing to that count drops the terminator and the unused space.
    w.resize(std::max(0, GetWindowTextW(wnd, w.data(), limit + 1)));
    return w;
}

BYTE Channel(COLORREF c, int shift) {
    return static_cast<BYTE>((c >> shift) & 0xFF);
}

// Moves each channel by the shade: brighter (saturating) unless more than one channel would overflow.
COLORREF ShadeColor(COLORREF color, COLORREF shade, bool disabled) {
    // Channel i covers bits i*8 to i*8+7, so i = 0 is red, 1 green and 2 blue in a COLORREF.
    int delta[3], value[3], over = 0;
    for (int i = 0; i < 3; ++i) {
        delta[i] = Channel(shade, i * 8);
        if (disabled)
            delta[i] /= 2;
        value[i] = Channel(color, i * 8);
        // The test is > 256, not > 255. With a delta of 16, a channel of 241 counts (257) but 240
        // does not (256), and 240 is still clipped to 255 by the min. White with a 16 shade
        // overflows in all three channels, so every channel darkens to 239.
        if (value[i] + delta[i] > 256)
            ++over;
    }
    for (int i = 0; i < 3; ++i)
        value[i] = over <= 1 ? std::min(255, value[i] + delta[i]) : std::max(0, value[i] - delta[i]);
    return RGB(value[0], value[1], value[2]);
}

// Mixes linearly: part 0 gives `from` and part == parts gives `to`. With part 4 of 8, a channel
// going from 0 to 255 gives (0*4 + 255*4)/8 = 127. `parts` must not be zero.
COLORREF BlendColor(COLORREF from, COLORREF to, int part, int parts) {
    int c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = (Channel(from, i * 8) * (parts - part) + Channel(to, i * 8) * part) / parts;
    return RGB(c[0], c[1], c[2]);
}

// DIB pixels are 0x00RRGGBB; COLORREF is 0x00BBGGRR.
DWORD ToPixel(COLORREF c) {
    // Example: RGB(1,2,3) is 0x00030201 as a COLORREF and becomes the pixel 0x00010203.
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

// A picture pixel (alpha in the top byte) over a DIB pixel: a = alpha + 1.
DWORD BlendPixel(DWORD under, DWORD picture) {
    // a runs from 1 to 256, so alpha 255 replaces the pixel fully and alpha 0 still weighs the
    // picture by 1/256. For a picture channel of 200 over 0 with alpha 127, a = 128 and the result
    // is 200*128/256 = 100. The loop covers only the low three bytes, so the output's top byte is
    // 0.
    const DWORD a = (picture >> 24) + 1;
    DWORD out = 0;
    for (int sh = 0; sh < 24; sh += 8)
        out |= ((((under >> sh) & 0xFF) * (256 - a) + ((picture >> sh) & 0xFF) * a) / 256) << sh;
    return out;
}

}  // namespace

// The colours follow LooksFocused, while the `focused` flag (used for the classic focus rectangle)
// follows the real FFocused. Repainting is never drawn pressed.
void TExceptionBox::PaintButton(HWND button) {
    WindowDc dc(button);
    if (!dc.Get())
        return;
    const TButtonColors colors = ButtonColors(LooksFocused(button));
    DrawButton(button, dc.Get(), button == FFocused, false, colors.text, colors.back);
}

// Blends the button's look from the other one into the focused or unfocused one; the classic look just changes.
void TExceptionBox::FlashButton(HWND button, bool toFocused) {
    WindowDc dc(button);
    if (!dc.Get())
        return;
    // In the classic look, the colours stay the plain unfocused pair, and focus shows only through
    // the focus rectangle that DrawButton draws.
    if (FClassic) {
        const TButtonColors plain = ButtonColors(false);
        DrawButton(button, dc.Get(), toFocused, false, plain.text, plain.back);
    } else {
        const TButtonColors from = ButtonColors(!toFocused), to = ButtonColors(toFocused);
        for (int step = 1; step <= CFlashSteps; ++step) {
            DrawButton(button, dc.Get(), toFocused, false, BlendColor(from.text, to.text, step, CFlashSteps),
                       BlendColor(from.back, to.back, step, CFlashSteps));
            // The final step, which lands exactly on the target colours, is not followed by a
            // pause.
            if (step < CFlashSteps)
                Sleep(CFlashStepTime);
        }
    }
    // The time of this focus change is kept in FLastFocusTime.
    FLastFocusTime = GetTickCount();
}

// `index` must be a valid CPictureNames index (0 to 8). The resource comes from the exception's
// module, and `pixels` receives size*size pixels in top-down, row-major order, each with its alpha
// in the top byte.
bool TExceptionBox::LoadPicture(int index, int size, std::basic_string<DWORD>& pixels) const {
    HMODULE module = FExc->Module();
    HRSRC res = FindResourceW(module, CPictureNames[index], reinterpret_cast<LPCWSTR>(RT_BITMAP));
    // The size must match exactly: for 16 px, 40 + 4*16*16 = 1064 bytes; for 32 px, 40 + 4096 =
    // 4136. Any other length is refused before the data is read.
    if (!res || SizeofResource(module, res) != static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + 4 * size * size))
        return false;
    HGLOBAL global = LoadResource(module, res);
    const auto* data = static_cast<const BYTE*>(global ? LockResource(global) : nullptr);
    if (!data)
        return false;
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(data);
    if (header->biWidth != size || (header->biHeight != size && header->biHeight != -size))
        return false;
    const auto* src = reinterpret_cast<const DWORD*>(data + sizeof(BITMAPINFOHEADER));
    pixels.assign(static_cast<size_t>(size) * size, 0);
    for (int y = 0; y < size; ++y) {
        // A positive height stores rows bottom-up, so row y is read from row size-1-y; a negative
        // height is already top-down.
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
    // GdiFlush makes pending GDI drawing (the fill, the frame and the countdown line) reach the
    // bits before they are read and written directly.
    GdiFlush();
    for (int y = 0; y < size; ++y) {
        const int ty = y0 + y;
        // Pixels outside the off-screen bitmap (FTmpWidth × FBtnHeight) are skipped, so a picture
        // can be placed partly off its edges.
        if (ty < 0 || ty >= FBtnHeight)
            continue;
        for (int x = 0; x < size; ++x) {
            const int tx = x0 + x;
            if (tx < 0 || tx >= FTmpWidth)
                continue;
            // The buffer is treated as top-down rows of FTmpWidth pixels each.
            DWORD& dst = FTmpBits[ty * FTmpWidth + tx];
            dst = BlendPixel(dst, pic[y * size + x]);
        }
    }
}

// Paints the button off screen, then copies it to `dc`.
void TExceptionBox::DrawButton(HWND button, HDC dc, bool focused, bool selected, COLORREF text, COLORREF back) {
    // The layers are drawn in a fixed order: background, classic frame, countdown line, focus
    // rectangle, picture, caption, then one BitBlt. BlendPicture reads the bits, so whatever was
    // drawn before it shows through the picture's transparent pixels.
    if (!FTmpDC || !FTmpBmp)
        return;
    HDC tmp = FTmpDC.Get();
    RECT client;
    GetClientRect(button, &client);
    // Only the part of the client area that fits the off-screen bitmap is drawn and copied.
    const int w = std::min<int>(client.right, FTmpWidth), h = std::min<int>(client.bottom, FBtnHeight);
    const bool enabled = IsWindowEnabled(button) != FALSE;
    const int index = ButtonIndex(button);
    const int inset = FClassic ? 2 : 0;
    const bool deep = BitsPerPixelAbove14();
    // On screens of 14 bits or fewer, the background is used unshaded.
    COLORREF bg = back;
    if (deep)
        bg = ShadeColor(back, selected ? CPressedShade : CNormalShade, !enabled);
    RECT all{0, 0, w, h};
    FillRect(tmp, &all, Runtime::UniqueBrush(CreateSolidBrush(bg)).Get());
    if (FClassic) {
        RECT frame{inset, inset, w - inset, h - inset};
        DrawFrameControl(tmp, &frame, DFC_BUTTON, DFCS_BUTTONPUSH | (selected ? DFCS_PUSHED : 0));
    }
    if (button == FTimerBtn && FTime && FOldX >= 0)
        DrawCountdownLine(w, h, inset, bg, deep);
    if (FClassic && focused) {
        RECT fr{3, 3, w - 3, h - 3};
        DrawFocusRect(tmp, &fr);
    }
    // The picture index equals the button index. A disabled continue button shows the
    // can't-continue picture instead, and a negative index draws no picture.
    int picture = index;
    if (index == bContinueApplication && !enabled)
        picture = CCantContinuePicture;
    if (picture >= 0)
        BlendPicture(picture, inset + 3, inset + 3, CSmallPictureSize);
    const std::wstring caption = WindowTextOf(button, 100);
    SelectObject(tmp, FFont1.Get());
    // The caption is centred past the picture. Example: with w = 120 and a text width of 45, tx =
    // (120 - 45 - 35)/2 + 27 = 47.
    const int tx = (w - TextWidth(tmp, caption) - 35) / 2 + 27, ty = inset + 4;
    // Disabled text is drawn twice: a white copy one pixel down and right, then the dark-shadow
    // colour on top, giving an etched look.
    if (!enabled) {
        SetTextColor(tmp, CWhite);
        TextOutBox(tmp, tx + 1, ty + 1, caption);
        SetTextColor(tmp, GetSysColor(COLOR_3DDKSHADOW));
    } else {
        SetTextColor(tmp, text);
    }
    TextOutBox(tmp, tx, ty, caption);
    BitBlt(dc, 0, 0, w, h, tmp, 0, 0, SRCCOPY);
}

// The countdown line at FOldX with, on deep screens, three blended lines on each side.
void TExceptionBox::DrawCountdownLine(int width, int height, int inset, COLORREF back, bool deep) {
    HDC tmp = FTmpDC.Get();
    // The centre line uses the dark shadow in the classic look and the button face otherwise.
    const COLORREF line = GetSysColor(FClassic ? COLOR_3DDKSHADOW : COLOR_BTNFACE);
    // A pen is created per line. SelectGuard is declared after the pen, so it is destroyed first
    // and deselects the pen before the pen itself is deleted. Lines outside the width are skipped,
    // so side lines next to an edge are dropped.
    auto vline = [&](int x, COLORREF color) {
        if (x < 0 || x >= width)
            return;
        Runtime::UniquePen pen(CreatePen(PS_SOLID, 1, color));
        Runtime::SelectGuard select(tmp, pen.Get());
        // The line runs from 2*inset to height-2*inset; for the classic inset of 2, that is from 4
        // to h-4.
        MoveToEx(tmp, x, 2 * inset, nullptr);
        LineTo(tmp, x, height - 2 * inset);
    };
    vline(FOldX, line);
    if (deep)
        for (int d = 1; d <= 3; ++d) {
            // The side lines fade outwards: d = 1 is three quarters line colour, and d = 3 is one
            // quarter line colour.
            const COLORREF c = BlendColor(line, back, d, 4);
            vline(FOldX - d, c);
            vline(FOldX + d, c);
        }
}

void TExceptionBox::DrawGraphic(HDC dc) {
    std::basic_string<DWORD> pic;
    if (!LoadPicture(CBigPicture, CBigPictureSize, pic))
        return;
    // SetDIBitsToDevice copies pixels without alpha, so the picture is first blended onto the
    // button face colour.
    const DWORD face = ToPixel(GetSysColor(COLOR_BTNFACE));
    for (DWORD& p : pic)
        p = BlendPixel(face, p);
    // The header is top-down, matching the row order that LoadPicture produces; the picture is
    // drawn at the dc's origin.
    const BITMAPINFO bi = DibInfo(CBigPictureSize, CBigPictureSize);
    SetDIBitsToDevice(dc, 0, 0, CBigPictureSize, CBigPictureSize, 0, 0, 0, CBigPictureSize, pic.data(), &bi,
                      DIB_RGB_COLORS);
}
