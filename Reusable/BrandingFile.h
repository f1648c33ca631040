#pragma once
// The branding document: tag tables, one value slot per tag, and the binary file reader and writer.
// The document owns its bitmaps; lookups of unknown tags raise Exception, loading reports failure by false.
// Slots never move: pointers handed out stay valid for the document's lifetime. Not for use across threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Runtime/Bitmap.h"
#include "Runtime/Exceptions.h"

struct TBrandingImageDescription {
    std::string TagName;
    int32_t Width;
    int32_t Height;
};
struct TBrandingStringDescription {
    std::string TagName;
    bool ChangeLeft;
    bool ChangeTop;
    int32_t MaxWidth;  // informational only
};
struct TBrandingBooleanDescription {
    std::string TagName;
    bool Default;
};
using PBrandingImageDescription = const TBrandingImageDescription*;
using PBrandingStringDescription = const TBrandingStringDescription*;
using PBrandingBooleanDescription = const TBrandingBooleanDescription*;

struct TBrandingString {
    std::string Text;  // empty = not used
    int32_t Left = 0;
    int32_t Top = 0;
};
struct TBrandingImage {
    std::unique_ptr<TBitmap> Image;  // none = not used
};
struct TBrandingBoolean {
    bool Value = false;  // false = not used
};
using PBrandingString = TBrandingString*;
using PBrandingImage = TBrandingImage*;
using PBrandingBoolean = TBrandingBoolean*;

// Tag tables, built from Edition() on first use. Row accessors raise ERangeError for a row out of range.
inline constexpr int BRANDING_STRINGS_COUNT = 10;
inline constexpr int BRANDING_IMAGES_COUNT = 227;
int BrandingBooleanCount();  // BRANDING_BOOLEAN_COUNT: 2 in the first edition, 0 (no table) in the second
const TBrandingStringDescription& BRANDING_STRINGS(int row);
const TBrandingImageDescription& BRANDING_IMAGES(int row);
const TBrandingBooleanDescription& BRANDING_BOOLEAN(int row);

// Row whose TagName equals the argument exactly, or nullptr.
PBrandingImageDescription GetBrandingImageDescription(const std::string& TagName);
PBrandingStringDescription GetBrandingStringDescription(const std::string& TagName);
PBrandingBooleanDescription GetBrandingBooleanDescription(const std::string& TagName);
// Row index of a tag, or -1.
int BrandingImageIndex(const std::string& TagName);
int BrandingStringIndex(const std::string& TagName);
int BrandingBooleanIndex(const std::string& TagName);

// Exact size, or (for "Startup Image" rows) 465..600 x 281..400.
bool CheckImageSize(const TBitmap& ABitmap, PBrandingImageDescription ACID);
// No larger than the row's size, or the start-up range.
bool CheckImageSizeOrLess(const TBitmap& ABitmap, PBrandingImageDescription ACID);

class TBrandingFile {
  public:
    TBrandingFile();  // empty document with the default LCD text positions
    ~TBrandingFile();
    TBrandingFile(const TBrandingFile&) = delete;
    TBrandingFile& operator=(const TBrandingFile&) = delete;

    // Empties every slot, positions 0 (the LCD defaults are not restored).
    void Clear();

    // Raise Exception "TBrandingFile.GetString: wrong tag name: <name>." (GetImage, GetBoolean alike).
    // GetBoolean returns nullptr without raising in the edition without switches.
    PBrandingString GetString(const std::string& TagName);
    PBrandingImage GetImage(const std::string& TagName);
    PBrandingBoolean GetBoolean(const std::string& TagName);

    bool IsStringTagUsed(const std::string& TagName) const;
    bool IsImageTagUsed(const std::string& TagName) const;
    bool IsBooleanTagUsed(const std::string& TagName) const;
    bool IsTagUsed(const std::string& TagName) const;

    // Clears, then reads the whole file; true when it was read to its terminator. Raises ERangeError /
    // EIntOverflow for an image record with negative or overflowing sizes (the document keeps what was read).
    bool Load(const std::string& FileName);
    // Writes through a temporary file in the same folder that replaces FileName; the old file survives any
    // failure, which raises EFCreateError / EWriteError naming the file and the system's text.
    void Save(const std::string& FileName) const;

    // The file image: GetBrandingDataSize() bytes. Raises EIntOverflow when it would not fit 32 bits.
    void SaveToBinaryStream(std::vector<uint8_t>& Data) const;
    // Parses into the (already cleared) document; bounded by Size, never reads outside [Data, Data + Size).
    bool LoadFromBinaryStream(const uint8_t* Data, size_t Size);
    uint32_t GetBrandingDataSize() const;

    // Block sizes; 0 for a value that is not written.
    uint32_t GetStringBlockSize(const TBrandingString& Value) const;
    uint32_t GetImageBlockSize(const TBrandingImage& Value) const;
    uint32_t GetBooleanBlockSize(const TBrandingBoolean& Value) const;
    // Write one whole record (name, size, block) at Pos; return the position behind it.
    size_t SaveBinaryString(uint8_t* Data, size_t Pos, const std::string& TagName, const TBrandingString& Value) const;
    size_t SaveBinaryImage(uint8_t* Data, size_t Pos, const std::string& TagName, const TBrandingImage& Value) const;
    size_t SaveBinaryBoolean(uint8_t* Data,
                             size_t Pos,
                             const std::string& TagName,
                             const TBrandingBoolean& Value) const;
    // Read one block at Pos, bounded by MaxPos (the data size); return the position behind what was read
    // (MaxPos when the data ran out).
    size_t LoadBinaryString(const uint8_t* Data, size_t Pos, size_t MaxPos, TBrandingString& Value);
    size_t LoadBinaryImage(const uint8_t* Data, size_t Pos, size_t MaxPos, TBrandingImage& Value);
    size_t LoadBinaryBoolean(const uint8_t* Data, size_t Pos, size_t MaxPos, TBrandingBoolean& Value);
    // Read one block into row Row's slot, advance Pos; true when data remains behind it.
    bool LoadBrandingString(const uint8_t* Data, size_t& Pos, size_t MaxPos, int Row);
    bool LoadBrandingImage(const uint8_t* Data, size_t& Pos, size_t MaxPos, int Row);
    bool LoadBrandingBoolean(const uint8_t* Data, size_t& Pos, size_t MaxPos, int Row);

    std::array<TBrandingImage, BRANDING_IMAGES_COUNT> Images;
    std::array<TBrandingString, BRANDING_STRINGS_COUNT> Strings;
    std::vector<TBrandingBoolean> Values;  // BrandingBooleanCount() slots, sized once
    bool DoneConverting = false;
};
