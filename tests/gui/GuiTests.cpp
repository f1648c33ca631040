// End-to-end tests of Velmora's editor window, driven from this process through window messages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "EditorSession.h"
#include "GuiDriver.h"
#include "MainFormIds.h"

namespace {

// Each caption check appends the document's name ("Untitled" or the full file path), then " *"
// while it is modified, then "]".
const std::string CAPTION = "Quorvane Branding File Editor - [";
// Text of the image panel while the selected image tag has no image of its own.
const std::string NO_IMAGE = "No image assigned. Default one will be used. Double-click to load an image.";

using Gui::ReadFileBytes;
using Gui::WorkDir;
using Gui::WriteFileBytes;

// One string record: name, 0, block size, text, 0, Left, Top.
std::vector<uint8_t> StringRecord(const std::string& tag, const std::string& text, int32_t left, int32_t top) {
    // The tag's characters go in without their terminator, so the pushed 0 ends the name.
    std::vector<uint8_t> bytes(tag.begin(), tag.end());
    bytes.push_back(0);
    // The size counts the text, its 0 and the two 4-byte positions: "ABC" gives 3 + 1 + 8 = 12.
    uint32_t size = static_cast<uint32_t>(text.size() + 9);
    // Little-endian, low byte first: 12 becomes 0C 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    // Positions go through uint32_t, so a negative value is written in two's complement, e.g. -1
    // as FF FF FF FF.
    for (int32_t value : {left, top})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    return bytes;
}

// Each test gets a freshly started editor process, its main window and a wrapper for its tree
// view; nothing carries over between tests except files and registry keys.
class EditorWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // Started with no arguments, so the window opens with an untitled document.
        app_ = std::make_unique<Gui::TProcess>(Gui::BinaryDir() + "\\Velmora.exe");
        // A fatal failure in SetUp skips the test body, but TearDown still runs and saves a
        // screenshot.
        ASSERT_TRUE(app_->Running()) << "Velmora.exe did not start from " << Gui::BinaryDir();
        form_ = app_->WaitForWindow(MAINFORM_CLASS);
        ASSERT_NE(form_, nullptr) << "no editor window";
        // Lets the target finish its start-up message processing before messages are sent to its
        // controls; the result is not checked.
        WaitForInputIdle(app_->Handle(), Gui::WaitLimitMs);
        // The tree wrapper needs the process handle for its buffer in the target, so it is built
        // only after the process and window exist.
        tree_ = std::make_unique<Gui::TRemoteTree>(Control(IDC_TREEVIEW1), app_->Handle());
    }

    void TearDown() override {
        // Only failing tests leave a screenshot; with no window given it captures the whole
        // screen, so dialogs over the editor are included.
        if (HasFailure()) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            Gui::SaveScreenshot(Gui::ScreenshotPath("failure-" + std::string(info->name()) + ".bmp"));
        }
        // The tree keeps a raw copy of the process handle owned by app_, so it is released while
        // that handle is still open.
        tree_.reset();
        app_.reset();
    }

    // FindControl returns null for an unknown ID, and the helpers below pass that null on to the
    // Windows calls.
    HWND Control(int id) const { return Gui::FindControl(form_, id); }
    std::string Text(int id) const { return Gui::WindowText(Control(id)); }
    bool Shown(int id) const { return Gui::IsShown(Control(id)); }
    // IsWindowEnabled returns a BOOL; comparing with FALSE turns any nonzero value into true.
    bool Enabled(int id) const { return IsWindowEnabled(Control(id)) != FALSE; }
    std::string Caption() const { return Gui::WindowText(form_); }

    // A failed ASSERT here only leaves this helper; the calling test goes on with its next steps.
    void Select(const std::string& path) {
        HTREEITEM item = tree_->Find(path);
        ASSERT_NE(item, nullptr) << path;
        tree_->Select(item);
        // Confirms the selection actually moved, since Select's own result is not checked.
        ASSERT_EQ(tree_->Selected(), item) << path;
    }
    bool Bold(const std::string& path) const { return tree_->Bold(tree_->Find(path)); }
    // Replaces the whole text, so typing "" empties the field rather than appending.
    void Type(int id, const std::string& text) { ASSERT_TRUE(Gui::SetWindowTextRemote(Control(id), text)); }

    // Waits for the file dialog, enters `fileName` and confirms; true once the dialog has gone.
    bool CompleteFileDialog(const std::string& fileName) {
        // "#32770" is the dialog window class; the first visible one of the process is taken as
        // the file dialog.
        HWND dialog = app_->WaitForWindow("#32770");
        if (!dialog)
            return false;
        // Falls back to the edit control when no combo box with that ID exists in the dialog.
        HWND nameBox = Gui::FindControl(dialog, 0x47c);  // cmb13: the file name combo box
        if (!nameBox)
            nameBox = Gui::FindControl(dialog, 0x480);  // edt1
        if (!nameBox || !Gui::SetWindowTextRemote(nameBox, fileName))
            return false;
        // Posted rather than sent, so this thread never blocks on the target's handling of OK; the
        // bounded wait below decides the outcome.
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
        // True only when the dialog window was destroyed within the limit; it says nothing about
        // the file itself.
        return Gui::WaitUntil([&] { return !IsWindow(dialog); });
    }

    std::unique_ptr<Gui::TProcess> app_;
    HWND form_ = nullptr;
    std::unique_ptr<Gui::TRemoteTree> tree_;
};

