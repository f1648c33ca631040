// The program-database reader through a test double of the debug-help library placed beside the test program
// (the only place the reader loads it from), and through Wine's own library, which cannot serve it.
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <functional>

#include "tests/TestThread.h"
#include "tests/zunMapSources/SourcesTestUtil.h"
#include "zunExcept/inspect/zunMapSources.h"

namespace {

bool Contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// Whether another thread can take the reader's mutex now.
bool MutexFree() {
    bool free = false;
    TTestThread([&] {
        HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "zunExceptDbgHelp");
        if (!m) {
            free = true;  // nobody holds it open
            return;
        }
        const DWORD w = WaitForSingleObject(m, 0);
        free = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        if (free)
            ReleaseMutex(m);
        CloseHandle(m);
    }).Join();
    return free;
}

// The current user's SID as text.
std::string UserSid() {
    HANDLE token = nullptr;
    std::string out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return out;
    BYTE info[512];
    DWORD need = 0;
    char* text = nullptr;
    if (GetTokenInformation(token, TokenUser, info, sizeof info, &need) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

UINT ErrorMode() {
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode);
    return mode;
}

// A map at the given ranges whose ".pdb" holds the table.
struct TTableMap {
    TMapFileItems map;
    std::wstring pdb;
    explicit TTableMap(const std::string& table) {
        const std::wstring dir = CaseDir(L"pdb-table");
        pdb = dir + L"Table.pdb";
        WriteBytes(pdb, "ZUNFAKEPDB 1\r\n" + table);
        map.FHInstance = 0x10000000;
        map.FBaseOfCode = 0x10001000;
        map.FTopOfCode = 0x10002000;
        map.FCorrectBase = 0x1000;
        map.FModuleFileName = map.FMapFileName = dir + L"Table.dll";
    }
    bool Read() { return ReadPdb(map, pdb); }
    std::string UnitAt(uint32_t address) const {
        const TMfSegment s = map.FindSegment(true, reinterpret_cast<void*>(uintptr_t{address}));
        return s.IsValid ? Narrow(s.Unit_) : "none";
    }
};

}  // namespace

TEST(Pdb, AgreesWithTheToolchainThroughTheDouble) {
    TDbgHelpBeside beside(Double());
    TMapFileItems map;
    InitRanges(map, FixtureModule(), FixturePath());
    ASSERT_TRUE(ReadPdb(map, SymbolsDir() + L"SymFixture.pdb"));
    EXPECT_EQ(Disagreements(map, FixtureModule(), TNameClass::Full), std::vector<std::string>{});
    for (const auto& p : map.Publics())
        EXPECT_NE(p.Name, L"fixtureCounter") << "a data symbol (tag 7) was read";
    ASSERT_FALSE(map.Segments().empty());
    const TMfSegment& last = map.Segments().back();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(last.StartAddress) + last.Length, map.FTopOfCode);
    const std::string log = TDbgHelpBeside::Log();
    for (const char* call :
         {"SymInitializeW errormode=", "path=none invade=0", "SymLoadModuleExW base=80000000 size=0",
          "SymGetModuleInfoW64 base=80000000 size=3248", "SymEnumLinesW base=80000000 obj=all file=all",
          "SymEnumSymbolsW base=80000000 mask=all", "SymUnloadModule64 base=80000000", "SymCleanup"})
        EXPECT_TRUE(Contains(log, call)) << call << "\n" << log;
    EXPECT_TRUE(Contains(log, "mutex=held")) << log;
    // the mutex's access list: SYSTEM and the current user, nobody else
    const std::string acl = "acl=S-1-5-18," + UserSid() + "\n";
    EXPECT_TRUE(Contains(log, acl.c_str())) << acl << log;
}

TEST(Pdb, AddressArithmetic) {
    TDbgHelpBeside beside(Double());
    {
        TTableMap t("L 80001010 7 C:\\src\\a.cpp\r\nS 80001040 5 Alpha\r\n");
        ASSERT_TRUE(t.Read());
        ASSERT_EQ(t.map.Lines().size(), 1u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.map.Lines()[0].Address), 0x10001010u);
        ASSERT_EQ(t.map.Publics().size(), 1u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.map.Publics()[0].Address), 0x10001040u);
    }
    {
        // another code section offset: a line at its relative address 0x3010 lands 0x10 behind the code base
        TTableMap t("L 80003010 7 C:\\src\\a.cpp\r\nS 80003040 10 Alpha\r\n");
        t.map.FCorrectBase = 0x3000;
        ASSERT_TRUE(t.Read());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.map.Lines()[0].Address), 0x10001010u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.map.Publics()[0].Address), 0x10001040u);
    }
    {
        // no code range known: the module file's headers on disk (the fixture's code starts at 0x1000)
        TTableMap t("L 80001010 7 C:\\src\\a.cpp\r\n");
        t.map.FCorrectBase = 0;
        t.map.FHInstance = 0;
        t.map.FModuleFileName = FixturePath();
        ASSERT_TRUE(t.Read());
        EXPECT_EQ(t.map.FCorrectBase, 0x1000u);
    }
    {
        TTableMap t("L 80001010 7 C:\\src\\a.cpp\r\n");
        t.map.FCorrectBase = 0;
        t.map.FHInstance = 0;
        ASSERT_TRUE(t.Read());  // the module file is missing: 4096
        EXPECT_EQ(t.map.FCorrectBase, 4096u);
    }
}

