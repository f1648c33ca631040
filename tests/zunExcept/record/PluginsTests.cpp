// The report plug-ins: the registry (order, exact-name removal, case-blind lookup, the four calling forms, a plug-in
// that raises or faults), the header step, and the three plug-ins' collecting and writing apart from the system.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunListHardware.h"
#include "zunExcept/record/zunListModules.h"
#include "zunExcept/record/zunListProcesses.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

// Returns 8-bit text with the byte 0xE4. The test expects it widened to U+00E4.
std::string ReturnsA() {
    return "eight\xe4";
}
std::wstring ReturnsW() {
    return L"wide";
}
// Answers according to whether a record pointer was passed, so the test can see which calling form
// received one.
std::string ReturnsExA(IZEException* exc) {
    return exc ? "with record" : "no record";
}
std::wstring ReturnsExW(IZEException* exc) {
    return exc ? L"ExW record" : L"ExW none";
}
// Raises a C++ exception, for the failure case.
std::wstring Raises() {
    throw std::runtime_error("plugin failed");
}
// Reads through a null pointer to cause an access violation. volatile keeps the read from being
// dropped.
std::wstring Faults() {
    volatile int* p = nullptr;
    return std::wstring(static_cast<size_t>(*p), L'x');
}

// Registers test entries under a prefix and takes them out again.
struct TPluginGuard {
    std::vector<std::wstring> names;
    // own is passed on as the entry's ownSection flag, and each registration gets the description
    // "test".
    void Add(const std::wstring& name, TBugReportPluginW w, bool own) {
        RegisterBugReportPlugin(name, L"test", w, own);
        names.push_back(name);
    }
    void AddEntry(const TBugReportPlugin& e) {
        ZunPluginsSeam::RegisterEntry(e);
        names.push_back(e.name);
    }
    // Removes once per recorded registration. Since removal takes the first entry of a name, two
    // registrations of one name are both taken out.
    ~TPluginGuard() {
        for (const auto& n : names)
            UnregisterBugReportPlugin(n);
    }
};

// Compares names exactly, so differently cased names are not counted.
size_t CountNamed(const std::wstring& name) {
    size_t n = 0;
    for (const auto& p : BugReportPlugins())
        n += p.name == name;
    return n;
}

}  // namespace

TEST(PluginRegistry, OrderDuplicatesAndExactRemoval) {
    TPluginGuard g;
    // Other plug-ins may already be registered, so the counts are taken relative to this size.
    const size_t before = BugReportPlugins().size();
    g.Add(L"tDup", &ReturnsW, true);
    g.Add(L"tDup", &ReturnsW, false);
    g.Add(L"tOther", &ReturnsW, true);
    EXPECT_EQ(BugReportPlugins().size(), before + 3);
    EXPECT_EQ(CountNamed(L"tDup"), 2u);
    // Unknown and differently cased names change nothing.
    UnregisterBugReportPlugin(L"tUnknown");
    UnregisterBugReportPlugin(L"TDUP");
    EXPECT_EQ(BugReportPlugins().size(), before + 3);
    // The first of the two goes, the second (ownSection false) stays, the order of the rest is kept.
    UnregisterBugReportPlugin(L"tDup");
    TBugReportPlugin found;
    // The look-up ignores case, and what it finds is the second tDup with ownSection false, so the
    // first one was the one removed.
    ASSERT_TRUE(FindBugReportPlugin(L"TDUP", found));
    EXPECT_FALSE(found.ownSection);
    auto list = BugReportPlugins();
    ASSERT_GE(list.size(), 2u);
    // The remaining tDup and tOther are the last two entries in their original order.
    EXPECT_EQ(list[list.size() - 2].name, L"tDup");
    EXPECT_EQ(list.back().name, L"tOther");
    EXPECT_FALSE(FindBugReportPlugin(L"tUnknown", found));
}