// Also writes a screenshot of the fresh window on every run, not only on failure.
TEST_F(EditorWindow, FreshWindowShowsTheTagTreeAndAnUntitledDocument) {
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("velmora.bmp"), form_));
    EXPECT_EQ(Caption(), CAPTION + "Untitled]");

    struct TGroup {
        std::string caption;
        size_t count;
        std::vector<std::string> first;  // leading rows
        std::string last;
    };
    // Groups in tree order; for the large group only the count, the first three rows and the last
    // row are checked.
    const std::vector<TGroup> expected = {
        {"General",
         5,
         {"Dialogs caption", "Company name", "Company name (full)", "Country name", "Company URL"},
         "Company URL"},
        {"Varnosk",
         7,
         {"Product name", "Startup Image", "Left Toolbar Logo", "Right Toolbar Logo", "Right Toolbar Logo Sample",
          "Disable Version", "Disable Copy-Right"},
         "Disable Copy-Right"},
        {"Glyph Support", 220, {"Search-Glyph", "Key", "Key-Generator"}, "Q77 Button Zoom Out"},
        {"Device Driver",
         6,
         {"Signing Text", "LCD Logo Text", "LCD Logo Image", "Driver Logo Image", "Driver Link Image", "Web link"},
         "Web link"},
    };
    // Groups are walked as root siblings, so their order must match the list.
    HTREEITEM group = tree_->Root();
    for (const TGroup& want : expected) {
        ASSERT_NE(group, nullptr) << want.caption;
        EXPECT_EQ(tree_->Text(group), want.caption);
        std::vector<std::string> rows;
        for (HTREEITEM row = tree_->Child(group); row; row = tree_->Sibling(row)) {
            rows.push_back(tree_->Text(row));
            // A fresh document has no values, and bold marks a tag that holds one.
            EXPECT_FALSE(tree_->Bold(row)) << rows.back();
        }
        // Fatal here, so the slice on the next line never reaches past the end of rows when fewer
        // rows came back.
        ASSERT_EQ(rows.size(), want.count) << want.caption;
        EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + want.first.size()), want.first);
        EXPECT_EQ(rows.back(), want.last);
        group = tree_->Sibling(group);
    }
    // After the four listed groups the sibling chain must end.
    EXPECT_EQ(group, nullptr) << "a fifth group";

    // Save stays disabled until something changes; setting the current file for the driver needs a
    // named document, which a fresh one lacks.
    EXPECT_FALSE(Enabled(IDC_BUTTONSAVE));
    EXPECT_FALSE(Enabled(IDC_BUTTONSETCURRENTTODRIVER));
    // Without a preset install location (see the last test) the predefined file shows this
    // placeholder and stays disabled.
    EXPECT_EQ(Text(IDC_EDITQVFILENAME), "<not specified>");
    EXPECT_FALSE(Enabled(IDC_EDITQVFILENAME));
    EXPECT_FALSE(Enabled(IDC_BUTTONLOADQVFILE));
    EXPECT_EQ(Text(IDC_MEMOHELP), "This is the help text for currently selected item.");
}

