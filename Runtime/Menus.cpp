/*
 * Builds a pop-up menu whose item command ids are their position plus one. TrackPopupMenu returns
 * the chosen id, which maps back to the item whose handler then runs. Items are held through
 * unique_ptr, so references returned by Add survive vector growth.
 */
#include "Runtime/Menus.h"

#include "Runtime/Exceptions.h"

TMenuItem::TMenuItem(HMENU menu, UINT command, std::string caption)
    : menu_(menu), command_(command), caption_(std::move(caption)) {}

void TMenuItem::SetEnabled(bool enabled) {
    enabled_ = enabled;
    EnableMenuItem(menu_, command_, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

TPopupMenu::TPopupMenu() : menu_(CreatePopupMenu()) {
    if (!menu_)
        RaiseLastOSError();
}

TMenuItem& TPopupMenu::Add(const std::string& caption, std::function<void()> onClick) {
    UINT command = static_cast<UINT>(items_.size()) + 1;  // 0 is "nothing chosen"
    if (!AppendMenuA(menu_.Get(), MF_STRING, command, caption.c_str()))
        RaiseLastOSError();
    items_.push_back(std::make_unique<TMenuItem>(menu_.Get(), command, caption));
    items_.back()->OnClick = std::move(onClick);
    return *items_.back();
}

void TPopupMenu::Popup(HWND owner, int x, int y) {
    SetForegroundWindow(owner);
    UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu_.Get(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN, x, y, 0, owner, nullptr));
    // 0 means the menu was dismissed; id 3 selects items_[2], and a disabled item runs nothing.
    if (chosen == 0 || chosen > items_.size())
        return;
    TMenuItem& item = *items_[chosen - 1];
    if (item.Enabled() && item.OnClick)
        item.OnClick();
}
