// Window layer units in this process (needs a display: the suite runs under Xvfb).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "Runtime/Application.h"
#include "Runtime/ComCtrls.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "Runtime/Handle.h"
#include "Runtime/Registry.h"
#include "Runtime/StdCtrls.h"
#include "tests/TestThread.h"

namespace {

// A 300×300 top-level form with its own window class name, used as the parent of the controls
// under test and as the forms given to the application.
class TTestForm : public TForm {
  public:
    TTestForm() {
        Create({.ClassName = "TWindowTestsForm", .Caption = "Window tests", .ClientWidth = 300, .ClientHeight = 300});
    }
};

// Filled by the closer thread and read by the test after Join: text gets each child window's
// caption, one per line, and found records that a box was seen.
struct TBoxSeen {
    std::string text;
    bool found = false;
};

// EnumChildWindows callback that appends every child's text to the TBoxSeen behind arg; texts
// longer than 511 characters are cut by GetWindowTextA, and returning TRUE keeps the enumeration
// going.
BOOL CALLBACK CollectText(HWND hwnd, LPARAM arg) {
    char text[512] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    reinterpret_cast<TBoxSeen*>(arg)->text += std::string(text) + "\n";
    return TRUE;
}

// EnumWindows callback that stores, through arg, the first visible top-level window of this
// process whose class is #32770, the standard dialog class that message boxes use; returning FALSE
// ends the enumeration there.
BOOL CALLBACK FindOwnBox(HWND hwnd, LPARAM arg) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    if (pid == GetCurrentProcessId() && std::string(name) == "#32770" && IsWindowVisible(hwnd)) {
        *reinterpret_cast<HWND*>(arg) = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Closes the first message box of this process that shows up within the time limit; records its texts.
TTestThread CloseNextMessageBox(TBoxSeen& seen) {
    return TTestThread([&seen] {
        // Polls every 20 ms for at most 500 tries, about 10 seconds; if no box turns up in that
        // time, the thread ends with found still false.
        for (int i = 0; i < 500 && !seen.found; ++i) {
            Sleep(20);
            struct {
                HWND box = nullptr;
            } find;
            EnumWindows(&FindOwnBox, reinterpret_cast<LPARAM>(&find.box));
            if (find.box) {
                // The texts are collected before the close is posted, while the box and its
                // children still exist.
                EnumChildWindows(find.box, &CollectText, reinterpret_cast<LPARAM>(&seen));
                seen.found = true;
                // PostMessageA does not wait for the box's thread; the modal loop running inside
                // the main thread's SendMessageA picks up the message and treats it as a click on
                // OK.
                PostMessageA(find.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(find.box, IDOK)));
            }
        }
    });
}

TEST(WindowBoundary, HandlerExceptionIsShownAndTheWindowKeepsWorking) {
    TTestForm form;
    TButton button;
    int clicks = 0;
    button.Create(&form, {.Left = 8, .Top = 8, .Width = 75, .Height = 25, .Caption = "Go", .Id = 10});
    button.OnClick = [&] {
        ++clicks;
        throw Exception("Handler failed on purpose");
    };

    // Two rounds show that the boundary leaves the form usable: after the first exception, a
    // second click still reaches the handler and shows a new box, so clicks ends at 2.
    for (int round = 0; round < 2; ++round) {
        TBoxSeen seen;
        // The closer has to start before the click, because SendMessageA does not return until the
        // box it leads to is closed.
        TTestThread closer = CloseNextMessageBox(seen);
        // A WM_COMMAND with BN_CLICKED and the button's id 10, as the button itself would send to
        // its parent, runs OnClick inside the form's window procedure.
        SendMessageA(form.Handle(), WM_COMMAND, MAKEWPARAM(10, BN_CLICKED), reinterpret_cast<LPARAM>(button.Handle()));
        closer.Join();
        EXPECT_TRUE(seen.found) << "round " << round;
        EXPECT_NE(seen.text.find("Handler failed on purpose"), std::string::npos) << seen.text;
        EXPECT_TRUE(IsWindow(form.Handle()));
    }
    EXPECT_EQ(clicks, 2);
}

// Uses PM_REMOVE, so a pending WM_QUIT is taken off this thread's queue; each call both detects a
// quit and consumes it.
bool QuitPosted() {
    MSG message;
    return PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

// Forms report their destruction to the application, which ends its loop only for the main form.
TEST(Application, OnlyTheMainFormsDestructionEndsTheLoop) {
    // Drains quits left over from earlier tests so that the checks below see only the ones posted
    // here.
    while (QuitPosted()) {
    }
    TForm& main = Application().CreateForm<TTestForm>();
    TForm& other = Application().CreateForm<TTestForm>();
    ASSERT_EQ(Application().MainForm(), &main);

    // Closing the other form must post no quit, while closing the main form must post one, which
    // QuitPosted then removes.
    other.Close();
    EXPECT_FALSE(QuitPosted());
    main.Close();
    EXPECT_TRUE(QuitPosted());

    // That removal is why a fresh quit has to be posted before Run.
    PostQuitMessage(0);  // Run then ends at once and frees the forms
    Application().Run();
    EXPECT_EQ(Application().MainForm(), nullptr);
}

// A volatile null pointer, so the faulting write in the handler below is kept as a real memory
// access.
int* volatile g_nowhere = nullptr;

// A fault in a handler reached by SendMessage (as inside a system modal loop, outside the message
// loop's own frame) is stopped by the window procedure's boundary.
TEST(WindowBoundary, HardwareFaultInAHandlerIsShownAndTheWindowKeepsWorking) {
    TTestForm form;
    TButton button;
    int clicks = 0;
    button.Create(&form, {.Left = 8, .Top = 8, .Width = 75, .Height = 25, .Caption = "Go", .Id = 11});
    // Writing through the null pointer raises a hardware access violation instead of a C++ throw;
    // only the message's fixed prefix is checked, because the address and module differ between
    // runs.
    button.OnClick = [&] {
        ++clicks;
        *g_nowhere = 1;
    };
    for (int round = 0; round < 2; ++round) {
        TBoxSeen seen;
        TTestThread closer = CloseNextMessageBox(seen);
        SendMessageA(form.Handle(), WM_COMMAND, MAKEWPARAM(11, BN_CLICKED), reinterpret_cast<LPARAM>(button.Handle()));
        closer.Join();
        EXPECT_TRUE(seen.found) << "round " << round;
        EXPECT_NE(seen.text.find("Access violation at address"), std::string::npos) << seen.text;
        EXPECT_TRUE(IsWindow(form.Handle()));
    }
    EXPECT_EQ(clicks, 2);
}

// The walk through Root and Next must yield A, A1, A2, B, B1, so Next goes depth-first, visiting
// an item's children before its next sibling.
TEST(TreeView, ItemsInTreeOrderWithDataAndBoldState) {
    TTestForm form;
    TTreeView tree;
    tree.Create(&form, {.Left = 0, .Top = 0, .Width = 200, .Height = 200, .Id = 11});
    std::vector<HTREEITEM> changes;
    tree.OnChange = [&](HTREEITEM item) { changes.push_back(item); };

    int data[3] = {};
    HTREEITEM a = tree.AddChild(nullptr, "A", nullptr, 0);
    HTREEITEM a1 = tree.AddChild(a, "A1", &data[0], 1);
    HTREEITEM a2 = tree.AddChild(a, "A2", &data[1], 1);
    HTREEITEM b = tree.AddChild(nullptr, "B", nullptr, 0);
    HTREEITEM b1 = tree.AddChild(b, "B1", &data[2], 1);

    std::vector<std::string> order;
    for (HTREEITEM item = tree.Root(); item; item = tree.Next(item))
        order.push_back(tree.ItemText(item));
    EXPECT_EQ(order, (std::vector<std::string>{"A", "A1", "A2", "B", "B1"}));
    EXPECT_EQ(tree.Data(a2), &data[1]);
    // An item added with no data pointer reads back as nullptr.
    EXPECT_EQ(tree.Data(a), nullptr);
    EXPECT_EQ(tree.FirstChild(b), b1);
    EXPECT_EQ(tree.NextSibling(a1), a2);

    tree.SetBold(a2, true);
    EXPECT_TRUE(tree.Bold(a2));
    EXPECT_FALSE(tree.Bold(a1));
    tree.SetBold(a2, false);
    EXPECT_FALSE(tree.Bold(a2));
    tree.SetBold(nullptr, true);  // no node: nothing happens

    // Selecting an item in code fires OnChange with that item; earlier entries may already be in
    // changes, so only the last one is checked.
    tree.SelectItem(b1);
    EXPECT_EQ(tree.Selected(), b1);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), b1);
}

