/*
 * Runs the program's message loop. Each message is wrapped in a DispatchRequest and passed to
 * DispatchOne under Runtime::RunProtected, so a fault or escaped exception while handling one
 * message returns to the loop. The constructor installs a hook that posts WM_QUIT when the main
 * form is destroyed; that ends Run, which then frees the forms.
 */
#include "Runtime/Application.h"

#include <commctrl.h>

#include "Runtime/AppExceptions.h"

namespace {

struct DispatchRequest {
    MSG* message;
    HWND mainWindow;
};

void DispatchOne(void* arg) {
    auto* request = static_cast<DispatchRequest*>(arg);
    // Keyboard navigation between the controls (Tab, arrows) as in a dialog.
    if (request->mainWindow && IsWindow(request->mainWindow) &&
        IsDialogMessageA(request->mainWindow, request->message)) {
        return;
    }
    TranslateMessage(request->message);
    DispatchMessageA(request->message);
}

// Destroying the main form ends the message loop.
void FormDestroyed(TForm& form) {
    if (Application().MainForm() == &form)
        PostQuitMessage(0);
}

}  // namespace

TApplication& Application() {
    static TApplication application;
    return application;
}

TApplication::TApplication() {
    SetFormDestroyedHook(&FormDestroyed);
}

void TApplication::Initialize() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);
}

void TApplication::Run() {
    if (mainForm_)
        mainForm_->Show();
    MSG message;
    // GetMessageA gives 0 for WM_QUIT and -1 on error, so the loop stops on either.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchRequest request{&message, mainForm_ ? mainForm_->Handle() : nullptr};
        Runtime::RunProtected(&DispatchOne, &request);
    }
    // The main-form pointer is cleared before the forms it points into are freed.
    mainForm_ = nullptr;
    forms_.clear();
}