// Bold follows whether the tag has a value, while the caption mark follows any change.
TEST_F(EditorWindow, TypingATextMakesTheNodeBoldAndMarksTheCaption) {
    Select("General/Company name");
    EXPECT_TRUE(Shown(IDC_EDITTEXT));
    EXPECT_EQ(Text(IDC_MEMOHELP), "Company name, e.g. Quorvane.");
    EXPECT_EQ(Caption(), CAPTION + "Untitled]");

    // One change makes the node bold, marks the caption and enables Save.
    Type(IDC_EDITTEXT, "ABC");
    EXPECT_TRUE(Bold("General/Company name"));
    EXPECT_EQ(Caption(), CAPTION + "Untitled *]");
    EXPECT_TRUE(Enabled(IDC_BUTTONSAVE));

    // Emptying the text removes the bold, but the document stays modified: going back to the
    // original value does not clear the mark.
    Type(IDC_EDITTEXT, "");
    EXPECT_FALSE(Bold("General/Company name"));
    EXPECT_EQ(Caption(), CAPTION + "Untitled *]");
}

// The cases alternate between text and image tags, so every selection also switches the visible
// panel.
TEST_F(EditorWindow, SelectingNodesNeverMarksTheDocumentModified) {
    struct TCase {
        std::string path;
        int shownPanel;
        int hiddenPanel;
    };
    const TCase cases[] = {
        {"Varnosk/Disable Version", IDC_PANELTEXT, IDC_PANELIMAGE},
        {"General/Dialogs caption", IDC_PANELTEXT, IDC_PANELIMAGE},
        {"Device Driver/LCD Logo Image", IDC_PANELIMAGE, IDC_PANELTEXT},
        {"Device Driver/LCD Logo Text", IDC_PANELTEXT, IDC_PANELIMAGE},
    };
    for (const TCase& c : cases) {
        Select(c.path);
        EXPECT_TRUE(Shown(c.shownPanel)) << c.path;
        EXPECT_FALSE(Shown(c.hiddenPanel)) << c.path;
        // No selection, even one that swaps panels, may add " *".
        EXPECT_EQ(Caption(), CAPTION + "Untitled]") << c.path;
        EXPECT_FALSE(Enabled(IDC_BUTTONSAVE)) << c.path;
    }
}

// For an image tag the help text carries a second line with the required size.
TEST_F(EditorWindow, ImageNodeShowsItsSizeAndTheEmptyPanelCaption) {
    Select("Device Driver/LCD Logo Image");
    EXPECT_EQ(Text(IDC_MEMOHELP), "Image shown together with Logo Text after signing.\r\nImage size: 155x77");
    EXPECT_EQ(Text(IDC_PANELIMAGE), NO_IMAGE);
    // Clear and save apply to an assigned image, so only the default button shows while there is
    // none.
    EXPECT_FALSE(Shown(IDC_BITBTNCLEAR));
    EXPECT_FALSE(Shown(IDC_BITBTNSAVE));
    EXPECT_TRUE(Shown(IDC_BITBTNDEFAULT));
}

// A child is selected first, so the check below only passes once the group's selection has moved
// on to its first child.
TEST_F(EditorWindow, GroupNodeSelectsItsFirstChild) {
    Select("Device Driver/Web link");
    HTREEITEM group = tree_->Find("Device Driver");
    tree_->Select(group);
    // The move to the first child happens after the selection message returns, so it is polled for
    // up to 2 seconds.
    EXPECT_TRUE(Gui::WaitUntil([&] { return tree_->Selected() == tree_->Child(group); }, 2000));
    EXPECT_EQ(tree_->Text(tree_->Selected()), "Signing Text");
    EXPECT_EQ(Text(IDC_MEMOHELP), "Text shown on the top of LCD during signing.");
}

