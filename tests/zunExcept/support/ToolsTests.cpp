// System helpers: system description, file names and versions, thunks, handler windows and the PE readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

#include "tests/zunExcept/support/TestImage.h"

namespace {

// ---- System description -----------------------------------------------------------------------------------

TOsFacts Facts(DWORD platform,
               DWORD major,
               DWORD minor,
               DWORD build,
               BYTE productType = VER_NT_WORKSTATION,
               const wchar_t* sp = L"",
               WORD spMajor = 0,
               DWORD recordSize = sizeof(OSVERSIONINFOEXW)) {
    // Builds a version record for DescribeOS. recordSize tells which record size the version was
    // read with; the extra flags keep TOsFacts' defaults unless a case changes them.
    TOsFacts f;
    f.version.dwPlatformId = platform;
    f.version.dwMajorVersion = major;
    f.version.dwMinorVersion = minor;
    f.version.dwBuildNumber = build;
    f.version.wProductType = productType;
    f.version.wServicePackMajor = spMajor;
    wcsncpy(f.version.szCSDVersion, sp, 127);
    f.recordSize = recordSize;
    return f;
}

// Each row feeds one set of facts to DescribeOS and names the expected enum, full description and
// service pack number.
TEST(OsDescription, Table) {
    constexpr DWORD nt = VER_PLATFORM_WIN32_NT, w9x = VER_PLATFORM_WIN32_WINDOWS;
    constexpr BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER;
    struct Case {
        TOsFacts facts;
        TOsEnum e;
        const wchar_t* description;
        uint32_t spNo;
    };
    // Copies the facts, applies one flag change and returns the copy, since Facts has no
    // parameters for the extra flags.
    auto with = [](TOsFacts f, void (*change)(TOsFacts&)) {
        change(f);
        return f;
    };
    // The rows bear out these rules. The service pack number comes from the "Service Pack N" text
    // when the record is short. serverR2 appends a second " R2" to the 2008 R2 text. The Vista
    // media-center flag adds nothing. Unknown NT versions map to "NT New", and unknown 9x versions
    // to "9x New". On 9x the service pack text is never appended, and the row with " A " still
    // reads "Windows 98 SE". Platform 9x with version 3.95 gives osNone.
    const Case cases[] = {
        {Facts(nt, 6, 1, 7601, ws, L"Service Pack 1", 1), osWin7, L"Windows 7 Service Pack 1", 1},
        {Facts(nt, 6, 1, 7601, srv), osWin2008r2, L"Windows 2008 R2", 0},
        {with(Facts(nt, 6, 1, 7601, srv), [](TOsFacts& f) { f.serverR2 = true; }), osWin2008r2, L"Windows 2008 R2 R2",
         0},
        {Facts(nt, 5, 1, 2600, 0, L"Service Pack 3", 0, sizeof(OSVERSIONINFOW)), osWinXP, L"Windows XP Service Pack 3",
         3},
        {Facts(nt, 5, 2, 3790, ws), osWinXP, L"Windows XP", 0},
        {with(Facts(nt, 5, 2, 3790, srv), [](TOsFacts& f) { f.x64 = true; }), osWin2003, L"Windows 2003 x64", 0},
        {with(Facts(nt, 5, 1, 2600), [](TOsFacts& f) { f.mediaCenter = f.tabletPc = f.starter = true; }), osWinXP,
         L"Windows XP Tablet PC Starter Media Center", 0},
        {with(Facts(nt, 6, 0, 6002), [](TOsFacts& f) { f.mediaCenter = true; }), osWinVista, L"Windows Vista", 0},
        {Facts(nt, 6, 0, 6002, srv), osWin2008, L"Windows 2008", 0},
        {Facts(nt, 6, 2, 9200), osWin8, L"Windows 8", 0},
        {Facts(nt, 6, 3, 9600, srv), osWin2012r2, L"Windows 2012 R2", 0},
        {Facts(nt, 6, 4, 1), osWinNtNew, L"Windows NT New", 0},
        {Facts(nt, 10, 0, 19045), osWin10, L"Windows 10", 0},
        {Facts(nt, 11, 0, 1), osWinNtNew, L"Windows NT New", 0},
        {Facts(nt, 3, 51, 1057), osWinNtOld, L"Windows NT 3", 0},
        {Facts(nt, 4, 0, 1381, ws, L"Service Pack 6", 6), osWinNt4, L"Windows NT 4 Service Pack 6", 6},
        {Facts(nt, 5, 0, 2195, srv), osWin2k, L"Windows 2000", 0},
        {Facts(w9x, 4, 0, 950), osWin95, L"Windows 95", 0},
        {Facts(w9x, 4, 0, 1111), osWin95osr2, L"Windows 95 OSR-2", 0},
        {Facts(w9x, 4, 10, 1998), osWin98, L"Windows 98", 0},
        {Facts(w9x, 4, 10, 0x040A0000 | 2222, 0, L" A "), osWin98se, L"Windows 98 SE", 0},  // no suffix on 9x
        {Facts(w9x, 4, 10, 3000), osWinME, L"Windows ME", 0},
        {Facts(w9x, 4, 90, 3000), osWinME, L"Windows ME", 0},
        {Facts(w9x, 4, 91, 1), osWin9xNew, L"Windows 9x New", 0},
        {Facts(w9x, 5, 0, 1), osWin9xNew, L"Windows 9x New", 0},
        {Facts(w9x, 3, 95, 1), osNone, L"None", 0},
    };
    for (const auto& c : cases) {
        const TOS os = DescribeOS(c.facts);
        EXPECT_EQ(os.Enum, c.e) << c.description;
        EXPECT_EQ(os.description, c.description);
        EXPECT_EQ(os.spNo, c.spNo) << c.description;
        // Exactly one of the two family enums carries the value, chosen by win9x; the other is
        // osNone.
        EXPECT_EQ(os.win9x ? os.win9xEnum : os.winNtEnum, c.e);
        EXPECT_EQ(os.win9x ? os.winNtEnum : os.win9xEnum, osNone);
    }
    // On 9x only the low word of the build counts: 0x040A08AE gives 0x08AE. NT keeps the full
    // build, 0x12345.
    EXPECT_EQ(DescribeOS(Facts(w9x, 4, 10, 0x040A08AE)).build, 0x08AEu);
    EXPECT_EQ(DescribeOS(Facts(nt, 6, 1, 0x12345)).build, 0x12345u);
}

// A GetVersionExW that refuses the extended record, as early NT systems do.
BOOL WINAPI OldGetVersionEx(OSVERSIONINFOW* info) {
    // Accepts only the short record. A reader that offers the extended record first must retry
    // with the short one to get an answer.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW))
        return FALSE;
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 2195;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    wcscpy(info->szCSDVersion, L"Service Pack 4");
    return TRUE;
}
// Replaces RtlGetVersion with one that always reports a failing, negative status.
LONG WINAPI FailingRtlGetVersion(OSVERSIONINFOEXW*) {
    return static_cast<LONG>(0xC0000001);
}

// A missing and a failing RtlGetVersion must both fall back to GetVersionExW with the short
// record.
TEST(OsDescription, VersionRecordFallbacks) {
    TOsFacts facts;
    for (TRtlGetVersion rtl : {static_cast<TRtlGetVersion>(nullptr), &FailingRtlGetVersion}) {
        ASSERT_TRUE(ReadNtVersion(rtl, &OldGetVersionEx, facts));
        EXPECT_EQ(facts.recordSize, sizeof(OSVERSIONINFOW));
        const TOS os = DescribeOS(facts);
        EXPECT_EQ(os.Enum, osWin2k);
        EXPECT_EQ(os.spNo, 4u);  // the number behind "Service Pack"
        EXPECT_EQ(os.description, L"Windows 2000 Service Pack 4");
    }
    // With neither function there is nothing to read, so the call fails.
    EXPECT_FALSE(ReadNtVersion(nullptr, nullptr, facts));
}

// One slot per thread index, each written by RecordOS.
std::atomic<const TOS*> seen[8];
DWORD WINAPI RecordOS(void* p) {
    // The thread parameter is the slot index, from 0 to 7.
    seen[reinterpret_cast<uintptr_t>(p)] = &OS();
    return 0;
}

TEST(OsDescription, RunningSystem) {
    // Several threads asking at once all see the one complete description.
    std::vector<HANDLE> threads;
    for (int i = 0; i < 8; ++i)
        threads.push_back(
            CreateThread(nullptr, 0, &RecordOS, reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0, nullptr));
    // Waits up to 10 s for all eight threads before checking the slots.
    WaitForMultipleObjects(8, threads.data(), TRUE, 10000);
    for (HANDLE h : threads)
        CloseHandle(h);
    const TOS& os = OS();
    // Every thread must have got the address of the same description object.
    for (auto& s : seen)
        EXPECT_EQ(s.load(), &os);

    using TRtl = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    // RtlGetVersion, read directly from ntdll, is the reference for the cached description.
    auto rtl = reinterpret_cast<TRtl>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion"));
    ASSERT_NE(rtl, nullptr);
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(rtl(&v), 0);
    EXPECT_EQ(os.major, v.dwMajorVersion);
    EXPECT_EQ(os.minor, v.dwMinorVersion);
    EXPECT_EQ(os.build, v.dwBuildNumber);
    EXPECT_EQ(os.spNo, v.wServicePackMajor);
    EXPECT_TRUE(os.winNt);
    EXPECT_FALSE(os.x64);  // a win32 prefix
    // The description must begin with the enum's base text from COsDescr.
    EXPECT_EQ(os.description.rfind(COsDescr[os.Enum], 0), 0u) << os.description;
    std::printf("running system: %ls (%u.%u.%u)\n", os.description.c_str(), os.major, os.minor, os.build);
    EXPECT_EQ(GetFreeSystemResources(0), 0);  // NT line
}

// ---- Files ------------------------------------------------------------------------------------------------

std::wstring TempDir() {
    // GetTempPathW's result ends in a backslash, and GetLongFileName drops a trailing one (checked
    // in ShortAndLongNames), so it is appended again.
    wchar_t buf[MAX_PATH];
    GetTempPathW(MAX_PATH, buf);
    return GetLongFileName(std::wstring(buf)) + L"\\";
}

// A drive-letter prefix keeps its colon and, if present, the next backslash, and "c:x" comes back
// whole. A UNC prefix needs both server and share, so a bare "\\srv" gives empty.
TEST(Files, DrivePart) {
    const struct {
        const char *name, *drive;
    } cases[] = {{"c:\\dir\\x", "c:\\"},
                 {"c:", "c:"},
                 {"c:x", "c:x"},
                 {"\\\\srv\\share\\dir", "\\\\srv\\share\\"},
                 {"\\\\srv\\share", "\\\\srv\\share"},
                 {"\\\\srv", ""},
                 {"x", ""},
                 {"", ""},
                 {"dir\\file", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ExtractFileDriveA(c.name), c.drive) << c.name;
}

TEST(Files, ShortAndLongNames) {
    const std::wstring dir = TempDir() + L"Long Directory Name For zunTools";
    const std::wstring file = dir + L"\\A Long File Name.text";
    // The result is not checked, so a directory left by an earlier run is reused.
    CreateDirectoryW(dir.c_str(), nullptr);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    wchar_t expected[MAX_PATH];
    // The system's GetShortPathNameW is the reference for GetShortFileName.
    ASSERT_GT(GetShortPathNameW(file.c_str(), expected, MAX_PATH), 0u);
    const std::wstring shortName = GetShortFileName(file);
    EXPECT_EQ(shortName, expected);
    EXPECT_NE(shortName, file);
    EXPECT_EQ(GetLongFileName(shortName), file);
    EXPECT_EQ(GetLongFileNameW(shortName + L"\\"), file);  // a trailing backslash is dropped
    EXPECT_EQ(GetShortFileNameW(file), shortName);

    // Each wchar_t is cut to a char to build the narrow path.
    const std::string ansi(file.begin(), file.end());
    EXPECT_EQ(GetShortFileName(ansi), std::string(shortName.begin(), shortName.end()));
    EXPECT_EQ(GetLongFileNameA(std::string(shortName.begin(), shortName.end())), ansi);

    // Components that do not exist or hold wildcards stay as they are; names without a drive are unchanged.
    EXPECT_EQ(GetShortFileName(dir + L"\\No Such File.text"), ExtractFilePathW(shortName) + L"No Such File.text");
    EXPECT_EQ(GetShortFileName(dir + L"\\*.text"), ExtractFilePathW(shortName) + L"*.text");
    EXPECT_EQ(GetLongFileName(std::wstring(L"relative\\LONGDI~1")), L"relative\\LONGDI~1");
    // The root "c:\" comes back without its backslash.
    EXPECT_EQ(GetShortFileName(std::wstring(L"c:\\")), L"c:");

    // Cleanup; it is skipped if an ASSERT above ended the test early.
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST(Files, Versions) {
    EXPECT_EQ(FileVersionToStr(0x0001000200030004ull), "1.2.3.4");
    EXPECT_EQ(FileVersionToStrA(0xFFFF000000000000ull), "65535.0.0.0");
    EXPECT_EQ(FileVersionToStrW(0x000A0000FFFF0001ull), L"10.0.65535.1");

    // This program's fixed version is zero: the text value is used, trimmed.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(GetFileVersionStr(std::wstring(self)), L"2.5.1 beta");
    EXPECT_EQ(GetFileVersionStrA(std::string(self, self + wcslen(self))), "2.5.1 beta");
    // A missing file gives an empty string.
    EXPECT_EQ(GetFileVersionStrW(L"c:\\no\\such\\file.dll"), L"");

    // A system DLL: its fixed version (the python oracle compares the value with the file's record).
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring kernel = std::wstring(sys) + L"\\kernel32.dll";
    const std::wstring version = GetFileVersionStr(kernel);
    // Expects the four dot-separated parts that FileVersionToStr produces.
    EXPECT_EQ(SubStrCount(version, L'.'), 4) << version;
    std::printf("kernel32.dll file version: %ls\n", version.c_str());
}

// ---- Thunks and handler windows ---------------------------------------------------------------------------

struct TCounter {
    // Added to every result, so the result shows which object the thunk passed in.
    int base;
    // Incremented on each call through the thunk.
    int calls;
};
// Takes the object as its first stdcall argument. The thunk must insert the object before the
// caller's two arguments.
int __stdcall CounterMethod(TCounter* self, int a, int b) {
    ++self->calls;
    return self->base + a * 10 + b;
}

TEST(Thunks, MethodToProcedure) {
    TCounter counter{1000, 0};
    // Binds &counter to CounterMethod and returns code that takes only the remaining two
    // arguments.
    void* code = MethodToProcedure(&counter, reinterpret_cast<void*>(&CounterMethod));
    ASSERT_NE(code, nullptr);
    auto fn = reinterpret_cast<int(__stdcall*)(int, int)>(code);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fn(i, 7), 1000 + i * 10 + 7);  // stack stays balanced across calls
    EXPECT_EQ(counter.calls, 3);
    // Fixed bytes at offsets 0, 7 and 8 pin the layout of the generated code.
    const uint8_t* bytes = static_cast<const uint8_t*>(code);
    EXPECT_EQ(bytes[0], 0x58);
    EXPECT_EQ(bytes[7], 0xFF);
    EXPECT_EQ(bytes[8], 0x25);
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(code, &mbi, sizeof mbi);
    // The generated code is left executable and read-only, not writable.
    EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
    // The caller owns the thunk and releases it with VirtualFree.
    EXPECT_TRUE(VirtualFree(code, 0, MEM_RELEASE));
}

// Atomic because OtherThreads dispatches CountingHandler on a worker thread.
std::atomic<int> handlerCalls{0};
void CountingHandler(HWND, UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    ++handlerCalls;
    // The result depends on the message number, so the caller can tell which number was
    // dispatched: 1024 with wParam 5 gives 1029.
    result = static_cast<LRESULT>(message + wParam);
}
void OtherHandler(HWND, UINT, WPARAM, LPARAM, LRESULT& result) {
    // Adds to whatever earlier handlers left in result, which shows that handlers of one message
    // share it.
    result += 1;
}
void MethodHandler(void* object, HWND, UINT, WPARAM, LPARAM, LRESULT& result) {
    // The object half of the pair supplies the result, here the int 77.
    result = *static_cast<int*>(object);
}

TEST(MsgHandlers, NumbersDispatchAndRemoval) {
    handlerCalls = 0;
    // Without an explicit number, numbers are handed out from WM_USER (1024) upward.
    const UINT first = AddMsgHandler(&CountingHandler);
    const UINT second = AddMsgHandler(&CountingHandler);
    EXPECT_EQ(first, 1024u);
    EXPECT_EQ(second, 1025u);
    // The calling thread has a handler window once a handler is registered.
    HWND window = MsgHandlerWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(MsgHandlerWindow(GetCurrentThreadId()), window);
    char className[128] = {};
    GetClassNameA(window, className, sizeof className);
    // The window class name starts with a fixed prefix.
    EXPECT_EQ(std::string(className).rfind("zunToolsMsgHandlerWindow$", 0), 0u) << className;

    EXPECT_EQ(AddMsgHandler(&CountingHandler, 0x1A), 0x1Au);  // WM_SETTINGCHANGE
    EXPECT_EQ(AddMsgHandler(&CountingHandler, 0x1A), 0u);     // duplicate
    EXPECT_EQ(AddMsgHandler(&OtherHandler, 0x1A), 0x1Au);     // handlers run in order, sharing the result
    EXPECT_EQ(AddMsgHandler(&CountingHandler, 0x0C), 0x0Cu);  // WM_SETTEXT is not passed on
    int value = 77;
    // The underscore variant takes a (function, object) pair instead of a plain function.
    EXPECT_EQ(AddMsgHandler_(nullptr, 0x500, 0, {&MethodHandler, &value}), 0x500u);

    // The first number reaches CountingHandler: 1024 + 5.
    EXPECT_EQ(SendMessageW(window, first, 5, 0), static_cast<LRESULT>(first + 5));
    // CountingHandler sets 0x1A + 1 and OtherHandler adds 1, giving 0x1C.
    EXPECT_EQ(SendMessageW(window, 0x1A, 1, 0), static_cast<LRESULT>(0x1A + 1 + 1));
    // One call for the first number and one for 0x1A.
    EXPECT_EQ(handlerCalls, 2);
    SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"x"));
    // The WM_SETTEXT handler was not called, so the count stays 2.
    EXPECT_EQ(handlerCalls, 2);
    EXPECT_EQ(SendMessageW(window, 0x500, 0, 0), 77);

