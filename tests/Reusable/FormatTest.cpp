// The branding file format: byte vectors, reader edge cases, round trip and hostile input (both editions).
#include <gtest/gtest.h>

#include <windows.h>

#include "Reusable/BrandingFile.h"
#include "Reusable/Edition.h"
#include "Runtime/Exceptions.h"
#include "tests/Reusable/TestUtil.h"

namespace {

// Also checks, in every test that saves through it, that the computed size matches the bytes
// actually written.
std::vector<uint8_t> Saved(const TBrandingFile& doc) {
    std::vector<uint8_t> data;
    doc.SaveToBinaryStream(data);
    EXPECT_EQ(data.size(), doc.GetBrandingDataSize());
    return data;
}

// Clears first, so a document reused across cases never carries values from an earlier parse.
bool Parse(TBrandingFile& doc, const std::vector<uint8_t>& data) {
    doc.Clear();
    return doc.LoadFromBinaryStream(data.data(), data.size());
}

std::vector<uint8_t> CompanyAbc() {
    // 30 bytes: "Company name" and NUL is 13, the size field 4, then the 12-byte block ("ABC" and
    // NUL, Left, Top), then the final zero byte.
    return TBytes().Str("Company name").U32(12).Str("ABC").U32(0).U32(0).U8(0).b;
}

TEST(Writer, EmptyDocumentIsOneByte) {
    TBrandingFile doc;
    EXPECT_EQ(Saved(doc), std::vector<uint8_t>{0});
    doc.GetString("LCD Signing Text")->Left = 77;  // positions alone are not written
    EXPECT_EQ(Saved(doc), std::vector<uint8_t>{0});
}

TEST(Writer, CompanyNameRecord) {
    TBrandingFile doc;
    doc.GetString("Company name")->Text = "ABC";
    auto data = Saved(doc);
    EXPECT_EQ(data.size(), 30u);
    EXPECT_EQ(data, CompanyAbc());
}

TEST(Writer, ImageRecordOfOneWhitePixel) {
    TBrandingFile doc;
    // slot refers into the document, so setting pixels through it changes what the next save
    // writes.
    auto& slot = doc.GetImage("Driver Logo")->Image;
    slot = std::make_unique<TBitmap>(1, 1);
    slot->SetPixel(0, 0, 0xFFFFFF);
    EXPECT_EQ(Saved(doc), TBytes().Str("Driver Logo").U32(12).U32(1).U32(1).U32(0x00FFFFFF).U8(0).b);
    // Colour order is 0x00BBGGRR: red in the lowest byte.
    slot->SetPixel(0, 0, 0x0000FF);
    EXPECT_EQ(Saved(doc), TBytes().Str("Driver Logo").U32(12).U32(1).U32(1).U32(0x000000FF).U8(0).b);
}

TEST(Writer, GroupsInTableOrder) {
    TBrandingFile doc;
    // Images are added before strings, and in reverse table order; the writer still emits strings
    // first, with each group in table order.
    doc.GetImage("IDB_Q77_OK")->Image = std::make_unique<TBitmap>(1, 1);
    doc.GetImage("LCD Logo")->Image = std::make_unique<TBitmap>(1, 2);
    doc.GetString("Country name")->Text = "X";
    doc.GetString("Dialogs Caption")->Text = "Y";
    // LCD Logo's size 16 is width and height plus two pixels of four bytes each.
    auto expected = TBytes()
                        .Str("Dialogs Caption")
                        .U32(10)
                        .Str("Y")
                        .U32(0)
                        .U32(0)
                        .Str("Country name")
                        .U32(10)
                        .Str("X")
                        .U32(0)
                        .U32(0)
                        .Str("LCD Logo")
                        .U32(16)
                        .U32(1)
                        .U32(2)
                        .U32(0)
                        .U32(0)
                        .Str("IDB_Q77_OK")
                        .U32(12)
                        .U32(1)
                        .U32(1)
                        .U32(0)
                        .U8(0)
                        .b;
    EXPECT_EQ(Saved(doc), expected);
}

TEST(Reader, VectorsAndEdgeCases) {
    auto abc = CompanyAbc();
    // The same bytes with the final zero dropped.
    auto noTerminator = std::vector<uint8_t>(abc.begin(), abc.end() - 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        bool result;
        std::string company;  // expected "Company name" text
    };
    // Failing cases that still expect "ABC" show that the reader keeps records read before the
    // failure, while the other-edition case shows that a refusal clears them. The foreign tag's
    // size 3 skips exactly "xyz".
    const Case cases[] = {
        {"one byte", {0}, true, ""},
        {"empty", {}, false, ""},
        {"company", abc, true, "ABC"},
        {"no terminator keeps values", noTerminator, false, "ABC"},
        {"foreign tag skipped",
         TBytes().Str("Foo").U32(3).Raw("xyz").Str("Company name").U32(12).Str("ABC").U32(0).U32(0).U8(0).b, true,
         "ABC"},
        {"repeated tag: last wins",
         TBytes()
             .Str("Company name")
             .U32(10)
             .Str("Q")
             .U32(0)
             .U32(0)
             .Str("Company name")
             .U32(10)
             .Str("R")
             .U32(0)
             .U32(0)
             .U8(0)
             .b,
         true, "R"},
        {"other edition's word refused",
         TBytes()
             .Str("Company name")
             .U32(12)
             .Str("ABC")
             .U32(0)
             .U32(0)
             .Str(std::string(Edition().OtherProductWord) + " Whatever")
             .U32(0)
             .U8(0)
             .b,
         false, ""},
        {"foreign block past the end",
         TBytes().Str("Company name").U32(12).Str("ABC").U32(0).U32(0).Str("Foo").U32(0xFFFFFFF0u).U8(0).b, false,
         "ABC"},
        {"name without NUL", TBytes().Raw("Company name").b, false, ""},
        {"size cut short", TBytes().Str("Company name").U8(12).U8(0).b, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBrandingFile doc;
        EXPECT_EQ(Parse(doc, c.data), c.result);
        EXPECT_EQ(doc.GetString("Company name")->Text, c.company);
    }
}

TEST(Reader, StringPositionsAndTruncatedFields) {
    TBrandingFile doc;
    // Size 13 is "Hi!!" and NUL (5) plus Left and Top. Left is written as 0xFFFFFFFD and reads
    // back as the signed value -3.
    auto data = TBytes().Str("LCD Logo Text").U32(13).Str("Hi!!").U32(static_cast<uint32_t>(-3)).U32(9).U8(0).b;
    EXPECT_TRUE(Parse(doc, data));
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Text, "Hi!!");
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Left, -3);
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Top, 9);
    // Cut inside Top: Left read, Top keeps its cleared value.
    data.resize(data.size() - 3);
    EXPECT_FALSE(Parse(doc, data));
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Left, -3);
    EXPECT_EQ(doc.GetString("LCD Logo Text")->Top, 0);
}

