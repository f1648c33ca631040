#pragma once
// Helpers for drivers of the demo programs: files beside the driver, child windows by class, the exception
// box's text and buttons, a process's exit code. Every wait has a limit; nothing here raises.
#include <windows.h>

#include <string>
#include <vector>

#include "tests/gui/GuiDriver.h"

namespace Gui {

inline constexpr char ExceptBoxClass[] = "zunExceptWndClass";

// `name` in the driver's own folder.
std::string HereFile(const char* name);
// The descendants of `top` whose class is `className` (case-insensitive).
std::vector<HWND> Children(HWND top, const char* className);
// The box's first label: the exception text.
std::string BoxText(HWND box);
// The box's button with this caption, or null.
HWND BoxButton(HWND box, const std::string& caption);
// The clipboard's Unicode text, empty when there is none.
std::wstring ClipboardText();
// Ctrl+C as keystrokes, to whatever window has the keyboard focus.
void PressCtrlC();
// The exit code once the process ended within `limitMs`, else STILL_ACTIVE.
DWORD ExitCodeAfter(HANDLE process, DWORD limitMs);

}  // namespace Gui