    EXPECT_TRUE(DelMsgHandler(&CountingHandler, first));
    // A removed number reaches no handler and answers 0.
    EXPECT_EQ(SendMessageW(window, first, 5, 0), 0);
    EXPECT_EQ(AddMsgHandler(&CountingHandler), first);  // the free number is used again
    EXPECT_TRUE(DelMsgHandler(&CountingHandler));       // every message of that handler
    EXPECT_FALSE(DelMsgHandler(&CountingHandler));
    EXPECT_TRUE(DelMsgHandler(&OtherHandler, 0x1A));
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(DelMsgHandler_(nullptr, 0, 0, {&MethodHandler, &value}));  // the last one: the window goes
    EXPECT_FALSE(IsWindow(window));
}

// A window that went away while handlers remained: removing the last handler drops the stale entry, so the
// thread gets a fresh window next time instead of the dead one.
TEST(MsgHandlers, StaleWindowIsNotHandedOut) {
    EXPECT_EQ(AddMsgHandler(&OtherHandler, 0x700), 0x700u);
    HWND first = MsgHandlerWindow();
    // Destroys the window directly while a handler is still registered for it.
    ASSERT_TRUE(DestroyWindow(first));
    EXPECT_TRUE(DelMsgHandler(&OtherHandler, 0x700));
    EXPECT_EQ(AddMsgHandler(&OtherHandler, 0x700), 0x700u);
    HWND second = MsgHandlerWindow();
    EXPECT_TRUE(IsWindow(second));
    // A fresh window with the re-added handler: OtherHandler adds 1 to the starting result of 0.
    EXPECT_EQ(SendMessageW(second, 0x700, 0, 0), 1);
    EXPECT_TRUE(DelMsgHandler(&OtherHandler));
    EXPECT_FALSE(IsWindow(second));
}

