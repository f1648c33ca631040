/*
 * Wraps Win32 windows in TWindow objects and sends their messages to virtual handlers. Windows of
 * the program's own classes use TWindow::WindowProc and keep their object in GWLP_USERDATA, linked
 * at WM_NCCREATE from the create parameter. System controls keep it in a window property set after
 * creation. FromHandle resolves either, so a parent's OnMessage can pass control messages on to
 * the child object. Colours fall back along the parent chain.
 */
#include "Runtime/Window.h"

#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Cursor.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Menus.h"

namespace {

// System controls keep their object in this property (their GWLP_USERDATA is left alone).
const char kObjectProperty[] = "TWindow.Object";

bool IsRegistered(const char* className) {
    WNDCLASSA wc{};
    return GetClassInfoA(GetModuleHandleA(nullptr), className, &wc) != 0;
}

}  // namespace

// The font is made once, on first use, and shared by every window. Its height is the negative
// character height of 8 points at the screen's resolution: at 96 pixels per inch, MulDiv(8, 96,
// 72) gives 11, so the height is -11.
HFONT DefaultFont() {
    static HFONT font = [] {
        HDC screen = GetDC(nullptr);
        int height = -MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72);
        ReleaseDC(nullptr, screen);
        return CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    }();
    return font;
}

SIZE DefaultTextExtent(const std::string& text) {
    SIZE size{};
    HDC screen = GetDC(nullptr);
    {
        Runtime::SelectGuard font(screen, DefaultFont());
        GetTextExtentPoint32A(screen, text.c_str(), static_cast<int>(text.size()), &size);
    }
    ReleaseDC(nullptr, screen);
    return size;
}

TWindow::~TWindow() {
    // Acts only while the handle is alive and still resolves to this object. The link and hwnd_
    // are cleared before DestroyWindow, so WM_DESTROY and WM_NCDESTROY find no object and
    // WindowProc hands them to DefWindowProcA.
    if (hwnd_ && IsWindow(hwnd_) && FromHandle(hwnd_) == this) {
        HWND hwnd = hwnd_;
        if (ownClass_) {
            SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        } else {
            RemovePropA(hwnd, kObjectProperty);
        }
        hwnd_ = nullptr;
        DestroyWindow(hwnd);
    }
}

TWindow* TWindow::FromHandle(HWND hwnd) {
    if (!hwnd)
        return nullptr;
    if (auto* object = static_cast<TWindow*>(GetPropA(hwnd, kObjectProperty)))
        return object;
    // Only our own classes keep the object in GWLP_USERDATA; their window procedure is ours.
    if (reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, GWLP_WNDPROC)) != &TWindow::WindowProc)
        return nullptr;
    return reinterpret_cast<TWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

void TWindow::Attach(HWND hwnd, TWindow* parent, const TControlArgs& args) {
    hwnd_ = hwnd;
    parent_ = parent;
    color_ = args.Color;
    SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(DefaultFont()), FALSE);
}

void TWindow::CreateOwn(const char* className,
                        TWindow* parent,
                        const TControlArgs& args,
                        DWORD style,
                        DWORD exStyle,
                        UINT classStyle) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    // A class is registered once per name; later calls with the same name reuse it and keep its
    // first class style.
    if (!IsRegistered(className)) {
        WNDCLASSA wc{};
        wc.style = classStyle;
        wc.lpfnWndProc = &TWindow::WindowProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        wc.hIcon = LoadIconA(instance, "MAINICON");
        wc.lpszClassName = className;
        if (!RegisterClassA(&wc))
            RaiseLastOSError();
    }
    ownClass_ = true;
    parent_ = parent;
    color_ = args.Color;
    if (parent)
        style |= WS_CHILD | WS_CLIPSIBLINGS;
    if (args.Visible)
        style |= WS_VISIBLE;
    if (!args.Enabled)
        style |= WS_DISABLED;
    // Passing this as the create parameter links the object at WM_NCCREATE, so WM_CREATE and other
    // messages sent during creation already reach OnMessage. For a child, the menu argument
    // carries the control id.
    HWND hwnd =
        CreateWindowExA(exStyle, className, args.Caption.c_str(), style, args.Left, args.Top, args.Width, args.Height,
                        parent ? parent->Handle() : nullptr,
                        parent ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(args.Id)) : nullptr, instance, this);
    if (!hwnd)
        RaiseLastOSError();
    Attach(hwnd, parent, args);
}

void TWindow::CreateSystem(const char* className,
                           TWindow* parent,
                           const TControlArgs& args,
                           DWORD style,
                           DWORD exStyle) {
    // A system control is always a child, so parent must not be null. Messages sent while it is
    // created reach no object, because the property is set only after CreateWindowExA returns.
    style |= WS_CHILD | WS_CLIPSIBLINGS;
    if (args.Visible)
        style |= WS_VISIBLE;
    if (!args.Enabled)
        style |= WS_DISABLED;
    HWND hwnd = CreateWindowExA(exStyle, className, args.Caption.c_str(), style, args.Left, args.Top, args.Width,
                                args.Height, parent->Handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(args.Id)),
                                GetModuleHandleA(nullptr), nullptr);
    if (!hwnd)
        RaiseLastOSError();
    SetPropA(hwnd, kObjectProperty, this);
    Attach(hwnd, parent, args);
}

int TWindow::Id() const {
    return GetDlgCtrlID(hwnd_);
}

std::string TWindow::Text() const {
    int length = GetWindowTextLengthA(hwnd_);
    // One extra byte holds the terminator. The string is cut back to what was copied, which may be
    // shorter than the reported length.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    int copied = GetWindowTextA(hwnd_, text.data(), length + 1);
    text.resize(static_cast<size_t>(copied < 0 ? 0 : copied));
    return text;
}