TEST(PluginRegistry, CallingFormsAndFailures) {
    struct Case {
        const char* what;
        TBugReportPlugin entry;
        bool withRecord;
        bool ok;
        std::wstring text;
    };
    // Builds an entry named "t" with the four calling slots filled as given.
    auto make = [](TBugReportPluginA a, TBugReportPluginW w, TBugReportPluginExA xa, TBugReportPluginExW xw) {
        TBugReportPlugin e;
        e.name = L"t";
        e.procA = a;
        e.procW = w;
        e.procExA = xa;
        e.procExW = xw;
        return e;
    };
    IZEException* fakeRecord = reinterpret_cast<IZEException*>(0x1000);  // passed on, never used by the routines
    const Case cases[] = {
        {"8-bit widened", make(&ReturnsA, nullptr, nullptr, nullptr), false, true, L"eight\u00e4"},
        {"wide", make(nullptr, &ReturnsW, nullptr, nullptr), false, true, L"wide"},
        {"extended 8-bit gets the record", make(nullptr, nullptr, &ReturnsExA, nullptr), true, true, L"with record"},
        {"extended wide gets the record", make(nullptr, nullptr, nullptr, &ReturnsExW), true, true, L"ExW record"},
        {"first set slot wins", make(&ReturnsA, &ReturnsW, nullptr, &ReturnsExW), true, true, L"eight\u00e4"},
        {"no slot: empty text", make(nullptr, nullptr, nullptr, nullptr), false, true, L""},
        {"raises", make(nullptr, &Raises, nullptr, nullptr), false, false, L""},
        {"faults", make(nullptr, &Faults, nullptr, nullptr), false, false, L""},
    };
    for (const Case& c : cases) {
        // text is preset to "old", so every case shows the output is overwritten: with empty text
        // when no slot is set, and also when the plug-in raises or faults.
        std::wstring text = L"old";
        EXPECT_EQ(CallBugReportPlugin(c.entry, c.withRecord ? fakeRecord : nullptr, text), c.ok) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST(PluginRegistry, ResolveAndHeaderStep) {
    // The library is set up before the record and settings are created below.
    ZunExceptInit();
    TPluginGuard g;
    g.Add(L"tSection", &ReturnsW, true);
    g.Add(L"tField", &ReturnsW, false);
    g.Add(L"tField", &Raises, false);  // shadowed by the first of the name
    g.Add(L"tBroken", &Raises, false);
    // The setting is split at '|'. Unknown and empty names are skipped, and names match without
    // regard to case. Results keep the setting's order, and a duplicate name resolves to its first
    // registration, leaving 3 entries: tField, tSection, tBroken.
    auto resolved = ResolvePlugins(L"nothing|TFIELD|tSection||tBroken");
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0].name, L"tField");
    EXPECT_EQ(resolved[1].name, L"tSection");

    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
    r->SetPropStr("Plugins", L"unknown|tSection|tfield|tBroken");
    // The Plugins property is read back exactly as set, including its casing.
    EXPECT_EQ(PluginsSetting(r.Get()), L"unknown|tSection|tfield|tBroken");
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    HeaderPlugins(r.Get(), pairs);
    // A section plug-in adds no field, a failing one only loses its own; the field takes the registered name.
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, L"tField");
    EXPECT_EQ(pairs[0].second, L"wide");
}

// ---- modules -----------------------------------------------------------------------------------------------

TEST(ListModules, Format) {
    using ZunListModules::TModuleItem;
    std::vector<TModuleItem> items = {{0x400000, L"Velmora.exe", L"C:\\apps", L"1.2.3.4"},
                                      {0x7bc00000, L"ntdll.dll", L"C:\\windows\\system32", L""}};
    EXPECT_EQ(ZunListModules::FormatModuleList(items),
              L"00400000 Velmora.exe 1.2.3.4 C:\\apps\r\n"
              L"7bc00000 ntdll.dll           C:\\windows\\system32");
    EXPECT_EQ(ZunListModules::FormatModuleList({}), L"");
    std::wstring folder, name;
    // A path without a backslash gives an empty folder and the whole text as the name.
    ZunListModules::SplitPath(L"noslash.dll", folder, name);
    EXPECT_EQ(folder, L"");
    EXPECT_EQ(name, L"noslash.dll");
}

