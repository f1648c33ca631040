/*
 * Implements the editor session and small file and folder helpers. The constructor starts the
 * program from the binary folder, waits for its main form and for input idle, then attaches a
 * remote tree reader; every later action goes through that form's controls. Loads and saves post a
 * button click, fill the common file dialog's name box, confirm with OK and then wait for the
 * caption to name the file or "Untitled". Boxes are found among the process's visible top-level
 * dialogs and exception boxes, read, and dismissed by posting a command.
 */
#include "EditorSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "MainFormIds.h"

namespace Gui {

namespace {

const char DIALOG_CLASS[] = "#32770";
const char MENU_CLASS[] = "#32768";
const int STATIC_TEXT_ID = 0xFFFF;  // the text of a message box

}  // namespace

std::string EntryName() {
    // An unset variable and an empty one both give "driver".
    const char* entry = std::getenv("ZUN_TEST_ENTRY");
    return entry && *entry ? entry : "driver";
}

std::string WorkDir(const std::string& sub) {
    std::string dir = BinaryDir() + "\\gui-work";
    // A failure because the folder already exists is ignored; the parent is made before the
    // sub-folder, since CreateDirectoryA creates only the last level.
    CreateDirectoryA(dir.c_str(), nullptr);
    if (!sub.empty()) {
        dir += "\\" + sub;
        CreateDirectoryA(dir.c_str(), nullptr);
    }
    return dir;
}

std::vector<uint8_t> ReadFileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // A missing file leaves the stream failed, which yields an empty vector rather than an error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& name) {
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each failure is reported through gtest and returns early with form_ null, so Started() is false
// and no tree reader is created.
TEditorSession::TEditorSession(const std::string& program) : program_(program) {
    app_ = std::make_unique<TProcess>(BinaryDir() + "\\" + program + ".exe");
    if (!app_->Running()) {
        ADD_FAILURE() << program << ".exe did not start from " << BinaryDir();
        return;
    }
    form_ = app_->WaitForWindow(MAINFORM_CLASS);
    if (!form_) {
        ADD_FAILURE() << program << ": no editor window";
        return;
    }
    // The result is ignored: a timeout simply proceeds to attach the tree reader.
    WaitForInputIdle(app_->Handle(), WaitLimitMs);
    tree_ = std::make_unique<TRemoteTree>(Control(IDC_TREEVIEW1), app_->Handle());
}

TEditorSession::~TEditorSession() {
    tree_.reset();
    app_.reset();
}

std::string TEditorSession::CaptionBase() const {
    // Only this exact program name gets the longer caption; any other string gets the shorter one.
    return program_ == "Talvesk" ? "Quorvane International Branding File Editor" : "Quorvane Branding File Editor";
}

bool TEditorSession::WaitForCaption(const std::string& caption) const {
    bool ok = WaitUntil([&] { return Caption() == caption; });
    EXPECT_TRUE(ok) << "caption \"" << Caption() << "\", expected \"" << caption << "\"";
    return ok;
}

bool TEditorSession::Select(const std::string& path) {
    HTREEITEM item = tree_->Find(path);
    EXPECT_NE(item, nullptr) << program_ << ": no node " << path;
    if (!item)
        return false;
    tree_->Select(item);
    // Success is read back from the tree's current selection, not taken from the select message's
    // answer.
    bool ok = tree_->Selected() == item;
    EXPECT_TRUE(ok) << path;
    return ok;
}

bool TEditorSession::Bold(const std::string& path) const {
    return tree_->Bold(tree_->Find(path));
}

bool TEditorSession::Type(int id, const std::string& text) {
    bool ok = SetWindowTextRemote(Control(id), text);
    EXPECT_TRUE(ok) << "typing into control " << id;
    return ok;
}

bool TEditorSession::CompleteFileDialog(const std::string& fileName) {
    HWND dialog = app_->WaitForWindow(DIALOG_CLASS);
    EXPECT_NE(dialog, nullptr) << "no file dialog";
    if (!dialog)
        return false;
    HWND nameBox = FindControl(dialog, 0x47c);  // cmb13: the file name combo box
    if (!nameBox)
        nameBox = FindControl(dialog, 0x480);  // edt1
    // The name box is filled with WM_SETTEXT, then OK is posted, not sent, so this thread does not
    // block while the dialog handles the name.
    if (!nameBox || !SetWindowTextRemote(nameBox, fileName)) {
        ADD_FAILURE() << "no file name box";
        return false;
    }
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    // The dialog closing is the only success signal; a name the dialog rejects keeps it open and
    // fails here after the wait limit.
    bool gone = WaitUntil([&] { return !IsWindow(dialog); });
    EXPECT_TRUE(gone) << "the file dialog stayed open for " << fileName;
    return gone;
}

bool TEditorSession::LoadPicture(const std::string& fileName) {
    HWND image = Control(IDC_IMAGE1);
    // Posted at client point (10, 10) so the picture's double-click handler opens the dialog that
    // CompleteFileDialog then fills.
    PostMessageA(image, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(10, 10));
    return CompleteFileDialog(fileName);
}

bool TEditorSession::ChooseFromPopup(int index) {
    HWND panel = Control(IDC_PANELIMAGE);
    RECT rect{};
    GetWindowRect(panel, &rect);
    // WM_CONTEXTMENU takes screen coordinates, so the menu is asked for 20 pixels right of and
    // below the panel's screen corner.
    PostMessageA(panel, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(panel), MAKELPARAM(rect.left + 20, rect.top + 20));
    HWND menu = app_->WaitForWindow(MENU_CLASS);
    EXPECT_NE(menu, nullptr) << "no pop-up menu";
    if (!menu)
        return false;
    // The menu's own loop takes the keys: no item is highlighted at first.
    for (int i = 0; i <= index; ++i)
        PostMessageA(menu, WM_KEYDOWN, VK_DOWN, 0);
    // There are index + 1 Down presses before Return: with nothing highlighted the first press
    // reaches item 0, so index 2 (Load) takes three.
    PostMessageA(menu, WM_KEYDOWN, VK_RETURN, 0);
    bool gone = WaitUntil([&] { return app_->Windows(MENU_CLASS).empty(); });
    EXPECT_TRUE(gone) << "the pop-up menu stayed open";
    return gone;
}

namespace {

const char EXCEPTION_BOX_CLASS[] = "zunExceptWndClass";  // the crash-report library's box
const char CONTINUE_CAPTION[] = "continue application";

// An empty `text` matches the first child of the class.
HWND ChildWithText(HWND parent, const char* className, const std::string& text) {
    for (HWND c = FindWindowExA(parent, nullptr, className, nullptr); c;
         c = FindWindowExA(parent, c, className, nullptr))
        if (text.empty() || WindowText(c) == text)
            return c;
    return nullptr;
}

// The message of the exception in the box: its Ctrl+C copy (the box shows the settings' text).
std::string CopiedExceptionMessage(HWND box) {
    // Emptying the clipboard first means text found afterwards can only come from this copy.
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
    std::string text;
    // The keys go to the window with the input focus: the box must have it first; on a busy machine the
    // activation can come after the keys, so the copy is asked for again while the clipboard stays empty.
    for (int attempt = 0; attempt < 3 && text.empty(); ++attempt) {
        SetForegroundWindow(box);
        WaitUntil([&] { return GetForegroundWindow() == box; }, 3000);
        keybd_event(VK_CONTROL, 0, 0, 0);
        keybd_event('C', 0, 0, 0);
        keybd_event('C', 0, KEYEVENTF_KEYUP, 0);
        keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0);
        WaitUntil(
            [&] {
                if (!OpenClipboard(nullptr))
                    return false;
                // The copy is read as ANSI CF_TEXT, and a non-empty text ends both the wait and
                // the retry loop.
                if (HANDLE data = GetClipboardData(CF_TEXT))
                    if (const char* p = static_cast<const char*>(GlobalLock(data))) {
                        text = p;
                        GlobalUnlock(data);
                    }
                CloseClipboard();
                return !text.empty();
            },
            5000);
    }
    return text;
}

}  // namespace

