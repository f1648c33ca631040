#pragma once
// Symbol map: unit, routine and line of code addresses of any loaded module. One map per module, built from
// the first symbol source that works and kept in a process-wide cache. Lookups never raise and never fault.
//
// The library's own symbol data (resource "EXCEPT" of type "ZUN", or the file "<module>.zun" beside it),
// written by tools/make_symbols.py; all numbers little-endian:
//   0   marker, the 12 bytes "zunSymbolMap"
//   12  uint32 payload length L
//   16  uint32 format version, 2 or 3
//   20  uint32 identity word 1 (version 3 only): CRC-32 of the plain payload
//   24  uint32 identity word 2 (version 3 only): CRC-32 of the module's first code section as linked
//   28  uint32 flags (version 3 only): bit 0 = minimal data (placeholder names; the full data is in ".zun")
//   32  uint8  layout byte: 0 (at 20 for version 2); any other value is refused
//   33  payload, L bytes (at 21 for version 2); trailing bytes behind it are ignored
// The payload is the plain stream in the compressed-string form (zunZip.h), then enciphered with the legacy
// Blowfish layout (OldEncrypt, zunCrypt.h) under CalcCryptPassword(L). The cipher is a container format that
// hides nothing: its key is a constant in the source and in the generator. The plain stream:
//   segments: uint32 count; per segment uint32 start (relative to the code base), uint32 length, then the
//             unit as a packed string (one length byte, that many UTF-8 bytes), or for minimal data one
//             byte LineNumbers (the unit is "segment%" + index); all are code segments
//   publics:  uint32 count; the names, one packed string per public (minimal data: none, "public%" + index);
//             then the addresses: the first as uint32 relative to the code base, each further one as a packed
//             integer difference to the previous address
//   lines:    uint32 count; the first as uint32 line and uint32 relative address, each further one as two
//             packed integer differences (line, address)
//   optional: uint32 entry point relative to the code base
// A packed integer is one signed byte, or the byte 0x80 followed by an int32.
// The identity text ("MinDebugInfo"): "$" + 8 hex digits of L, of word 1 and of word 2, joined by ", ".
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"

// A minimal read-only stream over outside bytes: Read refuses (false, nothing copied) to pass the end.
class TMiniStream {
  public:
    TMiniStream(const void* memory, size_t size) : FMemory(static_cast<const uint8_t*>(memory)), FSize(size) {}
    bool Read(void* buffer, size_t count);
    size_t Remaining() const { return FSize - FPosition; }

  private:
    const uint8_t* FMemory;
    size_t FSize;
    size_t FPosition = 0;
};

// The key text of the symbol data's cipher; the password adds the payload length in decimal.
constexpr char CSymbolMapKey[] = "zunSymbolMap/";
std::string CalcCryptPassword(uint32_t payloadLength);

class TMapFile : public TMapFileItems {
  public:
    // valid false: an empty invalid map. A non-empty streamBuf: read from it by ImportStr. Otherwise the
    // module's ranges come from the PE headers at hInstance and the sources are tried in order.
    TMapFile(bool valid,
             const std::string& streamBuf,
             const std::wstring& moduleFileName,
             HMODULE hInstance,
             bool codeOnly,
             bool onlyAcceptZunFile);

    // The library's symbol data (see above); false when refused (then nothing was added).
    bool ImportStr(const std::string& data);

    // The public whose range holds address; IsValid false when none.
    TMfPublic FindPublic(const void* address) const;
    // Reverse lookup: the routine's address, nil when none. A unit without "." is retried with ".cpp", ".h", ".c".
    void* FindPublic(bool code, const std::wstring& unit_, const std::wstring& name, bool caseSensitive) const;
    // 0 = none, -1 = the unit has line numbers but none is loaded; next = where the following line starts
    // (address + 1 when unknown).
    int FindLine(const void* address, void*& next) const;
    int FindLine(const void* address) const;

    bool IsValid() const { return FValid; }
    const std::wstring& MinDebugInfo() const { return FMinDebugInfo; }
    void* EntryPoint() const { return FEntryPoint; }
    uint32_t BaseOfCode() const { return FBaseOfCode; }
    uint32_t TopOfCode() const { return FTopOfCode; }
    const std::wstring& ModuleFileName() const { return FModuleFileName; }
    const std::wstring& MapFileName() const { return FMapFileName; }

  protected:
    // Drops whatever a failed source left behind, so that the next source starts empty.
    void ClearItems();
    // The module's code and data ranges from its PE headers, read fault-free; false without valid headers.
    bool ReadModuleRanges(HMODULE module);
    bool ImportPlain(const std::string& plain, bool minimal);

    bool FValid = false;
    bool FReadingZunBeside = false;  // ImportStr of minimal data is trying the ".zun" beside the module
    std::wstring FMinDebugInfo;
};

// The map of the module holding addr (nil = the program's own module). Never nil: a module without symbols,
// or a fault, gives a map with IsValid() false. Maps are owned by the unit and live until its end; callers never
// free them. Safe from any thread; a cache lock not obtained in time answers an invalid map.
const TMapFile* FindMapFile(const void* addr);

// Module file name, unit, routine, routine address and line (negative becomes 0) of address; false when the
// module has no valid map. A nil address means the caller's return address - 1.
bool GetMapFileInfos(const void* address,
                     std::wstring& moduleName,
                     std::wstring& unitName,
                     std::wstring& publicName,
                     void*& publicAddr,
                     int& line);
// unit + "." + routine for an address that is exactly a routine's start, "" otherwise; a name holding "%" gets
// " (" + the module's file name without path + ")".
std::wstring GetProcNameFromMapFile(const void* proc);
// Unchanged when proc lies in [minAddr, maxAddr) and line is not 0; else line, minAddr := proc, maxAddr := the
// start of the next line.
void GetLineNumber(const void* proc, int& line, void*& minAddr, void*& maxAddr);

// The cache, keyed by module file name, full last-write time, file size and image base.
struct TMapFileKey {
    std::wstring fileName;
    FILETIME lastWrite;
    uint64_t fileSize;
    uint32_t imageBase;
};
// The map cached under the key; nil when none or when the lock was not obtained in time. An entry of the same file
// name with another key is stale: it leaves the cache and is retired.
const TMapFile* MapFileCache_Get(const TMapFileKey& key);
// Takes ownership; a map already cached under the file name is retired (freed at the unit's end).
void MapFileCache_Add(const TMapFileKey& key, TMapFile* map);
// Empties the cache; its maps are retired, so that lookups still holding one keep a valid object.
void MapFileCache_Clear();

// "MinDebugInfo" of a module's settings resource; set by the settings unit at start (nil: none).
using TMinDebugInfoReader = std::wstring (*)(HMODULE module);
extern TMinDebugInfoReader MinDebugInfoReader;

// Unit start-up: binds the disassembler's name and line callbacks. Finalisation frees every map.
void InitializeZunMapFile();
void FinalizeZunMapFile();