void TWindow::SetText(const std::string& text) {
    SetWindowTextA(hwnd_, text.c_str());
}

bool TWindow::Visible() const {
    return (GetWindowLongA(hwnd_, GWL_STYLE) & WS_VISIBLE) != 0;
}

void TWindow::SetVisible(bool visible) {
    if (Visible() != visible)
        ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
}

bool TWindow::Enabled() const {
    return IsWindowEnabled(hwnd_) != FALSE;
}

void TWindow::SetEnabled(bool enabled) {
    if (Enabled() != enabled)
        EnableWindow(hwnd_, enabled);
}

void TWindow::SetBounds(int left, int top, int width, int height) {
    MoveWindow(hwnd_, left, top, width, height, TRUE);
}

RECT TWindow::ClientRect() const {
    RECT rect{};
    GetClientRect(hwnd_, &rect);
    return rect;
}

void TWindow::Invalidate() {
    InvalidateRect(hwnd_, nullptr, TRUE);
}

void TWindow::SetFocus() {
    ::SetFocus(hwnd_);
}

COLORREF TWindow::Color() const {
    // CLR_INVALID means inherit. For example, a child without its own colour inside a parent set
    // to white paints white, and a top-level window without a colour uses the button-face colour.
    if (color_ != CLR_INVALID)
        return color_;
    if (parent_)
        return parent_->Color();
    return GetSysColor(COLOR_BTNFACE);
}

void TWindow::SetColor(COLORREF color) {
    color_ = color;
    Invalidate();
}

HBRUSH TWindow::BackgroundBrush() {
    COLORREF color = Color();
    // The cached brush is remade whenever the effective colour changed, including through a
    // parent's SetColor.
    if (!brush_ || brushColor_ != color) {
        brush_.Reset(CreateSolidBrush(color));
        brushColor_ = color;
    }
    return brush_.Get();
}

void TWindow::PaintBackground(HDC dc) {
    RECT rect = ClientRect();
    FillRect(dc, &rect, BackgroundBrush());
}

LRESULT TWindow::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_COMMAND:
            // lParam is zero for menu and accelerator commands; otherwise it is the control's
            // handle and HIWORD(wParam) its notification code.
            if (lParam) {
                if (TWindow* child = FromHandle(reinterpret_cast<HWND>(lParam))) {
                    child->OnCommand(HIWORD(wParam));
                    return 0;
                }
            }
            break;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (TWindow* child = FromHandle(header->hwndFrom)) {
                LRESULT result = 0;
                if (child->OnNotify(header, result))
                    return result;
            }
            break;
        }
        case WM_DRAWITEM: {
            auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            // For ODT_MENU, hwndItem holds a menu handle rather than a window, so menus are not
            // routed.
            if (item->CtlType != ODT_MENU) {
                if (TWindow* child = FromHandle(item->hwndItem)) {
                    child->OnDrawItem(*item);
                    return TRUE;
                }
            }
            break;
        }
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
            // Setting the child's background colour and returning its brush makes a system control
            // paint with the colour it inherits.
            if (TWindow* child = FromHandle(reinterpret_cast<HWND>(lParam))) {
                HDC dc = reinterpret_cast<HDC>(wParam);
                SetBkColor(dc, child->Color());
                SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
                return reinterpret_cast<LRESULT>(child->BackgroundBrush());
            }
            break;
        case WM_ERASEBKGND:
            PaintBackground(reinterpret_cast<HDC>(wParam));
            return TRUE;
        case WM_PRINTCLIENT:
            PaintBackground(reinterpret_cast<HDC>(wParam));
            return 0;
        case WM_CONTEXTMENU:
            if (PopupMenu) {
                // The coordinates are signed screen positions, which can be negative on monitors
                // left of or above the primary one, hence the casts to short.
                POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
                if (lParam == -1) {  // from the keyboard: the window's top left corner
                    at = POINT{0, 0};
                    ClientToScreen(hwnd_, &at);
                }
                PopupMenu->Popup(hwnd_, at.x, at.y);
                return 0;
            }
            break;
        case WM_SETCURSOR:
            // Returning TRUE keeps DefWindowProcA from restoring the class cursor.
            if (WaitCursorActive()) {
                SetCursor(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT)));
                return TRUE;
            }
            break;
        default:
            break;
    }
    return DefWindowProcA(hwnd_, msg, wParam, lParam);
}

LRESULT CALLBACK TWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
    TWindow* self = nullptr;
    // Messages that arrive before WM_NCCREATE, or come from windows of these classes made without
    // an object, find GWLP_USERDATA zero and go to DefWindowProcA.
    if (msg == WM_NCCREATE) {
        self = static_cast<TWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        if (self) {
            self->hwnd_ = hwnd;
            SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
    } else {
        self = reinterpret_cast<TWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    }
    if (!self)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    // WM_NCDESTROY is a window's last message. Clearing hwnd_ here keeps the destructor from
    // destroying the handle again.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    // Exceptions and hardware faults of a handler stop here, also inside the system's modal loops.
    struct Call {
        TWindow* Self;
        UINT Msg;
        WPARAM WParam;
        LPARAM LParam;
        LRESULT Result;
    } call{self, msg, wParam, lParam, 0};
    // If OnMessage raises or faults, Result keeps its 0 and that is returned. The object is passed
    // as the sender.
    Runtime::RunProtected(
        [](void* p) {
            auto* c = static_cast<Call*>(p);
            c->Result = c->Self->OnMessage(c->Msg, c->WParam, c->LParam);
        },
        &call, self);
    return call.Result;
}
