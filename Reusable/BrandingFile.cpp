/*
 * Holds the tables of known string, switch and image tags, and a document with one slot per table
 * row that is read from and written to a flat binary format. Each record is a NUL-terminated tag
 * name, a 32-bit little-endian block size, then the block; a 0x00 byte where a name would start
 * ends the data. The writer first sums the sizes of all records, then fills a buffer of exactly
 * that size in table order (strings, switches, images) and writes the file in one call. The reader
 * walks the records, parses known tags by their kind and skips the others by their block size.
 */
#include "Reusable/BrandingFile.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "Reusable/Edition.h"
#include "Runtime/Checked.h"
#include "Runtime/Exceptions.h"
#include "Runtime/WholeFile.h"

namespace {

// ---- Tag tables ----

struct TTables {
    std::vector<TBrandingStringDescription> strings;
    std::vector<TBrandingBooleanDescription> booleans;
    std::vector<TBrandingImageDescription> images;
};

// Toolbar glyph tags, each 32x16 pixels.
const char* const GLYPHS_32x16[] = {
    "IDB_SEARCH",       "IDB_KEY",           "IDB_KEYGEN",           "IDB_OPEN",
    "IDB_ERASE",        "IDB_INSERT",        "IDB_DELETE",           "IDB_EDIT",
    "IDB_MOVEUP",       "IDB_MOVEDN",        "IDB_3D_OPEN",          "IDB_3D_OPEN_FTP",
    "IDB_3D_PAGE_DOWN", "IDB_3D_PAGE_UP",    "IDB_3D_SAVE",          "IDB_3D_SAVE_AS",
    "IDB_3D_ZOOM_IN",   "IDB_3D_ZOOM_OUT",   "IDB_3D_EYE",           "IDB_3D_FILL",
    "IDB_3D_CHECK",     "IDB_3D_CREATE_KVT", "IDB_3D_PRINT_DEFAULT", "IDB_3D_PRINT",
    "IDB_2D_OK",        "IDB_2D_CANCEL",     "IDB_2D_REPEAT",        "IDB_2D_SKIP",
    "IDB_2D_BACK",      "IDB_2D_HELP",       "IDB_2D_INFO",          "IDB_2D_HAND",
};

// Bases of 42x32 glyph tags. Each base becomes "IDB_NEWGUI_<base>_<variant>" for every variant in
// NEWGUI_VARIANTS, or in NEWGUI_VARIANTS_COLOURED for Key and Lock.
const char* const NEWGUI_BASES[] = {
    "AddGroup",
    "AddNewFolder",
    "AddPage",
    "AddUser",
    "Back",
    "CheckDocument",
    "ClosedFolder",
    "Conatcts",
    "Delete",
    "DeleteDocument",
    "DeleteFolder",
    "DeleteSigning",
    "DeleteUser",
    "DoubleView",
    "DownloadFromCloud",
    "EncryptedAndClosedFolder",
    "FileOrDocument",
    "FillForm",
    "Filter",
    "Finish",
    "FitToScreen",
    "FitToWidth",
    "Group",
    "Help",
    "History",
    "Key",
    "LastPage",
    "Lock",
    "Logout",
    "Next",
    "NextPage",
    "OK",
    "OpenedFolder",
    "OpenFile",
    "Print",
    "Profil",
    "SaveFile",
    "SaveFileAsTemplate",
    "Search",
    "SendFileAsEMail",
    "SendInvitation",
    "ShoppingCart",
    "Sign",
    "SignImage",
    "SignDigi",
    "StartSignatureSetAssistent",
    "StartSigningProcess",
    "StopSigning",
    "UploadToCloud",
    "ViewingMode",
    "WorkPlace",
    "ZoomIn",
    "ZoomOut",
    "Cancel",
    "Repeat",
};

const char* const NEWGUI_VARIANTS[] = {"BS", "CS", "GS"};
const char* const NEWGUI_VARIANTS_COLOURED[] = {"Blue", "BS", "Green", "GS", "LightGreen", "Orange", "Red", "Yellow"};

// Glyph tags of 28x28 pixels.
const char* const GLYPHS_Q77[] = {
    "IDB_Q77_CANCEL",   "IDB_Q77_DOCUMENT", "IDB_Q77_JUMPPREV", "IDB_Q77_JUMPNEXT",     "IDB_Q77_OK",
    "IDB_Q77_PAGEDOWN", "IDB_Q77_PAGEUP",   "IDB_Q77_REPEAT",   "IDB_Q77_STARTSIGNING", "IDB_Q77_ROTATE",
    "IDB_Q77_WAIT",     "IDB_Q77_ZOOMIN",   "IDB_Q77_ZOOMOUT",
};

// The row order here is the record order in a saved file and the index into the document's slots.
// For example, base "Back" yields IDB_NEWGUI_Back_BS, _CS and _GS.
TTables BuildTables() {
    TTables t;
    t.strings = {
        {"Dialogs Caption", false, false, 255}, {"LCD Signing Text", true, false, 40},
        {"LCD Logo Text", true, true, 40},      {"Driver Copyright Link Text", false, false, 255},
        {"Company name", false, false, 255},    {"Company full name", false, false, 255},
        {"Country name", false, false, 255},    {"Company URL", false, false, 255},
        {"Copyright stamp", false, false, 255}, {ProductTag("product name"), false, false, 255},
    };
    // Switches exist only in editions that have them; otherwise the table is empty and the
    // document holds no boolean slots.
    if (Edition().HasSwitches) {
        t.booleans = {
            {ProductTag("Disable Version in Startup"), false},
            {ProductTag("Disable Copyright in Startup"), false},
        };
    }
    t.images = {
        {ProductTag("Startup Image"), 465, 281},
        {ProductTag("Left Toolbar Logo"), 166, 64},
        {ProductTag("Right Toolbar Logo"), 225, 54},
        {ProductTag("Administration Window Logo"), 345, 103},
        {"LCD Logo", 155, 77},
        {"Driver Copyright Link Image", 129, 22},
        {"Driver Logo", 70, 33},
    };
    for (const char* name : GLYPHS_32x16)
        t.images.push_back({name, 32, 16});
    for (const char* base : NEWGUI_BASES) {
        bool coloured = std::strcmp(base, "Key") == 0 || std::strcmp(base, "Lock") == 0;
        if (coloured) {
            for (const char* v : NEWGUI_VARIANTS_COLOURED)
                t.images.push_back({std::string("IDB_NEWGUI_") + base + "_" + v, 42, 32});
        } else {
            for (const char* v : NEWGUI_VARIANTS)
                t.images.push_back({std::string("IDB_NEWGUI_") + base + "_" + v, 42, 32});
        }
    }
    for (const char* name : GLYPHS_Q77)
        t.images.push_back({name, 28, 28});
    return t;
}

// Built on first use; C++ initialises a function-local static exactly once, even when callers run
// concurrently.
const TTables& Tables() {
    static const TTables tables = BuildTables();
    return tables;
}

// ---- Little-endian access inside a bounded buffer ----

uint32_t Rd32(const uint8_t* p) {
    // Little-endian: the bytes 01 02 03 04 read as 0x04030201.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Writes v low byte first and returns the position after it; the caller must leave room for 4
// bytes.
size_t Wr32(uint8_t* data, size_t pos, uint32_t v) {
    data[pos] = static_cast<uint8_t>(v);
    data[pos + 1] = static_cast<uint8_t>(v >> 8);
    data[pos + 2] = static_cast<uint8_t>(v >> 16);
    data[pos + 3] = static_cast<uint8_t>(v >> 24);
    return pos + 4;
}
// Copies s and then a 0x00 byte, taking s.size() + 1 bytes.
size_t WrName(uint8_t* data, size_t pos, const std::string& s) {
    std::memcpy(data + pos, s.data(), s.size());
    data[pos + s.size()] = 0;
    return pos + s.size() + 1;
}
// Offset of the next 0x00 at or after pos, or maxPos.
size_t FindNul(const uint8_t* data, size_t pos, size_t maxPos) {
    if (pos >= maxPos)
        return maxPos;
    const void* nul = std::memchr(data + pos, 0, maxPos - pos);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : maxPos;
}
// Reads a signed 32-bit value when 4 bytes remain; otherwise leaves `value` and returns maxPos.
size_t ReadInt(const uint8_t* data, size_t pos, size_t maxPos, int32_t& value) {
    // The test is written so that a pos beyond maxPos cannot make the subtraction wrap.
    if (pos > maxPos || maxPos - pos < 4)
        return maxPos;
    value = static_cast<int32_t>(Rd32(data + pos));
    return pos + 4;
}

// Record size = name + 0x00 + size field + block.
uint32_t RecordSize(const std::string& name, uint32_t block) {
    // For example, a 4-character name with an 11-byte block takes 4 + 5 + 11 = 20 bytes.
    return Checked::Add<uint32_t>(Checked::Add<uint32_t>(static_cast<uint32_t>(name.size()), 5), block);
}

// Swaps the lowest and third bytes and drops the top one: 0x00112233 becomes 0x00332211. Applying
// it twice returns the input with its top byte cleared.
inline uint32_t SwapRB(uint32_t c) {
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

}  // namespace

// ---- Tables and free functions ----

int BrandingBooleanCount() {
    // Zero in an edition without switches.
    return static_cast<int>(Tables().booleans.size());
}

const TBrandingStringDescription& BRANDING_STRINGS(int row) {
    // The row is checked against the table size before indexing.
    Checked::Index(row, BRANDING_STRINGS_COUNT);
    return Tables().strings[row];
}

const TBrandingImageDescription& BRANDING_IMAGES(int row) {
    Checked::Index(row, BRANDING_IMAGES_COUNT);
    return Tables().images[row];
}

const TBrandingBooleanDescription& BRANDING_BOOLEAN(int row) {
    Checked::Index(row, BrandingBooleanCount());
    return Tables().booleans[row];
}

// Linear search with an exact, case-sensitive comparison; returns the first match, or -1 for an
// unknown tag.
int BrandingImageIndex(const std::string& TagName) {
    const auto& rows = Tables().images;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].TagName == TagName)
            return static_cast<int>(i);
    return -1;
}