// State shared between the test and WorkerThread. ready and stop are manual-reset events; pause,
// paused and resume are auto-reset, so each signal is consumed by one wait.
struct TWorker {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The test holds the worker's message loop (pause, then paused) while it posts, and lets it go (resume).
    HANDLE pause = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE paused = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE resume = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD threadId = 0;
    HWND window = nullptr;
    // Set by the worker once its loop finds the window gone, which only happens after it has
    // processed the posted WM_CLOSE.
    std::atomic<bool> windowGoneInLoop{false};
};

// Registers a handler so the thread owns a handler window, signals ready, then pumps messages
// until stop is set or 5 s pass with no event. Checking IsWindow after each pump shows whether the
// window's own thread destroyed it.
DWORD WINAPI WorkerThread(void* p) {
    auto w = static_cast<TWorker*>(p);
    AddMsgHandler(&CountingHandler, 0x600);
    w->window = MsgHandlerWindow();
    SetEvent(w->ready);
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        if (!IsWindow(w->window))
            w->windowGoneInLoop = true;
        HANDLE events[] = {w->stop, w->pause};
        // Index 0 is stop and index 1 is pause; WAIT_OBJECT_0 + 2 means input arrived in the
        // queue.
        const DWORD wait = MsgWaitForMultipleObjects(2, events, FALSE, 5000, QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0 + 1) {
            // Signals paused and blocks until resume, so messages posted in the meantime wait in
            // the queue.
            SignalObjectAndWait(w->paused, w->resume, 5000, FALSE);
            continue;
        }
        // stop, a timeout or a failed wait ends the loop.
        if (wait != WAIT_OBJECT_0 + 2)
            break;
    }
    return 0;
}

