// First edition: switch tags and their records, refusal of the second edition's files.
#include <gtest/gtest.h>

#include "Reusable/BrandingFile.h"
#include "Reusable/Edition.h"
#include "tests/Reusable/TestUtil.h"

namespace {

TEST(FirstEdition, Description) {
    // Edition() is defined separately for each test program. This one links the first-edition
    // definition, so the reference must be the EDITION_FIRST object itself.
    EXPECT_EQ(&Edition(), &EDITION_FIRST);
    EXPECT_STREQ(Edition().ProductWord, "Varnosk");
    EXPECT_STREQ(Edition().OtherProductWord, "Brelvan");
    EXPECT_STREQ(Edition().CaptionBase, "Quorvane Branding File Editor");
    EXPECT_STREQ(Edition().InstallKey, "SOFTWARE\\Quorvane\\Varnosk");
    EXPECT_TRUE(Edition().HasSwitches);
}

TEST(FirstEdition, SwitchTable) {
    // The first edition has exactly two switches, both off by default.
    ASSERT_EQ(BrandingBooleanCount(), 2);
    EXPECT_EQ(BRANDING_BOOLEAN(0).TagName, "Varnosk Disable Version in Startup");
    EXPECT_EQ(BRANDING_BOOLEAN(1).TagName, "Varnosk Disable Copyright in Startup");
    EXPECT_FALSE(BRANDING_BOOLEAN(0).Default);
    EXPECT_FALSE(BRANDING_BOOLEAN(1).Default);
    EXPECT_EQ(GetBrandingBooleanDescription("Varnosk Disable Copyright in Startup"), &BRANDING_BOOLEAN(1));
    EXPECT_EQ(BRANDING_STRINGS(9).TagName, "Varnosk product name");
}

TEST(FirstEdition, GetBooleanAndMessages) {
    TBrandingFile doc;
    try {
        // A tag from another table is refused with an Exception whose text names both the method
        // and the tag.
        doc.GetBoolean("LCD Logo");  // an image tag: the GetBoolean text
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TBrandingFile.GetBoolean: wrong tag name: LCD Logo.");
    }
    auto* b = doc.GetBoolean("Varnosk Disable Version in Startup");
    ASSERT_NE(b, nullptr);
    // A switch counts as used only while its value is true.
    EXPECT_FALSE(doc.IsTagUsed("Varnosk Disable Version in Startup"));
    b->Value = true;
    EXPECT_TRUE(doc.IsBooleanTagUsed("Varnosk Disable Version in Startup"));
    EXPECT_TRUE(doc.IsTagUsed("Varnosk Disable Version in Startup"));
}

TEST(FirstEdition, SwitchRecordBytes) {
    TBrandingFile doc;
    doc.GetBoolean("Varnosk Disable Version in Startup")->Value = true;
    std::vector<uint8_t> data;
    doc.SaveToBinaryStream(data);
    // Switch record: tag with NUL, size 2, '*' for on, a NUL, then the file's final zero byte.
    EXPECT_EQ(data, TBytes().Str("Varnosk Disable Version in Startup").U32(2).U8('*').U8(0).U8(0).b);
    // Strings, then switches, then images.
    doc.GetString("Company URL")->Text = "u";
    doc.GetImage("LCD Logo")->Image = std::make_unique<TBitmap>(1, 1);
    doc.SaveToBinaryStream(data);
    // Company URL's size 10 is "u" plus NUL (2) and two 32-bit positions (8). LCD Logo's size 12
    // is width, height and one pixel.
    EXPECT_EQ(data, TBytes()
                        .Str("Company URL")
                        .U32(10)
                        .Str("u")
                        .U32(0)
                        .U32(0)
                        .Str("Varnosk Disable Version in Startup")
                        .U32(2)
                        .U8('*')
                        .U8(0)
                        .Str("LCD Logo")
                        .U32(12)
                        .U32(1)
                        .U32(1)
                        .U32(0)
                        .U8(0)
                        .b);
}

TEST(FirstEdition, SwitchBlocks) {
    struct Case {
        std::vector<uint8_t> block;
        bool value;
        bool result;
    };
    // The declared size stays 2 while the blocks run from one to three bytes. The value is true
    // when the byte right before the NUL is '*'. A block cut off by the end of the data still sets
    // the value, but the load fails.
    const Case cases[] = {
        {{'*', 0}, true, true},      {{'x', 0}, false, true}, {{0}, false, true},  // no byte before the NUL
        {{'a', '*', 0}, true, true},                                               // the last byte decides
        {{'*'}, true, false},                                                      // data ends
    };
    for (const auto& c : cases) {
        auto data = TBytes().Str("Varnosk Disable Copyright in Startup").U32(2).b;
        data.insert(data.end(), c.block.begin(), c.block.end());
        if (c.result)
            data.push_back(0);
        TBrandingFile doc;
        // Cleared first so that each case starts with the switch off.
        doc.Clear();
        EXPECT_EQ(doc.LoadFromBinaryStream(data.data(), data.size()), c.result);
        EXPECT_EQ(doc.GetBoolean("Varnosk Disable Copyright in Startup")->Value, c.value);
    }
}

TEST(FirstEdition, RefusesSecondEditionFiles) {
    // A tag naming the other product makes the whole load fail, and the Company name record read
    // before it is not kept.
    auto data = TBytes()
                    .Str("Company name")
                    .U32(12)
                    .Str("ABC")
                    .U32(0)
                    .U32(0)
                    .Str("Brelvan product name")
                    .U32(10)
                    .Str("B")
                    .U32(0)
                    .U32(0)
                    .U8(0)
                    .b;
    TBrandingFile doc;
    doc.Clear();
    EXPECT_FALSE(doc.LoadFromBinaryStream(data.data(), data.size()));
    EXPECT_FALSE(doc.IsTagUsed("Company name"));
}

}  // namespace
