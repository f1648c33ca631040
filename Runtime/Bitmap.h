#pragma once
// TBitmap: a 32-bit top-down DIB section with direct pixel access. Owns its GDI bitmap.
// Loading raises EInvalidGraphic (unreadable picture), EFOpenError or EOutOfMemory (no bitmap of that size can be
// made) and leaves the bitmap unchanged. A loaded picture is decoded straight into its one DIB section.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TBitmap {
  public:
    TBitmap();
    TBitmap(int width, int height);  // filled with black
    ~TBitmap();
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }
    // Resizes to width x height (contents black). Negative sizes raise ERangeError; 0 frees the pixels.
    void SetSize(int width, int height);

    // Colour as 0x00BBGGRR (a COLORREF); the top byte is ignored on write and 0 on read.
    // As on a device context: outside the bitmap GetPixel gives CLR_INVALID and SetPixel does nothing.
    uint32_t GetPixel(int x, int y) const;
    void SetPixel(int x, int y, uint32_t colour);
    // Row y (top = 0) as Width() words 0x00RRGGBB in memory order (B, G, R, 0): the DIB's own layout.
    // A row outside the bitmap raises EInvalidGraphic. Call GdiFlush() before reading after GDI drawing.
    uint32_t* ScanLine(int y);
    const uint32_t* ScanLine(int y) const;

    HBITMAP Handle() const { return handle_; }  // null while empty
    // Copies size and pixels of another bitmap.
    void Assign(const TBitmap& other);

    void LoadFromFile(const std::string& fileName);
    // Loads a BITMAP resource; false (bitmap unchanged) when the module has no resource of that name.
    bool LoadFromResourceName(HINSTANCE instance, const std::string& name);
    // Loads from BMP file bytes (with the 14-byte file header): 1/4/8/16/24/32 bits, RLE4/RLE8, bit fields, core,
    // V4 and V5 headers, either row order. Bounded by `size`; pictures over BmpCodec::MaxPixels are refused, and RLE
    // pictures over BmpCodec::MaxRlePixelsPerWord pixels for each 2 bytes of compressed data.
    void LoadFromBmpData(const uint8_t* data, size_t size);
    // Writes a 24-bit bottom-up BMP file through a temporary file that replaces `fileName`;
    // raises EFCreateError / EWriteError naming the file (the old file stays), EInvalidGraphic when empty.
    void SaveToFile(const std::string& fileName) const;

  private:
    void Free();
    // Decodes a BMP file (or a packed DIB) into a new section that then replaces size and pixels; false with
    // a message (bitmap unchanged) when the data is refused.
    bool Decode(bool dib, const uint8_t* data, size_t size, std::string& error);
    HBITMAP handle_ = nullptr;
    uint32_t* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};
