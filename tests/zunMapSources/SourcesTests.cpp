// The readers of the compiler debug information, the linker map and the JDBG file against the fixture DLL's
// true symbols, and their edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/zunMapSources/SourcesTestUtil.h"
#include "zunExcept/inspect/zunMapSources.h"

namespace {

// Each line ends in "\n"; comparing the result with "" makes a failure print every disagreement.
std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// A map of the fixture whose side files live in their own folder.
struct TCaseMap {
    TMapFileItems map;
    std::wstring dir;
    // CaseDir empties the folder, and the map's file name points into it. A case therefore only
    // needs to place SymFixture plus an extension there, while the ranges come from the module
    // loaded beside the program.
    TCaseMap(const std::wstring& name, HMODULE module = FixtureModule()) : dir(CaseDir(name)) {
        InitRanges(map, module, dir + L"SymFixture.dll");
    }
    // File(L".map") gives dir + "SymFixture.map".
    std::wstring File(const wchar_t* ext) const { return dir + L"SymFixture" + ext; }
};

bool ReadMapFile(TMapFileItems& map, const std::wstring& fileName) {
    std::string text;
    // False when the file cannot be loaded or its text is not accepted.
    return LoadStrFromFile(fileName, text) && ReadLinkerMap(map, text);
}

struct TFormatCase {
    const char* name;
    const wchar_t* generated;  // file of the builder placed beside the module ("" = none)
    // The extension the generated file is copied under, so SymFixture.pe.tds is read as
    // SymFixture.tds.
    const wchar_t* besideAs;
    TNameClass names;
    // Fills the case's map from its folder and reports whether the source was accepted.
    std::function<bool(TCaseMap&)> read;
};

}  // namespace

TEST(SymbolSources, FixtureIsBuilt) {
    ASSERT_NE(FixtureModule(), nullptr);
    // At least 8 call sites are required, so the agreement checks below cannot pass on too little.
    EXPECT_GE(CallSiteCount(), 8u);
}

// Each format alone beside the DLL: routine, line and unit at every call site agree with nm and addr2line.
TEST(SymbolSources, AgreeWithTheToolchainAtCallSites) {
    // tds and tds-pe differ in the generated file and in the flag passed to ReadTd32; only the
    // linker map shortens routine names.
    const TFormatCase cases[] = {
        {"tds", L"SymFixture.tds", L".tds", TNameClass::Full, [](TCaseMap& c) { return ReadTd32(c.map, false); }},
        {"tds-pe", L"SymFixture.pe.tds", L".tds", TNameClass::Full, [](TCaseMap& c) { return ReadTd32(c.map, true); }},
        {"map", L"SymFixture.map", L".map", TNameClass::EndsAtBlank,
         [](TCaseMap& c) { return ReadMapFile(c.map, c.File(L".map")); }},
        {"jdbg", L"SymFixture.jdbg", L".jdbg", TNameClass::Full,
         [](TCaseMap& c) { return ReadJdbg(c.map, c.File(L".jdbg")); }},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.name);
        // The case folder is named after the format, its ASCII name widened unit by unit.
        TCaseMap c(std::wstring(f.name, f.name + std::strlen(f.name)));
        ASSERT_TRUE(CopyInto(SymbolsDir() + f.generated, c.File(f.besideAs)));
        ASSERT_TRUE(f.read(c));
        // An empty string means routine, line and unit agree at every call site.
        EXPECT_EQ(Join(Disagreements(c.map, FixtureModule(), f.names)), "");
    }
}

// The "FB0A" block that the module's own debug directory points at, read from the loaded copy.
TEST(SymbolSources, EmbeddedBlockAgrees) {
    const std::wstring dir = CaseDir(L"embedded");
    // A renamed copy of the module is loaded on its own. Its ranges come from that copy's load
    // address, and the case folder holds no .tds beside it.
    ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.emb.dll", dir + L"SymFixtureEmb.dll"));
    HMODULE module = LoadLibraryW((dir + L"SymFixtureEmb.dll").c_str());
    ASSERT_NE(module, nullptr);
    TMapFileItems map;
    InitRanges(map, module, dir + L"SymFixtureEmb.dll");
    EXPECT_TRUE(ReadTd32(map, true));
    EXPECT_EQ(Join(Disagreements(map, module, TNameClass::Full)), "");
    FreeLibrary(module);
}

