// The trace export asked from another process: TraceDemo.exe runs with the library armed; this driver finds
// zunTraceProcess in the demo's export table and starts it there with CreateRemoteThread, as an outside tool does.
#include <gtest/gtest.h>
#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/road/zunExceptTrace.h"

namespace {

// The limit counts the terminating zero, so at most limit-1 bytes are kept, and a cut never splits
// a character: "ab"+euro is 5 bytes, and limit 5 leaves room for 4, which would end inside the
// euro, so only "ab" stays. Bytes with no lead byte are cut at limit-1.
TEST(CutUtf8, WholeCharactersBelowTheLimit) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct {
        std::string text;
        size_t limit;
        std::string want;
    } cases[] = {
        {"abcdef", 0, ""},
        {"abcdef", 1, ""},
        {"abcdef", 4, "abc"},
        {"abcdef", 6, "abcde"},
        {"abcdef", 7, "abcdef"},
        {"ab" + euro, 4, "ab"},
        {"ab" + euro, 5, "ab"},
        {"ab" + euro, 6, "ab" + euro},
        {"a" + euro + "b", 5, "a" + euro},
        {"\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"},
        {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80"},  // no lead byte: cut at the limit
    };
    for (const auto& c : cases)
        EXPECT_EQ(CutUtf8(c.text, c.limit), c.want) << c.text.size() << " bytes, limit " << c.limit;
}

// Puts name in the directory of the running executable; with no backslash, find_last_of gives
// npos, and npos+1 wraps to 0, so the bare name is returned.
std::wstring BesideExe(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

// RVA of a named export in a PE file, 0 when absent; every read checked against the file's size.
uint32_t ExportRva(const std::wstring& file, const char* wanted) {
    HANDLE f = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    std::vector<uint8_t> b(GetFileSize(f, nullptr));
    DWORD got = 0;
    const bool read = ReadFile(f, b.data(), static_cast<DWORD>(b.size()), &got, nullptr) && got == b.size();
    CloseHandle(f);
    // 0x40 bytes hold the DOS header, whose e_lfanew at 0x3C is read next.
    if (!read || b.size() < 0x40)
        return 0;
    // Both readers return 0 for a read past the end of the buffer, so later offsets taken from a
    // damaged file give zeros instead of out-of-range reads.
    auto u32 = [&](size_t at) -> uint32_t {
        uint32_t v = 0;
        if (at + 4 <= b.size())
            std::memcpy(&v, &b[at], 4);
        return v;
    };
    auto u16 = [&](size_t at) -> uint16_t {
        return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
    };
    // The optional header follows the 4-byte signature and the 20-byte file header;
    // SizeOfOptionalHeader at nt+20 gives where the section headers start, and NumberOfSections is
    // at nt+6.
    const size_t nt = u32(0x3C);
    const size_t opt = nt + 24;
    const size_t sections = opt + u16(nt + 20);
    const uint16_t count = u16(nt + 6);
    // Maps an RVA to a file offset through the 40-byte section headers (VirtualAddress at 12,
    // SizeOfRawData at 16, PointerToRawData at 20): RVA 0x2010 in a section at 0x2000 with raw
    // data at 0x600 gives 0x610. An RVA outside every section gives an offset past the end of the
    // file.
    auto offset = [&](uint32_t rva) -> size_t {
        for (uint16_t i = 0; i < count; ++i) {
            const size_t s = sections + 40 * i;
            const uint32_t va = u32(s + 12), size = u32(s + 16), raw = u32(s + 20);
            if (rva >= va && rva < va + size)
                return rva - va + raw;
        }
        return SIZE_MAX - 8;
    };
    // Offset 96 of a PE32 optional header is the export directory's RVA; in that directory
    // NumberOfNames sits at 24, and the function, name and ordinal tables at 28, 32 and 36.
    const size_t dir = offset(u32(opt + 96));
    const uint32_t names = u32(dir + 24);
    const size_t functions = offset(u32(dir + 28)), nameTable = offset(u32(dir + 32)), ordinals = offset(u32(dir + 36));
    for (uint32_t i = 0; i < names && i < 0x10000; ++i) {
        const size_t name = offset(u32(nameTable + 4 * i));
        const size_t len = std::strlen(wanted);
        // Comparing len+1 bytes includes the zero, so a longer name that merely starts with wanted
        // does not match. The name's ordinal then indexes the function table.
        if (name + len < b.size() && std::memcmp(&b[name], wanted, len + 1) == 0)
            return u32(functions + 4 * u16(ordinals + 2 * i));
    }
    return 0;
}

// The load base of TraceDemo.exe inside the demo process, or 0 when no module has that name; the
// export's RVA is added to it.
uintptr_t RemoteBase(DWORD pid) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    MODULEENTRY32W me{};
    me.dwSize = sizeof me;
    uintptr_t base = 0;
    for (BOOL ok = Module32FirstW(snap, &me); ok; ok = Module32NextW(snap, &me))
        if (_wcsicmp(me.szModule, L"TraceDemo.exe") == 0)
            base = reinterpret_cast<uintptr_t>(me.modBaseAddr);
    CloseHandle(snap);
    return base;
}

class TraceExport : public ::testing::Test {
  protected:
    // The event names carry this process's id and are made here as manual-reset events; the demo
    // only opens them, so they must exist before it starts.
    void SetUp() override {
        const std::wstring prefix = L"ZunTraceTests-" + std::to_wstring(GetCurrentProcessId());
        ready = CreateEventW(nullptr, TRUE, FALSE, (prefix + L"-ready").c_str());
        next = CreateEventW(nullptr, TRUE, FALSE, (prefix + L"-next").c_str());
        const std::wstring exe = BesideExe(L"TraceDemo.exe");
        std::wstring cmd = L"\"" + exe + L"\" " + prefix;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the demo did not start";
        const uint32_t rva = ExportRva(exe, "zunTraceProcess");
        ASSERT_NE(rva, 0u) << "no export zunTraceProcess";
        const uintptr_t base = RemoteBase(pi.dwProcessId);
        ASSERT_NE(base, 0u);
        // This address is only meaningful inside the demo's process and is only used as a remote
        // thread start.
        entry = reinterpret_cast<LPTHREAD_START_ROUTINE>(base + rva);
    }
    void TearDown() override {
        // Setting next releases the demo's main thread and its parked threads, so the demo can end
        // with 0; code keeps 99 if GetExitCodeProcess fails.
        SetEvent(next);
        if (pi.hProcess) {
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
            DWORD code = 99;
            GetExitCodeProcess(pi.hProcess, &code);
            EXPECT_EQ(code, 0u) << "the demo ended normally";
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        CloseHandle(ready);
        CloseHandle(next);
    }
    // Runs the export in the demo with maxLen; its exit code.
    DWORD Trace(int maxLen) {
        // maxLen travels as the thread parameter, and the thread's exit code is the export's
        // result; 99 marks a thread that never ran.
        HANDLE t = CreateRemoteThread(pi.hProcess, nullptr, 0, entry,
                                      reinterpret_cast<void*>(static_cast<intptr_t>(maxLen)), 0, nullptr);
        EXPECT_NE(t, nullptr);
        if (!t)
            return 99;
        EXPECT_EQ(WaitForSingleObject(t, 120000), WAIT_OBJECT_0) << "the trace thread hangs";
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        CloseHandle(t);
        return code;
    }
    bool Alive() { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }

    HANDLE ready = nullptr, next = nullptr;
    PROCESS_INFORMATION pi{};
    LPTHREAD_START_ROUTINE entry = nullptr;
};

// A named mapping that the export writes the report into when it exists; filling it with 0xAA
// first shows which bytes were written.
struct TBlock {
    HANDLE mapping;
    uint8_t* view;
    explicit TBlock(DWORD size) {
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, L"zunTraceProcessMap");
        view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size));
        if (view)
            std::memset(view, 0xAA, size);
    }
    ~TBlock() {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    // Length of the text before the zero byte, -1 without one in the first `size` bytes.
    int TextLength(size_t size) const {
        const void* zero = std::memchr(view, 0, size);
        return zero ? static_cast<int>(static_cast<const uint8_t*>(zero) - view) : -1;
    }
    // With MB_ERR_INVALID_CHARS the conversion fails on any broken sequence, so a character cut in
    // half gives 0 here.
    bool ValidUtf8(int len) const {
        return len == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(view), len,
                                               nullptr, 0) > 0;
    }
};