TEST(Reader, ZeroSizedImageConsumesEightBytes) {
    TBrandingFile doc;
    auto data =
        TBytes().Str("LCD Logo").U32(8).U32(0).U32(5).Str("Company name").U32(12).Str("ABC").U32(0).U32(0).U8(0).b;
    EXPECT_TRUE(Parse(doc, data));
    EXPECT_FALSE(doc.IsImageTagUsed("LCD Logo"));
    EXPECT_EQ(doc.GetString("Company name")->Text, "ABC");
}

TEST(Reader, ImagePixelsAndShortImages) {
    TBrandingFile doc;
    auto data = TBytes()
                    .Str("Driver Logo")
                    .U32(24)
                    .U32(2)
                    .U32(2)
                    .U32(0xAA112233)
                    .U32(0x00445566)
                    .U32(0x00778899)
                    .U32(0x00ABCDEF)
                    .U8(0)
                    .b;
    // Pixels are stored row by row: the second word is (1,0) and the third is (0,1).
    ASSERT_TRUE(Parse(doc, data));
    const TBitmap& bmp = *doc.GetImage("Driver Logo")->Image;
    EXPECT_EQ(bmp.GetPixel(0, 0), 0x112233u);  // top byte dropped
    EXPECT_EQ(bmp.GetPixel(1, 0), 0x445566u);
    EXPECT_EQ(bmp.GetPixel(0, 1), 0x778899u);
    EXPECT_EQ(bmp.GetPixel(1, 1), 0xABCDEFu);
    // Pixels cut short: slot empty, data ended.
    data.resize(data.size() - 3);
    EXPECT_FALSE(Parse(doc, data));
    EXPECT_FALSE(doc.IsImageTagUsed("Driver Logo"));
    // Width and height reaching the end: not read at all.
    auto header = TBytes().Str("Driver Logo").U32(8).U32(1).U32(1).b;
    EXPECT_FALSE(Parse(doc, header));
    EXPECT_FALSE(doc.IsImageTagUsed("Driver Logo"));
}