// A thread that lives for 300 ms and never has a handler window.
DWORD WINAPI IdleThread(void*) {
    Sleep(300);
    return 0;
}

TEST(MsgHandlers, OtherThreads) {
    TWorker worker;
    HANDLE thread = CreateThread(nullptr, 0, &WorkerThread, &worker, 0, &worker.threadId);
    ASSERT_EQ(WaitForSingleObject(worker.ready, 5000), WAIT_OBJECT_0);
    // Another thread's window is found but never created from here.
    EXPECT_EQ(MsgHandlerWindow(worker.threadId), worker.window);
    // From this thread, a handler is added to the worker's existing window.
    EXPECT_EQ(AddMsgHandler(&OtherHandler, 0x601, worker.threadId), 0x601u);
    DWORD noWindowThread = 0;
    HANDLE idle = CreateThread(nullptr, 0, &IdleThread, nullptr, 0, &noWindowThread);
    // The idle thread has no window, and none is created for it from here, so adding a handler for
    // it fails with 0.
    EXPECT_EQ(MsgHandlerWindow(noWindowThread), nullptr);
    EXPECT_EQ(AddMsgHandler(&OtherHandler, 0x601, noWindowThread), 0u);
    WaitForSingleObject(idle, 5000);
    CloseHandle(idle);

    // Holds the worker inside its loop, so the close posted below cannot be processed before the
    // checks.
    SetEvent(worker.pause);
    ASSERT_EQ(WaitForSingleObject(worker.paused, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(DelMsgHandler(&OtherHandler, 0, worker.threadId));
    EXPECT_TRUE(DelMsgHandler(&CountingHandler, 0, worker.threadId));  // last one: WM_CLOSE is posted
    EXPECT_TRUE(IsWindow(worker.window));                              // not destroyed by this thread
    // The thread's record goes at once, even though the window lives until its own thread handles
    // WM_CLOSE.
    EXPECT_EQ(MsgHandlerWindow(worker.threadId), nullptr);
    SetEvent(worker.resume);
    // Waits up to 100 × 20 ms = 2 s for the worker to process the close.
    for (int i = 0; i < 100 && !worker.windowGoneInLoop; ++i)
        Sleep(20);
    EXPECT_TRUE(worker.windowGoneInLoop);  // the owning thread closed it
    SetEvent(worker.stop);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    for (HANDLE h : {worker.ready, worker.stop, worker.pause, worker.paused, worker.resume})
        CloseHandle(h);
}

// ---- PE readers -------------------------------------------------------------------------------------------

TEST(PeImage, ExportsOfASystemDll) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    ASSERT_NE(GetImageNtHeaders(kernel), nullptr);
    ASSERT_NE(GetImageExportDirectory(kernel), nullptr);
    // Plain names, plus one name that kernel32 forwards elsewhere.
    for (const char* name : {"GetTickCount", "LoadLibraryA", "CreateFileW", "HeapAlloc", "AcquireSRWLockExclusive"}) {
        void* expected = reinterpret_cast<void*>(GetProcAddress(kernel, name));
        EXPECT_EQ(GetImageProcAddress(kernel, name), expected) << name;
        EXPECT_EQ(GetImageProcAddress(kernel, name, true), expected) << name;  // checked against the file
    }
    // A forwarded export lands in the target module.
    EXPECT_EQ(GetImageProcAddress(kernel, "AcquireSRWLockExclusive"),
              reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlAcquireSRWLockExclusive")));
    // An unknown name and a null module both give null.
    EXPECT_EQ(GetImageProcAddress(kernel, "NoSuchRoutineAnywhere"), nullptr);
    EXPECT_EQ(GetImageProcAddress(nullptr, "GetTickCount"), nullptr);

    // By ordinal: the system's answer, except for forwarders into modules that are not loaded (nil; the
    // system's lookup would load them).
    const TImageExportDirectory* exp = GetImageExportDirectory(kernel);
    const auto* base = reinterpret_cast<const char*>(kernel);
    const auto* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
    const auto& exportRange = GetImageNtHeaders(kernel)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    int unloadedForwarders = 0;
    // Walks every ordinal from Base to Base + NumberOfFunctions - 1.
    for (DWORD ordinal = exp->Base; ordinal < exp->Base + exp->NumberOfFunctions; ++ordinal) {
        const DWORD rva = functions[ordinal - exp->Base];
        void* expected = reinterpret_cast<void*>(GetProcAddress(kernel, MAKEINTRESOURCEA(ordinal)));
        // Ordinals with no system answer are skipped.
        if (!expected)
            continue;
        // A function RVA inside the export directory's range points at a forwarder string. The
        // unsigned subtraction makes RVAs below the range wrap to huge values and fail the
        // comparison.
        if (rva - exportRange.VirtualAddress < exportRange.Size) {
            const std::string forward = base + rva;
            // The target module is the text before the first dot, e.g. "NTDLL" from
            // "NTDLL.RtlXxx".
            if (!GetModuleHandleA(forward.substr(0, forward.find('.')).c_str())) {
                EXPECT_EQ(GetImageProcAddress(kernel, ordinal), nullptr) << forward;
                ++unloadedForwarders;
                continue;
            }
        }
        EXPECT_EQ(GetImageProcAddress(kernel, ordinal), expected) << ordinal;
    }
    std::printf("kernel32.dll: %lu ordinals, %d forwarded into modules not loaded\n", exp->NumberOfFunctions,
                unloadedForwarders);
    // One past the last ordinal and one below Base both give null.
    EXPECT_EQ(GetImageProcAddress(kernel, exp->Base + exp->NumberOfFunctions), nullptr);
    EXPECT_EQ(GetImageProcAddress(kernel, exp->Base - 1), nullptr);

    void* tick = reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount"));
    // The reverse lookup may return another name of the same function, so only the address is
    // compared.
    const std::string name = GetImageProcName(kernel, tick);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, name.c_str())), tick) << name;
    EXPECT_EQ(GetImageProcNameW(kernel, tick), std::wstring(name.begin(), name.end()));
    // An address one byte into the module header is no export and gives an empty name.
    EXPECT_EQ(GetImageProcName(kernel, reinterpret_cast<uint8_t*>(kernel) + 1), "");

    // The file view agrees with memory at the export directory's raw offset.
    TImageNtHeaders32* nt = GetImageNtHeaders(kernel);
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // Maps the module's file; the caller releases the view with UnmapViewOfFile.
    uint8_t* view = static_cast<uint8_t*>(NeedModuleFileMap(kernel));
    ASSERT_NE(view, nullptr);
    // VirtualToRaw turns the directory's RVA into a file offset through the section table.
    EXPECT_EQ(std::memcmp(view + VirtualToRaw(nt, dir.VirtualAddress), exp, sizeof *exp), 0);
    EXPECT_EQ(view[0], 'M');
    UnmapViewOfFile(view);
    // With IsWine set, no file view is made.
    IsWine = true;
    EXPECT_EQ(NeedModuleFileMap(kernel), nullptr);
    EXPECT_EQ(GetImageProcAddress(kernel, "GetTickCount", true), tick);  // falls back to the memory value
    IsWine = false;
    EXPECT_EQ(GetSizeOfImage(nt), nt->OptionalHeader.SizeOfImage);
    EXPECT_EQ(GetImageDataDirectory(kernel, IMAGE_DIRECTORY_ENTRY_EXPORT), static_cast<const void*>(exp));
    // Index 16 is one past the 16 data directories.
    EXPECT_EQ(GetImageDataDirectory(kernel, 16), nullptr);
}

