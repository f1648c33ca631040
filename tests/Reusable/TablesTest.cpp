// Tag tables, lookups, used tests and picture size checks (both editions).
#include <gtest/gtest.h>

#include <functional>

#include "Reusable/BrandingFile.h"
#include "Reusable/Edition.h"
#include "tests/Reusable/TestUtil.h"

namespace {

// Runs fn and returns the message of the Exception it throws, or a marker string if it returns
// normally; exceptions of other types are not caught and escape to the test.
std::string MessageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no exception>";
}

// Compares all 227 rows by position with EXPECTED_IMAGES, where ExpectedName resolves the '@' rows
// to the active edition; the spot checks pin rows in the middle, and 227 and -1 show both ends of
// the index range are checked.
TEST(Tables, ImagesMatchTranscribedList) {
    ASSERT_EQ(BRANDING_IMAGES_COUNT, 227);
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(BRANDING_IMAGES(i).TagName, ExpectedName(EXPECTED_IMAGES[i].name));
        EXPECT_EQ(BRANDING_IMAGES(i).Width, EXPECTED_IMAGES[i].width);
        EXPECT_EQ(BRANDING_IMAGES(i).Height, EXPECTED_IMAGES[i].height);
    }
    EXPECT_EQ(BRANDING_IMAGES(39).TagName, "IDB_NEWGUI_AddGroup_BS");
    EXPECT_EQ(BRANDING_IMAGES(114).TagName, "IDB_NEWGUI_Key_Blue");
    EXPECT_EQ(BRANDING_IMAGES(213).TagName, "IDB_NEWGUI_Repeat_GS");
    EXPECT_THROW(BRANDING_IMAGES(227), ERangeError);
    EXPECT_THROW(BRANDING_IMAGES(-1), ERangeError);
}

// Row order is fixed: only the two LCD tags allow changing Left, only LCD Logo Text allows
// changing Top, and those two have a maximum width of 40 while every other string has 255; row 9
// resolves to the edition's product word.
TEST(Tables, Strings) {
    struct Row {
        std::string name;
        bool left, top;
        int maxWidth;
    };
    const Row rows[] = {
        {"Dialogs Caption", false, false, 255}, {"LCD Signing Text", true, false, 40},
        {"LCD Logo Text", true, true, 40},      {"Driver Copyright Link Text", false, false, 255},
        {"Company name", false, false, 255},    {"Company full name", false, false, 255},
        {"Country name", false, false, 255},    {"Company URL", false, false, 255},
        {"Copyright stamp", false, false, 255}, {ExpectedName("@ product name"), false, false, 255},
    };
    ASSERT_EQ(BRANDING_STRINGS_COUNT, 10);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(BRANDING_STRINGS(i).TagName, rows[i].name);
        EXPECT_EQ(BRANDING_STRINGS(i).ChangeLeft, rows[i].left);
        EXPECT_EQ(BRANDING_STRINGS(i).ChangeTop, rows[i].top);
        EXPECT_EQ(BRANDING_STRINGS(i).MaxWidth, rows[i].maxWidth);
    }
}

// Lookups need an exact, case-sensitive match of the whole name, so a prefix such as "LCD Logo"
// finds no string row; a hit returns the row's address in the table.
TEST(Tables, DescriptionLookups) {
    EXPECT_EQ(GetBrandingImageDescription("IDB_Q77_ZOOMOUT"), &BRANDING_IMAGES(226));
    EXPECT_EQ(GetBrandingImageDescription("idb_q77_zoomout"), nullptr);
    EXPECT_EQ(GetBrandingImageDescription("Company name"), nullptr);  // kinds are kept apart
    EXPECT_EQ(GetBrandingStringDescription("Company name"), &BRANDING_STRINGS(4));
    EXPECT_EQ(GetBrandingStringDescription("Company name "), nullptr);  // no trimming
    EXPECT_EQ(GetBrandingStringDescription("LCD Logo"), nullptr);
}