// Only some tags use positions; each editor shows together with its label and up-down control.
TEST_F(EditorWindow, LeftAndTopEditorsFollowTheTag) {
    struct TCase {
        std::string path;
        bool left;
        bool top;
        std::string leftText;
        std::string topText;
    };
    // The last case shows the default positions a new document gives that tag, 1 and 4.
    const TCase cases[] = {
        {"General/Dialogs caption", false, false, "0", "0"},   {"General/Company URL", false, false, "0", "0"},
        {"Device Driver/Web link", false, false, "0", "0"},    {"Device Driver/Signing Text", true, false, "1", "0"},
        {"Device Driver/LCD Logo Text", true, true, "1", "4"},  // default positions of a new document
    };
    for (const TCase& c : cases) {
        Select(c.path);
        EXPECT_TRUE(Shown(IDC_EDITTEXT)) << c.path;
        EXPECT_FALSE(Shown(IDC_CHECKBOXDISABLE)) << c.path;
        EXPECT_EQ(Shown(IDC_EDITLEFT), c.left) << c.path;
        EXPECT_EQ(Shown(IDC_LABELLEFT), c.left) << c.path;
        EXPECT_EQ(Shown(IDC_UPDOWN1), c.left) << c.path;
        EXPECT_EQ(Shown(IDC_EDITTOP), c.top) << c.path;
        EXPECT_EQ(Shown(IDC_LABELTOP), c.top) << c.path;
        EXPECT_EQ(Shown(IDC_UPDOWN2), c.top) << c.path;
        EXPECT_EQ(Text(IDC_EDITLEFT), c.leftText) << c.path;
        EXPECT_EQ(Text(IDC_EDITTOP), c.topText) << c.path;
    }
}

// Each case selects away and back, so the edit is refilled from the stored value rather than
// showing the typed text.
TEST_F(EditorWindow, LeftEditStoresOnlyIntegers) {
    const struct {
        std::string typed;
        std::string stored;
    } cases[] = {{"12.5", "0"}, {"abc", "0"}, {"7", "7"}, {"-3", "-3"}, {"", "0"}};
    for (const auto& c : cases) {
        Select("Device Driver/Signing Text");
        Type(IDC_EDITLEFT, c.typed);
        // Every typed value marks the document modified, even one that is stored as 0.
        EXPECT_EQ(Caption(), CAPTION + "Untitled *]") << c.typed;
        Select("Device Driver/LCD Logo Text");
        Select("Device Driver/Signing Text");
        EXPECT_EQ(Text(IDC_EDITLEFT), c.stored) << c.typed;
        // Values persist across iterations, yet the tag never turns bold from a position alone.
        EXPECT_FALSE(Bold("Device Driver/Signing Text")) << "a position alone does not use the tag";
    }
}

