// Saves cut off by a kill at chosen writes, and savers waiting for another one: real processes of this program,
// whose writes pass through SaveWriteFileProc, stopped there and ended with TerminateProcess.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "Runtime/Handle.h"
#include "tests/TestThread.h"
#include "tests/zunExcept/save/SaveKit.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/box/zunExceptSaveFile.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunZip.h"

namespace {

using namespace savekit;
using Runtime::UniqueKernelHandle;

// The reports the processes save, by number.
enum { kMerging, kLarge, kSmall, kOther };
std::wstring CutReport(int n) {
    switch (n) {
        case kMerging:  // a duplicate of OldLarge()'s first report: the file is rewritten from its start
            return Report(kCrc, L"1.2.3.4", L"EAccessViolation", L"09:00:00");
        case kLarge:  // appended in several writes
            return Report(L"$11111111, $22222222, $33334444") + L"\r\n" + std::wstring(600u << 10, L'y');
        case kSmall:
            return Report(L"$22222222, $22222222, $33334444");
        default:
            return Report(L"$33333333, $22222222, $33334444");
    }
}

// About 2 MB: the duplicate of kMerging first, then reports of their own.
std::string OldLarge() {
    std::string old = Saved(Report());
    for (int i = 0; i < 9; ++i)
        old += Saved(Report(L"$" + std::to_wstring(40000000 + i) + L", $11112222, $33334444") + L"\r\n" +
                     std::wstring(230000 + i * 1000, L'x'));
    return old;
}
std::string OldSmall() {
    return Saved(Report(kCrc, L"0.9"));
}

bool Exists(const std::wstring& file) {
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- the saving process ---------------------------------------------------------------------------------------

volatile LONG Calls = 0;
LONG CutAt = 0, CutPart = 0, SlowMs = 0;
HANDLE Reached = nullptr;

// The cut: at write CutAt, none, half or all of its bytes go out, then the process waits to be ended. Slowed:
// every write waits SlowMs first, and the first says so.
BOOL WINAPI CuttingWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    const LONG call = InterlockedIncrement(&Calls);
    if (call == CutAt) {
        const DWORD part = CutPart == 0 ? 0 : CutPart == 1 ? size / 2 : size;
        DWORD done = 0;
        if (part)
            WriteFile(file, data, part, &done, nullptr);
        SetEvent(Reached);
        Sleep(INFINITE);
    }
    if (SlowMs) {
        if (call == 1)
            SetEvent(Reached);
        Sleep(SlowMs);
    }
    return WriteFile(file, data, size, written, overlapped);
}

int EnvNumber(const wchar_t* name) {
    wchar_t value[32] = {};
    GetEnvironmentVariableW(name, value, 32);
    return _wtoi(value);
}

// Saves one numbered report; ends with the number of its writes as exit code, 0 when the save failed.
TEST(SaveChild, Save) {
    wchar_t file[MAX_PATH] = {}, tag[64] = {};
    if (!GetEnvironmentVariableW(L"ZUN_CUT_FILE", file, MAX_PATH) || !GetEnvironmentVariableW(L"ZUN_CUT_TAG", tag, 64))
        GTEST_SKIP() << "the saving process of the cut-off saves";
    Reached = OpenEventW(EVENT_MODIFY_STATE, FALSE, tag);
    ASSERT_NE(Reached, nullptr);
    CutAt = EnvNumber(L"ZUN_CUT_AT");
    CutPart = EnvNumber(L"ZUN_CUT_PART");
    SlowMs = EnvNumber(L"ZUN_CUT_SLOW");
    SaveSettings settings;
    SaveWriteFileProc = &CuttingWrite;
    const bool saved = Save(file, CutReport(EnvNumber(L"ZUN_CUT_REPORT")), settings.Get());
    ExitProcess(saved ? static_cast<UINT>(Calls) : 0);
}

// The saving process as the tests drive it; ended when still running at the end.
class SavingProcess {
  public:
    SavingProcess(const std::wstring& file, int report, int cutAt, int part, int slowMs) {
        static int serial = 0;
        const std::wstring tag =
            L"ZunSaveCut-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
        reached_.Reset(CreateEventW(nullptr, TRUE, FALSE, tag.c_str()));
        process_.Reset(StartSelf(L"SaveChild.Save", {{L"ZUN_CUT_FILE", file},
                                                     {L"ZUN_CUT_TAG", tag},
                                                     {L"ZUN_CUT_REPORT", std::to_wstring(report)},
                                                     {L"ZUN_CUT_AT", std::to_wstring(cutAt)},
                                                     {L"ZUN_CUT_PART", std::to_wstring(part)},
                                                     {L"ZUN_CUT_SLOW", std::to_wstring(slowMs)}}));
    }
    ~SavingProcess() { Kill(); }
    // True when it stopped at its cut (or made its first slowed write) before it ended.
    bool WaitReached() {
        if (!process_ || !reached_)
            return false;
        HANDLE waits[2] = {reached_.Get(), process_.Get()};
        return WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
    }
    // Its exit code once it ended by itself: the number of its writes, 0 for a failed save.
    DWORD Result() {
        DWORD code = 0;
        if (process_ && WaitForSingleObject(process_.Get(), 60000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process_.Get(), &code);
        return code;
    }
    void Kill() {
        if (process_ && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.Get(), 9);
            WaitForSingleObject(process_.Get(), 30000);
        }
    }

