/*
 * TBitmap keeps its pixels in a 32-bit top-down DIB section made by CreateSection. SetSize, Assign
 * and Decode each build the new section first and only then free the old one and take over handle,
 * bits and size, so a failure leaves the bitmap as it was. GetPixel and SetPixel convert between
 * COLORREF and the DIB's word layout with SwapRB. Loading lets BmpCodec allocate through a target
 * that owns a temporary TBitmap; saving encodes the bits with BmpCodec::Encode24 and writes them
 * through WholeFile.
 */
#include "Runtime/Bitmap.h"

#include <cstring>
#include <new>

#include "Runtime/BmpCodec.h"
#include "Runtime/Checked.h"
#include "Runtime/Exceptions.h"
#include "Runtime/WholeFile.h"

namespace {

// A new top-down 32-bit DIB section; its memory starts zeroed (black).
HBITMAP CreateSection(int width, int height, uint32_t** bits) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    // A negative height makes the section top-down, so row 0 starts at bits[0], as ScanLine and
    // the pixel indexing assume.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    if (!h || !p) {
        if (h)
            DeleteObject(h);
        throw EOutOfMemory("Out of system resources: cannot create a bitmap of " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels");
    }
    *bits = static_cast<uint32_t*>(p);
    return h;
}

// Swaps red and blue: COLORREF 0x00BBGGRR <-> DIB word 0x00RRGGBB.
inline uint32_t SwapRB(uint32_t c) {
    // Example: 0x00112233 becomes 0x00332211; bits 24 to 31 are dropped.
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

}  // namespace

TBitmap::TBitmap() = default;

TBitmap::TBitmap(int width, int height) {
    SetSize(width, height);
}

TBitmap::~TBitmap() {
    Free();
}

void TBitmap::Free() {
    if (handle_)
        DeleteObject(handle_);
    handle_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = 0;
}

void TBitmap::SetSize(int width, int height) {
    if (width < 0 || height < 0)
        RaiseRangeError();
    // With a zero side there is no section, but the given size is kept, so a 5 x 0 bitmap reports
    // Width 5 and Empty().
    if (width == 0 || height == 0) {
        Free();
        width_ = width;
        height_ = height;
        return;
    }
    // 4 bytes a pixel must fit a signed 32-bit size.
    Checked::Mul<int32_t>(Checked::Mul<int32_t>(width, height), 4);
    uint32_t* bits = nullptr;
    HBITMAP h = CreateSection(width, height, &bits);
    // The old section is freed only once the new one exists, so an EOutOfMemory from CreateSection
    // keeps the old pixels.
    Free();
    handle_ = h;
    bits_ = bits;
    width_ = width;
    height_ = height;
}

uint32_t TBitmap::GetPixel(int x, int y) const {
    if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        return CLR_INVALID;
    // The index is computed in size_t so that y * width cannot overflow int. Masking before the
    // swap makes the returned top byte 0.
    return SwapRB(bits_[static_cast<size_t>(y) * width_ + x] & 0xFFFFFF);
}

void TBitmap::SetPixel(int x, int y, uint32_t colour) {
    if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    bits_[static_cast<size_t>(y) * width_ + x] = SwapRB(colour & 0xFFFFFF);
}

uint32_t* TBitmap::ScanLine(int y) {
    if (!bits_ || y < 0 || y >= height_)
        throw EInvalidGraphic("Scan line index out of range");
    return bits_ + static_cast<size_t>(y) * width_;
}

const uint32_t* TBitmap::ScanLine(int y) const {
    // This reuses the checked overload; the const_cast only passes this through and nothing is
    // written.
    return const_cast<TBitmap*>(this)->ScanLine(y);
}