int BrandingStringIndex(const std::string& TagName) {
    const auto& rows = Tables().strings;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].TagName == TagName)
            return static_cast<int>(i);
    return -1;
}

int BrandingBooleanIndex(const std::string& TagName) {
    const auto& rows = Tables().booleans;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].TagName == TagName)
            return static_cast<int>(i);
    return -1;
}

// Null for an unknown tag; otherwise a pointer into the table, which nothing here changes after it
// is built.
PBrandingImageDescription GetBrandingImageDescription(const std::string& TagName) {
    int i = BrandingImageIndex(TagName);
    return i < 0 ? nullptr : &Tables().images[i];
}

PBrandingStringDescription GetBrandingStringDescription(const std::string& TagName) {
    int i = BrandingStringIndex(TagName);
    return i < 0 ? nullptr : &Tables().strings[i];
}

PBrandingBooleanDescription GetBrandingBooleanDescription(const std::string& TagName) {
    int i = BrandingBooleanIndex(TagName);
    return i < 0 ? nullptr : &Tables().booleans[i];
}

namespace {

// Any tag containing "Startup Image" also accepts 465 to 600 by 281 to 400 pixels, whatever its
// description says.
bool InStartupRange(const TBitmap& b, PBrandingImageDescription d) {
    return d->TagName.find("Startup Image") != std::string::npos && b.Width() >= 465 && b.Width() <= 600 &&
           b.Height() >= 281 && b.Height() <= 400;
}

}  // namespace