  private:
    UniqueKernelHandle reached_, process_;
};

// ---- kills --------------------------------------------------------------------------------------------------

// Each save killed at every one of its writes, before, halfway through or after it: the file is left whole (old
// or new) or beside its undo copy, and the next save puts it right before it adds its report, leaving no copy.
TEST(SaveCut, KilledSaveLeavesAWholeFileThatTheNextSaveRepairs) {
    SaveSettings settings;
    SaveFolder dir(L"cut"), ref(L"cut-ref");
    const std::wstring file = dir / L"reports.txt", refFile = ref / L"reports.txt";
    const std::vector<std::wstring> alone{L"reports.txt"};
    const std::wstring next = CutReport(kSmall);
    // The file after a save of `report` into `bytes` (none: no file), done here without cuts.
    auto savedOnto = [&](const std::string* bytes, const std::wstring& report) {
        DeleteFileW(refFile.c_str());
        if (bytes)
            WriteBytes(refFile, *bytes);
        EXPECT_TRUE(Save(refFile, report, settings.Get()));
        return ReadBytes(refFile);
    };
    const std::string large = OldLarge(), small = OldSmall();
    struct Case {
        const char* name;
        const std::string* old;
        int report;
    } cases[] = {
        {"a merge rewriting the file", &large, kMerging},
        {"an append in several writes", &small, kLarge},
        {"the first report of a new file", nullptr, kLarge},
    };
    for (const Case& c : cases) {
        const std::string old = c.old ? *c.old : "";
        const std::string fresh = savedOnto(c.old, CutReport(c.report));
        const std::string oldThenNext = savedOnto(c.old, next), freshThenNext = savedOnto(&fresh, next);
        auto putOld = [&] {
            DeleteFileW(file.c_str());
            if (c.old)
                WriteBytes(file, old);
        };
        putOld();
        SavingProcess whole(file, c.report, 0, 0, 0);
        const DWORD writes = whole.Result();
        ASSERT_GT(writes, 3u) << c.name;
        EXPECT_EQ(ReadBytes(file), fresh) << c.name;
        int damaged = 0;
        for (DWORD at = 1; at <= writes; ++at) {
            const int part = at == writes ? 2 : static_cast<int>(at % 3);
            putOld();
            {
                SavingProcess cut(file, c.report, static_cast<int>(at), part, 0);
                ASSERT_TRUE(cut.WaitReached()) << c.name << ", write " << at;
                cut.Kill();
            }
            const std::string left = ReadBytes(file);
            if (left != old && left != fresh) {
                ++damaged;
                EXPECT_TRUE(Exists(UndoFileName(file))) << c.name << ", write " << at << ": damaged, and no undo copy";
            }
            ASSERT_TRUE(Save(file, next, settings.Get())) << c.name << ", write " << at;
            const std::string after = ReadBytes(file);
            EXPECT_TRUE(after == oldThenNext || after == freshThenNext)
                << c.name << ", write " << at << " of " << writes << " (part " << part << "): not repaired";
            EXPECT_EQ(dir.Files(), alone) << c.name << ", write " << at;
        }
        std::cout << c.name << ": " << writes << " writes; " << damaged << " kills left the file damaged" << std::endl;
        EXPECT_GT(damaged, 0) << c.name;  // the repair was needed
    }

    // A kill during the repair: the undo copy stays, and the save after it repairs.
    WriteBytes(file, large);
    const std::string fresh = savedOnto(&large, CutReport(kMerging));
    SavingProcess whole(file, kMerging, 0, 0, 0);
    const DWORD writes = whole.Result();
    ASSERT_GT(writes, 3u);
    WriteBytes(file, large);
    {
        SavingProcess cut(file, kMerging, static_cast<int>(writes) - 2, 1, 0);  // in the rewrite of the file
        ASSERT_TRUE(cut.WaitReached());
        cut.Kill();
    }
    ASSERT_NE(ReadBytes(file), large);
    ASSERT_NE(ReadBytes(file), fresh);
    {
        SavingProcess repairing(file, kOther, 2, 1, 0);  // its second write puts back old bytes
        ASSERT_TRUE(repairing.WaitReached());
        repairing.Kill();
    }
    EXPECT_TRUE(Exists(UndoFileName(file)));
    ASSERT_TRUE(Save(file, next, settings.Get()));
    EXPECT_EQ(ReadBytes(file), savedOnto(&large, next));
    EXPECT_EQ(dir.Files(), alone);
}

// ---- undo copies as the next save finds them ------------------------------------------------------------------

std::string LE32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Only a whole copy of the file's own is put back; any other is removed, the file left as it stands.
TEST(SaveCut, UndoCopyIsPutBackOnlyWhenWhole) {
    SaveSettings settings;
    SaveFolder dir(L"undo");
    const std::wstring file = dir / L"reports.txt", undo = UndoFileName(file);
    const std::string old = OldSmall() + Saved(Report(L"$44444444, $22222222, $33334444"));
    const uint32_t from = static_cast<uint32_t>(OldSmall().size()) + 7;
    const std::string cutOff = old.substr(0, from) + "partly new";  // as a save left it
    std::string body = UndoHead(static_cast<uint32_t>(old.size()), from) + old.substr(from);
    const std::string whole = body + LE32(~UpdateCrc32(0xFFFFFFFFu, body.data(), static_cast<uint32_t>(body.size())));
    // A copy of the whole file (a rewrite from its start), and the mark of a file that is not there.
    body = UndoHead(static_cast<uint32_t>(old.size()), 0) + old;
    const std::string wholeFile =
        body + LE32(~UpdateCrc32(0xFFFFFFFFu, body.data(), static_cast<uint32_t>(body.size())));
    const std::string kGone = "(no file)";
    std::string flipped = whole;
    flipped[CUndoHeadSize + 3] ^= 0x20;
    std::string marker = whole;
    marker[0] = 'Z';
    const std::string next = Saved(CutReport(kSmall));
    struct Case {
        const char* name;
        std::string copy, file;
        bool putBack;
    } cases[] = {
        {"whole", whole, cutOff, true},
        {"empty", "", cutOff, false},
        {"head only", whole.substr(0, CUndoHeadSize), cutOff, false},
        {"cut before its check", whole.substr(0, whole.size() - CUndoTailSize), cutOff, false},
        {"one byte short", whole.substr(0, whole.size() - 1), cutOff, false},
        {"one byte too many", whole + "x", cutOff, false},
        {"a flipped bit", flipped, cutOff, false},
        {"another marker", marker, cutOff, false},
        {"of a file made anew (shorter than the kept part's start)", whole, old.substr(0, from - 1), false},
        {"of a file removed since", whole, kGone, false},
        {"of a whole file, removed since", wholeFile, kGone, false},
        {"noise", std::string(5000, '\xA5'), cutOff, false},
    };
    for (const Case& c : cases) {
        DeleteFileW(file.c_str());
        if (c.file != kGone)
            WriteBytes(file, c.file);
        WriteBytes(undo, c.copy);
        ASSERT_TRUE(Save(file, CutReport(kSmall), settings.Get())) << c.name;
        EXPECT_EQ(ReadBytes(file), (c.putBack ? old : c.file == kGone ? "" : c.file) + next) << c.name;
        EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"reports.txt"}) << c.name;
    }
    uint32_t oldSize = 0, kept = 0;
    EXPECT_TRUE(ReadUndoHead(whole.data(), static_cast<uint32_t>(whole.size()), oldSize, kept));
    EXPECT_EQ(oldSize, old.size());
    EXPECT_EQ(kept, from);
    // A head announcing a kept part beyond the old size is refused.
    const std::string backwards = UndoHead(10, 11);
    EXPECT_FALSE(ReadUndoHead(backwards.data(), CUndoHeadSize + CUndoTailSize, oldSize, kept));
}

