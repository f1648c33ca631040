// The layer's bitmap: pixel access, hand-made BMP forms, corrupt input, saving.
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <psapi.h>

#include <algorithm>

#include "Runtime/Bitmap.h"
#include "Runtime/BmpCodec.h"
#include "Runtime/Exceptions.h"
#include "Runtime/WholeFile.h"
#include "tests/Reusable/TestUtil.h"

namespace {

// A BMP file with a 40-byte header around the given table and pixel bytes.
std::vector<uint8_t> Bmp(int width,
                         int height,
                         int bpp,
                         uint32_t compression,
                         const std::vector<uint8_t>& table,
                         const std::vector<uint8_t>& pixels,
                         uint32_t clrUsed = 0) {
    // 54 bytes of headers: the 14-byte file header, whose size counts everything and whose offset
    // points past the table, then the 40-byte info header. A negative height keeps its bits
    // through the uint32 cast, which is how the top-down cases are written.
    TBytes f;
    f.Raw("BM")
        .U32(static_cast<uint32_t>(54 + table.size() + pixels.size()))
        .U32(0)
        .U32(static_cast<uint32_t>(54 + table.size()));
    f.U32(40).U32(static_cast<uint32_t>(width)).U32(static_cast<uint32_t>(height));
    // Planes and bit count are 16-bit fields, written as two bytes each. The image size field is
    // the pixel byte count.
    f.U8(1).U8(0).U8(static_cast<uint8_t>(bpp)).U8(0).U32(compression).U32(static_cast<uint32_t>(pixels.size()));
    // A non-zero clrUsed tells the decoder how many table entries there are.
    f.U32(0).U32(0).U32(clrUsed).U32(0);
    f.b.insert(f.b.end(), table.begin(), table.end());
    f.b.insert(f.b.end(), pixels.begin(), pixels.end());
    return f.b;
}

// Each 0x00RRGGBB colour becomes four bytes: blue, green, red, 0.
std::vector<uint8_t> Palette(std::initializer_list<uint32_t> rgb) {
    std::vector<uint8_t> t;
    for (uint32_t c : rgb) {
        t.push_back(static_cast<uint8_t>(c));
        t.push_back(static_cast<uint8_t>(c >> 8));
        t.push_back(static_cast<uint8_t>(c >> 16));
        t.push_back(0);
    }
    return t;
}

// Pixels of a bitmap as 0x00RRGGBB words, top-down.
std::vector<uint32_t> Words(const TBitmap& b) {
    std::vector<uint32_t> w;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            w.push_back(b.ScanLine(y)[x]);
    return w;
}

// RLE8 stream painting every pixel of a width x height picture with runs of at most 255: colour index 1 on odd
// stream rows (bottom-up), 0 on even ones.
std::vector<uint8_t> FullRle8(int width, int height) {
    // Each row is runs of min(left, 255) pixels followed by the end-of-line pair 0 0, and the
    // stream closes with 0 1. For a width of 4096 that is 16 runs of 255 and one of 16, 36 bytes a
    // row, and 147458 bytes for 4096 rows.
    std::vector<uint8_t> s;
    for (int row = 0; row < height; ++row) {
        for (int left = width; left > 0; left -= 255)
            s.insert(s.end(), {static_cast<uint8_t>(std::min(left, 255)), static_cast<uint8_t>(row & 1)});
        s.insert(s.end(), {0, 0});
    }
    s.insert(s.end(), {0, 1});
    return s;
}

// Looks up K32GetProcessMemoryInfo in kernel32 once, on the first call. It returns 0 if the
// function is missing or the call fails, and the tests assert against that.
SIZE_T PeakWorkingSet() {
    using TGetMemoryInfo = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
    static const auto memoryInfo =
        reinterpret_cast<TGetMemoryInfo>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo"));
    PROCESS_MEMORY_COUNTERS counters{};
    if (!memoryInfo || !memoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

TEST(Bitmap, PixelAccessMatchesScanLine) {
    TBitmap b(3, 2);
    EXPECT_EQ(b.GetPixel(2, 1), 0u);  // starts black
    b.SetPixel(1, 0, 0x00112233);     // COLORREF: red 0x33
    // SetPixel takes COLORREF, red in the low byte, while scan lines hold red in the high byte, so
    // 0x00112233 is stored as 0x00332211.
    EXPECT_EQ(b.ScanLine(0)[1], 0x00332211u);
    b.ScanLine(1)[2] = 0x00AABBCC;
    EXPECT_EQ(b.GetPixel(2, 1), 0x00CCBBAAu);
    b.SetPixel(0, 0, 0xFF010203);  // top byte ignored
    EXPECT_EQ(b.GetPixel(0, 0), 0x00010203u);
    // The width is 3, so x = 3 is the first column outside. Reads outside give CLR_INVALID, and
    // writes outside are dropped.
    EXPECT_EQ(b.GetPixel(3, 0), CLR_INVALID);
    EXPECT_EQ(b.GetPixel(-1, 0), CLR_INVALID);
    b.SetPixel(5, 5, 1);  // ignored
    // Only rows 0 and 1 exist.
    EXPECT_THROW(b.ScanLine(2), EInvalidGraphic);
    EXPECT_NE(b.Handle(), nullptr);
    EXPECT_THROW(b.SetSize(-1, 2), ERangeError);
    // A zero width counts as empty even with a height of 5, and the handle is released.
    b.SetSize(0, 5);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Handle(), nullptr);
}

TEST(Bitmap, AssignCopies) {
    auto src = PatternBitmap(5, 4, 9);
    TBitmap b;
    b.Assign(*src);
    EXPECT_EQ(Words(b), Words(*src));
    // Changing the source after Assign leaves the copy alone, so Assign copies pixels rather than
    // sharing them.
    src->SetPixel(0, 0, 0x123456);
    EXPECT_NE(b.GetPixel(0, 0), 0x123456u);
    TBitmap empty;
    b.Assign(empty);
    EXPECT_TRUE(b.Empty());
}

TEST(BmpDecode, HandMadeForms) {
    const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0;
    // Traced: in 1 bpp each row is one byte plus padding. The first stored row, 0xA0 (bits 1 0 1),
    // is the bottom row W K W, and 0x40 is the top row K W K. In 16 bpp 555, 0x7C00 sets all five
    // red bits. In RLE8, 2 1 paints two R at the bottom and 0 0 ends that row with the rest at
    // index 0; then 3 2 and 1 1 paint G G G R on top, and 0 1 ends the picture.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int width, height;
        std::vector<uint32_t> words;
    };
    // Bottom-up unless the height is negative; rows padded to 4 bytes.
    const Case cases[] = {
        {"1 bpp", Bmp(3, 2, 1, 0, Palette({K, W}), {0xA0, 0, 0, 0, 0x40, 0, 0, 0}), 3, 2, {K, W, K, W, K, W}},
        {"4 bpp", Bmp(3, 1, 4, 0, Palette({K, R, G, B}), {0x12, 0x30, 0, 0}), 3, 1, {R, G, B}},
        {"8 bpp top-down", Bmp(2, -2, 8, 0, Palette({K, R, G}), {1, 2, 0, 0, 2, 1, 0, 0}), 2, 2, {R, G, G, R}},
        {"8 bpp short table", Bmp(2, 1, 8, 0, Palette({K, G}), {1, 0, 0, 0}, 2), 2, 1, {G, K}},
        {"16 bpp 555", Bmp(2, 1, 16, 0, {}, {0x00, 0x7C, 0x1F, 0x00}), 2, 1, {R, B}},
        {"16 bpp 565",
         Bmp(2, 1, 16, 3, TBytes().U32(0xF800).U32(0x07E0).U32(0x001F).b, {0xE0, 0x07, 0x00, 0xF8}),
         2,
         1,
         {G, R}},
        {"24 bpp", Bmp(1, 2, 24, 0, {}, {0xFF, 0, 0, 0, 0, 0, 0xFF, 0}), 1, 2, {R, B}},
        {"32 bpp", Bmp(2, 1, 32, 0, {}, {1, 2, 3, 0x80, 4, 5, 6, 0xFF}), 2, 1, {0x030201, 0x060504}},
        {"RLE8", Bmp(4, 2, 8, 1, Palette({K, R, G}), {2, 1, 0, 0, 3, 2, 1, 1, 0, 1}), 4, 2, {G, G, G, R, R, R, K, K}},
        {"RLE8 delta", Bmp(3, 2, 8, 1, Palette({K, R}), {0, 2, 2, 1, 1, 1, 0, 1}), 3, 2, {K, K, R, K, K, K}},
        {"RLE4", Bmp(4, 1, 4, 2, Palette({K, R, G}), {4, 0x12, 0, 1}), 4, 1, {R, G, R, G}},
        {"RLE4 absolute odd", Bmp(3, 1, 4, 2, Palette({K, R, G}), {0, 3, 0x12, 0x10, 0, 1}), 3, 1, {R, G, R}},
        // At the bound: 255 pixels claimed for each 2 bytes of data, all left at colour 0 by the marks.
        {"RLE8 bound", Bmp(255, 1, 8, 1, Palette({G}), {0, 1}), 255, 1, std::vector<uint32_t>(255, G)},
        {"RLE4 bound", Bmp(51, 10, 4, 2, Palette({R}), {0, 0, 0, 1}), 51, 10, std::vector<uint32_t>(510, R)},
    };
    // An ASSERT inside the loop ends the whole test at the first case that fails to load or has
    // the wrong size; SCOPED_TRACE names that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap b;
        ASSERT_NO_THROW(b.LoadFromBmpData(c.file.data(), c.file.size()));
        ASSERT_EQ(b.Width(), c.width);
        ASSERT_EQ(b.Height(), c.height);
        EXPECT_EQ(Words(b), c.words);
    }
}

