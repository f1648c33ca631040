// End-to-end tests of the image panel, the default glyphs, the driver registration and the predefined file,
// against both programs. One program instance per edition serves the whole image-panel suite; the pictures come
// from make_gui_pictures.py, and check_gui_pictures.py reads the saved results back with Pillow.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "EditorSession.h"
#include "MainFormIds.h"
#include "Runtime/Handle.h"

namespace {

using Gui::TBox;
using Gui::TEditorSession;

// End-to-end tests that drive the running editor through a session object and check the picture
// slots, the built-in default glyphs, the driver-registration button and the predefined-file
// field. Each test selects a tree entry, loads or saves a picture through the image panel, and
// judges the result from the caption, the panel's buttons and text, the bold state of the tree
// node and the bitmaps written to disk. The image-panel tests reuse one session per program across
// tests, so every test must leave no box open. Registry keys under HKLM are created and removed
// around each test by TRegistryKey. The predefined-file tests start a new session for every case,
// since the location is read at start.
const std::string NO_IMAGE = "No image assigned. Default one will be used. Double-click to load an image.";
const std::string LCD_LOGO = "Device Driver/LCD Logo Image";
const std::string DRIVER_LOGO = "Device Driver/Driver Logo Image";
const std::string GLYPH_OK = "Glyph Support/Okay";              // IDB_2D_OK
const std::string GLYPH_MOVEUP = "Glyph Support/Move upwards";  // IDB_MOVEUP
// Positions of the items in the image panel's pop-up menu, passed to ChooseFromPopup.
const int POPUP_CLEAR = 0, POPUP_DEFAULT = 1, POPUP_LOAD = 2, POPUP_SAVE = 3;

std::string Pictures(const std::string& name) {
    return Gui::WorkDir("pictures") + "\\" + name;
}

// Any program name other than the one compared gets the second word; the word forms the tree path,
// the saved picture's tag and the registry key name.
std::string ProductWord(const std::string& program) {
    return program == "Talvesk" ? "Brelvan" : "Varnosk";
}

// Width and height from a BMP file's information header; {0, 0} when unreadable.
std::pair<int, int> BmpSize(const std::string& file) {
    // The 26-byte minimum covers the 14-byte file header plus the width and height fields that end
    // at offset 26.
    std::vector<uint8_t> b = Gui::ReadFileBytes(file);
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M')
        return {0, 0};
    // Little-endian 32-bit read; a negative height, which marks a top-down bitmap, comes back as
    // it is stored.
    auto rd = [&](size_t at) { return static_cast<int>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); };
    return {rd(18), rd(22)};
}

// Sets a value under HKLM for one test and removes the key afterwards.
class TRegistryKey {
  public:
    // The key is deleted first as well, so each test starts from an absent key even after a run
    // that crashed before the destructor.
    explicit TRegistryKey(std::string path) : path_(std::move(path)) {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str());
    }
    ~TRegistryKey() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str()); }
    // Creates the key; with a name, also the string value.
    void Set(const char* name = nullptr, const std::string& value = {}) {
        HKEY raw = nullptr;
        // KEY_WRITE access only; a failure aborts the calling test through the fatal assertion,
        // which is why Set returns void.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &raw, nullptr),
                  ERROR_SUCCESS);
        Runtime::UniqueRegKey key(raw);
        if (name) {
            // The size includes the terminating NUL, as REG_SZ data expects.
            ASSERT_EQ(RegSetValueExA(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>(value.size() + 1)),
                      ERROR_SUCCESS);
        }
    }
    std::string Get(const char* name) const {
        char buffer[1024] = {};
        // One byte less than the zeroed buffer, so the result stays NUL-terminated even when the
        // stored data lacks a terminator.
        DWORD size = sizeof buffer - 1;
        DWORD type = 0;
        HKEY raw = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS)
            return "<no key>";
        Runtime::UniqueRegKey key(raw);
        if (RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
            return "<no value>";
        // The three sentinels in angle brackets tell the outcomes apart in failure messages, and
        // none of them can equal a real path.
        return type == REG_SZ ? std::string(buffer) : "<not a string>";
    }

  private:
    std::string path_;
};

