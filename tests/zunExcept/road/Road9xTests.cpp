// The start-up and trace file-mapping calls on the 9x line, run with Wine reporting Windows 98 to this program:
// the program-file checksum and the trace block. Wine's wide calls work on every version, so each case also checks
// that the ANSI path was taken.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptFileCheck.h"
#include "zunExcept/road/zunExceptTrace.h"

namespace {

LONG Taken(TAnsiPath path, LONG before) {
    return AnsiPathCount[path] - before;
}

TEST(Road9x, WineReportsTheNineXLine) {
    ASSERT_TRUE(IsWin9x()) << "GetVersion " << std::hex << GetVersion();
}

std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
}

bool WriteAll(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(f);
    return ok;
}

// A copy of this program with its checksum field filled in (the image sum computed here over the bytes), then
// one byte flipped: the check maps each file and tells them apart.
TEST(Road9x, TheChecksumCheckRunsOnTheProgramFile) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    HANDLE f = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> image(GetFileSize(f, nullptr));
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(f, image.data(), static_cast<DWORD>(image.size()), &read, nullptr));
    CloseHandle(f);
    ASSERT_EQ(read, image.size());
    size_t field = 0;
    ASSERT_TRUE(FindCheckSumField(image.data(), image.size(), field));
    uint32_t sum = CalcCheckSum(image.data(), field, 0);
    sum = CalcCheckSum(image.data() + field + 4, image.size() - field - 4, sum) + static_cast<uint32_t>(image.size());
    std::memcpy(&image[field], &sum, 4);

    const std::wstring path = TempFile(L"zunRoad9xImage");
    const LONG before = AnsiPathCount[apImageSum];
    ASSERT_TRUE(WriteAll(path, image));
    EXPECT_EQ(CheckImageFile(path.c_str()), TImageSum::intact);
    image[image.size() / 2] ^= 0x01;
    ASSERT_TRUE(WriteAll(path, image));
    EXPECT_EQ(CheckImageFile(path.c_str()), TImageSum::damaged);
    EXPECT_EQ(Taken(apImageSum, before), 2);
    DeleteFileW(path.c_str());
}

// The outside tool's block under its local name (the 9x line has no "Global\" namespace).
TEST(Road9x, TheTraceBlockOpens) {
    constexpr DWORD size = 4096;
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, L"zunTraceProcessMap");
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size));
    ASSERT_NE(view, nullptr);
    std::memset(view, 'x', size);
    const LONG before = AnsiPathCount[apTraceMap];
    EXPECT_TRUE(WriteTraceBlock("report \xE2\x82\xAC text", 100));
    EXPECT_STREQ(view, "report \xE2\x82\xAC text");
    EXPECT_EQ(Taken(apTraceMap, before), 1);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    EXPECT_FALSE(WriteTraceBlock("no block", 100));
}

}  // namespace
