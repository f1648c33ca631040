// Second edition: no switch tags, its own product word, refusal of the first edition's files.
#include <gtest/gtest.h>

#include "Reusable/BrandingFile.h"
#include "Reusable/Edition.h"
#include "tests/Reusable/TestUtil.h"

namespace {

// Clears the document before loading, so each parse starts from an empty state rather than from
// whatever an earlier load left, then passes the whole buffer to the loader and returns its
// success flag.
bool Parse(TBrandingFile& doc, const std::vector<uint8_t>& data) {
    doc.Clear();
    return doc.LoadFromBinaryStream(data.data(), data.size());
}

// The first check compares addresses, so the active edition must be the second-edition descriptor
// object itself and not just a copy with equal fields; every text field and the no-switches flag
// are then pinned.
TEST(SecondEdition, Description) {
    EXPECT_EQ(&Edition(), &EDITION_SECOND);
    EXPECT_STREQ(Edition().ProductWord, "Brelvan");
    EXPECT_STREQ(Edition().OtherProductWord, "Varnosk");
    EXPECT_STREQ(Edition().CaptionBase, "Quorvane International Branding File Editor");
    EXPECT_STREQ(Edition().InstallKey, "SOFTWARE\\Quorvane\\Brelvan");
    EXPECT_STREQ(Edition().ProductGroupCaption, "Brelvan");
    EXPECT_STREQ(Edition().HelpProductName, "Product name. Default value: \"Brelvan\".");
    EXPECT_STREQ(Edition().HelpCompanyName, "Company name, e.g. Quorvane International.");
    EXPECT_STREQ(Edition().HelpCompanyFullName, "Full company name, e.g. Quorvane International GmbH.");
    EXPECT_STREQ(Edition().HelpCountryName, "Country name (e.g. United States of America).");
    EXPECT_FALSE(Edition().HasSwitches);
}

// With no switches the boolean table is empty, so even index 0 throws ERangeError, while name
// lookups on the table and on a document return nullptr or false, including for a name built on
// the other product word; string and image tags carry this edition's own product word.
TEST(SecondEdition, NoSwitches) {
    EXPECT_EQ(BrandingBooleanCount(), 0);
    EXPECT_THROW(BRANDING_BOOLEAN(0), ERangeError);
    EXPECT_EQ(GetBrandingBooleanDescription("Varnosk Disable Version in Startup"), nullptr);
    TBrandingFile doc;
    EXPECT_TRUE(doc.Values.empty());
    EXPECT_EQ(doc.GetBoolean("Varnosk Disable Version in Startup"), nullptr);
    EXPECT_EQ(doc.GetBoolean("anything"), nullptr);  // no raise
    EXPECT_FALSE(doc.IsTagUsed("Varnosk Disable Version in Startup"));
    EXPECT_EQ(BRANDING_STRINGS(9).TagName, "Brelvan product name");
    EXPECT_EQ(BRANDING_IMAGES(0).TagName, "Brelvan Startup Image");
    EXPECT_EQ(BRANDING_IMAGES(3).TagName, "Brelvan Administration Window Logo");
}

// A 600x400 bitmap passes the exact check for this edition's startup tag, which matches the upper
// end of the startup range tested in SizeChecks.
TEST(SecondEdition, StartupRuleMatchesOwnTag) {
    TBitmap bmp(600, 400);
    EXPECT_TRUE(CheckImageSize(bmp, GetBrandingImageDescription("Brelvan Startup Image")));
}

// Each stream starts with a well-formed Company name record and then holds one record tagged with
// the other product word; the whole load must fail.
TEST(SecondEdition, RefusesFirstEditionFiles) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    // Each record is a zero-terminated tag, a 32-bit length of what follows, then the payload; for
    // Company name 12 = 4 bytes of "ABC" with its terminator plus two 4-byte words, and a final 0
    // byte ends the stream.
    const Case cases[] = {
        {"product name", TBytes()
                             .Str("Company name")
                             .U32(12)
                             .Str("ABC")
                             .U32(0)
                             .U32(0)
                             .Str("Varnosk product name")
                             .U32(10)
                             .Str("V")
                             .U32(0)
                             .U32(0)
                             .U8(0)
                             .b},
        {"true switch", TBytes()
                            .Str("Company name")
                            .U32(12)
                            .Str("ABC")
                            .U32(0)
                            .U32(0)
                            .Str("Varnosk Disable Version in Startup")
                            .U32(2)
                            .U8('*')
                            .U8(0)
                            .U8(0)
                            .b},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since both cases share the same checks.
        SCOPED_TRACE(c.what);
        TBrandingFile doc;
        EXPECT_FALSE(Parse(doc, c.data));
        // Company name came first and was valid, yet it must not be used afterwards, so a rejected
        // stream leaves no partly loaded values behind.
        EXPECT_FALSE(doc.IsTagUsed("Company name"));
    }
}

// Tags common to both editions load here, and saving the untouched document reproduces the input
// byte for byte, so the writer adds no switch records.
TEST(SecondEdition, SharedTagsLoadAndWriterSkipsSwitches) {
    // The image payload length 12 covers a width word, a height word and one 4-byte pixel for the
    // 1x1 bitmap.
    auto data = TBytes()
                    .Str("Company name")
                    .U32(12)
                    .Str("ABC")
                    .U32(0)
                    .U32(0)
                    .Str("IDB_2D_OK")
                    .U32(12)
                    .U32(1)
                    .U32(1)
                    .U32(0x00010203)
                    .U8(0)
                    .b;
    TBrandingFile doc;
    ASSERT_TRUE(Parse(doc, data));
    EXPECT_EQ(doc.GetString("Company name")->Text, "ABC");
    // The pixel read back must equal the 32-bit word stored in the stream.
    EXPECT_EQ(doc.GetImage("IDB_2D_OK")->Image->GetPixel(0, 0), 0x010203u);
    std::vector<uint8_t> again;
    doc.SaveToBinaryStream(again);
    EXPECT_EQ(again, data);
    // Setting a string that was absent from the input makes the writer emit a new record; the
    // saved length must then equal GetBrandingDataSize, so the size calculation and the writer
    // agree.
    doc.GetString("Brelvan product name")->Text = "B";
    doc.SaveToBinaryStream(again);
    EXPECT_EQ(again.size(), doc.GetBrandingDataSize());
}

}  // namespace
