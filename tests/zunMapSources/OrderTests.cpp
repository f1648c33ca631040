// The order in which the symbol map tries the sources beside a module: the first that succeeds wins.
#include <gtest/gtest.h>

#include "tests/zunMapFile/SymbolWriter.h"
#include "tests/zunMapSources/SourcesTestUtil.h"
#include "zunExcept/inspect/zunMapFile.h"

namespace {

// Which source filled the map, told by what only it carries.
std::string SourceOf(const TMapFile& map) {
    // The checks go from the most specific mark to the least: the generated .zun's unit name, then
    // an entry point, then a data public. Last comes the double's log, which tells a program
    // database from a .jdbg.
    if (!map.IsValid())
        return "none";
    for (const auto& s : map.Segments())
        if (s.Unit_ == L"zunfile")
            return "zun";
    if (map.EntryPoint())
        return "map";  // only the linker map names the entry point
    for (const auto& p : map.Publics())
        if (!p.Code)
            return "tds";  // the only other source with data publics
    return TDbgHelpBeside::Log().find("SymEnumSymbolsW") != std::string::npos ? "pdb" : "jdbg";
}

// The file's last-write time: `minutes` before a fixed moment (2024-01-01 00:00 UTC), whatever the clock says.
void SetAge(const std::wstring& file, int minutes) {
    // Write-attribute access is enough to change the time stamp.
    HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ULARGE_INTEGER v;
    // FILETIME counts 100-nanosecond units, so a minute is 600,000,000 of them, and an age of 10
    // moves the time back 6,000,000,000 units.
    v.QuadPart = 133485408000000000ULL - static_cast<uint64_t>(minutes) * 60 * 10000000;
    const FILETIME ft{v.LowPart, v.HighPart};
    SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
}

std::string ZunFile() {
    symtest::TData d;
    // One 0x100-byte segment under the unit name SourceOf looks for. It is written in the full
    // form, which stores the name.
    d.segs.push_back({0, 0x100, "zunfile"});
    d.pubs.push_back({"ZunOnly", 0});
    return symtest::Build(d);
}

}  // namespace

TEST(SourceOrder, FirstWorkingSourceBesideTheModuleWins) {
    struct TFile {
        const wchar_t* ext;
        const wchar_t* generated;  // "" = the .zun made here
        int age;                   // minutes
    };
    // A larger age means an older file: fb0aOld, at 60 minutes, is older than the map at 30, while
    // fb0a, at 10, is newer.
    const TFile fb0a{L".tds", L"SymFixture.tds", 10}, fb0aOld{L".tds", L"SymFixture.tds", 60},
        fb09{L".tds", L"SymFixture.fb09.tds", 10}, map{L".map", L"SymFixture.map", 30},
        jdbg{L".jdbg", L"SymFixture.jdbg", 30}, pdb{L".pdb", L"SymFixture.pdb", 30}, zun{L".zun", L"", 30};
    const struct {
        const char* what;
        std::vector<TFile> files;
        bool embedded, onlyZun, withDouble;
        const char* expected;
    } cases[] = {
        {"FB0A .tds first", {fb0a, map, jdbg, zun}, false, false, false, "tds"},
        {"a .tds older than the .map is passed over", {fb0aOld, map, jdbg}, false, false, false, "map"},
        {"FB09 waits for the last pass: the map first", {fb09, map, jdbg}, false, false, false, "map"},
        {"FB09 waits for the last pass: the .jdbg first", {fb09, jdbg}, false, false, false, "jdbg"},
        {"FB09 alone is read in the last pass", {fb09}, false, false, false, "tds"},
        {"program database before the map", {pdb, map, zun, jdbg}, false, false, true, "pdb"},
        {"program database without a library: the map", {pdb, map}, false, false, false, "map"},
        {"map before the .zun", {map, zun, jdbg}, false, false, false, "map"},
        {".zun before the .jdbg", {zun, jdbg}, false, false, false, "zun"},
        {"the embedded block before every file", {map, zun}, true, false, false, "tds"},
        {"only the .zun when asked", {fb0a, map, jdbg, zun}, true, true, true, "zun"},
        {"nothing else when only the .zun is asked for", {fb0a, map, jdbg, pdb}, true, true, true, "none"},
        {"no source", {}, false, false, false, "none"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The double goes beside the program only in cases that ask for it. Otherwise the
        // program-database source has no library, and it fails.
        TDbgHelpBeside beside(c.withDouble ? Double() : L"");
        // Each case gets its own folder, and each file there shares the module's stem, which is
        // what places it beside the module.
        const std::wstring dir = CaseDir(L"order" + std::to_wstring(++n));
        const std::wstring stem = dir + L"Order" + std::to_wstring(n);
        const std::wstring module = stem + L".dll";
        ASSERT_TRUE(CopyInto(c.embedded ? SymbolsDir() + L"SymFixture.emb.dll" : FixturePath(), module));
        for (const auto& f : c.files) {
            const std::wstring file = stem + f.ext;
            if (*f.generated)
                ASSERT_TRUE(CopyInto(SymbolsDir() + f.generated, file));
            else
                ASSERT_TRUE(WriteBytes(file, ZunFile()));
            SetAge(file, f.age);
        }
        HMODULE h = LoadLibraryW(module.c_str());
        ASSERT_NE(h, nullptr);
        TMapFile map(true, "", module, h, false, c.onlyZun);
        const std::string source = SourceOf(map);
        EXPECT_EQ(source, c.expected);
        // the map's own lookups agree with the toolchain at the call sites
        if (source != "none" && source != "zun")
            for (const auto& site : CallSites()) {
                const void* at = reinterpret_cast<const uint8_t*>(h) + site.rva;
                const TMfPublic p = map.FindPublic(at);
                EXPECT_EQ(Scopes(Narrow(p.Name)),
                          ExpectedRoutine(site.routine, source == "map" ? TNameClass::EndsAtBlank : TNameClass::Full))
                    << std::hex << site.rva;
                EXPECT_EQ(map.FindLine(at), site.line) << std::hex << site.rva;
                EXPECT_EQ(Narrow(map.FindSegment(true, at).Unit_), site.file) << std::hex << site.rva;
            }
        // Freed after each case, so the next case loads its own copy from its own folder.
        FreeLibrary(h);
    }
}