// A null description refuses every bitmap.
bool CheckImageSize(const TBitmap& ABitmap, PBrandingImageDescription ACID) {
    if (!ACID)
        return false;
    if (ABitmap.Width() == ACID->Width && ABitmap.Height() == ACID->Height)
        return true;
    return InStartupRange(ABitmap, ACID);
}

// Accepts anything that fits within the description in both directions: 100x50 fits a 166x64 tag,
// but 170x50 does not.
bool CheckImageSizeOrLess(const TBitmap& ABitmap, PBrandingImageDescription ACID) {
    if (!ACID)
        return false;
    if (ABitmap.Width() <= ACID->Width && ABitmap.Height() <= ACID->Height)
        return true;
    return InStartupRange(ABitmap, ACID);
}

// ---- Document ----

TBrandingFile::TBrandingFile() : Values(BrandingBooleanCount()) {
    // After Clear resets every slot, the two LCD strings get their default positions. A later
    // Clear, including the one in Load, resets them to TBrandingString defaults again.
    Clear();
    Strings[BrandingStringIndex("LCD Signing Text")].Left = 1;
    Strings[BrandingStringIndex("LCD Logo Text")].Left = 1;
    Strings[BrandingStringIndex("LCD Logo Text")].Top = 4;
}

TBrandingFile::~TBrandingFile() = default;