// What only some formats carry: data publics, the entry point; records the compiler marks unused are not read.
TEST(SymbolSources, DataPublicsEntryPointAndSkippedRecords) {
    const auto base = reinterpret_cast<uintptr_t>(FixtureModule());
    // The exported FixtureAddress, called with 2, gives the address that the data public named
    // fixtureCounter must carry in both formats.
    auto counter = reinterpret_cast<uintptr_t>(GetProcAddress(FixtureModule(), "FixtureAddress"));
    ASSERT_NE(counter, 0u);
    const uintptr_t data = reinterpret_cast<uintptr_t>(reinterpret_cast<void* (*)(int)>(counter)(2));
    {
        TCaseMap c(L"tds-data");
        ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.tds", c.File(L".tds")));
        ASSERT_TRUE(ReadTd32(c.map, false));
        bool found = false;
        for (const auto& p : c.map.Publics()) {
            // found stays true once any data public matches both the address and the name.
            found |= !p.Code && reinterpret_cast<uintptr_t>(p.Address) == data && p.Name == L"fixtureCounter";
            // the procedure with a name index beyond the pool sits at offset 1 of the code
            EXPECT_NE(reinterpret_cast<uintptr_t>(p.Address), uintptr_t{c.map.FBaseOfCode} + 1) << Narrow(p.Name);
        }
        EXPECT_TRUE(found);
    }
    {
        TCaseMap c(L"map-entry");
        ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.map", c.File(L".map")));
        ASSERT_TRUE(ReadMapFile(c.map, c.File(L".map")));
        // The expected entry point is the load address plus AddressOfEntryPoint from the loaded
        // headers.
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.map.FEntryPoint), base + nt->OptionalHeader.AddressOfEntryPoint);
        bool found = false;
        for (const auto& p : c.map.Publics())
            found |= !p.Code && reinterpret_cast<uintptr_t>(p.Address) == data && p.Name == L"fixtureCounter";
        EXPECT_TRUE(found);
    }
}

namespace {

// Sets the file's last-write time to a fixed moment (2024-01-01 00:00 UTC) plus `seconds`, whatever the clock says.
bool SetWriteTime(const std::wstring& file, int64_t seconds) {
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime; other handles may still read the file
    // meanwhile.
    HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ULARGE_INTEGER v;
    // FILETIME counts 100 ns units, so seconds are scaled by 10,000,000. For -3600 the cast gives
    // 2^64 − 36,000,000,000, and the unsigned sum wraps back to an hour before the fixed moment.
    v.QuadPart = 133485408000000000ULL + static_cast<uint64_t>(seconds * 10000000LL);
    const FILETIME ft{v.LowPart, v.HighPart};
    const bool set = SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
    return set;
}

std::string JdbgWithChecksum(std::string file, bool flagged, bool corrupt) {
    // The byte at offset 33 is set from flagged, and corrupt flips one bit of the last byte. Per
    // the table below, a file with the flipped bit is refused only while that byte is 1.
    file[33] = flagged ? 1 : 0;
    if (corrupt)
        file[file.size() - 1] ^= 0x40;
    return file;
}

std::string Le16(uint16_t v) {
    // Little-endian: Le32(0x12345678) gives the bytes 78 56 34 12.
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

std::string Le32(uint32_t v) {
    return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16));
}

