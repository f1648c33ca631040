// The files of a send: the configured report file deleted after the send only as it was sent, the ways that carry
// files tried only with them, and each send's own folder kept from every emptying while the send runs.
#include <cwchar>
#include <utility>

#include "tests/zunExcept/sendpath/SendPathFixture.h"

namespace {

// Delete after send takes the configured report file only as its copy was sent: a report saved into it during
// the send (a later exception's automatic save, another instance), a rewrite of the same size, or a saver that
// still has it open keeps it.
std::wstring DuringReportFile;
HANDLE DuringHeld = INVALID_HANDLE_VALUE;

TEST_F(SendPath, DeleteAfterSendOnlyWhatWasSent) {
    struct Row {
        const char* name;
        void (*during)();
        bool fileKept;
    } rows[] = {
        {"unchanged", [] {}, false},
        {"a report saved into it",
         [] {
             TZEExceptFacts facts;
             facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
             TIntfPtr<TIZEException> later = NewExceptionRecord(facts);
             later->SetAppendBugReports(true);
             later->SetNoDupExcepts(false);
             SaveBugReportEx(DuringReportFile, L"a later report", nullptr, true,
                             static_cast<IZEException*>(later.Get()));
         },
         true},
        {"rewritten with as many bytes",
         [] {
             WriteAll(DuringReportFile, "the new report\r\n\r\n");
             HANDLE f = CreateFileW(DuringReportFile.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
             SYSTEMTIME st{2031, 1, 3, 1, 0, 0, 0, 0};  // a write time of its own, whatever the clock's step
             FILETIME ft;
             SystemTimeToFileTime(&st, &ft);
             SetFileTime(f, nullptr, nullptr, &ft);
             CloseHandle(f);
         },
         true},
        {"open in a saver",
         [] {
             DuringHeld = CreateFileW(DuringReportFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        record_->SetMailWasSaved(true);  // the copy holds the file as it was, nothing added
        const std::string before = ReadAll(reportFile_);
        ASSERT_EQ(before.size(), std::string("the new report\r\n\r\n").size());
        DuringReportFile = reportFile_;
        DuringMapi = row.during;
        answers.mapi = 1;
        EXPECT_EQ(Send(), TExtBool::yes);
        DuringMapi = nullptr;
        if (DuringHeld != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(DuringHeld, INVALID_HANDLE_VALUE));
        ASSERT_EQ(seen.fileBytes.size(), 1u);
        EXPECT_EQ(seen.fileBytes[0], before);
        EXPECT_TRUE(MailWasSent());
        EXPECT_EQ(Exists(reportFile_), row.fileKept);
        if (row.fileKept) {
            EXPECT_NE(ReadAll(reportFile_), "") << "the file as the other writer left it";
        }
        TearDown();
    }
}

// The making of the send folder raced by emptyings that remove the temporary folder, or refused outright. A
// send carries its report or its way fails: without a send folder, or without the report file, the ways that
// carry files are not tried; only the "mailto:" link, which carries the report as its text, is.
int FolderRaces = 0;  // emptyings still to come, one before each making
bool FolderRefused = false;
bool (*RealMakeFolder)(const std::wstring&) = nullptr;

bool RacedMakeFolder(const std::wstring& dir) {
    if (FolderRefused)
        return false;
    if (FolderRaces > 0) {
        --FolderRaces;
        ClearTempPath();  // another exception's handling, another instance starting
    }
    return RealMakeFolder(dir);
}

TEST_F(SendPath, NoReportNoFileWays) {
    RealMakeFolder = MakeSendFolderProc;
    MakeSendFolderProc = &RacedMakeFolder;
    // The temporary folder removed before each of the first three makings: the fourth name is taken.
    FolderRaces = 3;
    answers.mapi = 1;
    EXPECT_EQ(Send(), TExtBool::yes);
    EXPECT_EQ(FolderRaces, 0);
    ASSERT_EQ(seen.files.size(), 1u);
    EXPECT_TRUE(InSendFolder(seen.files[0])) << WideToAnsi(seen.files[0]);
    EXPECT_EQ(seen.fileBytes[0], "the old report\r\n\r\n" + EncodeUtf8(kReport) + "\r\n\r\n");
    EXPECT_FALSE(Exists(reportFile_));

    struct Row {
        const char* name;
        unsigned ways;
        bool hidden;
        bool screenShotOnly;  // no report attached, only a screenshot
        const char* calls;
        TExtBool result;
    } rows[] = {
        {"every file way fails, hidden", wHttp | wSmtpClient | wMapi | wMailto, true, false, "", TExtBool::no},
        {"every file way fails, mailto sends", wHttp | wSmtpServer | wMapi | wMailto, false, false, "mailto",
         TExtBool::yes},
        {"MAPI fails: the message", wMapi, false, false, "box", TExtBool::no},
        {"the screenshot too", wMapi, false, true, "box", TExtBool::no},
    };
    TIntfPtr<TINVBitmap> shot = CreateBmp(20, 10);
    ASSERT_TRUE(shot);
    FolderRefused = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        SetWays(row.ways);
        exc_->SetAttachBugReport(!row.screenShotOnly);
        answers = TAnswers{true, true, true, 1, true};  // every way would send
        EXPECT_EQ(Send(row.hidden, row.screenShotOnly ? shot.Get() : nullptr), row.result);
        EXPECT_EQ(Joined(seen.calls), row.calls);
        EXPECT_EQ(MailWasSent(), row.result == TExtBool::yes);
        EXPECT_TRUE(Exists(reportFile_));
        TearDown();
    }
    FolderRefused = false;
    MakeSendFolderProc = RealMakeFolder;
}

// Two sends at once, held inside the way until both are there: each has files of its own, and emptying the
// temporary folder meanwhile leaves them whole.
struct TTogether {
    HANDLE bothIn = nullptr, goOn = nullptr;
    volatile LONG arrived = 0;
    struct {
        std::vector<std::wstring> files;
        std::vector<std::string> atArrival, afterEmptying;
    } sends[2];
} together;

int MapiTogether(const std::wstring&,
                 const std::wstring&,
                 const std::wstring&,
                 const std::vector<std::wstring>& files,
                 const std::vector<std::wstring>&,
                 HWND,
                 bool) {
    const LONG i = InterlockedIncrement(&together.arrived) - 1;
    if (i > 1)
        return 0;
    auto& mine = together.sends[i];
    mine.files = files;
    for (const std::wstring& f : files)
        mine.atArrival.push_back(ReadAll(f));
    if (i == 1)
        SetEvent(together.bothIn);
    if (WaitForSingleObject(together.bothIn, 60000) != WAIT_OBJECT_0 ||
        WaitForSingleObject(together.goOn, 60000) != WAIT_OBJECT_0)
        return 0;
    for (const std::wstring& f : files)
        mine.afterEmptying.push_back(ReadAll(f));
    return 1;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
    if (png.size() < 24)
        return {0, 0};
    auto be = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    };
    return {be(16), be(20)};
}

TEST_F(SendPath, TwoSendsAtOnceKeepTheirOwnFiles) {
    together = TTogether{};
    together.bothIn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    together.goOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SendMapiMailProc = &MapiTogether;
    exc_->SetDeleteBugReportFile(false);
    // The second send: another record of the same settings, another report and another screenshot.
    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<TIZEException> other = NewExceptionRecord(facts);
    IZEException* exc2 = static_cast<IZEException*>(other.Get());
    exc2->SetMailAddr(L"bugs@example.com");
    exc2->SetUploadToFogBugz(false);
    exc2->SetMailAsSmtpServer(false);
    exc2->SetMailAsSmtpClient(false);
    exc2->SetMailViaMapi(true);
    exc2->SetMailViaMailto(false);
    exc2->SetBugReportFile(reportFile_);
    exc2->SetAttachBugReport(true);
    exc2->SetAttachBugReportFile(true);
    exc2->SetDeleteBugReportFile(false);
    exc2->SetAppendBugReports(true);
    exc2->SetNoDupExcepts(false);
    exc2->SetBugReportZip(L"");
    exc2->SetScreenShotZip(L"");
    exc2->SetAutoSendPrgrBox(false);
    exc2->GetAdditionalAttachments()->Clear();
    const std::wstring report2 = std::wstring(kReport) + L"\r\nthe second send";
    TIntfPtr<TINVBitmap> shot1 = CreateBmp(40, 30), shot2 = CreateBmp(52, 20);
    ASSERT_TRUE(shot1 && shot2);

    HANDLE threads[2] = {};
    EXPECT_EQ(SendBugReportEx(kReport, shot1.Get(), nullptr, false, true, exc_, false, &threads[0]), TExtBool::yes);
    EXPECT_EQ(SendBugReportEx(report2, shot2.Get(), nullptr, false, true, exc2, false, &threads[1]), TExtBool::yes);
    ASSERT_TRUE(threads[0] && threads[1]);
    const bool bothIn = WaitForSingleObject(together.bothIn, 60000) == WAIT_OBJECT_0;
    ClearTempPath();  // as the next exception's handling does
    SetEvent(together.goOn);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads)
        CloseHandle(t);
    SendMapiMailProc = &FakeMapi;
    CloseHandle(together.bothIn);
    CloseHandle(together.goOn);
    ASSERT_TRUE(bothIn);

    const std::string old = "the old report\r\n\r\n";
    const std::string reports[2] = {old + EncodeUtf8(kReport) + "\r\n\r\n", old + EncodeUtf8(report2) + "\r\n\r\n"};
    const std::pair<uint32_t, uint32_t> sizes[2] = {{40, 30}, {52, 20}};
    bool seenSend[2] = {};
    for (auto& send : together.sends) {
        ASSERT_EQ(send.files.size(), 2u);
        ASSERT_EQ(send.atArrival.size(), 2u);
        // Which send this was, by its report.
        const int k = send.atArrival[0] == reports[1] ? 1 : 0;
        seenSend[k] = true;
        SCOPED_TRACE(k);
        EXPECT_EQ(send.atArrival[0], reports[k]);
        EXPECT_EQ(PngSize(send.atArrival[1]), sizes[k]);
        EXPECT_EQ(send.afterEmptying, send.atArrival);
    }
    EXPECT_TRUE(seenSend[0] && seenSend[1]);
    EXPECT_NE(ExtractFilePathW(together.sends[0].files[0]), ExtractFilePathW(together.sends[1].files[0]));

    // Once the sends are over, emptying takes their folders too.
    ClearTempPath();
    for (auto& send : together.sends)
        for (const std::wstring& f : send.files)
            EXPECT_FALSE(Exists(f)) << WideToAnsi(f);
}

// The 9x line's DeleteFile removes open files, a send folder's busy mark among them, so there the folder's named
// mutex keeps it: an emptying on another thread, or on the send's own thread below the send, leaves a running
// send's files whole; a send takes no folder whose mutex an emptying owns. Wine keeps NT's file sharing under its
// 9x setting, so the test takes the live mark away itself, as the 9x line's DeleteFile would.
struct TGuardOwner {
    std::string name;
    HANDLE owned = nullptr, done = nullptr;
};

DWORD WINAPI OwnGuardUntilDone(void* p) {
    auto* o = static_cast<TGuardOwner*>(p);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, o->name.c_str());
    SetEvent(o->owned);
    WaitForSingleObject(o->done, 60000);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

DWORD WINAPI ClearOnOtherThread(void*) {
    ClearTempPath();
    return 0;
}

// "...\send<pid>-<n>\" with n + step.
std::wstring SerialAfter(const std::wstring& folder, uint32_t step) {
    const size_t dash = folder.rfind(L'-');
    return folder.substr(0, dash + 1) + std::to_wstring(wcstoul(folder.c_str() + dash + 1, nullptr, 10) + step) + L"\\";
}

TEST_F(SendPath, NineXGuardKeepsARunningSendsFolder) {
    if (!IsWin9x())
        GTEST_SKIP() << "the NT line keeps the held mark itself";
    const LONG guardCalls = AnsiPathCount[apSendGuard];
    TSendFolderHold hold;
    const std::wstring folder = NewSendFolder(hold);
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(hold.guard);
    EXPECT_EQ(SendFolderGuardName(folder),
              "zunExceptSend" + WideToAnsi(ExtractFileNameW(folder.substr(0, folder.size() - 1)).substr(4)));
    WriteAll(folder + L"reports.txt", "being sent");
    hold.mark.Reset();
    DeleteFileW((folder + L"busy").c_str());

    HANDLE cleaner = CreateThread(nullptr, 0, &ClearOnOtherThread, nullptr, 0, nullptr);
    ASSERT_NE(cleaner, nullptr);
    EXPECT_EQ(WaitForSingleObject(cleaner, 60000), WAIT_OBJECT_0);
    CloseHandle(cleaner);
    EXPECT_EQ(ReadAll(folder + L"reports.txt"), "being sent") << "emptied from another thread";
    ClearTempPath();
    EXPECT_EQ(ReadAll(folder + L"reports.txt"), "being sent") << "emptied from the send's own thread";
    EXPECT_GT(AnsiPathCount[apSendGuard], guardCalls);

    // An emptying owns the next folder's mutex: the send takes the name after it.
    TGuardOwner owner{SendFolderGuardName(SerialAfter(folder, 1)), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE ownerThread = CreateThread(nullptr, 0, &OwnGuardUntilDone, &owner, 0, nullptr);
    ASSERT_NE(ownerThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(owner.owned, 60000), WAIT_OBJECT_0);
    TSendFolderHold next;
    EXPECT_EQ(NewSendFolder(next), SerialAfter(folder, 2));
    SetEvent(owner.done);
    WaitForSingleObject(ownerThread, 60000);
    for (HANDLE h : {ownerThread, owner.owned, owner.done})
        CloseHandle(h);

    // Once the sends are over, emptying takes their folders.
    next.Reset();
    hold.Reset();
    ClearTempPath();
    EXPECT_FALSE(Exists(folder));
    EXPECT_FALSE(Exists(SerialAfter(folder, 2)));
}

}  // namespace