TEST(BmpDecode, CoreAndV5Headers) {
    // Core header: 16-bit sizes, 3-byte table entries.
    TBytes core;
    // The offset is 14 plus the 12-byte core header plus two 3-byte entries. Width 2, height 1,
    // one plane and 8 bits are each 16-bit fields.
    core.Raw("BM").U32(0).U32(0).U32(14 + 12 + 6);
    core.U32(12).U8(2).U8(0).U8(1).U8(0).U8(1).U8(0).U8(8).U8(0);
    core.U8(0).U8(0).U8(0xFF);  // entry 0: red (B, G, R)
    core.U8(0xFF).U8(0).U8(0);  // entry 1: blue
    // One row holding indices 1 and 0 (blue, then red), padded to 4 bytes.
    core.U8(1).U8(0).U8(0).U8(0);
    TBitmap b;
    ASSERT_NO_THROW(b.LoadFromBmpData(core.b.data(), core.b.size()));
    EXPECT_EQ(Words(b), (std::vector<uint32_t>{0x0000FF, 0xFF0000}));
    // V5 header with bit fields inside the header (16 bpp, 565).
    TBytes v5;
    v5.Raw("BM").U32(0).U32(0).U32(14 + 124);
    // A 124-byte header for 1 x 1 at 16 bpp, with compression 3 and an image size of 4. The masks
    // follow at their place in the header, and the rest of the header is zero-filled.
    v5.U32(124).U32(1).U32(1).U8(1).U8(0).U8(16).U8(0).U32(3).U32(4).U32(0).U32(0).U32(0).U32(0);
    v5.U32(0xF800).U32(0x07E0).U32(0x001F).U32(0);
    v5.b.resize(14 + 124, 0);
    // 0x001F sets every blue bit, which reads as 0x0000FF in Words.
    v5.U8(0x1F).U8(0).U8(0).U8(0);
    ASSERT_NO_THROW(b.LoadFromBmpData(v5.b.data(), v5.b.size()));
    EXPECT_EQ(Words(b), (std::vector<uint32_t>{0x0000FF}));
}

