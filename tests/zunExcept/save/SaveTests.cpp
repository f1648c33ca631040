// Reading reports back, and saving them: the bytes of the saved files, the dialog, and saves that fail.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TestThread.h"
#include "tests/zunExcept/save/SaveKit.h"
#include "zunExcept/box/zunExceptReportText.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

using namespace savekit;

// ---- reading reports back ----------------------------------------------------------------------------------

TEST(ReportText, HeaderFieldsAndSections) {
    const std::wstring r = Report();
    struct Case {
        const wchar_t* field;
        const wchar_t* value;
    } cases[] = {
        {L"exception class", L"EAccessViolation"},  // padding blanks and ":" go
        {L"callstack crc", kCrc},
        {L"version", L"1.2.3.4"},
        {L"exec. date/time", L"2026-01-01, 10:00"},    // only the first ":" ends the name
        {L"exception", L""},                           // the name is matched whole
        {L"date/time", L"2026-12-13, 08:00:00, 5ms"},  // the report's first line is a header line too
        {L"Exception class", L""},                     // case counts
        {L"missing", L""},
        {L"0040121e +00e Velmora.exe Main", L""},  // a section line is no header line
    };
    // A missing field and a present field with an empty value both read as an empty string, so
    // these cases check only that no wrong value comes back.
    for (const Case& c : cases)
        EXPECT_EQ(ExtractBugReportHeaderField(r, c.field), c.value) << WideToAnsi(c.field);
    // A last header line without a closing CR LF still yields its value; a line with no colon
    // yields nothing.
    EXPECT_EQ(ExtractBugReportHeaderField(L"x\r\nname: no end", L"name"), L"no end");
    EXPECT_EQ(ExtractBugReportHeaderField(L"x\r\nname without colon  \r\n", L"name"), L"");
    // "named" doesn't match "name". Blanks between the name and the colon are allowed, so the
    // second line gives 2.
    EXPECT_EQ(ExtractBugReportHeaderField(L"x\r\nnamed: 1\r\nname : 2", L"name"), L"2");
    // Only the header counts: the lines up to the first blank line.
    EXPECT_EQ(ExtractBugReportHeaderField(L"x: 1\r\n\r\ns:\r\ncount: 500", L"count"), L"");
    // The same text still yields the header line that stands before the blank line.
    EXPECT_EQ(ExtractBugReportHeaderField(L"x: 1\r\n\r\ns:\r\ncount: 500", L"x"), L"1");

    // A section is the text after its "name:" line up to the next blank line or the end. It keeps
    // the CR LF that followed the name, as the second case shows with "\r\none".
    EXPECT_EQ(ExtractBugReportSection(r, L"main thread ($a4)"),
              L"\r\n0040121e +00e Velmora.exe Main  12 +1 Crash\r\n0040105c +01c Velmora.exe Main   8 +0 Start");
    EXPECT_EQ(ExtractBugReportSection(L"h\r\n\r\nA:\r\none\r\n\r\nB:\r\ntwo", L"A"), L"\r\none");
    EXPECT_EQ(ExtractBugReportSection(r, L"main thread"), L"");  // the ":" must follow the name
    EXPECT_EQ(ExtractBugReportSection(r, L"other"), L"");
}

TEST(ReportText, AddAndCompareHeaderInfo) {
    std::wstring r = Report();
    // The new item goes on the line after the named one, its name padded to that line's name
    // width, so the result equals what WithCount builds.
    AddHeaderInfo(r, L"count", L"callstack crc", L"7");
    EXPECT_EQ(r, WithCount(Report(), 7));
    std::wstring wide = L"d\r\nab: 1\r\nrest";
    AddHeaderInfo(wide, L"longer name", L"ab", L"2");  // a longer item is not cut
    EXPECT_EQ(wide, L"d\r\nab: 1\r\nlonger name: 2\r\nrest");
    // The anchor may be the last line with no CR LF; "c" is padded to five characters to match "ab
    // ".
    std::wstring last = L"d\r\nab   : 1";
    AddHeaderInfo(last, L"c", L"ab", L"2");
    EXPECT_EQ(last, L"d\r\nab   : 1\r\nc    : 2");
    // Neither an anchor line without a colon nor a missing anchor changes the text.
    for (const wchar_t* text : {L"d\r\nab 1\r\nrest", L"d\r\nxy: 1"}) {
        std::wstring unchanged = text;
        AddHeaderInfo(unchanged, L"c", L"ab", L"2");
        EXPECT_EQ(unchanged, text);
    }

    // Only the named field is compared, so the differing time stamp doesn't matter.
    EXPECT_TRUE(CompareHeaderInfo(Report(), Report(kCrc, L"1.2.3.4", L"EAccessViolation", L"09:00:00"), L"version"));
    EXPECT_FALSE(CompareHeaderInfo(Report(), Report(kCrc, L"1.2.3.5"), L"version"));
    EXPECT_TRUE(CompareHeaderInfo(Report(), Report(), L"missing"));  // both missing
    // A report with the field and one without it compare as different.
    EXPECT_FALSE(CompareHeaderInfo(Report(), Report(kCrc, L""), L"version"));
}

