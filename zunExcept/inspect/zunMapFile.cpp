/*
 * Builds, caches and queries per-module symbol maps that hold segments with unit names, public
 * names and line numbers, all searched by address in halves. A TMapFile constructor first reads
 * the module's PE headers for its code and data ranges. It then tries symbol sources in a fixed
 * order and keeps the first that succeeds: the library's own stream (decrypted and uncompressed
 * from a resource or a ".zun" file), ReadTd32, a PDB, a linker map and a JDBG file. FindMapFile
 * keys each map by module file name, write time, size and load address, and builds it outside a
 * mutex-guarded cache before publishing it. Maps that leave the cache go onto a lock-free retired
 * list that is freed only when the unit ends, because stack walks may still use them.
 * InitializeZunMapFile installs the name and line callbacks that the disassembler calls, and
 * FinalizeZunMapFile removes them and frees every map.
 */
#include "zunExcept/inspect/zunMapFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/inspect/zunMapSources.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"
#include "zunExcept/support/zunZip.h"

// Optional hook that reads, from a module, the identity of its full symbol data. ImportStr calls
// it only for minimal data, only while FMinDebugInfo is empty, and only when a module handle is
// known.
TMinDebugInfoReader MinDebugInfoReader = nullptr;

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's image, from the linker

namespace {

// The first 12 bytes of the library's symbol data. ImportStr compares them with memcmp, so no
// terminating zero is stored or needed.
constexpr char CSymbolMapMarker[12] = {'z', 'u', 'n', 'S', 'y', 'm', 'b', 'o', 'l', 'M', 'a', 'p'};
// The largest plain symbol stream accepted (our programs' streams are one or two megabytes).
constexpr uint32_t CMaxPlainSymbolSize = 16u << 20;
// How long a lookup waits for the cache lock before answering an invalid map.
constexpr DWORD CCacheLockTimeout = 2000;

// Addresses are kept as 32-bit values throughout; on a 64-bit build the high half of a pointer is
// dropped.
uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void* Ptr(uint32_t a) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}

// Reads four bytes at an unaligned offset. Every caller has already checked that at + 4 lies
// within s.
uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

// The high bit of GetVersion is set on the Windows 9x family, where the ANSI file APIs are used
// instead of the wide ones.
bool Win9x() {
    return (::GetVersion() & 0x80000000u) != 0;
}

bool ReadU32(TMiniStream& s, uint32_t& v) {
    return s.Read(&v, 4);
}

// One signed byte, or 0x80 followed by an int32.
bool ReadPacked(TMiniStream& s, int32_t& v) {
    int8_t b;
    if (!s.Read(&b, 1))
        return false;
    // Example: byte 0xFE gives -2, while byte 0x80 means the next four bytes hold the value. So
    // 0x80 cannot stand for -128, and deltas outside -127..127 take five bytes.
    if (static_cast<uint8_t>(b) != 0x80) {
        v = b;
        return true;
    }
    return s.Read(&v, 4);
}

// The length prefix is one byte, so a string holds at most 255 bytes. When the stream is short,
// Read fails and utf8 is left resized to len.
bool ReadPackedString(TMiniStream& s, std::string& utf8) {
    uint8_t len;
    if (!s.Read(&len, 1))
        return false;
    utf8.resize(len);
    return s.Read(utf8.data(), len);
}

// Plain ASCII (nearly every name) is widened in place; anything else goes through the UTF-8 decoder.
std::wstring WidenName(const std::string& utf8) {
    for (const char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80)
            return DecodeUtf8(utf8);
    return std::wstring(utf8.begin(), utf8.end());
}

bool ReadPackedString(TMiniStream& s, std::wstring& text) {
    std::string utf8;
    if (!ReadPackedString(s, utf8))
        return false;
    text = WidenName(utf8);
    return true;
}

// Decimal digits of the largest index below count (the minimal data's placeholder names).
size_t IndexDigits(uint32_t count) {
    size_t digits = 1;
    // Example: count 100 gives v = 99 and one pass, so 2 digits. Counts 0 and 1 both give 1.
    for (uint32_t v = count > 0 ? count - 1 : 0; v >= 10; v /= 10)
        ++digits;
    return digits;
}

// Eight lowercase hex digits with leading zeros, filled from the right one nibble at a time; for
// example, 0x1A gives 0000001a.
std::wstring Hex8(uint32_t v) {
    std::wstring s(8, L'0');
    for (int i = 7; i >= 0; --i, v >>= 4)
        s[i] = L"0123456789abcdef"[v & 15];
    return s;
}

// "$" + 8 hex digits of each, joined by ", ".
std::wstring Identity(uint32_t length, uint32_t word1, uint32_t word2) {
    // Example: length 0x20 with words 1 and 2 gives $00000020, $00000001, $00000002, the form that
    // is compared with FMinDebugInfo.
    return L"$" + Hex8(length) + L", $" + Hex8(word1) + L", $" + Hex8(word2);
}

}  // namespace

// ---- TMiniStream ----------------------------------------------------------------------------------------

bool TMiniStream::Read(void* buffer, size_t count) {
    // Written as a subtraction so that a huge count cannot wrap past the end. Read advances only
    // by counts that fit, so FSize - FPosition does not underflow.
    if (count > FSize - FPosition)
        return false;
    // memcpy is skipped for zero counts, where buffer may be the data() of an empty string.
    if (count)
        memcpy(buffer, FMemory + FPosition, count);
    FPosition += count;
    return true;
}