TEST(BmpDecode, CorruptInputRaisesAndLeavesBitmapUnchanged) {
    // 2 x 2 at 24 bpp: rows of 6 bytes padded to 8, making 16 bytes of 0x40.
    auto good = Bmp(2, 2, 24, 0, {}, std::vector<uint8_t>(16, 0x40));
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    // Above the pixel cap: 4097 x 4096 at 1 bpp has rows of 516 bytes, all present, so only the
    // count is too large (16,781,312 pixels against 4096 * 4096 = 16,777,216). Past the bound: 256
    // pixels from two bytes of RLE8, and 1022 from four bytes of RLE4, where four bytes allow 510.
    std::vector<Case> cases = {
        {"empty", {}},
        {"no signature", std::vector<uint8_t>(good.begin() + 1, good.end())},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
        {"pixels cut", std::vector<uint8_t>(good.begin(), good.end() - 4)},
        {"huge claim", Bmp(23000, 23000, 24, 0, {}, std::vector<uint8_t>(16))},
        {"huge RLE claim", Bmp(8000, 8000, 8, 1, Palette({0}), {0, 1})},
        {"RLE8 past its bound", Bmp(256, 1, 8, 1, Palette({0}), {0, 1})},
        {"RLE4 past its bound", Bmp(511, 2, 4, 2, Palette({0}), {1, 0, 0, 1})},
        {"RLE8 skips past their bound", Bmp(600, 400, 8, 1, Palette({0}), std::vector<uint8_t>(400, 0))},
        {"above the pixel cap", Bmp(4097, 4096, 1, 0, Palette({0, 0}), std::vector<uint8_t>(516 * 4096))},
        {"zero width", Bmp(0, 2, 24, 0, {}, std::vector<uint8_t>(16))},
        {"bad bpp", Bmp(2, 2, 7, 0, {}, std::vector<uint8_t>(16))},
        {"JPEG", Bmp(2, 2, 24, 4, {}, std::vector<uint8_t>(16))},
        {"RLE8 with 24 bpp", Bmp(2, 2, 24, 1, {}, std::vector<uint8_t>(16))},
        {"RLE cut in a run", Bmp(4, 1, 8, 1, Palette({0}), {0, 4, 1, 1})},
        {"table past the end", Bmp(2, 2, 8, 0, {}, {}, 200)},
    };
    auto before = PatternBitmap(3, 3, 4);
    TBitmap b;
    b.Assign(*before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            b.LoadFromBmpData(c.file.data(), c.file.size());
            ADD_FAILURE() << "no exception";
        } catch (const EInvalidGraphic& e) {
            // Only EInvalidGraphic is caught, so an exception of any other type fails the test.
            // Its message must contain "not valid".
            EXPECT_NE(e.Message().find("not valid"), std::string::npos) << e.Message();
        }
        // After each refusal the pixels are still the 3 x 3 pattern.
        EXPECT_EQ(Words(b), Words(*before));
    }
    ASSERT_NO_THROW(b.LoadFromBmpData(good.data(), good.size()));
    // 0x40 in all three channels reads the same in either byte order.
    EXPECT_EQ(b.GetPixel(0, 0), 0x404040u);
}