TEST(ReportText, DuplicateKeysAndCounts) {
    TDupRules rules;
    rules.noDupExcepts = true;
    struct Case {
        TZEDupDef def;
        const wchar_t* key;
    } cases[] = {{ddExceptAddrIdentical, L"$0A1B2C3D"},
                 {ddCrashStackIdentical, L"$0A1B2C3D, $11112222"},
                 {ddAllStacksIdentical, kCrc}};
    for (const Case& c : cases) {
        rules.dupExceptDef = c.def;
        // The key is the first group, the first two groups, or all three of the crc, as the
        // exception rule asks.
        EXPECT_EQ(DuplicateKey(Report(), rules), c.key);
    }
    EXPECT_EQ(DuplicateKey(Report(L"$0A1B2C3D, $11112222, $3333444"), rules), L"");  // 30 characters
    EXPECT_EQ(DuplicateKey(Report(kCrc, L"1", L""), rules), L"");                    // a freeze: NoDupFreezes off
    rules.noDupFreezes = true;
    rules.dupFreezeDef = ddExceptAddrIdentical;
    EXPECT_EQ(DuplicateKey(Report(kCrc, L"1", L""), rules), L"$0A1B2C3D");
    rules.noDupExcepts = false;
    // With merging of exceptions off, a report that has a class gives no key.
    EXPECT_EQ(DuplicateKey(Report(), rules), L"");

    struct CountCase {
        const wchar_t* value;
        uint64_t n;
    } counts[] = {{nullptr, 1},
                  {L"5", 5},
                  {L"4294967296", 4294967296ull},            // beyond 32 bits
                  {L"99999999999999999999999", UINT64_MAX},  // beyond 64 bits: saturated
                  {L"12a", 1},
                  {L"-3", 1}};
    // A report without a count line, or with a count that isn't plain unsigned digits, counts as
    // one occurrence.
    for (const CountCase& c : counts) {
        const std::wstring r = c.value ? L"d\r\ncount: " + std::wstring(c.value) + L"\r\n" : L"d\r\n";
        EXPECT_EQ(ReportCount(r), c.n) << (c.value ? WideToAnsi(c.value) : "none");
    }
}

// ---- the saved files, byte by byte -------------------------------------------------------------------------

TEST(SaveFile, AppendsMergesAndKeeps) {
    SaveSettings settings;
    SaveFolder dir(L"bytes");
    const std::wstring file = dir / L"reports.txt";
    const std::wstring first = Report(), second = Report(kCrc, L"1.2.3.4", L"EAccessViolation", L"08:05:00");
    const std::wstring third = Report(kCrc, L"1.2.3.4", L"EAccessViolation", L"08:09:00");

    // Three saves of one crash differing only in their time stamps. Each later save replaces the
    // stored report with the newer text and a count one higher, so the file keeps a single report,
    // e.g. the third leaves count 3.
    ASSERT_TRUE(Save(file, first, settings.Get()));
    EXPECT_EQ(ReadBytes(file), Saved(first));  // UTF-8 without a byte-order mark, then CR LF CR LF
    EXPECT_NE(ReadBytes(file).substr(0, 3), "\xEF\xBB\xBF");
    ASSERT_TRUE(Save(file, second, settings.Get()));
    EXPECT_EQ(ReadBytes(file), Saved(WithCount(second, 2)));
    ASSERT_TRUE(Save(file, third, settings.Get()));
    EXPECT_EQ(ReadBytes(file), Saved(WithCount(third, 3)));

    struct Case {
        const char* name;
        std::wstring report;
        bool merged;
    } cases[] = {
        {"another version", Report(kCrc, L"1.2.3.5"), false},
        {"30-character crc", Report(L"$0A1B2C3D, $11112222, $3333444"), false},
        {"another crash stack", Report(L"$0A1B2C3D, $11112223, $33334444"), false},
        {"another thread stack", Report(L"$0A1B2C3D, $11112222, $99999999"), true},
        {"without version, another exec. date", Report(kCrc, L"", L"EAccessViolation", L"08:00:00", L"x"), false},
        {"another class", Report(kCrc, L"1.2.3.4", L"EConvertError"), false},
    };
    for (const Case& c : cases) {
        // Each case starts from a file holding only `first`. Under the crash-stack rule only a
        // change in the third crc group still merges; another version, class, crash stack, a short
        // crc, or a missing version with another exec. date all append.
        WriteBytes(file, Saved(first));
        ASSERT_TRUE(Save(file, c.report, settings.Get())) << c.name;
        EXPECT_EQ(ReadBytes(file), c.merged ? Saved(WithCount(c.report, 2)) : Saved(first) + Saved(c.report)) << c.name;
    }

    // Without a version the module's and executable's dates decide; a merge cuts out the old report where it
    // stands and keeps the others in order.
    const std::wstring noVersion = Report(kCrc, L"");
    const std::wstring other = Report(L"$77777777, $11112222, $33334444");
    WriteBytes(file, Saved(other) + Saved(noVersion) + Saved(other));
    ASSERT_TRUE(Save(file, noVersion, settings.Get()));
    // The merged report leaves its place in the middle and comes last with count 2.
    EXPECT_EQ(ReadBytes(file), Saved(other) + Saved(other) + Saved(WithCount(noVersion, 2)));

    // The newest duplicate is found first: its count goes on.
    WriteBytes(file, Saved(WithCount(first, 4)) + Saved(other) + Saved(WithCount(first, 9)));
    ASSERT_TRUE(Save(file, first, settings.Get()));
    // The copy at count 9 becomes 10, while the older copy at count 4 stays as it was.
    EXPECT_EQ(ReadBytes(file), Saved(WithCount(first, 4)) + Saved(other) + Saved(WithCount(first, 10)));

    // Merging off, then appending off.
    settings->SetNoDupExcepts(false);
    WriteBytes(file, Saved(first));
    ASSERT_TRUE(Save(file, first, settings.Get()));
    // With merging off the identical report is appended again.
    EXPECT_EQ(ReadBytes(file), Saved(first) + Saved(first));
    settings->SetAppendBugReports(false);
    ASSERT_TRUE(Save(file, second, settings.Get()));
    // With appending off too, the file holds only the new report, and the folder check shows no
    // other file was left behind.
    EXPECT_EQ(ReadBytes(file), Saved(second));
    EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"reports.txt"});
}

