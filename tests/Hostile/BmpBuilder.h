#pragma once
// Builds BMP files for the BMP mode: the 14-byte file header, a 40-byte (or 12-byte core) information header,
// bit masks, colour table and pixel bytes as given; nothing is checked, so hostile headers can be written.
#include <cstdint>
#include <vector>

#include "tests/Hostile/Mutate.h"

struct TBmpLayout {
    int32_t width = 1;
    int32_t height = 1;  // negative: rows top-down
    uint16_t bpp = 24;
    uint32_t compression = 0;
    uint32_t headerSize = 40;  // 12 writes the core header
    std::vector<uint32_t> palette;
    std::vector<uint32_t> masks;  // written after the header for bit fields
    uint32_t clrUsed = 0;         // 0: the palette's size
    TBytes8 pixels;
};

TBytes8 BuildBmp(const TBmpLayout& layout);
// Uncompressed rows of random pixel values, each padded to 4 bytes.
TBytes8 RandomRows(int width, int height, int bpp, TRng& rng);
// A valid RLE8 / RLE4 stream over width x height: encoded runs, absolute runs, deltas, row ends, the end mark.
TBytes8 RleStream(int width, int height, bool rle4, TRng& rng);
std::vector<uint32_t> RandomPalette(unsigned count, TRng& rng);
// Offsets of the header fields worth hitting with hostile values.
std::vector<size_t> BmpFields();
