#pragma once
// TPopupMenu: a pop-up menu of items with click handlers. Owns its menu; items live as long as the menu.
// A handler's exception leaves Popup() to the caller's boundary (the window procedure that showed the menu).
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Runtime/Handle.h"

class TMenuItem {
  public:
    TMenuItem(HMENU menu, UINT command, std::string caption);
    const std::string& Caption() const { return caption_; }
    UINT Command() const { return command_; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);

    std::function<void()> OnClick;

  private:
    HMENU menu_;
    UINT command_;
    std::string caption_;
    bool enabled_ = true;
};

class TPopupMenu {
  public:
    TPopupMenu();
    // Appends an item; the reference stays valid as long as the menu.
    TMenuItem& Add(const std::string& caption, std::function<void()> onClick = {});
    const std::vector<std::unique_ptr<TMenuItem>>& Items() const { return items_; }
    HMENU Handle() const { return menu_.Get(); }
    // Shows the menu at screen position x, y and runs the chosen item's handler.
    void Popup(HWND owner, int x, int y);

  private:
    Runtime::UniqueMenu menu_;
    std::vector<std::unique_ptr<TMenuItem>> items_;
};