// The password appends the payload length, formatted by IntToStrExAU32, to CSymbolMapKey.
// Decryption must therefore use the same length that the header states.
std::string CalcCryptPassword(uint32_t payloadLength) {
    return CSymbolMapKey + IntToStrExAU32(payloadLength, 0, ' ');
}

// ---- construction ---------------------------------------------------------------------------------------

TMapFile::TMapFile(bool valid,
                   const std::string& streamBuf,
                   const std::wstring& moduleFileName,
                   HMODULE hInstance,
                   bool codeOnly,
                   bool onlyAcceptZunFile) {
    // Any exception from any step is caught below, which leaves FValid false and the item lists
    // empty.
    try {
        FCodeOnly = codeOnly;
        FModuleFileName = moduleFileName;
        FMapFileName = moduleFileName;
        FHInstance = Addr(hInstance);
        // An invalid map keeps only its names and instance; InvalidMap builds one this way.
        if (!valid)
            return;
        // A given stream is imported as it stands. The module ranges are read first because
        // ImportPlain places every address relative to FBaseOfCode.
        if (!streamBuf.empty()) {
            if (hInstance != nullptr)
                ReadModuleRanges(hInstance);
            FValid = ImportStr(streamBuf);
        } else {
            // Without code ranges no source can place its addresses, so the map stays invalid.
            if (!ReadModuleRanges(hInstance))
                return;
            // The sources in order; the first that succeeds wins, a failed one leaves nothing behind.
            auto tried = [this](bool ok) {
                if (!ok)
                    ClearItems();
                return ok;
            };
            auto zunBeside = [this]() {
                std::string data;
                return !FMapFileName.empty() && LoadStrFromFile(ChangeFileExt(FMapFileName, L".zun"), data) &&
                       ImportStr(data);
            };
            const std::string resource = ResToStr(hInstance, L"ZUN", L"EXCEPT");
            bool ok = !resource.empty() && tried(ImportStr(resource));
            // With onlyAcceptZunFile set, only the resource and the ".zun" beside the module are
            // tried. Otherwise ReadTd32(true) runs next, and ReadTd32(false) is the last resort.
            if (!ok && !onlyAcceptZunFile)
                ok = tried(ReadTd32(*this, true));
            if (!ok && !FMapFileName.empty()) {
                if (onlyAcceptZunFile) {
                    ok = tried(zunBeside());
                } else {
                    ok = tried(ReadPdb(*this, ChangeFileExt(FMapFileName, L".pdb")));
                    if (!ok) {
                        std::string text;
                        ok = tried(LoadStrFromFile(ChangeFileExt(FMapFileName, L".map"), text) &&
                                   ReadLinkerMap(*this, text));
                    }
                    if (!ok)
                        ok = tried(zunBeside());
                    if (!ok)
                        ok = tried(ReadJdbg(*this, ChangeFileExt(FMapFileName, L".jdbg")));
                }
            }
            if (!ok && !onlyAcceptZunFile)
                ok = tried(ReadTd32(*this, false));
            FValid = ok;
        }
        // Every lookup searches by halves: whatever a source left unordered is put in order (cheap when it is).
        SortSegments();
        SortPublics();
        SortLines();
    } catch (...) {
        FValid = false;
        ClearItems();
    }
}

// Empties all three lists and the entry point, and calls ResetLastAdded, so the next source starts
// from nothing.
void TMapFile::ClearItems() {
    FSItems.clear();
    FPItems.clear();
    FLItems.clear();
    ResetLastAdded();
    FEntryPoint = nullptr;
}