// The text stays below both limits: maxLen 100 allows 99 bytes plus the zero, and a 4096-byte view
// allows 4095. The slack of 3 covers a cut that backs off a partial UTF-8 character.
TEST_F(TraceExport, BlockCutToMaxLenAndViewSize) {
    struct {
        DWORD blockSize;
        int maxLen;
        int maxText;
    } cases[] = {{0x4000, 100, 99}, {4096, 1000000, 4095}};
    for (const auto& c : cases) {
        TBlock block(c.blockSize);
        ASSERT_NE(block.view, nullptr);
        EXPECT_EQ(Trace(c.maxLen), 0u);
        const int len = block.TextLength(c.blockSize);
        EXPECT_GE(len, c.maxText - 3) << "the report is longer than the block: cut near the end";
        EXPECT_LE(len, c.maxText);
        EXPECT_TRUE(block.ValidUtf8(len));
        if (len > 0 && static_cast<DWORD>(len) + 1 < c.blockSize) {
            EXPECT_EQ(block.view[len + 1], 0xAA) << "nothing written after the zero byte";
        }
        EXPECT_TRUE(Alive()) << "maxLen " << c.maxLen;
    }
}

// One MiB holds the whole report; the demo's sixteen parked threads make it pass 8192 bytes.
TEST_F(TraceExport, WholeReportListsThreads) {
    TBlock block(1 << 20);
    ASSERT_NE(block.view, nullptr);
    EXPECT_EQ(Trace(1 << 20), 0u);
    const int len = block.TextLength(1 << 20);
    ASSERT_GT(len, 0);
    const std::string text(reinterpret_cast<const char*>(block.view), len);
    EXPECT_NE(text.find("main thread"), std::string::npos) << text.substr(0, 2000);
    EXPECT_GT(len, 8192) << "longer than the blocks of the cut cases";
    EXPECT_TRUE(Alive());
}

// With maxLen 0 the report goes to the clipboard instead of the block; emptying the clipboard
// first means any text found was put there by the export.
TEST_F(TraceExport, ZeroMaxLenFillsTheClipboard) {
    TBlock block(4096);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(Trace(0), 0u);
    EXPECT_EQ(block.view[0], 0xAA) << "the block stays untouched";
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    std::wstring text;
    if (data) {
        const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(data));
        if (p)
            text = p;
        GlobalUnlock(data);
    }
    CloseClipboard();
    EXPECT_GT(text.size(), 1000u) << "the whole report on the clipboard";
    EXPECT_TRUE(Alive());
}

// No mapping exists here: the export still returns 0 and the demo keeps running.
TEST_F(TraceExport, MissingBlockIsIgnored) {
    EXPECT_EQ(Trace(100), 0u);
    EXPECT_TRUE(Alive());
}

}  // namespace
