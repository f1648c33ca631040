// Editor units without a window, built as the first edition.
#include <gtest/gtest.h>

#include <string>

#include "Fileworks.h"
#include "MainForm.h"
#include "Reusable/BrandingFile.h"
#include "Runtime/Handle.h"
#include "TreeItems.h"

namespace {

// The base caption passed to HeaderText; the expected strings add only the bracketed file part to
// it.
const std::string BASE = "Quorvane Branding File Editor";

// HeaderText shows [Untitled] for an empty name and adds " *" inside the brackets when the file is
// modified. Names of up to 80 characters are kept whole. An 81-character name loses its first
// character and gains "...", e.g. name81 becomes "..." plus its last 80 characters.
TEST(HeaderText, NamesTheFileAndMarksChanges) {
    // 3 + 73 + 4 characters; name81 is one character longer, just past the limit.
    const std::string name80 = "C:\\" + std::string(73, 'a') + ".qbx";  // 80 characters
    const std::string name81 = "C:\\" + std::string(74, 'a') + ".qbx";  // 81
    ASSERT_EQ(name80.size(), 80u);
    ASSERT_EQ(name81.size(), 81u);
    const struct {
        std::string file;
        bool modified;
        std::string expected;
    } cases[] = {
        {"", false, BASE + " - [Untitled]"},
        {"", true, BASE + " - [Untitled *]"},
        {"C:\\b.qbx", false, BASE + " - [C:\\b.qbx]"},
        {name80, false, BASE + " - [" + name80 + "]"},
        {name81, false, BASE + " - [..." + name81.substr(1) + "]"},
        {name81, true, BASE + " - [..." + name81.substr(1) + " *]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeaderText(BASE, c.file, c.modified), c.expected) << c.file;
}

// Counts for the first edition: its product group has the two switch rows (5 + 2), and the glyph
// group has 32 + 175 + 13 rows.
TEST(TreeItems, GroupsInOrderWithTheirRowCounts) {
    const auto& groups = TreeGroups();
    ASSERT_EQ(groups.size(), 4u);
    const struct {
        const char* caption;
        size_t count;
    } expected[] = {{"General", 5}, {"Varnosk", 7}, {"Glyph Support", 220}, {"Device Driver", 6}};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].Caption, expected[i].caption);
        EXPECT_EQ(groups[i].Items->size(), expected[i].count) << expected[i].caption;
    }
}

// Each row's tag must resolve in the branding description table of its own kind, so a text tag
// that exists only among the images fails.
TEST(TreeItems, EveryRowNamesADocumentTagOfItsKind) {
    for (const TTreeGroup& group : TreeGroups()) {
        for (const TTreeItem& item : *group.Items) {
            switch (item.Kind) {
                case tikText:
                    EXPECT_NE(GetBrandingStringDescription(item.TagName), nullptr) << item.TagName;
                    break;
                case tikImage:
                    EXPECT_NE(GetBrandingImageDescription(item.TagName), nullptr) << item.TagName;
                    break;
                case tikBoolean:
                    EXPECT_NE(GetBrandingBooleanDescription(item.TagName), nullptr) << item.TagName;
                    break;
            }
        }
    }
}