void TBitmap::Assign(const TBitmap& other) {
    if (&other == this)
        return;
    if (other.Empty()) {
        Free();
        width_ = other.width_;
        height_ = other.height_;
        return;
    }
    uint32_t* bits = nullptr;
    HBITMAP h = CreateSection(other.width_, other.height_, &bits);
    // Pending GDI drawing into other's section must land before memcpy reads it.
    GdiFlush();
    // Rows are contiguous at 4 bytes per pixel, so the whole picture is one block.
    std::memcpy(bits, other.bits_, static_cast<size_t>(other.width_) * other.height_ * 4);
    Free();
    handle_ = h;
    bits_ = bits;
    width_ = other.width_;
    height_ = other.height_;
}

bool TBitmap::Decode(bool dib, const uint8_t* data, size_t size, std::string& error) {
    // The decoder writes straight into a new section: one allocation per picture, and only a fully decoded
    // picture replaces the current one.
    class TSectionTarget final : public BmpCodec::TTarget {
      public:
        uint32_t* Allocate(int width, int height) override {
            // If SetSize raises, the exception passes out of Decode and this bitmap is untouched.
            loaded.SetSize(width, height);
            return loaded.bits_;
        }
        TBitmap loaded;
    } target;
    if (!(dib ? BmpCodec::DecodeDib(data, size, target, error) : BmpCodec::DecodeFile(data, size, target, error)))
        return false;
    // The swaps hand the old section to target.loaded, whose destructor frees it when Decode
    // returns.
    std::swap(handle_, target.loaded.handle_);
    std::swap(bits_, target.loaded.bits_);
    std::swap(width_, target.loaded.width_);
    std::swap(height_, target.loaded.height_);
    return true;
}

void TBitmap::LoadFromBmpData(const uint8_t* data, size_t size) {
    std::string error;
    if (!Decode(false, data, size, error))
        throw EInvalidGraphic("Bitmap image is not valid: " + error);
}

void TBitmap::LoadFromFile(const std::string& fileName) {
    // Largest readable picture: MaxPixels words plus headers; anything bigger cannot be a picture we accept.
    const uint64_t cap = static_cast<uint64_t>(BmpCodec::MaxPixels) * 4 + (1u << 16);
    std::vector<uint8_t> data;
    DWORD code = WholeFile::Read(fileName, data, cap);
    if (code == ERROR_FILE_TOO_LARGE)
        throw EInvalidGraphic("Bitmap image is not valid: \"" + fileName + "\" is too large");
    if (code)
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + WholeFile::SystemErrorText(code));
    try {
        LoadFromBmpData(data.data(), data.size());
    } catch (EInvalidGraphic& e) {
        // The file name is appended and the same object rethrown, so its type is kept.
        e.SetMessage(e.Message() + " (\"" + fileName + "\")");
        throw;
    }
}

bool TBitmap::LoadFromResourceName(HINSTANCE instance, const std::string& name) {
    // Bitmap resources hold a packed DIB without the 14-byte file header, hence Decode(true, ...)
    // below.
    HRSRC res = FindResourceA(instance, name.c_str(), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    if (!res)
        return false;
    HGLOBAL global = LoadResource(instance, res);
    const void* p = global ? LockResource(global) : nullptr;
    DWORD size = SizeofResource(instance, res);
    if (!p || size == 0)
        return false;
    std::string error;
    if (!Decode(true, static_cast<const uint8_t*>(p), size, error))
        throw EInvalidGraphic("Bitmap image is not valid: " + error + " (resource " + name + ")");
    return true;
}

void TBitmap::SaveToFile(const std::string& fileName) const {
    if (Empty())
        throw EInvalidGraphic("Cannot save an empty bitmap to \"" + fileName + "\"");
    // Encode24 reads bits_ directly, so GDI drawing still pending must land first.
    GdiFlush();
    std::vector<uint8_t> bmp;
    try {
        // The stride passed is the width because the section's rows follow each other with no gap.
        bmp = BmpCodec::Encode24(width_, height_, bits_, static_cast<size_t>(width_));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory while saving \"" + fileName + "\"");
    }
    // Encode24 returns empty only when the file would exceed 4 GiB.
    if (bmp.empty())
        throw EInvalidGraphic("Bitmap too large to save to \"" + fileName + "\"");
    WholeFile::WriteFileReplacing(fileName, bmp.data(), bmp.size());
}