// Switch tags use a check box instead of the text and position editors.
TEST_F(EditorWindow, SwitchCheckBoxMarksTheNode) {
    Select("Varnosk/Disable Version");
    ASSERT_TRUE(Shown(IDC_CHECKBOXDISABLE));
    EXPECT_FALSE(Shown(IDC_EDITTEXT));
    EXPECT_FALSE(Shown(IDC_EDITLEFT));
    // A fresh document starts with every switch unchecked.
    EXPECT_EQ(SendMessageA(Control(IDC_CHECKBOXDISABLE), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    // BM_CLICK makes the check box act as if clicked, so its parent is notified just as by a real
    // click.
    SendMessageA(Control(IDC_CHECKBOXDISABLE), BM_CLICK, 0, 0);
    // The bold change is polled, as it may follow after the send returns.
    EXPECT_TRUE(Gui::WaitUntil([&] { return Bold("Varnosk/Disable Version"); }, 2000));
    EXPECT_EQ(Caption(), CAPTION + "Untitled *]");
    // Only the clicked switch's node changes.
    EXPECT_FALSE(Bold("Varnosk/Disable Copy-Right"));
}

// The file is deleted first so that the save must create it; the result is ignored when it does
// not exist.
TEST_F(EditorWindow, SavesThroughTheDialogAndLoadsTheFileAgain) {
    const std::string file = WorkDir() + "\\roundtrip.qbx";
    DeleteFileA(file.c_str());

    Select("General/Company name");
    Type(IDC_EDITTEXT, "ABC");
    // Posted, since the Save handler runs a modal dialog and a sent click would not return until
    // that dialog closed.
    Gui::PostClick(Control(IDC_BUTTONSAVE));
    ASSERT_TRUE(CompleteFileDialog(file));
    // After the save the caption shows the full path with no mark.
    ASSERT_TRUE(Gui::WaitUntil([&] { return Caption() == CAPTION + file + "]"; })) << Caption();

    // 12 + 1 + 4 + 3 + 1 + 8 = 29 bytes for the one record, plus the terminator makes 30.
    std::vector<uint8_t> expected = StringRecord("Company name", "ABC", 0, 0);
    expected.push_back(0);  // terminator
    EXPECT_EQ(expected.size(), 30u);
    EXPECT_EQ(ReadFileBytes(file), expected);
    EXPECT_FALSE(Enabled(IDC_BUTTONSAVE));
    // Once the document has a file name it can be set for the driver.
    EXPECT_TRUE(Enabled(IDC_BUTTONSETCURRENTTODRIVER));

    // Loading the same file must throw away the unsaved "XYZ" and bring back "ABC".
    Type(IDC_EDITTEXT, "XYZ");
    ASSERT_EQ(Caption(), CAPTION + file + " *]");
    Gui::PostClick(Control(IDC_BUTTONLOAD));
    ASSERT_TRUE(CompleteFileDialog(file));
    ASSERT_TRUE(Gui::WaitUntil([&] { return Caption() == CAPTION + file + "]"; })) << Caption();
    EXPECT_EQ(Text(IDC_EDITTEXT), "ABC");  // the selected tag shows the loaded value
    EXPECT_TRUE(Bold("General/Company name"));
    EXPECT_FALSE(Enabled(IDC_BUTTONSAVE));
}

// The file holds one tag the editor knows and one it does not; the whole load is refused, and the
// text typed before is gone as well.
TEST_F(EditorWindow, RefusedFileLeavesAnEmptyUntitledDocument) {
    const std::string file = WorkDir() + "\\other-edition.qbx";
    std::vector<uint8_t> bytes = StringRecord("Company name", "Kept?", 0, 0);
    std::vector<uint8_t> foreign = StringRecord("Brelvan product name", "Brelvan", 0, 0);
    bytes.insert(bytes.end(), foreign.begin(), foreign.end());
    bytes.push_back(0);
    // Written before any action in the editor, so the dialog finds it ready.
    WriteFileBytes(file, bytes);

    Select("General/Company name");
    Type(IDC_EDITTEXT, "typed");
    Gui::PostClick(Control(IDC_BUTTONLOAD));
    ASSERT_TRUE(CompleteFileDialog(file));
    // Caption goes back to Untitled with no mark, so Save is disabled again.
    ASSERT_TRUE(Gui::WaitUntil([&] { return Caption() == CAPTION + "Untitled]"; })) << Caption();
    EXPECT_EQ(Text(IDC_EDITTEXT), "");
    EXPECT_FALSE(Bold("General/Company name"));
    EXPECT_FALSE(Enabled(IDC_BUTTONSAVE));
    EXPECT_FALSE(Enabled(IDC_BUTTONSETCURRENTTODRIVER));
}

// The first save creates the file, which is then replaced by a folder of the same name.
TEST_F(EditorWindow, FailedSaveIsShownAndKeepsTheModifiedMark) {
    const std::string file = WorkDir() + "\\blocked.qbx";
    // Clears leftovers of an earlier run, whether they are a folder or a file.
    RemoveDirectoryA(file.c_str());
    DeleteFileA(file.c_str());
    Select("General/Company name");
    Type(IDC_EDITTEXT, "ABC");
    Gui::PostClick(Control(IDC_BUTTONSAVE));
    ASSERT_TRUE(CompleteFileDialog(file));
    ASSERT_TRUE(Gui::WaitUntil([&] { return Caption() == CAPTION + file + "]"; })) << Caption();

    // A folder in the file's place: the next save cannot replace it.
    ASSERT_TRUE(DeleteFileA(file.c_str()));
    ASSERT_TRUE(CreateDirectoryA(file.c_str(), nullptr));
    Type(IDC_EDITTEXT, "DEF");
    Gui::PostClick(Control(IDC_BUTTONSAVE));
    // The error box has the dialog class too; the first visible one is taken.
    HWND box = app_->WaitForWindow("#32770");
    ASSERT_NE(box, nullptr) << "no message about the failed save";
    // The message text must contain the full path of the file.
    std::string message = Gui::WindowText(Gui::FindControl(box, 0xFFFF));
    EXPECT_NE(message.find(file), std::string::npos) << message;
    // Closes the box by posting OK, so this thread does not wait on the target.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    EXPECT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }));
    // A failed save keeps both the name and the modified mark, and Save stays enabled for another
    // try.
    EXPECT_EQ(Caption(), CAPTION + file + " *]");
    EXPECT_TRUE(Enabled(IDC_BUTTONSAVE));
    // Removes the blocking folder so later runs start clean.
    RemoveDirectoryA(file.c_str());
}

// Checks that a load which fails part way neither keeps the previous name nor alters the
// previously saved file.
TEST_F(EditorWindow, LoadThatRaisesDropsTheOpenFileName) {
    const std::string saved = WorkDir() + "\\before-malformed.qbx";
    const std::string malformed = WorkDir() + "\\malformed.qbx";
    DeleteFileA(saved.c_str());
    // Company name, then an image record with a negative width: the reader raises part way.
    std::vector<uint8_t> bytes = StringRecord("Company name", "Partial", 0, 0);
    const std::string tag = "LCD Logo";
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    bytes.insert(bytes.end(), {0, 12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 1, 2, 3, 4, 0});
    // Written before the editor acts, like the other prepared files.
    WriteFileBytes(malformed, bytes);

    Select("General/Company name");
    Type(IDC_EDITTEXT, "ABC");
    Gui::PostClick(Control(IDC_BUTTONSAVE));
    // The save gives the document a name that a failed load could otherwise keep.
    ASSERT_TRUE(CompleteFileDialog(saved));
    ASSERT_TRUE(Gui::WaitUntil([&] { return Caption() == CAPTION + saved + "]"; })) << Caption();

    Gui::PostClick(Control(IDC_BUTTONLOAD));
    ASSERT_TRUE(CompleteFileDialog(malformed));
    // The range error escapes the click handler and reaches the crash-report library's exception box.
    HWND box = app_->WaitForWindow("zunExceptWndClass");
    ASSERT_NE(box, nullptr) << "the range error was not shown";
    HWND cont = nullptr;
    // Scans the box's buttons by text; the last match wins.
    for (HWND c = FindWindowExA(box, nullptr, "Button", nullptr); c; c = FindWindowExA(box, c, "Button", nullptr))
        if (Gui::WindowText(c) == "continue application")
            cont = c;
    ASSERT_NE(cont, nullptr);
    // Posted, so the target handles the click in its own time and this thread does not wait on it.
    Gui::PostClick(cont);
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }));

    // The partial contents must not stay under the saved file's name, where a save would overwrite it.
    EXPECT_EQ(Caption(), CAPTION + "Untitled]");
    // The partial "Partial" value does not stay; the document is empty.
    EXPECT_EQ(Text(IDC_EDITTEXT), "");
    EXPECT_FALSE(Enabled(IDC_BUTTONSETCURRENTTODRIVER));
    // Still the 30 bytes saved before, so the failed load wrote nothing to it.
    EXPECT_EQ(ReadFileBytes(saved).size(), 30u);
}