// Glyph row i must name the same tag as branding image i + 7, so the generated order must match
// that table entry for entry; only row 0 carries the longer help text.
TEST(TreeItems, GlyphRowsFollowTheImageTable) {
    const auto& glyphs = VARNOSK_GLYPHS_ITEMS();
    ASSERT_EQ(glyphs.size(), 220u);
    for (size_t i = 0; i < glyphs.size(); ++i) {
        EXPECT_EQ(glyphs[i].TagName, BRANDING_IMAGES(static_cast<int>(i) + 7).TagName) << i;
        EXPECT_EQ(glyphs[i].HelpText,
                  i == 0 ? "Image shown for intelligent Document Search and Replace Glyph." : "Image shown for Glyph.");
    }
    // Looks a tag up by linear search and returns "<missing>" when it is absent, so a missing row
    // fails on the caption comparison instead of crashing.
    auto captionOf = [&](const std::string& tag) {
        for (const TTreeItem& item : glyphs)
            if (item.TagName == tag)
                return item.ItemText;
        return std::string("<missing>");
    };
    EXPECT_EQ(captionOf("IDB_NEWGUI_LastPage_CS"), "Previous Page Color");
    EXPECT_EQ(captionOf("IDB_NEWGUI_Key_Blue"), "Key Dark Blue");
    EXPECT_EQ(captionOf("IDB_NEWGUI_Lock_LightGreen"), "Lock Light Green");
    EXPECT_EQ(captionOf("IDB_NEWGUI_WorkPlace_GS"), "Wotkplace Gray");
    EXPECT_EQ(captionOf("IDB_2D_OK"), "Okay");
    EXPECT_EQ(captionOf("IDB_Q77_JUMPPREV"), "Q77 Button Jump Previous Signature");
}

TEST(TreeItems, CopyrightStampHasNoRow) {
    for (const TTreeGroup& group : TreeGroups())
        for (const TTreeItem& item : *group.Items)
            EXPECT_NE(item.TagName, "Copyright stamp");
}

// GetFileDir drops the last backslash-separated part and its separator, except at a drive root,
// where "C:\x" keeps "C:\". A name with no separator gives an empty directory. AppendSlash adds a
// backslash only when one is missing and leaves an empty path empty.
TEST(Fileworks, GetFileDirAndAppendSlash) {
    const struct {
        const char* path;
        const char* dir;
    } dirs[] = {
        {"C:\\Apps\\Sig\\", "C:\\Apps\\Sig"},
        {"C:\\Apps\\Sig", "C:\\Apps"},
        {"C:\\x", "C:\\"},
        {"C:x", "C:"},
        {"name.qbx", ""},
        {"\\\\server\\share\\f", "\\\\server\\share"},
        {"", ""},
    };
    for (const auto& c : dirs)
        EXPECT_EQ(GetFileDir(c.path), c.dir) << c.path;
    EXPECT_EQ(AppendSlash(""), "");
    EXPECT_EQ(AppendSlash("C:\\Apps"), "C:\\Apps\\");
    EXPECT_EQ(AppendSlash("C:\\Apps\\"), "C:\\Apps\\");
}

// Success is reported as 0, also for a folder that already exists; the process id in the folder
// name keeps parallel runs apart.
TEST(Fileworks, ForceDirectoriesMakesMissingParentsAndRefusesAFileInThePlace) {
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    const std::string base = AppendSlash(temp) + "zun-force-" + std::to_string(GetCurrentProcessId());
    const std::string nested = base + "\\a\\b\\";
    EXPECT_EQ(ForceDirectories(nested), 0u);
    EXPECT_NE(GetFileAttributesA((base + "\\a\\b").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(ForceDirectories(nested), 0u) << "an existing folder";

    const std::string blocker = base + "\\file";
    {
        Runtime::UniqueFile file(CreateFileA(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file);
    }
    // A file in the place where a folder, or one of its parents, should go makes ForceDirectories
    // fail; an empty path reports ERROR_PATH_NOT_FOUND.
    EXPECT_NE(ForceDirectories(blocker), 0u);
    EXPECT_NE(ForceDirectories(blocker + "\\below"), 0u);
    EXPECT_EQ(ForceDirectories(""), static_cast<unsigned long>(ERROR_PATH_NOT_FOUND));

    // Removed deepest first, because RemoveDirectoryA removes only empty folders.
    DeleteFileA(blocker.c_str());
    RemoveDirectoryA((base + "\\a\\b").c_str());
    RemoveDirectoryA((base + "\\a").c_str());
    RemoveDirectoryA(base.c_str());
}

}  // namespace
