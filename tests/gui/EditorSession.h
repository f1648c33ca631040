#pragma once
// One running editor program (Velmora or Talvesk) and the actions the GUI tests take on its window: tree
// selection, typing, the file and picture dialogs, the image panel's pop-up menu and message boxes.
// Every wait has a time limit; a failed step is reported through gtest and as false.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "GuiDriver.h"

namespace Gui {

// Work folder of the GUI tests in the build tree ("<build>\gui-work\<sub>"), created on demand.
std::string WorkDir(const std::string& sub = {});
// The ctest entry that runs this driver ("driver" outside ctest): part of the names of files that the entries of one
// driver, running side by side, must not share.
std::string EntryName();
std::vector<uint8_t> ReadFileBytes(const std::string& name);
void WriteFileBytes(const std::string& name, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& name);

// A message box or other dialog of the program: caption, static text, dismissed with OK.
struct TBox {
    HWND hwnd = nullptr;
    std::string caption;
    std::string text;
};

class TEditorSession {
  public:
    explicit TEditorSession(const std::string& program);  // "Velmora" or "Talvesk"
    ~TEditorSession();

    bool Started() const { return form_ != nullptr; }
    const std::string& Program() const { return program_; }
    TProcess& Process() { return *app_; }
    HWND Form() const { return form_; }
    TRemoteTree& Tree() { return *tree_; }

    HWND Control(int id) const { return FindControl(form_, id); }
    std::string Text(int id) const { return WindowText(Control(id)); }
    bool Shown(int id) const { return IsShown(Control(id)); }
    bool Enabled(int id) const { return IsWindowEnabled(Control(id)) != FALSE; }
    std::string Caption() const { return WindowText(form_); }
    bool WaitForCaption(const std::string& caption) const;

    bool Select(const std::string& path);
    bool Bold(const std::string& path) const;
    bool Type(int id, const std::string& text);
    void Click(int id) { PostClick(Control(id)); }

    // Waits for the file dialog, enters `fileName` and confirms; true once the dialog has gone.
    bool CompleteFileDialog(const std::string& fileName);
    // Double-click on the picture, then the picture dialog with `fileName`.
    bool LoadPicture(const std::string& fileName);
    // Opens the image panel's pop-up menu and chooses the item at `index` (Clear 0, Default 1, Load 2, Save 3).
    bool ChooseFromPopup(int index);
    // The next message box (waits up to the limit); hwnd null when none came.
    TBox WaitForBox(DWORD limitMs = WaitLimitMs);
    bool DismissBox(const TBox& box);
    // No dialog or box appears within `ms`.
    bool NoBoxFor(DWORD ms);

    // Saves the document under `fileName` through the save dialog (untitled documents only).
    bool SaveAs(const std::string& fileName);
    // Loads `fileName` through the open dialog; waits for the caption to name it (or "Untitled" when refused).
    bool Load(const std::string& fileName, bool refused = false);
    // Empties the document: loads a file of no bytes, which is refused.
    bool Reset();

    std::string CaptionBase() const;

  private:
    std::string program_;
    std::unique_ptr<TProcess> app_;
    HWND form_ = nullptr;
    std::unique_ptr<TRemoteTree> tree_;
};

}  // namespace Gui