// The driver's registration of the open branding file, preset for one test and removed afterwards.
class DriverRegistration {
  public:
    // Removes the whole key, not only the value, after the test.
    ~DriverRegistration() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, KEY); }
    // The size includes the terminating 0; a failure to create or write is ignored, and the later
    // polling fails instead.
    void Set(const std::string& value) {
        HKEY raw = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &raw, nullptr) ==
            ERROR_SUCCESS) {
            // Closes the key when the block ends.
            Runtime::UniqueRegKey key(raw);
            RegSetValueExA(key.Get(), VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
        }
    }
    std::string Get() const {
        char buffer[MAX_PATH * 2] = {};
        // The buffer starts zeroed and one byte is held back, so the text always stays terminated.
        DWORD size = sizeof buffer - 1;
        if (RegGetValueA(HKEY_LOCAL_MACHINE, KEY, VALUE, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
            return "<none>";
        return buffer;
    }

  private:
    static constexpr char KEY[] = "SOFTWARE\\Quorvane\\Driver";
    static constexpr char VALUE[] = "Branding file";
};

// A name chosen in the save dialog that could not be written is dropped again: the failure is shown, and the
// caption and the driver registration keep the previous name (here: untitled).
TEST_F(EditorWindow, FailedSaveUnderAChosenNameKeepsThePreviousName) {
    // Wine replaces a read-only file (the rename ignores the target's attribute), so it is no case here.
    const std::string missingFolder = WorkDir() + "\\no-such-folder";
    const std::string fileAsFolder = WorkDir() + "\\not-a-folder.txt";
    const std::vector<uint8_t> fileBytes{'x'};
    // Makes sure the folder is absent, so the save cannot find it.
    RemoveDirectoryA(missingFolder.c_str());
    WriteFileBytes(fileAsFolder, fileBytes);
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"file in a missing folder", missingFolder + "\\new.qbx"},
        {"file in a folder that is a file", fileAsFolder + "\\new.qbx"},
    };
    // A value only the action can replace, so a change proves the click reached it.
    const std::string marker = "registered before";
    DriverRegistration driver;

    Select("General/Company name");
    Type(IDC_EDITTEXT, "ABC");
    // Both cases run in one process; between them the document stays untitled and modified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gui::PostClick(Control(IDC_BUTTONSAVE));
        ASSERT_TRUE(CompleteFileDialog(c.file));
        HWND box = app_->WaitForWindow("#32770");
        ASSERT_NE(box, nullptr) << "no message about the failed save";
        std::string message = Gui::WindowText(Gui::FindControl(box, 0xFFFF));
        // The message quotes the chosen path.
        EXPECT_NE(message.find("\"" + c.file + "\" could not be saved."), std::string::npos) << message;
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }));

        // The chosen name was dropped: still untitled, still marked, Save still enabled.
        EXPECT_EQ(Caption(), CAPTION + "Untitled *]");
        EXPECT_TRUE(Enabled(IDC_BUTTONSAVE));
        EXPECT_FALSE(Enabled(IDC_BUTTONSETCURRENTTODRIVER));
        // The action itself (reached even with its button disabled) registers the document's name: none.
        driver.Set(marker);
        Gui::PostClick(Control(IDC_BUTTONSETCURRENTTODRIVER));
        ASSERT_TRUE(Gui::WaitUntil([&] { return driver.Get() != marker; })) << "the registration was not written";
        // An empty value is what the action writes for a document with no name.
        EXPECT_EQ(driver.Get(), "");
    }
    // The failed saves must not have created the folder or altered the file that stood in as one.
    EXPECT_FALSE(Gui::FileExists(missingFolder));
    EXPECT_EQ(ReadFileBytes(fileAsFolder), fileBytes);
    DeleteFileA(fileAsFolder.c_str());
}