// The collected modules must have strictly increasing bases and include the program's own module
// exactly once.
TEST(ListModules, CollectsThisProgramOnceInAddressOrder) {
    auto items = ZunListModules::CollectModules();
    ASSERT_FALSE(items.empty());
    int self = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) {
            EXPECT_LT(items[i - 1].base, items[i].base);
        }
        if (items[i].base == reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)))
            ++self;
    }
    EXPECT_EQ(self, 1);
}

// ---- processes -----------------------------------------------------------------------------------------------

namespace {

// A SystemProcessInformation buffer in the 32-bit layout.
struct TInfoBuilder {
    std::vector<uint8_t> buf;
    std::vector<size_t> starts;
    // Each new record writes its distance into the previous record's first dword, so the last
    // record keeps 0 there and ends the walk. The code puts the pid at 68, the session at 80, the
    // name's byte length at 56 and its pointer at 60. The name text sits at 0xB8 inside a record
    // of recordSize bytes.
    void Record(uint32_t pid, uint32_t session, const std::wstring& name, size_t recordSize = 0x100) {
        const size_t at = buf.size();
        if (!starts.empty())
            Put32(starts.back(), static_cast<uint32_t>(at - starts.back()));
        starts.push_back(at);
        buf.resize(at + recordSize, 0);
        Put32(at + 68, pid);
        Put32(at + 80, session);
        if (!name.empty()) {
            const size_t nameAt = at + 0xB8;
            std::memcpy(&buf[nameAt], name.data(), name.size() * 2);
            Put16(at + 56, static_cast<uint16_t>(name.size() * 2));
            Put32(at + 60, static_cast<uint32_t>(nameAt));  // seen at address 0
        }
    }
    // memcpy allows writes at any byte offset, whatever its alignment.
    void Put32(size_t at, uint32_t v) { std::memcpy(&buf[at], &v, 4); }
    void Put16(size_t at, uint16_t v) { std::memcpy(&buf[at], &v, 2); }
};

}  // namespace

TEST(ListProcesses, ParseBoundedWalk) {
    TInfoBuilder b;
    b.Record(0, 0, L"");
    b.Record(0x10, 1, L"\\??\\C:\\apps\\a.exe");
    b.Record(0x24, 0, L"b.exe");
    auto recs = ZunListProcesses::ParseProcessInformation(b.buf.data(), b.buf.size(), 0);
    ASSERT_EQ(recs.size(), 3u);
    // The first record was built without a name, so it reports none.
    EXPECT_FALSE(recs[0].hasImageName);
    EXPECT_EQ(recs[1].imageName, L"\\??\\C:\\apps\\a.exe");
    EXPECT_EQ(recs[1].session, 1u);
    EXPECT_EQ(recs[2].pid, 0x24u);

    struct Case {
        const char* what;
        std::function<void(TInfoBuilder&)> spoil;
        size_t records;
    };
    // The counts show the walk stops at a spoiled record and keeps the whole ones before it. A bad
    // next offset on the last record leaves all 3 records, while an offset of 4, which points
    // inside the first record, leaves only that first record.
    const Case cases[] = {
        {"next offset beyond the end", [](TInfoBuilder& t) { t.Put32(t.starts[2], 0x10000); }, 3},
        {"next offset inside the record", [](TInfoBuilder& t) { t.Put32(t.starts[0], 4); }, 1},
        {"name pointer beyond the end", [](TInfoBuilder& t) { t.Put32(t.starts[1] + 60, 0x7fff0000); }, 1},
        {"name length past the end", [](TInfoBuilder& t) { t.Put16(t.starts[2] + 56, 0xfffe); }, 2},
        {"name straddling the end",
         [](TInfoBuilder& t) { t.Put32(t.starts[1] + 60, static_cast<uint32_t>(t.buf.size() - 1)); }, 1},
        {"cut short inside a record", [](TInfoBuilder& t) { t.buf.resize(t.starts[2] + 40); }, 2},
    };
    for (const Case& c : cases) {
        // Each case spoils its own copy of the builder, so the spoils do not accumulate.
        TInfoBuilder t = b;
        c.spoil(t);
        EXPECT_EQ(ZunListProcesses::ParseProcessInformation(t.buf.data(), t.buf.size(), 0).size(), c.records) << c.what;
    }
    // A null buffer gives no records, whatever size is passed with it.
    EXPECT_TRUE(ZunListProcesses::ParseProcessInformation(nullptr, 100, 0).empty());
    // Name pointers below the address the buffer was seen at.
    EXPECT_EQ(ZunListProcesses::ParseProcessInformation(b.buf.data(), b.buf.size(), 0x10000).size(), 1u);
}