TEST(SaveFile, TrimsWholeOldReports) {
    SaveSettings settings;
    // A limit of 100000 bytes against about 120000 bytes of old reports.
    settings->SetBugReportFileSize(100000);
    SaveFolder dir(L"trim");
    const std::wstring file = dir / L"reports.txt";
    std::string old;
    std::vector<size_t> starts;
    // Each report has its own crc so none merges, and a body of 700 to 999 x characters, so report
    // starts fall at varied offsets.
    for (int i = 0; old.size() < 120000; ++i) {
        starts.push_back(old.size());
        std::wstring r = Report(L"$" + std::to_wstring(10000000 + i) + L", $11112222, $33334444");
        r += L"\r\n" + std::wstring(700 + (i * 37) % 300, L'x');
        old += Saved(r);
    }
    WriteBytes(file, old);
    const std::wstring fresh = Report(L"$99999999, $11112222, $33334444", L"2");
    ASSERT_TRUE(Save(file, fresh, settings.Get()));
    const std::string bytes = ReadBytes(file);
    ASSERT_GT(bytes.size(), Saved(fresh).size());
    const std::string kept = bytes.substr(0, bytes.size() - Saved(fresh).size());
    EXPECT_EQ(bytes.substr(kept.size()), Saved(fresh));
    // Past the limit the old part is cut below three quarters of it, 75000 bytes here, and only at
    // a report start.
    EXPECT_LT(kept.size(), 75000u);
    // The first report start that leaves less than 75000 bytes: whole reports from there to the end.
    size_t expectFrom = 0;
    // `starts` ascends, so the first start with under 75000 bytes after it keeps as many whole
    // reports as fit.
    for (size_t s : starts)
        if (old.size() - s < 75000) {
            expectFrom = s;
            break;
        }
    EXPECT_EQ(kept, old.substr(expectFrom));

    // Below the limit nothing goes.
    settings->SetBugReportFileSize(200000);
    WriteBytes(file, old);
    ASSERT_TRUE(Save(file, fresh, settings.Get()));
    EXPECT_EQ(ReadBytes(file), old + Saved(fresh));
}

TEST(SaveFile, RefusesEmptyAndBlocked) {
    SaveSettings settings;
    SaveFolder dir(L"refuse");
    const std::wstring file = dir / L"reports.txt";
    // An empty report is refused before any file is made.
    EXPECT_FALSE(Save(file, L"", settings.Get()));
    EXPECT_TRUE(dir.Files().empty());

    // The hooks are plain function pointers, so the lambdas can't capture. The counter is static
    // and is reset here because a static keeps its value across repeated runs.
    static int dialogs = 0;
    dialogs = 0;
    const auto oldDialog = SaveDialogProc;
    SaveDialogProc = [](HWND, const std::wstring&, const std::wstring&, const std::wstring&) {
        ++dialogs;
        return std::wstring();
    };
    // While the process counts as blocked, the save fails without opening the dialog.
    IsProcessBlockedProc = [](DWORD) { return true; };
    EXPECT_FALSE(SaveBugReportEx(L"", Report(), nullptr, false, settings.Get()));
    // The real check is put back before the next save so the dialog can open.
    IsProcessBlockedProc = &IsProcessBlocked;
    EXPECT_EQ(dialogs, 0);
    EXPECT_FALSE(SaveBugReportEx(L"", Report(), nullptr, false, settings.Get()));  // cancelled
    EXPECT_EQ(dialogs, 1);
    SaveDialogProc = oldDialog;
    EXPECT_TRUE(dir.Files().empty());
}