// SetText must fire OnChange exactly once, while SetChecked changes the state without firing
// OnClick.
TEST(StdControls, EditReportsChangesAndCheckBoxSetsSilently) {
    TTestForm form;
    TEdit edit;
    TCheckBox box;
    edit.Create(&form, {.Left = 0, .Top = 0, .Width = 100, .Id = 12});
    box.Create(&form, {.Left = 0, .Top = 30, .Width = 100, .Height = 17, .Caption = "Box", .Id = 13});
    int changes = 0;
    int clicks = 0;
    edit.OnChange = [&] { ++changes; };
    box.OnClick = [&] { ++clicks; };

    edit.SetText("12");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(edit.Text(), "12");
    box.SetChecked(true);
    EXPECT_TRUE(box.Checked());
    EXPECT_EQ(clicks, 0);
    edit.SetVisible(false);
    EXPECT_FALSE(edit.Visible());
}

TEST(UpDown, BoundEditShowsPlainDecimals) {
    TTestForm form;
    TEdit edit;
    TUpDown upDown;
    edit.Create(&form, {.Left = 0, .Top = 0, .Width = 49, .Caption = "0", .Id = 14});
    upDown.Create(&form, {.Left = 49, .Top = 0, .Id = 15}, edit, 0, 10000);
    // The position is set straight through UDM_SETPOS32, with the value in lParam, instead of
    // through TUpDown; the bound edit is expected to show it as its text.
    SendMessageA(upDown.Handle(), UDM_SETPOS32, 0, 1234);
    EXPECT_EQ(edit.Text(), "1234");  // no thousands separator: the editor reads the text back as an integer
}