// ---- The image panel: one instance of each program for the whole suite ----

class ImagePanel : public ::testing::TestWithParam<std::string> {
  public:
    // Destroys every shared session once the whole suite has run, for both parameters.
    static void TearDownTestSuite() { sessions_.clear(); }

  protected:
    void SetUp() override {
        // The map is keyed by program name, so both programs keep their own session; a session is
        // replaced only when it is missing or its process has exited, for example after a crash in
        // an earlier test.
        auto& slot = sessions_[GetParam()];
        if (!slot || !slot->Process().Running())
            slot = std::make_unique<TEditorSession>(GetParam());
        app_ = slot.get();
        ASSERT_TRUE(app_->Started());
        // A box left over from a failed test would block the next one.
        for (TBox box = app_->WaitForBox(0); box.hwnd; box = app_->WaitForBox(0))
            app_->DismissBox(box);
    }

    void TearDown() override {
        if (HasFailure()) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            // Names of parameterised tests contain a slash before the index (for example
            // "LcdLogoIsTakenCentredOrRefused/0"); it is replaced so the screenshot lands in the
            // screenshot folder rather than a subfolder.
            std::string name = std::string(info->name());
            for (char& c : name)
                if (c == '/')
                    c = '-';
            Gui::SaveScreenshot(Gui::ScreenshotPath("failure-" + name + ".bmp"));
        }
    }

    const std::string& Program() const { return app_->Program(); }
    // Everything before the document name in the caption, including the opening bracket.
    std::string Base() const { return app_->CaptionBase() + " - ["; }
    std::string DocDir() const { return Gui::WorkDir(Program() + "-doc-" + Gui::EntryName()); }
    std::string OutDir() const {
        // Called only for its effect on the parent folder, before the per-program folder beneath
        // it.
        Gui::WorkDir("out");
        return Gui::WorkDir("out\\" + Program());
    }

    // Gives the document the name DocDir()\doc.qbx (the image panel's Save writes beside it) unless it has it.
    void EnsureNamed() {
        // The check looks for the document's path after the opening bracket, so a document with
        // the right name counts even if it has unsaved changes.
        if (app_->Caption().find("[" + DocDir() + "\\doc.qbx") != std::string::npos)
            return;
        ASSERT_TRUE(app_->Reset());
        ASSERT_TRUE(app_->Select("General/Company name"));
        ASSERT_TRUE(app_->Type(IDC_EDITTEXT, "Pictures"));
        ASSERT_TRUE(app_->SaveAs(DocDir() + "\\doc.qbx"));
    }
    std::string DocName() const {
        std::string caption = app_->Caption();
        size_t open = caption.find(" - [");
        // Skips the four characters of " - [" and drops the closing bracket; for "E -
        // [C:\d\doc.qbx *]" this yields "C:\d\doc.qbx *", and the marker of unsaved changes is
        // then cut.
        std::string name = caption.substr(open + 4, caption.size() - open - 5);
        if (name.size() > 2 && name.compare(name.size() - 2, 2, " *") == 0)
            name.resize(name.size() - 2);
        return name;
    }

    bool Loads(const std::string& picture) {
        if (!app_->LoadPicture(picture))
            return false;
        // Any box within 300 ms counts as a refusal; it is reported with its caption and text and
        // dismissed so it cannot block later steps.
        TBox box = app_->WaitForBox(300);
        EXPECT_EQ(box.hwnd, nullptr) << picture << ": " << box.caption << ": " << box.text;
        app_->DismissBox(box);
        return box.hwnd == nullptr;
    }
    // Loading is refused with a box; returns it (already dismissed).
    TBox Refused(const std::string& picture) {
        // The result of LoadPicture is ignored because the refusal is judged only by the box.
        app_->LoadPicture(picture);
        TBox box = app_->WaitForBox();
        // EXPECT rather than ASSERT, so the caller can still check the caption and text of what it
        // got back.
        EXPECT_NE(box.hwnd, nullptr) << picture << " was not refused";
        app_->DismissBox(box);
        return box;
    }

    // The image panel's Save (button, or the pop-up menu), then the written file moved to OutDir()\outName.bmp.
    void SaveImageAs(const std::string& tag, const std::string& outName, bool fromMenu = false) {
        // The panel writes the picture into a "default" folder beside the document, named after
        // the tag; deleting it first keeps the wait below from seeing a file from an earlier save.
        const std::string written = DocDir() + "\\default\\" + tag + ".bmp";
        DeleteFileA(written.c_str());
        if (fromMenu)
            ASSERT_TRUE(app_->ChooseFromPopup(POPUP_SAVE));
        else
            app_->Click(IDC_BITBTNSAVE);
        ASSERT_TRUE(Gui::WaitUntil([&] { return Gui::FileExists(written); })) << "not written: " << written;
        const std::string target = OutDir() + "\\" + outName + ".bmp";
        // Moving the file clears the written path for the next save and keeps every result under
        // its own name in the output folder, replacing the one from a previous run.
        ASSERT_TRUE(MoveFileExA(written.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) << target;
    }
    std::vector<uint8_t> Out(const std::string& outName) const {
        return Gui::ReadFileBytes(OutDir() + "\\" + outName + ".bmp");
    }

    void ExpectAssigned(const std::string& path, bool assigned) {
        // Only the bold state is awaited, since the tree can update after the panel; the button
        // and text checks then run once.
        EXPECT_TRUE(Gui::WaitUntil([&] { return app_->Bold(path) == assigned; }, 3000)) << path;
        EXPECT_EQ(app_->Shown(IDC_BITBTNCLEAR), assigned) << path;
        EXPECT_EQ(app_->Shown(IDC_BITBTNSAVE), assigned) << path;
        EXPECT_TRUE(app_->Shown(IDC_BITBTNDEFAULT)) << path;
        // An assigned slot shows no text in the panel, and an empty one shows the NO_IMAGE hint.
        EXPECT_EQ(app_->Text(IDC_PANELIMAGE), assigned ? std::string() : NO_IMAGE) << path;
    }

    TEditorSession* app_ = nullptr;
    static std::map<std::string, std::unique_ptr<TEditorSession>> sessions_;
};