// The signing application's install location, set for one test and removed afterwards.
class PredefinedLocation {
  public:
    // Writes the install directory; a failure is ignored and shows up as a wrong name in the edit.
    explicit PredefinedLocation(const std::string& installDir) {
        HKEY raw = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &raw, nullptr) ==
            ERROR_SUCCESS) {
            Runtime::UniqueRegKey key(raw);
            RegSetValueExA(key.Get(), "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(installDir.c_str()),
                           static_cast<DWORD>(installDir.size() + 1));
        }
    }
    // Runs after the process of the same loop pass has gone, since it was declared earlier and is
    // destroyed later.
    ~PredefinedLocation() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, KEY); }

  private:
    static constexpr char KEY[] = "SOFTWARE\\Quorvane\\Varnosk";
};

// A plain test without the fixture: the location must be registered before the process starts,
// which the fixture's SetUp would come before.
TEST(PredefinedFile, NameFollowsTheInstallLocation) {
    const struct {
        std::string installDir;
        std::string shown;
    } cases[] = {
        {"C:\\Apps\\Sig\\", "C:\\Apps\\Sig\\QVVarnosk.qbx"},
        {"C:\\Apps\\Sig", "C:\\Apps\\QVVarnosk.qbx"},
    };
    for (const auto& c : cases) {
        // A new registration and a new process for each case, as the name is read when the editor
        // starts.
        PredefinedLocation location(c.installDir);
        Gui::TProcess app(Gui::BinaryDir() + "\\Velmora.exe");
        HWND form = app.WaitForWindow(MAINFORM_CLASS);
        ASSERT_NE(form, nullptr);
        HWND edit = Gui::FindControl(form, IDC_EDITQVFILENAME);
        EXPECT_EQ(Gui::WindowText(edit), c.shown) << c.installDir;
        // With a location registered, both the edit and its load button are enabled.
        EXPECT_TRUE(IsWindowEnabled(edit)) << c.installDir;
        EXPECT_TRUE(IsWindowEnabled(Gui::FindControl(form, IDC_BUTTONLOADQVFILE))) << c.installDir;
    }
}

}  // namespace
