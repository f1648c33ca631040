// BMP mode: valid pictures of every kind the decoder reads, mutated, and hand-made hostile headers.
#include <functional>
#include <string>

#include "Runtime/Bitmap.h"
#include "Runtime/BmpCodec.h"
#include "Runtime/Exceptions.h"
#include "tests/Hostile/BmpBuilder.h"
#include "tests/Hostile/Modes.h"
#include "zunExcept/dialogs/zunNVBitmap.h"

namespace {

// A valid picture of kind `kind` at a small random size.
TBytes8 SeedBmp(unsigned kind, TRng& rng) {
    TBmpLayout s;
    // Width is 1 to 40 and height is 1 to 30.
    s.width = 1 + static_cast<int>(rng.Below(40));
    s.height = 1 + static_cast<int>(rng.Below(30));
    // The ten kinds are 1-, 4- and 8-bit paletted, 24-bit, 32- and 16-bit bit fields, RLE8, RLE4,
    // an 8-bit core header and 24-bit top-down.
    switch (kind % 10) {
        case 0:
            s.bpp = 1, s.palette = RandomPalette(2, rng);
            break;
        case 1:
            s.bpp = 4, s.palette = RandomPalette(16, rng);
            break;
        case 2:
            s.bpp = 8, s.palette = RandomPalette(256, rng);
            break;
        case 3:
            s.bpp = 24;
            break;
        case 4:
            s.bpp = 32, s.compression = 3, s.masks = {0xFF0000, 0xFF00, 0xFF};
            break;
        case 5:
            // 5-6-5 masks for 16-bit pixels.
            s.bpp = 16, s.compression = 3, s.masks = {0xF800, 0x7E0, 0x1F};
            break;
        case 6:
            s.bpp = 8, s.compression = 1, s.palette = RandomPalette(256, rng);
            // The RLE kinds bring their own pixel bytes, so the uncompressed filler below is
            // skipped for them.
            s.pixels = RleStream(s.width, s.height, false, rng);
            break;
        case 7:
            s.bpp = 4, s.compression = 2, s.palette = RandomPalette(16, rng);
            s.pixels = RleStream(s.width, s.height, true, rng);
            break;
        case 8:
            s.bpp = 8, s.headerSize = 12, s.palette = RandomPalette(256, rng);
            break;
        default:
            // A negative height marks top-down rows. RandomRows below gets its magnitude.
            s.bpp = 24, s.height = -s.height;
            break;
    }
    if (s.pixels.empty())
        s.pixels = RandomRows(s.width, s.height < 0 ? -s.height : s.height, s.bpp, rng);
    return BuildBmp(s);
}

// Decodes into memory of the harness's own, recording the size the decoder asked for.
class TVectorTarget : public BmpCodec::TTarget {
  public:
    // Records the requested size and hands back a zeroed buffer of w*h pixels. The product is
    // taken in size_t, not int.
    uint32_t* Allocate(int w, int h) override {
        width = w, height = h;
        pixels.assign(size_t(w) * size_t(h), 0);
        return pixels.data();
    }
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

void Decode(TCase& c, const TBytes8& data) {
    TVectorTarget px;
    std::string error;
    bool ok = false;
    c.Timed([&] { ok = BmpCodec::DecodeFile(data.data(), data.size(), px, error); });
    // A successful decode must stay within MaxSide on each side and MaxPixels overall. Any other
    // accepted size fails the case, even without a fault.
    if (ok && (px.width <= 0 || px.height <= 0 || px.width > BmpCodec::MaxSide || px.height > BmpCodec::MaxSide ||
               int64_t{px.width} * px.height > BmpCodec::MaxPixels))
        c.Fail("accepted with size " + std::to_string(px.width) + "x" + std::to_string(px.height));
    // Frees the first decoder's pixels before the second reader runs.
    px.pixels = {};
    TBitmap bitmap;
    c.Timed([&] {
        try {
            // Only EInvalidGraphic is caught here, so a rejection counts as handled.
            bitmap.LoadFromBmpData(data.data(), data.size());
        } catch (const EInvalidGraphic&) {
        }
    });
    // The crash-report toolkit's reader takes a file: nil or a picture of sane size, never a fault.
    static const std::wstring file = [] {
        // Computed once per process. The process id keeps separate harness processes on separate
        // files.
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        return std::wstring(dir) + L"hostile-" + std::to_wstring(GetCurrentProcessId()) + L".bmp";
    }();
    // Each case rewrites the whole file. A failed or short write fails the case, so the toolkit
    // never reads stale bytes.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool saved = h != INVALID_HANDLE_VALUE &&
                       WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                       written == data.size();
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!saved)
        return c.Fail("could not write the picture file");
    // LoadBitmap may return null. A non-null picture must have positive sides and at most 2^26
    // pixels.
    TIntfPtr<INVBitmap> picture;
    c.Timed([&] { picture = LoadBitmap(file); });
    if (picture && (picture->GetWidth() <= 0 || picture->GetHeight() <= 0 ||
                    int64_t{picture->GetWidth()} * picture->GetHeight() > (int64_t{1} << 26)))
        c.Fail("toolkit accepted size " + std::to_string(picture->GetWidth()) + "x" +
               std::to_string(picture->GetHeight()));
    // The picture is released before its file is deleted.
    picture.Reset();
    DeleteFileW(file.c_str());
}

// A named recipe for one hostile layout. make receives the case's generator, which these recipes
// ignore.
struct THostileBmp {
    const char* name;
    std::function<TBmpLayout(TRng&)> make;
};

// The palette is full and constant, so only the stream and the stated size are hostile.
TBmpLayout Rle(int w, int h, bool rle4, TBytes8 stream) {
    TBmpLayout s;
    s.width = w, s.height = h, s.bpp = rle4 ? 4 : 8, s.compression = rle4 ? 2 : 1;
    s.palette = std::vector<uint32_t>(rle4 ? 16 : 256, 0x123456);
    s.pixels = std::move(stream);
    return s;
}

// dataBytes need not match what width, height and bpp need. A bpp of 8 or less gets 1 << bpp
// entries, so 8 gives 256 and 0 gives 1.
TBmpLayout Plain(int w, int h, uint16_t bpp, size_t dataBytes) {
    TBmpLayout s;
    s.width = w, s.height = h, s.bpp = bpp;
    if (bpp <= 8)
        s.palette = std::vector<uint32_t>(size_t{1} << bpp, 0x654321);
    s.pixels = TBytes8(dataBytes, 0x5A);
    return s;
}

// Makes times copies of unit, then tail once. Repeat({255, 7}, 140000, {0, 1}) is 280002 bytes.
TBytes8 Repeat(std::initializer_list<uint8_t> unit, size_t times, std::initializer_list<uint8_t> tail = {}) {
    TBytes8 b;
    for (size_t i = 0; i < times; ++i)
        b.insert(b.end(), unit);
    b.insert(b.end(), tail);
    return b;
}

// The recipes cover large RLE canvases with tiny streams, runs and deltas leaving the picture,
// sides whose product passes 2^31 (46341 squared is 2147488281), and bpp, colour counts and header
// sizes outside the format.
const THostileBmp HOSTILE[] = {
    {"rle8 8192x8192 end mark only", [](TRng&) { return Rle(8192, 8192, false, {0, 1}); }},
    {"rle4 8192x8192 end mark only", [](TRng&) { return Rle(8192, 8192, true, {0, 1}); }},
    {"rle8 8192x8192 with 280 KB of runs",
     [](TRng&) { return Rle(8192, 8192, false, Repeat({255, 7}, 140000, {0, 1})); }},
    {"rle4 8192x8192 with 280 KB of line ends", [](TRng&) { return Rle(8192, 8192, true, Repeat({0, 0}, 140000)); }},
    {"rle8 16384x16384 no end mark", [](TRng&) { return Rle(16384, 16384, false, {5, 1}); }},
    {"rle4 65535x1024", [](TRng&) { return Rle(65535, 1024, true, {0, 0, 0, 1}); }},
    {"rle8 runs past the row end", [](TRng&) { return Rle(4, 4, false, Repeat({255, 9}, 400, {0, 1})); }},
    {"rle8 runs past the last row", [](TRng&) { return Rle(4, 2, false, Repeat({4, 1, 0, 0}, 500)); }},
    {"rle8 absolute run past the data", [](TRng&) { return Rle(300, 2, false, {0, 255, 1, 2, 3}); }},
    {"rle4 absolute run past the data", [](TRng&) { return Rle(300, 2, true, {0, 255, 1, 2, 3}); }},
    {"rle8 deltas past the picture", [](TRng&) { return Rle(8, 8, false, Repeat({0, 2, 255, 255}, 300, {3, 1})); }},
    {"rle8 top-down", [](TRng&) { return Rle(8, -8, false, {8, 1, 0, 1}); }},
    {"24-bit 65536x65536", [](TRng&) { return Plain(0x10000, 0x10000, 24, 64); }},
    {"24-bit 46341x46341", [](TRng&) { return Plain(46341, 46341, 24, 64); }},
    {"32-bit 0x7FFFFFFF x 1", [](TRng&) { return Plain(0x7FFFFFFF, 1, 32, 64); }},
    {"32-bit 1 x 0x7FFFFFFF", [](TRng&) { return Plain(1, 0x7FFFFFFF, 32, 64); }},
    {"24-bit width -1", [](TRng&) { return Plain(-1, 4, 24, 64); }},
    {"24-bit height INT_MIN", [](TRng&) { return Plain(4, INT32_MIN, 24, 64); }},
    {"8-bit 65535x1025 over the pixel cap", [](TRng&) { return Plain(65535, 1025, 8, 64); }},
    {"32-bit 8192x8192 with 100 bytes", [](TRng&) { return Plain(8192, 8192, 32, 100); }},
    {"1-bit 65535x65535", [](TRng&) { return Plain(65535, 65535, 1, 64); }},
    {"bpp 0", [](TRng&) { return Plain(4, 4, 0, 64); }},
    {"bpp 7", [](TRng&) { return Plain(4, 4, 7, 64); }},
    {"bpp 0xFFFF", [](TRng&) { return Plain(4, 4, 0xFFFF, 64); }},
    {"colour count 0xFFFFFFFF",
     [](TRng&) {
         auto s = Plain(4, 4, 8, 64);
         // The colour count is far above the 256 entries actually written.
         s.clrUsed = 0xFFFFFFFF;
         return s;
     }},
    {"colour count 0x40000001",
     [](TRng&) {
         auto s = Plain(4, 4, 8, 64);
         // 0x40000001 entries of 4 bytes come to 0x100000004, which is 4 when kept in 32 bits.
         s.clrUsed = 0x40000001;
         return s;
     }},
    {"header size 0xFFFFFFF0",
     [](TRng&) {
         auto s = Plain(4, 4, 24, 64);
         // The builder pads only to 124 bytes, so the claimed header reaches far past the file's
         // end.
         s.headerSize = 0xFFFFFFF0;
         return s;
     }},
    {"bit fields with zero masks",
     [](TRng&) {
         auto s = Plain(4, 4, 32, 64);
         // With zero masks, no channel has any bits.
         s.compression = 3, s.masks = {0, 0, 0};
         return s;
     }},
    {"bit fields with full masks",
     [](TRng&) {
         auto s = Plain(4, 4, 16, 64);
         // The masks cover all 32 bits, although the pixels are 16-bit.
         s.compression = 3, s.masks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
         return s;
     }},
    {"core header 65535x65535", [](TRng&) {
         auto s = Plain(65535, 65535, 8, 64);
         // 65535 is the largest side a core header's 16-bit fields hold.
         s.headerSize = 12;
         return s;
     }},
};

}  // namespace