// Replaces the save's write: it writes the first half of the data, then fails with a disk-full
// error, leaving a partly written file for the save to deal with.
BOOL WINAPI HalfWrite(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED) {
    WriteFile(h, data, size / 2, written, nullptr);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// A write that fails halfway: an append is cut back to the old bytes, a first write to nothing.
TEST(SaveFile, FailedWriteLeavesTheOldBytes) {
    SaveSettings settings;
    SaveFolder dir(L"halfway");
    const std::wstring file = dir / L"reports.txt";
    // The hook is put back before any check, so nothing that stops the test early can leave it set
    // for the tests that follow.
    const auto oldWrite = SaveWriteFileProc;
    SaveWriteFileProc = &HalfWrite;
    const std::string before = Saved(Report(kCrc, L"0.9"));
    WriteBytes(file, before);
    // A crc of its own, so this save appends rather than merges.
    const bool appended = Save(file, Report(L"$77777777, $11112222, $33334444"), settings.Get());
    // fresh.txt mustn't exist, so the second save is a first write.
    DeleteFileW((dir / L"fresh.txt").c_str());
    const bool fresh = Save(dir / L"fresh.txt", Report(), settings.Get());
    SaveWriteFileProc = oldWrite;
    EXPECT_FALSE(appended);
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_FALSE(fresh);
    // ReadBytes also gives an empty string for a missing file, so this accepts an empty file or
    // none.
    EXPECT_EQ(ReadBytes(dir / L"fresh.txt"), "");
}

// ---- the dialog --------------------------------------------------------------------------------------------

TEST(SaveFile, DialogWritesTheChosenFile) {
    SaveSettings settings;
    SaveFolder dir(L"dialog");
    settings->SetBugReportFile(L"proposed.txt");
    const std::wstring chosen = dir / L"chosen.txt";
    std::wstring proposed, title;
    // The save's modal dialog blocks this thread, so a second thread drives it. It polls every 20
    // ms, up to 500 times, for a visible dialog window of this process, reads the title and the
    // proposed name, types the chosen path and posts OK.
    TTestThread driver([&] {
        HWND dialog = nullptr;
        for (int i = 0; i < 500 && !dialog; ++i) {
            Sleep(20);
            HWND w = FindWindowW(L"#32770", nullptr);
            DWORD pid = 0;
            if (w)
                GetWindowThreadProcessId(w, &pid);
            if (w && pid == GetCurrentProcessId() && IsWindowVisible(w))
                dialog = w;
        }
        if (!dialog)
            return;
        wchar_t text[MAX_PATH] = {};
        GetWindowTextW(dialog, text, MAX_PATH);
        title = text;
        // The name box is looked up under one control id and, failing that, under another.
        HWND nameBox = GetDlgItem(dialog, 0x47c);
        if (!nameBox)
            nameBox = GetDlgItem(dialog, 0x480);
        GetWindowTextW(nameBox, text, MAX_PATH);
        proposed = text;
        SetWindowTextW(nameBox, chosen.c_str());
        // Posting doesn't wait on the dialog's thread, so the driver can finish while the dialog
        // closes.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    });
    const bool saved = SaveBugReportEx(L"", Report(), nullptr, false, settings.Get());
    // Joined before the checks, because the driver thread writes title and proposed.
    driver.Join();
    EXPECT_TRUE(saved);
    // The dialog's title is the save button caption from the settings.
    EXPECT_EQ(title, settings->GetSaveBtnCaption());
    EXPECT_EQ(proposed, L"proposed.txt");
    EXPECT_EQ(ReadBytes(chosen), Saved(Report()));
    EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"chosen.txt"});
}

// The dialog starts on the desktop for a bare configured name, else in the configured folder, proposing the name.
TEST(SaveFile, DialogStartsWhereTheConfiguredNamePoints) {
    SaveSettings settings;
    // Static, because the capture-less hook has to reach them.
    static std::wstring folder, name, title;
    const auto oldDialog = SaveDialogProc;
    SaveDialogProc = [](HWND, const std::wstring& f, const std::wstring& n, const std::wstring& t) {
        folder = f;
        name = n;
        title = t;
        return std::wstring();
    };
    wchar_t desktop[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE);
    struct Case {
        std::wstring configured, folder, name;
    } cases[] = {{L"bare.txt", desktop, L"bare.txt"},
                 {L"C:\\reports\\sub\\mine.txt", L"C:\\reports\\sub\\", L"mine.txt"},
                 {L"sub\\rel.txt", ExeFolder() + L"sub\\", L"rel.txt"}};
    for (const Case& c : cases) {
        settings->SetBugReportFile(c.configured);
        // The hook returns an empty name, so each save fails, but only after the dialog was given
        // its start folder and name.
        EXPECT_FALSE(SaveBugReportEx(L"", Report(), nullptr, false, settings.Get()));
        // Compared as narrow strings so a mismatch prints readably.
        EXPECT_EQ(WideToAnsi(folder), WideToAnsi(c.folder));
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(title, settings->GetSaveBtnCaption());
    }
    SaveDialogProc = oldDialog;
}

// ---- two writers, and files beyond the mapping cap -----------------------------------------------------------

// The reports one writer saves in round `i`: the crash both writers share (merged, so its count goes on), and
// one of its own (appended behind the others).
const wchar_t kSharedCrc[] = L"$5EE5EE5E, $AAAABBBB, $CCCCDDDD";
// The first group differs per writer and round, e.g. writer 1, round 3 gives $10010003, $20000003,
// $33334444, so no writer's own report merges with any other.
std::wstring OwnCrc(int writer, int i) {
    wchar_t crc[40];
    wsprintfW(crc, L"$%08X, $%08X, $33334444", 0x10000000 + writer * 0x10000 + i, 0x20000000 + i);
    return crc;
}
constexpr int kWriterRounds = 40;

// One of the two writers (started by the test below): waits for the start, then saves its rounds; the exit code
// counts failed saves.
TEST(SaveWriter, Write) {
    // Skips unless started by TwoProcessesKeepEveryReport, which sets all three variables, so a
    // normal run of the suite passes over it.
    wchar_t file[MAX_PATH] = {}, go[64] = {}, writer[8] = {};
    if (!GetEnvironmentVariableW(L"ZUN_WRITER_FILE", file, MAX_PATH) ||
        !GetEnvironmentVariableW(L"ZUN_WRITER_GO", go, 64) || !GetEnvironmentVariableW(L"ZUN_WRITER", writer, 8))
        GTEST_SKIP() << "a writer of the two-writer test";
    SaveSettings settings;
    // Both writers wait on the same manual-reset event, so they start saving at about the same
    // time.
    HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, go);
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(WaitForSingleObject(start, 60000), WAIT_OBJECT_0);
    CloseHandle(start);
    const int w = _wtoi(writer);
    for (int i = 0; i < kWriterRounds; ++i) {
        // A failed check makes this process exit nonzero, which the parent reads as failed saves.
        EXPECT_TRUE(Save(file, Report(kSharedCrc), settings.Get())) << "round " << i << ": " << GetLastError();
        EXPECT_TRUE(Save(file, Report(OwnCrc(w, i)), settings.Get())) << "round " << i << ": " << GetLastError();
    }
}

