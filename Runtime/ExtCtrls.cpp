/*
 * Two window classes painted by their own WM_PAINT handlers, both answering WM_ERASEBKGND without
 * erasing, so each paint happens once. TPanel fills, bevels and centres its caption. TImage asks
 * its parent to print its client area under the image, then blits a held copy of the picture
 * centred on it.
 */
#include "Runtime/ExtCtrls.h"

void TPanel::Create(TWindow* parent, TControlArgs args) {
    // WS_CLIPCHILDREN keeps the panel's painting off its children; WS_EX_CONTROLPARENT lets dialog
    // keyboard navigation enter them.
    CreateOwn("TPanel", parent, args, WS_CLIPCHILDREN, WS_EX_CONTROLPARENT);
}

void TPanel::PaintBackground(HDC dc) {
    RECT rect = ClientRect();
    FillRect(dc, &rect, BackgroundBrush());
    DrawEdge(dc, &rect, BDR_RAISEDINNER | BDR_SUNKENOUTER, BF_RECT);
    std::string caption = Text();
    if (!caption.empty()) {
        Runtime::SelectGuard font(dc, DefaultFont());
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        // DT_NOPREFIX shows an ampersand as it is.
        DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &rect,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
}

LRESULT TPanel::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(Handle(), &ps);
            PaintBackground(dc);
            EndPaint(Handle(), &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return TRUE;  // WM_PAINT draws everything
        case WM_SETTEXT: {
            // The base handler stores the text first; invalidating afterwards repaints the new
            // caption.
            LRESULT result = TWindow::OnMessage(msg, wParam, lParam);
            Invalidate();
            return result;
        }
        default:
            return TWindow::OnMessage(msg, wParam, lParam);
    }
}

void TImage::Create(TWindow* parent, TControlArgs args) {
    CreateOwn("TImage", parent, args, 0, 0);
}

void TImage::SetPicture(const TBitmap& picture) {
    picture_.Assign(picture);
    Invalidate();
}

void TImage::Clear() {
    picture_.SetSize(0, 0);
    Invalidate();
}

void TImage::Paint(HDC dc) {
    // The parent's background (and caption) shows wherever the picture does not cover.
    if (TWindow* parent = Parent()) {
        POINT origin{0, 0};
        MapWindowPoints(Handle(), parent->Handle(), &origin, 1);
        POINT old;
        // The viewport moves by the image's position in the parent: with the image at (10, 20),
        // the parent's point (10, 20) lands on the image's (0, 0).
        SetViewportOrgEx(dc, -origin.x, -origin.y, &old);
        SendMessageA(parent->Handle(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
        SetViewportOrgEx(dc, old.x, old.y, nullptr);
    }
    if (picture_.Empty())
        return;
    RECT rect = ClientRect();
    // A 100-pixel-wide client and a 60-pixel picture give x = 20. A larger picture gets a negative
    // offset and is cut on both sides.
    int x = (rect.right - picture_.Width()) / 2;
    int y = (rect.bottom - picture_.Height()) / 2;
    Runtime::UniqueMemoryDc memory(CreateCompatibleDC(dc));
    Runtime::SelectGuard bitmap(memory.Get(), picture_.Handle());
    BitBlt(dc, x, y, picture_.Width(), picture_.Height(), memory.Get(), 0, 0, SRCCOPY);
}

LRESULT TImage::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(Handle(), &ps);
            Paint(dc);
            EndPaint(Handle(), &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return TRUE;
        case WM_LBUTTONDBLCLK:
            if (OnDblClick)
                OnDblClick();
            return 0;
        default:
            return TWindow::OnMessage(msg, wParam, lParam);
    }
}
