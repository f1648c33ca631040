// The restart hand-over block: its name and layout, and its reception by a successor started here (this program
// acting as the old instance), with genuine and forged blocks. Built a second time with ZUN_RESTART_9X, where this
// program and its successor run as the 9x line (Wine reports Windows 98 to both): the successor opens the block by
// its ANSI name.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zunExcept/road/zunExceptCheckRestart.h"
#include "zunExcept/support/zunKernelCalls.h"

namespace {

#ifdef ZUN_RESTART_9X
const wchar_t CProbe[] = L"RestartProbe9x.exe";
const char CAnsi[] = " ansi=1\n";  // the reception's ANSI path taken once
#else
const wchar_t CProbe[] = L"RestartProbe.exe";
const char CAnsi[] = " ansi=0\n";
#endif

TEST(RestartBlock, NameIsThePidInLowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(RestartBlockName(0x1A4), L"zunExceptRestart$1a4");
    EXPECT_EQ(RestartBlockName(0), L"zunExceptRestart$0");
    EXPECT_EQ(RestartBlockName(0xFFFFFFFF), L"zunExceptRestart$ffffffff");
}

TEST(RestartBlock, LayoutIsLittleEndianPidHandleThenTenTimes) {
    TRestartBlock block;
    block.pid = 0x11223344;
    block.handle = 0xA0B0C0D0;
    for (int i = 0; i < 10; ++i)
        block.times[i] = 0x0102030405060708ull + i;
    uint8_t raw[CRestartBlockSize];
    std::memset(raw, 0xEE, sizeof raw);
    EncodeRestartBlock(block, raw);
    const uint8_t head[8] = {0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(std::memcmp(raw, head, 8), 0);
    const uint8_t last[8] = {0x08 + 9, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(raw + 80, last, 8), 0);

    TRestartBlock back;
    ASSERT_TRUE(DecodeRestartBlock(raw, sizeof raw, back));
    EXPECT_EQ(back.pid, block.pid);
    EXPECT_EQ(back.handle, block.handle);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(back.times[i], block.times[i]) << i;
}

TEST(RestartBlock, AViewShorterThanTheBlockIsRefused) {
    uint8_t raw[CRestartBlockSize] = {1};
    TRestartBlock back;
    EXPECT_FALSE(DecodeRestartBlock(raw, CRestartBlockSize - 1, back));
    EXPECT_FALSE(DecodeRestartBlock(nullptr, CRestartBlockSize, back));
    EXPECT_EQ(back.pid, 0u);
}

// The native object query, and the trial mapping that stands in where the system has no such query.
TEST(RestartBlock, OnlyAFileMappingIsASection) {
    for (bool (*isSection)(HANDLE) : {&IsSectionHandle, &IsSectionByMapping}) {
        HANDLE map = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
        HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(map && event);
        EXPECT_TRUE(isSection(map));
        EXPECT_FALSE(isSection(event));
        EXPECT_FALSE(isSection(::GetCurrentProcess()));
        EXPECT_FALSE(isSection(nullptr));
        ::CloseHandle(map);
        ::CloseHandle(event);
        EXPECT_FALSE(isSection(map));  // closed
    }
}

// The parent through the tool-help snapshot (where the native process query is missing) is the one the native
// query names (the successor's reception with either is below).
TEST(RestartBlock, TheToolHelpParentIsTheNativeQuerysParent) {
    EXPECT_EQ(ZunKernelFallback::ParentProcessId(), ZeParentProcessId());
}

std::wstring ProbePath() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + CProbe;
}

enum class TPid { parent, notParent };
// The section duplicated into the successor; an event; the successor's own handle of the block (the probe writes
// it in, as a forger that found the value would).
enum class THandleKind { section, event, successorsOwn };

struct TReception {
    std::string line;  // the probe's report
    DWORD ms = 0;      // from resume to its end
};

// Starts the probe suspended, leaves it a block with the given pid and handle, and waits (wide limit) for it.
// toolHelp: the successor finds its parent through the tool-help snapshot.
TReception Receive(TPid pidKind, THandleKind handleKind, bool toolHelp = false) {
    TReception r;
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    const std::wstring out =
        std::wstring(tmp) + L"zunRestartProbe" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    ::DeleteFileW(out.c_str());
    const wchar_t* mode = toolHelp ? L" toolhelp" : handleKind == THandleKind::successorsOwn ? L" own" : L"";
    std::wstring cmd = L"\"" + ProbePath() + L"\" \"" + out + L"\"" + mode;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(ProbePath().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &si, &pi)) {
        ADD_FAILURE() << "probe not started: " << ::GetLastError();
        return r;
    }
    HANDLE map = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, CRestartBlockSize,
                                      RestartBlockName(pi.dwProcessId).c_str());
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE given = nullptr;
    if (handleKind != THandleKind::successorsOwn)
        ::DuplicateHandle(::GetCurrentProcess(), handleKind == THandleKind::section ? map : event, pi.hProcess, &given,
                          0, FALSE, DUPLICATE_SAME_ACCESS);
    TRestartBlock block;
    block.pid = pidKind == TPid::parent ? ::GetCurrentProcessId() : pi.dwProcessId;
    block.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(given));
    block.times[0] = 12345678901ull;
    block.times[9] = 42;
    if (auto* view = static_cast<uint8_t*>(::MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, CRestartBlockSize))) {
        uint8_t raw[CRestartBlockSize];
        EncodeRestartBlock(block, raw);
        std::memcpy(view, raw, sizeof raw);
        ::UnmapViewOfFile(view);
    }
    const DWORD start = ::GetTickCount();
    ::ResumeThread(pi.hThread);
    const bool ended = ::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    r.ms = ::GetTickCount() - start;
    if (!ended) {
        ::TerminateProcess(pi.hProcess, 9);
        ADD_FAILURE() << "the probe hangs";
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(map);
    ::CloseHandle(event);
    if (FILE* f = ::_wfopen(out.c_str(), L"r")) {
        char buf[256] = {};
        if (std::fgets(buf, sizeof buf, f))
            r.line = buf;
        std::fclose(f);
    }
    ::DeleteFileW(out.c_str());
    return r;
}