// A damaged image: a name table that runs into a page that cannot be read.
TEST(PeImage, DamagedImagesAreRefusedWithoutFaults) {
    // Two pages: the first stays read-write, and the second is made no-access below.
    uint8_t* image = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(image, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(image + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    HMODULE fake = reinterpret_cast<HMODULE>(image);
    EXPECT_EQ(GetImageNtHeaders(fake), nullptr);  // no "MZ"
    image[0] = 'M';
    image[1] = 'Z';
    LONG lfanew = 0x7FFFFF00;
    std::memcpy(image + CENEWHDR, &lfanew, 4);
    EXPECT_EQ(GetImageNtHeaders(fake), nullptr);  // headers far outside
    // The headers start 8 bytes before the no-access page, so the signature fits but the rest does
    // not.
    lfanew = 0x1000 - 8;
    std::memcpy(image + CENEWHDR, &lfanew, 4);
    std::memcpy(image + lfanew, &CPEMAGIC, 4);
    EXPECT_EQ(GetImageNtHeaders(fake), nullptr);  // headers cut by the unreadable page

    lfanew = 0x80;
    std::memcpy(image + CENEWHDR, &lfanew, 4);
    auto nt = reinterpret_cast<TImageNtHeaders32*>(image + lfanew);
    nt->Signature = CPEMAGIC;
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    nt->OptionalHeader.SizeOfImage = 0x2000;
    nt->OptionalHeader.NumberOfRvaAndSizes = 16;
    // Export directory at 0x400, covering 0x100 bytes.
    nt->OptionalHeader.DataDirectory[0] = {0x400, 0x100};
    ASSERT_EQ(GetImageNtHeaders(fake), nt);
    auto exp = reinterpret_cast<TImageExportDirectory*>(image + 0x400);
    exp->Base = 1;
    exp->NumberOfNames = 5000;
    exp->NumberOfFunctions = 5000;
    exp->AddressOfNames = 0xF00;  // runs into the no-access page
    exp->AddressOfNameOrdinals = 0xF00;
    exp->AddressOfFunctions = 0xF00;
    EXPECT_EQ(GetImageProcAddress(fake, "Anything"), nullptr);
    // Ordinal 4000 lies within the 5000 functions, but its table entry falls in the no-access
    // page.
    EXPECT_EQ(GetImageProcAddress(fake, 4000u), nullptr);
    EXPECT_EQ(GetImageProcName(fake, image + 0x1234), "");
    exp->AddressOfNames = 0xFFFFFFF0;  // pointers past the end of the address space
    exp->AddressOfFunctions = 0xFFFFFFF0;
    EXPECT_EQ(GetImageProcAddress(fake, "Anything"), nullptr);
    EXPECT_EQ(GetImageProcAddress(fake, 2u), nullptr);
    // A forwarder pointing at itself ends instead of recursing without limit.
    exp->NumberOfNames = 1;
    exp->NumberOfFunctions = 1;
    exp->AddressOfNames = 0x500;
    exp->AddressOfNameOrdinals = 0x504;
    exp->AddressOfFunctions = 0x508;
    const DWORD nameRva = 0x480, forwardRva = 0x440;
    std::memcpy(image + 0x500, &nameRva, 4);
    std::memset(image + 0x504, 0, 2);
    std::memcpy(image + 0x508, &forwardRva, 4);
    std::strcpy(reinterpret_cast<char*>(image + 0x480), "Loop");
    std::strcpy(reinterpret_cast<char*>(image + 0x440), "SupportTests.Loop");
    // RVA 0x600 lies outside the export range 0x400..0x4FF, so it is a plain function address:
    // base + 0x600.
    EXPECT_EQ(ExportToFunc(fake, 0x600), image + 0x600);
    // The forwarded name must end with null after a bounded number of steps.
    EXPECT_EQ(GetImageProcAddress(fake, "Loop"), nullptr);
    VirtualFree(image, 0, MEM_RELEASE);
}

TEST(PeImage, ModulesResourcesAndMemory) {
    HMODULE self = GetModuleHandleW(nullptr);
    HMODULE module = nullptr;
    std::string fileName;
    // A code address yields its module and that module's file name.
    ASSERT_TRUE(FindModule(reinterpret_cast<void*>(&CounterMethod), module, fileName));
    EXPECT_EQ(module, self);
    EXPECT_TRUE(IsTextEqual(ExtractFileNameW(std::wstring(fileName.begin(), fileName.end())), L"SupportTests.exe"))
        << fileName;
    ASSERT_TRUE(FindModuleA(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep")), module,
                            fileName));
    EXPECT_EQ(module, GetModuleHandleA("kernel32.dll"));
    // A null address belongs to no module.
    EXPECT_FALSE(FindModule(nullptr, module, fileName));

    // Type 10 is RT_RCDATA; the program carries a "ZUNTEST" resource.
    EXPECT_EQ(ResToStr(self, MAKEINTRESOURCEW(10), L"ZUNTEST"), "zun-resource");
    EXPECT_EQ(ResToStr(self, MAKEINTRESOURCEW(10), L"MISSING"), "");
    // Type 16 is RT_VERSION; the version record is longer than 40 bytes.
    const std::string version = ResToStr(self, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1));
    EXPECT_GT(version.size(), 40u);

    int local = 0;
    // Three reserved pages: the first read-only, the second read-write with a guard, and the third
    // only reserved.
    uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x3000, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(page, 0x1000, MEM_COMMIT, PAGE_READONLY);
    VirtualAlloc(page + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    const struct {
        const void* address;
        uint32_t count;
        bool bad;
    } cases[] = {{&local, sizeof local, false}, {nullptr, 1, true},
                 {page, 0x1000, false},         {page + 0xFFF, 2, true},
                 {page + 0x1000, 1, true},      {page + 0x2000, 1, true},
                 {page + 0x800, 0x800, false},  {reinterpret_cast<void*>(0x7FFFFFF0), 4, true}};
    // A range crossing from the read-only page into the guard page, the guard page itself,
    // reserved-only memory, null and the high address all count as bad. The whole read-only page
    // and its upper half are readable.
    for (const auto& c : cases)
        EXPECT_EQ(IsBadReadPtr2(c.address, c.count), c.bad) << c.address;
    VirtualFree(page, 0, MEM_RELEASE);

    const DWORD now = GetTickCount();
    EXPECT_GE(TickDif(now - 250), 250u);
    EXPECT_LT(TickDif(now - 250), 60000u);
    // now + 0xFFFFFF00 is 256 ticks before now modulo 2^32, so the difference wraps to at least
    // 256.
    EXPECT_GE(TickDif(now + 0xFFFFFF00u), 256u);  // an earlier tick "before the wrap"
    // A null exception object gives the fixed fallback message.
    EXPECT_EQ(GetExceptionObject(nullptr).Message(),
              "Unknown exception. If you want to know more, you have to add SysUtils to your project.");
}

// ---- Resources of damaged images --------------------------------------------------------------------------

// An image whose last page cannot be read, holding RCDATA "ZUNTEST" (US English) = "zun-resource".
struct TResourceImage {
    // Three pages: the tree at 0x1000, the data at 0x1100, and the last page, from 0x2000, made
    // no-access.
    static constexpr DWORD CSize = 0x3000, CNoAccess = 0x2000, CData = 0x1100;
    TTestImage image{CSize};
    TTestImage::TResourceLayout layout;
    TResourceImage() {
        // Type 10, the name "ZunTest" stored as "ZUNTEST", language 0x409 and 12 data bytes.
        layout = image.AddResource(0x1000, 10, L"ZunTest", 0x409, CData, "zun-resource", 12);
        image.Protect(CNoAccess, 0x1000, PAGE_NOACCESS);
    }
};

TEST(PeResources, HandBuiltImage) {
    TResourceImage r;
    HMODULE m = r.image.Module();
    EXPECT_EQ(ResToStr(m, MAKEINTRESOURCEW(10), L"ZUNTEST"), "zun-resource");
    EXPECT_EQ(ResToStr(m, MAKEINTRESOURCEW(10), L"zunTest"), "zun-resource");  // the given name is upper-cased
    // "#10" is the text form of numeric type 10.
    EXPECT_EQ(ResToStr(m, L"#10", L"ZUNTEST"), "zun-resource");
    EXPECT_EQ(ResToStr(m, MAKEINTRESOURCEW(11), L"ZUNTEST"), "");
    // A prefix of the stored name does not match.
    EXPECT_EQ(ResToStr(m, MAKEINTRESOURCEW(10), L"ZUNTES"), "");
    // The tree holds only a string name, so a numeric name is not found.
    EXPECT_EQ(ResToStr(m, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(1)), "");
    const void* data = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(FindImageResource(m, MAKEINTRESOURCEW(10), L"ZUNTEST", data, size));
    EXPECT_EQ(data, r.image.Base() + TResourceImage::CData);  // in place, not copied
    EXPECT_EQ(size, 12u);
}

// Every record of the tree damaged in turn: each read stays inside the image and its readable memory, so the
// answer is empty (the system's calls fault on several of these, or raise on the huge sizes).
TEST(PeResources, DamagedTreesAreRefused) {
    using L = TTestImage::TResourceLayout;
    const struct {
        const char* what;
        void (*damage)(TTestImage& image, const L& l);
    } cases[] = {
        {"data outside the image", [](TTestImage& i, const L& l) { i.At<DWORD>(l.dataEntry) = 0x7FFF0000; }},
        {"data into the unreadable page",
         [](TTestImage& i, const L& l) {
             // 16 bytes from 0x1FF8 cross into the no-access page at 0x2000.
             i.At<IMAGE_RESOURCE_DATA_ENTRY>(l.dataEntry) = {0x1FF8, 16, 0, 0};
         }},
        {"data past the image's end",
         [](TTestImage& i, const L& l) {
             // 0x1100 + 0x2000 = 0x3100 lies past the image's 0x3000 bytes.
             i.At<IMAGE_RESOURCE_DATA_ENTRY>(l.dataEntry) = {0x1100, 0x2000, 0, 0};
         }},
        {"size 0x7FFFFFFF", [](TTestImage& i, const L& l) { i.At<DWORD>(l.dataEntry + 4) = 0x7FFFFFFF; }},
        {"size 0xFFFFFFFF", [](TTestImage& i, const L& l) { i.At<DWORD>(l.dataEntry + 4) = 0xFFFFFFFF; }},
        {"size above the cap", [](TTestImage& i, const L& l) { i.At<DWORD>(l.dataEntry + 4) = CMaxResourceSize + 1; }},
        {"data entry outside the image", [](TTestImage& i, const L& l) { i.At<DWORD>(l.langEntry + 4) = 0x7FFFFF00; }},
        {"data entry outside the tree", [](TTestImage& i, const L& l) { i.At<DWORD>(l.langEntry + 4) = 0x100; }},
        {"subdirectory outside the image",
         [](TTestImage& i, const L& l) {
             i.At<DWORD>(l.typeEntry + 4) = IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x7FFFFF00;
         }},
        {"leaf where a directory belongs", [](TTestImage& i, const L& l) { i.At<DWORD>(l.rootEntry + 4) = 0x48; }},
        {"directory where data belongs",
         [](TTestImage& i, const L& l) { i.At<DWORD>(l.langEntry + 4) = IMAGE_RESOURCE_DATA_IS_DIRECTORY; }},
        {"entry count past the tree",
         [](TTestImage& i, const L& l) { i.At<IMAGE_RESOURCE_DIRECTORY>(l.root).NumberOfIdEntries = 0xFFFF; }},
        {"name length past the tree", [](TTestImage& i, const L& l) { i.At<WORD>(l.name) = 0xFFFF; }},
        {"name offset outside the image",
         [](TTestImage& i, const L& l) { i.At<DWORD>(l.typeEntry) = IMAGE_RESOURCE_NAME_IS_STRING | 0x7FFFFFF0; }},
        {"tree outside the image",
         [](TTestImage& i, const L&) { i.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, 0x7FFFF000, 0x80); }},
        {"tree into the unreadable page",
         [](TTestImage& i, const L&) { i.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, 0x1FF8, 0x80); }},
    };
    // Each case gets a fresh image, so damage never accumulates across cases.
    for (const auto& c : cases) {
        TResourceImage r;
        c.damage(r.image, r.layout);
        const void* data = nullptr;
        // size starts at 1 to show that a refusal resets it to 0.
        DWORD size = 1;
        EXPECT_FALSE(FindImageResource(r.image.Module(), MAKEINTRESOURCEW(10), L"ZUNTEST", data, size)) << c.what;
        EXPECT_EQ(size, 0u) << c.what;
        EXPECT_EQ(ResToStr(r.image.Module(), MAKEINTRESOURCEW(10), L"ZUNTEST"), "") << c.what;
    }
}

