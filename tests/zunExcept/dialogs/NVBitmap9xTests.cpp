// The toolkit's bitmap on the 9x line, run with Wine reporting Windows 98 to this program: files are created,
// loaded, deleted and moved through the ANSI calls (counted by the toolkit), also under a name with a letter of
// the ANSI code page, and the pixels come back.
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zunExcept/dialogs/FolderFiles.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVBitmap.h"

namespace {

// Empties the test folder (wide calls: the test's own housekeeping, not counted).
void Clear(const std::wstring& folder) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + L"*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileW((folder + fd.cFileName).c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// The ANSI call counts taken over a scope.
class TAnsiCount {
  public:
    TAnsiCount() {
        for (int i = 0; i < acCount; ++i)
            start_[i] = NVAnsiCalls[i];
    }
    LONG operator[](TNVAnsiCall call) const { return NVAnsiCalls[call] - start_[call]; }

  private:
    LONG start_[acCount];
};

// Four colours in blocks, one odd row and column: few enough that the quantiser keeps each one exactly.
constexpr int W = 37, H = 23;
uint32_t Pixel(int x, int y) {
    static const uint32_t colours[] = {0x00C01020, 0x0010E040, 0x002030D0, 0x00F0F0F0};
    return colours[(x / 8 + y / 6) % 4];
}

TIntfPtr<TINVBitmap> Picture() {
    TIntfPtr<TINVBitmap> bmp = CreateBmp(W, H);
    if (bmp) {
        auto* p = reinterpret_cast<uint32_t*>(bmp->Bits());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                p[(H - 1 - y) * W + x] = Pixel(x, y);  // bottom-up rows
    }
    return bmp;
}

// Pixels of a toolkit bitmap as 0x00RRGGBB, top-down, through its BMP image.
std::vector<uint32_t> PixelsOf(INVBitmap* bmp) {
    const std::string s = bmp->AsBmpStr();
    const int w = bmp->GetWidth(), h = bmp->GetHeight();
    std::vector<uint32_t> out;
    if (s.size() != 54 + size_t(w) * h * 4)
        return out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v;
            std::memcpy(&v, s.data() + 54 + (size_t(h - 1 - y) * w + x) * 4, 4);
            out.push_back(v & 0xFFFFFF);
        }
    return out;
}

std::vector<uint32_t> Expected() {
    std::vector<uint32_t> out;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            out.push_back(Pixel(x, y));
    return out;
}

uint32_t Be32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A palette PNG of bit depth 8 with unfiltered rows, decoded to 0x00RRGGBB top-down; empty if it is not one.
std::vector<uint32_t> DecodePalettePng(const std::string& png, int& w, int& h) {
    std::string palette, idat;
    w = h = 0;
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {};
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t len = Be32(png, at);
        if (len > png.size() - at - 12)
            return {};
        const std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, len);
        if (type == "IHDR") {
            w = int(Be32(data, 0)), h = int(Be32(data, 4));
            if (data[8] != 8 || data[9] != 3)
                return {};
        } else if (type == "PLTE") {
            palette = data;
        } else if (type == "IDAT") {
            idat += data;
        }
        at += 12 + len;
    }
    uLongf rawLen = uLongf(h) * (w + 1);
    std::string raw(rawLen, '\0');
    if (w < 1 || h < 1 ||
        uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                   uLong(idat.size())) != Z_OK ||
        rawLen != raw.size())
        return {};
    std::vector<uint32_t> out;
    for (int y = 0; y < h; ++y) {
        if (raw[size_t(y) * (w + 1)] != 0)
            return {};
        for (int x = 0; x < w; ++x) {
            const size_t i = uint8_t(raw[size_t(y) * (w + 1) + 1 + x]) * 3u;
            if (i + 3 > palette.size())
                return {};
            out.push_back(uint32_t(uint8_t(palette[i])) << 16 | uint32_t(uint8_t(palette[i + 1])) << 8 |
                          uint8_t(palette[i + 2]));
        }
    }
    return out;
}

class NVBitmap9x : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsWin9x()) << "GetVersion " << std::hex << GetVersion();
        folder_ = TestFolder(L"nvbitmap-9x");
        Clear(folder_);
    }
    std::wstring folder_;
};

