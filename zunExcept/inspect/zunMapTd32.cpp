/*
 * Reads the compiler's debug block into a symbol map. ReadTd32 finds it through the loaded image's
 * debug directory (copied out fault-free) or in a mapped ".tds" beside the map name. ParseTd32
 * then checks the signature, gathers the directory entries and has one TTd32Reader fill the map in
 * a fixed order: the name pool first, because every other subsection refers to names by index,
 * then module segments and line blocks, a sort and optimisation of segments, and finally publics.
 * Every offset goes through TByteArea, so a malformed block ends reading early, and the reader's
 * TSymbolBudget caps what one reading adds.
 */
#include "zunExcept/inspect/zunMapTd32.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/support/zunStrings.h"

// Block layout (offsets from the block's start, little-endian):
//   0  signature "FB09" or "FB0A";  4  uint32 offset of the first directory
//   directory: uint16 header size, uint16 entry size, uint32 entry count, uint32 offset of the next directory
//              (0 = last), then the entries from the header's end; entry: uint16 subsection type, uint16 module
//              index, uint32 offset, uint32 size
// Directories must follow each other forwards; a chain that loops or goes back ends there.

namespace {

constexpr uint16_t CNames = 0x130, CModule = 0x120, CSourceModule = 0x127, CSymbols = 0x125, CGlobals = 0x129;
// A directory header must cover its four fields (2 + 2 + 4 + 4 bytes), and an entry must cover its
// type, module index, offset and size, also 12 bytes.
constexpr uint32_t CMinDirHeader = 12, CMinDirEntry = 12;
// Directory entries kept at most (a program has a few per module).
constexpr size_t CMaxEntries = size_t{1} << 18;

// One subsection named by a directory entry: its type and its bounded area within the block; the
// module index is not kept.
struct TEntry {
    uint16_t type;
    TByteArea area;
};

// Name pool: 1-based index -> (offset, length) within the subsection.
class TNames {
  public:
    // Pool layout: a uint32 count, then for each name a length byte, the bytes and one more byte,
    // so each name takes length + 2 bytes.
    void Read(const TByteArea& area) {
        uint32_t count = 0;
        if (!area.U32(0, count))
            return;
        // A successful U32 at 0 means Size() is at least 4, so this cannot wrap. At two bytes per
        // name at least, a 10-byte area allows 3 names, which also bounds reserve against a large
        // count.
        count = std::min<uint32_t>(count, static_cast<uint32_t>((area.Size() - 4) / 2));
        items_.reserve(count);
        size_t pos = 4;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t len = 0;
            // A name whose bytes or trailing byte run past the area ends the pool; the names
            // gathered so far keep their indexes.
            if (!area.U8(pos, len) || !area.Has(pos + 1, size_t{len} + 1))
                break;
            items_.push_back({area.Data() + pos + 1, len});
            pos += size_t{len} + 2;
        }
    }
    // False for 0 and for an index beyond the pool.
    bool Get(uint32_t index, std::wstring& name) const {
        // Indexes are 1-based: index 1 is items_[0].
        if (index == 0 || index > items_.size())
            return false;
        name = SymbolText(items_[index - 1].first, items_[index - 1].second);
        return true;
    }

  private:
    std::vector<std::pair<const uint8_t*, size_t>> items_;
};

// A subsection is read once, however many entries name it: a later entry of the same kind and area is dropped.
void DropRepeatedEntries(std::vector<TEntry>& entries) {
    // Sorts indexes by type, area start, area size and then position, so equal subsections sit
    // side by side with the earliest entry first. Each one equal to its predecessor is marked, and
    // the compaction keeps the survivors in their original order. For entries A, B, A2, where A2
    // names A's area, A2 is dropped, leaving A, B.
    std::vector<uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    auto key = [&](uint32_t i) {
        return std::make_tuple(entries[i].type, reinterpret_cast<uintptr_t>(entries[i].area.Data()),
                               entries[i].area.Size(), i);
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    std::vector<bool> repeated(entries.size());
    for (size_t k = 1; k < order.size(); ++k) {
        const TEntry &a = entries[order[k - 1]], &b = entries[order[k]];
        repeated[order[k]] = a.type == b.type && a.area.Data() == b.area.Data() && a.area.Size() == b.area.Size();
    }
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!repeated[i])
            entries[kept++] = entries[i];
    entries.resize(kept);
}

