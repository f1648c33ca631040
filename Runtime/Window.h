#pragma once
// TWindow: the object behind one window. Our own classes (forms, panels, images) find their object from
// lpCreateParams at WM_NCCREATE; system controls carry it in a window property. Owns its window. Every window
// procedure is noexcept: an exception from a handler goes to Runtime::HandleAppException.
#include <windows.h>

#include <string>

#include "Runtime/Handle.h"

class TPopupMenu;

// Arguments shared by every control; designated initialisers name what differs from the defaults.
struct TControlArgs {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    std::string Caption = {};
    int Id = 0;
    bool Visible = true;
    bool Enabled = true;
    COLORREF Color = CLR_INVALID;  // background; CLR_INVALID = the control's default (mostly the parent's)
    bool ReadOnly = false;
};

class TWindow {
  public:
    TWindow() = default;
    virtual ~TWindow();
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;

    HWND Handle() const { return hwnd_; }
    TWindow* Parent() const { return parent_; }
    int Id() const;

    std::string Text() const;
    void SetText(const std::string& text);
    bool Visible() const;  // own flag: true also while a parent is hidden
    void SetVisible(bool visible);
    bool Enabled() const;
    void SetEnabled(bool enabled);
    void SetBounds(int left, int top, int width, int height);
    RECT ClientRect() const;
    void Invalidate();
    void SetFocus();

    // Effective background colour (own, else the parent's) and a brush of it, owned by this window.
    COLORREF Color() const;
    void SetColor(COLORREF color);
    HBRUSH BackgroundBrush();

    // Shown on right click (also for children that do not handle it themselves). Not owned.
    TPopupMenu* PopupMenu = nullptr;

    // The object of a window created by this layer, or null.
    static TWindow* FromHandle(HWND hwnd);

  protected:
    // Creates a window of one of our own classes (registered once per name) with this object behind it.
    void CreateOwn(const char* className,
                   TWindow* parent,
                   const TControlArgs& args,
                   DWORD style,
                   DWORD exStyle,
                   UINT classStyle = CS_DBLCLKS);
    // Creates a system control as a child of `parent`.
    void CreateSystem(const char* className, TWindow* parent, const TControlArgs& args, DWORD style, DWORD exStyle);

    // Messages of our own classes. The default reflects WM_COMMAND, WM_NOTIFY, WM_DRAWITEM and WM_CTLCOLOR* to
    // the child's object, shows the pop-up menu and the hourglass, and passes the rest to DefWindowProc.
    virtual LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // Reflected from the parent to a child's object.
    virtual void OnCommand(WORD notifyCode) {}
    virtual bool OnNotify(NMHDR* header, LRESULT& result) { return false; }
    virtual void OnDrawItem(const DRAWITEMSTRUCT& item) {}
    // Fills the window's background (forms, panels); also used when a child asks through WM_PRINTCLIENT.
    virtual void PaintBackground(HDC dc);

  private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept;
    void Attach(HWND hwnd, TWindow* parent, const TControlArgs& args);

    HWND hwnd_ = nullptr;
    TWindow* parent_ = nullptr;
    bool ownClass_ = false;
    COLORREF color_ = CLR_INVALID;
    Runtime::UniqueBrush brush_;
    COLORREF brushColor_ = CLR_INVALID;
};

// The class library's font: "MS Sans Serif", 8 point. Shared; never freed while the program runs.
HFONT DefaultFont();
// Text extent of `text` in the default font.
SIZE DefaultTextExtent(const std::string& text);