// ---- failed writes ------------------------------------------------------------------------------------------

LONG WriteCalls = 0, FailAt = 0;
bool FailOnwards = false;

// Write FailAt (and with FailOnwards every later one) puts half of its bytes out and fails.
BOOL WINAPI FailingWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    const LONG call = ++WriteCalls;
    if (call == FailAt || (FailOnwards && call > FailAt)) {
        WriteFile(file, data, size / 2, written, nullptr);
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(file, data, size, written, overlapped);
}

// A merge whose write fails at each point: the save fails and the file keeps its old bytes. When the writes
// that put them back fail too, the undo copy stays and the next save repairs.
TEST(SaveCut, FailedWriteAtAnyPointLeavesTheOldBytes) {
    SaveSettings settings;
    SaveFolder dir(L"failing"), ref(L"failing-ref");
    const std::wstring file = dir / L"reports.txt";
    const std::string large = OldLarge();
    WriteBytes(ref / L"reports.txt", large);
    ASSERT_TRUE(Save(ref / L"reports.txt", CutReport(kSmall), settings.Get()));
    const std::string oldThenNext = ReadBytes(ref / L"reports.txt");
    struct Hooked {
        decltype(SaveWriteFileProc) old = SaveWriteFileProc;
        Hooked() { SaveWriteFileProc = &FailingWrite; }
        ~Hooked() { SaveWriteFileProc = old; }
    } hooked;
    WriteCalls = 0;
    FailAt = 0;
    WriteBytes(file, large);
    ASSERT_TRUE(Save(file, CutReport(kMerging), settings.Get()));
    const LONG writes = WriteCalls;
    for (bool onwards : {false, true})
        for (LONG at = 1; at <= writes; ++at) {
            WriteBytes(file, large);
            WriteCalls = 0;
            FailAt = at;
            FailOnwards = onwards;
            EXPECT_FALSE(Save(file, CutReport(kMerging), settings.Get())) << "write " << at;
            FailAt = 0;
            FailOnwards = false;
            if (!onwards) {
                EXPECT_EQ(ReadBytes(file), large) << "write " << at;
                EXPECT_FALSE(Exists(UndoFileName(file))) << "write " << at;
                continue;
            }
            EXPECT_TRUE(ReadBytes(file) == large || Exists(UndoFileName(file))) << "write " << at;
            ASSERT_TRUE(Save(file, CutReport(kSmall), settings.Get())) << "write " << at;
            EXPECT_EQ(ReadBytes(file), oldThenNext) << "write " << at;
            EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"reports.txt"}) << "write " << at;
        }
}

