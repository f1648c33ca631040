/*
 * Assembles BMP byte images from a TBmpLayout and makes the random pixel rows, RLE streams and
 * palettes that fill one. BuildBmp writes the file header, then either the 12-byte core header or
 * the longer information header, then the masks, the colour table and the pixel bytes, in that
 * order. It derives the pixel offset and the file size from the layout's vector sizes. RandomRows,
 * RleStream and RandomPalette draw every random value from the caller's TRng. BmpFields lists
 * header offsets that a mutator can overwrite.
 */
#include "tests/Hostile/BmpBuilder.h"

namespace {

// Least significant byte first, so 0x12345678 is written as 78 56 34 12.
void Add32(TBytes8& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Add16(TBytes8& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

TBytes8 BuildBmp(const TBmpLayout& s) {
    TBytes8 b;
    // Only a header size of exactly 12 selects the core layout, which has 16-bit sides and 3-byte
    // colour entries. Every other size, hostile ones included, takes the information-header path.
    const bool core = s.headerSize == 12;
    const uint32_t tableEntry = core ? 3 : 4;
    // For example, a 40-byte header with no masks and 256 four-byte entries gives 14 + 40 + 1024 =
    // 1078.
    const uint32_t offset = 14 + s.headerSize + 4 * static_cast<uint32_t>(s.masks.size()) +
                            tableEntry * static_cast<uint32_t>(s.palette.size());
    b.push_back('B');
    b.push_back('M');
    Add32(b, offset + static_cast<uint32_t>(s.pixels.size()));
    Add32(b, 0);
    Add32(b, offset);
    Add32(b, s.headerSize);
    if (core) {
        // Sides are truncated to 16 bits, so -1 is written as 0xFFFF.
        Add16(b, static_cast<uint16_t>(s.width));
        Add16(b, static_cast<uint16_t>(s.height));
        Add16(b, 1);
        Add16(b, s.bpp);
    } else {
        Add32(b, static_cast<uint32_t>(s.width));
        Add32(b, static_cast<uint32_t>(s.height));
        Add16(b, 1);
        Add16(b, s.bpp);
        Add32(b, s.compression);
        // The image size field holds the pixel byte count as given, not a size derived from width,
        // height and bpp.
        Add32(b, static_cast<uint32_t>(s.pixels.size()));
        // Both resolution fields get the same fixed value.
        Add32(b, 2835);
        Add32(b, 2835);
        // This count can disagree with the table that is actually written.
        Add32(b, s.clrUsed ? s.clrUsed : static_cast<uint32_t>(s.palette.size()));
        Add32(b, 0);
        // Zero padding stops at 124 bytes. A headerSize of 0xFFFFFFF0 writes only 84 padding
        // bytes, while the offset is still computed from the claimed size.
        for (uint32_t i = 40; i < s.headerSize && i < 124; ++i)  // V4/V5 sizes padded; hostile ones not
            b.push_back(0);
    }
    for (uint32_t m : s.masks)
        Add32(b, m);
    // An entry of 0x123456 is written as 56 34 12, plus a zero byte unless the header is core.
    for (uint32_t c : s.palette) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
        b.push_back(static_cast<uint8_t>(c >> 16));
        if (!core)
            b.push_back(0);
    }
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    return b;
}

TBytes8 RandomRows(int width, int height, int bpp, TRng& rng) {
    // For width 5 at 24 bpp: 120 bits, and (120 + 31) / 32 * 4 = 16 bytes per row.
    const size_t stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
    TBytes8 b(stride * height);
    for (auto& v : b)
        v = static_cast<uint8_t>(rng.Next());
    return b;
}

TBytes8 RleStream(int width, int height, bool rle4, TRng& rng) {
    TBytes8 b;
    for (int y = 0; y < height; ++y) {
        int x = 0;
        while (x < width) {
            const int left = width - x;
            const unsigned pick = rng.Below(10);
            if (pick < 5) {  // encoded run
                // The run length falls between 1 and min(left, 255), so a run never passes the row
                // end.
                const int n = 1 + static_cast<int>(rng.Below(std::min(left, 255)));
                b.push_back(static_cast<uint8_t>(n));
                b.push_back(static_cast<uint8_t>(rng.Next()));
                x += n;
            } else if (pick < 8 && left >= 3) {  // absolute run, padded to a word
                // Absolute runs start at 3 pixels, because counts 1 and 2 after a zero byte are
                // the end and delta escapes.
                const int n = 3 + static_cast<int>(rng.Below(std::min(left, 255) - 2));
                b.push_back(0);
                b.push_back(static_cast<uint8_t>(n));
                // RLE4 packs two pixels per byte, so 5 pixels take 3 bytes. A pad byte then
                // restores word alignment.
                const int bytes = rle4 ? (n + 1) / 2 : n;
                for (int i = 0; i < bytes; ++i)
                    b.push_back(static_cast<uint8_t>(rng.Next()));
                if (bytes & 1)
                    b.push_back(0);
                x += n;
            } else if (pick == 8 && left > 2) {  // delta within the row
                // The delta stays on the same row and moves right by 1 to left-1 pixels, so x
                // stays inside the row.
                const int dx = 1 + static_cast<int>(rng.Below(left - 1));
                b.push_back(0);
                b.push_back(2);
                b.push_back(static_cast<uint8_t>(dx));
                b.push_back(0);
                x += dx;
            } else {
                break;  // end of line early
            }
        }
        b.push_back(0);
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(1);
    return b;
}

std::vector<uint32_t> RandomPalette(unsigned count, TRng& rng) {
    std::vector<uint32_t> p(count);
    for (auto& c : p)
        c = rng.Next() & 0xFFFFFF;
    return p;
}

std::vector<size_t> BmpFields() {
    // Offsets of the file size, pixel offset, header size, width, height, bpp, compression, image
    // size, colours used and important colours.
    return {2, 10, 14, 18, 22, 28, 30, 34, 46, 50};
}