std::map<std::string, std::unique_ptr<TEditorSession>> ImagePanel::sessions_;

TEST_P(ImagePanel, SaveInAnUntitledDocumentDoesNothing) {
    ASSERT_TRUE(app_->Reset());
    ASSERT_TRUE(app_->Select(LCD_LOGO));
    ASSERT_TRUE(Loads(Pictures("sizes\\155x77.bmp")));
    ExpectAssigned(LCD_LOGO, true);
    // The asterisk marks unsaved changes; loading a picture marks the document.
    EXPECT_EQ(app_->Caption(), Base() + "Untitled *]");

    app_->Click(IDC_BITBTNSAVE);
    // The document has no name yet, so there is no folder beside it to write into; Save must
    // neither open a dialog nor write a file.
    EXPECT_TRUE(app_->NoBoxFor(800)) << "a dialog or box came up";
    EXPECT_EQ(app_->Caption(), Base() + "Untitled *]");
    char cwd[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, cwd);
    // The current directory, the work folder and the drive root are the places a relative or empty
    // document folder could resolve to.
    for (const std::string& dir : {std::string(cwd), Gui::WorkDir(), std::string("C:")})
        EXPECT_FALSE(Gui::FileExists(dir + "\\default\\LCD Logo.bmp")) << dir;
}