// A new segment starts when the file changes (case-insensitive), or the address or the line goes down. Each
// table places a third file so that a segment started (or not) shows at the probed address.
TEST(Pdb, SegmentsStartOnAFileChangeOrALowerAddressOrLine) {
    TDbgHelpBeside beside(Double());
    const struct {
        const char* what;
        const char* table;
        uint32_t probe;
        const char* unit;
    } cases[] = {
        {"lower line",
         "L 80001000 10 C:\\a.cpp\r\nL 80001100 5 C:\\b.cpp\r\nL 80001200 3 C:\\b.cpp\r\nL 80001150 1 C:\\c.cpp\r\n",
         0x10001200, "b.cpp"},
        {"lower address",
         "L 80001000 10 C:\\a.cpp\r\nL 80001300 20 C:\\b.cpp\r\nL 80001200 21 C:\\b.cpp\r\nL 80001250 1 C:\\c.cpp\r\n",
         0x10001200, "b.cpp"},
        {"same file in another case",
         "L 80001000 10 C:\\x\\a.cpp\r\nL 80001100 11 C:\\X\\A.CPP\r\nL 80001050 1 C:\\c.cpp\r\n", 0x10001100, "c.cpp"},
        {"higher address and line in the same file",
         "L 80001000 10 C:\\a.cpp\r\nL 80001100 11 C:\\a.cpp\r\nL 80001050 1 C:\\c.cpp\r\n", 0x10001100, "c.cpp"},
        {"another file", "L 80001000 10 C:\\a.cpp\r\nL 80001100 11 C:\\b.cpp\r\n", 0x10001100, "b.cpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTableMap t(c.table);
        ASSERT_TRUE(t.Read());
        EXPECT_EQ(t.UnitAt(c.probe), c.unit);
    }
}

TEST(Pdb, OnlyFunctionsAndPublicSymbolsBecomePublics) {
    TDbgHelpBeside beside(Double());
    TTableMap t(
        "L 80001000 1 C:\\a.cpp\r\nS 80001010 5 Function\r\nS 80001020 10 PublicSymbol\r\nS 80001030 7 Data\r\n"
        "S 80001040 1 Exe\r\nS 80001050 12 Label\r\nS 80001060 8 Block\r\n");
    ASSERT_TRUE(t.Read());
    std::vector<std::wstring> names;
    for (const auto& p : t.map.Publics())
        names.push_back(p.Name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Function", L"PublicSymbol"}));
}

// Every failure, returned or raised inside the library, fails the reading with the module unloaded when it was
// loaded, the library cleaned up when it was initialised, the error mode restored and the mutex released.
TEST(Pdb, FailuresUnloadCleanUpAndRestore) {
    const struct {
        const char* control;
        bool unload, cleanup;
    } cases[] = {
        {"fail SymInitializeW", false, false},
        {"fault SymInitializeW", false, false},
        {"fail SymLoadModuleExW", false, true},
        {"fault SymLoadModuleExW", false, true},
        {"base 80010000", true, true},
        {"fail SymGetModuleInfoW64", true, true},
        {"raise SymGetModuleInfoW64", true, true},
        {"fail SymEnumLinesW", true, true},
        {"fault SymEnumLinesW", true, true},
        {"raise SymEnumLinesW", true, true},
        {"fail SymEnumSymbolsW", true, true},
        {"fault SymEnumSymbolsW", true, true},
        {"fault SymUnloadModule64\nfail SymEnumLinesW", true, true},
    };
    const UINT before = SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        TDbgHelpBeside beside(Double(), c.control);
        const UINT saved = SetErrorMode(before);
        TMapFileItems map;
        InitRanges(map, FixtureModule(), FixturePath());
        EXPECT_FALSE(ReadPdb(map, SymbolsDir() + L"SymFixture.pdb"));
        EXPECT_EQ(ErrorMode(), before);
        SetErrorMode(saved);
        EXPECT_TRUE(MutexFree());
        const std::string log = TDbgHelpBeside::Log();
        EXPECT_TRUE(Contains(log, "SymInitializeW errormode=")) << log;
        EXPECT_EQ(Contains(log, "SymUnloadModule64"), c.unload) << log;
        EXPECT_EQ(Contains(log, "SymCleanup"), c.cleanup) << log;
    }
    // a table without lines gives no segment: refused, cleaned up as well
    TDbgHelpBeside beside(Double());
    TTableMap t("S 80001010 5 Function\r\n");
    EXPECT_FALSE(t.Read());
    EXPECT_TRUE(Contains(TDbgHelpBeside::Log(), "SymUnloadModule64"));
    EXPECT_TRUE(Contains(TDbgHelpBeside::Log(), "SymCleanup"));
}

TEST(Pdb, SymInitializeRunsWithoutCriticalErrorBoxes) {
    TDbgHelpBeside beside(Double());
    const UINT saved = SetErrorMode(SEM_NOGPFAULTERRORBOX);
    TTableMap t("L 80001000 1 C:\\a.cpp\r\n");
    EXPECT_TRUE(t.Read());
    EXPECT_EQ(ErrorMode(), UINT{SEM_NOGPFAULTERRORBOX});
    SetErrorMode(saved);
    const std::string log = TDbgHelpBeside::Log();
    const size_t at = log.find("errormode=");
    ASSERT_NE(at, std::string::npos);
    const unsigned mode = std::stoul(log.substr(at + 10), nullptr, 16);
    EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, unsigned{SEM_FAILCRITICALERRORS});
}