// ---- waiting for another saver --------------------------------------------------------------------------------

// A saver holding the file for seconds while it writes: the second one waits for it, then merges behind it.
TEST(SaveCut, SecondSaverWaitsWhileTheFirstMakesProgress) {
    SaveSettings settings;
    SaveFolder dir(L"wait");
    const std::wstring file = dir / L"reports.txt";
    const std::string large = OldLarge();
    WriteBytes(file, large);
    SavingProcess slow(file, kMerging, 0, 0, 250);  // 250 ms before each write
    ASSERT_TRUE(slow.WaitReached());
    const DWORD t0 = GetTickCount();
    const bool saved = Save(file, CutReport(kSmall), settings.Get());
    const DWORD took = GetTickCount() - t0;
    const DWORD writes = slow.Result();
    std::cout << "the second saver waited " << took << " ms for one making " << writes << " writes of 250 ms"
              << std::endl;
    EXPECT_TRUE(saved) << GetLastError();
    EXPECT_GT(writes, 0u) << "the first save failed";
    EXPECT_GT(took, CShareRetryTime);  // longer than a holder that is no saver is waited for
    // Both reports: the merge first, then the second saver's behind it.
    SaveFolder ref(L"wait-ref");
    WriteBytes(ref / L"reports.txt", large);
    ASSERT_TRUE(Save(ref / L"reports.txt", CutReport(kMerging), settings.Get()));
    ASSERT_TRUE(Save(ref / L"reports.txt", CutReport(kSmall), settings.Get()));
    EXPECT_EQ(ReadBytes(file), ReadBytes(ref / L"reports.txt"));
    EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"reports.txt"});
}