// Empties every image slot, resets every string to its defaults and unsets every switch.
void TBrandingFile::Clear() {
    for (auto& image : Images)
        image.Image.reset();
    for (auto& s : Strings)
        s = TBrandingString{};
    for (auto& v : Values)
        v.Value = false;
    DoneConverting = false;
}

// The pointer addresses the document's own slot, so writes through it change the document.
PBrandingString TBrandingFile::GetString(const std::string& TagName) {
    int i = BrandingStringIndex(TagName);
    if (i < 0)
        throw Exception("TBrandingFile.GetString: wrong tag name: " + TagName + ".");
    return &Strings[i];
}

PBrandingImage TBrandingFile::GetImage(const std::string& TagName) {
    int i = BrandingImageIndex(TagName);
    if (i < 0)
        throw Exception("TBrandingFile.GetImage: wrong tag name: " + TagName + ".");
    return &Images[i];
}

// Returns null without raising in an edition without switches; otherwise an unknown tag raises.
PBrandingBoolean TBrandingFile::GetBoolean(const std::string& TagName) {
    if (!Edition().HasSwitches)
        return nullptr;
    int i = BrandingBooleanIndex(TagName);
    if (i < 0)
        throw Exception("TBrandingFile.GetBoolean: wrong tag name: " + TagName + ".");
    return &Values[i];
}

// Only the text counts; Left and Top do not make a string used.
bool TBrandingFile::IsStringTagUsed(const std::string& TagName) const {
    int i = BrandingStringIndex(TagName);
    return i >= 0 && !Strings[i].Text.empty();
}

bool TBrandingFile::IsImageTagUsed(const std::string& TagName) const {
    int i = BrandingImageIndex(TagName);
    return i >= 0 && Images[i].Image != nullptr;
}

bool TBrandingFile::IsBooleanTagUsed(const std::string& TagName) const {
    int i = BrandingBooleanIndex(TagName);
    return i >= 0 && Values[i].Value;
}

bool TBrandingFile::IsTagUsed(const std::string& TagName) const {
    return IsStringTagUsed(TagName) || IsImageTagUsed(TagName) || IsBooleanTagUsed(TagName);
}

// ---- Writer ----

uint32_t TBrandingFile::GetStringBlockSize(const TBrandingString& Value) const {
    // Text, its 0x00, Left and Top: "Hi" gives 2 + 1 + 4 + 4 = 11 bytes. Empty text writes no
    // record.
    if (Value.Text.empty())
        return 0;
    return Checked::Add<uint32_t>(static_cast<uint32_t>(Value.Text.size()), 9);
}