TEST_P(ImagePanel, LcdLogoIsTakenCentredOrRefused) {
    ASSERT_TRUE(app_->Reset());
    ASSERT_TRUE(app_->Select(LCD_LOGO));
    EXPECT_EQ(app_->Text(IDC_MEMOHELP), "Image shown together with Logo Text after signing.\r\nImage size: 155x77");
    ExpectAssigned(LCD_LOGO, false);

    // The exact size: taken unchanged.
    ASSERT_TRUE(Loads(Pictures("sizes\\155x77.bmp")));
    ExpectAssigned(LCD_LOGO, true);
    EXPECT_EQ(app_->Caption(), Base() + "Untitled *]");
    ASSERT_TRUE(app_->SaveAs(DocDir() + "\\doc.qbx"));
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("LCD Logo", "lcd-155x77"));
    // DocName() is read from the caption, so this checks only that no asterisk came back after the
    // picture was saved.
    EXPECT_EQ(app_->Caption(), Base() + DocName() + "]") << "saving a picture does not touch the document";

    // Smaller: centred on the source's bottom-left colour (pixels checked by check_gui_pictures.py).
    ASSERT_TRUE(Loads(Pictures("sizes\\100x50.bmp")));
    EXPECT_EQ(app_->Caption(), Base() + DocName() + " *]");
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("LCD Logo", "lcd-100x50"));
    // A 100x50 source comes back at the full tag size of 155x77.
    EXPECT_EQ(BmpSize(OutDir() + "\\lcd-100x50.bmp"), std::make_pair(155, 77));

    // Larger: refused with the box; the slot keeps the centred picture.
    TBox box = Refused(Pictures("sizes\\156x77.bmp"));
    EXPECT_EQ(box.caption, "Image cannot be loaded");
    EXPECT_EQ(box.text, "Incorrect image size.");
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("LCD Logo", "lcd-after-refusal"));
    // A byte comparison shows that the refused load left the earlier centred picture in place.
    EXPECT_EQ(Out("lcd-after-refusal"), Out("lcd-100x50"));
    ExpectAssigned(LCD_LOGO, true);
}

TEST_P(ImagePanel, UnreadablePictureRaisesAndLeavesTheSlot) {
    EnsureNamed();
    ASSERT_TRUE(app_->Select(LCD_LOGO));
    ASSERT_TRUE(Loads(Pictures("sizes\\155x77.bmp")));
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("LCD Logo", "lcd-before-bad"));
    // Both files must be refused with the same message, and after each one the slot must still
    // hold the picture saved before.
    for (const char* bad : {"bad\\text.bmp", "bad\\truncated.bmp"}) {
        TBox box = Refused(Pictures(bad));
        EXPECT_NE((box.caption + box.text).find("Bitmap image is not valid"), std::string::npos)
            << bad << ": " << box.caption << ": " << box.text;
        ASSERT_NO_FATAL_FAILURE(SaveImageAs("LCD Logo", "lcd-after-bad"));
        EXPECT_EQ(Out("lcd-after-bad"), Out("lcd-before-bad")) << bad;
    }
}