// Two processes saving into one file at once, each merging a shared crash (which rewrites the file) and adding
// reports of its own: every save succeeds and no report is lost.
TEST(SaveFile, TwoProcessesKeepEveryReport) {
    SaveFolder dir(L"writers");
    const std::wstring file = dir / L"reports.txt";
    // The process id in the event name keeps simultaneous runs from sharing it.
    const std::wstring go = L"ZunSaveWritersGo-" + std::to_wstring(GetCurrentProcessId());
    // Manual reset and initially off: one SetEvent releases both writers and stays set.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    ASSERT_NE(start, nullptr);
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // Children take the environment at creation, so ZUN_WRITER is changed between the two launches
    // and all three are cleared afterwards.
    SetEnvironmentVariableW(L"ZUN_WRITER_FILE", file.c_str());
    SetEnvironmentVariableW(L"ZUN_WRITER_GO", go.c_str());
    HANDLE writers[2] = {};
    for (int w = 0; w < 2; ++w) {
        SetEnvironmentVariableW(L"ZUN_WRITER", std::to_wstring(w).c_str());
        std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=SaveWriter.Write";
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        CloseHandle(pi.hThread);
        writers[w] = pi.hProcess;
    }
    for (const wchar_t* name : {L"ZUN_WRITER_FILE", L"ZUN_WRITER_GO", L"ZUN_WRITER"})
        SetEnvironmentVariableW(name, nullptr);
    SetEvent(start);
    // Waits up to three minutes for both to exit. On a timeout the exit codes read as still active
    // and fail the check, and the writers are then killed.
    const DWORD waited = WaitForMultipleObjects(2, writers, TRUE, 180000);
    for (HANDLE h : writers) {
        DWORD code = 1;
        GetExitCodeProcess(h, &code);
        EXPECT_EQ(code, 0u) << "a writer's saves failed";
        if (waited != WAIT_OBJECT_0)
            TerminateProcess(h, 1);
        CloseHandle(h);
    }
    CloseHandle(start);
    ASSERT_EQ(waited, WAIT_OBJECT_0);

    const std::string bytes = ReadBytes(file);
    // Restarts one past each hit, so overlapping occurrences are counted too.
    auto occurrences = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = bytes.find(needle); at != bytes.npos; at = bytes.find(needle, at + 1))
            ++n;
        return n;
    };
    // One first line per report: the shared crash once, plus 40 own reports from each of the two
    // writers, 81 in all.
    EXPECT_EQ(occurrences("date/time          : "), 1u + 2u * kWriterRounds);
    EXPECT_EQ(occurrences(Utf8(kSharedCrc)), 1u);
    // The shared crash was saved 2 × 40 = 80 times, so its single copy must carry count 80.
    EXPECT_NE(bytes.find(Saved(WithCount(Report(kSharedCrc), 2 * kWriterRounds))), bytes.npos);
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kWriterRounds; ++i)
            EXPECT_EQ(occurrences(Saved(Report(OwnCrc(w, i)))), 1u) << "writer " << w << " round " << i;
    EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"reports.txt"});
}