TEST(ListProcesses, PathsAndPriorities) {
    using ZunListProcesses::NormalizeProcessPath;
    const std::wstring sys = L"C:\\windows\\system32";
    EXPECT_EQ(NormalizeProcessPath(L"\\SystemRoot\\System32\\smss.exe", sys), L"C:\\windows\\system32\\smss.exe");
    EXPECT_EQ(NormalizeProcessPath(L"\\systemroot\\SYSTEM32\\csrss.exe", sys), L"C:\\windows\\system32\\csrss.exe");
    EXPECT_EQ(NormalizeProcessPath(L"\\??\\C:\\x\\y.exe", sys), L"C:\\x\\y.exe");
    EXPECT_EQ(NormalizeProcessPath(L"C:\\\\??\\y.exe", sys), L"C:\\\\??\\y.exe");
    EXPECT_EQ(NormalizeProcessPath(L"\\SystemRoot\\x.exe", sys), L"\\SystemRoot\\x.exe");
    // Known values map to names. 0 and -1 give empty text, and any other value gives '$' with
    // uppercase hex.
    const std::pair<int32_t, const wchar_t*> prios[] = {
        {32, L"normal"},           {64, L"idle"}, {128, L"high"}, {256, L"realtime"}, {0x4000, L"below normal"},
        {0x8000, L"above normal"}, {0, L""},      {-1, L""},      {0x1234, L"$1234"}};
    for (const auto& [value, text] : prios)
        EXPECT_EQ(ZunListProcesses::PriorityText(value), text) << value;
}

TEST(ListProcesses, FormatColumns) {
    using ZunListProcesses::TProcessItem;
    // The pid column is padded with zeros to the widest pid ("100", three digits), and names are
    // padded to the longest. The -1 priority shows as blanks of the width of "below normal" plus a
    // space.
    TProcessItem idle{L"Idle", L"", 0, 0, -1, 0, 0};
    TProcessItem a{L"a.exe", L"C:\\apps", 0x1c, 0, 0x4000, 12, 3};
    TProcessItem svc{L"services.exe", L"C:\\windows\\system32", 0x100, 0, 32, 0, 0};
    // Only session 0: no session column; unknown counts show 0.
    EXPECT_EQ(ZunListProcesses::FormatProcessList({idle, a, svc}),
              L"000 Idle         0  0 " + std::wstring(13, L' ') +
                  L"\r\n"
                  L"01c a.exe        12 3 below normal C:\\apps\r\n"
                  L"100 services.exe 0  0 normal       C:\\windows\\system32");
    a.session = 1;
    // Once a session other than 0 appears, a session column follows the name. The pid width here
    // is two digits, from "1c".
    EXPECT_EQ(ZunListProcesses::FormatProcessList({idle, a}), L"00 Idle  0 0  0 " + std::wstring(13, L' ') +
                                                                  L"\r\n"
                                                                  L"1c a.exe 1 12 3 below normal C:\\apps");
}