// Fills the code range, FCorrectBase, FSecondCodeDistance and the data range from the PE headers
// in memory. Each read goes through TryRead, so a header that cannot be read makes the method
// return false.
bool TMapFile::ReadModuleRanges(HMODULE module) {
    const uint8_t* base = static_cast<const uint8_t*>(static_cast<const void*>(module));
    if (base == nullptr)
        return false;
    IMAGE_DOS_HEADER dos;
    // e_lfanew must be positive and at most 0x10000000, which bounds the header pointer before
    // anything is read through it.
    if (!TryRead(base, &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        dos.e_lfanew > 0x10000000)
        return false;
    const uint8_t* nt = base + dos.e_lfanew;
    DWORD signature;
    IMAGE_FILE_HEADER file;
    WORD magic;
    // The optional header follows the 4-byte signature and the 20-byte file header, hence offset
    // 24. Its first two bytes are the magic that tells PE32 from PE32+.
    if (!TryRead(nt, &signature, 4, nullptr) || signature != IMAGE_NT_SIGNATURE ||
        !TryRead(nt + 4, &file, sizeof file, nullptr) || !TryRead(nt + 24, &magic, 2, nullptr))
        return false;
    const uint8_t* optional = nt + 24;
    const bool pe32Plus = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    if (!pe32Plus && magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return false;
    // SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode lie at the
    // same places in both forms; BaseOfData only in the 32-bit one.
    struct {
        DWORD sizeOfCode, sizeOfInitializedData, sizeOfUninitializedData, entry, baseOfCode, baseOfData;
    } o;
    // 20 bytes cover the five shared fields, and 24 also take BaseOfData. PE32+ has no BaseOfData,
    // so o.baseOfData stays unread and unused for it.
    if (!TryRead(optional + 4, &o, pe32Plus ? 20 : 24, nullptr))
        return false;
    const uint32_t hInstance = Addr(module);
    IMAGE_SECTION_HEADER sections[2]{};
    // Only the first two sections are examined for code. A second code section that directly
    // follows the first extends the code range.
    const int sectionCount = std::min<int>(file.NumberOfSections, 2);
    const uint8_t* sectionTable = optional + file.SizeOfOptionalHeader;
    if (sectionCount > 0 &&
        !TryRead(sectionTable, sections, static_cast<uint32_t>(sizeof(IMAGE_SECTION_HEADER) * sectionCount), nullptr))
        return false;
    auto isCode = [](const IMAGE_SECTION_HEADER& s) { return (s.Characteristics & IMAGE_SCN_CNT_CODE) != 0; };
    // VirtualSize is the loaded extent; when it is zero, the raw size on disk is used.
    auto size = [](const IMAGE_SECTION_HEADER& s) { return s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData; };
    // Example: code sections at RVA 0x1000 (size 0x5000) and 0x7000 (size 0x800) in a module at
    // 0x400000. Code then spans 0x401000 to 0x407800, and FSecondCodeDistance is 0x6000.
    if (sectionCount > 0 && isCode(sections[0])) {
        FBaseOfCode = hInstance + sections[0].VirtualAddress;
        FTopOfCode = FBaseOfCode + size(sections[0]);
        FCorrectBase = sections[0].VirtualAddress;
        if (sectionCount > 1 && isCode(sections[1])) {
            FSecondCodeDistance = sections[1].VirtualAddress - sections[0].VirtualAddress;
            FTopOfCode = hInstance + sections[1].VirtualAddress + size(sections[1]);
        }
    } else {
        // When the first section is not code, the optional header's BaseOfCode and SizeOfCode are
        // used instead.
        FBaseOfCode = hInstance + o.baseOfCode;
        FTopOfCode = FBaseOfCode + o.sizeOfCode;
        FCorrectBase = o.baseOfCode;
    }
    uint32_t baseOfData = pe32Plus ? 0 : o.baseOfData;
    // PE32+ lacks BaseOfData, so the first section that holds initialised or uninitialised data
    // gives the data base. At most 96 section headers are scanned.
    if (pe32Plus) {
        for (WORD i = 0; i < file.NumberOfSections && i < 96; ++i) {
            IMAGE_SECTION_HEADER s;
            if (!TryRead(sectionTable + sizeof s * i, &s, sizeof s, nullptr))
                break;
            if (s.Characteristics & (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_CNT_UNINITIALIZED_DATA)) {
                baseOfData = s.VirtualAddress;
                break;
            }
        }
    }
    FBaseOfData = hInstance + baseOfData;
    // The data range's length is the sum of the initialised and uninitialised data sizes from the
    // optional header.
    FTopOfData = FBaseOfData + o.sizeOfInitializedData + o.sizeOfUninitializedData;
    return true;
}

// ---- the library's own symbol data ----------------------------------------------------------------------

bool TMapFile::ImportStr(const std::string& data) {
    try {
        if (data.size() < 21 || memcmp(data.data(), CSymbolMapMarker, sizeof CSymbolMapMarker) != 0)
            return false;
        // Header layout: the marker, the payload length at offset 12 and the version at 16.
        // Version 2 has its layout byte at 20 (a 21-byte header). Version 3 adds word1, word2 and
        // flags at 20, 24 and 28 and its layout byte at 32 (33 bytes). The payload follows the
        // header.
        const uint32_t length = Get32(data, 12);
        const uint32_t version = Get32(data, 16);
        size_t header;
        uint32_t word1 = 0, word2 = 0, flags = 0;
        uint8_t layout;
        if (version == 3) {
            header = 33;
            if (data.size() < header)
                return false;
            word1 = Get32(data, 20);
            word2 = Get32(data, 24);
            flags = Get32(data, 28);
            layout = static_cast<uint8_t>(data[32]);
        } else if (version == 2) {
            header = 21;
            layout = static_cast<uint8_t>(data[20]);
        } else {
            return false;
        }
        // The compressed-string form has a 12-byte head and at least one byte of deflate data.
        if (layout != 0 || length < 13 || length > data.size() - header)
            return false;
        const std::wstring identity = Identity(length, word1, word2);
        // Once an identity is expected, data with any other identity is refused, so a stale ".zun"
        // beside the module is not taken.
        if (!FMinDebugInfo.empty() && !IsTextEqual(identity, FMinDebugInfo))
            return false;
        // Bit 0 of flags marks minimal data, whose names are placeholders. Version 2 carries no
        // flags, so its data is always treated as full.
        const bool minimal = (flags & 1) != 0;
        // Saved so that each failure below can undo an identity just fetched from
        // MinDebugInfoReader.
        const std::wstring minDebugInfoBefore = FMinDebugInfo;
        if (minimal && !FReadingZunBeside) {
            // Minimal data names the full data's identity in the module's settings; a ".zun" beside the module
            // that has it is preferred.
            if (FMinDebugInfo.empty() && MinDebugInfoReader != nullptr && FHInstance != 0)
                FMinDebugInfo = MinDebugInfoReader(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(FHInstance)));
            std::string side;
            if (!FMinDebugInfo.empty() && !FMapFileName.empty() &&
                LoadStrFromFile(ChangeFileExt(FMapFileName, L".zun"), side)) {
                // FReadingZunBeside stops the nested ImportStr from searching for the ".zun" again
                // and from clearing FMinDebugInfo. The nested call needs that value for its
                // identity check.
                FReadingZunBeside = true;
                const bool full = ImportStr(side);
                FReadingZunBeside = false;
                // If the side file fails, the minimal data itself is imported below. FMinDebugInfo
                // then stays set, so any later source must match it.
                if (full) {
                    FMinDebugInfo.clear();  // the map holds the full data
                    return true;
                }
            }
        }
        std::string payload = data.substr(header, length);
        OldDecrypt(payload, CalcCryptPassword(length));
        // The first word of the decrypted head is checked against CMaxPlainSymbolSize before
        // Uncompress runs.
        if (Get32(payload, 0) > CMaxPlainSymbolSize) {
            FMinDebugInfo = minDebugInfoBefore;
            return false;
        }
        // An empty result counts as failure, because ImportPlain needs at least the three counts.
        const std::string plain = Uncompress(payload);
        if (plain.empty() || !ImportPlain(plain, minimal)) {
            FMinDebugInfo = minDebugInfoBefore;
            return false;
        }
        // Full data read outside the nested call settles the identity, so the expectation is
        // dropped.
        if (!minimal && !FReadingZunBeside)
            FMinDebugInfo.clear();
        return true;
    } catch (...) {
        return false;
    }
}

// Reads three count-prefixed sections (segments, publics and lines) and an optional 4-byte entry
// point into local vectors. The map changes only after the whole stream has parsed and fitted the
// budget. Each count is checked against the bytes left before anything is reserved, so a corrupt
// count cannot force a huge allocation. Every address is an offset from FBaseOfCode.
bool TMapFile::ImportPlain(const std::string& plain, bool minimal) {
    TMiniStream s(plain.data(), plain.size());
    std::vector<TMfSegment> segments;
    std::vector<TMfPublic> publics;
    std::vector<TMfLine> lines;
    const uint32_t base = FBaseOfCode;
    // The memory the items will take is counted before they are allocated, as for the outside sources; data that
    // claims more is refused.
    TSymbolBudget budget;

    uint32_t count;
    // Example: with 90 bytes left, at most 10 segments are allowed, each needing 4 + 4 bytes plus
    // one more (the minimal flag or the name length).
    if (!ReadU32(s, count) || count > s.Remaining() / 9)  // start, length and at least one byte each
        return false;
    // Minimal segments are costed with their placeholder name, "segment%" (8 characters) plus the
    // index digits. Full ones are costed at struct size, and their names are charged as they are
    // read.
    if (!budget.TakeMany(count, minimal ? TSymbolBudget::SegmentBytes(8 + IndexDigits(count)) : sizeof(TMfSegment)))
        return false;
    segments.reserve(count);
    // Runs of one file repeat its name: each distinct name is decoded once.
    std::unordered_map<std::string, size_t> unitOf;
    std::string unitBytes;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t start, length;
        if (!ReadU32(s, start) || !ReadU32(s, length))
            return false;
        TMfSegment g{true, true, Ptr(base + start), length, {}, false};
        if (minimal) {
            uint8_t lineNumbers;
            if (!s.Read(&lineNumbers, 1))
                return false;
            g.LineNumbers = lineNumbers != 0;
            // The placeholder names contain '%', which GetProcNameFromMapFile checks for in order
            // to add the module's file name.
            g.Unit_ = L"segment%" + IntToStrExWU32(i, 0, L' ');
        } else if (!ReadPackedString(s, unitBytes)) {
            return false;
        } else {
            // A repeated name reuses the first segment's wide string, and only the copy is
            // charged.
            const auto known = unitOf.find(unitBytes);
            if (known != unitOf.end()) {
                if (!budget.Take(TSymbolBudget::NameBytes(segments[known->second].Unit_.size())))
                    return false;
                g.Unit_ = segments[known->second].Unit_;
            } else {
                // the name, its copy per segment and its entry in unitOf
                if (!budget.Take(2 * TSymbolBudget::NameBytes(unitBytes.size()) + unitBytes.size() + 32))
                    return false;
                g.Unit_ = WidenName(unitBytes);
                StripUnitExtension(g.Unit_);
                unitOf.emplace(unitBytes, segments.size());
            }
        }
        segments.push_back(std::move(g));
    }

    // names (one byte at least each when full), then the first address in 4 bytes and a byte at least per further one
    if (!ReadU32(s, count) || (count != 0 && (minimal ? 1u : 2u) * uint64_t{count} + 3 > s.Remaining()))
        return false;
    if (!budget.TakeMany(count, minimal ? TSymbolBudget::PublicBytes(7 + IndexDigits(count)) : sizeof(TMfPublic)))
        return false;
    publics.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // All names come before all addresses in the stream, so these two loops must stay in this
        // order.
        TMfPublic p{true, true, {}, nullptr};
        if (minimal)
            p.Name = L"public%" + IntToStrExWU32(i, 0, L' ');
        else if (!ReadPackedString(s, p.Name) || !budget.Take(TSymbolBudget::NameBytes(p.Name.size())))
            return false;
        publics.push_back(std::move(p));
    }
    uint32_t address = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 0) {
            if (!ReadU32(s, address))
                return false;
        } else {
            int32_t delta;
            if (!ReadPacked(s, delta))
                return false;
            // Deltas are signed and added modulo 2^32, so publics need not be stored in address
            // order. For example, 0x100 followed by delta -16 gives 0xF0, and SortPublics orders
            // them afterwards.
            address += static_cast<uint32_t>(delta);
        }
        publics[i].Address = Ptr(base + address);
    }

    // the first line in 8 bytes, every further one in 2 at least
    if (!ReadU32(s, count) || (count != 0 && 2 * uint64_t{count} + 6 > s.Remaining()) ||
        !budget.TakeMany(count, TSymbolBudget::LineBytes()))
        return false;
    lines.reserve(count);
    uint32_t line = 0;
    address = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 0) {
            if (!ReadU32(s, line) || !ReadU32(s, address))
                return false;
        } else {
            int32_t dLine, dAddress;
            if (!ReadPacked(s, dLine) || !ReadPacked(s, dAddress))
                return false;
            line += static_cast<uint32_t>(dLine);
            address += static_cast<uint32_t>(dAddress);
        }
        lines.push_back(TMfLine{static_cast<int32_t>(line), Ptr(base + address)});
    }

    void* entryPoint = FEntryPoint;
    // Exactly four leftover bytes carry the entry point offset, and any other leftover makes the
    // stream count as misread. Without an entry point, the previous one is kept.
    if (s.Remaining() == 4) {
        uint32_t entry;
        ReadU32(s, entry);
        entryPoint = Ptr(base + entry);
    } else if (s.Remaining() != 0) {
        return false;
    }

    // All read: hand over to the map.
    const size_t segmentsBefore = FSItems.size(), publicsBefore = FPItems.size(), linesBefore = FLItems.size();
    try {
        auto append = [](auto& to, auto& from) {
            // Swapping into an empty list avoids moving each item in the usual single-source case.
            if (to.empty())
                to.swap(from);
            else
                to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        };
        append(FSItems, segments);
        append(FPItems, publics);
        append(FLItems, lines);
    } catch (...) {
        FSItems.resize(segmentsBefore);
        FPItems.resize(publicsBefore);
        FLItems.resize(linesBefore);
        return false;
    }
    FEntryPoint = entryPoint;
    // Items arrive in stream order; sorting keeps the lookups' searches by halves valid.
    SortSegments();
    SortPublics();
    SortLines();
    return true;
}

