#pragma once
// Drives a running program from outside: starts it, finds its windows by class and control ID, reads them with
// messages (tree item texts through a buffer in the target process) and acts with posted messages.
// Every wait has a time limit; failures are reported as empty results or false, never as hangs.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Runtime/Handle.h"

namespace Gui {

inline constexpr DWORD WaitLimitMs = 10000;

// Polls `condition` every 20 ms until it holds or `limitMs` passed.
bool WaitUntil(const std::function<bool()>& condition, DWORD limitMs = WaitLimitMs);

// The build tree as a Windows path ("Z:\work\...") from ZUN_BINARY_DIR.
std::string BinaryDir();

// A started program; closed (and if need be terminated) when the object goes.
class TProcess {
  public:
    // `arguments` follow the quoted program path on the command line.
    explicit TProcess(const std::string& exePath, const std::string& arguments = "");
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_.Get(); }
    bool Running() const;
    // The first visible top-level window of this process with `className` (waits up to the limit).
    HWND WaitForWindow(const char* className, DWORD limitMs = WaitLimitMs) const;
    // All visible top-level windows of this process with `className`.
    std::vector<HWND> Windows(const char* className) const;

  private:
    Runtime::UniqueKernelHandle process_;
    DWORD id_ = 0;
};

// Descendant of `top` with the given control ID, or null.
HWND FindControl(HWND top, int id);
std::string WindowText(HWND hwnd);
bool SetWindowTextRemote(HWND hwnd, const std::string& text);
bool IsShown(HWND hwnd);  // own WS_VISIBLE flag
// Posts a button click to the button's parent, as the button itself would.
void PostClick(HWND button);

// A tree view in another process.
class TRemoteTree {
  public:
    TRemoteTree(HWND tree, HANDLE process);
    ~TRemoteTree();
    TRemoteTree(const TRemoteTree&) = delete;
    TRemoteTree& operator=(const TRemoteTree&) = delete;

    HTREEITEM Root() const { return Next(nullptr, TVGN_ROOT); }
    HTREEITEM Child(HTREEITEM item) const { return Next(item, TVGN_CHILD); }
    HTREEITEM Sibling(HTREEITEM item) const { return Next(item, TVGN_NEXT); }
    HTREEITEM Selected() const { return Next(nullptr, TVGN_CARET); }
    std::string Text(HTREEITEM item) const;
    bool Bold(HTREEITEM item) const;
    // Item "Group/Caption" (or a top-level "Group"), null when missing.
    HTREEITEM Find(const std::string& path) const;
    bool Select(HTREEITEM item) const;

  private:
    HTREEITEM Next(HTREEITEM item, UINT flag) const;
    HWND tree_;
    HANDLE process_;
    void* remote_ = nullptr;  // VirtualAllocEx block in the target: TVITEMA, then the text
};

// A report-view list view in another process: cell texts through LVM_GETITEMTEXTW into a buffer there.
class TRemoteList {
  public:
    TRemoteList(HWND list, HANDLE process);
    ~TRemoteList();
    TRemoteList(const TRemoteList&) = delete;
    TRemoteList& operator=(const TRemoteList&) = delete;

    int Rows() const;
    int Columns() const;  // the header's items
    std::wstring Text(int row, int column) const;
    std::vector<std::wstring> Row(int row) const;
    std::wstring Caption(int column) const;
    // The item's rectangle in the list view's client coordinates (LVIR_BOUNDS); false when not answered.
    bool ItemRect(int row, RECT& rect) const;

  private:
    HWND list_;
    HANDLE process_;
    void* remote_ = nullptr;  // VirtualAllocEx block in the target: the item structure, then the text
};

// The titles of a tab control in another process, in order.
std::vector<std::wstring> RemoteTabTitles(HWND tabs, HANDLE process);
// Selects tab `index` as a click on it does (the control notifies its parent); false without its rectangle.
bool ClickRemoteTab(HWND tabs, HANDLE process, int index);

// <build>\screenshots\<name>, the folder created on demand.
std::string ScreenshotPath(const std::string& name);

// Saves the screen area of `window` (the whole screen when null) as a 24-bit BMP file. Waits first, up to
// PaintLimitMs, until the window's thread has answered a sent message, no part of the window or its children
// waits for WM_PAINT, and two captures SettleMs apart are identical; past the limit it saves the last capture.
// False when nothing could be saved (no such window, off screen, file error).
inline constexpr DWORD PaintLimitMs = 5000;
// The screen's pixels of a window's rectangle, row by row from the top, as 0x00RRGGBB; empty on failure.
std::vector<uint32_t> WindowPixels(HWND window, int& width, int& height);
inline constexpr DWORD SettleMs = 100;
bool SaveScreenshot(const std::string& fileName, HWND window = nullptr);

}  // namespace Gui