// A copy of this program's file loaded as data (a flat file view, RVAs through the section table) and as an image
// resource (a copy: the system hands out the loaded module for the program's own file).
TEST(PeResources, ModulesLoadedAsData) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // A copy is needed because loading the program's own file hands back the running module.
    const std::wstring copy = TempDir() + L"ZunResourceCopy.exe";
    ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
    // The running module's version record is the reference for both loads.
    const std::string version = ResToStr(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1));
    for (DWORD flags : {DWORD{LOAD_LIBRARY_AS_DATAFILE}, DWORD{LOAD_LIBRARY_AS_IMAGE_RESOURCE}}) {
        HMODULE data = LoadLibraryExW(copy.c_str(), nullptr, flags);
        ASSERT_NE(data, nullptr) << flags;
        // The low bits of the handle are set for both flags, marking a data or resource load
        // rather than an executable image.
        EXPECT_NE(reinterpret_cast<uintptr_t>(data) & 3, 0u) << flags;
        EXPECT_EQ(ResToStr(data, MAKEINTRESOURCEW(10), L"ZUNTEST"), "zun-resource") << flags;
        EXPECT_EQ(ResToStr(data, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)), version) << flags;
        EXPECT_EQ(ResToStr(data, MAKEINTRESOURCEW(10), L"MISSING"), "") << flags;
        FreeLibrary(data);
    }
    DeleteFileW(copy.c_str());
}