// ---- lookups --------------------------------------------------------------------------------------------

namespace {

// The entry i of a sorted address array with a[i] <= x < a[i + 1]; for the last, x below topOfCode (0 = no limit).
template <class T>
int FindByAddress(const std::vector<T>& items, uint32_t x, uint32_t topOfCode) {
    // MfClampedSearch gets a three-way test: -1 means search lower, 1 means search higher and 0 is
    // a hit. Callers treat a negative result as no entry.
    const int n = static_cast<int>(items.size());
    return MfClampedSearch(n, [&](int i) {
        if (x < Addr(items[i].Address))
            return -1;
        // Example: entries at 0x1000 and 0x1040 with topOfCode 0x2000. 0x1050 hits the second
        // entry, while 0x0FFF and anything from 0x2000 up hit none.
        if (i + 1 < n ? x >= Addr(items[i + 1].Address) : (topOfCode != 0 && x >= topOfCode))
            return 1;
        return 0;
    });
}

}  // namespace

// Returns the nearest public at or below address, bounded by the next public or by the top of
// code. A miss returns an all-false, empty public.
TMfPublic TMapFile::FindPublic(const void* address) const {
    try {
        const int i = FindByAddress(FPItems, Addr(address), FTopOfCode);
        if (i >= 0)
            return FPItems[i];
    } catch (...) {
    }
    return TMfPublic{false, false, {}, nullptr};
}