// Width and height plus 4 bytes per pixel: 32x16 gives 512 * 4 + 8 = 2056. A missing bitmap, or
// one without a handle, writes no record.
uint32_t TBrandingFile::GetImageBlockSize(const TBrandingImage& Value) const {
    if (!Value.Image || !Value.Image->Handle())
        return 0;
    uint32_t pixels = Checked::Mul<uint32_t>(static_cast<uint32_t>(Value.Image->Width()),
                                             static_cast<uint32_t>(Value.Image->Height()));
    return Checked::Add<uint32_t>(Checked::Mul<uint32_t>(pixels, 4), 8);
}

uint32_t TBrandingFile::GetBooleanBlockSize(const TBrandingBoolean& Value) const {
    // An unset switch writes no record; a set one writes '*' and then 0x00.
    return Value.Value ? 2 : 0;
}

uint32_t TBrandingFile::GetBrandingDataSize() const {
    uint32_t size = 1;  // terminator
    // Must test exactly the conditions SaveToBinaryStream uses, or the final size check there
    // fails.
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i) {
        uint32_t block = GetStringBlockSize(Strings[i]);
        if (block)
            size = Checked::Add(size, RecordSize(BRANDING_STRINGS(i).TagName, block));
    }
    for (int i = 0; i < BrandingBooleanCount(); ++i) {
        uint32_t block = GetBooleanBlockSize(Values[i]);
        if (block)
            size = Checked::Add(size, RecordSize(BRANDING_BOOLEAN(i).TagName, block));
    }
    // For example, "LCD Logo" at 155x77 has a block of 11935 * 4 + 8 = 47748 bytes and a record of
    // 8 + 5 + 47748 = 47761 bytes.
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        uint32_t block = GetImageBlockSize(Images[i]);
        if (block)
            size = Checked::Add(size, RecordSize(BRANDING_IMAGES(i).TagName, block));
    }
    return size;
}

size_t TBrandingFile::SaveBinaryString(uint8_t* Data,
                                       size_t Pos,
                                       const std::string& TagName,
                                       const TBrandingString& Value) const {
    Pos = WrName(Data, Pos, TagName);
    Pos = Wr32(Data, Pos, GetStringBlockSize(Value));
    Pos = WrName(Data, Pos, Value.Text);
    // Negative positions are stored as their two's complement and read back as signed.
    Pos = Wr32(Data, Pos, static_cast<uint32_t>(Value.Left));
    return Wr32(Data, Pos, static_cast<uint32_t>(Value.Top));
}

size_t TBrandingFile::SaveBinaryImage(uint8_t* Data,
                                      size_t Pos,
                                      const std::string& TagName,
                                      const TBrandingImage& Value) const {
    const TBitmap& bmp = *Value.Image;
    Pos = WrName(Data, Pos, TagName);
    Pos = Wr32(Data, Pos, GetImageBlockSize(Value));
    Pos = Wr32(Data, Pos, static_cast<uint32_t>(bmp.Width()));
    Pos = Wr32(Data, Pos, static_cast<uint32_t>(bmp.Height()));
    // Pending GDI drawing must reach the bitmap's memory before its rows are read directly.
    GdiFlush();
    for (int y = 0; y < bmp.Height(); ++y) {
        // Row words are 0x00RRGGBB; the file wants 0x00BBGGRR with the top byte cleared.
        const uint32_t* row = bmp.ScanLine(y);
        for (int x = 0; x < bmp.Width(); ++x)
            Pos = Wr32(Data, Pos, SwapRB(row[x] & 0xFFFFFF));
    }
    return Pos;
}

size_t TBrandingFile::SaveBinaryBoolean(uint8_t* Data,
                                        size_t Pos,
                                        const std::string& TagName,
                                        const TBrandingBoolean& Value) const {
    Pos = WrName(Data, Pos, TagName);
    Pos = Wr32(Data, Pos, GetBooleanBlockSize(Value));
    Data[Pos] = '*';
    Data[Pos + 1] = 0;
    return Pos + 2;
}

