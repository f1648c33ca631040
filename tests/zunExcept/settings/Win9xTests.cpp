// The ANSI paths of the 9x line, run with Wine reporting Windows 98 to this program: the settings
// registry's mutex and mapping, the registry helpers, the temporary folder, the loader-lock check and the
// progress alert. Wine's wide calls work on every version, so each case also checks the path counts.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>
// commdlg.h names two of its calls as the string routines name their procedure variables.
#define ReplaceTextA CommDlgReplaceTextA
#define ReplaceTextW CommDlgReplaceTextW
#include <commdlg.h>
#undef ReplaceTextA
#undef ReplaceTextW
#undef ReplaceText

#include <string>
#include <vector>

#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/box/zunExceptPrint.h"
#include "zunExcept/box/zunExceptRestart.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// Counts one path's calls over a scope.
class TPathCount {
  public:
    explicit TPathCount(TAnsiPath path) : path_(path), start_(AnsiPathCount[path]) {}
    LONG Taken() const { return AnsiPathCount[path_] - start_; }

  private:
    TAnsiPath path_;
    LONG start_;
};

// Runs a routine on another thread and waits for it.
void OnOtherThread(LPTHREAD_START_ROUTINE routine, void* arg) {
    HANDLE thread = CreateThread(nullptr, 0, routine, arg, 0, nullptr);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

struct TWait {
    HANDLE object;
    DWORD result;
};

DWORD WINAPI TryWait(void* p) {
    auto* w = static_cast<TWait*>(p);
    w->result = WaitForSingleObject(w->object, 0);
    if (w->result == WAIT_OBJECT_0 || w->result == WAIT_ABANDONED)
        ReleaseMutex(w->object);
    return 0;
}

// Waits for a mutex from another thread: one held by this thread times out there.
DWORD WaitFromOtherThread(HANDLE object) {
    TWait w{object, WAIT_FAILED};
    OnOtherThread(&TryWait, &w);
    return w.result;
}

TEST(Win9x, WineReportsTheNineXLine) {
    // Everything below depends on it: the prefix gives this program the version "win98".
    ASSERT_TRUE(IsWin9x()) << "GetVersion " << std::hex << GetVersion();
}

// ---- settings registry ------------------------------------------------------------------------------

TEST(Win9x, SettingsMutexIsTheObjectAWidePeerOpens) {
    TPathCount count(apSettingsMutex);
    HANDLE mutex = EnterSettingsMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_GT(count.Taken(), 0);
    HANDLE peer =
        OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, ProcessObjectName(L"zunExceptSettingsMtx").c_str());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(WaitFromOtherThread(peer), static_cast<DWORD>(WAIT_TIMEOUT));  // held through the ANSI handle
    LeaveSettingsMutex(mutex);
    EXPECT_EQ(WaitFromOtherThread(peer), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(peer);
}

TEST(Win9x, SettingsMappingHoldsTheBlockAWidePeerFinds) {
    TPathCount count(apSettingsMapping);
    ASSERT_TRUE(ReferenceZeSettingsBuf());
    EXPECT_GT(count.Taken(), 0);
    HANDLE peer = OpenFileMappingW(FILE_MAP_READ, FALSE, ProcessObjectName(L"zunExceptSettingsBuf2").c_str());
    ASSERT_NE(peer, nullptr);
    auto* const* view = static_cast<TZESettingsBuf* const*>(MapViewOfFile(peer, FILE_MAP_READ, 0, 0, sizeof(void*)));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(*view, ZeSettingsBuf());
    UnmapViewOfFile(view);
    CloseHandle(peer);

    // The whole registry on top of it: the program's own settings are read and shared.
    TZESettingsModule* first = ReferenceZeSettingsModule(GetModuleHandleW(nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_GT(first->propCount, 0);
    TZESettingsModule* second = ReferenceZeSettingsModule(GetModuleHandleW(nullptr));
    EXPECT_EQ(second, first);
    DereferenceZeSettingsModule(second);
    DereferenceZeSettingsModule(first);
    DereferenceZeSettingsBuf();
}

// ---- registry helpers -------------------------------------------------------------------------------

TEST(Win9x, RegistryValuesRoundTripWithWidePeers) {
    const std::wstring path = L"Software\\zunExceptTests\\Win9x";
    const std::wstring texts[] = {L"plain", L"", L"with spaces, C:\\Temp\\x.txt", std::wstring(700, L'z')};
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        TPathCount count(apRegistry);
        ASSERT_TRUE(RegWriteStr(HKEY_CURRENT_USER, path, L"Written", text));
        wchar_t buf[1024] = {};
        DWORD size = sizeof buf, type = 0;
        ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Written", RRF_RT_ANY, &type, buf, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::wstring(buf), text);
        EXPECT_EQ(size, (text.size() + 1) * sizeof(wchar_t));  // the terminating NUL is stored

        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        RegSetValueExW(key, L"Peer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        EXPECT_EQ(RegReadStr(HKEY_CURRENT_USER, path, L"Peer"), text);
        EXPECT_EQ(RegReadStr(HKEY_CURRENT_USER, path, L"Written"), text);

        EXPECT_TRUE(RegDelVal(HKEY_CURRENT_USER, path, L"Written"));
        EXPECT_EQ(RegReadStr(HKEY_CURRENT_USER, path, L"Written"), L"");
        EXPECT_FALSE(RegDelVal(HKEY_CURRENT_USER, path, L"Written"));
        EXPECT_EQ(RegReadStr(HKEY_CURRENT_USER, path + L"\\Missing", L"Peer"), L"");
        EXPECT_GE(count.Taken(), 7);  // every call above went through the ANSI path
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\zunExceptTests");
}

// ---- temporary folder -------------------------------------------------------------------------------

TEST(Win9x, TempFolderIsMadeAndCleared) {
    TPathCount count(apTempPath);
    const std::wstring path = GetZunTempPath();
    ASSERT_GE(path.size(), 24u);
    EXPECT_EQ(path.substr(path.size() - 22), L"\\Win9xTests.zunExcept\\");
    EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    for (const wchar_t* name : {L"a.txt", L"b.tmp", L"noext"}) {
        HANDLE f = CreateFileW((path + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        CloseHandle(f);
    }
    ClearTempPath();
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_GE(count.Taken(), 3);  // made, made again and cleared in ANSI
}

// ---- loader lock ------------------------------------------------------------------------------------

alignas(4) BYTE g_fakePdb[0x100];

const void* FakePdb() {
    return g_fakePdb;
}

void SetFakeLock(DWORD value) {
    *reinterpret_cast<volatile DWORD*>(g_fakePdb + CPdbLoaderLockOffset) = value;
}

DWORD WINAPI ReleaseFakeLockLater(void*) {
    Sleep(100);
    SetFakeLock(0);
    return 0;
}

TEST(Win9x, LoaderLockWordOfTheProcessDatabase) {
    // Wine keeps no 9x process database: a stand-in with the word at its place.
    const auto realPdb = ProcessDatabaseProc;
    ProcessDatabaseProc = &FakePdb;
    TPathCount count(apLoaderLock);
    SetFakeLock(1);
    EXPECT_TRUE(IsProcessBlocked(0));
    const DWORD start = GetTickCount();
    EXPECT_TRUE(IsProcessBlocked(60));
    EXPECT_GE(GetTickCount() - start, 40u);  // waited in 10 ms steps
    SetFakeLock(0);
    EXPECT_FALSE(IsProcessBlocked(0));

    // Released while waiting: the wait ends early with "not blocked".
    SetFakeLock(1);
    HANDLE releaser = CreateThread(nullptr, 0, &ReleaseFakeLockLater, nullptr, 0, nullptr);
    EXPECT_FALSE(IsProcessBlocked(5000));
    WaitForSingleObject(releaser, 5000);
    CloseHandle(releaser);
    EXPECT_GE(count.Taken(), 9);

    ProcessDatabaseProc = nullptr;  // no database: not blocked
    EXPECT_FALSE(IsProcessBlocked(0));
    ProcessDatabaseProc = realPdb;
}

// ---- progress alert ---------------------------------------------------------------------------------

constexpr int CLabelId = 1, CBarId = 2, CPictureId = 3;

struct TFind {
    DWORD tid;
    HWND found;
};

BOOL CALLBACK FindAlert(HWND wnd, LPARAM lp) {
    auto* find = reinterpret_cast<TFind*>(lp);
    char cls[64] = {};
    GetClassNameA(wnd, cls, sizeof cls);
    if (std::string(cls) == "prgrAlertWndClass" && GetWindowThreadProcessId(wnd, nullptr) == find->tid) {
        find->found = wnd;
        return FALSE;
    }
    return TRUE;
}

HWND AlertOfThread() {
    TFind f{GetCurrentThreadId(), nullptr};
    EnumWindows(&FindAlert, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

DWORD WINAPI BackToTheFirstArea(void* p) {
    auto* alert = static_cast<IProgressAlert*>(p);
    alert->SetCurrentArea(0);
    alert->SetPosition(1000);
    return 0;
}

void Pump(DWORD ms = 50) {
    const DWORD until = GetTickCount() + ms;
    MSG msg;
    do {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(5);
    } while (GetTickCount() < until);
}

std::wstring Label(HWND alert) {
    wchar_t buf[256] = {};
    GetDlgItemTextW(alert, CLabelId, buf, 256);
    return buf;
}

int BarPos(HWND alert) {
    return static_cast<int>(SendMessageW(GetDlgItem(alert, CBarId), PBM_GETPOS, 0, 0));
}

TEST(Win9x, AlertShowsLabelBarAndPictureThroughAnsiWindows) {
    TPathCount label(apAlertLabel), bar(apAlertBar), picture(apAlertPicture);
    TIntfPtr<IProgressAlert> a = NewProgressAlert(L"Nine-x", GetModuleHandleW(nullptr), L"ALERTPIC32");
    a->AddArea(L"Collecting the report", 1000);
    a->AddArea(L"Sending it", 3000);
    ASSERT_TRUE(a->Show(nullptr, true));
    HWND wnd = AlertOfThread();
    ASSERT_NE(wnd, nullptr);
    Pump();
    ASSERT_NE(GetDlgItem(wnd, CBarId), nullptr);
    // The system's own classes answer in ANSI when made by the ANSI call; the common controls' bar is a
    // Unicode class whichever call made it.
    for (int id : {CLabelId, CPictureId}) {
        SCOPED_TRACE(id);
        ASSERT_NE(GetDlgItem(wnd, id), nullptr);
        EXPECT_FALSE(IsWindowUnicode(GetDlgItem(wnd, id)));
    }
    EXPECT_EQ(Label(wnd), L"Collecting the report");
    EXPECT_EQ(BarPos(wnd), 0);

    a->SetCurrentArea(1);
    a->SetPosition(500);
    EXPECT_EQ(Label(wnd), L"Sending it");
    EXPECT_EQ(BarPos(wnd), 625);

    // From another thread the label text and the bar value are posted.
    OnOtherThread(&BackToTheFirstArea, a.Get());
    Pump(100);
    EXPECT_EQ(Label(wnd), L"Collecting the report");
    EXPECT_EQ(BarPos(wnd), 250);

    // The picture is found and drawn through the ANSI resource calls.
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, 32, 32);
    HGDIOBJ old = SelectObject(mem, bmp);
    DRAWITEMSTRUCT dis{};
    dis.CtlType = ODT_BUTTON;
    dis.CtlID = CPictureId;
    dis.hwndItem = GetDlgItem(wnd, CPictureId);
    dis.hDC = mem;
    dis.rcItem = RECT{0, 0, 32, 32};
    EXPECT_EQ(SendMessageA(wnd, WM_DRAWITEM, CPictureId, reinterpret_cast<LPARAM>(&dis)), 1);
    EXPECT_EQ(GetPixel(mem, 4, 4), RGB(255, 0, 0));
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);

    EXPECT_GT(label.Taken(), 0);
    EXPECT_GT(bar.Taken(), 0);
    EXPECT_GE(picture.Taken(), 2);  // found at Show, found again to draw
    a->Close();
    Pump();
    EXPECT_EQ(AlertOfThread(), nullptr);
}

// Saving a report: folder, file and view through the ANSI calls; a merge replaces the file by delete and move.
TEST(Win9x, SavesAndMergesReportFile) {
    ASSERT_TRUE(IsWin9x());
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir = std::wstring(temp) + L"zun9xSave";
    const std::wstring file = dir + L"\\reports.txt";
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
    TIntfPtr<IZEModuleSettings> settings = ZESettings(nullptr);
    settings->SetAppendBugReports(true);
    settings->SetNoDupExcepts(true);
    settings->SetDupExceptDef(ddCrashStackIdentical);
    const std::wstring report = L"date/time          : 1\r\n"
                                L"executable         : Win9xTests.exe\r\n"
                                L"version            : 1\r\n"
                                L"callstack crc      : $0A1B2C3D, $11112222, $33334444\r\n"
                                L"exception class    : EAccessViolation";
    TPathCount files(apSaveFile);
    ASSERT_TRUE(SaveBugReportEx(file, report, nullptr, true, settings.Get()));
    ASSERT_TRUE(SaveBugReportEx(file, report, nullptr, true, settings.Get()));
    EXPECT_GE(files.Taken(), 3);  // the folder once, the file twice
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char buffer[1024] = {};
    DWORD read = 0;
    ReadFile(h, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(h);
    std::wstring merged = report;
    merged.insert(merged.find(L"\r\nexception class"), L"\r\ncount              : 2");
    EXPECT_EQ(std::string(buffer, read), EncodeUtf8(merged) + "\r\n\r\n");
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

namespace {

// ---- the restart and the box lookup ---------------------------------------------------------------------------------

TEST(Win9x, TheRestartStartsItsSuccessorAndMakesTheBlockThroughAnsiCalls) {
    TPathCount process(apRestartProcess), mapping(apRestartMapping);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const std::string cmd = std::string("\"") + self + "\" --gtest_filter=-*";
    DWORD error = 0;
    const DWORD pid = StartSuccessor(std::wstring(cmd.begin(), cmd.end()), error);
    ASSERT_NE(pid, 0u) << error;
    if (HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
        EXPECT_EQ(WaitForSingleObject(child, 30000), WAIT_OBJECT_0) << "the successor runs and ends";
        CloseHandle(child);
    }
    EXPECT_EQ(process.Taken(), 1);
    EXPECT_EQ(mapping.Taken(), 1);
}

TEST(Win9x, TheBoxLookupComparesAnsiClassNames) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "zunExceptWndClass";
    RegisterClassA(&wc);
    HWND box =
        CreateWindowExA(0, "zunExceptWndClass", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(box);
    TPathCount lookup(apBoxLookup);
    EXPECT_EQ(GetExceptBoxHandle(), box);
    EXPECT_GE(lookup.Taken(), 1);
    DestroyWindow(box);
    EXPECT_EQ(GetExceptBoxHandle(), nullptr);
}

}  // namespace

namespace {

// ---- printing -------------------------------------------------------------------------------------------------------

// The printer calls recorded: the dialog hands over a memory context, the A forms note what they are given and
// the W forms must not be reached.
struct TPrintRecord {
    int dialogs = 0, docs = 0, wideCalls = 0;
    std::string docName;
    std::vector<std::string> drawn;
} printed;

BOOL WINAPI FakePrintDlgA(PRINTDLGA* pd) {
    ++printed.dialogs;
    EXPECT_EQ(pd->lStructSize, 66u);
    EXPECT_EQ(pd->Flags, 0x0034018Cu);
    HDC screen = GetDC(nullptr);
    pd->hDC = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    return TRUE;
}
int WINAPI FakeStartDocA(HDC, const DOCINFOA* info) {
    ++printed.docs;
    printed.docName = info->lpszDocName;
    return 1;
}
int WINAPI RecordDrawTextA(HDC dc, LPCSTR text, int length, RECT* rect, UINT format) {
    if (!(format & DT_CALCRECT))
        printed.drawn.emplace_back(text, length);
    return DrawTextA(dc, text, length, rect, format);
}
BOOL WINAPI WidePrintDlg(PRINTDLGW*) {
    ++printed.wideCalls;
    return FALSE;
}
int WINAPI WideStartDoc(HDC, const DOCINFOW*) {
    ++printed.wideCalls;
    return 0;
}
int WINAPI WideDrawText(HDC, LPCWSTR, int, RECT*, UINT) {
    ++printed.wideCalls;
    return 0;
}
int WINAPI PageCall(HDC) {
    return 1;
}
DWORD WINAPI NoError() {
    return 0;
}

// The text in the system's code page as the system converts it; fails when a character has no byte there.
std::string InCodePage(const std::wstring& text) {
    std::string bytes(text.size() * 2 + 1, '\0');
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, &lossy);
    EXPECT_FALSE(lossy) << "code page " << GetACP();
    bytes.resize(n > 0 ? n : 0);
    return bytes;
}

TEST(Win9x, PrintsThroughTheAnsiCallsInTheCodePage) {
    const TPrintCalls saved = PrintCalls;
    PrintCalls = {&WidePrintDlg, &WideStartDoc, &PageCall,      &PageCall,      &PageCall,
                  &WideDrawText, &NoError,      &FakePrintDlgA, &FakeStartDocA, &RecordDrawTextA};
    const auto savedBlocked = IsProcessBlockedProc;
    IsProcessBlockedProc = [](DWORD) { return false; };
    printed = TPrintRecord();
    const std::wstring lines[] = {L"date/time          : 1", L"Gr\u00f6\u00dfe \u00fcber \u00e9t\u00e9 \u00a7 \u00b0",
                                  L" ", L"exception class    : EAccessViolation"};
    const std::wstring report = std::wstring(lines[0]) + L"\r\n" + lines[1] + L"\r\n\r\n" + lines[3];
    TIntfPtr<IZEModuleSettings> settings = ZESettings(nullptr);
    TPathCount count(apPrint);
    EXPECT_TRUE(PrintBugReport(report, nullptr, settings.Get()));
    PrintCalls = saved;
    IsProcessBlockedProc = savedBlocked;

    EXPECT_EQ(count.Taken(), 1);
    EXPECT_EQ(printed.wideCalls, 0);
    EXPECT_EQ(printed.dialogs, 1);
    EXPECT_EQ(printed.docs, 1);
    EXPECT_EQ(printed.docName, InCodePage(settings->GetPrintBtnCaption()));
    ASSERT_EQ(printed.drawn.size(), std::size(lines));
    for (size_t i = 0; i < std::size(lines); ++i)
        EXPECT_EQ(printed.drawn[i], InCodePage(lines[i])) << i;
    EXPECT_NE(printed.drawn[1].find('\xf6'), std::string::npos) << "one byte per letter, not UTF-8";
}

}  // namespace
