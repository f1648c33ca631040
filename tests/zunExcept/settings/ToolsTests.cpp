// Crash-report helpers: paths, clock, variables, threads and modules against Toolhelp, thread names
// across two copies of the library, the loader-lock test, object validity, access lists, clipboard.
#include <gtest/gtest.h>
#include <windows.h>

#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Runtime/Exceptions.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunKernelCalls.h"

namespace {

TEST(Paths, TempFolderAndRelativePaths) {
    // TempPathFor joins the temp folder with the program's file name minus its last extension,
    // then adds ".zunExcept\". A backslash goes between them only when the temp folder lacks one.
    // For "my.prog.exe" only ".exe" is dropped, which gives "my.prog.zunExcept\". An empty temp
    // folder gives an empty result.
    EXPECT_EQ(TempPathFor(L"C:\\Temp", L"C:\\App\\Velmora.exe"), L"C:\\Temp\\Velmora.zunExcept\\");
    EXPECT_EQ(TempPathFor(L"C:\\Temp\\", L"C:\\App\\my.prog.exe"), L"C:\\Temp\\my.prog.zunExcept\\");
    EXPECT_EQ(TempPathFor(L"", L"C:\\App\\Velmora.exe"), L"");  // never the current directory
    // Each path is resolved against the folder of "C:\App\Velmora.exe". A leading backslash keeps
    // only the drive, so "\x.txt" becomes "C:\x.txt". Each ".." removes one component, so
    // "a\b\..\..\c" collapses to "C:\App\c". Paths that already name a drive or a UNC share are
    // normalised but not rebased.
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"logs\\..\\x.txt", L"C:\\App\\x.txt"},
        {L"\\x.txt", L"C:\\x.txt"},
        {L"x", L"C:\\App\\x"},
        {L"D:\\a\\.\\b\\..\\c.txt", L"D:\\a\\c.txt"},
        {L"\\\\server\\share\\f", L"\\\\server\\share\\f"},
        {L"a\\b\\..\\..\\c", L"C:\\App\\c"},
    };
    // The streamed path names the failing case in gtest's output.
    for (const Case& c : cases)
        EXPECT_EQ(RelativeToAbsoluteIn(c.path, L"C:\\App\\Velmora.exe"), c.expected) << c.path;
    // Only the text after the last dot is removed.
    EXPECT_EQ(KillExt(L"a.b.c"), L"a.b");
}