TEST_F(NVBitmap9x, SavesAndLoadsUnderNamesWithACodePageLetter) {
    // "é" in code page 1252; a letter the code page spells, so the ANSI name reaches the same file.
    const std::wstring letter = L"\u00e9";
    BOOL lossy = FALSE;
    char ansi[8] = {};
    WideCharToMultiByte(CP_ACP, 0, letter.c_str(), 1, ansi, sizeof ansi, nullptr, &lossy);
    ASSERT_FALSE(lossy) << "the ANSI code page " << GetACP() << " has no e-acute";
    ASSERT_NE(uint8_t(ansi[0]), 'e');  // a letter of the code page's upper half, not a best-fit fold
    TIntfPtr<TINVBitmap> bmp = Picture();
    ASSERT_TRUE(bmp);
    const std::vector<uint32_t> expected = Expected();

    struct TCase {
        const wchar_t* name;
        bool png;
    } cases[] = {{L"caf\u00e9.bmp", false}, {L"caf\u00e9.png", true}, {L"\u00e9t\u00e9 w.bmp", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "png " << c.png << " case " << (&c - cases));
        const std::wstring file = folder_ + c.name;
        TAnsiCount count;
        ASSERT_TRUE(c.png ? bmp->SavePng(file, pf256Colors) : bmp->SaveBmp(file));
        EXPECT_EQ(count[acCreateFileA], 1);  // the temporary file
        EXPECT_EQ(count[acDeleteFileA], 1);  // the target, before the move
        EXPECT_EQ(count[acMoveFileA], 1);
        // The wide name finds the file, and nothing else was left in the folder.
        ASSERT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(FilesIn(folder_), std::vector<std::wstring>{c.name});
        const std::string data = ReadAll(file);
        if (c.png) {
            EXPECT_EQ(data, bmp->AsPngStr(pf256Colors));
            int w, h;
            EXPECT_EQ(DecodePalettePng(data, w, h), expected);
            EXPECT_EQ(w, W);
            EXPECT_EQ(h, H);
        } else {
            EXPECT_EQ(data, bmp->AsBmpStr());
            TAnsiCount loads;
            TIntfPtr<INVBitmap> back = LoadBitmap(file);
            ASSERT_TRUE(back);
            EXPECT_EQ(loads[acLoadImageA], 1);
            EXPECT_GE(loads[acCreateFileA], 1);  // the header check
            EXPECT_EQ(back->GetWidth(), W);
            EXPECT_EQ(back->GetHeight(), H);
            EXPECT_EQ(PixelsOf(back.Get()), expected);
        }
        Clear(folder_);
    }
}

TEST_F(NVBitmap9x, ReplacingDeletesTheOldFileThenMovesTheNewOne) {
    const std::wstring file = folder_ + L"r\u00e9sum\u00e9.bmp";
    WriteAll(file, std::string(300, 'x'));
    TIntfPtr<TINVBitmap> bmp = Picture();
    ASSERT_TRUE(bmp);
    TAnsiCount count;
    ASSERT_TRUE(bmp->SaveBmp(file));
    EXPECT_EQ(count[acDeleteFileA], 1);
    EXPECT_EQ(count[acMoveFileA], 1);
    EXPECT_EQ(ReadAll(file), bmp->AsBmpStr());
    EXPECT_EQ(FilesIn(folder_).size(), 1u);
}

TEST_F(NVBitmap9x, FailuresOnTheAnsiPathLeaveNothingBehind) {
    TIntfPtr<TINVBitmap> bmp = Picture();
    ASSERT_TRUE(bmp);
    {
        // A missing folder: the temporary file cannot be made, nothing is moved.
        TAnsiCount count;
        EXPECT_FALSE(bmp->SaveBmp(folder_ + L"no such folder \u00e9\\x.bmp"));
        EXPECT_EQ(count[acCreateFileA], 1);
        EXPECT_EQ(count[acMoveFileA], 0);
    }
    {
        // A missing file and a file that is no bitmap give nil, through the ANSI calls.
        const std::wstring junk = folder_ + L"\u00e9.bmp";
        WriteAll(junk, std::string(100, 'B'));
        for (const std::wstring& name : {folder_ + L"missing \u00e9.bmp", junk}) {
            TAnsiCount count;
            EXPECT_FALSE(LoadBitmap(name));
            EXPECT_EQ(count[acCreateFileA], 1);
        }
        DeleteFileW(junk.c_str());
    }
    EXPECT_TRUE(FilesIn(folder_).empty());
}

}  // namespace