TEST(Reader, HugeClaimsAllocateNothing) {
    // 23000 x 23000 in a 20-byte record: refused as short data, no bitmap.
    TBrandingFile doc;
    // 23000*23000*4 is 2,116,000,000 bytes, still under 2^31, so no overflow error is raised. The
    // load fails only because the pixels are not present, and no image is kept.
    auto data = TBytes().Str("LCD Logo").U32(0).U32(23000).U32(23000).U8(0).b;
    EXPECT_FALSE(Parse(doc, data));
    EXPECT_FALSE(doc.IsImageTagUsed("LCD Logo"));
}

TEST(Reader, RangeAndOverflowErrorsKeepWhatWasRead) {
    struct Case {
        const char* what;
        uint32_t w, h;
        bool range;  // ERangeError, else EIntOverflow
    };
    // Negative dimensions raise ERangeError. 65536*65536 is 2^32 pixels. 40000*20000 is
    // 800,000,000 pixels, but at 4 bytes each that is 3,200,000,000, above the signed 32-bit
    // maximum; both raise EIntOverflow.
    const Case cases[] = {
        {"negative width", static_cast<uint32_t>(-2), 3, true},
        {"negative height", 2, static_cast<uint32_t>(-3), true},
        {"both negative", static_cast<uint32_t>(-2), static_cast<uint32_t>(-3), true},
        {"count over 32 bits", 65536, 65536, false},
        {"bytes over 32 bits", 40000, 20000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBrandingFile doc;
        auto data = TBytes()
                        .Str("Company name")
                        .U32(12)
                        .Str("ABC")
                        .U32(0)
                        .U32(0)
                        .Str("LCD Logo")
                        .U32(0)
                        .U32(c.w)
                        .U32(c.h)
                        .U32(0)
                        .U8(0)
                        .b;
        doc.Clear();
        // These errors propagate out of LoadFromBinaryStream instead of becoming false, and the
        // Company name read before the image stays.
        if (c.range)
            EXPECT_THROW(doc.LoadFromBinaryStream(data.data(), data.size()), ERangeError);
        else
            EXPECT_THROW(doc.LoadFromBinaryStream(data.data(), data.size()), EIntOverflow);
        EXPECT_EQ(doc.GetString("Company name")->Text, "ABC");
    }
    // A negative size with a zero count is simply empty.
    TBrandingFile doc;
    // Width 0 with height -1 gives a zero count, so no range error is raised.
    auto data = TBytes().Str("LCD Logo").U32(0).U32(0).U32(static_cast<uint32_t>(-1)).U8(0).b;
    EXPECT_TRUE(Parse(doc, data));
}

TEST(RoundTrip, FullyPopulatedDocumentIsByteIdentical) {
    TBrandingFile doc;
    PopulateFully(doc);
    // Save, parse, then save again: equal bytes show that reader and writer agree on every record
    // PopulateFully fills.
    auto first = Saved(doc);
    TBrandingFile again;
    ASSERT_TRUE(Parse(again, first));
    auto second = Saved(again);
    EXPECT_EQ(first, second);
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i) {
        EXPECT_EQ(again.Strings[i].Text, doc.Strings[i].Text);
        EXPECT_EQ(again.Strings[i].Left, doc.Strings[i].Left);
        EXPECT_EQ(again.Strings[i].Top, doc.Strings[i].Top);
    }
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        EXPECT_TRUE(again.Values[i].Value);
    // Checks every 17th image against its table dimensions, and in it every third column of every
    // fifth row against PatternColour.
    for (int i = 0; i < BRANDING_IMAGES_COUNT; i += 17) {
        const TBitmap& b = *again.Images[i].Image;
        ASSERT_EQ(b.Width(), BRANDING_IMAGES(i).Width);
        ASSERT_EQ(b.Height(), BRANDING_IMAGES(i).Height);
        for (int y = 0; y < b.Height(); y += 5)
            for (int x = 0; x < b.Width(); x += 3)
                ASSERT_EQ(b.GetPixel(x, y), PatternColour(i, x, y));
    }
}