TEST(ListProcesses, MutationRunStaysBounded) {
    TInfoBuilder b;
    for (uint32_t i = 0; i < 40; ++i)
        b.Record(i * 4, i % 3, L"p" + std::to_wstring(i) + L".exe");
    // A fixed seed makes the 20000 mutation rounds repeat exactly from run to run.
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> m = b.buf;
        const int flips = 1 + rnd() % 8;
        for (int f = 0; f < flips; ++f)
            m[rnd() % m.size()] = static_cast<uint8_t>(rnd());
        if (rnd() % 4 == 0)
            m.resize(rnd() % m.size());
        auto recs = ZunListProcesses::ParseProcessInformation(m.data(), m.size(), 0);
        // Each record taken must need at least 84 bytes, reaching the end of the session field at
        // 80, and the name bytes taken may never exceed the buffer's size.
        ASSERT_LE(recs.size(), m.size() / 84 + 1);
        size_t chars = 0;
        for (const auto& r : recs)
            chars += r.imageName.size();
        ASSERT_LE(chars * 2, m.size());
    }
}

// ---- hardware -----------------------------------------------------------------------------------------------

TEST(ListHardware, SortedClassesAndDuplicateDevices) {
    // Classes are compared exactly, so "ports" and "Ports" stay apart, and they are listed sorted.
    // Devices in a class are sorted without regard to case, and duplicates are kept.
    ZunListHardware::THardwareList list;
    list.Add(L"Ports", L"COM2", L"");
    list.Add(L"Display adapters", L"Wine display", L"k1");
    list.Add(L"ports", L"LPT1", L"");  // another class text: kept apart, sorted beside "Ports"
    list.Add(L"Ports", L"com1", L"");
    list.Add(L"Ports", L"COM2", L"k2");
    // k1's version " 1.0 " appears trimmed as "(driver 1.0)". The Microsoft provider of k2 adds no
    // suffix.
    auto lookup = [](const std::wstring& key) {
        ZunListHardware::TDriverInfo info;
        if (key == L"k1")
            info = {L"Acme", L"  1.0 ", L"1-1-2020"};
        if (key == L"k2")
            info = {L"Microsoft", L"6.1", L""};
        return info;
    };
    EXPECT_EQ(ZunListHardware::FormatHardwareList(list, lookup),
              L"+ Display adapters\r\n  - Wine display (driver 1.0)\r\n"
              L"+ ports\r\n  - LPT1\r\n"
              L"+ Ports\r\n  - com1\r\n  - COM2\r\n  - COM2");
}

TEST(ListHardware, SkipRulesAndDriverSuffix) {
    using namespace ZunListHardware;
    // LegacyDriver, Unknown and Volume are skipped only with that exact casing. Net devices are
    // skipped when the device text starts with "SW\".
    const std::pair<std::pair<const wchar_t*, const wchar_t*>, bool> nt[] = {
        {{L"LegacyDriver", L"x"}, true}, {{L"Unknown", L"x"}, true},     {{L"Volume", L"x"}, true},
        {{L"volume", L"x"}, false},      {{L"Net", L"SW\\{abc}"}, true}, {{L"Net", L"PCI\\VEN"}, false},
        {{L"Net", L"sw"}, false}};
    for (const auto& [in, skip] : nt)
        EXPECT_EQ(SkipNtDevice(in.first, in.second), skip) << in.first << in.second;
    const std::string p22("\x16\0\0\0", 4), p21("\x15\0\0\0", 4);
    EXPECT_TRUE(Skip9xEntry(p22, "ROOT\\X"));
    EXPECT_FALSE(Skip9xEntry(p21, "ROOT\\X"));
    EXPECT_FALSE(Skip9xEntry("\x16", "ROOT\\X"));
    EXPECT_TRUE(Skip9xEntry("", "ROOT\\SWENUM\\X"));
    for (const char* c : {"", "NetClient", "NetService", "NetTrans"})
        EXPECT_TRUE(Skip9xClass(c)) << c;
    EXPECT_FALSE(Skip9xClass("Display"));
    // No suffix appears for an empty, "(Standard)" or any-case Microsoft provider, or when both
    // version and date are empty. A trimmed version is preferred over the date.
    const std::pair<TDriverInfo, const wchar_t*> sfx[] = {
        {{L"", L"1", L""}, L""},          {{L"(Standard)", L"1", L""}, L""},
        {{L"MICROSOFT", L"1", L""}, L""}, {{L"Acme", L"", L"3-4-2001"}, L" (driver 3-4-2001)"},
        {{L"Acme", L"", L""}, L""},       {{L"Acme", L" 2.5 ", L"3-4-2001"}, L" (driver 2.5)"}};
    for (const auto& [info, text] : sfx)
        EXPECT_EQ(DriverSuffix(info), text) << info.provider;
}