TEST(Paths, ClearTempPathEmptiesAndRemovesTheFolder) {
    // This uses the real temp folder of this process. A folder left with files in it would still
    // exist, and the attribute check would fail.
    const std::wstring path = GetZunTempPath();
    ASSERT_FALSE(path.empty());
    // 11 is the length of ".zunExcept\", the suffix TempPathFor appends.
    ASSERT_EQ(path.substr(path.size() - 11), L".zunExcept\\");
    for (const wchar_t* name : {L"a.txt", L"b.zip"}) {
        // CREATE_ALWAYS overwrites files left by an earlier run instead of failing.
        HANDLE f = CreateFileW((path + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        CloseHandle(f);
    }
    ClearTempPath();
    // INVALID_FILE_ATTRIBUTES means the folder itself is gone, not just its files.
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Clock, SecondsSince1601) {
    // The fields are year, month, day of week, day, hour, minute, second and milliseconds, so this
    // is midnight on 1 January 1970. FILETIME counts 100-ns units from 1601, so the expected
    // result is the well-known 11644473600 seconds between 1601 and 1970.
    SYSTEMTIME epoch{1970, 1, 4, 1, 0, 0, 0, 0};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
    EXPECT_EQ(FileTimeToSeconds(ft), 11644473600ull);
    const uint64_t now = GetSeconds();
    // GetSeconds, minus the 1601–1970 offset, must agree with the C library's time() to within 2
    // seconds.
    EXPECT_LE(now - 11644473600ull - static_cast<uint64_t>(time(nullptr)), 2u);
}

TEST(Clock, CheckAutoBtn) {
    // The ten restart times are 1000 to 1009, checked at time 1010. A value of 0 always answers
    // false. A value of 60 holds because all ten entries lie within 60 s. A value of 5 fails
    // because the oldest entry is 10 s back. A value of 1 passes even though 1000 is 10 s back, so
    // 1 does not act as a plain window.
    uint64_t h[10];
    for (int i = 0; i < 10; ++i)
        h[i] = 1000 + i;
    EXPECT_FALSE(CheckAutoBtnAt(0, h, 1010));
    EXPECT_TRUE(CheckAutoBtnAt(1, h, 1010));
    EXPECT_TRUE(CheckAutoBtnAt(60, h, 1010));
    EXPECT_FALSE(CheckAutoBtnAt(5, h, 1010));  // 1000 lies 10 s back
    // A zero entry counts as no restart, so fewer than ten recorded restarts fail even with the
    // wide value of 60.
    h[3] = 0;                                  // only nine restarts recorded
    EXPECT_FALSE(CheckAutoBtnAt(60, h, 1010));
}

TEST(Messages, FormatAndClean) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"Access denied!!", L"Access denied."}, {L"Done.", L"Done."}, {L"!.!", L"."}, {L"", L"."}, {L"x.!", L"x."}};
    // Trailing '!' and '.' marks are stripped and exactly one '.' is appended. An empty input, or
    // one made only of those marks, therefore gives ".".
    for (const Case& c : cases)
        EXPECT_EQ(FormatExceptMessage(c.in), c.out) << c.in;
}

TEST(Variables, OnePassAndDefaults) {
    // Variable names match regardless of case. An unknown variable stays as written, %LF% becomes
    // CRLF, and %appname% becomes the bare file name of this executable. An empty message argument
    // is shown as "Unknown".
    std::wstring text = L"%EXCEPTMSG%|%exceptClass%|%LF%|%unknown%|%appname%";
    ExpandVars(nullptr, text, L"EAbort", L"", L"", L"");
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring exeName(exe);
    // The name after the last backslash is what %appname% must produce.
    exeName = exeName.substr(exeName.rfind(L'\\') + 1);
    EXPECT_EQ(text, L"Unknown|EAbort|\r\n|%unknown%|" + exeName);
    // text inserted by a variable is not expanded again
    text = L"[%exceptMsg%] [%errorDetails%]";
    // The fourth argument supplies %errorDetails% and the sixth supplies %exceptMsg%. Both
    // inserted values contain variable syntax, and the expected text keeps it literal, so
    // expansion must be a single left-to-right pass.
    ExpandVars(nullptr, text, L"", L"%exceptMsg%", L"", L"%appname% %LF%");
    EXPECT_EQ(text, L"[%appname% %LF%] [%exceptMsg%]");
    text = L"%date%/%time%/%datetime%";
    ExpandVars(nullptr, text, L"", L"", L"", L"");
    // Only the shape is checked. The date is yyyy-mm-dd (dashes at 4 and 7) followed by the '/' at
    // 10. The "ms/" shows that the %time% value ends in a milliseconds unit.
    ASSERT_GE(text.size(), 10u);
    EXPECT_EQ(text[4], L'-');
    EXPECT_EQ(text[7], L'-');
    EXPECT_EQ(text[10], L'/');
    EXPECT_NE(text.find(L"ms/"), std::wstring::npos);
    text = L"%appversion%";
    ExpandVars(nullptr, text, L"", L"", L"", L"");
    EXPECT_EQ(text, L"?");  // the test program has no version data
}

// ---- threads and modules against Toolhelp ---------------------------------------------------------

DWORD WINAPI WaitOn(void* event) {
    // The 30 s cap ends the thread even if a failed test never sets the event.
    WaitForSingleObject(static_cast<HANDLE>(event), 30000);
    return 0;
}

