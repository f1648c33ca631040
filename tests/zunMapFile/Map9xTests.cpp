// The 9x line's ANSI calls of the cache (module file name, file facts, the ".zun" beside the module), run with Wine
// reporting Windows 98 to this program.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/zunMapFile/SymbolWriter.h"
#include "zunExcept/inspect/zunMapFile.h"

namespace {

using namespace symtest;

uint32_t A(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

TEST(MapFile9x, ModuleAndSideFileThroughTheAnsiCalls) {
    ASSERT_NE(GetVersion() & 0x80000000u, 0u) << "Wine does not report the 9x line to this program";
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe, n);
    dir = dir.substr(0, dir.find_last_of('\\') + 1);
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string work = std::string(tmp) + "zunMap9x" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(work.c_str(), nullptr);
    const std::string dll = work + "MapTestDll.dll", zun = work + "MapTestDll.zun";
    ASSERT_TRUE(CopyFileA((dir + "MapTestDll.dll").c_str(), dll.c_str(), FALSE));
    HMODULE module = LoadLibraryA(dll.c_str());
    ASSERT_NE(module, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    const uint32_t codeBase = A(module) + IMAGE_FIRST_SECTION(nt)->VirtualAddress;
    void* beta = reinterpret_cast<void*>(GetProcAddress(module, "MapTestBeta"));
    ASSERT_NE(beta, nullptr);

    TData d;
    d.segs = {{0, IMAGE_FIRST_SECTION(nt)->Misc.VirtualSize, "Nine.cpp"}};
    d.pubs = {{"Beta", A(beta) - codeBase}};
    d.lines = {{42, A(beta) - codeBase}};
    const std::string data = Build(d);
    HANDLE f = CreateFileA(zun.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(f);

    EXPECT_EQ(GetProcNameFromMapFile(beta), L"Nine.cpp.Beta");
    const TMapFile* map = FindMapFile(beta);
    EXPECT_EQ(map->FindLine(beta), 42);
    EXPECT_EQ(map->ModuleFileName().size(), dll.size());
    FreeLibrary(module);
    DeleteFileA(zun.c_str());
    DeleteFileA(dll.c_str());
    RemoveDirectoryA(work.c_str());
}

}  // namespace