TEST_P(ImagePanel, StartupImageKeepsItsSizeInRangeAndIsCentredBelow) {
    EnsureNamed();
    const std::string path = ProductWord(Program()) + "/Startup Image";
    const std::string tag = ProductWord(Program()) + " Startup Image";
    ASSERT_TRUE(app_->Select(path));
    EXPECT_EQ(app_->Text(IDC_MEMOHELP), "Image shown at startup.\r\nImage size: 465x281");

    ASSERT_TRUE(Loads(Pictures("sizes\\500x300.bmp")));
    ExpectAssigned(path, true);
    ASSERT_NO_FATAL_FAILURE(SaveImageAs(tag, "startup-500x300"));
    // A source larger than the size in the help text is kept at 500x300 rather than cut down,
    // while a smaller one is padded to the tag size below.
    EXPECT_EQ(BmpSize(OutDir() + "\\startup-500x300.bmp"), std::make_pair(500, 300));

    ASSERT_TRUE(Loads(Pictures("sizes\\400x200.bmp")));
    ASSERT_NO_FATAL_FAILURE(SaveImageAs(tag, "startup-400x200"));
    EXPECT_EQ(BmpSize(OutDir() + "\\startup-400x200.bmp"), std::make_pair(465, 281));

    // A width of 700 is beyond what the slot accepts.
    TBox box = Refused(Pictures("sizes\\700x300.bmp"));
    EXPECT_EQ(box.caption, "Image cannot be loaded");
    EXPECT_EQ(box.text, "Incorrect image size.");
    ASSERT_NO_FATAL_FAILURE(SaveImageAs(tag, "startup-after-refusal"));
    EXPECT_EQ(Out("startup-after-refusal"), Out("startup-400x200"));

    // The screenshot of the form is kept as a result even when the test passes.
    ASSERT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath(Program() + "-picture.bmp"), app_->Form()));
}

TEST_P(ImagePanel, DefaultClearAndSaveFromButtonsAndMenu) {
    EnsureNamed();
    // "Driver Logo" has no built-in picture: Default empties it and marks the document.
    ASSERT_TRUE(app_->Select(DRIVER_LOGO));
    ASSERT_TRUE(Loads(Pictures("sizes\\20x10.bmp")));
    ExpectAssigned(DRIVER_LOGO, true);
    // Saving the document and waiting for the caption without an asterisk makes the asterisk that
    // follows come from Default alone.
    app_->Click(IDC_BUTTONSAVE);
    ASSERT_TRUE(app_->WaitForCaption(Base() + DocName() + "]"));
    app_->Click(IDC_BITBTNDEFAULT);
    ExpectAssigned(DRIVER_LOGO, false);
    EXPECT_EQ(app_->Caption(), Base() + DocName() + " *]");

    // IDB_2D_OK: Default from the menu takes the built-in picture, which is not 32 x 16.
    ASSERT_TRUE(app_->Select(GLYPH_OK));
    EXPECT_EQ(app_->Text(IDC_MEMOHELP), "Image shown for Glyph.\r\nImage size: 32x16");
    ASSERT_TRUE(app_->ChooseFromPopup(POPUP_DEFAULT));
    ExpectAssigned(GLYPH_OK, true);
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("IDB_2D_OK", "IDB_2D_OK", true));
    // The built-in picture keeps its own 24x24 size and is not fitted to the 32x16 tag size.
    EXPECT_EQ(BmpSize(OutDir() + "\\IDB_2D_OK.bmp"), std::make_pair(24, 24));
    ASSERT_TRUE(app_->ChooseFromPopup(POPUP_CLEAR));
    ExpectAssigned(GLYPH_OK, false);

    // Load from the menu: a smaller picture centred into 32 x 16; Clear from the button.
    ASSERT_TRUE(app_->ChooseFromPopup(POPUP_LOAD));
    // Load from the menu opens a file dialog, which must be completed before the slot changes.
    ASSERT_TRUE(app_->CompleteFileDialog(Pictures("sizes\\20x10.bmp")));
    ExpectAssigned(GLYPH_OK, true);
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("IDB_2D_OK", "glyph-20x10"));
    app_->Click(IDC_BITBTNCLEAR);
    ExpectAssigned(GLYPH_OK, false);
    // Clear of an empty slot changes nothing.
    app_->Click(IDC_BUTTONSAVE);
    ASSERT_TRUE(app_->WaitForCaption(Base() + DocName() + "]"));
    app_->Click(IDC_BITBTNCLEAR);
    EXPECT_TRUE(app_->NoBoxFor(300));
    EXPECT_EQ(app_->Caption(), Base() + DocName() + "]");

    // Default from the button on a glyph of the tag's size.
    ASSERT_TRUE(app_->Select(GLYPH_MOVEUP));
    app_->Click(IDC_BITBTNDEFAULT);
    ExpectAssigned(GLYPH_MOVEUP, true);
    ASSERT_NO_FATAL_FAILURE(SaveImageAs("IDB_MOVEUP", "IDB_MOVEUP"));
    // Unlike IDB_2D_OK, this built-in picture already has the tag's 32x16 size.
    EXPECT_EQ(BmpSize(OutDir() + "\\IDB_MOVEUP.bmp"), std::make_pair(32, 16));
}

