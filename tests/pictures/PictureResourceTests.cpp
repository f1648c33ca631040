// Loads the built-in pictures from the program's own resources, as the editor does.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Loads bitmap resources by name from the running test program's own module as DIB sections and
// records whether each is a 24-bit bitmap, its size and the colour of its bottom-left pixel.
// GlyphFamilies and NewGuiTags build the full list of glyph tags, in three size families, for the
// main test. The tests check that each glyph tag has a default at its family's size with a white
// bottom-left pixel, that the program's own glyphs and tree icons use the magenta mask colour, and
// that some picture names have no built-in resource.
struct Loaded {
    bool found = false;
    int width = 0;
    int height = 0;
    COLORREF bottomLeft = 0;
};

// Reports found only for a 24-bit DIB whose bits can be read; a missing resource, a failed query
// or any other bit depth leaves every field at its default.
Loaded Load(const std::string& name) {
    Loaded r;
    // LR_CREATEDIBSECTION keeps the bitmap as a DIB section, so GetObjectA fills bmBits with a
    // pointer to its pixels.
    HBITMAP bmp = static_cast<HBITMAP>(
        LoadImageA(GetModuleHandleA(nullptr), name.c_str(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (!bmp)
        return r;
    BITMAP info{};
    if (GetObjectA(bmp, sizeof info, &info) == sizeof info && info.bmBits && info.bmBitsPixel == 24) {
        r.found = true;
        r.width = info.bmWidth;
        r.height = info.bmHeight;
        // Bottom-up DIB: the first row in memory is the bottom row.
        const auto* p = static_cast<const BYTE*>(info.bmBits);
        // Pixels of a 24-bit DIB are stored blue, green, red, hence the reversed order into RGB.
        r.bottomLeft = RGB(p[2], p[1], p[0]);
    }
    // The bitmap is released before returning in both the found and the not-found case.
    DeleteObject(bmp);
    return r;
}

// A set of tags that share one default size.
struct Family {
    std::vector<std::string> tags;
    int width;
    int height;
};

// Builds every tag name as IDB_NEWGUI_ followed by the base, an underscore and a variant.
std::vector<std::string> NewGuiTags() {
    static const char* const bases[] = {"AddGroup",
                                        "AddNewFolder",
                                        "AddPage",
                                        "AddUser",
                                        "Back",
                                        "CheckDocument",
                                        "ClosedFolder",
                                        "Conatcts",
                                        "Delete",
                                        "DeleteDocument",
                                        "DeleteFolder",
                                        "DeleteSigning",
                                        "DeleteUser",
                                        "DoubleView",
                                        "DownloadFromCloud",
                                        "EncryptedAndClosedFolder",
                                        "FileOrDocument",
                                        "FillForm",
                                        "Filter",
                                        "Finish",
                                        "FitToScreen",
                                        "FitToWidth",
                                        "Group",
                                        "Help",
                                        "History",
                                        "Key",
                                        "LastPage",
                                        "Lock",
                                        "Logout",
                                        "Next",
                                        "NextPage",
                                        "OK",
                                        "OpenedFolder",
                                        "OpenFile",
                                        "Print",
                                        "Profil",
                                        "SaveFile",
                                        "SaveFileAsTemplate",
                                        "Search",
                                        "SendFileAsEMail",
                                        "SendInvitation",
                                        "ShoppingCart",
                                        "Sign",
                                        "SignImage",
                                        "SignDigi",
                                        "StartSignatureSetAssistent",
                                        "StartSigningProcess",
                                        "StopSigning",
                                        "UploadToCloud",
                                        "ViewingMode",
                                        "WorkPlace",
                                        "ZoomIn",
                                        "ZoomOut",
                                        "Cancel",
                                        "Repeat"};
    std::vector<std::string> tags;
    for (const char* base : bases) {
        const std::string b = base;
        // Key and Lock take eight colour variants and every other base takes three; 53 bases times
        // 3 plus 2 times 8 gives 175 tags.
        const std::vector<std::string> variants =
            (b == "Key" || b == "Lock")
                ? std::vector<std::string>{"Blue", "BS", "Green", "GS", "LightGreen", "Orange", "Red", "Yellow"}
                : std::vector<std::string>{"BS", "CS", "GS"};
        for (const auto& v : variants)
            tags.push_back("IDB_NEWGUI_" + b + "_" + v);
    }
    return tags;
}

// Three families: 32 tags at 32x16, the 175 generated tags at 42x32 and 13 tags at 28x28.
std::vector<Family> GlyphFamilies() {
    return {
        {{"IDB_SEARCH",       "IDB_KEY",           "IDB_KEYGEN",           "IDB_OPEN",
          "IDB_ERASE",        "IDB_INSERT",        "IDB_DELETE",           "IDB_EDIT",
          "IDB_MOVEUP",       "IDB_MOVEDN",        "IDB_3D_OPEN",          "IDB_3D_OPEN_FTP",
          "IDB_3D_PAGE_DOWN", "IDB_3D_PAGE_UP",    "IDB_3D_SAVE",          "IDB_3D_SAVE_AS",
          "IDB_3D_ZOOM_IN",   "IDB_3D_ZOOM_OUT",   "IDB_3D_EYE",           "IDB_3D_FILL",
          "IDB_3D_CHECK",     "IDB_3D_CREATE_KVT", "IDB_3D_PRINT_DEFAULT", "IDB_3D_PRINT",
          "IDB_2D_OK",        "IDB_2D_CANCEL",     "IDB_2D_REPEAT",        "IDB_2D_SKIP",
          "IDB_2D_BACK",      "IDB_2D_HELP",       "IDB_2D_INFO",          "IDB_2D_HAND"},
         32,
         16},
        {NewGuiTags(), 42, 32},
        {{"IDB_Q77_CANCEL", "IDB_Q77_DOCUMENT", "IDB_Q77_JUMPPREV", "IDB_Q77_JUMPNEXT", "IDB_Q77_OK",
          "IDB_Q77_PAGEDOWN", "IDB_Q77_PAGEUP", "IDB_Q77_REPEAT", "IDB_Q77_STARTSIGNING", "IDB_Q77_ROTATE",
          "IDB_Q77_WAIT", "IDB_Q77_ZOOMIN", "IDB_Q77_ZOOMOUT"},
         28,
         28},
    };
}

// Bottom-left colour expected of every glyph default.
constexpr COLORREF kWhite = RGB(255, 255, 255);
// Bottom-left colour expected of the program's own glyphs and tree icons.
constexpr COLORREF kMask = RGB(255, 0, 255);

TEST(PictureResources, EveryGlyphTagHasItsDefaultAtTheTagSize) {
    size_t count = 0;
    for (const auto& family : GlyphFamilies()) {
        for (const auto& tag : family.tags) {
            SCOPED_TRACE(tag);
            ++count;
            const Loaded r = Load(tag);  // mixed-case tag names find the upper-case resource names
            ASSERT_TRUE(r.found);
            EXPECT_EQ(r.bottomLeft, kWhite);
            // IDB_2D_OK is the one tag in its family whose default is 24x24 rather than 32x16, the
            // same size the image-panel test sees after Default.
            if (tag == "IDB_2D_OK") {
                EXPECT_EQ(r.width, 24);
                EXPECT_EQ(r.height, 24);
            } else {
                EXPECT_EQ(r.width, family.width);
                EXPECT_EQ(r.height, family.height);
            }
        }
    }
    // 32 + 175 + 13 = 220, so a tag dropped from or added to the lists shows here.
    EXPECT_EQ(count, 220u);
}

TEST(PictureResources, ProgramGlyphsAndTreeIcons) {
    const struct {
        const char* name;
        int width;
        int height;
    } cases[] = {{"IDB_INTERN_OPEN", 16, 15}, {"IDB_INTERN_SAVE", 16, 15}, {"TREEICONS", 80, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = Load(c.name);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        // These pictures are checked for the magenta mask colour instead of white.
        EXPECT_EQ(r.bottomLeft, kMask);
    }
}

TEST(PictureResources, NamedImageTagsHaveNoDefault) {
    // The two IDB_NEWGUI names combine a base and a variant that NewGuiTags never produces (Key
    // has no CS variant, OK has no Red one), so no resource exists for them.
    for (const char* name : {"Driver Logo", "LCD Logo", "IDB_NEWGUI_Key_CS", "IDB_NEWGUI_OK_Red"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Load(name).found);
    }
}

}  // namespace
