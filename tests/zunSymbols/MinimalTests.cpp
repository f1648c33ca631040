// Minimal symbol data: ZunSymDll.dll carries placeholders in its resource and "MinDebugInfo" in its settings;
// the full data lies in ZunSymDll.zun beside it (the build writes both). Each case copies the DLL into a folder
// of its own with or without a ".zun" and loads it there.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

std::wstring ExeFolder() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring s(buf, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

std::string ReadAll(const std::wstring& name) {
    std::ifstream f(name.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::wstring& name, const std::string& data) {
    std::ofstream f(name.c_str(), std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class MinimalSymbols : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ZunExceptInit(); }
    static void TearDownTestSuite() { ZunExceptDone(); }

    // A folder holding ZunSymDll.dll and, when zun is not empty, ZunSymDll.zun with those bytes.
    HMODULE LoadCopy(const std::wstring& name, const std::string& zun) {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        folder_ = std::wstring(tmp) + L"zunSymbols" + std::to_wstring(GetCurrentProcessId()) + L"_" + name + L"\\";
        CreateDirectoryW(folder_.c_str(), nullptr);
        dll_ = folder_ + L"ZunSymDll.dll";
        EXPECT_TRUE(CopyFileW((ExeFolder() + L"ZunSymDll.dll").c_str(), dll_.c_str(), FALSE));
        DeleteFileW((folder_ + L"ZunSymDll.zun").c_str());
        if (!zun.empty())
            WriteAll(folder_ + L"ZunSymDll.zun", zun);
        module_ = LoadLibraryW(dll_.c_str());
        return module_;
    }

    void TearDown() override {
        MapFileCache_Clear();
        if (module_)
            FreeLibrary(module_);
        DeleteFileW((folder_ + L"ZunSymDll.zun").c_str());
        DeleteFileW(dll_.c_str());
        RemoveDirectoryW(folder_.c_str());
    }

    std::wstring folder_, dll_;
    HMODULE module_ = nullptr;
};

std::string OwnZun() {
    return ReadAll(ExeFolder() + L"ZunSymDll.zun");
}
std::string OtherBuildZun() {
    return ReadAll(ExeFolder() + L"ZunSymDllOther.zun");
}
std::string Damaged() {
    std::string z = OwnZun();
    if (z.size() > 100)
        z[z.size() / 2] = static_cast<char>(z[z.size() / 2] ^ 0x40);
    return z;
}
std::string Truncated() {
    return OwnZun().substr(0, 40);
}

struct TCase {
    const wchar_t* name;
    std::string (*zun)();  // nil: no ".zun"
    bool names;            // the full data is used
};

const TCase CCases[] = {
    {L"own", &OwnZun, true},           {L"none", nullptr, false},
    {L"other", &OtherBuildZun, false},  // identity differs from MinDebugInfo: refused
    {L"damaged", &Damaged, false},      // same identity, payload broken: refused
    {L"truncated", &Truncated, false},
};

TEST_F(MinimalSymbols, NamesOnlyFromTheMatchingZunFile) {
    ASSERT_FALSE(OwnZun().empty()) << "the build writes ZunSymDll.zun beside the tests";
    for (const TCase& c : CCases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        const HMODULE m = LoadCopy(c.name, c.zun ? c.zun() : std::string());
        ASSERT_NE(m, nullptr);
        const auto target = reinterpret_cast<const uint8_t*>(GetProcAddress(m, "SymDllTarget"));
        ASSERT_NE(target, nullptr);
        const TMapFile* map = FindMapFile(target);
        ASSERT_TRUE(map->IsValid());
        const std::wstring name = GetProcNameFromMapFile(target);
        if (c.names) {
            EXPECT_EQ(name, L"ZunSymDll.cpp.SymDllTarget");
            EXPECT_GT(map->FindLine(target + 3), 0);
            EXPECT_TRUE(map->MinDebugInfo().empty());
        } else {
            EXPECT_TRUE(std::regex_match(name, std::wregex(L"segment%\\d+\\.public%\\d+ \\(ZunSymDll\\.dll\\)")))
                << std::string(name.begin(), name.end());
            EXPECT_EQ(map->FindLine(target + 3), -1);
            EXPECT_EQ(map->MinDebugInfo().size(), 31u);
        }
        TearDown();
        module_ = nullptr;
    }
}

}  // namespace
