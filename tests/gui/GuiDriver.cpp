/*
 * Drives another process's windows from the test process: starting and closing a program, finding
 * its visible top-level windows and its controls, reading and setting text with sends that give up
 * after five seconds on a hung window, and polling conditions with WaitUntil. Tree, list and tab
 * controls are read by writing a request structure into memory allocated in the other process,
 * sending the message with that remote address and reading the answer back. Screenshots are copied
 * from the screen and repeated until two captures match or the paint limit runs out.
 */
#include "GuiDriver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Runtime/Bitmap.h"

namespace Gui {

namespace {

const DWORD SendLimitMs = 5000;

LRESULT Send(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    // A timeout, a hung window or a failed send all return 0, so callers read 0 both as an answer
    // and as a failure.
    if (!SendMessageTimeoutA(hwnd, msg, wParam, lParam, SMTO_ABORTIFHUNG, SendLimitMs, &result))
        return 0;
    return static_cast<LRESULT>(result);
}

struct TWindowSearch {
    DWORD processId;
    const char* className;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectTopLevel(HWND hwnd, LPARAM arg) {
    auto* search = reinterpret_cast<TWindowSearch*>(arg);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char name[128] = {};
    GetClassNameA(hwnd, name, sizeof name);
    // Only visible windows of the tracked process id count; hidden windows and windows of other
    // processes are skipped.
    if (pid == search->processId && lstrcmpiA(name, search->className) == 0 && IsWindowVisible(hwnd)) {
        search->found.push_back(hwnd);
    }
    return TRUE;
}

struct TControlSearch {
    int id;
    HWND found;
};

BOOL CALLBACK FindById(HWND hwnd, LPARAM arg) {
    auto* search = reinterpret_cast<TControlSearch*>(arg);
    // Returning FALSE stops the enumeration at the first descendant with this id, in enumeration
    // order.
    if (GetDlgCtrlID(hwnd) == search->id) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindUnpainted(HWND hwnd, LPARAM arg) {
    // With a null rectangle, GetUpdateRect only reports whether an update region exists; the first
    // visible child with one stops the enumeration.
    if (IsWindowVisible(hwnd) && GetUpdateRect(hwnd, nullptr, FALSE)) {
        *reinterpret_cast<bool*>(arg) = true;
        return FALSE;
    }
    return TRUE;
}

// Whether `window` or one of its visible descendants has an area waiting for WM_PAINT.
bool PaintPending(HWND window) {
    bool pending = GetUpdateRect(window, nullptr, FALSE) != FALSE;
    if (!pending)
        EnumChildWindows(window, &FindUnpainted, reinterpret_cast<LPARAM>(&pending));
    return pending;
}

// Copies the screen area `area` into `shot`.
void Capture(const RECT& area, TBitmap& shot) {
    // The bitmap takes the area's size first, so the copy below covers exactly the area's width
    // and height.
    shot.SetSize(area.right - area.left, area.bottom - area.top);
    HDC screen = GetDC(nullptr);
    {
        Runtime::UniqueMemoryDc memory(CreateCompatibleDC(screen));
        Runtime::SelectGuard select(memory.Get(), shot.Handle());
        BitBlt(memory.Get(), 0, 0, shot.Width(), shot.Height(), screen, area.left, area.top, SRCCOPY);
    }
    ReleaseDC(nullptr, screen);
    // GdiFlush ensures the batched BitBlt has completed before the caller reads the bitmap's
    // pixels.
    GdiFlush();
}

bool SamePixels(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int y = 0; y < a.Height(); ++y)
        if (memcmp(a.ScanLine(y), b.ScanLine(y), static_cast<size_t>(a.Width()) * 4) != 0)
            return false;
    return true;
}

}  // namespace

std::vector<uint32_t> WindowPixels(HWND window, int& width, int& height) {
    RECT r{};
    width = height = 0;
    if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top)
        return {};
    TBitmap shot;
    Capture(r, shot);
    width = shot.Width();
    height = shot.Height();
    std::vector<uint32_t> pixels;
    pixels.reserve(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(shot.ScanLine(y));
        for (int x = 0; x < width; ++x)
            pixels.push_back(row[x] & 0xFFFFFF);
    }
    return pixels;
}

bool WaitUntil(const std::function<bool()>& condition, DWORD limitMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        // Unsigned subtraction keeps the elapsed time right across a GetTickCount wraparound; the
        // condition is tried once even with a zero limit, then every 20 ms.
        if (GetTickCount() - start >= limitMs)
            return false;
        Sleep(20);
    }
}

