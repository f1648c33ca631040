// The cache and the name and line lookups over a real module: a test DLL copied to a folder of its own with a
// ".zun" beside it, loaded at two bases, rebuilt (a newer file time) and looked up from many threads at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/zunMapFile/SymbolWriter.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

// The program's allocations, with a way to stop one thread at its next allocation and to see given blocks freed.
namespace {
std::atomic<DWORD> StopAllocationOf{0};
HANDLE AllocationStopped = nullptr, AllocationGoesOn = nullptr;
std::atomic<void*> WatchedBlocks[4];
std::atomic<bool> WatchedFreed[4];

void NoteFree(void* p) {
    for (int i = 0; i < 4; ++i)
        if (p != nullptr && WatchedBlocks[i] == p)
            WatchedFreed[i] = true;
}
}  // namespace

void* operator new(size_t n) {
    if (StopAllocationOf != 0 && StopAllocationOf == GetCurrentThreadId()) {
        StopAllocationOf = 0;
        SetEvent(AllocationStopped);
        WaitForSingleObject(AllocationGoesOn, INFINITE);
    }
    if (void* p = HeapAlloc(GetProcessHeap(), 0, n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    NoteFree(p);
    if (p != nullptr)
        HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, size_t) noexcept {
    NoteFree(p);
    if (p != nullptr)
        HeapFree(GetProcessHeap(), 0, p);
}

namespace {

using namespace symtest;
using TMapFileInfos = bool (*)(const void*, std::wstring&, std::wstring&, std::wstring&, void*&, int&);

uint32_t A(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
void* P(uint32_t a) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}

std::wstring ExeDir() {
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
    std::wstring s(name, n);
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

void WriteAll(const std::wstring& fileName, const std::string& data) {
    HANDLE f = CreateFileW(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(f);
}

const char* const kRoutines[] = {"MapTestAlpha", "MapTestBeta", "MapTestGamma", "MapTestCallInfos"};
constexpr int kRoutineCount = 4;

class MapFileCache : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        dir_ = std::wstring(tmp) + L"zunMapCache" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter_) + L"\\";
        CreateDirectoryW(dir_.c_str(), nullptr);
        dll_ = dir_ + L"MapTestDll.dll";
        ASSERT_TRUE(CopyFileW((ExeDir() + L"MapTestDll.dll").c_str(), dll_.c_str(), FALSE));
    }
    void TearDown() override {
        Unload();
        DeleteFileW(dll_.c_str());
        DeleteFileW((dir_ + L"MapTestDll.zun").c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    HMODULE Load() {
        module_ = LoadLibraryW(dll_.c_str());
        EXPECT_NE(module_, nullptr);
        if (module_ == nullptr)
            return nullptr;
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module_);
        const auto* nt =
            reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const char*>(module_) + dos->e_lfanew);
        const auto* sec = IMAGE_FIRST_SECTION(nt);
        codeBase_ = A(module_) + sec->VirtualAddress;
        codeSize_ = sec->Misc.VirtualSize;
        preferredBase_ = nt->OptionalHeader.ImageBase;
        sizeOfImage_ = nt->OptionalHeader.SizeOfImage;
        for (int i = 0; i < kRoutineCount; ++i)
            routines_[i] = reinterpret_cast<void*>(GetProcAddress(module_, kRoutines[i]));
        return module_;
    }
    void Unload() {
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = nullptr;
    }
    // Symbol data for the loaded DLL: one unit over its code, the routines (named with a prefix), two lines each.
    std::string DataFor(const std::string& prefix, int firstLine) {
        TData d;
        d.segs = {{0, codeSize_, "MapTestDll.cpp"}};
        std::vector<std::pair<uint32_t, std::string>> sorted;
        for (int i = 0; i < kRoutineCount; ++i)
            sorted.emplace_back(A(routines_[i]) - codeBase_, prefix + kRoutines[i]);
        std::sort(sorted.begin(), sorted.end());
        int line = firstLine;
        for (const auto& [rel, name] : sorted) {
            d.pubs.push_back({name, rel});
            d.lines.push_back({line, rel});
            d.lines.push_back({line + 1, rel + 1});
            line += 10;
        }
        return Build(d);
    }
    // The expected line of routine i (as DataFor numbered them by address).
    int LineOf(int i, int firstLine) const {
        int rank = 0;
        for (int j = 0; j < kRoutineCount; ++j)
            rank += A(routines_[j]) < A(routines_[i]);
        return firstLine + 10 * rank;
    }
    void WriteZun(const std::string& data) { WriteAll(dir_ + L"MapTestDll.zun", data); }

    static int counter_;
    std::wstring dir_, dll_;
    HMODULE module_ = nullptr;
    uint32_t codeBase_ = 0, codeSize_ = 0, preferredBase_ = 0, sizeOfImage_ = 0;
    void* routines_[kRoutineCount] = {};
};
int MapFileCache::counter_ = 0;

TEST_F(MapFileCache, TwoLoadBasesGiveTheSameNamesAndLinesByOffset) {
    ASSERT_TRUE(Load());
    WriteZun(DataFor("", 100));
    struct TSeen {
        std::wstring name;
        int line, lineInside;
        uint32_t offset;
    };
    auto look = [&]() {
        std::vector<TSeen> seen;
        for (int i = 0; i < kRoutineCount; ++i) {
            int line = 0;
            void* minAddr = nullptr;
            void* maxAddr = nullptr;
            GetLineNumber(routines_[i], line, minAddr, maxAddr);
            EXPECT_EQ(minAddr, routines_[i]);
            EXPECT_EQ(A(maxAddr), A(routines_[i]) + 1);
            int inside = 0;
            GetLineNumber(P(A(routines_[i]) + 1), inside, minAddr, maxAddr);
            seen.push_back({GetProcNameFromMapFile(routines_[i]), line, inside, A(routines_[i]) - A(module_)});
            // one byte in: not a routine's start
            EXPECT_EQ(GetProcNameFromMapFile(P(A(routines_[i]) + 1)), L"");
        }
        return seen;
    };
    const std::vector<TSeen> first = look();
    for (int i = 0; i < kRoutineCount; ++i) {
        EXPECT_EQ(first[i].name, L"MapTestDll.cpp." + std::wstring(kRoutines[i], kRoutines[i] + strlen(kRoutines[i])));
        EXPECT_EQ(first[i].line, LineOf(i, 100));
        EXPECT_EQ(first[i].lineInside, LineOf(i, 100) + 1);
    }
    const uint32_t firstBase = A(module_);
    Unload();

    // the preferred base taken: the loader relocates the DLL
    void* blocker = VirtualAlloc(P(firstBase), sizeOfImage_, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(blocker, nullptr);
    ASSERT_TRUE(Load());
    EXPECT_NE(A(module_), firstBase);
    const std::vector<TSeen> second = look();
    for (int i = 0; i < kRoutineCount; ++i) {
        EXPECT_EQ(second[i].offset, first[i].offset);
        EXPECT_EQ(second[i].name, first[i].name);
        EXPECT_EQ(second[i].line, first[i].line);
        EXPECT_EQ(second[i].lineInside, first[i].lineInside);
    }
    const TMapFile* map = FindMapFile(routines_[0]);
    EXPECT_TRUE(map->IsValid());
    EXPECT_EQ(map->BaseOfCode(), codeBase_);
    EXPECT_TRUE(IsTextEqualW(map->ModuleFileName(), dll_));
    Unload();
    VirtualFree(blocker, 0, MEM_RELEASE);
}

TEST_F(MapFileCache, NewerModuleFileDropsTheCachedMap) {
    ASSERT_TRUE(Load());
    WriteZun(DataFor("Old", 100));
    const std::wstring oldName = L"MapTestDll.cpp.OldMapTestBeta";
    EXPECT_EQ(GetProcNameFromMapFile(routines_[1]), oldName);
    Unload();

    // new symbol data, the module file unchanged: the cached map stays
    WriteZun(DataFor("New", 500));
    ASSERT_TRUE(Load());
    EXPECT_EQ(GetProcNameFromMapFile(routines_[1]), oldName);
    const uint32_t base = A(module_);
    Unload();

    // the same file written again one second later (within one 2-second step of a DOS time)
    HANDLE f = CreateFileW(dll_.c_str(), FILE_WRITE_ATTRIBUTES | GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    FILETIME written;
    GetFileTime(f, nullptr, nullptr, &written);
    ULARGE_INTEGER t{{written.dwLowDateTime, written.dwHighDateTime}};
    t.QuadPart = (t.QuadPart / 20000000) * 20000000 + 10000000;  // the odd second of its 2-second step
    FILETIME oddSecond{t.LowPart, t.HighPart};
    SetFileTime(f, nullptr, nullptr, &oddSecond);
    CloseHandle(f);
    ASSERT_TRUE(Load());
    EXPECT_EQ(A(module_), base);
    EXPECT_EQ(GetProcNameFromMapFile(routines_[1]), L"MapTestDll.cpp.NewMapTestBeta");
    EXPECT_EQ(FindMapFile(routines_[1])->FindLine(routines_[1]), LineOf(1, 500));

    // the even second: one more change inside the same DOS time step
    WriteZun(DataFor("Third", 900));
    f = CreateFileW(dll_.c_str(), FILE_WRITE_ATTRIBUTES | GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {  // the loaded module's file may refuse attribute changes
        t.QuadPart -= 10000000;
        FILETIME evenSecond{t.LowPart, t.HighPart};
        SetFileTime(f, nullptr, nullptr, &evenSecond);
        CloseHandle(f);
        EXPECT_EQ(GetProcNameFromMapFile(routines_[1]), L"MapTestDll.cpp.ThirdMapTestBeta");
    }
}

TEST_F(MapFileCache, ModuleWithoutSymbolsAndNonModuleMemory) {
    ASSERT_TRUE(Load());
    // no ".zun": an invalid map, remembered under the module's key (the same object on the next lookup)
    const TMapFile* none = FindMapFile(routines_[0]);
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->IsValid());
    EXPECT_EQ(FindMapFile(routines_[2]), none);
    EXPECT_EQ(GetProcNameFromMapFile(routines_[0]), L"");
    std::wstring m, u, p;
    void* a = nullptr;
    int line = 7;
    EXPECT_FALSE(GetMapFileInfos(routines_[0], m, u, p, a, line));
    // the ".zun" written later is not seen until the module changes
    WriteZun(DataFor("", 100));
    EXPECT_FALSE(FindMapFile(routines_[0])->IsValid());

    void* heap = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    const TMapFile* anon = FindMapFile(heap);
    ASSERT_NE(anon, nullptr);
    EXPECT_FALSE(anon->IsValid());
    VirtualFree(heap, 0, MEM_RELEASE);
    EXPECT_FALSE(FindMapFile(P(0x10))->IsValid());  // unmapped
    EXPECT_NE(FindMapFile(nullptr), nullptr);       // the program's own module
}

TEST_F(MapFileCache, InfosOfTheCallersReturnAddress) {
    ASSERT_TRUE(Load());
    WriteZun(DataFor("", 100));
    auto call =
        reinterpret_cast<bool(__cdecl*)(TMapFileInfos, std::wstring&, std::wstring&, std::wstring&, void*&, int&)>(
            routines_[3]);
    std::wstring moduleName, unitName, publicName;
    void* publicAddr = nullptr;
    int line = -5;
    ASSERT_TRUE(call(&GetMapFileInfos, moduleName, unitName, publicName, publicAddr, line));
    EXPECT_TRUE(IsTextEqualW(moduleName, dll_));
    EXPECT_EQ(unitName, L"MapTestDll.cpp");
    EXPECT_EQ(publicName, L"MapTestCallInfos");
    EXPECT_EQ(publicAddr, routines_[3]);
    EXPECT_EQ(line, LineOf(3, 100) + 1);  // past the routine's first byte
}

TEST_F(MapFileCache, MinimalDataNamesTheModule) {
    ASSERT_TRUE(Load());
    TData d;
    d.minimal = true;
    d.segs = {{0, codeSize_, "", true}};
    std::vector<uint32_t> rel;
    for (int i = 0; i < kRoutineCount; ++i)
        rel.push_back(A(routines_[i]) - codeBase_);
    std::sort(rel.begin(), rel.end());
    for (uint32_t r : rel)
        d.pubs.push_back({"", r});
    WriteZun(Build(d));
    int rank = 0;
    for (int j = 0; j < kRoutineCount; ++j)
        rank += A(routines_[j]) < A(routines_[0]);
    EXPECT_EQ(GetProcNameFromMapFile(routines_[0]),
              L"segment%0.public%" + std::to_wstring(rank) + L" (MapTestDll.dll)");
    EXPECT_EQ(FindMapFile(routines_[0])->FindLine(routines_[0]), -1);
    int line = 3;
    void* minAddr = nullptr;
    void* maxAddr = nullptr;
    GetLineNumber(routines_[0], line, minAddr, maxAddr);
    EXPECT_EQ(line, 0);  // negative becomes 0
}

TEST_F(MapFileCache, CorruptResourceFallsToTheZunBesideCorruptZunIgnored) {
    // the DLL variant with a refused symbol resource, under the fixture's file name
    ASSERT_TRUE(CopyFileW((ExeDir() + L"MapTestDllRes.dll").c_str(), dll_.c_str(), FALSE));
    ASSERT_TRUE(Load());
    ASSERT_FALSE(ResToStr(module_, L"ZUN", L"EXCEPT").empty());
    const std::string good = DataFor("", 100);
    std::string corrupt = good;
    corrupt[40] = static_cast<char>(corrupt[40] ^ 0x55);  // one payload byte: the checksum of the plain stream fails
    WriteZun(corrupt);
    TMapFile refused(true, "", dll_, module_, true, false);
    EXPECT_FALSE(refused.IsValid());
    EXPECT_TRUE(refused.Segments().empty() && refused.Publics().empty() && refused.Lines().empty());
    WriteZun(good);
    TMapFile m(true, "", dll_, module_, true, false);
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.FindPublic(routines_[0]).Name, L"MapTestAlpha");
    TMapFile onlyZun(true, "", dll_, module_, true, true);
    EXPECT_TRUE(onlyZun.IsValid());
}

TEST_F(MapFileCache, DisassemblerCallbacks) {
    ASSERT_TRUE(Load());
    WriteZun(DataFor("", 100));
    InitializeZunMapFile();
    ASSERT_NE(ProcNameCallback, nullptr);
    ASSERT_NE(LineCallback, nullptr);
    EXPECT_EQ(ProcNameCallback(routines_[2]), L"MapTestDll.cpp.MapTestGamma");
    void* begin = nullptr;
    int len = 0;
    EXPECT_EQ(LineCallback(P(A(routines_[2]) + 1), &begin, &len), LineOf(2, 100) + 1);
    EXPECT_EQ(begin, routines_[2]);
    EXPECT_GT(len, 1);
    EXPECT_EQ(LineCallback(routines_[2], nullptr, nullptr), LineOf(2, 100));
    FinalizeZunMapFile();
    EXPECT_EQ(ProcNameCallback, nullptr);
    EXPECT_EQ(LineCallback, nullptr);
}

// Eight threads look up while another keeps emptying the cache, so that maps are rebuilt and retired under them.
struct TSharedRun {
    MapFileCache* test;
    void* routines[kRoutineCount];
    std::wstring names[kRoutineCount];
    int lines[kRoutineCount];
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0}, wrong{0}, clears{0};
};

DWORD WINAPI LookupThread(void* arg) {
    auto* run = static_cast<TSharedRun*>(arg);
    while (!run->stop) {
        for (int i = 0; i < kRoutineCount; ++i) {
            if (GetProcNameFromMapFile(run->routines[i]) != run->names[i])
                ++run->wrong;
            int line = 0;
            void* minAddr = nullptr;
            void* maxAddr = nullptr;
            GetLineNumber(run->routines[i], line, minAddr, maxAddr);
            if (line != run->lines[i])
                ++run->wrong;
            ++run->lookups;
        }
    }
    return 0;
}

DWORD WINAPI ClearThread(void* arg) {
    auto* run = static_cast<TSharedRun*>(arg);
    while (!run->stop) {
        MapFileCache_Clear();
        ++run->clears;
        Sleep(1);
    }
    return 0;
}

TEST_F(MapFileCache, ThreadsLookUpWhileMapsAreReloaded) {
    ASSERT_TRUE(Load());
    WriteZun(DataFor("", 100));
    TSharedRun run;
    for (int i = 0; i < kRoutineCount; ++i) {
        run.routines[i] = routines_[i];
        run.names[i] = L"MapTestDll.cpp." + std::wstring(kRoutines[i], kRoutines[i] + strlen(kRoutines[i]));
        run.lines[i] = LineOf(i, 100);
    }
    std::vector<HANDLE> threads;
    for (int i = 0; i < 8; ++i)
        threads.push_back(CreateThread(nullptr, 0, &LookupThread, &run, 0, nullptr));
    threads.push_back(CreateThread(nullptr, 0, &ClearThread, &run, 0, nullptr));
    // Until enough lookups met enough reloads; the limit only catches a hang.
    const DWORD start = GetTickCount();
    while ((run.lookups <= 100 || run.clears <= 10) && GetTickCount() - start < 30000)
        Sleep(10);
    run.stop = true;
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 30000);
    for (HANDLE h : threads)
        CloseHandle(h);
    EXPECT_EQ(run.wrong.load(), 0);
    EXPECT_GT(run.lookups.load(), 100);
    EXPECT_GT(run.clears.load(), 10);
}

// A thread that holds the cache's lock past the time-out (here stopped inside it at an allocation) while another
// thread's map is refused: the refused map is still freed at the end, and so is the one retired under the lock.
DWORD WINAPI ReplaceStoppingInside(void* map) {
    TMapFileKey key{L"C:\\held\\module.dll", {1, 1}, 1, 0x10000000};
    StopAllocationOf = GetCurrentThreadId();
    MapFileCache_Add(key, static_cast<TMapFile*>(map));  // retires the cached map of the same file under the lock
    return 0;
}

TEST(MapFileCacheLock, AMapRefusedAfterTheTimeOutIsFreedWithTheOthers) {
    FinalizeZunMapFile();
    InitializeZunMapFile();
    TMapFile* maps[3];
    for (int i = 0; i < 3; ++i) {
        maps[i] = new TMapFile(false, std::string(), std::wstring(), nullptr, true, false);
        WatchedBlocks[i] = maps[i];
        WatchedFreed[i] = false;
    }
    MapFileCache_Add(TMapFileKey{L"C:\\held\\module.dll", {0, 0}, 1, 0x10000000}, maps[0]);
    AllocationStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AllocationGoesOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = CreateThread(nullptr, 0, &ReplaceStoppingInside, maps[1], 0, nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(AllocationStopped, 10000), WAIT_OBJECT_0);
    // The lock is not obtained in time: the map is retired without it.
    MapFileCache_Add(TMapFileKey{L"C:\\other\\module.dll", {0, 0}, 1, 0x20000000}, maps[2]);
    SetEvent(AllocationGoesOn);
    EXPECT_EQ(WaitForSingleObject(holder, 10000), WAIT_OBJECT_0);
    CloseHandle(holder);
    CloseHandle(AllocationStopped);
    CloseHandle(AllocationGoesOn);
    FinalizeZunMapFile();
    InitializeZunMapFile();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(WatchedFreed[i]) << "map " << i;
        WatchedBlocks[i] = nullptr;
    }
}

}  // namespace
