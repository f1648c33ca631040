// The Wine prefix the programs run in: the Marlett font that draws the title-bar buttons (minimise, maximise,
// close) as symbols rather than as the letters "0 1 r".
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TFace {
    std::wstring name;
    BYTE charSet;
    DWORD type;
};

int CALLBACK Collect(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM param) {
    reinterpret_cast<std::vector<TFace>*>(param)->push_back({font->lfFaceName, font->lfCharSet, type});
    return 1;
}

std::vector<TFace> Faces(const wchar_t* name) {
    LOGFONTW query = {};
    query.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(query.lfFaceName, name, LF_FACESIZE);
    std::vector<TFace> found;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(dc, &query, Collect, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

TEST(WineFonts, MarlettIsATrueTypeSymbolFont) {
    const std::vector<TFace> faces = Faces(L"Marlett");
    ASSERT_FALSE(faces.empty()) << "no Marlett font in the prefix";
    for (const TFace& f : faces) {
        EXPECT_EQ(f.name, L"Marlett");
        EXPECT_EQ(f.charSet, SYMBOL_CHARSET);
        EXPECT_TRUE(f.type & TRUETYPE_FONTTYPE);
    }
}

// Marlett's "r" is the close button's cross, the same mirrored left to right; a letter "r" is not. The glyph bitmap
// (1 bit a pixel, rows padded to 32 bits) is compared with its mirror image.
double MirrorMismatch(const wchar_t* face, BYTE charSet) {
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-32, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, charSet, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, face);
    HGDIOBJ old = SelectObject(dc, font);
    GLYPHMETRICS gm = {};
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    const DWORD size = GetGlyphOutlineW(dc, L'r', GGO_BITMAP, &gm, 0, nullptr, &identity);
    std::vector<BYTE> bits(size == GDI_ERROR ? 0 : size);
    if (!bits.empty())
        GetGlyphOutlineW(dc, L'r', GGO_BITMAP, &gm, size, bits.data(), &identity);
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    const size_t w = gm.gmBlackBoxX, h = gm.gmBlackBoxY, stride = (w + 31) / 32 * 4;
    if (w == 0 || h * stride > bits.size())
        return -1;
    auto at = [&](size_t x, size_t y) { return (bits[y * stride + x / 8] >> (7 - x % 8)) & 1; };
    size_t set = 0, differ = 0;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            set += at(x, y);
            differ += at(x, y) != at(w - 1 - x, y);
        }
    return set ? static_cast<double>(differ) / static_cast<double>(set) : -1;
}

TEST(WineFonts, MarlettDrawsTheCloseCrossNotALetter) {
    const double marlett = MirrorMismatch(L"Marlett", SYMBOL_CHARSET);
    const double letter = MirrorMismatch(L"DejaVu Sans", DEFAULT_CHARSET);
    EXPECT_GE(marlett, 0.0);
    EXPECT_LT(marlett, 0.1) << "Marlett's r is a cross";
    EXPECT_GT(letter, 0.3) << "the check tells a letter r from a cross";
}

}  // namespace