std::set<DWORD> ToolhelpThreads() {
    std::set<DWORD> ids;
    // A thread snapshot lists the threads of every process, so the owner filter keeps only this
    // process's ids.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId())
            ids.insert(te.th32ThreadID);
    CloseHandle(snap);
    return ids;
}

TEST(Threads, ListAgreesWithToolhelp) {
    // The event is manual-reset, so one SetEvent releases all three waiting threads.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE extra[3];
    for (HANDLE& t : extra)
        t = CreateThread(nullptr, 0, &WaitOn, stop, 0, nullptr);
    // This lets the new threads start running before either list is taken.
    Sleep(50);
    const std::vector<DWORD> list = GetThreadList();
    const std::set<DWORD> ours(list.begin(), list.end());
    // Equal sizes of the set and the vector mean GetThreadList reports no id twice.
    EXPECT_EQ(ours.size(), list.size());
    // The comparison is against the full snapshot, so any other threads running in the test
    // process are included too.
    EXPECT_EQ(ours, ToolhelpThreads());
    EXPECT_TRUE(ours.count(GetCurrentThreadId()));
    for (HANDLE t : extra)
        EXPECT_TRUE(ours.count(GetThreadId(t)));
    SetEvent(stop);
    // All three threads must exit before their handles are closed.
    WaitForMultipleObjects(3, extra, TRUE, 5000);
    for (HANDLE t : extra)
        CloseHandle(t);
    CloseHandle(stop);
}

TEST(Modules, ListAgreesWithToolhelp) {
    std::set<HMODULE> expected;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    MODULEENTRY32W me{};
    me.dwSize = sizeof me;
    for (BOOL ok = Module32FirstW(snap, &me); ok; ok = Module32NextW(snap, &me))
        expected.insert(me.hModule);
    CloseHandle(snap);
    std::set<HMODULE> ours;
    // Each module name must be a bare file name with no folder part. The handles must match the
    // Toolhelp snapshot exactly.
    for (const TModuleEntry& m : GetModuleList()) {
        ours.insert(m.handle);
        EXPECT_EQ(m.name.find(L'\\'), std::wstring::npos);
    }
    EXPECT_EQ(ours, expected);
    // ZeOpenThread must return a usable handle to the current thread with SYNCHRONIZE access.
    HANDLE t = ZeOpenThread(GetCurrentThreadId(), SYNCHRONIZE);
    EXPECT_NE(t, nullptr);
    CloseHandle(t);
}

DWORD WINAPI FakeTickCount() {
    return 12345;
}

TEST(Modules, ImportTablePatchAndRestore) {
    HMODULE self = GetModuleHandleW(nullptr);
    // the import cell's value, kept in a volatile: the compiler may otherwise re-read the patched cell
    const void* volatile real = reinterpret_cast<const void*>(&GetTickCount);
    ASSERT_NE(real, reinterpret_cast<const void*>(&FakeTickCount));
    // This redirects the executable's GetTickCount import to FakeTickCount, so the next call
    // through that import returns 12345.
    EXPECT_TRUE(PatchImportTable(self, real, reinterpret_cast<const void*>(&FakeTickCount)));
    EXPECT_EQ(GetTickCount(), 12345u);
    // Patching every loaded module back from the fake to the saved real address undoes the first
    // patch. Later tests that call GetTickCount rely on this restore.
    PatchImportTables(GetModuleList(), reinterpret_cast<const void*>(&FakeTickCount), real);
    EXPECT_NE(GetTickCount(), 12345u);
    // A null module is refused with false.
    EXPECT_FALSE(PatchImportTable(nullptr, real, real));
    const std::vector<BYTE> sid = GetProcessSid(GetCurrentProcess());
    ASSERT_FALSE(sid.empty());
    // IsValidSid takes a non-const pointer, hence the const_cast; it checks the structure of the
    // returned bytes.
    EXPECT_TRUE(IsValidSid(const_cast<BYTE*>(sid.data())));
}

// ---- the test DLL: loader lock and thread names from a second copy ----------------------------------

