#pragma once
// Standard controls over the system's classes: label, edit, memo, button, check box, group box.
// Each is created once from TControlArgs (creation failure raises EOSError); events are plain callbacks.
#include <functional>
#include <string>

#include "Runtime/Window.h"

class TLabel : public TWindow {
  public:
    // A zero Width/Height sizes the label to its caption.
    void Create(TWindow* parent, TControlArgs args);
};

class TEdit : public TWindow {
  public:
    void Create(TWindow* parent, TControlArgs args);  // default height 21, white
    std::function<void()> OnChange;

  protected:
    void OnCommand(WORD notifyCode) override;
};

// Multi-line, read-only, vertical scroll bar, flat border.
class TMemo : public TWindow {
  public:
    void Create(TWindow* parent, TControlArgs args);
};

class TButton : public TWindow {
  public:
    void Create(TWindow* parent, TControlArgs args);
    std::function<void()> OnClick;

  protected:
    void CreateStyled(TWindow* parent, const TControlArgs& args, DWORD style);
    void OnCommand(WORD notifyCode) override;
};

class TCheckBox : public TButton {
  public:
    void Create(TWindow* parent, TControlArgs args);
    bool Checked() const;
    void SetChecked(bool checked);  // does not run OnClick
};

// Only a frame with a caption: controls "inside" it are siblings placed over it, so create it after them.
class TGroupBox : public TWindow {
  public:
    void Create(TWindow* parent, TControlArgs args);
};
