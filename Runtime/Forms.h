#pragma once
// TForm: a top-level window of its own class (named after the form type), with a fixed dialog frame, system
// menu and minimise button. A form knows no application: it reports its destruction through the hook below.
#include <string>

#include "Runtime/Window.h"

struct TFormArgs {
    const char* ClassName = "TForm";
    std::string Caption = {};
    int ClientWidth = 0;
    int ClientHeight = 0;
    COLORREF Color = CLR_INVALID;  // CLR_INVALID: the button face
    bool Centered = true;          // centred on the screen
};

class TForm;

// Called from WM_DESTROY of every form. The application installs it to end its message loop when its main form
// goes; with no hook installed, destroying a form ends nothing. Not thread-safe: set it before the loop runs.
using TFormDestroyedHook = void (*)(TForm& form);
void SetFormDestroyedHook(TFormDestroyedHook hook);

class TForm : public TWindow {
  public:
    // Created hidden; Show() makes it visible.
    void Create(const TFormArgs& args);
    void Show();
    // Closes the window at once (destroys it).
    void Close();

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
};