TEST(RoundTrip, ThroughFilesAndSafeReplace) {
    std::string dir = NewTempDir("brt");
    std::string name = dir + "doc.qbx";
    TBrandingFile doc;
    PopulateFully(doc);
    doc.Save(name);
    auto bytes = ReadFileBytes(name);
    // The file holds exactly the in-memory serialisation.
    EXPECT_EQ(bytes, Saved(doc));
    TBrandingFile loaded;
    EXPECT_TRUE(loaded.Load(name));
    EXPECT_EQ(Saved(loaded), bytes);
    // Saving again replaces the file and leaves no temporary file behind.
    TBrandingFile small;
    small.GetString("Company name")->Text = "ABC";
    small.Save(name);
    EXPECT_EQ(ReadFileBytes(name), CompanyAbc());
    // Counts entries that are not folders; exactly one means the replace left no temporary file
    // beside doc.qbx.
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((dir + "*").c_str(), &fd);
    int files = 0;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            ++files;
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    EXPECT_EQ(files, 1);
    // A missing file loads as false and leaves a cleared document.
    EXPECT_FALSE(loaded.Load(dir + "missing.qbx"));
    EXPECT_FALSE(loaded.IsTagUsed("Company name"));
    // Empty file.
    WriteFileBytes(dir + "empty.qbx", {});
    // An empty file fails just as the empty buffer does.
    EXPECT_FALSE(loaded.Load(dir + "empty.qbx"));
}

TEST(Save, FailuresRaiseAndKeepTheOldFile) {
    std::string dir = NewTempDir("bsf");
    TBrandingFile doc;
    doc.GetString("Company name")->Text = "ABC";
    // A folder that does not exist.
    try {
        // A missing folder raises EFCreateError, and its message includes the path.
        doc.Save(dir + "no\\such\\folder\\x.qbx");
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_NE(e.Message().find("no\\such\\folder\\x.qbx"), std::string::npos) << e.Message();
    }
    // A target held open without delete sharing cannot be replaced: raised, the old contents stay and no
    // temporary file is left behind.
    std::string busy = dir + "busy.qbx";
    WriteFileBytes(busy, {1, 2, 3});
    // The share mode allows reading only, with no write or delete sharing, so the save cannot
    // replace the file while this handle is open.
    HANDLE h = CreateFileA(busy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    try {
        doc.Save(busy);
        ADD_FAILURE() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_NE(e.Message().find("busy.qbx"), std::string::npos) << e.Message();
    }
    CloseHandle(h);
    // After the failed save and the handle's close, the file still holds its original three bytes.
    EXPECT_EQ(ReadFileBytes(busy), (std::vector<uint8_t>{1, 2, 3}));
    WIN32_FIND_DATAA fd;
    // No *.tmp file may remain; if one is found, the test fails and prints its name.
    HANDLE find = FindFirstFileA((dir + "*.tmp").c_str(), &fd);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << fd.cFileName;
    if (find != INVALID_HANDLE_VALUE)
        FindClose(find);
    // Target is a folder.
    CreateDirectoryA((dir + "sub").c_str(), nullptr);
    // A folder as the target also raises EFCreateError.
    EXPECT_THROW(doc.Save(dir + "sub"), EFCreateError);
}

TEST(Hostile, TruncatedAtEveryOffset) {
    // A small but complete file of every kind of record; each prefix must parse without fault and give false.
    TBrandingFile doc;
    doc.GetString("Company name")->Text = "ABC";
    doc.GetString("LCD Logo Text")->Text = "Z";
    doc.GetImage("Driver Logo")->Image = PatternBitmap(3, 2, 1);
    doc.GetImage("IDB_Q77_OK")->Image = PatternBitmap(2, 2, 2);
    for (auto& v : doc.Values)
        v.Value = true;
    auto full = Saved(doc);
    // Prefixes run from length 0 to size-1, the last missing only the final zero byte. Every
    // prefix must fail, while the full file must succeed.
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + n);
        TBrandingFile d;
        EXPECT_FALSE(d.LoadFromBinaryStream(cut.data(), cut.size())) << n;
    }
    TBrandingFile d;
    EXPECT_TRUE(d.LoadFromBinaryStream(full.data(), full.size()));
}

TEST(Hostile, RandomBytesNeverFault) {
    // Flipped bytes in a valid file: any result or a range/overflow error, never a fault.
    TBrandingFile doc;
    PopulateFully(doc);
    // Keeps only images 0 to 6, which holds the file small across the 3000 rounds.
    for (int i = 7; i < BRANDING_IMAGES_COUNT; ++i)
        doc.Images[i].Image.reset();
    auto full = Saved(doc);
    // Fixed seed with a linear congruential step, so every run makes the same changes. Each round
    // overwrites four positions with bytes taken from the seed, then truncates the data to a
    // length from 0 to its full size.
    uint32_t seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        auto data = full;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1103515245 + 12345;
            data[(seed >> 8) % data.size()] = static_cast<uint8_t>(seed >> 24);
        }
        seed = seed * 1103515245 + 12345;
        data.resize((seed >> 4) % (data.size() + 1));
        TBrandingFile d;
        try {
            d.LoadFromBinaryStream(data.data(), data.size());
        } catch (const EIntError&) {
        }
    }
}

}  // namespace