struct TDll {
    // The module is loaded once and never freed, so both DLL tests share one copy and its state.
    HMODULE module = nullptr;
    template <typename F>
    F Get(const char* name) {
        // The cast goes through void* to turn the FARPROC into the requested signature.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};

// The DLL is loaded from the executable's own folder on first use. If the load fails, module stays
// null and the next call tries again.
TDll& Dll() {
    static TDll dll;
    if (!dll.module) {
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring path(exe);
        path = path.substr(0, path.find_last_of(L'\\') + 1) + L"ZunSettingsDll.dll";
        dll.module = LoadLibraryW(path.c_str());
    }
    return dll;
}

TEST(Blocking, TrueInsideDllMainOnly) {
    TDll& dll = Dll();
    ASSERT_NE(dll.module, nullptr);
    // The first export must return 1 and the second 0. IsProcessBlocked must answer false on an
    // ordinary test thread for both values given.
    EXPECT_EQ(dll.Get<int (*)()>("DllBlockedInMain")(), 1);
    EXPECT_EQ(dll.Get<int (*)()>("DllBlockedNow")(), 0);
    EXPECT_FALSE(IsProcessBlocked(0));
    EXPECT_FALSE(IsProcessBlocked(30));
}

TEST(ThreadNames, SetInTheDllReadInTheExe) {
    TDll& dll = Dll();
    ASSERT_TRUE(OpenZunExceptBuf());
    ASSERT_TRUE(dll.Get<bool (*)()>("DllOpenNames")());
    // A count of 2 shows the DLL's copy of the code joined the exe's shared buffer instead of
    // creating its own.
    EXPECT_EQ(ZunExceptBuf->referenceCount, 2);
    EXPECT_NE(ProcessMainThreadId, 0u);
    auto dllName = dll.Get<void (*)(DWORD, const wchar_t*)>("DllNameThread");

    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, &WaitOn, stop, 0, nullptr);
    const DWORD id = GetThreadId(t);
    // Thread ids are shown as "$" plus lowercase hex with no padding.
    const std::wstring hex = L"$" + [](DWORD v) {
        wchar_t b[16];
        wsprintfW(b, L"%x", v);
        return std::wstring(b);
    }(id);
    EXPECT_EQ(GetThreadInfoStr(id, false, nullptr, nullptr), L"thread " + hex);
    // A name set through the DLL's copy is read back here, so names live in the shared buffer. The
    // non-ASCII letter checks that wide text survives.
    dllName(id, L"worker \u0416");
    EXPECT_EQ(GetThreadInfoStr(id, false, nullptr, nullptr), L"worker \u0416 (" + hex + L")");
    // The name "-" hides the thread from the short form, which returns empty, while the full form
    // falls back to "thread $id".
    dllName(id, L"-");
    EXPECT_EQ(GetThreadInfoStr(id, false, nullptr, nullptr), L"");
    EXPECT_EQ(GetThreadInfoStr(id, true, nullptr, nullptr), L"thread " + hex);
    // This internal name is also hidden from the short form. The full form shows it, and the
    // optional out-parameters return the stored creator pointer and creator thread id.
    SetThreadInfo(id, t, L"zunExcept - HandleExceptionThread", L"TWorker", reinterpret_cast<void*>(0x1234), 77);
    EXPECT_EQ(GetThreadInfoStr(id, false, nullptr, nullptr), L"");
    void* creator = nullptr;
    DWORD creatorId = 0;
    EXPECT_EQ(GetThreadInfoStr(id, true, &creator, &creatorId), L"zunExcept - HandleExceptionThread (" + hex + L")");
    EXPECT_EQ(creator, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(creatorId, 77u);
    // An empty name and class keep the stored ones, but the creator value is still replaced.
    SetThreadInfo(id, nullptr, L"", L"", reinterpret_cast<void*>(0x10), 0);  // keeps name and class
    EXPECT_EQ(GetThreadInfoStr(id, true, &creator, nullptr), L"zunExcept - HandleExceptionThread (" + hex + L")");
    EXPECT_EQ(creator, reinterpret_cast<void*>(0x10));

    // an ended thread's record goes at the next change of the list
    SetEvent(stop);
    WaitForSingleObject(t, 5000);
    // Naming another thread changes the list, which drops the ended thread's record, so its full
    // form returns to the default.
    NameThread(GetCurrentThreadId(), L"test main");
    EXPECT_EQ(GetThreadInfoStr(id, true, nullptr, nullptr), L"thread " + hex);

    // Each close lowers the reference count. After the exe's close the pointer is null and the
    // named mapping no longer exists, so OpenFileMappingW fails.
    dll.Get<void (*)()>("DllCloseNames")();
    EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
    CloseZunExceptBuf();
    EXPECT_EQ(ZunExceptBuf, nullptr);
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, ProcessObjectName(L"zunExceptThreadNameBuf").c_str());
    EXPECT_EQ(h, nullptr);
    CloseHandle(t);
    CloseHandle(stop);
}

// ---- objects ----------------------------------------------------------------------------------------

namespace {
// The class adds nothing to Exception. The unnamed namespace is what gives it the unit-local RTTI
// name tested below.
class ELocalError : public Exception {
public:
    using Exception::Exception;
};
}  // namespace

// A class local to one translation unit carries gcc's '*' mark in its RTTI name.
TEST(Objects, ClassLocalToOneUnitIsValid) {
    auto* e = new ELocalError("local");
    std::wstring cls;
    // The reported class name must come without the mark.
    EXPECT_TRUE(IsValidObjectEx(e, &cls, nullptr, true, nullptr));
    EXPECT_EQ(cls, L"ELocalError");
    EXPECT_EQ(GetExceptMessage_(e), L"local");
    delete e;
}

TEST(Objects, ValidityAndClassNamesFromRtti) {
    // GetExceptMessage_ must remove the \x01 and the trailing CR, LF, tab and space, while keeping
    // the inner space.
    auto* e = new EAbort("stop\x01 here\r\n\t ");
    auto* plain = new Exception("plain");
    auto* std = new std::runtime_error("std text");
    std::wstring cls;
    EXPECT_TRUE(IsValidObjectEx(e, &cls, nullptr, true, nullptr));
    EXPECT_EQ(cls, L"EAbort");
    // IsClass follows inheritance upward: EAbort counts as Exception, but a plain Exception does
    // not count as EAbort.
    EXPECT_TRUE(IsClass(e, L"Exception"));
    EXPECT_FALSE(IsClass(plain, L"EAbort"));
    EXPECT_EQ(GetExceptClass_(plain), L"Exception");
    EXPECT_EQ(GetExceptMessage_(e), L"stop here");
    EXPECT_EQ(GetExceptMessage_(std), L"std text");
    int data[4] = {1, 2, 3, 4};
    // Null, an int array with no vtable, a tiny address and an arbitrary high address must all be
    // rejected, and both getters must answer "Unknown".
    for (const void* bad : {static_cast<const void*>(nullptr), static_cast<const void*>(data),
                            reinterpret_cast<const void*>(0x10), reinterpret_cast<const void*>(0x7FFF0000)}) {
        EXPECT_FALSE(IsValidObject(bad));
        EXPECT_EQ(GetExceptClass_(bad), L"Unknown");
        EXPECT_EQ(GetExceptMessage_(bad), L"Unknown");
    }
    delete e;
    delete plain;
    delete std;
}

// ---- access lists, clipboard ------------------------------------------------------------------------

TEST(Security, NamedObjectsGetUserAndSystemOnly) {
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    // The attributes must not be inheritable and must carry a DACL with exactly two allow entries.
    // The first is for Local System; the second is for the process user with full mask 0x1FFFFF.
    ASSERT_TRUE(InitSecAttr(sa, sd));
    EXPECT_FALSE(sa.bInheritHandle);
    BOOL present = FALSE, defaulted = FALSE;
    ACL* acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sa.lpSecurityDescriptor, &present, &acl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(acl, nullptr);  // never a null access list
    ASSERT_EQ(acl->AceCount, 2);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    // The Local System SID is built here to compare against the first entry.
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, 0, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, system));
    ASSERT_TRUE(GetAce(acl, 1, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0x1FFFFFu);
    EXPECT_FALSE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, system));
    FreeSid(system);
    // The second ACE is the process token's user, on the first call and on the later ones (read once).
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE info[512];
    DWORD need = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &need));
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user));
    // Two more calls must give the same user SID, so the once-read value is reused.
    for (int i = 0; i < 2; ++i) {
        SECURITY_ATTRIBUTES again;
        TZESecDescr sdAgain;
        ASSERT_TRUE(InitSecAttr(again, sdAgain));
        ACL* aclAgain = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(again.lpSecurityDescriptor, &present, &aclAgain, &defaulted));
        void* aceAgain = nullptr;
        ASSERT_TRUE(GetAce(aclAgain, 1, &aceAgain));
        EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(aceAgain)->SidStart, user));
    }
    // The descriptor must work for creating a real named object.
    HANDLE m = CreateMutexW(&sa, FALSE, ProcessObjectName(L"zunExceptTestMtx").c_str());
    EXPECT_NE(m, nullptr);
    CloseHandle(m);
}