// Linear search: in each segment of the requested kind named unit_, the first public of that kind
// inside the segment's range whose name matches wins. A unit name without a dot is retried with
// .cpp, .h and .c appended, in that order.
void* TMapFile::FindPublic(bool code, const std::wstring& unit_, const std::wstring& name, bool caseSensitive) const {
    try {
        auto find = [&](const std::wstring& unit) -> void* {
            for (const TMfSegment& g : FSItems) {
                if (g.Code != code || !IsTextEqual(g.Unit_, unit))
                    continue;
                // end is 64-bit so that start + Length cannot wrap for a segment at the top of the
                // address space.
                const uint64_t start = Addr(g.StartAddress), end = start + g.Length;
                for (const TMfPublic& p : FPItems) {
                    if (p.Code == code && Addr(p.Address) >= start && Addr(p.Address) < end &&
                        (caseSensitive ? p.Name == name : IsTextEqual(p.Name, name)))
                        return p.Address;
                }
            }
            return nullptr;
        };
        void* result = find(unit_);
        if (result == nullptr && unit_.find(L'.') == std::wstring::npos) {
            for (const wchar_t* ext : {L".cpp", L".h", L".c"}) {
                result = find(unit_ + ext);
                if (result != nullptr)
                    break;
            }
        }
        return result;
    } catch (...) {
        return nullptr;
    }
}