TEST(ListHardware, NinetyFivePathThroughTheDynamicDataSeam) {
    // A stand-in for HKEY_DYN_DATA under the current user; entries pointing at missing Enum keys are skipped.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\zunTests\\DynData\\Config Manager\\Enum\\C29A1F00", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // sizeof includes the terminating null, which a REG_SZ value carries.
    const char hw[] = "ROOT\\NOSUCH\\0000";
    RegSetValueExA(key, "HardWareKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(hw), sizeof hw);
    RegCloseKey(key);
    // The old seam values are kept and put back before the test keys are deleted, so later tests
    // read the real location.
    const HKEY oldRoot = ZunListHardwareSeam::dynDataRoot;
    const wchar_t* oldPath = ZunListHardwareSeam::dynDataPath;
    ZunListHardwareSeam::dynDataRoot = HKEY_CURRENT_USER;
    ZunListHardwareSeam::dynDataPath = L"Software\\zunTests\\DynData\\Config Manager\\Enum";
    ZunListHardware::THardwareList list;
    ZunListHardware::Collect9x(list);
    ZunListHardwareSeam::dynDataRoot = oldRoot;
    ZunListHardwareSeam::dynDataPath = oldPath;
    // RegDeleteKeyW removes only keys without subkeys, so the keys are deleted deepest first.
    for (const wchar_t* k : {L"Software\\zunTests\\DynData\\Config Manager\\Enum\\C29A1F00",
                             L"Software\\zunTests\\DynData\\Config Manager\\Enum",
                             L"Software\\zunTests\\DynData\\Config Manager", L"Software\\zunTests\\DynData"})
        RegDeleteKeyW(HKEY_CURRENT_USER, k);
    // The only entry names an Enum key that does not exist, so nothing is collected.
    EXPECT_TRUE(list.Classes().empty());
}

TEST(PluginUnits, RegisterOnceAndUnregisterAtTheEnd) {
    // A second Initialize does not register again. The first Finalize keeps the entry, and only
    // the second removes it.
    InitializeZunListModules();
    InitializeZunListModules();
    EXPECT_EQ(CountNamed(L"modules"), 1u);
    FinalizeZunListModules();
    EXPECT_EQ(CountNamed(L"modules"), 1u);
    FinalizeZunListModules();
    EXPECT_EQ(CountNamed(L"modules"), 0u);
    InitializeZunListHardware();
    InitializeZunListProcesses();
    auto list = BugReportPlugins();
    TBugReportPlugin p;
    // The look-up ignores case, so "Processes" finds the plug-in registered as "processes".
    ASSERT_TRUE(FindBugReportPlugin(L"Processes", p));
    EXPECT_EQ(p.description, L"list of running processes");
    EXPECT_TRUE(p.ownSection);
    ASSERT_TRUE(FindBugReportPlugin(L"hardware", p));
    EXPECT_EQ(p.description, L"list of installed hardware");
    std::wstring text;
    ASSERT_TRUE(CallBugReportPlugin(p, nullptr, text));
    ASSERT_TRUE(FindBugReportPlugin(L"processes", p));
    ASSERT_TRUE(CallBugReportPlugin(p, nullptr, text));
    // The running test program must appear in the process list. The wide text is narrowed per
    // character only for the failure message.
    EXPECT_NE(text.find(L"PluginsTests.exe"), std::wstring::npos) << std::string(text.begin(), text.end());
    FinalizeZunListHardware();
    FinalizeZunListProcesses();
    // Both plug-ins are gone after their Finalize calls.
    EXPECT_EQ(CountNamed(L"hardware") + CountNamed(L"processes"), 0u);
}
