/*
 * Finds the pieces a GUI test driver needs around the exception box: files beside the driver
 * executable, descendant windows by class, the box's first label and a button by caption, the
 * clipboard's Unicode text, synthetic Ctrl+C keystrokes and a bounded wait for an exit code.
 * BoxText and BoxButton both filter the list that Children gathers through an enumeration callback
 * filling a shared search record.
 */
#include "tests/gui/BoxDriver.h"

namespace Gui {

namespace {

struct TChildSearch {
    const char* className;
    std::vector<HWND> found;
};

// Called once for each descendant window and always returns TRUE, so the enumeration covers the
// whole subtree; a class name longer than the 64-byte buffer is cut short before the
// case-insensitive compare.
BOOL CALLBACK CollectChild(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<TChildSearch*>(param);
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    if (lstrcmpiA(name, search->className) == 0)
        search->found.push_back(hwnd);
    return TRUE;
}

}  // namespace

std::string HereFile(const char* name) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    // With no backslash in the path, find_last_of gives npos and npos + 1 wraps to 0, so the
    // result is just `name`.
    return dir.substr(0, dir.find_last_of('\\') + 1) + name;
}

std::vector<HWND> Children(HWND top, const char* className) {
    TChildSearch search{className, {}};
    EnumChildWindows(top, &CollectChild, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring ClipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr))
        return text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = p;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

void PressCtrlC() {
    keybd_event(VK_CONTROL, 0, 0, 0);
    keybd_event('C', 0, 0, 0);
    keybd_event('C', 0, KEYEVENTF_KEYUP, 0);
    keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0);
}

std::string BoxText(HWND box) {
    std::vector<HWND> labels = Children(box, "Static");
    return labels.empty() ? std::string() : WindowText(labels.front());
}

HWND BoxButton(HWND box, const std::string& caption) {
    for (HWND b : Children(box, "Button"))
        if (WindowText(b) == caption)
            return b;
    return nullptr;
}

DWORD ExitCodeAfter(HANDLE process, DWORD limitMs) {
    if (WaitForSingleObject(process, limitMs) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
}

}  // namespace Gui