void TBrandingFile::SaveToBinaryStream(std::vector<uint8_t>& Data) const {
    const uint32_t size = GetBrandingDataSize();
    try {
        // Zero-filled, so any byte that is not written stays 0x00.
        Data.assign(size, 0);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory: " + std::to_string(size) + " bytes for the branding data");
    }
    size_t pos = 0;
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i)
        if (GetStringBlockSize(Strings[i]))
            pos = SaveBinaryString(Data.data(), pos, BRANDING_STRINGS(i).TagName, Strings[i]);
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        if (GetBooleanBlockSize(Values[i]))
            pos = SaveBinaryBoolean(Data.data(), pos, BRANDING_BOOLEAN(i).TagName, Values[i]);
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i)
        if (GetImageBlockSize(Images[i]))
            pos = SaveBinaryImage(Data.data(), pos, BRANDING_IMAGES(i).TagName, Images[i]);
    // The terminating empty name.
    Data[pos++] = 0;
    if (pos != size)
        throw EWriteError("Branding data size mismatch");
}

// The whole file is built in memory before anything is written, so a failure while building it
// raises before the file is touched.
void TBrandingFile::Save(const std::string& FileName) const {
    std::vector<uint8_t> data;
    SaveToBinaryStream(data);
    WholeFile::WriteFileReplacing(FileName, data.data(), data.size());
}

// ---- Reader ----

size_t TBrandingFile::LoadBinaryString(const uint8_t* Data, size_t Pos, size_t MaxPos, TBrandingString& Value) {
    // Reset first, so a record cut short leaves Left and Top at their defaults.
    Value = TBrandingString{};
    size_t nul = FindNul(Data, Pos, MaxPos);
    Value.Text.assign(reinterpret_cast<const char*>(Data) + Pos, nul - Pos);
    // Moves past the text's 0x00, or to the end when there is none; a missing position then makes
    // ReadInt return MaxPos.
    Pos = nul < MaxPos ? nul + 1 : MaxPos;
    Pos = ReadInt(Data, Pos, MaxPos, Value.Left);
    return ReadInt(Data, Pos, MaxPos, Value.Top);
}

size_t TBrandingFile::LoadBinaryBoolean(const uint8_t* Data, size_t Pos, size_t MaxPos, TBrandingBoolean& Value) {
    size_t nul = FindNul(Data, Pos, MaxPos);
    // Set only when the byte before the 0x00 is '*': "*\0" sets the switch, "\0" unsets it.
    Value.Value = nul > Pos && Data[nul - 1] == '*';
    return nul < MaxPos ? nul + 1 : MaxPos;
}

size_t TBrandingFile::LoadBinaryImage(const uint8_t* Data, size_t Pos, size_t MaxPos, TBrandingImage& Value) {
    // Width and height must leave at least one byte behind them.
    if (Pos >= MaxPos || MaxPos - Pos <= 8)
        return MaxPos;
    const int32_t width = static_cast<int32_t>(Rd32(Data + Pos));
    const int32_t height = static_cast<int32_t>(Rd32(Data + Pos + 4));
    Pos += 8;
    const int64_t count = static_cast<int64_t>(width) * height;
    // A zero width or height empties the slot and uses no pixel bytes, whatever the other
    // dimension is.
    if (count == 0) {
        Value.Image.reset();  // the last record of a tag decides its value
        return Pos;
    }
    if (width < 0 || height < 0)
        RaiseRangeError();
    // For example, 30000x30000 fits 32 bits as a pixel count but not as 3,600,000,000 bytes, so it
    // raises.
    if (count > INT32_MAX || count * 4 > INT32_MAX)
        RaiseIntOverflow();
    // The pixels must all be there: a record cut short leaves the slot empty and ends the data, so that no
    // bitmap is allocated larger than the data could fill.
    const size_t bytes = static_cast<size_t>(count) * 4;
    if (bytes > MaxPos - Pos) {
        Value.Image.reset();
        return MaxPos;
    }
    auto bmp = std::make_unique<TBitmap>(width, height);
    GdiFlush();
    // Rows are filled from ScanLine(0) onward, the same order SaveBinaryImage writes them in.
    for (int y = 0; y < height; ++y) {
        uint32_t* row = bmp->ScanLine(y);
        for (int x = 0; x < width; ++x, Pos += 4)
            row[x] = SwapRB(Rd32(Data + Pos) & 0xFFFFFF);
    }
    Value.Image = std::move(bmp);
    return Pos;
}