std::string BinaryDir() {
    const char* dir = std::getenv("ZUN_BINARY_DIR");
    std::string path = dir ? dir : ".";
    // A path beginning with '/' gets a "Z:" prefix and every slash becomes a backslash, so
    // "/build/x" turns into "Z:\build\x".
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

TProcess::TProcess(const std::string& exePath, const std::string& arguments) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The executable path is quoted as the first token so a path with spaces stays one argument.
    std::string commandLine = "\"" + exePath + "\"";
    if (!arguments.empty())
        commandLine += " " + arguments;
    if (CreateProcessA(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info)) {
        process_.Reset(info.hProcess);
        // The thread handle is not kept beyond this block; only the process handle and id are
        // stored.
        Runtime::UniqueKernelHandle thread(info.hThread);
        id_ = info.dwProcessId;
    }
}

TProcess::~TProcess() {
    // A process that never started or has already exited needs no closing.
    if (!Running())
        return;
    for (HWND window : Windows("#32770"))
        PostMessageA(window, WM_CLOSE, 0, 0);  // open dialogs and boxes first
    for (HWND window : Windows("TMainForm"))
        PostMessageA(window, WM_CLOSE, 0, 0);
    // Up to five seconds for the program to exit after WM_CLOSE, then termination with exit code 3
    // and another bounded wait.
    if (WaitForSingleObject(process_.Get(), 5000) != WAIT_OBJECT_0) {
        TerminateProcess(process_.Get(), 3);
        WaitForSingleObject(process_.Get(), 5000);
    }
}

bool TProcess::Running() const {
    // A zero-timeout wait: WAIT_TIMEOUT means the process handle is not yet signalled, so the
    // process still runs.
    return process_ && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT;
}

std::vector<HWND> TProcess::Windows(const char* className) const {
    TWindowSearch search{id_, className, {}};
    EnumWindows(&CollectTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND TProcess::WaitForWindow(const char* className, DWORD limitMs) const {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            std::vector<HWND> windows = Windows(className);
            found = windows.empty() ? nullptr : windows.front();
            // The wait also stops once the process has exited, so a program that died returns null
            // without using the whole limit.
            return found != nullptr || !Running();
        },
        limitMs);
    return found;
}