// Collects the entries of every directory in the chain, leaving out those whose area lies outside
// the block. Answers false when no entry is left, or when more than CMaxEntries would be kept,
// which refuses the whole block.
bool ReadDirectory(const TByteArea& block, std::vector<TEntry>& entries) {
    uint32_t dir = 0;
    if (!block.U32(4, dir))
        return false;
    uint64_t last = 7;  // a directory lies behind the block header
    while (dir != 0) {
        // Each directory must start past the one before, so a looping or backward chain stops. The
        // entries gathered so far are kept, as they are when a header below is unreadable or
        // undersized.
        if (dir <= last)
            break;
        uint16_t headerSize = 0, entrySize = 0;
        uint32_t count = 0, next = 0;
        if (!block.U16(dir, headerSize) || !block.U16(dir + size_t{2}, entrySize) ||
            !block.U32(dir + size_t{4}, count) || !block.U32(dir + size_t{8}, next) || headerSize < CMinDirHeader ||
            entrySize < CMinDirEntry)
            break;
        const size_t first = size_t{dir} + headerSize;
        // Dividing instead of multiplying keeps count * entrySize from overflowing: with 100 bytes
        // left after first and 12-byte entries, a count above 8 ends the chain.
        if (first > block.Size() || count > (block.Size() - first) / entrySize)
            break;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t e = first + size_t{i} * entrySize;
            uint16_t type = 0;
            uint32_t offset = 0, size = 0;
            // These reads go unchecked because the count test put every entry, at least 12 bytes
            // wide, wholly inside the block. Bytes 2..3 (the module index) are skipped.
            block.U16(e, type);
            block.U32(e + 4, offset);
            block.U32(e + 8, size);
            if (block.Has(offset, size)) {
                if (entries.size() == CMaxEntries)
                    return false;
                entries.push_back({type, block.Sub(offset, size)});
            }
        }
        last = dir;
        dir = next;
    }
    DropRepeatedEntries(entries);
    return !entries.empty();
}

// Turns subsections into map items. There is one budget per reader, so everything one ParseTd32
// call adds shares CMaxSymbolMemory. names_ is public so that ParseTd32 can fill it before any
// subsection that refers to it.
class TTd32Reader {
  public:
    TTd32Reader(TMapFileItems& map, uint32_t dataSegment) : map_(map), dataSegment_(dataSegment) {}

    // The section-relative offset as an offset from the code base; false for segments not read.
    bool CodeOffset(uint16_t segment, uint32_t offset, uint32_t& result) const {
        // Only segments 1 to dataSegment are read. Segment 1 and dataSegment keep the offset, and
        // those in between get FSecondCodeDistance added. With dataSegment 4, offset 0x10 in
        // segment 2 gives 0x10 + FSecondCodeDistance, in segment 4 gives 0x10, and segment 5 is
        // refused.
        if (segment == 0 || segment > dataSegment_)
            return false;
        result = offset;
        if (segment > 1 && segment < dataSegment_)
            result += map_.FSecondCodeDistance;
        return true;
    }