// The shell's folders, bound on first use, against the shell's own answer.
TEST(Paths, SpecialFoldersAsTheShellGivesThem) {
    for (int folder : {CSIDL_APPDATA, CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_APPDATA}) {
        wchar_t expected[MAX_PATH] = {};
        ASSERT_EQ(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, expected), S_OK) << folder;
        std::wstring plain = expected;
        // The shell's answer is normalised first, so GetSpecialFolderW must add the backslash only
        // when asked.
        if (!plain.empty() && plain.back() == L'\\')
            plain.pop_back();
        EXPECT_EQ(GetSpecialFolderW(folder, false), plain) << folder;
        EXPECT_EQ(GetSpecialFolderW(folder, true), plain + L"\\") << folder;
    }
}

// The clipboard's Unicode text; "<none>" when it holds none or cannot be opened.
std::wstring ClipboardUnicodeText() {
    if (!OpenClipboard(nullptr))
        return L"<none>";
    std::wstring text = L"<none>";
    // The clipboard owns h, so it is only locked and unlocked here, never freed.
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            text = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return text;
}

TEST(Clipboard, UnicodeTextRoundTrip) {
    // The CRLF and the non-ASCII letter check that FillClipboard stores the text as CF_UNICODETEXT
    // unchanged.
    const std::wstring text = L"report \u0416 line\r\nnext";
    ASSERT_TRUE(FillClipboard(text));
    EXPECT_EQ(ClipboardUnicodeText(), text);
}

DWORD WINAPI HoldClipboardBriefly(void* opened) {
    // If the open fails, the thread returns 1 without setting the event, and the test's wait for
    // that event fails.
    if (!OpenClipboard(nullptr))
        return 1;
    SetEvent(static_cast<HANDLE>(opened));
    Sleep(200);
    CloseClipboard();
    return 0;
}

// Another thread (as another program would) holds the clipboard open for a moment: the copy waits for it.
TEST(Clipboard, CopyWaitsForAShortHoldOfTheClipboard) {
    HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = CreateThread(nullptr, 0, &HoldClipboardBriefly, opened, 0, nullptr);
    ASSERT_NE(holder, nullptr);
    // FillClipboard is called only once the other thread holds the clipboard.
    ASSERT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
    const std::wstring text = L"held report";
    // The copy must succeed even though the clipboard is busy for about 200 ms when it starts.
    EXPECT_TRUE(FillClipboard(text));
    // The holder thread is joined before the clipboard is read back.
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    CloseHandle(opened);
    EXPECT_EQ(ClipboardUnicodeText(), text);
}

}  // namespace