// ---- Export lookup by name --------------------------------------------------------------------------------

std::vector<std::string> ExportNames(DWORD count) {
    // The five-digit, zero-padded numbers keep the names sorted for counts up to 100000.
    std::vector<std::string> names;
    char text[32];
    for (DWORD i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "Export_%05lu", static_cast<unsigned long>(i));
        names.push_back(text);
    }
    return names;  // sorted: fixed width
}

// count exports whose name table (read-only) and texts (read-write) lie in different regions, as with a table in
// one section and the texts in another.
struct TExportImage {
    // The name table starts at 0x10000. The image gets 24 bytes per export past it, plus 0x2000
    // for rounding and slack.
    static constexpr DWORD CTable = 0x10000;
    TTestImage image;
    std::vector<std::string> names;
    TExportImage(const std::vector<std::string>& exportNames)
        : image(CTable + 24 * static_cast<DWORD>(exportNames.size()) + 0x2000), names(exportNames) {
        // AddExports uses 10 bytes per export: 4 for the name RVA, 2 for the ordinal and 4 for the
        // function RVA.
        const DWORD tableEnd = CTable + 10 * static_cast<DWORD>(names.size());
        // The texts start at the next page boundary. For example, 1001 names end the table at
        // 0x10000 + 10010 = 0x1271A, so the texts start at 0x13000.
        const DWORD texts = (tableEnd + 0xFFF) & ~0xFFFu;
        image.AddExports(0x1000, names, CTable, texts);
        // Only the tables become read-only; the texts stay read-write in a separate region.
        image.Protect(CTable, texts - CTable, PAGE_READONLY);
    }
    // AddExports gives export i the function RVA CFunctions + i.
    void* Address(DWORD index) const { return image.Base() + TTestImage::CFunctions + index; }
};