// A file beyond the mapping cap with a limit beyond it too: trimmed to whole reports below the limit, read in
// blocks. Each report's body ends in a line that reads as a report's first line without the blank line before it
// (an older build's file): no report start. The time and the memory the save took are printed.
TEST(SaveFile, TrimsFilesBeyondTheMappingCap) {
    SaveSettings settings;
    // 4 MiB above the cap, so the file to trim is larger than the cap.
    const uint32_t limit = CMaxMergedReportFile + (4u << 20);
    settings->SetBugReportFileSize(limit);
    SaveFolder dir(L"large");
    const std::wstring file = dir / L"reports.txt";
    // One block of reports of varied lengths, written again and again.
    std::string block;
    std::vector<size_t> starts;
    // About 1 MiB of reports with bodies of 700 to 3699 x characters. Each body ends in a forged
    // first line with no blank line before it, which must not be taken for a report start.
    for (int i = 0; block.size() < (1u << 20); ++i) {
        starts.push_back(block.size());
        std::wstring r = Report(L"$" + std::to_wstring(10000000 + i) + L", $11112222, $33334444");
        r += L"\r\n" + std::wstring(700 + (i * 37) % 3000, L'x') + L"\r\ndate/time          : forged";
        block += Saved(r);
    }
    // Enough copies of the block to pass the limit by more than 8 MiB. The file is written block
    // by block rather than built in memory.
    const uint64_t blocks = (uint64_t(limit) + (8u << 20)) / block.size() + 1;
    const uint64_t size = blocks * block.size();
    {
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        for (uint64_t b = 0; b < blocks; ++b) {
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        }
        CloseHandle(h);
    }
    ASSERT_GT(size, uint64_t(CMaxMergedReportFile));
    ASSERT_GT(size, uint64_t(limit));

    using MemInfoProc = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
    // Looked up at run time; where the export is missing, the memory figures print as zero.
    const auto memInfo = reinterpret_cast<MemInfoProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
    PROCESS_MEMORY_COUNTERS before = {}, after = {};
    before.cb = after.cb = sizeof(PROCESS_MEMORY_COUNTERS);
    if (memInfo)
        memInfo(GetCurrentProcess(), &before, sizeof before);
    const std::wstring fresh = Report(L"$99999999, $11112222, $33334444", L"2");
    const DWORD t0 = GetTickCount();
    ASSERT_TRUE(Save(file, fresh, settings.Get()));
    const DWORD took = GetTickCount() - t0;
    if (memInfo)
        memInfo(GetCurrentProcess(), &after, sizeof after);
    std::cout << "trim of " << size << " bytes: " << took << " ms; commit before " << before.PagefileUsage / 1024
              << " KiB, peak before " << before.PeakPagefileUsage / 1024 << " KiB, peak after "
              << after.PeakPagefileUsage / 1024 << " KiB" << std::endl;

    // The first report start that leaves less than limit - limit / 4 bytes: whole reports from there on.
    const uint64_t keep = limit - limit / 4;
    // `from` starts at `size` as a not-found mark. The outer loop stops in the first block holding
    // a start with under `keep` bytes after it, and within a block `starts` ascends.
    uint64_t from = size;
    for (uint64_t b = 0; b < blocks && from == size; ++b)
        for (size_t s : starts)
            if (size - (b * block.size() + s) < keep) {
                from = b * block.size() + s;
                break;
            }
    const std::string bytes = ReadBytes(file);
    ASSERT_EQ(bytes.size(), size - from + Saved(fresh).size());
    EXPECT_EQ(bytes.substr(bytes.size() - Saved(fresh).size()), Saved(fresh));
    bool same = true;
    // The kept bytes are compared with the repeating block at offset modulo its size, rather than
    // building the old file in memory.
    for (uint64_t at = 0; at < size - from && same; ++at)
        same = bytes[at] == block[(from + at) % block.size()];
    EXPECT_TRUE(same) << "the kept reports differ from the old ones";
    EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"reports.txt"});
}

// ---- failed saves ------------------------------------------------------------------------------------------