HWND FindControl(HWND top, int id) {
    TControlSearch search{id, nullptr};
    EnumChildWindows(top, &FindById, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string WindowText(HWND hwnd) {
    char buffer[4096] = {};
    // At most 4096 chars including the terminator; the answer is the copied length, and a failed
    // send answers 0 and gives an empty string.
    LRESULT length = Send(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    return std::string(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

bool SetWindowTextRemote(HWND hwnd, const std::string& text) {
    // A nonzero answer to WM_SETTEXT means the text was set.
    return Send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
}

bool IsShown(HWND hwnd) {
    // Reads only the window's own WS_VISIBLE bit, so a child of a hidden parent still counts as
    // shown; a null handle never does.
    return hwnd && (GetWindowLongA(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
}

void PostClick(HWND button) {
    // Posts the notification a button sends its parent when clicked, without pressing the button
    // itself.
    PostMessageA(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

TRemoteTree::TRemoteTree(HWND tree, HANDLE process) : tree_(tree), process_(process) {
    // One 4096-byte block in the other process holds the TVITEMA and, after it, the text buffer
    // used by Text.
    remote_ = VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

TRemoteTree::~TRemoteTree() {
    if (remote_)
        VirtualFreeEx(process_, remote_, 0, MEM_RELEASE);
}

HTREEITEM TRemoteTree::Next(HTREEITEM item, UINT flag) const {
    return reinterpret_cast<HTREEITEM>(Send(tree_, TVM_GETNEXTITEM, flag, reinterpret_cast<LPARAM>(item)));
}

std::string TRemoteTree::Text(HTREEITEM item) const {
    if (!remote_ || !item)
        return {};
    // The text buffer starts right after the item structure; sizeof(TVITEMA) plus 1024 bytes stays
    // inside the 4096-byte block.
    char* remoteText = static_cast<char*>(remote_) + sizeof(TVITEMA);
    const int textSize = 1024;
    TVITEMA tv{};
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = item;
    tv.pszText = remoteText;
    tv.cchTextMax = textSize;
    // The remote text area is zeroed first so a short answer is still zero-terminated.
    char zero[textSize] = {};
    if (!WriteProcessMemory(process_, remote_, &tv, sizeof tv, nullptr) ||
        !WriteProcessMemory(process_, remoteText, zero, sizeof zero, nullptr)) {
        return {};
    }
    if (!Send(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(remote_)))
        return {};
    TVITEMA answer{};
    char text[textSize] = {};
    if (!ReadProcessMemory(process_, remote_, &answer, sizeof answer, nullptr))
        return {};
    // The control may answer with a pointer of its own instead of filling the buffer.
    if (!ReadProcessMemory(process_, answer.pszText, text, textSize - 1, nullptr))
        return {};
    return text;
}

bool TRemoteTree::Bold(HTREEITEM item) const {
    return (Send(tree_, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_BOLD) & TVIS_BOLD) != 0;
}

// "Group" alone finds a root; "Group/Row" searches that root's children, and every root with the
// same caption is tried in turn.
HTREEITEM TRemoteTree::Find(const std::string& path) const {
    size_t slash = path.find('/');
    std::string group = path.substr(0, slash);
    for (HTREEITEM node = Root(); node; node = Sibling(node)) {
        if (Text(node) != group)
            continue;
        if (slash == std::string::npos)
            return node;
        std::string caption = path.substr(slash + 1);
        for (HTREEITEM child = Child(node); child; child = Sibling(child))
            if (Text(child) == caption)
                return child;
    }
    return nullptr;
}

bool TRemoteTree::Select(HTREEITEM item) const {
    // TVGN_CARET makes the item the selection as a user choice would, so the control sends its
    // selection notifications.
    return Send(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)) != 0;
}

namespace {

// The remote blocks of the list and tab readers: the item structure at the start, its text behind it.
constexpr size_t RemoteBlockSize = 16384, RemoteTextOffset = 256, RemoteTextChars = 4096;

// Sends `msg` with `item` copied into the block at `remote` (its pszText pointed at the block's text part), and
// answers the zero-terminated text the control wrote there; false on any failure.
template <typename Item>
bool RemoteItemText(HWND wnd, HANDLE process, void* remote, UINT msg, WPARAM wParam, Item item, std::wstring& text) {
    if (!remote)
        return false;
    // The text part starts at offset 256; 4096 wide chars take 8192 bytes, ending at 8448, inside
    // the 16384-byte block.
    wchar_t* remoteText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + RemoteTextOffset);
    item.pszText = remoteText;
    item.cchTextMax = RemoteTextChars;
    std::wstring buffer(RemoteTextChars, L'\0');
    if (!WriteProcessMemory(process, remote, &item, sizeof item, nullptr) ||
        !WriteProcessMemory(process, remoteText, buffer.data(), buffer.size() * sizeof(wchar_t), nullptr))
        return false;
    // The message's answer is ignored; whatever the control wrote into the buffer is read back.
    Send(wnd, msg, wParam, reinterpret_cast<LPARAM>(remote));
    // One character fewer than the buffer is read so the local copy keeps a final zero, and c_str
    // then cuts at the first zero.
    if (!ReadProcessMemory(process, remoteText, buffer.data(), (buffer.size() - 1) * sizeof(wchar_t), nullptr))
        return false;
    text = buffer.c_str();
    return true;
}

}  // namespace

TRemoteList::TRemoteList(HWND list, HANDLE process) : list_(list), process_(process) {
    remote_ = VirtualAllocEx(process, nullptr, RemoteBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

TRemoteList::~TRemoteList() {
    if (remote_)
        VirtualFreeEx(process_, remote_, 0, MEM_RELEASE);
}

int TRemoteList::Rows() const {
    return static_cast<int>(Send(list_, LVM_GETITEMCOUNT, 0, 0));
}

int TRemoteList::Columns() const {
    // The column count comes from the header control; a list without a header answers 0 columns.
    HWND header = reinterpret_cast<HWND>(Send(list_, LVM_GETHEADER, 0, 0));
    return header ? static_cast<int>(Send(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

std::wstring TRemoteList::Text(int row, int column) const {
    LVITEMW item{};
    item.iSubItem = column;
    std::wstring text;
    RemoteItemText(list_, process_, remote_, LVM_GETITEMTEXTW, row, item, text);
    return text;
}

std::vector<std::wstring> TRemoteList::Row(int row) const {
    std::vector<std::wstring> cells;
    for (int c = 0, n = Columns(); c < n; ++c)
        cells.push_back(Text(row, c));
    return cells;
}

std::wstring TRemoteList::Caption(int column) const {
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT;
    std::wstring text;
    RemoteItemText(list_, process_, remote_, LVM_GETCOLUMNW, column, c, text);
    return text;
}

bool TRemoteList::ItemRect(int row, RECT& rect) const {
    RECT r{};
    // LVM_GETITEMRECT takes the wanted portion in rect.left, so the rectangle is written to the
    // remote block before sending and the answer is read back from the same place.
    r.left = LVIR_BOUNDS;
    if (!remote_ || !WriteProcessMemory(process_, remote_, &r, sizeof r, nullptr) ||
        !Send(list_, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(remote_)))
        return false;
    return ReadProcessMemory(process_, remote_, &rect, sizeof rect, nullptr) != 0;
}

std::vector<std::wstring> RemoteTabTitles(HWND tabs, HANDLE process) {
    std::vector<std::wstring> titles;
    // A failed allocation leaves `remote` null, so RemoteItemText fails and no titles are
    // returned.
    void* remote = VirtualAllocEx(process, nullptr, RemoteBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    const int count = static_cast<int>(Send(tabs, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        std::wstring title;
        if (!RemoteItemText(tabs, process, remote, TCM_GETITEMW, i, item, title))
            break;
        titles.push_back(title);
    }
    if (remote)
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return titles;
}

bool ClickRemoteTab(HWND tabs, HANDLE process, int index) {
    void* remote = VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote)
        return false;
    RECT r{};
    const bool got = Send(tabs, TCM_GETITEMRECT, index, reinterpret_cast<LPARAM>(remote)) &&
                     ReadProcessMemory(process, remote, &r, sizeof r, nullptr);
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    if (!got)
        return false;
    // Clicks the tab's center in client coordinates: a rectangle (10,0)-(90,20) gives (50,10).
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    PostMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(tabs, WM_LBUTTONUP, 0, at);
    return true;
}

std::string ScreenshotPath(const std::string& name) {
    const std::string dir = BinaryDir() + "\\screenshots";
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir + "\\" + name;
}

bool SaveScreenshot(const std::string& fileName, HWND window) {
    try {
        TBitmap shot, previous;
        const DWORD start = GetTickCount();
        for (;;) {
            RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            bool ready = true;
            if (window) {
                RECT rect{};
                if (!GetWindowRect(window, &rect) || !IntersectRect(&area, &area, &rect))
                    return false;
                // A sent message is handled once the window's thread is back in its message loop.
                DWORD_PTR answer = 0;
                // An answer to WM_NULL means the window's thread is processing messages; the
                // window is ready once neither it nor a visible child has a paint pending.
                ready = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, SendLimitMs, &answer) &&
                        !PaintPending(window);
            }
            if (ready) {
                Capture(area, shot);
                // Two consecutive equal captures mean the window has stopped changing.
                if (SamePixels(shot, previous))
                    break;
                previous.Assign(shot);
            }
            // After PaintLimitMs the latest capture is saved, and a window that never became ready
            // is captured once anyway.
            if (GetTickCount() - start >= PaintLimitMs) {
                if (!ready)
                    Capture(area, shot);
                break;
            }
            Sleep(SettleMs);
        }
        shot.SaveToFile(fileName);
        return true;
    } catch (...) {
        // Any exception, for example from saving the file, is reported as false.
        return false;
    }
}

}  // namespace Gui
