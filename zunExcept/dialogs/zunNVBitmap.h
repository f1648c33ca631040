#pragma once
// The toolkit's picture: a bottom-up 32-bit DIB section in a memory DC, its BMP and PNG images, files, Zoom and
// screen capture. Every routine gives nil, empty or false on failure and raises nothing, so it may run while
// the process is failing. On the 9x line the ANSI file and image calls are used.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/core/zunIntf.h"
#include "zunExcept/dialogs/zunNVPixels.h"

extern const GUID IID_INVBitmap;

class INVBitmap : public IZunInterface {
  public:
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual bool Draw(HDC dc, int32_t x, int32_t y) = 0;
    virtual std::string AsBmpStr() = 0;
    virtual std::string AsPngStr(TPngFormat format) = 0;  // pf16Grays (or a fallback to it) leaves the picture grey
    virtual bool SaveBmp(const std::wstring& file) = 0;
    virtual bool SavePng(const std::wstring& file, TPngFormat format) = 0;
    virtual TIntfPtr<INVBitmap> Zoom(int32_t width, int32_t height) = 0;
};

// Owns the DC, the DIB section and the bitmap the section replaced in the DC.
class TINVBitmap : public TZunInterfaced, public INVBitmap {
  public:
    ~TINVBitmap() override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ZUN_IMPLEMENT_REFCOUNT
    int32_t GetWidth() override { return FBIH.biWidth; }
    int32_t GetHeight() override { return FBIH.biHeight; }
    bool Draw(HDC dc, int32_t x, int32_t y) override;
    std::string AsBmpStr() override;
    std::string AsPngStr(TPngFormat format) override;
    bool SaveBmp(const std::wstring& file) override;
    bool SavePng(const std::wstring& file, TPngFormat format) override;
    TIntfPtr<INVBitmap> Zoom(int32_t width, int32_t height) override;

    HDC DC() const { return FDC; }
    uint8_t* Bits() const { return FBits; }

  private:
    friend TIntfPtr<TINVBitmap> CreateBmp(int32_t width, int32_t height);
    TINVBitmap() = default;

    BITMAPINFOHEADER FBIH{};
    HBITMAP FBmpH = nullptr;
    HBITMAP FOldBmpH = nullptr;
    HDC FDC = nullptr;
    uint8_t* FBits = nullptr;
};

// Nil for a side below 1 or more than 2^31 bytes of pixels. The pixels start black.
TIntfPtr<TINVBitmap> CreateBmp(int32_t width, int32_t height);
// Any bitmap file the system's loader reads, after a bounded check of its headers against the file's size.
TIntfPtr<INVBitmap> LoadBitmap(const std::wstring& file);

// The whole virtual screen, or only what the program's own windows show (white elsewhere), cursor drawn in.
TIntfPtr<INVBitmap> ScreenShot(bool thisAppOnly);
TIntfPtr<INVBitmap>
DcToBmp(HDC dc, int32_t ix, int32_t iy, int32_t width, int32_t height, bool thisAppOnly, bool drawCursor);

// Seams for tests: the name looked up in user32 for the cursor, and counts of the ANSI file calls taken.
extern const char* NVCursorInfoName;
enum TNVAnsiCall { acCreateFileA, acLoadImageA, acDeleteFileA, acMoveFileA, acCount };
extern volatile LONG NVAnsiCalls[acCount];