    // Layout: a uint16 record count at 4, a uint32 name index at 8, then 12-byte records from 28
    // (uint16 segment, uint16 flags, uint32 offset, uint32 size), so record 2 starts at 52. Only
    // records with a non-zero size and flags, in a read segment and within the budget, become
    // segments named by the file name without its folder. An unreadable name skips the whole
    // subsection.
    void Module(const TByteArea& area) {
        uint16_t count = 0;
        uint32_t nameIndex = 0;
        std::wstring name;
        if (!area.U16(4, count) || !area.U32(8, nameIndex) || !names_.Get(nameIndex, name))
            return;
        name = FileNameWithoutPath(name);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t r = 28 + size_t{i} * 12;
            uint16_t segment = 0, flags = 0;
            uint32_t offset = 0, size = 0, start = 0;
            if (!area.U16(r, segment) || !area.U16(r + 2, flags) || !area.U32(r + 4, offset) || !area.U32(r + 8, size))
                break;
            if (size > 0 && flags != 0 && CodeOffset(segment, offset, start) && budget_.TakeSegment(name.size()))
                map_.Segment_NewItem(true, true, start, size, name, true, false);
        }
    }

    // Layout: a uint16 file count at 0 and uint32 file offsets from 4; at each file, a uint16
    // block count, the name index at +2 and uint32 block offsets from +6. A file whose header or
    // name cannot be read is skipped, while an offset table running past the area ends the list.
    void SourceModule(const TByteArea& area) {
        uint16_t files = 0;
        if (!area.U16(0, files))
            return;
        for (uint32_t f = 0; f < files; ++f) {
            uint32_t fileOffset = 0, nameIndex = 0;
            uint16_t blocks = 0;
            std::wstring name;
            if (!area.U32(4 + size_t{f} * 4, fileOffset))
                break;
            if (!area.U16(fileOffset, blocks) || !area.U32(size_t{fileOffset} + 2, nameIndex) ||
                !names_.Get(nameIndex, name))
                continue;
            name = FileNameWithoutPath(name);
            for (uint32_t b = 0; b < blocks; ++b) {
                uint32_t blockOffset = 0;
                if (!area.U32(size_t{fileOffset} + 6 + size_t{b} * 4, blockOffset))
                    break;
                Block(area, blockOffset, name);
            }
        }
    }

    // Layout at offset: a uint16 segment, a uint16 count n, then n uint32 code offsets followed by
    // n uint16 line numbers. The Has check covers both arrays (n * 6 bytes), so the loop's reads
    // go unchecked. Offsets count from the segment's start, found through CodeOffset with offset
    // 0.
    void Block(const TByteArea& area, uint32_t offset, const std::wstring& name) {
        uint16_t segment = 0, n = 0;
        if (!area.U16(offset, segment) || !area.U16(size_t{offset} + 2, n) ||
            !area.Has(size_t{offset} + 4, size_t{n} * 6))
            return;
        uint32_t base = 0;
        if (n == 0 || !CodeOffset(segment, 0, base))
            return;
        uint32_t low = UINT32_MAX, high = 0;
        // Lines stop once the budget is spent. The segment spans from the lowest to the highest
        // line address: offsets 0x100, 0x140 and 0x120 on base 0 give start 0x100 and length 0x40.
        for (uint32_t i = 0; i < n && budget_.TakeLine(); ++i) {
            uint32_t at = 0;
            uint16_t line = 0;
            area.U32(size_t{offset} + 4 + size_t{i} * 4, at);
            area.U16(size_t{offset} + 4 + size_t{n} * 4 + size_t{i} * 2, line);
            at += base;
            low = std::min(low, at);
            high = std::max(high, at);
            map_.Line_NewItem(line, reinterpret_cast<void*>(uintptr_t{map_.FBaseOfCode + at}), false);
        }
        // low <= high holds only when at least one line fit the budget; otherwise no segment is
        // added.
        if (low <= high && budget_.TakeSegment(name.size()))
            map_.Segment_NewItem(true, true, low, high - low, name, true, false);
    }

    // Records: a uint16 length counting the bytes after itself, then a uint16 kind, so a record
    // spans length + 2 bytes. Name index and offset sit at fixed places per kind, and each kind's
    // minimum length keeps them inside the record: length > 43 means at least 46 bytes, enough for
    // the name index at 40..43. The first two groups of kinds become code publics and the others
    // data; any other kind is passed over. Offsets are entered as read, not through CodeOffset.
    void Symbols(const TByteArea& area, size_t start) {
        size_t pos = start;
        uint16_t length = 0, kind = 0;
        // Requiring length >= 2 moves pos on by at least 4 bytes, so the walk ends. It stops at
        // the first record that is too short or runs past the area.
        while (area.U16(pos, length) && area.U16(pos + 2, kind) && length >= 2 && area.Has(pos, size_t{length} + 2)) {
            const TByteArea record = area.Sub(pos, size_t{length} + 2);
            bool code = false;
            size_t nameAt = 0, offsetAt = 0;
            if ((kind == 0x204 || kind == 0x205) && length > 43) {
                code = true, nameAt = 40, offsetAt = 28;
            } else if (kind == 0x20 && length > 25) {
                code = true, nameAt = 12, offsetAt = 20;
            } else if ((kind == 0x201 || kind == 0x202) && length >= 20) {
                nameAt = 16, offsetAt = 4;
            } else if (kind == 0x21 && length > 23) {
                nameAt = 12, offsetAt = 20;
            }
            uint32_t nameIndex = 0, offset = 0;
            std::wstring name;
            if (nameAt && record.U32(nameAt, nameIndex) && record.U32(offsetAt, offset) &&
                names_.Get(nameIndex, name) && budget_.TakePublic(name.size()))
                map_.Public_NewItem(code, name, offset, true);
            pos += size_t{length} + 2;
        }
    }

    TNames names_;

  private:
    TMapFileItems& map_;
    uint32_t dataSegment_;
    TSymbolBudget budget_;
};

// ---- the image headers, read through a bounded accessor (fault-free memory or a mapped file) ----

struct TImageInfo {
    uint32_t sizeOfImage = 0;
    uint32_t debugRva = 0, debugSize = 0;
    std::vector<IMAGE_SECTION_HEADER> sections;
};