// Peak working set around loading: a compressed picture whose claim its data cannot fill is refused before
// anything is allocated for it, and an accepted one costs one bitmap, not a decoded copy plus the bitmap.
TEST(BmpDecode, OneAllocationPerPictureAndCompressedClaimsBounded) {
    constexpr SIZE_T MiB = 1 << 20;
    std::vector<uint8_t> runs;
    // 131072 pairs, each painting 255 pixels of index 1: 262144 bytes that can fill 33,423,360
    // pixels, against the 8192 * 8192 = 67,108,864 claimed.
    for (int i = 0; i < (256 << 10) / 2; ++i)
        runs.insert(runs.end(), {255, 1});
    const struct {
        const char* what;
        int bpp, compression;
    } refused[] = {{"RLE8", 8, 1}, {"RLE4", 4, 2}};
    TBitmap b(1, 1);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto file = Bmp(8192, 8192, c.bpp, c.compression, Palette({0, 0xFF0000}), runs);
        const SIZE_T before = PeakWorkingSet();
        ASSERT_NE(before, 0u);
        EXPECT_THROW(b.LoadFromBmpData(file.data(), file.size()), EInvalidGraphic);
        // 16 MiB of slack is far below the 256 MiB the claimed pixels would take at four bytes
        // each.
        EXPECT_LT(PeakWorkingSet(), before + 16 * MiB);
        // A refused load leaves the earlier 1 x 1 bitmap in place.
        EXPECT_EQ(b.Width(), 1);
    }
    // The largest picture accepted: 4096 x 4096, 64 MiB of pixels.
    const int side = 4096;
    const auto file = Bmp(side, side, 8, 1, Palette({0, 0xFF0000}), FullRle8(side, side));
    const SIZE_T before = PeakWorkingSet();
    ASSERT_NO_THROW(b.LoadFromBmpData(file.data(), file.size()));
    // 64 MiB for the bitmap fits under 96 MiB, while a decoded copy alongside it would need 128
    // MiB.
    EXPECT_LT(PeakWorkingSet(), before + 96 * MiB);
    ASSERT_EQ(b.Width(), side);
    ASSERT_EQ(b.Height(), side);
    // Row 0 is the top, which is the last stream row, 4095: odd, so colour 1. The bottom row is
    // stream row 0 (even, colour 0), and row side - 2 is stream row 1 (odd).
    EXPECT_EQ(b.ScanLine(0)[side - 1], 0xFF0000u);  // last stream row: odd, colour 1
    EXPECT_EQ(b.ScanLine(side - 1)[0], 0u);
    EXPECT_EQ(b.ScanLine(side - 2)[side / 2], 0xFF0000u);
}