TEST(PeExports, SortedUnsortedAndRepeatedNames) {
    std::vector<std::string> names = ExportNames(1000);
    // The copy makes 1001 names, with equal entries at 500 and 501; every later index moves up by
    // one.
    names.insert(names.begin() + 500, names[500]);  // a repeated name: the first one wins
    {
        TExportImage sorted(names);
        HMODULE m = sorted.image.Module();
        for (DWORD i : {0u, 1u, 499u, 502u, 777u, 1000u})
            EXPECT_EQ(GetImageProcAddress(m, names[i].c_str()), sorted.Address(i)) << names[i];
        // The first of the two equal entries wins: index 500.
        EXPECT_EQ(GetImageProcAddress(m, names[500].c_str()), sorted.Address(500));
        // Empty text, prefixes, a near miss, a name past the last one and names sorting before and
        // after all entries.
        for (const char* absent : {"", "Export_", "Export_00000x", "Export_99999", "A", "z"})
            EXPECT_EQ(GetImageProcAddress(m, absent), nullptr) << absent;
    }
    // After reversal the two equal entries sit at 499 and 500, and a lookup must not depend on the
    // table's order.
    std::reverse(names.begin(), names.end());  // not sorted: found all the same
    TExportImage unsorted(names);
    for (DWORD i : {0u, 1u, 499u, 777u, 1000u})
        EXPECT_EQ(GetImageProcAddress(unsorted.image.Module(), names[i].c_str()), unsorted.Address(i)) << names[i];
    EXPECT_EQ(names[500], names[499]);
}

// A name text that runs into an unreadable page, or out of the image, compares as unreadable: the lookup passes on.
TEST(PeExports, NameTextsAtTheEdge) {
    TExportImage e(ExportNames(8));
    TTestImage& image = e.image;
    const auto& dir = image.At<IMAGE_EXPORT_DIRECTORY>(0x1000);
    // Makes the table writable again so it can be damaged.
    image.Protect(TExportImage::CTable, 0x1000, PAGE_READWRITE);
    image.At<DWORD>(dir.AddressOfNames + 4 * 3) = 0x7FFFFFF0;                                 // outside the image
    // Only 4 bytes before the image's end, too short to hold a name such as "Export_00005".
    image.At<DWORD>(dir.AddressOfNames + 4 * 5) = image.Nt().OptionalHeader.SizeOfImage - 4;  // cut by the end
    // The neighbours of the damaged entries are still found.
    for (DWORD i : {0u, 4u, 7u})
        EXPECT_EQ(GetImageProcAddress(image.Module(), e.names[i].c_str()), e.Address(i)) << i;
    EXPECT_EQ(GetImageProcAddress(image.Module(), e.names[3].c_str()), nullptr);
    EXPECT_EQ(GetImageProcAddress(image.Module(), e.names[5].c_str()), nullptr);
}

// 65,536 exports: a lookup is a binary search with the regions queried once, not a scan with queries per name.
TEST(PeExports, LookupTimeAt65536Names) {
    TExportImage e(ExportNames(65536));
    HMODULE m = e.image.Module();
    // Picks across the whole range, including both ends and the middle.
    const DWORD picks[] = {0, 1, 4095, 32768, 40000, 65534, 65535};
    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t0);
    constexpr int CRounds = 200;
    for (int round = 0; round < CRounds; ++round)
        for (DWORD i : picks)
            ASSERT_EQ(GetImageProcAddress(m, e.names[i].c_str()), e.Address(i)) << i;
    QueryPerformanceCounter(&t1);
    // Total time divided by 200 rounds × 7 picks.
    const double perLookup = double(t1.QuadPart - t0.QuadPart) / double(freq.QuadPart) / (CRounds * 7);
    QueryPerformanceCounter(&t0);
    EXPECT_EQ(GetImageProcAddress(m, "Export_99999"), nullptr);
    QueryPerformanceCounter(&t1);
    const double miss = double(t1.QuadPart - t0.QuadPart) / double(freq.QuadPart);
    std::printf("export lookup at 65536 names: %.2f us per found name, %.2f ms per absent name\n", perLookup * 1e6,
                miss * 1e3);
    EXPECT_LT(perLookup, 0.002);  // a scan with per-name memory queries took about 0.14 s
}

// done tells whether a mangled form was recognized. The unit is the text between the first two
// '@', and class and method parts are joined with '.'.
TEST(PeImage, Unmangle) {
    const struct {
        const char *in, *name, *unit;
        bool done;
    } cases[] = {
        {"GetTickCount", "GetTickCount", "", false},
        {"@Unit@Routine$qqrv", "Routine", "Unit", true},
        {"@Unit@TClass@Method$qqrx", "TClass.Method", "Unit", true},
        {"@Unit@TClass@$bctr$qqrv", "TClass.Create", "Unit", true},
        {"@Unit@TClass@$bdtr$qqrv", "TClass.Create", "Unit", true},
        {"@Unit@TClass@$dx", "TClass.Destroy", "Unit", true},
        {"@Routine$qv", "Routine", "", true},
        {"Ns::Func", "Ns.Func", "", false},
        {"@Sys@Init", "Init", "Sys", true},
    };
    for (const auto& c : cases) {
        std::string name = c.in, unit;
        EXPECT_EQ(UnmangleA(name, unit), c.done) << c.in;
        EXPECT_EQ(name, c.name) << c.in;
        EXPECT_EQ(unit, c.unit) << c.in;
        std::wstring wname(c.in, c.in + std::strlen(c.in)), wunit;
        // The wide form checks only the result and the name, not the unit.
        EXPECT_EQ(UnmangleW(wname, wunit), c.done);
        EXPECT_EQ(wname, std::wstring(c.name, c.name + std::strlen(c.name)));
    }
}

}  // namespace
