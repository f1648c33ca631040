#pragma once
// Pixel-buffer logic of the toolkit's bitmap, free of system calls: the PNG writer, Wu's colour quantiser and its
// cached lookup, the 16-grey image, and Zoom's fitted size and Mitchell-Netravali resampling. Pixels are 4 bytes
// (blue, green, red, unused), rows bottom-up. Nothing raises; allocation failures give empty results.
// Floating point in this unit is compiled for SSE2, so every double operation is rounded once, as IEEE says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum TPngFormat : uint8_t { pf256Colors = 0, pf16Grays, pf50kb, pf100kb, pf200kb, pf300kb };
uint32_t PngSizeLimit(TPngFormat format);  // 0 for pf256Colors and pf16Grays

// The raw deflate used for IDAT (Compress); a seam for tests. 0 = failure.
using TPngCompress = uint32_t (*)(const void* src, void* dst, uint32_t srcLen, uint32_t dstLen);
extern TPngCompress PngCompress;

// Signature, IHDR (bit depth 8 for a 768-byte palette, else 4), PLTE when a palette is given, IDAT as a zlib
// stream of `rows`, IEND. Empty when compression fails.
std::string CreatePng(int32_t width, int32_t height, const std::string& palette, const std::string& rows);

// Wu's quantiser over `count` pixels; entries no box fills stay black and unused.
struct TWuPalette {
    uint8_t rgb[768];
    bool used[256];
    int boxes;  // boxes found (the palette may end early)
};
bool WuQuantise(const uint8_t* bits, size_t count, int colors, TWuPalette& out);

// Nearest used palette entry by the sum of absolute differences, cached per 5-bit cell (first pixel decides).
class TColorLookup {
  public:
    explicit TColorLookup(const TWuPalette& palette);
    uint8_t Find(uint8_t r, uint8_t g, uint8_t b);

  private:
    const TWuPalette& palette_;
    std::vector<int16_t> cache_;
};

extern const uint8_t CGreyLevels[16];
uint8_t GreyLevel(uint8_t grey);  // nearest of the 16 levels, the lower one on a tie

// 256-colour PNG of the pixels; empty on failure.
std::string ColorPng(int32_t width, int32_t height, const uint8_t* bits);
// Turns the pixels grey in place and gives the 16-grey PNG; empty on failure.
std::string GreyPng(int32_t width, int32_t height, uint8_t* bits);
// The PNG for a format, with the grey fallback; may leave the pixels grey.
std::string EncodePng(int32_t width, int32_t height, uint8_t* bits, TPngFormat format);

// Zoom's fitted size within (width, height) for a srcW x srcH source; false when a side or the source is empty.
bool FitZoomSize(int32_t srcW, int32_t srcH, int32_t& width, int32_t& height);
struct TContributor {
    int32_t index;
    int32_t weight;  // 16 fraction bits
};
// Per destination index, the source indices (mirrored, then clamped into 0..s-1) and their weights.
std::vector<std::vector<TContributor>> Contributors(int32_t s, int32_t d);
// Resamples src (sw x sh) into dst (dw x dh); the unused byte of dst is not written. False without memory.
bool Resample(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh);

// A bounded check of a BMP file's headers (the first `headLen` bytes of a file of `fileSize` bytes) before the
// system's loader sees it: known header forms, one plane, known depths and compressions, a palette and pixel
// data inside the file, and at most 2^31 bytes of 32-bit pixels; run-length data at most 255 pixels per 2 bytes
// of runs and CBmpRleMaxPixels in all.
constexpr size_t CBmpHeadLen = 14 + 124 + 12 + 1024;
constexpr int64_t CBmpRleMaxPixels = int64_t{1} << 24;  // 4096 x 4096
bool BmpHeadSound(const uint8_t* head, size_t headLen, uint64_t fileSize, bool* topDown = nullptr);