// Registers three groups: each hostile recipe once, then every value at every field of every seed
// kind (10 × 10 × 4 = 400 cases), then random mutations.
void BmpMode(TRunner& runner) {
    for (const auto& h : HOSTILE)
        runner.Case(h.name, [&](TCase& c) { Decode(c, BuildBmp(h.make(c.Rng()))); });
    // Hostile values at the file offset, header size and every header field of each kind.
    static const uint32_t values[] = {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x10000};
    for (unsigned kind = 0; kind < 10; ++kind)
        for (size_t field : BmpFields())
            for (uint32_t v : values)
                runner.Case("kind " + std::to_string(kind) + " field@" + std::to_string(field) + "=" + Hex32(v),
                            [&](TCase& c) {
                                TBytes8 data = SeedBmp(kind, c.Rng());
                                // The field is overwritten after the seed is built, so every other
                                // field still matches the picture.
                                Put32(data, field, v);
                                Decode(c, data);
                            });
    const int n = runner.Iterations(1500);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            const unsigned kind = c.Rng().Below(10);
            TBytes8 data = SeedBmp(kind, c.Rng());
            // The kind and the mutation's description are recorded with the case, so a failure
            // shows which input caused it.
            c.Describe("kind " + std::to_string(kind) + " " + Mutate(data, c.Rng(), BmpFields(), 4));
            Decode(c, data);
        });
}