// The old instance here never ends: a genuine block makes the successor wait for it, bounded.
TEST(RestartReception, AGenuineBlockIsTakenAndANeverEndingParentIsWaitedForBoundedly) {
    for (bool toolHelp : {false, true}) {
        const TReception r = Receive(TPid::parent, THandleKind::section, toolHelp);
        EXPECT_EQ(r.line, std::string("restarted=1 time0=12345678901 time9=42 handle=0") + CAnsi) << toolHelp;
        EXPECT_GE(r.ms, 8000u) << "the successor did not wait for its parent";
        EXPECT_LT(r.ms, 40000u) << "the wait is not bounded";
    }
}

TEST(RestartReception, ForgedBlocksAreIgnored) {
    const struct {
        const char* name;
        TPid pid;
        THandleKind handle;
        int handleOpen;  // the block's own section is closed all the same; any other handle is not the block's
    } cases[] = {
        {"a pid that is not the parent's", TPid::notParent, THandleKind::section, 0},
        {"a handle that is no section", TPid::parent, THandleKind::event, 1},
        {"the successor's own handle of the block", TPid::parent, THandleKind::successorsOwn, 0},
    };
    for (const auto& c : cases) {
        const TReception r = Receive(c.pid, c.handle);
        // Nothing copied, no wait.
        EXPECT_EQ(r.line, "restarted=0 time0=0 time9=0 handle=" + std::to_string(c.handleOpen) + CAnsi) << c.name;
        EXPECT_LT(r.ms, 8000u) << c.name;
    }
}

}  // namespace