TEST(BmpFile, SaveIsStandard24BitAndReadsBack) {
    std::string dir = NewTempDir("bmp");
    auto src = PatternBitmap(5, 3, 2);  // odd width: padded rows
    src->SaveToFile(dir + "a.bmp");
    auto bytes = ReadFileBytes(dir + "a.bmp");
    // Width 5 at 3 bytes a pixel is 15 bytes, padded to 16, for three rows after the 54-byte
    // header.
    ASSERT_EQ(bytes.size(), 54u + 16 * 3);
    EXPECT_EQ(bytes[0], 'B');
    // Byte 28 is the low byte of the bit count and byte 22 the low byte of the height, both in the
    // 40-byte header that starts at offset 14.
    EXPECT_EQ(bytes[28], 24);
    EXPECT_EQ(bytes[22], 3);  // positive height: bottom-up
    TBitmap b;
    b.LoadFromFile(dir + "a.bmp");
    EXPECT_EQ(Words(b), Words(*src));
    // Replacing an existing file, also through the path of the 9x line.
    auto other = PatternBitmap(2, 2, 7);
    other->SaveToFile(dir + "a.bmp");
    b.LoadFromFile(dir + "a.bmp");
    EXPECT_EQ(Words(b), Words(*other));
    // With true, the same replacing call writes raw bytes over an existing file and also creates a
    // new one.
    WholeFile::WriteFileReplacing(dir + "a.bmp", "xyz", 3, true);
    EXPECT_EQ(ReadFileBytes(dir + "a.bmp"), (std::vector<uint8_t>{'x', 'y', 'z'}));
    WholeFile::WriteFileReplacing(dir + "new.bin", "q", 1, true);
    EXPECT_EQ(ReadFileBytes(dir + "new.bin"), (std::vector<uint8_t>{'q'}));
}

TEST(BmpFile, Failures) {
    std::string dir = NewTempDir("bmf");
    TBitmap b(2, 2);
    try {
        // The subdirectory does not exist, so creating the file fails and the message names the
        // path.
        b.SaveToFile(dir + "missing\\x.bmp");
        FAIL();
    } catch (const EFCreateError& e) {
        EXPECT_NE(e.Message().find("missing\\x.bmp"), std::string::npos);
    }
    try {
        b.LoadFromFile(dir + "nothere.bmp");
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find("nothere.bmp"), std::string::npos);
    }
    WriteFileBytes(dir + "bad.bmp", {'B', 'M', 1, 2});
    // A file with the signature and nothing more is refused, and the bitmap keeps its 2 x 2 size.
    EXPECT_THROW(b.LoadFromFile(dir + "bad.bmp"), EInvalidGraphic);
    EXPECT_EQ(b.Width(), 2);
    TBitmap empty;
    // An empty bitmap cannot be saved.
    EXPECT_THROW(empty.SaveToFile(dir + "e.bmp"), EInvalidGraphic);
}