// Writes a string through TRegistry and a REG_DWORD through the raw API, then reads both with a
// read-only TRegistry: a value that is not a string and a missing name both read as empty strings.
TEST(Registry, StringsRoundTripAndOtherTypesReadEmpty) {
    const std::string path = "Software\\ZunWindowTests";
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(path, true));
    registry.WriteString("Name", "C:\\Apps\\Sig\\");
    registry.CloseKey();
    {
        HKEY raw = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE, &raw), ERROR_SUCCESS);
        Runtime::UniqueRegKey key(raw);
        DWORD number = 7;
        ASSERT_EQ(
            RegSetValueExA(key.Get(), "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
    }

    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly(path));
    EXPECT_EQ(reader.ReadString("Name"), "C:\\Apps\\Sig\\");
    EXPECT_EQ(reader.ReadString("Missing"), "");
    EXPECT_TRUE(reader.ValueExists("Name"));
    EXPECT_EQ(reader.ReadString("Number"), "");
    EXPECT_THROW(reader.WriteString("Name", "x"), ERegistryException);  // read-only key
    reader.CloseKey();
    EXPECT_FALSE(reader.OpenKeyReadOnly(path + "\\Absent"));
    EXPECT_EQ(reader.ReadString("Name"), "");  // no key open
    // Deletes the test key so that later runs start with no key; no subkeys exist, since opening
    // Absent read-only failed.
    RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str());
}

// A move leaves its source empty, and Reset closes the handle, which GetHandleInformation failing
// on the old raw value confirms.
TEST(UniqueHandle, ResetClosesAndMoveTransfers) {
    Runtime::UniqueKernelHandle first(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(first.Valid());
    HANDLE raw = first.Get();
    Runtime::UniqueKernelHandle second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(raw, &flags));
    second.Reset();
    EXPECT_FALSE(GetHandleInformation(raw, &flags));

    Runtime::UniqueFile file;  // INVALID_HANDLE_VALUE is its empty value
    EXPECT_FALSE(file.Valid());
    EXPECT_EQ(file.Get(), INVALID_HANDLE_VALUE);
}

}  // namespace