// A TD32 block of the given subsections, the directory behind them.
std::string Td32Block(const std::vector<std::pair<uint16_t, std::string>>& subsections) {
    std::string body, entries;
    for (const auto& [type, data] : subsections) {
        // Each entry takes 12 bytes: type, a zero field, the offset from the block start and the
        // size. The body begins at 8, behind "FB0A" and the directory offset.
        entries += Le16(type) + Le16(0) + Le32(static_cast<uint32_t>(8 + body.size())) +
                   Le32(static_cast<uint32_t>(data.size()));
        // Data is padded to 4 bytes: a 10-byte subsection takes 12, so a block with only that
        // subsection puts its directory at 8 + 12 = 20.
        body += data + std::string((4 - data.size() % 4) % 4, '\0');
    }
    // The directory header is 16 bytes (16, 12, the count, then two zero fields) and each entry 12
    // bytes: the two sizes the header states.
    return "FB0A" + Le32(static_cast<uint32_t>(8 + body.size())) + body + Le16(16) + Le16(12) +
           Le32(static_cast<uint32_t>(subsections.size())) + Le32(0) + Le32(0) + entries;
}

// Packed 6-bit text of the debug data file: four codes in three bytes, low bits first, code 0 at the end.
std::string Packed(const std::string& text) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
    std::vector<uint32_t> codes;
    // Codes are alphabet positions plus one, which leaves 0 for the end. A character outside the
    // alphabet also gives 0, since npos cast to 32 bits plus one wraps.
    for (char ch : text)
        codes.push_back(static_cast<uint32_t>(alphabet.find(ch)) + 1);
    codes.push_back(0);
    while (codes.size() % 4)
        codes.push_back(0);
    std::string out;
    // Four 6-bit codes fill 24 bits, of which three bytes are kept: "AB" gives codes 11, 12, 0, 0,
    // so v = 11 + 12*64 = 0x30B and the bytes are 0B 03 00.
    for (size_t i = 0; i < codes.size(); i += 4) {
        const uint32_t v = codes[i] | codes[i + 1] << 6 | codes[i + 2] << 12 | codes[i + 3] << 18;
        out += Le32(v).substr(0, 3);
    }
    return out;
}

// A small map text: a segment table, publics, and line numbers.
std::string HandMap(const char* table, const char* publics, const char* lines) {
    // Blank lines separate the three sections, each under its own header line; the line-number
    // header names unit Hand and segment .text.
    std::string s = "\r\n Start         Length     Name                   Class\r\n";
    s += table;
    s += "\r\n\r\n  Address         Publics by Value\r\n\r\n";
    s += publics;
    s += "\r\n\r\nLine numbers for Hand(hand.cpp) segment .text\r\n\r\n";
    s += lines;
    return s + "\r\n\r\n";
}

}  // namespace

