#pragma once
// File dialogs (GetOpenFileNameA / GetSaveFileNameA) and message boxes. Execute returns false when the user
// cancels or the dialog cannot be shown; FileName is then left as it was.
#include <windows.h>
// after windows.h
#include <commdlg.h>

#include <string>

class TWindow;

class TFileDialog {
  public:
    std::string DefaultExt;  // without the dot
    std::string Filter;      // "Text|pattern|Text|pattern"
    int FilterIndex = 1;     // 1-based, updated on confirmation
    DWORD Options = 0;       // OFN_* flags besides OFN_EXPLORER
    std::string FileName;    // initial name; the chosen one after confirmation
    std::string Title;

  protected:
    bool Run(TWindow* owner, bool save);
};

class TOpenDialog : public TFileDialog {
  public:
    bool Execute(TWindow* owner);
};

class TSaveDialog : public TFileDialog {
  public:
    bool Execute(TWindow* owner);
};

// MessageBoxA owned by `owner` (may be null); returns the button pressed.
int ShowMessageBox(TWindow* owner, const std::string& text, const std::string& caption, UINT flags);