TEST_P(ImagePanel, SavingIntoAFolderThatCannotBeMadeRaises) {
    const std::string dir = Gui::WorkDir(Program() + "-blocked");
    const std::string folder = dir + "\\default";
    // Leftovers of an earlier run are removed whether "default" was left as a folder, as a folder
    // holding a folder, or as a plain file.
    RemoveDirectoryA((folder + "\\LCD Logo.bmp").c_str());
    RemoveDirectoryA(folder.c_str());
    DeleteFileA(folder.c_str());
    ASSERT_TRUE(app_->Reset());
    ASSERT_TRUE(app_->Select(LCD_LOGO));
    ASSERT_TRUE(Loads(Pictures("sizes\\155x77.bmp")));
    // The document is saved into the blocked folder, so the panel's Save writes into dir\default.
    ASSERT_TRUE(app_->SaveAs(dir + "\\doc.qbx"));

    // A file where the folder should be.
    Gui::WriteFileBytes(folder, {'x'});
    app_->Click(IDC_BITBTNSAVE);
    TBox box = app_->WaitForBox();
    ASSERT_NE(box.hwnd, nullptr) << "no error";
    EXPECT_NE(box.text.find("Cannot create file"), std::string::npos) << box.text;
    EXPECT_NE(box.text.find("LCD Logo.bmp"), std::string::npos) << box.text;
    app_->DismissBox(box);
    // The blocking file keeps its one byte, so the failed save did not overwrite it.
    EXPECT_EQ(Gui::ReadFileBytes(folder), std::vector<uint8_t>{'x'});

    // A folder where the file should be: the write fails and leaves nothing behind.
    DeleteFileA(folder.c_str());
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    // A folder that has the target file's name makes the write itself fail, not the creation of
    // the folder.
    ASSERT_TRUE(CreateDirectoryA((folder + "\\LCD Logo.bmp").c_str(), nullptr));
    app_->Click(IDC_BITBTNSAVE);
    box = app_->WaitForBox();
    ASSERT_NE(box.hwnd, nullptr) << "no error";
    EXPECT_NE(box.text.find("LCD Logo.bmp"), std::string::npos) << box.text;
    app_->DismissBox(box);
    WIN32_FIND_DATAA found{};
    std::vector<std::string> names;
    Runtime::UniqueFind find(FindFirstFileA((folder + "\\*").c_str(), &found));
    if (find) {
        do {
            // The "." and ".." entries are skipped, so a write that left no extra file lists
            // exactly the one folder.
            if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
                names.push_back(found.cFileName);
        } while (FindNextFileA(find.Get(), &found));
    }
    EXPECT_EQ(names, std::vector<std::string>{"LCD Logo.bmp"}) << "a temporary file was left behind";
    EXPECT_NE(GetFileAttributesA((folder + "\\LCD Logo.bmp").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // The document's caption has no asterisk, so the failed picture save did not mark it.
    EXPECT_EQ(app_->Caption(), Base() + dir + "\\doc.qbx]") << "the document is not touched";
    // Cleanup runs only when no fatal assertion stopped the test earlier; the removal steps at the
    // start cover the other case.
    RemoveDirectoryA((folder + "\\LCD Logo.bmp").c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST_P(ImagePanel, EveryBmpFormLoadsWithItsPixels) {
    // Both programs share the loader; every file dialog costs about two seconds under Wine.
    if (Program() != "Velmora")
        GTEST_SKIP() << "the forms are loaded by Velmora only";
    // Each form is saved into the output folder under "form-" plus its name, so its pixels can be
    // checked afterwards.
    EnsureNamed();
    ASSERT_TRUE(app_->Select(LCD_LOGO));
    for (const char* form : {"1bpp", "4bpp", "4bpp-top-down", "8bpp", "8bpp-short-table", "8bpp-core", "rle4", "rle8",
                             "rle4-odd-runs", "rle8-skip", "16bpp-555", "16bpp-565", "24bpp", "24bpp-core",
                             "24bpp-top-down", "24bpp-v4", "32bpp", "32bpp-v4-alpha", "32bpp-v5-fields"}) {
        ASSERT_TRUE(Loads(Pictures(std::string("forms\\") + form + ".bmp"))) << form;
        ASSERT_NO_FATAL_FAILURE(SaveImageAs("LCD Logo", std::string("form-") + form)) << form;
    }
}

TEST_P(ImagePanel, SetCurrentToDriverWritesTheNameAndRereadsTheLocation) {
    // Both keys are cleared at the start and removed at the end of the test; the driver key
    // receives the value and the program's own key supplies the install location.
    TRegistryKey driver("SOFTWARE\\Quorvane\\Driver");
    TRegistryKey install("SOFTWARE\\Quorvane\\" + ProductWord(Program()));
    EnsureNamed();
    ASSERT_TRUE(app_->Enabled(IDC_BUTTONSETCURRENTTODRIVER));
    // Unsaved changes do not matter: the name is written as it is.
    ASSERT_TRUE(app_->Select("General/Company name"));
    ASSERT_TRUE(app_->Type(IDC_EDITTEXT, "unsaved"));
    // The location is set after the session has started, so the expected file name shows that the
    // click reads it again rather than keeping the value read at start.
    install.Set("InstallDir", "C:\\Sig\\");
    const std::string name = DocName();
    app_->Click(IDC_BUTTONSETCURRENTTODRIVER);
    // The value written is the document's file name from the caption, not its contents.
    EXPECT_TRUE(Gui::WaitUntil([&] { return driver.Get("Branding file") == name; }))
        << driver.Get("Branding file") << " instead of " << name;
    EXPECT_TRUE(Gui::WaitUntil([&] { return app_->Text(IDC_EDITQVFILENAME) == "C:\\Sig\\QVVarnosk.qbx"; }))
        << app_->Text(IDC_EDITQVFILENAME);
    EXPECT_TRUE(app_->Enabled(IDC_EDITQVFILENAME));
    EXPECT_TRUE(app_->Enabled(IDC_BUTTONLOADQVFILE));
    // The asterisk from the unsaved edit is still there, so the click did not save the document.
    EXPECT_EQ(app_->Caption(), Base() + name + " *]");
}

INSTANTIATE_TEST_SUITE_P(Editions, ImagePanel, ::testing::Values("Velmora", "Talvesk"));

// ---- The predefined file: read once at start, so one instance per state ----

class PredefinedFile : public ::testing::TestWithParam<std::string> {};

TEST_P(PredefinedFile, EditFollowsTheEditionsInstallLocation) {
    // The other program's key is set in some cases to show that only the program's own key is
    // read.
    const std::string own = "SOFTWARE\\Quorvane\\" + ProductWord(GetParam());
    const std::string other = "SOFTWARE\\Quorvane\\" + ProductWord(GetParam() == "Talvesk" ? "Velmora" : "Talvesk");
    struct TCase {
        const char* what;
        bool key;
        const char* value;  // null: no value
        bool otherKey;      // the other edition's key holds a location
        std::string shown;
    };
    const TCase cases[] = {
        {"no key", false, nullptr, false, "<not specified>"},
        {"key without value", true, nullptr, false, "<not specified>"},
        {"empty value", true, "", false, "<not specified>"},
        {"only the other edition's key", false, nullptr, true, "<not specified>"},
        {"folder with delimiter", true, "C:\\Apps\\Sig\\", true, "C:\\Apps\\Sig\\QVVarnosk.qbx"},
        {"folder without delimiter", true, "C:\\Apps\\Sig", false, "C:\\Apps\\QVVarnosk.qbx"},
    };
    // The keys are declared inside the loop, so every case starts and ends with both keys removed.
    for (const TCase& c : cases) {
        TRegistryKey ownKey(own), otherKey(other);
        // A null name creates the key with no value, which is the "key without value" case.
        if (c.key)
            ownKey.Set(c.value ? "InstallDir" : nullptr, c.value ? c.value : "");
        if (c.otherKey)
            otherKey.Set("InstallDir", "C:\\Other\\");
        // A new session for every case, because the location is read only when the program starts.
        TEditorSession app(GetParam());
        ASSERT_TRUE(app.Started());
        // Whether the field and its button are enabled is derived from the shown text: both are
        // enabled only when a file name is shown.
        bool specified = c.shown != "<not specified>";
        EXPECT_EQ(app.Text(IDC_EDITQVFILENAME), c.shown) << c.what;
        EXPECT_EQ(app.Enabled(IDC_EDITQVFILENAME), specified) << c.what;
        EXPECT_EQ(app.Enabled(IDC_BUTTONLOADQVFILE), specified) << c.what;
        // The label has the same text for every program and every case.
        EXPECT_EQ(app.Text(IDC_LABEL1), "Varnosk:") << c.what;
    }
}

TEST_P(PredefinedFile, LoadButtonOpensThePredefinedFile) {
    const std::string dir = Gui::WorkDir(GetParam() + "-install");
    const std::string file = dir + "\\QVVarnosk.qbx";
    // "Company name" = "Predefined", then the terminator.
    std::vector<uint8_t> bytes;
    const std::string tag = "Company name", text = "Predefined";
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    bytes.push_back(0);
    // A four-byte length of the text plus nine, the count of zero bytes written after the text;
    // for "Predefined" (10 characters) the first byte is 19.
    bytes.insert(bytes.end(), {static_cast<uint8_t>(text.size() + 9), 0, 0, 0});
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), 9, 0);
    // The final zero byte is the terminator that ends the list of entries.
    bytes.push_back(0);
    Gui::WriteFileBytes(file, bytes);

    TRegistryKey key("SOFTWARE\\Quorvane\\" + ProductWord(GetParam()));
    // The value is a path to a file inside dir; as the "folder without delimiter" case shows, its
    // last component is dropped, so the expected file lies directly in dir.
    key.Set("InstallDir", dir + "\\" + GetParam() + ".exe");
    TEditorSession app(GetParam());
    ASSERT_TRUE(app.Started());
    EXPECT_EQ(app.Text(IDC_EDITQVFILENAME), file);
    app.Click(IDC_BUTTONLOADQVFILE);
    // The caption shows the loaded file without an asterisk, so loading opens the file as the
    // current document.
    ASSERT_TRUE(app.WaitForCaption(app.CaptionBase() + " - [" + file + "]"));
    EXPECT_TRUE(app.Bold("General/Company name"));
    ASSERT_TRUE(app.Select("General/Company name"));
    EXPECT_EQ(app.Text(IDC_EDITTEXT), "Predefined");
    // Once the document has a file name, the button that writes it to the driver key is enabled.
    EXPECT_TRUE(app.Enabled(IDC_BUTTONSETCURRENTTODRIVER));
}

INSTANTIATE_TEST_SUITE_P(Editions, PredefinedFile, ::testing::Values("Velmora", "Talvesk"));

}  // namespace