// Returns the line for address, and in next the start of the following line entry, so callers can
// cache the range. The result is 0 outside code segments or when nothing is known. It is -1 inside
// a segment that has line numbers but no entry covering address.
int TMapFile::FindLine(const void* address, void*& next) const {
    // This one-byte range is used when no following line entry is known.
    next = Ptr(Addr(address) + 1);
    try {
        const int seg = FindSegmentIndex(true, address);
        if (seg < 0)
            return 0;
        const TMfSegment& g = FSItems[seg];
        const int i = FindByAddress(FLItems, Addr(address), FTopOfCode);
        if (i >= 0) {
            const uint32_t at = Addr(FLItems[i].Address);
            // The found line must lie in address's own segment (its end included), so a line from
            // an earlier unit is not reported for code that has no line numbers.
            if (at >= Addr(g.StartAddress) && at - Addr(g.StartAddress) <= g.Length) {
                if (static_cast<size_t>(i) + 1 < FLItems.size())
                    next = FLItems[i + 1].Address;
                return FLItems[i].Line;
            }
        }
        return g.LineNumbers ? -1 : 0;
    } catch (...) {
        return 0;
    }
}

int TMapFile::FindLine(const void* address) const {
    void* next;
    return FindLine(address, next);
}

// ---- the cache ------------------------------------------------------------------------------------------

namespace {

// Owns its map until the map is retired or the unit ends.
struct TCacheEntry {
    TMapFileKey key;
    TMapFile* map;
};

// The lock is a mutex, so that a thread stopped while holding it (paused or faulting) costs the others a
// time-out, not a hang; an abandoned one counts as held.
HANDLE cacheLock = nullptr;
// Created by the first MapFileCache_Add and guarded by cacheLock. Only Get, Add, Clear and
// finalisation change it.
std::vector<TCacheEntry>* cacheEntries = nullptr;
// Maps that left the cache: a stack walk may still hold them, so they are freed only at the unit's end. A list
// pushed without the lock (a map refused after the lock's time-out is retired too) and taken whole at the end.
struct TRetiredMap {
    TMapFile* map;
    TRetiredMap* next;
};
// Pushed onto by compare-exchange and emptied only in FinalizeZunMapFile, by a single exchange.
TRetiredMap* volatile retiredMaps = nullptr;

// Created lazily with a compare-exchange, so all concurrent first callers end up with the same
// mutex. A thread that loses the race hands its own handle to a temporary UniqueKernelHandle.
HANDLE CacheLock() {
    if (cacheLock == nullptr) {
        const HANDLE created = ::CreateMutexW(nullptr, FALSE, nullptr);
        if (created != nullptr &&
            ::InterlockedCompareExchangePointer(reinterpret_cast<PVOID*>(&cacheLock), created, nullptr) != nullptr)
            Runtime::UniqueKernelHandle{created};  // another thread was first
    }
    return cacheLock;
}

// Compares file name (case-insensitive), write time, size and load address. Any difference means
// the module was rebuilt or loaded elsewhere.
bool SameKey(const TMapFileKey& a, const TMapFileKey& b) {
    return a.lastWrite.dwLowDateTime == b.lastWrite.dwLowDateTime &&
           a.lastWrite.dwHighDateTime == b.lastWrite.dwHighDateTime && a.fileSize == b.fileSize &&
           a.imageBase == b.imageBase && IsTextEqual(a.fileName, b.fileName);
}

// Lock-free push: retry until the head has not changed between reading it and swapping in the
// node.
void Retire(TMapFile* map) {
    if (map == nullptr)
        return;
    auto* node = new (std::nothrow) TRetiredMap{map, nullptr};
    if (node == nullptr)
        return;  // out of memory: the map is leaked rather than freed under a possible reader
    for (;;) {
        TRetiredMap* head = retiredMaps;
        node->next = head;
        if (::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&retiredMaps), node, head) == head)
            return;
    }
}

const TMapFile& InvalidMap() {
    // Never destroyed: report threads may still ask for it while the program ends.
    static const TMapFile& invalid = *new TMapFile(false, std::string(), std::wstring(), nullptr, true, false);
    return invalid;
}

}  // namespace

// Returns the map for key, or nullptr on a miss, a lock time-out or an empty cache, and retires
// same-name entries whose facts differ along the way. FindMapFile also calls it while already
// holding cacheLock; a Windows mutex can be acquired again by the thread that owns it.
const TMapFile* MapFileCache_Get(const TMapFileKey& key) {
    TScopedLock lock(CacheLock(), CCacheLockTimeout);
    if (!lock.Locked() || cacheEntries == nullptr)
        return nullptr;
    for (size_t i = 0; i < cacheEntries->size(); ++i) {
        TCacheEntry& e = (*cacheEntries)[i];
        if (!IsTextEqual(e.key.fileName, key.fileName))
            continue;
        if (SameKey(e.key, key))
            return e.map;
        // Stale (rebuilt or reloaded elsewhere): out of the cache; the last entry takes its place.
        Retire(e.map);
        e = std::move(cacheEntries->back());
        cacheEntries->pop_back();
        // --i re-examines the slot now filled by the moved last entry. At i == 0 it wraps, and the
        // loop's ++i brings it back to 0.
        --i;
    }
    return nullptr;
}