// Each poll checks dialogs before exception boxes and takes the first window found; the wait also
// ends when the process exits, and hwnd stays null then or on timeout.
TBox TEditorSession::WaitForBox(DWORD limitMs) {
    TBox box;
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (const char* cls : {DIALOG_CLASS, EXCEPTION_BOX_CLASS}) {
                std::vector<HWND> windows = app_->Windows(cls);
                if (!windows.empty()) {
                    found = windows.front();
                    return true;
                }
            }
            return !app_->Running();
        },
        limitMs);
    box.hwnd = found;
    if (!box.hwnd)
        return box;
    box.caption = WindowText(box.hwnd);
    char className[32] = {};
    GetClassNameA(box.hwnd, className, sizeof className);
    // The exception box's first static label plus the copied message, joined by CRLF; any other
    // box reads its static control with the message-box text id.
    if (std::string(className) == EXCEPTION_BOX_CLASS)  // an exception that escaped an event handler
        box.text = WindowText(ChildWithText(box.hwnd, "Static", "")) + "\r\n" + CopiedExceptionMessage(box.hwnd);
    else
        box.text = WindowText(FindControl(box.hwnd, STATIC_TEXT_ID));
    return box;
}

bool TEditorSession::DismissBox(const TBox& box) {
    if (!box.hwnd)
        return false;
    // Only the exception box has the continue button; any other box is closed by posting the OK
    // command.
    if (HWND cont = ChildWithText(box.hwnd, "Button", CONTINUE_CAPTION))
        PostClick(cont);  // the exception box: continue the program
    else
        PostMessageA(box.hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(box.hwnd, IDOK)));
    bool gone = WaitUntil([&] { return !IsWindow(box.hwnd); });
    EXPECT_TRUE(gone) << "box \"" << box.caption << "\" stayed open";
    return gone;
}

bool TEditorSession::NoBoxFor(DWORD ms) {
    // True only when the whole `ms` passes with neither a dialog nor an exception box of the
    // process showing.
    return !WaitUntil(
        [&] { return !app_->Windows(DIALOG_CLASS).empty() || !app_->Windows(EXCEPTION_BOX_CLASS).empty(); }, ms);
}

bool TEditorSession::SaveAs(const std::string& fileName) {
    // Deleting first means any file found afterwards can only come from this save.
    DeleteFileA(fileName.c_str());
    Click(IDC_BUTTONSAVE);
    return CompleteFileDialog(fileName) && WaitForCaption(CaptionBase() + " - [" + fileName + "]");
}

bool TEditorSession::Load(const std::string& fileName, bool refused) {
    Click(IDC_BUTTONLOAD);
    return CompleteFileDialog(fileName) &&
           WaitForCaption(CaptionBase() + " - [" + (refused ? std::string("Untitled") : fileName) + "]");
}

bool TEditorSession::Reset() {
    // The ctest entry name in the file name keeps entries running side by side from rewriting each
    // other's empty file; its zero bytes are refused, so Load waits for "Untitled".
    const std::string empty = WorkDir() + "\\empty-" + EntryName() + ".qbx";
    WriteFileBytes(empty, {});
    return Load(empty, true);
}

}  // namespace Gui