std::vector<std::wstring> Messages;
void NoteMessage(const std::wstring& text, const std::wstring&) {
    Messages.push_back(text);
}

// A saver that stops making progress is given up after CSaverStallTime: the user's save says so, the automatic
// save goes to the fallback file. Once it is killed, the next save repairs what it left.
TEST(SaveCut, StalledSaverIsGivenUp) {
    SaveSettings settings;
    const std::wstring name = L"ZunSaveStalled.txt";
    static std::wstring configured;
    configured = ExeFolder() + name;
    wchar_t appData[MAX_PATH] = {};
    ASSERT_TRUE(GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH));
    const std::wstring fallbackDir = std::wstring(appData) + L"\\ZunSaveTests";
    const std::wstring fallback = fallbackDir + L"\\" + name;
    settings->SetBugReportFile(name);
    DeleteFileW(fallback.c_str());
    DeleteFileW(UndoFileName(configured).c_str());
    const std::string small = OldSmall();
    WriteBytes(configured, small);
    SavingProcess stalled(configured, kLarge, 3, 1, 0);  // stops halfway through its first write into the file
    ASSERT_TRUE(stalled.WaitReached());

    const auto oldDialog = SaveDialogProc;
    SaveDialogProc = [](HWND, const std::wstring&, const std::wstring&, const std::wstring&) { return configured; };
    Messages.clear();
    ZunMessageBoxHook = &NoteMessage;
    bool automatic = true;
    DWORD automaticTook = 0;
    TTestThread other([&] {
        const DWORD t0 = GetTickCount();
        automatic = SaveBugReportEx(L"", CutReport(kOther), nullptr, true, settings.Get());
        automaticTook = GetTickCount() - t0;
    });
    const DWORD t0 = GetTickCount();
    const bool user = SaveBugReportEx(L"", CutReport(kSmall), nullptr, false, settings.Get());
    const DWORD userTook = GetTickCount() - t0;
    other.Join();
    ZunMessageBoxHook = nullptr;
    SaveDialogProc = oldDialog;
    std::cout << "given up after " << userTook << " ms (user's save) and " << automaticTook << " ms (automatic)"
              << std::endl;
    EXPECT_FALSE(user);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_NE(Messages[0].find(configured), std::wstring::npos) << WideToAnsi(Messages[0]);
    EXPECT_TRUE(automatic);
    EXPECT_EQ(ReadBytes(fallback), Saved(CutReport(kOther)));
    for (DWORD took : {userTook, automaticTook}) {
        EXPECT_GE(took + 100, CSaverStallTime);
        EXPECT_LT(took, CShareWaitLimit);
    }

    stalled.Kill();
    EXPECT_TRUE(Exists(UndoFileName(configured)));
    EXPECT_TRUE(Save(configured, CutReport(kSmall), settings.Get()));
    EXPECT_EQ(ReadBytes(configured), small + Saved(CutReport(kSmall)));
    EXPECT_FALSE(Exists(UndoFileName(configured)));
    DeleteFileW(configured.c_str());
    DeleteFileW(fallback.c_str());
    RemoveDirectoryW(fallbackDir.c_str());
}

}  // namespace