TEST(BmpFile, Resources) {
    TBitmap b(1, 1);
    // An unknown name returns false rather than throwing, and leaves the bitmap as it was.
    EXPECT_FALSE(b.LoadFromResourceName(GetModuleHandleA(nullptr), "NO_SUCH_BITMAP"));
    EXPECT_EQ(b.Width(), 1);
    // Resource names are found without regard to case.
    ASSERT_TRUE(b.LoadFromResourceName(GetModuleHandleA(nullptr), "res24"));
    ASSERT_EQ(b.Width(), 5);
    ASSERT_EQ(b.Height(), 3);
    // GetPixel returns COLORREF, so RGB() values compare with it directly.
    EXPECT_EQ(b.GetPixel(1, 0), RGB(50, 0, 30));
    EXPECT_EQ(b.GetPixel(4, 2), RGB(200, 200, 180));
    ASSERT_TRUE(b.LoadFromResourceName(GetModuleHandleA(nullptr), "RES8"));
    ASSERT_EQ(b.Width(), 5);
    EXPECT_EQ(b.GetPixel(0, 0), RGB(100, 0, 60));
    EXPECT_EQ(b.GetPixel(1, 1), RGB(25, 150, 60));
    EXPECT_EQ(b.GetPixel(4, 2), RGB(150, 200, 150));
}

}  // namespace

namespace {

TEST(WholeFile, BothReplacePathsKeepTheOldFileOnFailure) {
    // Both replace paths run, chosen by the flag given to WriteFileReplacing.
    for (bool nineX : {false, true}) {
        SCOPED_TRACE(nineX ? "9x line" : "NT line");
        std::string dir = NewTempDir("wf");
        std::string busy = dir + "busy.bin";
        WriteFileBytes(busy, {1, 2, 3});
        // Opened for reading with only read sharing, so nothing else can open the file for writing
        // until the handle closes.
        HANDLE h = CreateFileA(busy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_THROW(WholeFile::WriteFileReplacing(busy, "new", 3, nineX), EFCreateError);
        CloseHandle(h);
        // The failed replace kept the old three bytes.
        EXPECT_EQ(ReadFileBytes(busy), (std::vector<uint8_t>{1, 2, 3}));
        WIN32_FIND_DATAA fd;
        // No *.tmp file may remain in the directory after the failure.
        HANDLE find = FindFirstFileA((dir + "*.tmp").c_str(), &fd);
        EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "temporary file left: " << fd.cFileName;
        if (find != INVALID_HANDLE_VALUE)
            FindClose(find);
        // Unblocked, both paths replace it.
        WholeFile::WriteFileReplacing(busy, "new", 3, nineX);
        EXPECT_EQ(ReadFileBytes(busy), (std::vector<uint8_t>{'n', 'e', 'w'}));
    }
}

TEST(WholeFile, ReadCapsAndErrors) {
    std::string dir = NewTempDir("wr");
    WriteFileBytes(dir + "ten.bin", std::vector<uint8_t>(10, 7));
    std::vector<uint8_t> data;
    // Read returns 0 on success, and a file exactly at the cap is read whole.
    EXPECT_EQ(WholeFile::Read(dir + "ten.bin", data, 10), 0u);
    EXPECT_EQ(data.size(), 10u);
    data.clear();
    // One byte over the cap gives ERROR_FILE_TOO_LARGE and leaves data empty.
    EXPECT_EQ(WholeFile::Read(dir + "ten.bin", data, 9), static_cast<unsigned long>(ERROR_FILE_TOO_LARGE));
    EXPECT_TRUE(data.empty());
    // A missing file gives a non-zero code.
    EXPECT_NE(WholeFile::Read(dir + "none.bin", data, 100), 0u);
}

}  // namespace
