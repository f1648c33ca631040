/*
 * Makes a top-level form from a wanted client size. Create turns that size into the outer frame
 * for the fixed dialog style, may centre it on the desktop work area, and creates the window
 * hidden through CreateOwn; Show then displays it. WM_CLOSE destroys the window at once, and the
 * WM_DESTROY that follows calls the shared destroy hook if one is set.
 */
#include "Runtime/Forms.h"

namespace {

// One hook serves all forms; it stays null until SetFormDestroyedHook.
TFormDestroyedHook formDestroyed = nullptr;

}  // namespace

void SetFormDestroyedHook(TFormDestroyedHook hook) {
    formDestroyed = hook;
}

void TForm::Create(const TFormArgs& args) {
    // No WS_CLIPCHILDREN: group boxes leave their inside to the form's background.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    RECT frame{0, 0, args.ClientWidth, args.ClientHeight};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    int left = CW_USEDEFAULT;
    int top = CW_USEDEFAULT;
    if (args.Centered) {
        RECT work{};
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        // E.g. a work area 0 to 1024 wide and a 400-wide frame give left = (1024 - 400) / 2 = 312.
        left = work.left + (work.right - work.left - width) / 2;
        top = work.top + (work.bottom - work.top - height) / 2;
    }
    TControlArgs window{.Left = left,
                        .Top = top,
                        .Width = width,
                        .Height = height,
                        .Caption = args.Caption,
                        .Visible = false,
                        .Color = args.Color};
    CreateOwn(args.ClassName, nullptr, window, style, exStyle);
}

void TForm::Show() {
    ShowWindow(Handle(), SW_SHOWNORMAL);
    UpdateWindow(Handle());
}

void TForm::Close() {
    if (Handle())
        DestroyWindow(Handle());
}

LRESULT TForm::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CLOSE:
            Close();
            return 0;
        case WM_DESTROY:
            if (formDestroyed)
                formDestroyed(*this);
            return 0;
        default:
            return TWindow::OnMessage(msg, wParam, lParam);
    }
}