// Another process holding a file open without sharing: this program again, in the holder test below.
class FileHolder {
  public:
    explicit FileHolder(const std::wstring& file) {
        // Process id plus a per-process serial, so event names don't clash between holders or
        // between runs.
        const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial_);
        held_.reset(CreateEventW(nullptr, TRUE, FALSE, (L"ZunSaveHeld-" + tag).c_str()));
        release_.reset(CreateEventW(nullptr, TRUE, FALSE, (L"ZunSaveRelease-" + tag).c_str()));
        // Only the child launched here sees the file variable; it is cleared right after.
        SetEnvironmentVariableW(L"ZUN_HOLD_FILE", file.c_str());
        SetEnvironmentVariableW(L"ZUN_HOLD_TAG", tag.c_str());
        wchar_t exe[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=SaveHolder.Hold";
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            process_.reset(pi.hProcess);
        }
        SetEnvironmentVariableW(L"ZUN_HOLD_FILE", nullptr);
        // Waits for whichever comes first, the child holding the file or the child exiting, but
        // only the held event at index 0 counts. If the launch failed, the null process handle
        // means no wait at all.
        HANDLE waits[2] = {held_.get(), process_.get()};
        holding_ = process_ && WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
    }
    ~FileHolder() {
        // Releases the child and waits up to 30 s for it to close the file and exit; otherwise it
        // is killed, before the handles close.
        SetEvent(release_.get());
        if (process_ && WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0)
            TerminateProcess(process_.get(), 1);
    }
    bool Holding() const { return holding_; }

  private:
    struct Closer {
        // Skips null handles, such as a process that was never started.
        void operator()(HANDLE h) const {
            if (h)
                CloseHandle(h);
        }
    };
    using Handle = std::unique_ptr<void, Closer>;
    // Counts holders made in this process, for the tags.
    static inline int serial_ = 0;
    Handle held_, release_, process_;
    bool holding_ = false;
};

TEST(SaveHolder, Hold) {
    wchar_t file[MAX_PATH] = {}, tag[64] = {};
    if (!GetEnvironmentVariableW(L"ZUN_HOLD_FILE", file, MAX_PATH) ||
        !GetEnvironmentVariableW(L"ZUN_HOLD_TAG", tag, 64))
        GTEST_SKIP() << "the file holder of the failed-save tests";
    // No sharing, so any other open of the file fails with a sharing violation until release.
    HANDLE h = CreateFileW(file, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"ZunSaveHeld-" + std::wstring(tag)).c_str());
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (L"ZunSaveRelease-" + std::wstring(tag)).c_str());
    // Signalled only after the file is open, so the parent never saves before the hold is in
    // place.
    SetEvent(held);
    WaitForSingleObject(release, 30000);
    CloseHandle(h);
}

// The system's text for an error code, trimmed, so a test can find it inside a message. If
// FormatMessageW gives nothing, the result is empty.
std::wstring SystemText(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring s = text ? text : L"";
    if (text)
        LocalFree(text);
    TrimStr(s);
    return s;
}

// Texts shown while ZunMessageBoxHook points at NoteMessage. Tests clear the list first and unhook
// right after.
std::vector<std::wstring> Messages;
void NoteMessage(const std::wstring& text, const std::wstring&) {
    Messages.push_back(text);
}

TEST(SaveFile, HeldFileAfterTheDialogIsShownAndKept) {
    SaveSettings settings;
    SaveFolder dir(L"held");
    // Static so the capture-less dialog hook can return it.
    static std::wstring chosen;
    chosen = dir / L"held.txt";
    const std::string before = Saved(Report(kCrc, L"0.9"));
    // With merging off the save appends; with it on it rewrites the file. Either way the held file
    // must fail.
    for (bool merging : {false, true}) {
        settings->SetNoDupExcepts(merging);
        WriteBytes(chosen, before);
        FileHolder holder(chosen);
        ASSERT_TRUE(holder.Holding());
        const auto oldDialog = SaveDialogProc;
        SaveDialogProc = [](HWND, const std::wstring&, const std::wstring&, const std::wstring&) { return chosen; };
        Messages.clear();
        ZunMessageBoxHook = &NoteMessage;
        // Through the dialog the failure is shown once, naming the file and the system's
        // sharing-violation text.
        EXPECT_FALSE(SaveBugReportEx(L"", Report(), nullptr, false, settings.Get()));
        ZunMessageBoxHook = nullptr;
        SaveDialogProc = oldDialog;
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_NE(Messages[0].find(chosen), std::wstring::npos) << WideToAnsi(Messages[0]);
        EXPECT_NE(Messages[0].find(SystemText(ERROR_SHARING_VIOLATION)), std::wstring::npos) << WideToAnsi(Messages[0]);
        // A given name fails silently.
        Messages.clear();
        ZunMessageBoxHook = &NoteMessage;
        // Saved with true as the fourth argument and a given name, this time with the hook still
        // catching messages.
        EXPECT_FALSE(Save(chosen, Report(), settings.Get()));
        ZunMessageBoxHook = nullptr;
        EXPECT_TRUE(Messages.empty());
    }
    // Neither kind of save changed the held file.
    EXPECT_EQ(ReadBytes(chosen), before);
    EXPECT_EQ(dir.Files(), std::vector<std::wstring>{L"held.txt"});
}