// A bad name throws with the text "TBrandingFile.<method>: wrong tag name: <name>." including the
// final period; a good name returns the element at its table index, string 4 for Company name and
// image 4 for LCD Logo.
TEST(Document, LookupMessages) {
    TBrandingFile doc;
    EXPECT_EQ(MessageOf([&] { doc.GetString("lcd logo text"); }),
              "TBrandingFile.GetString: wrong tag name: lcd logo text.");
    EXPECT_EQ(MessageOf([&] { doc.GetImage("Company name"); }),
              "TBrandingFile.GetImage: wrong tag name: Company name.");
    EXPECT_EQ(doc.GetString("Company name"), &doc.Strings[4]);
    EXPECT_EQ(doc.GetImage("LCD Logo"), &doc.Images[4]);
    // The general exception class, not a subclass.
    try {
        doc.GetString("x");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(typeid(e), typeid(Exception));
    }
}

// A fresh document starts the LCD strings at nonzero positions, Logo Text at 1,4 and Signing Text
// at 1,0, but Clear sets them to 0 together with all text, images, switch values and
// DoneConverting, so Clear does not restore the constructor's starting values.
TEST(Document, CreateAndClear) {
    TBrandingFile doc;
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Left, 1);
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Top, 4);
    EXPECT_EQ(doc.GetString("LCD Signing Text")->Left, 1);
    EXPECT_EQ(doc.GetString("LCD Signing Text")->Top, 0);
    EXPECT_FALSE(doc.DoneConverting);
    PopulateFully(doc);
    doc.DoneConverting = true;
    doc.Clear();
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Left, 0);
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Top, 0);
    EXPECT_FALSE(doc.DoneConverting);
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i)
        EXPECT_FALSE(doc.Images[i].Image);
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i)
        EXPECT_TRUE(doc.Strings[i].Text.empty());
    for (auto& v : doc.Values)
        EXPECT_FALSE(v.Value);
}

// A string counts as used only once its text is non-empty, and a moved Left alone does not count;
// an image counts once a bitmap is attached; IsTagUsed covers both kinds, and every used test
// returns false for an unknown name instead of throwing.
TEST(Document, UsedTests) {
    TBrandingFile doc;
    doc.GetString("Company name")->Left = 5;
    EXPECT_FALSE(doc.IsStringTagUsed("Company name"));
    EXPECT_FALSE(doc.IsTagUsed("Company name"));
    doc.GetString("Company name")->Text = "A";
    EXPECT_TRUE(doc.IsStringTagUsed("Company name"));
    EXPECT_TRUE(doc.IsTagUsed("Company name"));
    EXPECT_FALSE(doc.IsImageTagUsed("Company name"));

    EXPECT_FALSE(doc.IsTagUsed("Driver Logo"));
    doc.GetImage("Driver Logo")->Image = std::make_unique<TBitmap>(70, 33);
    EXPECT_TRUE(doc.IsImageTagUsed("Driver Logo"));
    EXPECT_TRUE(doc.IsTagUsed("Driver Logo"));

    EXPECT_FALSE(doc.IsTagUsed("no such tag"));
    EXPECT_FALSE(doc.IsStringTagUsed("no such tag"));
    EXPECT_FALSE(doc.IsImageTagUsed("no such tag"));
    EXPECT_FALSE(doc.IsBooleanTagUsed("no such tag"));
}

// For the startup tag the exact check accepts any size from 465x281 up to 600x400, such as
// 500x300, and the or-less check also accepts smaller ones such as 400x200; exceeding 600 wide or
// 400 high fails both. Other tags accept only their table size exactly, or anything no larger in
// both directions.
TEST(SizeChecks, StartupRangeAndOrLess) {
    const std::string startup = ExpectedName("@ Startup Image");
    struct Case {
        std::string tag;
        int w, h;
        bool exact, orLess;
    };
    const Case cases[] = {
        {startup, 465, 281, true, true},    {startup, 600, 400, true, true},       {startup, 601, 400, false, false},
        {startup, 465, 280, false, true},   {startup, 600, 401, false, false},     {startup, 500, 300, true, true},
        {startup, 400, 200, false, true},   {startup, 700, 300, false, false},     {"LCD Logo", 155, 77, true, true},
        {"LCD Logo", 100, 50, false, true}, {"LCD Logo", 156, 77, false, false},   {"LCD Logo", 155, 78, false, false},
        {"IDB_2D_OK", 32, 16, true, true},  {"IDB_2D_OK", 465, 281, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        TBitmap bmp(c.w, c.h);
        auto row = GetBrandingImageDescription(c.tag);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(CheckImageSize(bmp, row), c.exact);
        EXPECT_EQ(CheckImageSizeOrLess(bmp, row), c.orLess);
    }
}

}  // namespace
