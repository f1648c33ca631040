// The library's own symbol data read by ImportStr, and the lookups over the map it fills: full and minimal data,
// the identity check against "MinDebugInfo", header and count refusals.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/zunMapFile/SymbolWriter.h"
#include "zunExcept/inspect/zunMapFile.h"

namespace {

using namespace symtest;

void* P(uint32_t a) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}
uint32_t A(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

const wchar_t kModule[] = L"C:\\nowhere\\Sample.dll";

// Two units with routines and lines; the data unit "Gap" has no publics.
TData SampleData() {
    TData d;
    d.segs = {{0x1000, 0x100, "Main.pas"}, {0x1100, 0x80, "util.cpp"}, {0x1200, 0x10, "Gap"}};
    d.pubs = {{"Start", 0x1000},
              {"Run", 0x1040},
              {"Main", 0x1080},
              {"Helper", 0x1100},
              {"Far", 0x1100 + 0x1000}};  // a jump above 127 takes the long form
    d.lines = {{10, 0x1000}, {11, 0x1008}, {15, 0x1040}, {14, 0x1050}, {300, 0x1100}, {301, 0x1104}};
    d.hasEntry = true;
    d.entry = 0x1040;
    return d;
}

// A map that lets tests see what a refusal left behind.
struct TView : TMapFile {
    using TMapFile::FMinDebugInfo;
    using TMapFile::TMapFile;
};

TEST(MapFileImport, PasswordIsTheKeyAndTheDecimalLength) {
    EXPECT_EQ(CalcCryptPassword(0), "zunSymbolMap/0");
    EXPECT_EQ(CalcCryptPassword(1234), "zunSymbolMap/1234");
    EXPECT_EQ(CalcCryptPassword(0xFFFFFFFFu), "zunSymbolMap/4294967295");
}

TEST(MapFileImport, FullDataRoundTrip) {
    TMapFile m(true, Build(SampleData()), kModule, nullptr, true, false);
    ASSERT_TRUE(m.IsValid());
    EXPECT_TRUE(m.MinDebugInfo().empty());
    EXPECT_EQ(A(m.EntryPoint()), 0x1040u);
    ASSERT_EQ(m.Segments().size(), 3u);
    EXPECT_EQ(m.Segments()[0].Unit_, L"Main");  // ".pas" dropped
    EXPECT_TRUE(m.Segments()[0].Code);
    ASSERT_EQ(m.Publics().size(), 5u);
    EXPECT_EQ(A(m.Publics()[4].Address), 0x2100u);
    ASSERT_EQ(m.Lines().size(), 6u);
    EXPECT_EQ(m.Lines()[3].Line, 14);  // line numbers may fall

    struct Case {
        uint32_t address;
        const wchar_t* unit;  // nullptr: none
        const wchar_t* name;  // nullptr: none
        int line;
        uint32_t next;
    };
    const Case cases[] = {
        {0x0FFF, nullptr, nullptr, 0, 0x1000},    // before everything
        {0x1000, L"Main", L"Start", 10, 0x1008},  // a routine's start
        {0x103F, L"Main", L"Start", 11, 0x1040},  // one byte before the next routine
        {0x1040, L"Main", L"Run", 15, 0x1050},
        {0x107F, L"Main", L"Run", 14, 0x1100},
        {0x1100, L"util.cpp", L"Helper", 300, 0x1104},
        {0x1180, nullptr, L"Helper", 0, 0x1181},  // between segments: no unit, no line
        {0x1205, L"Gap", L"Helper", 0, 0x1206},   // the last line lies in another segment
        {0x5000, nullptr, L"Far", 0, 0x5001},     // past the last public, FTopOfCode 0
    };
    for (const Case& c : cases) {
        const TMfSegment s = m.FindSegment(true, P(c.address));
        EXPECT_EQ(s.IsValid, c.unit != nullptr) << std::hex << c.address;
        if (c.unit) {
            EXPECT_EQ(s.Unit_, c.unit) << std::hex << c.address;
        }
        const TMfPublic p = m.FindPublic(P(c.address));
        EXPECT_EQ(p.IsValid, c.name != nullptr) << std::hex << c.address;
        if (c.name) {
            EXPECT_EQ(p.Name, c.name) << std::hex << c.address;
        }
        void* next = nullptr;
        EXPECT_EQ(m.FindLine(P(c.address), next), c.line) << std::hex << c.address;
        EXPECT_EQ(A(next), c.next) << std::hex << c.address;
        EXPECT_EQ(m.FindLine(P(c.address)), c.line);
    }
    EXPECT_FALSE(m.FindSegment(false, P(0x1000)).IsValid);  // no data segments
}

TEST(MapFileImport, TopOfCodeEndsTheLastPublic) {
    TMapFile m(true, Build(SampleData()), kModule, nullptr, true, false);
    m.FTopOfCode = 0x2200;
    EXPECT_EQ(m.FindPublic(P(0x21FF)).Name, L"Far");
    EXPECT_FALSE(m.FindPublic(P(0x2200)).IsValid);
    EXPECT_EQ(m.FindPublic(P(0x2100)).Name, L"Far");
}

TEST(MapFileImport, ReverseLookup) {
    TMapFile m(true, Build(SampleData()), kModule, nullptr, true, false);
    struct Case {
        const wchar_t* unit;
        const wchar_t* name;
        bool caseSensitive;
        uint32_t expect;  // 0: nil
    };
    const Case cases[] = {
        {L"Main", L"Run", true, 0x1040},    {L"main", L"Run", true, 0x1040},   // the unit is case-insensitive
        {L"Main", L"run", true, 0},         {L"Main", L"run", false, 0x1040},  // the name as asked
        {L"util", L"Helper", true, 0x1100},                                    // retried with ".cpp"
        {L"util.h", L"Helper", true, 0},                                       // a unit with a dot is not retried
        {L"Main", L"Helper", true, 0},                                         // a public of another unit
        {L"Main.pas", L"Run", true, 0},  // stored as "Main"; a dotted name is not retried
        {L"Gap", L"Helper", true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(A(m.FindPublic(true, c.unit, c.name, c.caseSensitive)), c.expect) << c.unit << " " << c.name;
    EXPECT_EQ(m.FindPublic(false, L"Main", L"Run", true), nullptr);  // no data segments
}

TEST(MapFileImport, VersionTwoHeaderAndTrailingBytes) {
    THeader h;
    h.version = 2;
    TMapFile m(true, Build(SampleData(), h), kModule, nullptr, true, false);
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.FindPublic(P(0x1041)).Name, L"Run");
    TMapFile t(true, Build(SampleData()) + "trailing bytes", kModule, nullptr, true, false);
    EXPECT_TRUE(t.IsValid());
}

TEST(MapFileImport, HeaderRefusals) {
    const std::string good = Build(SampleData());
    struct Case {
        const char* what;
        std::string data;
    };
    THeader marker, version, version4, layout;
    marker.marker = "zunSymbolMaP";
    version.version = 1;
    version4.version = 4;
    layout.layout = 1;
    std::string longer = good;
    longer[12] = static_cast<char>(longer[12] + 1);  // payload length one beyond the data
    std::string tiny = good;
    tiny.replace(12, 4, std::string("\x0c\0\0\0", 4));
    std::string wrongKey = good;  // a payload deciphered under another length's password
    wrongKey.replace(12, 4, std::string("\x08\0\0\0", 4));
    const Case cases[] = {
        {"marker", Build(SampleData(), marker)},
        {"version 1", Build(SampleData(), version)},
        {"version 4", Build(SampleData(), version4)},
        {"layout byte", Build(SampleData(), layout)},
        {"length past the end", longer},
        {"length 12", tiny},
        {"length 8", wrongKey},
        {"header only", good.substr(0, 33)},
        {"cut in the header", good.substr(0, 20)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        TView m(true, c.data, kModule, nullptr, true, false);
        EXPECT_FALSE(m.IsValid()) << c.what;
        EXPECT_TRUE(m.Segments().empty() && m.Publics().empty() && m.Lines().empty()) << c.what;
        TView direct(false, "", kModule, nullptr, true, false);
        EXPECT_FALSE(direct.ImportStr(c.data)) << c.what;
    }
}

TEST(MapFileImport, TruncatedAndOversizedStreamsRefused) {
    const std::string plain = Plain(SampleData());
    // every cut of the plain stream but the one that drops exactly the optional entry point
    for (size_t cut = 0; cut < plain.size(); ++cut) {
        if (cut == plain.size() - 4)
            continue;
        TView m(false, "", kModule, nullptr, true, false);
        EXPECT_FALSE(m.ImportStr(Container(CompressedString(plain.substr(0, cut))))) << cut;
        EXPECT_TRUE(m.Segments().empty() && m.Publics().empty() && m.Lines().empty()) << cut;
    }
    TView noEntry(false, "", kModule, nullptr, true, false);
    EXPECT_TRUE(noEntry.ImportStr(Container(CompressedString(plain.substr(0, plain.size() - 4)))));
    EXPECT_EQ(noEntry.EntryPoint(), nullptr);
    // one byte too many (neither nothing nor an entry point behind the lines)
    TView extra(false, "", kModule, nullptr, true, false);
    EXPECT_FALSE(extra.ImportStr(Container(CompressedString(plain + "x"))));

    // counts beyond what the remaining bytes can hold, each at the largest values
    const TData d = SampleData();
    const size_t segCountAt = 0;
    size_t pubCountAt = 4;
    for (const TSeg& g : d.segs)
        pubCountAt += 8 + 1 + g.unit.size();
    for (size_t at : {segCountAt, pubCountAt}) {
        for (uint32_t count : {0xFFFFFFFFu, 0x10000000u, 0x00100000u}) {
            std::string bad = plain;
            bad.replace(at, 4, std::string(reinterpret_cast<const char*>(&count), 4));
            TView m(false, "", kModule, nullptr, true, false);
            EXPECT_FALSE(m.ImportStr(Container(CompressedString(bad)))) << at << " " << count;
        }
    }
    // the line count: found by its value 6 followed by the first line 10
    const std::string lineHead = std::string("\x06\0\0\0\x0a\0\0\0", 8);
    const size_t lc = plain.find(lineHead);
    ASSERT_NE(lc, std::string::npos);
    for (uint32_t count : {0xFFFFFFFFu, 7u}) {
        std::string bad = plain;
        bad.replace(lc, 4, std::string(reinterpret_cast<const char*>(&count), 4));
        TView m(false, "", kModule, nullptr, true, false);
        EXPECT_FALSE(m.ImportStr(Container(CompressedString(bad)))) << count;
    }

    // a compressed stream announcing a huge plain length is refused before anything is allocated
    std::string huge = CompressedString(plain);
    const uint32_t big = 0x7FFFFFFF;
    huge.replace(0, 4, std::string(reinterpret_cast<const char*>(&big), 4));
    TView h(false, "", kModule, nullptr, true, false);
    EXPECT_FALSE(h.ImportStr(Container(huge)));
}

// ---- minimal data and the ".zun" beside the module ----

std::wstring g_minDebugInfo;
std::wstring FakeReader(HMODULE) {
    return g_minDebugInfo;
}

class MapFileMinimal : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        dir_ = std::wstring(tmp) + L"zunMapMin" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(dir_.c_str(), nullptr);
        module_ = dir_ + L"Minimal.dll";
        MinDebugInfoReader = &FakeReader;
    }
    void TearDown() override {
        MinDebugInfoReader = nullptr;
        DeleteFileW((dir_ + L"Minimal.zun").c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    void WriteZun(const std::string& data) {
        HANDLE f = CreateFileW((dir_ + L"Minimal.zun").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(f);
    }
    static TData MinimalData() {
        TData d = SampleData();
        d.minimal = true;
        d.segs[0].lineNumbers = true;
        d.lines.clear();
        return d;
    }
    std::wstring dir_, module_;
};

TEST_F(MapFileMinimal, PlaceholdersWithoutFullData) {
    THeader full;
    full.word1 = 0xAAAA0001;
    const std::string fullData = Build(SampleData(), full);
    g_minDebugInfo = IdentityOf(fullData);
    // the program's own module as hInstance: the settings reader is asked, code base from its headers
    const HMODULE self = GetModuleHandleW(nullptr);
    TMapFile m(true, Build(MinimalData()), module_, self, true, false);
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.MinDebugInfo(), g_minDebugInfo);
    const uint32_t base = m.BaseOfCode();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(m.FindSegment(true, P(base + 0x1010)).Unit_, L"segment%0");
    EXPECT_EQ(m.FindSegment(true, P(base + 0x1110)).Unit_, L"segment%1");
    EXPECT_EQ(m.FindPublic(P(base + 0x1041)).Name, L"public%1");
    EXPECT_EQ(m.FindLine(P(base + 0x1010)), -1);  // flagged with line numbers, none loaded
    EXPECT_EQ(m.FindLine(P(base + 0x1110)), 0);
}

TEST_F(MapFileMinimal, MatchingZunPreferredOtherBuildRefused) {
    THeader full;
    full.word1 = 0xAAAA0002;
    const std::string fullData = Build(SampleData(), full);
    THeader other;
    other.word1 = 0xBBBB0002;  // another build
    const HMODULE self = GetModuleHandleW(nullptr);
    g_minDebugInfo = IdentityOf(fullData);

    WriteZun(Build(SampleData(), other));
    TMapFile refused(true, Build(MinimalData()), module_, self, true, false);
    ASSERT_TRUE(refused.IsValid());
    EXPECT_EQ(refused.FindPublic(P(refused.BaseOfCode() + 0x1041)).Name, L"public%1");
    EXPECT_EQ(refused.MinDebugInfo(), g_minDebugInfo);

    WriteZun(fullData);
    TMapFile preferred(true, Build(MinimalData()), module_, self, true, false);
    ASSERT_TRUE(preferred.IsValid());
    EXPECT_EQ(preferred.FindPublic(P(preferred.BaseOfCode() + 0x1041)).Name, L"Run");
    EXPECT_EQ(preferred.FindLine(P(preferred.BaseOfCode() + 0x1041)), 15);
    EXPECT_TRUE(preferred.MinDebugInfo().empty());

    // the identity compares the length and both words, in any letter case
    std::wstring upper = g_minDebugInfo;
    for (wchar_t& ch : upper)
        ch = towupper(ch);
    g_minDebugInfo = upper;
    TMapFile upperCase(true, Build(MinimalData()), module_, self, true, false);
    EXPECT_EQ(upperCase.FindPublic(P(upperCase.BaseOfCode() + 0x1041)).Name, L"Run");
}

TEST_F(MapFileMinimal, IdentityRequiredWhenSet) {
    THeader full;
    const std::string fullData = Build(SampleData(), full);
    TView m(false, "", module_, nullptr, true, false);
    m.FMinDebugInfo = L"$00000000, $11111111, $22222222";
    EXPECT_FALSE(m.ImportStr(fullData));
    m.FMinDebugInfo = IdentityOf(fullData);
    EXPECT_TRUE(m.ImportStr(fullData));
    EXPECT_EQ(IdentityOf(fullData).size(), 31u);
}

}  // namespace