// Stores map under key, replacing and retiring any entry with the same file name. Ownership passes
// to the cache, or to the retired list when the lock times out or storing throws.
void MapFileCache_Add(const TMapFileKey& key, TMapFile* map) {
    if (map == nullptr)
        return;
    TScopedLock lock(CacheLock(), CCacheLockTimeout);
    if (!lock.Locked()) {
        Retire(map);  // not published: still freed at the end (the retired list needs no lock)
        return;
    }
    try {
        if (cacheEntries == nullptr)
            cacheEntries = new std::vector<TCacheEntry>;
        for (TCacheEntry& e : *cacheEntries) {
            if (IsTextEqual(e.key.fileName, key.fileName)) {
                Retire(e.map);
                e = TCacheEntry{key, map};
                return;
            }
        }
        cacheEntries->push_back(TCacheEntry{key, map});
    } catch (...) {
        Retire(map);
    }
}

// Retires every cached map; the maps themselves are freed only in FinalizeZunMapFile.
void MapFileCache_Clear() {
    TScopedLock lock(CacheLock(), CCacheLockTimeout);
    if (!lock.Locked() || cacheEntries == nullptr)
        return;
    for (TCacheEntry& e : *cacheEntries)
        Retire(e.map);
    cacheEntries->clear();
}