TEST(SymbolSources, EdgeCases) {
    struct TEdge {
        const char* name;
        std::function<void()> check;
    };
    // Each edge runs as a lambda under its own trace. A failing ASSERT inside returns from that
    // lambda only, so the remaining edges still run.
    const TEdge edges[] = {
        {"a .tds older than the .map beside it is ignored",
         [] {
             TCaseMap c(L"tds-old");
             ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.tds", c.File(L".tds")));
             ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.map", c.File(L".map")));
             // The .map is set at the fixed moment and the .tds an hour before it, which makes the
             // .tds old and unread; moved to an hour after, it reads.
             ASSERT_TRUE(SetWriteTime(c.File(L".map"), 0));
             ASSERT_TRUE(SetWriteTime(c.File(L".tds"), -3600));
             EXPECT_TRUE(IsTdsOld(c.File(L".tds")));
             EXPECT_FALSE(ReadTd32(c.map, false));
             ASSERT_TRUE(SetWriteTime(c.File(L".tds"), 3600));
             EXPECT_FALSE(IsTdsOld(c.File(L".tds")));
             EXPECT_FALSE(IsTdsOld(c.File(L".map")));
             EXPECT_TRUE(ReadTd32(c.map, false));
         }},
        {"FB09 is skipped in the first pass and read in the last",
         [] {
             TCaseMap c(L"fb09");
             ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.fb09.tds", c.File(L".tds")));
             // With true, the FB09 copy is refused and leaves no segment behind; with false, the
             // same file reads and agrees at every call site.
             EXPECT_FALSE(ReadTd32(c.map, true));
             EXPECT_TRUE(c.map.Segments().empty());
             EXPECT_TRUE(ReadTd32(c.map, false));
             EXPECT_EQ(Join(Disagreements(c.map, FixtureModule(), TNameClass::Full)), "");
         }},
        {"a module whose debug directory holds another kind of entry: the .tds beside it",
         [] {
             const std::wstring dir = CaseDir(L"rsds");
             // The .tds is renamed after the copied module, so it sits beside Rsds.dll under the
             // module's stem.
             ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.rsds.dll", dir + L"Rsds.dll"));
             ASSERT_TRUE(CopyInto(SymbolsDir() + L"SymFixture.tds", dir + L"Rsds.tds"));
             HMODULE module = LoadLibraryW((dir + L"Rsds.dll").c_str());
             ASSERT_NE(module, nullptr);
             TMapFileItems map;
             InitRanges(map, module, dir + L"Rsds.dll");
             EXPECT_TRUE(ReadTd32(map, true));
             EXPECT_EQ(Join(Disagreements(map, module, TNameClass::Full)), "");
             FreeLibrary(module);
         }},
        {"a .tds that is a PE image without a debug directory in its last section is refused",
         [] {
             TCaseMap c(L"tds-pe-plain");
             // The fixture DLL itself, copied under the .tds name.
             ASSERT_TRUE(CopyInto(FixturePath(), c.File(L".tds")));
             EXPECT_FALSE(ReadTd32(c.map, false));
         }},
        {"JDBG: 34 bytes, a size not a multiple of 4, a bad checksum while flagged are refused",
         [] {
             const std::string good = ReadBytes(SymbolsDir() + L"SymFixture.jdbg");
             // The table cuts the file to 34 and 36 bytes and writes offset 33, so the built file
             // must be longer than that.
             ASSERT_GT(good.size(), 40u);
             const struct {
                 const char* what;
                 std::string bytes;
                 bool accepted;
             } files[] = {
                 {"as built", good, true},
                 {"34 bytes", good.substr(0, 34), false},
                 {"36 bytes", good.substr(0, 36), false},
                 {"size + 2", good + std::string(2, '\0'), false},
                 {"bad checksum, flagged", JdbgWithChecksum(good, true, true), false},
                 {"bad checksum, not flagged", JdbgWithChecksum(good, false, true), true},
                 {"version 2", std::string(good).replace(4, 1, 1, '\2'), false},
             };
             // One case folder serves all rows, each overwriting the file. Every row reads into a
             // fresh map, so an accepted row leaves nothing for the next.
             TCaseMap c(L"jdbg-edges");
             for (const auto& f : files) {
                 SCOPED_TRACE(f.what);
                 ASSERT_TRUE(WriteBytes(c.File(L".jdbg"), f.bytes));
                 TMapFileItems map;
                 InitRanges(map, FixtureModule(), c.File(L".dll"));
                 EXPECT_EQ(ReadJdbg(map, c.File(L".jdbg")), f.accepted);
             }
         }},
        {"map: a wrong segment number drops its table line",
         [] {
             TMapFileItems map;
             InitRanges(map, FixtureModule(), L"");
             // The 0005 line is the one dropped. Publics are expected at base plus offset by
             // segment number: Alpha at 0001:10 at FBaseOfCode + 0x10, regardless of the table's
             // 0x1000 start, and Delta at 0002:4 at FBaseOfData + 4.
             const std::string text = HandMap(
                 " 0001:00001000 00000100H .text                 CODE\r\n"
                 " 0005:00002000 00000100H .bogus                CODE\r\n"
                 " 0002:00003000 00000100H .data                 DATA\r\n",
                 " 0001:00000010       Alpha\r\n 0002:00000004       Delta\r\n", "    10 0001:00000010");
             ASSERT_TRUE(ReadLinkerMap(map, text));
             ASSERT_EQ(map.Publics().size(), 2u);
             EXPECT_TRUE(map.Publics()[0].Code);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(map.Publics()[0].Address), map.FBaseOfCode + 0x10u);
             EXPECT_FALSE(map.Publics()[1].Code);  // read as the second, it would be code
             EXPECT_EQ(reinterpret_cast<uintptr_t>(map.Publics()[1].Address), map.FBaseOfData + 4u);
         }},
        {"map: after a section's first line an address not above the previous is ignored",
         [] {
             TMapFileItems map;
             InitRanges(map, FixtureModule(), L"");
             const std::string text = HandMap(" 0001:00001000 00000100H .text                 CODE\r\n",
                                              " 0001:00000010       Alpha(int, char)\r\n",
                                              "    10 0001:00000020    11 0001:00000010\r\n"
                                              "    12 0001:00000008    13 0001:00000030");
             ASSERT_TRUE(ReadLinkerMap(map, text));
             std::vector<int> lines;
             for (const auto& l : map.Lines())
                 lines.push_back(l.Line);
             EXPECT_EQ(lines, (std::vector<int>{10, 11, 13}));
             ASSERT_EQ(map.Publics().size(), 1u);
             EXPECT_EQ(map.Publics()[0].Name, L"Alpha");
         }},
        {"map: text without a segment table is refused",
         [] {
             TMapFileItems map;
             InitRanges(map, FixtureModule(), L"");
             // Publics alone, with no segment table, are refused, and so is empty text.
             EXPECT_FALSE(ReadLinkerMap(map, "  Address         Publics by Value\r\n\r\n 0001:00000010       A\r\n"));
             EXPECT_FALSE(ReadLinkerMap(map, ""));
         }},
        {"TD32: a block naming nothing is refused; a directory chain looping onto itself ends",
         [] {
             // "FB0A", the directory at 8: one entry (a name pool of one name at 36), next directory = itself
             std::string b = std::string("FB0A") + Le32(8) + Le16(16) + Le16(12) + Le32(1) + Le32(8) + Le32(0) +
                             Le16(0x130) + Le16(0) + Le32(36) + Le32(10) + Le32(1) + "\4Name" + std::string(1, '\0');
             TCaseMap c(L"td32-hand");
             ASSERT_TRUE(WriteBytes(c.File(L".tds"), b));
             EXPECT_FALSE(ReadTd32(c.map, false));  // a pool only: nothing named
             // a module record (0x120) added: now it names a segment, read once despite the loop
             std::string module = Le16(0) + Le16(0) + Le16(1) + Le16(0) + Le32(1) + std::string(16, '\0') + Le16(1) +
                                  Le16(1) + Le32(0x10) + Le32(0x20);
             // Two entries make the directory 16 + 2*12 = 40 bytes from offset 8. The pool
             // therefore starts at 48 and, taking 10 bytes, puts the 40-byte module record at 58;
             // the next-directory field still points back at 8.
             b = std::string("FB0A") + Le32(8) + Le16(16) + Le16(12) + Le32(2) + Le32(8) + Le32(0) + Le16(0x130) +
                 Le16(0) + Le32(48) + Le32(10) + Le16(0x120) + Le16(1) + Le32(58) + Le32(40) + Le32(1) + "\4Name" +
                 std::string(1, '\0') + module;
             ASSERT_TRUE(WriteBytes(c.File(L".tds"), b));
             ASSERT_TRUE(ReadTd32(c.map, false));
             ASSERT_EQ(c.map.Segments().size(), 1u);
             EXPECT_EQ(c.map.Segments()[0].Unit_, L"Name");
             // The module record's 0x10 offset lands at FBaseOfCode + 0x10, and the segment takes
             // the pool's only name.
             EXPECT_EQ(reinterpret_cast<uintptr_t>(c.map.Segments()[0].StartAddress), c.map.FBaseOfCode + 0x10u);
         }},
        {"TD32: the second code section's distance; blocks of segment 0 or beyond the data segment skipped",
         [] {
             // one source file "a.cpp", three blocks of one line each: segment 2 (code), 0 and 4 (data is 3)
             std::string file = Le16(3) + Le32(1) + Le32(26) + Le32(36) + Le32(46);
             for (uint16_t segment : {2, 0, 4})
                 file +=
                     Le16(segment) + Le16(1) + Le32(0x10u * (segment + 1)) + Le16(static_cast<uint16_t>(segment + 7));
             // This 8-byte header plus the file's 2 + 4 + 3*4 = 18 bytes put the three 10-byte
             // line blocks at 26, 36 and 46: the offsets the file lists.
             const std::string source = Le16(1) + Le16(0) + Le32(8) + file;
             const std::string block =
                 Td32Block({{0x130, Le32(1) + "\5a.cpp" + std::string(1, '\0')}, {0x127, source}});
             TMapFileItems map;
             InitRanges(map, FixtureModule(), L"");
             map.FSecondCodeDistance = 0x5000;
             ASSERT_TRUE(
                 ParseTd32(map, TByteArea(reinterpret_cast<const uint8_t*>(block.data()), block.size()), false, 3));
             ASSERT_EQ(map.Lines().size(), 1u);
             EXPECT_EQ(map.Lines()[0].Line, 9);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(map.Lines()[0].Address), map.FBaseOfCode + 0x5030u);
             ASSERT_EQ(map.Segments().size(), 1u);
             EXPECT_EQ(map.Segments()[0].Unit_, L"a.cpp");
         }},
        {"JDBG: the three name forms",
         [] {
             std::string words = Packed("Alpha_09");                              // offset 1
             words += std::string("\2") + Packed("Beta");                         // "@Beta"
             words += std::string("\1") + "\xEB\xAA\xC6" + std::string(1, '\0');  // "A", 0xAA kept, "l"
             words += Packed(std::string(300, 'z'));                              // cut at 254
             const std::string area = words;
             const TByteArea file(reinterpret_cast<const uint8_t*>(area.data()), area.size());
             EXPECT_EQ(JdbgName(file, 0, 1), "Alpha_09");
             // Offsets count from 1. Packed("Alpha_09") is 8 codes plus the end, padded to 12
             // codes and so 9 bytes, which places the "\2" at offset 10.
             const uint32_t beta = static_cast<uint32_t>(Packed("Alpha_09").size()) + 1;
             EXPECT_EQ(JdbgName(file, 0, beta), "@Beta");
             // 10, plus 1 for the prefix byte, plus the 6 bytes of Packed("Beta") gives 17; that
             // entry's five bytes put the long name at 22.
             const uint32_t crypt = beta + 1 + static_cast<uint32_t>(Packed("Beta").size());
             EXPECT_EQ(JdbgName(file, 0, crypt), "A\xAAl");
             EXPECT_EQ(JdbgName(file, 0, crypt + 5), std::string(254, 'z'));
             // Offset 0 and an offset past the end both give an empty name.
             EXPECT_EQ(JdbgName(file, 0, 0), "");
             EXPECT_EQ(JdbgName(file, 0, static_cast<uint32_t>(area.size()) + 1), "");
         }},
        {"map: a public loses the unit of the segment holding it; a unit's \".pas\" is dropped",
         [] {
             TMapFileItems map;
             InitRanges(map, FixtureModule(), L"");
             // Two detailed parts of .text, 0x00 to 0x7F in Main and 0x80 to 0xFF in Other, each
             // holding one public written Main.Routine.
             std::string text =
                 "\r\n Start         Length     Name                   Class\r\n"
                 " 0001:00001000 00000100H .text                 CODE\r\n\r\nDetailed map of segments\r\n\r\n"
                 " 0001:00000000 00000080 C=CODE     S=.text         G=(none)        M=src\\Main.pas\r\n"
                 " 0001:00000080 00000080 C=CODE     S=.text         G=(none)        M=src\\Other.pas\r\n"
                 "\r\n  Address         Publics by Value\r\n\r\n"
                 " 0001:00000010       Main.Routine\r\n 0001:00000090       Main.Routine\r\n";
             ASSERT_TRUE(ReadLinkerMap(map, text));
             ASSERT_EQ(map.Publics().size(), 2u);
             EXPECT_EQ(map.Publics()[0].Name, L"Routine");
             // The public at 0x10 lies in Main's part, so its name drops "Main." and its segment's
             // unit is Main, without path or ".pas".
             EXPECT_EQ(map.FindSegment(true, map.Publics()[0].Address).Unit_, L"Main");
             EXPECT_NE(map.Publics()[1].Name, L"Routine");  // another unit's routine keeps its unit
         }},
        {"TD32: a directory naming each subsection three times reads as one naming it once",
         [] {
             const std::string intact = ReadBytes(SymbolsDir() + L"SymFixture.tds");
             ASSERT_GT(intact.size(), 8u);
             uint32_t dir = 0, count = 0, next = 0;
             uint16_t headerSize = 0, entrySize = 0;
             // The directory offset sits at bytes 4 to 7; the directory begins with its own size,
             // entry size, entry count and next-directory offset.
             std::memcpy(&dir, intact.data() + 4, 4);
             ASSERT_LE(dir + 16ull, intact.size());
             std::memcpy(&headerSize, intact.data() + dir, 2);
             std::memcpy(&entrySize, intact.data() + dir + 2, 2);
             std::memcpy(&count, intact.data() + dir + 4, 4);
             std::memcpy(&next, intact.data() + dir + 8, 4);
             ASSERT_EQ(next, 0u) << "one directory";
             ASSERT_LE(dir + headerSize + uint64_t{count} * entrySize, intact.size());
             // A second directory behind the block, every entry of the first thrice, in its place.
             std::string repeated = intact + std::string((4 - intact.size() % 4) % 4, '\0');
             const uint32_t second = static_cast<uint32_t>(repeated.size());
             // The new directory uses the same 16-byte header, with three times the entries and no
             // next directory.
             repeated += Le16(16) + Le16(12) + Le32(3 * count) + Le32(0) + Le32(0);
             // Only the first 12 bytes of each entry are copied: the entry size Td32Block also
             // uses.
             for (uint32_t i = 0; i < count; ++i)
                 for (int k = 0; k < 3; ++k)
                     repeated += intact.substr(dir + headerSize + size_t{i} * entrySize, 12);
             // Repointing the block's directory offset leaves the first directory in the file but
             // unreferenced.
             repeated.replace(4, 4, Le32(second));
             TCaseMap once(L"td32-once"), thrice(L"td32-thrice");
             ASSERT_TRUE(WriteBytes(once.File(L".tds"), intact));
             ASSERT_TRUE(WriteBytes(thrice.File(L".tds"), repeated));
             ASSERT_TRUE(ReadTd32(once.map, false));
             ASSERT_TRUE(ReadTd32(thrice.map, false));
             ASSERT_FALSE(once.map.Publics().empty());
             auto segments = [](const TMapFileItems& m) {
                 std::vector<std::tuple<const void*, uint32_t, std::wstring>> v;
                 for (const auto& g : m.Segments())
                     v.emplace_back(g.StartAddress, g.Length, g.Unit_);
                 return v;
             };
             auto publics = [](const TMapFileItems& m) {
                 std::vector<std::pair<const void*, std::wstring>> v;
                 for (const auto& p : m.Publics())
                     v.emplace_back(p.Address, p.Name);
                 return v;
             };
             auto lines = [](const TMapFileItems& m) {
                 std::vector<std::pair<const void*, int32_t>> v;
                 for (const auto& l : m.Lines())
                     v.emplace_back(l.Address, l.Line);
                 return v;
             };
             // The vectors compare element by element, so duplicates from the thrice-listed
             // entries would show as extra items.
             EXPECT_EQ(segments(thrice.map), segments(once.map));
             EXPECT_EQ(publics(thrice.map), publics(once.map));
             EXPECT_EQ(lines(thrice.map), lines(once.map));
         }},
        {"missing files are refused",
         [] {
             TCaseMap c(L"missing");
             // The case folder was emptied, so no side file exists for any reader.
             EXPECT_FALSE(ReadTd32(c.map, false));
             EXPECT_FALSE(ReadJdbg(c.map, c.File(L".jdbg")));
             std::string text;
             EXPECT_FALSE(LoadStrFromFile(c.File(L".map"), text));
         }},
    };
    for (const auto& e : edges) {
        SCOPED_TRACE(e.name);
        e.check();
    }
}