// The read callback takes (offset, destination, size) and answers whether all bytes were copied,
// so the same parsing serves the live image through fault-free reads and a file view through
// bounds checks. It needs an MZ header, e_lfanew within 1..0x10000, a PE signature and a 32-bit
// optional header. The debug directory is taken only when the header lists that many data
// directories.
template <typename Read>
bool ReadImageInfo(Read read, TImageInfo& info) {
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    if (!read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000)
        return false;
    if (!read(static_cast<uint32_t>(dos.e_lfanew), &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return false;
    info.sizeOfImage = nt.OptionalHeader.SizeOfImage;
    if (nt.OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG) {
        info.debugRva = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress;
        info.debugSize = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].Size;
    }
    const uint32_t count = std::min<uint32_t>(nt.FileHeader.NumberOfSections, 96);
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header of its stated size. At most 96 sections are read, and an unreadable table fails the
    // whole info.
    const uint32_t table = static_cast<uint32_t>(dos.e_lfanew) + 24 + nt.FileHeader.SizeOfOptionalHeader;
    info.sections.resize(count);
    return count == 0 || read(table, info.sections.data(), count * sizeof(IMAGE_SECTION_HEADER));
}

// The 1-based number of the section holding rva; 0 when none.
uint32_t SectionOf(const TImageInfo& info, uint32_t rva) {
    for (size_t i = 0; i < info.sections.size(); ++i) {
        const auto& s = info.sections[i];
        // The larger of virtual and raw size counts, so a section whose VirtualSize is 0 still
        // holds its raw bytes: VA 0x1000 with sizes 0x800 and 0xA00 holds rva 0x1000..0x19FF.
        // Subtracting VA first avoids overflow in the comparison.
        const uint32_t size = std::max<uint32_t>(s.Misc.VirtualSize, s.SizeOfRawData);
        if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size)
            return static_cast<uint32_t>(i + 1);
    }
    return 0;
}

bool IsTd32Signature(const TByteArea& block) {
    // Eight bytes are required: the signature and the uint32 directory offset after it.
    return block.Has(0, 8) && (std::memcmp(block.Data(), "FB09", 4) == 0 || std::memcmp(block.Data(), "FB0A", 4) == 0);
}

// The block of a ".tds" view: the file itself, or, for a PE image, the debug entry's data when the debug directory
// lies in its last section.
TByteArea TdsBlock(const TByteArea& file) {
    // Anything not starting with MZ is taken whole as the block.
    if (!file.Has(0, 2) || file.Data()[0] != 'M' || file.Data()[1] != 'Z')
        return file;
    auto read = [&](uint32_t offset, void* dst, uint32_t size) {
        if (!file.Has(offset, size))
            return false;
        std::memcpy(dst, file.Data() + offset, size);
        return true;
    };
    TImageInfo info;
    if (!ReadImageInfo(read, info) || info.sections.empty() || info.debugSize < sizeof(IMAGE_DEBUG_DIRECTORY))
        return {};
    const auto& last = info.sections.back();
    if (SectionOf(info, info.debugRva) != info.sections.size())
        return {};
    IMAGE_DEBUG_DIRECTORY entry;
    // The debug directory's file position is its rva less the last section's VirtualAddress plus
    // that section's PointerToRawData. The entry's own PointerToRawData and SizeOfData then pick
    // the block, which is empty when it lies outside the file.
    const uint32_t at = info.debugRva - last.VirtualAddress + last.PointerToRawData;
    if (info.debugRva - last.VirtualAddress > last.SizeOfRawData || !read(at, &entry, sizeof entry))
        return {};
    return file.Sub(entry.PointerToRawData, entry.SizeOfData);
}

}  // namespace

bool ParseTd32(TMapFileItems& map, const TByteArea& block, bool onlyCPlusPlus, uint32_t dataSegment) {
    if (!IsTd32Signature(block))
        return false;
    // IsTd32Signature has checked eight bytes, so the fourth is readable; 'A' marks "FB0A".
    const bool cpp = block.Data()[3] == 'A';
    if (onlyCPlusPlus && !cpp)
        return false;
    std::vector<TEntry> entries;
    try {
        if (!ReadDirectory(block, entries))
            return false;
        TTd32Reader reader(map, dataSegment);
        // The counts taken before filling decide the answer below.
        const size_t segments = map.Segments().size(), publics = map.Publics().size();
        map.ResetLastAdded();
        // Only the first name pool is read, and before everything else, since modules, files and
        // symbols look names up by index.
        for (const auto& e : entries)
            if (e.type == CNames) {
                reader.names_.Read(e.area);
                break;
            }
        for (const auto& e : entries)
            if (e.type == CModule)
                reader.Module(e.area);
        for (const auto& e : entries)
            if (e.type == CSourceModule)
                reader.SourceModule(e.area);
        map.SortSegments();
        map.OptimizeSegments(true);
        // Segments are sorted and optimised before publics are read. For "FB0A" the globals
        // subsection is read from offset 32; otherwise the symbols subsection is read from offset
        // 4.
        for (const auto& e : entries)
            if (e.type == (cpp ? CGlobals : CSymbols))
                reader.Symbols(e.area, cpp ? 32 : 4);
        map.SortPublics();
        map.OptimizeSegments(false);
        // a block that names nothing is no source
        return map.Segments().size() != segments || map.Publics().size() != publics;
    } catch (...) {
        return false;
    }
}