namespace {

std::wstring ModuleFileName(HMODULE module) {
    if (Win9x()) {
        char name[MAX_PATH + 1];
        const DWORD n = ::GetModuleFileNameA(module, name, MAX_PATH);
        // The ANSI call reserves one extra byte, and a result of MAX_PATH or more is taken as a
        // truncated path and answered with an empty name.
        return n > 0 && n < MAX_PATH ? AnsiToWide(std::string(name, n)) : std::wstring();
    }
    std::wstring name(1024, L'\0');
    const DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    // A result that fills the buffer means the path was truncated. The empty answer makes
    // FindMapFile return the invalid map.
    if (n == 0 || n >= name.size())
        return {};
    name.resize(n);
    return name;
}

// The module file's last-write time and size (zero when the file cannot be found).
void FileFacts(const std::wstring& fileName, TMapFileKey& key) {
    key.lastWrite = FILETIME{0, 0};
    key.fileSize = 0;
    if (Win9x()) {
        WIN32_FIND_DATAA fd;
        Runtime::UniqueFind find(::FindFirstFileA(WideToAnsi(fileName).c_str(), &fd));
        if (find) {
            key.lastWrite = fd.ftLastWriteTime;
            // The 64-bit size joins the two halves; for example, high 1 and low 0x10 give
            // 0x100000010.
            key.fileSize = static_cast<uint64_t>(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow;
        }
        return;
    }
    WIN32_FIND_DATAW fd;
    Runtime::UniqueFind find(::FindFirstFileW(fileName.c_str(), &fd));
    if (find) {
        key.lastWrite = fd.ftLastWriteTime;
        key.fileSize = static_cast<uint64_t>(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow;
    }
}

}  // namespace

// Finds the module that contains addr through VirtualQuery's allocation base (the process image
// when addr is nullptr). It returns that module's cached map, or builds, caches and returns a new
// one. It never returns nullptr, because every failure answers the shared invalid map.
const TMapFile* FindMapFile(const void* addr) {
    try {
        HMODULE module;
        if (addr == nullptr) {
            module = ::GetModuleHandleW(nullptr);
        } else {
            // Uncommitted or unallocated memory has no module to look up.
            MEMORY_BASIC_INFORMATION mbi{};
            if (::VirtualQuery(addr, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
                mbi.AllocationBase == nullptr)
                return &InvalidMap();
            // For a mapped image the allocation base is the load address, which is also its
            // HMODULE.
            module = static_cast<HMODULE>(mbi.AllocationBase);
        }
        TMapFileKey key;
        key.fileName = ModuleFileName(module);
        if (key.fileName.empty())
            return &InvalidMap();
        FileFacts(key.fileName, key);
        key.imageBase = Addr(module);
        if (const TMapFile* cached = MapFileCache_Get(key))
            return cached;
        // Built outside the lock: reading the sources may take long. A module without any source is cached as
        // an invalid map too, so that its addresses do not probe the disk again.
        TMapFile* map = new TMapFile(true, std::string(), key.fileName, module, true, false);
        {
            TScopedLock lock(CacheLock(), CCacheLockTimeout);
            if (lock.Locked()) {
                // another thread may have built it meanwhile: keep the first
                if (const TMapFile* cached = MapFileCache_Get(key)) {
                    // The copy built here was never handed out, so it is deleted at once instead
                    // of being retired.
                    delete map;
                    return cached;
                }
                MapFileCache_Add(key, map);
                return map;
            }
        }
        delete map;  // never published
        return &InvalidMap();
    } catch (...) {
        return &InvalidMap();
    }
}

// ---- the name and line lookups --------------------------------------------------------------------------

__attribute__((noinline)) bool GetMapFileInfos(const void* address,
                                               std::wstring& moduleName,
                                               std::wstring& unitName,
                                               std::wstring& publicName,
                                               void*& publicAddr,
                                               int& line) {
    // A null address means the caller's own location. The return address minus one falls inside
    // the call instruction, so the line and routine reported are those of the call. noinline keeps
    // __builtin_return_address(0) pointing into that caller.
    if (address == nullptr)
        address = static_cast<const uint8_t*>(__builtin_return_address(0)) - 1;
    try {
        const TMapFile* map = FindMapFile(address);
        if (!map->IsValid())
            return false;
        moduleName = map->ModuleFileName();
        unitName = map->FindSegment(true, address).Unit_;
        const TMfPublic p = map->FindPublic(address);
        publicName = p.Name;
        publicAddr = p.Address;
        // FindLine's -1 (a segment with line numbers but no matching entry) is reported as 0.
        line = std::max(map->FindLine(address), 0);
        return true;
    } catch (...) {
        return false;
    }
}

// Names proc only when it is exactly a public's start, as "unit.name", or as the bare name when
// the segment has no unit. Placeholder names from minimal data contain '%' and get the module's
// file name appended in parentheses, as in "segment%3.public%12 (app.exe)".
std::wstring GetProcNameFromMapFile(const void* proc) {
    try {
        const TMapFile* map = FindMapFile(proc);
        if (!map->IsValid())
            return {};
        const TMfPublic p = map->FindPublic(proc);
        if (!p.IsValid || p.Address != proc)
            return {};
        const std::wstring unit = map->FindSegment(true, proc).Unit_;
        std::wstring result = unit.empty() ? p.Name : unit + L"." + p.Name;
        if (result.find(L'%') != std::wstring::npos)
            result += L" (" + ExtractFileNameW(map->ModuleFileName()) + L")";
        return result;
    } catch (...) {
        return {};
    }
}

void GetLineNumber(const void* proc, int& line, void*& minAddr, void*& maxAddr) {
    if (line != 0 && Addr(proc) >= Addr(minAddr) && Addr(proc) < Addr(maxAddr))
        return;
    void* next = Ptr(Addr(proc) + 1);
    int found = 0;
    try {
        found = FindMapFile(proc)->FindLine(proc, next);
    } catch (...) {
    }
    // Negative answers become 0, which also turns off the range check on the next call.
    line = std::max(found, 0);
    minAddr = const_cast<void*>(proc);
    maxAddr = next;
}

// ---- unit start and end ---------------------------------------------------------------------------------

namespace {

std::wstring ProcNameAdapter(const void* address) {
    return GetProcNameFromMapFile(address);
}

// The disassembler's line callback: the line, and the routine's extent when asked for and known.
int LineAdapter(const void* address, void** procBegin, int* procLen) {
    int line = 0;
    void* minAddr = nullptr;
    void* maxAddr = nullptr;
    GetLineNumber(address, line, minAddr, maxAddr);
    // The extent runs from the public that contains address to the next public's start, or to the
    // top of code after the last public. procLen is left unchanged when that length would not be
    // positive, and both outputs are left unchanged when no public is found.
    if (procBegin != nullptr || procLen != nullptr) {
        try {
            const TMapFile* map = FindMapFile(address);
            const TMfPublic p = map->FindPublic(address);
            if (p.IsValid) {
                const auto& publics = map->Publics();
                // upper_bound finds the first public that starts after this one, skipping any
                // others at the same address.
                const auto after = std::upper_bound(publics.begin(), publics.end(), Addr(p.Address),
                                                    [](uint32_t a, const TMfPublic& q) { return a < Addr(q.Address); });
                const uint32_t end = after != publics.end() ? Addr(after->Address) : map->TopOfCode();
                if (procBegin != nullptr)
                    *procBegin = p.Address;
                if (procLen != nullptr && end > Addr(p.Address))
                    *procLen = static_cast<int>(end - Addr(p.Address));
            }
        } catch (...) {
        }
    }
    return line;
}

}  // namespace

// Creates the lock before report threads can race for it, then installs the callbacks that the
// disassembler uses for names and lines.
void InitializeZunMapFile() {
    CacheLock();
    ProcNameCallback = &ProcNameAdapter;
    LineCallback = &LineAdapter;
}

void FinalizeZunMapFile() {
    // Each callback is cleared only if it is still ours, so one installed later stays in place.
    if (ProcNameCallback == &ProcNameAdapter)
        ProcNameCallback = nullptr;
    if (LineCallback == &LineAdapter)
        LineCallback = nullptr;
    // Cached maps are freed here, and retired maps below.
    if (cacheLock != nullptr) {
        TScopedLock lock(cacheLock, CCacheLockTimeout);
        if (cacheEntries != nullptr) {
            for (TCacheEntry& e : *cacheEntries)
                delete e.map;
            delete cacheEntries;
            cacheEntries = nullptr;
        }
    }
    // A DLL copy gives its lock back at each free; the program's lasts as long as the process.
    if (reinterpret_cast<HMODULE>(&__ImageBase) != ::GetModuleHandleW(nullptr))
        if (HANDLE m = ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&cacheLock), nullptr))
            ::CloseHandle(m);
    // Taking the whole list with one exchange gives any later Retire call a fresh empty list.
    auto* retired =
        static_cast<TRetiredMap*>(::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&retiredMaps), nullptr));
    while (retired != nullptr) {
        TRetiredMap* next = retired->next;
        delete retired->map;
        delete retired;
        retired = next;
    }
}
