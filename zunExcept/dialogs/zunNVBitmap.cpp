/*
 * Provides 32-bit bitmaps backed by a DIB section that stays selected into the bitmap's own memory
 * DC. CreateBmp builds them, and Zoom, LoadBitmap, DcToBmp and ScreenShot all produce their
 * results through it. LoadBitmap reads top-down files itself and draws them with StretchDIBits;
 * other files go through LoadImage and are copied with DcToBmp. ScreenShot captures the virtual
 * screen through DcToBmp, which can keep only this process's uncovered windows (with two
 * EnumWindows passes) and draw the cursor. Bitmaps are written as BMP or PNG byte strings. On
 * Windows 9x each 8-bit API used is counted in NVAnsiCalls.
 */
#include "zunExcept/dialogs/zunNVBitmap.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Runtime/Handle.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

const GUID IID_INVBitmap = {0x3EE757B5, 0xCC56, 0x4610, {0xA9, 0x17, 0xE8, 0x73, 0x17, 0x37, 0xD5, 0xBE}};
const char* NVCursorInfoName = "GetCursorInfo";
// One counter per 8-bit call, raised with InterlockedIncrement each time that call is used instead
// of its wide form.
volatile LONG NVAnsiCalls[acCount];

namespace {

using Runtime::UniqueFile;
using Runtime::UniqueMemoryDc;
using UniqueRegion = Runtime::UniqueHandle<Runtime::GdiObjectTraits<HRGN>>;

void NoteAnsi(TNVAnsiCall call) {
    InterlockedIncrement(&NVAnsiCalls[call]);
}

HANDLE CreateFileAW(const std::wstring& name, DWORD access, DWORD share, DWORD disposition) {
    // On Windows 9x the name is converted to the ANSI code page and the 8-bit call is counted.
    if (IsWin9x()) {
        NoteAnsi(acCreateFileA);
        return CreateFileA(WideToAnsi(name).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    return CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// SaveFileReplacing's 8-bit calls, counted with the unit's own.
void NoteFileAnsi(TFileAnsiCall call) {
    // Maps SaveFileReplacing's call codes onto this file's counters: create, delete, and anything
    // else as a move.
    NoteAnsi(call == facCreateFileA ? acCreateFileA : call == facDeleteFileA ? acDeleteFileA : acMoveFileA);
}

}  // namespace

// ---- the bitmap ---------------------------------------------------------------------------------------------

TIntfPtr<TINVBitmap> CreateBmp(int32_t width, int32_t height) {
    // Sizes are checked in 64 bits, so the product cannot overflow. 32768 by 16384 pixels is
    // exactly 2^31 bytes and is accepted; one more row is refused.
    if (width < 1 || height < 1 || int64_t{width} * height * 4 > (int64_t{1} << 31))
        return nullptr;
    try {
        TIntfPtr<TINVBitmap> bmp(new TINVBitmap);
        BITMAPINFOHEADER& h = bmp->FBIH;
        h.biSize = sizeof h;
        h.biWidth = width;
        h.biHeight = height;  // positive: bottom-up rows
        h.biPlanes = 1;
        h.biBitCount = 32;
        h.biCompression = BI_RGB;
        // At 32 bits per pixel every row is already DWORD-aligned, so the image size is simply
        // width times 4 times height.
        h.biSizeImage = static_cast<DWORD>(width) * 4 * static_cast<DWORD>(height);
        bmp->FDC = CreateCompatibleDC(nullptr);
        if (!bmp->FDC)
            return nullptr;
        void* bits = nullptr;
        bmp->FBmpH = CreateDIBSection(bmp->FDC, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bmp->FBmpH || !bits)
            return nullptr;
        bmp->FBits = static_cast<uint8_t*>(bits);
        // The DIB section stays selected for the bitmap's life, so its DC can be drawn from and
        // into directly. The previous bitmap is kept for the destructor.
        bmp->FOldBmpH = static_cast<HBITMAP>(SelectObject(bmp->FDC, bmp->FBmpH));
        return bmp;
    } catch (...) {
        return nullptr;
    }
}

TINVBitmap::~TINVBitmap() {
    // The original bitmap is selected back first, because GDI does not delete a bitmap that is
    // still selected into a DC.
    if (FDC && FOldBmpH)
        SelectObject(FDC, FOldBmpH);
    if (FDC)
        DeleteDC(FDC);
    if (FBmpH)
        DeleteObject(FBmpH);
}

HRESULT TINVBitmap::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_INVBitmap)) {
        *out = static_cast<INVBitmap*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

bool TINVBitmap::Draw(HDC dc, int32_t x, int32_t y) {
    // Copies the whole bitmap 1:1 with its top-left corner at (x, y).
    return BitBlt(dc, x, y, FBIH.biWidth, FBIH.biHeight, FDC, 0, 0, SRCCOPY) != 0;
}

std::string TINVBitmap::AsBmpStr() {
    try {
        // GdiFlush makes pending GDI drawing reach FBits before they are read.
        GdiFlush();
        // The output is a 14-byte file header plus the 40-byte info header, followed directly by
        // the pixels. 32-bit data has no palette, so the pixel offset is 54. The reserved bytes
        // stay zero from the fill.
        std::string out(54 + static_cast<size_t>(FBIH.biSizeImage), '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
        const uint32_t fileSize = FBIH.biSizeImage + 54;
        p[0] = 'B', p[1] = 'M';
        std::memcpy(p + 2, &fileSize, 4);
        p[10] = 54;
        std::memcpy(p + 14, &FBIH, 40);
        std::memcpy(p + 54, FBits, FBIH.biSizeImage);
        return out;
    } catch (...) {
        // An empty result means failure, and SaveBmp tests for exactly that.
        return {};
    }
}

std::string TINVBitmap::AsPngStr(TPngFormat format) {
    GdiFlush();
    return EncodePng(FBIH.biWidth, FBIH.biHeight, FBits, format);
}

bool TINVBitmap::SaveBmp(const std::wstring& file) {
    const std::string data = AsBmpStr();
    return !data.empty() && SaveFileReplacing(file, data, &NoteFileAnsi);
}

bool TINVBitmap::SavePng(const std::wstring& file, TPngFormat format) {
    const std::string data = AsPngStr(format);
    return !data.empty() && SaveFileReplacing(file, data, &NoteFileAnsi);
}

TIntfPtr<INVBitmap> TINVBitmap::Zoom(int32_t width, int32_t height) {
    // Returns null when FitZoomSize refuses the size, when there are no bits, or when creating or
    // resampling the copy fails. The original bitmap is never changed.
    if (!FitZoomSize(FBIH.biWidth, FBIH.biHeight, width, height) || !FBits)
        return nullptr;
    TIntfPtr<TINVBitmap> result = CreateBmp(width, height);
    if (!result)
        return nullptr;
    GdiFlush();
    if (!Resample(FBits, FBIH.biWidth, FBIH.biHeight, result->FBits, width, height))
        return nullptr;
    return result;
}

namespace {

// Wine's LoadImage gives a black picture for a top-down file; the file's own header and rows, checked against its
// size in these very bytes, are drawn through StretchDIBits instead.
TIntfPtr<INVBitmap> DrawTopDown(const std::string& data) {
    const auto* info = reinterpret_cast<const BITMAPINFO*>(data.data() + 14);
    uint32_t offBits;
    std::memcpy(&offBits, data.data() + 10, 4);
    // The stored height is negative for a top-down file, so it is negated to give the positive
    // height of the bottom-up bitmap. StretchDIBits, given the header as stored, puts the rows the
    // right way up.
    const int32_t w = info->bmiHeader.biWidth, h = -info->bmiHeader.biHeight;
    TIntfPtr<TINVBitmap> bmp = CreateBmp(w, h);
    if (!bmp ||
        StretchDIBits(bmp->DC(), 0, 0, w, h, 0, 0, w, h, data.data() + offBits, info, DIB_RGB_COLORS, SRCCOPY) <= 0)
        return nullptr;
    GdiFlush();
    return bmp;
}

}  // namespace

TIntfPtr<INVBitmap> LoadBitmap(const std::wstring& file) {
    try {
        bool topDown = false;
        std::string data;  // a top-down file whole: read once through the handle its header was checked through
        {
            // Shared for reading only: nobody writes the file while it is open here.
            UniqueFile in(CreateFileAW(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
            LARGE_INTEGER size{};
            uint8_t head[CBmpHeadLen];
            DWORD got = 0;
            // The first CBmpHeadLen bytes at most are read for BmpHeadSound, which also reports
            // whether the file is top-down.
            if (!in || !ZeGetFileSizeEx(in.Get(), size) ||
                !ReadFile(in.Get(), head, static_cast<DWORD>(std::min<LONGLONG>(size.QuadPart, sizeof head)), &got,
                          nullptr) ||
                !BmpHeadSound(head, got, static_cast<uint64_t>(size.QuadPart), &topDown))
                return nullptr;
            if (topDown) {
                // Top-down files are read whole only up to 2^31 bytes plus the header length. That
                // cap also keeps the remaining length within a DWORD for the single ReadFile.
                if (size.QuadPart > (LONGLONG{1} << 31) + CBmpHeadLen)
                    return nullptr;
                data.assign(reinterpret_cast<const char*>(head), got);
                data.resize(static_cast<size_t>(size.QuadPart));
                const DWORD rest = static_cast<DWORD>(data.size() - got);
                DWORD read = 0;
                if (rest != 0 && (!ReadFile(in.Get(), data.data() + got, rest, &read, nullptr) || read != rest))
                    return nullptr;
            }
        }
        // The inner block has ended by here, so the file is closed before LoadImage opens it again
        // by name.
        if (topDown)
            return DrawTopDown(data);
        HANDLE image;
        if (IsWin9x()) {
            NoteAnsi(acLoadImageA);
            image = LoadImageA(nullptr, WideToAnsi(file).c_str(), IMAGE_BITMAP, 0, 0,
                               LR_CREATEDIBSECTION | LR_LOADFROMFILE);
        } else {
            image = LoadImageW(nullptr, file.c_str(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION | LR_LOADFROMFILE);
        }
        Runtime::UniqueBitmap loaded(static_cast<HBITMAP>(image));
        BITMAP bm{};
        if (!loaded || !GetObjectW(loaded.Get(), sizeof bm, &bm))
            return nullptr;
        UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
        if (!dc)
            return nullptr;
        Runtime::SelectGuard select(dc.Get(), loaded.Get());
        // The loaded bitmap is copied into a 32-bit TINVBitmap through DcToBmp, without window
        // filtering or a cursor. The height is taken as absolute because it can be negative.
        return DcToBmp(dc.Get(), 0, 0, bm.bmWidth, std::abs(bm.bmHeight), false, false);
    } catch (...) {
        return nullptr;
    }
}

// ---- capture ------------------------------------------------------------------------------------------------

namespace {

// ix and iy are the capture origin in screen coordinates. rect collects the bounds of this
// process's windows, and region collects their uncovered parts, both relative to that origin.
struct TSnapshotRec {
    int32_t ix, iy;
    HRGN region;
    RECT rect;
};

bool OwnShownWindow(HWND window, RECT& r) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // Only windows of this process that are visible, not minimised and of non-empty size count.
    return pid == GetCurrentProcessId() && IsWindowVisible(window) && !IsIconic(window) && GetWindowRect(window, &r) &&
           r.right > r.left && r.bottom > r.top;
}

BOOL CALLBACK JoinBounds(HWND window, LPARAM param) {
    TSnapshotRec& rec = *reinterpret_cast<TSnapshotRec*>(param);
    RECT r;
    if (OwnShownWindow(window, r)) {
        // Rectangles are moved into capture coordinates. The starting bounds of LONG_MAX and
        // LONG_MIN let the first window set them.
        OffsetRect(&r, -rec.ix, -rec.iy);
        rec.rect.left = std::min(rec.rect.left, r.left);
        rec.rect.top = std::min(rec.rect.top, r.top);
        rec.rect.right = std::max(rec.rect.right, r.right);
        rec.rect.bottom = std::max(rec.rect.bottom, r.bottom);
    }
    return TRUE;
}

// An own window's rectangle minus every visible, non-minimised window above it, joined into the region.
BOOL CALLBACK JoinVisiblePart(HWND window, LPARAM param) {
    TSnapshotRec& rec = *reinterpret_cast<TSnapshotRec*>(param);
    RECT r;
    if (!OwnShownWindow(window, r))
        return TRUE;
    OffsetRect(&r, -rec.ix, -rec.iy);
    UniqueRegion part(CreateRectRgnIndirect(&r));
    if (!part)
        return TRUE;
    // GW_HWNDPREV walks up the z-order, so every visible window above this one is cut away,
    // whichever process owns it.
    for (HWND above = GetWindow(window, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV)) {
        RECT a;
        if (!IsWindowVisible(above) || IsIconic(above) || !GetWindowRect(above, &a))
            continue;
        OffsetRect(&a, -rec.ix, -rec.iy);
        UniqueRegion cover(CreateRectRgnIndirect(&a));
        if (cover)
            CombineRgn(part.Get(), part.Get(), cover.Get(), RGN_DIFF);
    }
    if (!rec.region)
        rec.region = part.Release();
    else
        CombineRgn(rec.region, rec.region, part.Get(), RGN_OR);
    return TRUE;
}

void DrawCursor(HDC dc, int32_t ix, int32_t iy) {
    using TGetCursorInfo = BOOL(WINAPI*)(PCURSORINFO);
    // GetCursorInfo is looked up by name at run time, so the code still runs where user32 lacks
    // it. A cursor reported as hidden is not drawn.
    const auto getCursorInfo =
        reinterpret_cast<TGetCursorInfo>(GetProcAddress(GetModuleHandleW(L"user32.dll"), NVCursorInfoName));
    CURSORINFO info{};
    info.cbSize = sizeof info;
    HCURSOR cursor = nullptr;
    POINT pos{};
    if (getCursorInfo && getCursorInfo(&info)) {
        if (!(info.flags & CURSOR_SHOWING))
            return;
        cursor = info.hCursor;
        pos = info.ptScreenPos;
    } else {
        GetCursorPos(&pos);
        const HWND under = WindowFromPoint(pos);
        const DWORD me = GetCurrentThreadId(), other = under ? GetWindowThreadProcessId(under, nullptr) : 0;
        // GetCursor reports the cursor of the calling thread's input state, so the thread is
        // briefly attached to the input of the window under the pointer to read its cursor.
        const bool attached = other && other != me && AttachThreadInput(me, other, TRUE);
        GetCursorPos(&pos);
        cursor = GetCursor();
        if (attached)
            AttachThreadInput(me, other, FALSE);
    }
    if (!cursor)
        return;
    ICONINFO icon{};
    if (GetIconInfo(cursor, &icon)) {
        // DrawIconEx places the image's top-left corner, so the hotspot is subtracted to put the
        // hotspot at the pointer position.
        pos.x -= static_cast<LONG>(icon.xHotspot);
        pos.y -= static_cast<LONG>(icon.yHotspot);
        // GetIconInfo creates copies of the cursor's bitmaps, and the caller deletes them.
        if (icon.hbmMask)
            DeleteObject(icon.hbmMask);
        if (icon.hbmColor)
            DeleteObject(icon.hbmColor);
    }
    DrawIconEx(dc, pos.x - ix, pos.y - iy, cursor, 0, 0, 0, nullptr, DI_NORMAL);
}

}  // namespace

TIntfPtr<INVBitmap>
DcToBmp(HDC dc, int32_t ix, int32_t iy, int32_t width, int32_t height, bool thisAppOnly, bool drawCursor) {
    try {
        TSnapshotRec rec{ix, iy, nullptr, {LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN}};
        UniqueRegion region;
        if (thisAppOnly) {
            EnumWindows(&JoinBounds, reinterpret_cast<LPARAM>(&rec));
            // No window of this process was found when the bounds are still at their starting
            // values.
            if (rec.rect.left > rec.rect.right)
                return nullptr;
            rec.rect.left = std::max<LONG>(rec.rect.left, 0);
            rec.rect.top = std::max<LONG>(rec.rect.top, 0);
            rec.rect.right = std::min<LONG>(rec.rect.right, width);
            rec.rect.bottom = std::min<LONG>(rec.rect.bottom, height);
            if (rec.rect.right <= rec.rect.left || rec.rect.bottom <= rec.rect.top)
                return nullptr;
            // The capture shrinks to the clamped bounds. For example, with an origin of -1920 and
            // a window at screen x 100, the bounds' left is 2020, so the origin becomes 100. The
            // second pass then builds the region in these new coordinates.
            rec.ix = ix += rec.rect.left;
            rec.iy = iy += rec.rect.top;
            width = rec.rect.right - rec.rect.left;
            height = rec.rect.bottom - rec.rect.top;
            EnumWindows(&JoinVisiblePart, reinterpret_cast<LPARAM>(&rec));
            region.Reset(rec.region);
            RECT box;
            if (!region || GetRgnBox(region.Get(), &box) == NULLREGION)
                return nullptr;
        }
        TIntfPtr<TINVBitmap> bmp = CreateBmp(width, height);
        if (!bmp)
            return nullptr;
        if (region) {
            const RECT all{0, 0, width, height};
            // Areas outside the region stay white, and the clip keeps BitBlt to the visible parts
            // of this process's windows.
            FillRect(bmp->DC(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            SelectClipRgn(bmp->DC(), region.Get());
        }
        const bool copied = BitBlt(bmp->DC(), 0, 0, width, height, dc, ix, iy, SRCCOPY) != 0;
        if (region)
            SelectClipRgn(bmp->DC(), nullptr);
        if (!copied)
            return nullptr;
        if (drawCursor)
            DrawCursor(bmp->DC(), ix, iy);
        GdiFlush();
        return bmp;
    } catch (...) {
        return nullptr;
    }
}

TIntfPtr<INVBitmap> ScreenShot(bool thisAppOnly) {
    const HDC dc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
    if (!dc)
        return nullptr;
    int32_t x = 0, y = 0, w, h;
    // The virtual screen covers all monitors. Where SM_CMONITORS reports 0, the display DC's own
    // resolution at origin 0,0 is used.
    if (GetSystemMetrics(SM_CMONITORS) > 0) {
        x = GetSystemMetrics(SM_XVIRTUALSCREEN);
        y = GetSystemMetrics(SM_YVIRTUALSCREEN);
        w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    } else {
        w = GetDeviceCaps(dc, HORZRES);
        h = GetDeviceCaps(dc, VERTRES);
    }
    TIntfPtr<INVBitmap> result = DcToBmp(dc, x, y, w, h, thisAppOnly, true);
    // The display DC is deleted only after the capture has been copied into the bitmap.
    DeleteDC(dc);
    return result;
}
