#pragma once
// Side files of the symbol readers: whole-file loading, read-only views, names beside a module and the bounded
// little-endian reading of their bytes. Nothing raises; handles and views are closed on every path.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"

// The largest side file read.
constexpr DWORD CMaxSymbolFileSize = 256u << 20;
// What one reading may add to a map at most, in bytes of memory: its items and the heap blocks of their names, so
// that a small input cannot claim a large map (one name may be referred to by many records, one record may be
// named many times). Counted before the items are allocated; the vectors' spare room and sorting come on top.
constexpr size_t CMaxSymbolMemory = size_t{24} << 20;
constexpr size_t CMaxSymbolNameLength = 4096;

class TSymbolBudget {
  public:
    // The heap block of a wide text of `chars` characters (short texts live inside the string object).
    static constexpr size_t NameBytes(size_t chars) { return chars > 7 ? 2 * (chars + 1) + 16 : 0; }
    static constexpr size_t SegmentBytes(size_t nameChars) { return sizeof(TMfSegment) + NameBytes(nameChars); }
    static constexpr size_t PublicBytes(size_t nameChars) { return sizeof(TMfPublic) + NameBytes(nameChars); }
    static constexpr size_t LineBytes() { return sizeof(TMfLine); }

    // False once the reading would pass its memory; the item is then left out.
    bool Take(size_t bytes) {
        if (bytes > CMaxSymbolMemory - used_)
            return false;
        used_ += bytes;
        return true;
    }
    // `count` items of `bytes` each, all or none.
    bool TakeMany(uint64_t count, size_t bytes) {
        if (bytes != 0 && count > (CMaxSymbolMemory - used_) / bytes)
            return false;
        used_ += static_cast<size_t>(count) * bytes;
        return true;
    }
    bool TakeSegment(size_t nameChars) { return Take(SegmentBytes(nameChars)); }
    bool TakePublic(size_t nameChars) { return Take(PublicBytes(nameChars)); }
    bool TakeLine() { return Take(LineBytes()); }

  private:
    size_t used_ = 0;
};

// The whole file; false when missing, empty, above CMaxSymbolFileSize or not fully read.
bool LoadStrFromFile(const std::wstring& fileName, std::string& data);
// fileName with its extension replaced by ext (ext with its dot).
std::wstring ChangeFileExt(const std::wstring& fileName, const std::wstring& ext);
// Opens for reading, sharing with readers (and writers when shareWrite); INVALID_HANDLE_VALUE on failure.
HANDLE OpenSymbolFile(const std::wstring& fileName, bool shareWrite);
// The file's last-write time; false when it cannot be read.
bool SymbolFileTime(const std::wstring& fileName, FILETIME& time);

// A read-only view of a whole side file (at most CMaxSymbolFileSize); empty when it cannot be mapped.
class TMappedSymbolFile {
  public:
    TMappedSymbolFile(const std::wstring& fileName, bool shareWrite);
    ~TMappedSymbolFile();
    TMappedSymbolFile(const TMappedSymbolFile&) = delete;
    TMappedSymbolFile& operator=(const TMappedSymbolFile&) = delete;
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Bounded reading of a byte area: every read checks offset and width against the size.
class TByteArea {
  public:
    TByteArea() = default;
    TByteArea(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    bool Has(size_t offset, size_t width) const { return offset <= size_ && width <= size_ - offset; }
    bool U8(size_t offset, uint8_t& v) const;
    bool U16(size_t offset, uint16_t& v) const;
    bool U32(size_t offset, uint32_t& v) const;
    // The area [offset, offset + size) of this one; empty when it does not fit.
    TByteArea Sub(size_t offset, size_t size) const;

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The file name without its folder.
std::wstring FileNameWithoutPath(const std::wstring& name);
// UTF-8 bytes of a symbol file as wide text.
std::wstring SymbolText(const uint8_t* bytes, size_t size);