// True while data follows the record, so the record loop may go on; false when the record reached
// the end.
bool TBrandingFile::LoadBrandingString(const uint8_t* Data, size_t& Pos, size_t MaxPos, int Row) {
    Pos = LoadBinaryString(Data, Pos, MaxPos, Strings[Row]);
    return Pos < MaxPos;
}

bool TBrandingFile::LoadBrandingImage(const uint8_t* Data, size_t& Pos, size_t MaxPos, int Row) {
    Pos = LoadBinaryImage(Data, Pos, MaxPos, Images[Row]);
    return Pos < MaxPos;
}

bool TBrandingFile::LoadBrandingBoolean(const uint8_t* Data, size_t& Pos, size_t MaxPos, int Row) {
    Pos = LoadBinaryBoolean(Data, Pos, MaxPos, Values[Row]);
    return Pos < MaxPos;
}

// Refuses null data. Otherwise returns true only when the terminating 0x00 was reached before the
// data ran out.
bool TBrandingFile::LoadFromBinaryStream(const uint8_t* Data, size_t Size) {
    if (!Data)
        return false;
    const std::string otherWord = Edition().OtherProductWord;
    size_t pos = 0;
    while (pos < Size && Data[pos] != 0) {
        size_t nul = FindNul(Data, pos, Size);
        std::string name(reinterpret_cast<const char*>(Data) + pos, nul - pos);
        pos = nul < Size ? nul + 1 : Size;
        uint32_t blockSize = 0;
        // A name with no 4 size bytes after it ends the data.
        bool haveSize = Size - pos >= 4;
        if (haveSize) {
            blockSize = Rd32(Data + pos);
            pos += 4;
        } else {
            pos = Size;
        }
        if (haveSize) {
            // Known tags are parsed by their kind; their block size is not used.
            int row;
            // A name found in several tables goes to the first of strings, switches and images. A
            // known record continues from where its parser stopped.
            if ((row = BrandingStringIndex(name)) >= 0) {
                if (LoadBrandingString(Data, pos, Size, row))
                    continue;
            } else if ((row = BrandingBooleanIndex(name)) >= 0) {
                if (LoadBrandingBoolean(Data, pos, Size, row))
                    continue;
            } else if ((row = BrandingImageIndex(name)) >= 0) {
                if (LoadBrandingImage(Data, pos, Size, row))
                    continue;
            }
        }
        // Reached for unknown tags and for known records that ran to the end. A name containing
        // the other edition's product word rejects the whole file and empties the document.
        if (name.find(otherWord) != std::string::npos) {
            Clear();
            return false;
        }
        // Skip by the block size; one that runs past the end means the data ran out.
        pos = blockSize <= Size - pos ? pos + blockSize : Size;
    }
    return pos < Size;
}

bool TBrandingFile::Load(const std::string& FileName) {
    Clear();
    std::vector<uint8_t> data;
    // Clear comes first, so a read failure (any nonzero code) leaves an empty document; INT32_MAX
    // is passed as the read's limit.
    if (WholeFile::Read(FileName, data, INT32_MAX) != 0)
        return false;
    return LoadFromBinaryStream(data.data(), data.size());
}