bool IsTdsOld(const std::wstring& tdsFileName) {
    // The suffix test is case-insensitive. Both times must be readable, and only a strictly older
    // ".tds" counts, so equal times keep it.
    if (tdsFileName.size() < 4 || _wcsicmp(tdsFileName.c_str() + tdsFileName.size() - 4, L".tds") != 0)
        return false;
    FILETIME tds, map;
    if (!SymbolFileTime(tdsFileName, tds) || !SymbolFileTime(ChangeFileExt(tdsFileName, L".map"), map))
        return false;
    return ::CompareFileTime(&tds, &map) < 0;
}

bool ReadTd32(TMapFileItems& map, bool onlyCPlusPlus) {
    try {
        // Defaults to section 2, replaced by the section holding FBaseOfData when the loaded
        // image's headers can be read through TryRead.
        uint32_t dataSegment = 2;
        if (map.FHInstance != 0) {
            const auto* base = reinterpret_cast<const uint8_t*>(uintptr_t{map.FHInstance});
            auto read = [&](uint32_t offset, void* dst, uint32_t size) {
                return TryRead(base + offset, dst, size, nullptr);
            };
            TImageInfo info;
            if (ReadImageInfo(read, info)) {
                if (map.FBaseOfData > map.FHInstance) {
                    const uint32_t s = SectionOf(info, map.FBaseOfData - map.FHInstance);
                    if (s != 0)
                        dataSegment = s;
                }
                // The embedded block, bounded by the debug entry's size within the image. A module whose first
                // debug entry is of another kind (or not mapped) falls back to the ".tds" beside it.
                IMAGE_DEBUG_DIRECTORY entry;
                // Each test comes before the subtraction that relies on it, so nothing wraps: the
                // debug entry and the block must both lie within SizeOfImage. The block must hold
                // at least the 8-byte signature and at most CMaxSymbolFileSize.
                if (info.debugRva != 0 && info.debugSize >= sizeof entry && info.debugRva < info.sizeOfImage &&
                    info.sizeOfImage - info.debugRva >= sizeof entry && read(info.debugRva, &entry, sizeof entry) &&
                    entry.AddressOfRawData != 0 && entry.SizeOfData >= 8 && entry.AddressOfRawData < info.sizeOfImage &&
                    entry.SizeOfData <= info.sizeOfImage - entry.AddressOfRawData &&
                    entry.SizeOfData <= CMaxSymbolFileSize) {
                    // Only these 8 bytes are checked before copying, so a module whose first debug
                    // entry holds other data moves on to the ".tds" without a large copy.
                    char signature[8];
                    if (read(entry.AddressOfRawData, signature, sizeof signature) &&
                        IsTd32Signature(TByteArea(reinterpret_cast<const uint8_t*>(signature), sizeof signature))) {
                        // The copy gives the parser plain memory. A failed copy answers false
                        // without trying the ".tds".
                        std::vector<uint8_t> copy(entry.SizeOfData);
                        if (!read(entry.AddressOfRawData, copy.data(), entry.SizeOfData))
                            return false;
                        return ParseTd32(map, TByteArea(copy.data(), copy.size()), onlyCPlusPlus, dataSegment);
                    }
                }
            }
        }
        const std::wstring tds = ChangeFileExt(map.FMapFileName, L".tds");
        // An empty FMapFileName refuses here, and a ".tds" older than its ".map" is left unread.
        // The view shares writes, so a file held open for writing can still be read.
        if (map.FMapFileName.empty() || IsTdsOld(tds))
            return false;
        TMappedSymbolFile file(tds, true);
        if (!file.Data())
            return false;
        return ParseTd32(map, TdsBlock(TByteArea(file.Data(), file.Size())), onlyCPlusPlus, dataSegment);
    } catch (...) {
        return false;
    }
}