TEST(SaveFile, AutomaticSaveFallsBackOnceAndSilently) {
    SaveSettings settings;
    const std::wstring name = L"ZunSaveAuto.txt";
    // The bare configured name resolves to the executable's folder, which is the file the holder
    // locks below.
    const std::wstring configured = ExeFolder() + name;
    wchar_t appData[MAX_PATH] = {};
    ASSERT_TRUE(GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH));
    const std::wstring fallbackDir = std::wstring(appData) + L"\\ZunSaveTests";
    const std::wstring fallback = fallbackDir + L"\\" + name;
    settings->SetBugReportFile(name);
    const std::string before = Saved(Report(kCrc, L"0.9"));
    WriteBytes(configured, before);
    // Cleared as file, folder or both, whatever an earlier run left.
    DeleteFileW(fallback.c_str());
    RemoveDirectoryW(fallbackDir.c_str());
    DeleteFileW(fallbackDir.c_str());
    {
        FileHolder holder(configured);
        ASSERT_TRUE(holder.Holding());
        // The fallback folder's place taken by a file: false, silent, nothing else written.
        WriteBytes(fallbackDir, "not a folder");
        Messages.clear();
        ZunMessageBoxHook = &NoteMessage;
        // The configured file is held and the fallback folder can't be made, so the save fails and
        // shows nothing.
        EXPECT_FALSE(SaveBugReportEx(L"", Report(), nullptr, true, settings.Get()));
        ZunMessageBoxHook = nullptr;
        EXPECT_TRUE(Messages.empty());
        EXPECT_EQ(ReadBytes(fallbackDir), "not a folder");
        DeleteFileW(fallbackDir.c_str());
        // With the place free the report goes to the fallback folder.
        EXPECT_TRUE(SaveBugReportEx(L"", Report(), nullptr, true, settings.Get()));
        EXPECT_EQ(ReadBytes(fallback), Saved(Report()));
        // A merge there replaces the fallback file.
        EXPECT_TRUE(SaveBugReportEx(L"", Report(), nullptr, true, settings.Get()));
        EXPECT_EQ(ReadBytes(fallback), Saved(WithCount(Report(), 2)));
        // A name given by the caller never falls back, even one without a folder.
        DeleteFileW(fallback.c_str());
        // The current folder is switched to the executable's so the bare name reaches the held
        // file, and it is put back right after.
        wchar_t cwd[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, cwd);
        SetCurrentDirectoryW(ExeFolder().c_str());
        EXPECT_FALSE(Save(name, Report(), settings.Get()));
        SetCurrentDirectoryW(cwd);
        EXPECT_EQ(GetFileAttributesW(fallback.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(ReadBytes(configured), before);
    DeleteFileW(configured.c_str());
    DeleteFileW(fallback.c_str());
    RemoveDirectoryW(fallbackDir.c_str());
}

// The automatic save marks the record's report as saved, and only when it was written.
TEST(SaveFile, AutomaticSaveMarksTheRecordOnlyWhenWritten) {
    ZunExceptInit();
    CloseExceptionRoad();  // the record on its own: nothing armed, no stage of the road
    // Stage settings reset to their defaults, so nothing set by earlier tests reaches this record.
    ZEExceptStages = TZEExceptStages{};
    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<TIZEException> record = NewExceptionRecord(facts);
    // The record is passed as the settings, so the save reads the file name and append flag set on
    // it.
    IZEException* exc = static_cast<IZEException*>(record.Get());
    SaveFolder dir(L"flag");
    const std::wstring file = dir / L"auto.txt";
    exc->SetBugReportFile(file);
    exc->SetAppendBugReports(true);
    const std::string before = Saved(Report(kCrc, L"0.9"));
    WriteBytes(file, before);
    {
        FileHolder holder(file);
        ASSERT_TRUE(holder.Holding());
        // The held file makes this automatic save fail.
        EXPECT_FALSE(SaveBugReportEx(L"", Report(), nullptr, true, exc));
    }
    EXPECT_FALSE(record->GetMailWasSaved());
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_TRUE(SaveBugReportEx(dir / L"given.txt", Report(), nullptr, true, exc));  // a name given: no mark
    EXPECT_FALSE(record->GetMailWasSaved());
    // Written to the record's own file: only now is the report marked as saved.
    EXPECT_TRUE(SaveBugReportEx(L"", Report(), nullptr, true, exc));
    EXPECT_TRUE(record->GetMailWasSaved());
    EXPECT_EQ(ReadBytes(file), before + Saved(Report()));
}

TEST(SaveFile, ForceDirMakesParents) {
    SaveFolder dir(L"force");
    const std::wstring deep = dir / L"a\\b\\c\\file.txt";
    // Given a file path, it makes every missing folder above it.
    EXPECT_TRUE(ForceDir(deep));
    EXPECT_NE(GetFileAttributesW((dir / L"a\\b\\c").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(ForceDir(deep));  // already there
    WriteBytes(dir / L"plain", "x");
    // Fails where a component of the path is a file.
    EXPECT_FALSE(ForceDir(dir / L"plain\\sub\\file.txt"));
    // Deepest first, because RemoveDirectoryW only removes empty folders and SaveFolder removes
    // only top-level files and its own folder.
    RemoveDirectoryW((dir / L"a\\b\\c").c_str());
    RemoveDirectoryW((dir / L"a\\b").c_str());
    RemoveDirectoryW((dir / L"a").c_str());
}

}  // namespace