TEST(Pdb, MutexHeldElsewhereFailsTheReadingAndAnAbandonedOneIsTaken) {
    TDbgHelpBeside beside(Double());
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr), done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TTestThread holder([&] {
        HANDLE m = CreateMutexA(nullptr, TRUE, "zunExceptDbgHelp");
        SetEvent(taken);
        WaitForSingleObject(done, 10000);
        ReleaseMutex(m);
        CloseHandle(m);
    });
    WaitForSingleObject(taken, 5000);
    const DWORD savedWait = DbgHelpMutexWaitMs;
    DbgHelpMutexWaitMs = 300;
    const DWORD start = GetTickCount();
    TTableMap t("L 80001000 1 C:\\a.cpp\r\n");
    EXPECT_FALSE(t.Read());
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_EQ(TDbgHelpBeside::Log(), "");  // not a call into the library
    SetEvent(done);
    holder.Join();

    // a holder that ended without releasing it: abandoned counts as acquired
    HANDLE keep = nullptr;
    TTestThread([&] { keep = CreateMutexA(nullptr, TRUE, "zunExceptDbgHelp"); }).Join();
    EXPECT_TRUE(t.Read());
    EXPECT_TRUE(MutexFree());
    DbgHelpMutexWaitMs = savedWait;
    CloseHandle(keep);
    CloseHandle(taken);
    CloseHandle(done);
}

TEST(Pdb, LibraryWithoutSymEnumLinesIsNotUsed) {
    TDbgHelpBeside beside(ExeDir() + L"FakeDbgHelpNoLines.dll");
    TTableMap t("L 80001000 1 C:\\a.cpp\r\n");
    EXPECT_FALSE(t.Read());
    EXPECT_EQ(TDbgHelpBeside::Log(), "");
    EXPECT_FALSE(t.Read());  // loaded once: still disabled
}

// Only the program's folder counts: a library in the current folder is never loaded.
TEST(Pdb, LoadedOnlyFromTheProgramsFolder) {
    TDbgHelpBeside beside(L"");  // none beside the program
    const std::wstring dir = CaseDir(L"pdb-current");
    ASSERT_TRUE(CopyInto(Double(), dir + L"dbghelp.dll"));
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    SetCurrentDirectoryW(dir.c_str());
    TTableMap t("L 80001000 1 C:\\a.cpp\r\n");
    EXPECT_FALSE(t.Read());
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(ReadBytes(dir + L"dbghelp.log"), "");
    EXPECT_EQ(GetModuleHandleW((dir + L"dbghelp.dll").c_str()), nullptr);
}

// Wine's library (8.x) does not read a program database by itself and its SymEnumLinesW raises: the reading
// fails without a fault escaping, with the error mode restored and the mutex released.
TEST(Pdb, WinesOwnLibraryFailsCleanly) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    TDbgHelpBeside beside(std::wstring(system) + L"\\dbghelp.dll");
    const UINT saved = SetErrorMode(SEM_NOGPFAULTERRORBOX);
    TMapFileItems map;
    InitRanges(map, FixtureModule(), FixturePath());
    EXPECT_FALSE(ReadPdb(map, SymbolsDir() + L"SymFixture.pdb"));
    // a PE image under the database's name: the library loads it as a module, and its SymEnumLinesW, a stub,
    // raises a non-continuable exception; the boundary turns it into a failed reading
    const std::wstring image = CaseDir(L"pdb-wine") + L"SymFixture.pdb";
    ASSERT_TRUE(CopyInto(FixturePath(), image));
    EXPECT_FALSE(ReadPdb(map, image));
    EXPECT_EQ(ErrorMode(), UINT{SEM_NOGPFAULTERRORBOX});
    SetErrorMode(saved);
    EXPECT_TRUE(MutexFree());
}
