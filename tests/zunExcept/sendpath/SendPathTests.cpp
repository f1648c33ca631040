// The send path with a double for every way: the ways in their order, the result, the failure message, the
// mail-was-sent flag and the configured report file; the attachments the ways get; the send thread.
#include "tests/zunExcept/sendpath/SendPathFixture.h"

namespace {

TEST_F(SendPath, WaysInOrder) {
    struct Row {
        const char* name;
        unsigned ways;
        bool hidden;
        const char* httpServer;
        const wchar_t* mailAddr;
        const char* smtpServer;
        TAnswers answers;
        const char* calls;
        TExtBool result;
        bool fileKept;
    };
    const TAnswers none{true, false, false, 0, false};
    const Row rows[] = {
        {"only mailto, hidden: nothing", wMailto, true, "s", L"bugs@example.com", "s", none, "", TExtBool::no, true},
        {"mailto sends, keeps the file",
         wMailto,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {true, false, false, 0, true},
         "mailto",
         TExtBool::yes,
         true},
        {"mailto fails: the message", wMailto, false, "s", L"bugs@example.com", "s", none, "mailto | box", TExtBool::no,
         true},
        {"MAPI sends, deletes the file",
         wMapi | wMailto,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {true, false, false, 1, false},
         "mapi shown",
         TExtBool::yes,
         false},
        {"MAPI cancelled: no mailto, no message",
         wMapi | wMailto,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {true, false, false, 2, true},
         "mapi shown",
         TExtBool::other,
         true},
        {"MAPI fails, mailto sends",
         wMapi | wMailto,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {true, false, false, 0, true},
         "mapi shown | mailto",
         TExtBool::yes,
         true},
        {"MAPI fails hidden: no mailto, no message", wMapi | wMailto, true, "s", L"bugs@example.com", "s", none,
         "mapi hidden", TExtBool::no, true},
        {"MAPI hidden sends",
         wMapi,
         true,
         "s",
         L"bugs@example.com",
         "s",
         {true, false, false, 1, false},
         "mapi hidden",
         TExtBool::yes,
         false},
        {"upload without server: SMTP next",
         wHttp | wSmtpClient,
         false,
         "",
         L"bugs@example.com",
         "127.0.0.9",
         {true, false, true, 0, false},
         "online+ | smtp 127.0.0.9:2525",
         TExtBool::yes,
         false},
        {"upload sends: nothing after it",
         wHttp | wSmtpServer | wMapi,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {true, true, true, 1, false},
         "online+ | http",
         TExtBool::yes,
         false},
        {"upload fails: SMTP server mode",
         wHttp | wSmtpServer | wSmtpClient,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {true, false, true, 0, false},
         "online+ | http | smtp mx:25",
         TExtBool::yes,
         false},
        {"both SMTP modes: only the server mode", wSmtpServer | wSmtpClient, false, "s", L"bugs@example.com", "s", none,
         "online+ | smtp mx:25 | box", TExtBool::no, true},
        {"offline: no network way, MAPI",
         wHttp | wSmtpServer | wMapi,
         false,
         "s",
         L"bugs@example.com",
         "s",
         {false, true, true, 1, false},
         "online+ | mapi shown",
         TExtBool::yes,
         false},
        {"hidden: no attempt to go online",
         wSmtpClient,
         true,
         "s",
         L"bugs@example.com",
         "s",
         {false, false, true, 0, false},
         "online-",
         TExtBool::no,
         true},
        {"no recipients: no SMTP", wSmtpServer | wSmtpClient | wMapi, false, "s", L"", "s", none, "mapi shown | box",
         TExtBool::no, true},
        {"SMTP client without server", wSmtpClient, false, "s", L"bugs@example.com", "", none, "box", TExtBool::no,
         true},
        {"no way at all", 0, false, "s", L"bugs@example.com", "s", none, "box", TExtBool::no, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        SetWays(row.ways);
        exc_->SetHttpServer(row.httpServer);
        exc_->SetMailAddr(row.mailAddr);
        exc_->SetSmtpServer(row.smtpServer);
        answers = row.answers;
        EXPECT_EQ(Send(row.hidden), row.result);
        EXPECT_EQ(Joined(seen.calls), row.calls);
        if (!seen.boxText.empty()) {
            EXPECT_EQ(seen.boxText, L"Sending failed.");
        }
        EXPECT_EQ(MailWasSent(), row.result == TExtBool::yes);
        EXPECT_EQ(Exists(reportFile_), row.fileKept);
        TearDown();
    }
}

// The texts: expanded subject and body, the default sender, the fields of the upload.
TEST_F(SendPath, TextsAndFields) {
    SetWays(wHttp | wSmtpServer);
    exc_->SetMailAddr(L"Bugs Desk <desk@example.com>; other@example.com");
    exc_->SetMailSubject(L"%exceptClass% in %appname%");
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::wstring subject = L"EAccessViolation in " + ExtractFileNameW(exe);
    exc_->SetMailBody(L"%exceptMsg%|%errorDetails%");
    exc_->GetAdditionalFields()->SetContent(L"Extra", L"field");
    EXPECT_EQ(Send(), TExtBool::no);
    EXPECT_EQ(seen.from, L"zunExcept <desk@example.com>");
    EXPECT_EQ(seen.subject, subject);
    EXPECT_EQ(seen.body, L"Zugriffsverletzung \u00fcber \u20ac.|\r\nthe details");
    EXPECT_EQ(seen.rcptTo, L"Bugs Desk <desk@example.com>; other@example.com");
    ASSERT_TRUE(seen.mailFields);
    EXPECT_EQ(seen.mailFields->GetContent(L"Extra"), L"field");
    EXPECT_EQ(seen.mailFields->GetContent(L"MailFrom"), L"zunExcept <desk@example.com>");
    EXPECT_EQ(seen.mailFields->GetContent(L"MailSubject"), subject);
    EXPECT_EQ(seen.mailFields->GetContent(L"MailAddr"), L"Bugs Desk <desk@example.com>; other@example.com");
    EXPECT_EQ(exc_->GetAdditionalFields()->FindItem(L"MailFrom"), -1);  // a copy of the settings' list
    exc_->GetAdditionalFields()->Delete(L"Extra");

    SetUp();
    SetWays(wSmtpServer);
    exc_->SetMailFrom(L"Me <me@example.com>");
    Send();
    EXPECT_EQ(seen.from, L"Me <me@example.com>");
    SetUp();
    SetWays(wSmtpServer);
    exc_->SetMailAddr(L"evil@example.com\r\nRCPT TO: x@example.com");  // a refused address: no default sender
    Send();
    EXPECT_EQ(seen.from, L"");
    SetUp();
    SetWays(wMailto);  // mailto gets the whole report as its body
    Send();
    EXPECT_EQ(seen.body, kReport);
    EXPECT_EQ(seen.subject, L"subject");
}

// The report copy in the temporary folder: the existing file, the current report added unless it was saved.
TEST_F(SendPath, ReportCopy) {
    const std::string current = EncodeUtf8(kReport) + "\r\n\r\n";
    const std::string old = "the old report\r\n\r\n";
    struct Row {
        const char* name;
        bool attachFile, wasSaved, fileThere;
        std::string bytes;
    } rows[] = {
        {"existing file and the current report", true, false, true, old + current},
        {"the report was saved already", true, true, true, old},
        {"the file is not attached", false, false, true, current},
        {"no file to attach", true, false, false, current},
    };
    const LONG ansiCalls = AnsiPathCount[apSendReportCopy];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        exc_->SetAttachBugReportFile(row.attachFile);
        record_->SetMailWasSaved(row.wasSaved);
        if (!row.fileThere)
            DeleteFileW(reportFile_.c_str());
        answers.mapi = 1;
        EXPECT_EQ(Send(), TExtBool::yes);
        ASSERT_EQ(seen.files.size(), 1u);
        EXPECT_TRUE(InSendFolder(seen.files[0])) << WideToAnsi(seen.files[0]);
        EXPECT_EQ(ExtractFileNameW(seen.files[0]), L"reports.txt");
        EXPECT_EQ(seen.sendAs[0], L"bugreport.txt");
        EXPECT_EQ(seen.fileBytes[0], row.bytes);
        EXPECT_EQ(record_->GetMailWasSaved(), row.wasSaved);
        // Only a file attached as it stood goes after the send.
        EXPECT_EQ(Exists(reportFile_), row.fileThere && !row.attachFile);
        TearDown();
    }

    EXPECT_EQ(AnsiPathCount[apSendReportCopy] > ansiCalls, IsWin9x());

    SetUp();
    exc_->SetAttachBugReport(false);
    answers.mapi = 1;
    Send();
    EXPECT_TRUE(seen.files.empty());
    EXPECT_TRUE(Exists(reportFile_));  // not attached: not deleted
}

// Fails the first write of a save (of its undo copy or of the file) after `FirstWriteCalls` was set to 0.
LONG FirstWriteCalls = 0;
BOOL WINAPI FailFirstWrite(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (InterlockedIncrement(&FirstWriteCalls) == 1) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(h, data, size, written, overlapped);
}

BOOL WINAPI FailEveryWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// A copy that cannot take the current report: the report goes once more into a new file under the tick count,
// which lacks the old reports, so the configured file is kept. The same when nothing could be written.
TEST_F(SendPath, ReportCopyRetriesOnce) {
    const auto oldWrite = SaveWriteFileProc;
    FirstWriteCalls = 0;
    SaveWriteFileProc = &FailFirstWrite;
    answers.mapi = 1;
    EXPECT_EQ(Send(), TExtBool::yes);
    SaveWriteFileProc = oldWrite;
    ASSERT_EQ(seen.files.size(), 1u);
    const std::wstring name = ExtractFileNameW(seen.files[0]);
    EXPECT_TRUE(InSendFolder(seen.files[0])) << WideToAnsi(seen.files[0]);
    EXPECT_GT(name.size(), std::wstring(L"reports.txt").size());
    EXPECT_EQ(name.substr(name.size() - 11), L"reports.txt");
    EXPECT_EQ(name.find_first_not_of(L"0123456789"), name.size() - 11);
    EXPECT_EQ(seen.fileBytes[0], EncodeUtf8(kReport) + "\r\n\r\n");
    EXPECT_EQ(ReadAll(reportFile_), "the old report\r\n\r\n");  // its reports were not sent: it stays

    // Neither write works: no report to carry, so MAPI is not tried; the message, and the file stays.
    SetUp();
    SaveWriteFileProc = &FailEveryWrite;
    answers.mapi = 1;
    EXPECT_EQ(Send(), TExtBool::no);
    SaveWriteFileProc = oldWrite;
    EXPECT_EQ(Joined(seen.calls), "box");
    EXPECT_FALSE(MailWasSent());
    EXPECT_TRUE(Exists(reportFile_));
}

// A read-only report file: its copy still takes the current report, so the file sent holds the old reports and
// the current one, and only then the configured file goes.
TEST_F(SendPath, ReadOnlyReportFile) {
    const std::string current = EncodeUtf8(kReport) + "\r\n\r\n";
    const std::string old = "the old report\r\n\r\n";
    ASSERT_TRUE(SetFileAttributesW(reportFile_.c_str(), FILE_ATTRIBUTE_READONLY));
    answers.mapi = 1;
    EXPECT_EQ(Send(), TExtBool::yes);
    ASSERT_EQ(seen.files.size(), 1u);
    EXPECT_EQ(ExtractFileNameW(seen.files[0]), L"reports.txt");
    EXPECT_EQ(seen.fileBytes[0], old + current);
    // The copy left for the mail program is writable. (Wine's CopyFile does not carry the attribute over, so
    // under Wine this case passes with or without the clearing.)
    const DWORD copyAttributes = GetFileAttributesW(seen.files[0].c_str());
    EXPECT_NE(copyAttributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(copyAttributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(Exists(reportFile_));  // sent with everything it held
    SetFileAttributesW(reportFile_.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The screenshot file, the additional attachments and the zip groups reach the ways.
TEST_F(SendPath, ScreenShotAndMoreAttachments) {
    TIntfPtr<TINVBitmap> shot = CreateBmp(40, 30);
    ASSERT_TRUE(shot);
    const std::wstring extra = dir_ + L"extra.ini";
    WriteAll(extra, "[a]\r\nb=1\r\n");
    exc_->GetAdditionalAttachments()->Add(extra, L"settings.ini", L"", L"Settings");
    exc_->GetAdditionalAttachments()->Add(dir_ + L"missing.txt", L"missing.txt");
    answers.mapi = 1;
    EXPECT_EQ(Send(false, shot.Get()), TExtBool::yes);
    ASSERT_EQ(seen.files.size(), 3u);
    const std::wstring png = seen.files[1];
    EXPECT_TRUE(InSendFolder(png)) << WideToAnsi(png);
    EXPECT_EQ(ExtractFileNameW(png), L"screenShot.png");
    EXPECT_EQ(ExtractFilePathW(png), ExtractFilePathW(seen.files[0]));
    EXPECT_EQ(seen.sendAs[1], L"screenshot.png");
    EXPECT_EQ(seen.fileBytes[1].substr(1, 3), "PNG");
    EXPECT_EQ(seen.files[2], extra);
    EXPECT_EQ(seen.sendAs[2], L"settings.ini");
    EXPECT_TRUE(Exists(png));  // MAPI may still need it

    // Sent by SMTP: the screenshot file goes; the report and the screenshot packed into one archive.
    SetUp();
    SetWays(wSmtpServer | wMapi);
    exc_->SetBugReportZip(L"report.zip");
    exc_->SetScreenShotZip(L"REPORT.ZIP");
    answers.smtp = true;
    EXPECT_EQ(Send(false, shot.Get()), TExtBool::yes);
    ASSERT_EQ(seen.files.size(), 1u);
    EXPECT_EQ(seen.sendAs[0], L"report.zip");
    EXPECT_EQ(seen.fileBytes[0].substr(0, 2), "PK");
    EXPECT_TRUE(InSendFolder(seen.files[0])) << WideToAnsi(seen.files[0]);
    EXPECT_FALSE(Exists(ExtractFilePathW(seen.files[0]) + L"screenShot.png"));
    exc_->GetAdditionalAttachments()->Clear();
    DeleteFileW(extra.c_str());
}

// With ZUN_SHOT_DIR set (check_send_shots.py), the screenshot files of each depth are copied there for Pillow.
TEST_F(SendPath, ScreenShotDepths) {
    const char* out = getenv("ZUN_SHOT_DIR");
    if (!out)
        GTEST_SKIP() << "run by check_send_shots.py";
    TIntfPtr<TINVBitmap> shot = CreateBmp(64, 48);
    ASSERT_TRUE(shot);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            SetPixel(shot->DC(), x, y, RGB(x * 4, y * 5, (x + y) * 2));
    for (int depth : {0, 4}) {  // the grey format leaves the picture grey: last
        SetUp();
        exc_->SetScreenShotDepth(depth);
        exc_->SetAttachBugReport(false);
        answers.mapi = 1;
        EXPECT_EQ(Send(false, shot.Get()), TExtBool::yes);
        ASSERT_EQ(seen.files.size(), 1u);
        EXPECT_EQ(ExtractFileNameW(seen.files[0]), L"screenShot.png");
        WriteAll(AnsiToWide(out) + L"\\depth" + std::to_wstring(depth) + L".png", seen.fileBytes[0]);
    }
    EXPECT_EQ(ScreenShotFormat(51200), pf50kb);
    EXPECT_EQ(ScreenShotFormat(102400), pf100kb);
    EXPECT_EQ(ScreenShotFormat(204800), pf200kb);
    EXPECT_EQ(ScreenShotFormat(307200), pf300kb);
    EXPECT_EQ(ScreenShotFormat(8), pf256Colors);
}

// In the background the call returns at once with the thread's handle; the thread sends with the record held.
TEST_F(SendPath, BackgroundSend) {
    answers.mapi = 1;
    HANDLE thread = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(SendBugReportEx(L"", nullptr, nullptr, false, true, exc_, false, &thread), TExtBool::no);
    EXPECT_EQ(thread, nullptr);  // cleared at entry
    {
        TIntfPtr<TIZEException> mine = record_;
        EXPECT_EQ(SendBugReportEx(kReport, nullptr, nullptr, false, true, exc_, false, &thread), TExtBool::yes);
        ASSERT_NE(thread, nullptr);
        record_.Reset();  // the thread holds the record
    }
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
    EXPECT_EQ(Joined(seen.calls), "mapi shown");
    EXPECT_NE(seen.thread, GetCurrentThreadId());
    EXPECT_FALSE(Exists(reportFile_));

    // Hidden in the background: the thread stays hidden; without a handle slot the handle is closed.
    SetUp();
    answers.mapi = 0;
    SetWays(wMapi | wMailto);
    EXPECT_EQ(SendBugReportEx(kReport, nullptr, nullptr, true, true, exc_, false, nullptr), TExtBool::yes);
    for (int i = 0; i < 600 && seen.calls.empty(); ++i)
        Sleep(100);
    Sleep(200);
    EXPECT_EQ(Joined(seen.calls), "mapi hidden");
    EXPECT_FALSE(MailWasSent());

    // On the send thread itself the call does not start another.
    SetUp();
    answers.mapi = 1;
    EXPECT_EQ(SendBugReportEx(kReport, nullptr, nullptr, false, true, exc_, true, &thread), TExtBool::yes);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(seen.thread, GetCurrentThreadId());
    EXPECT_TRUE(MailWasSent());
}

// The automatic send of a completed report: hidden as HiddenAutoMailing says, on a send thread whose handle the
// record keeps until CheckAutoStuff waits for it.
TEST_F(SendPath, AutomaticSendRunsHiddenInTheBackground) {
    SetWays(wMapi | wMailto);
    exc_->SetAutoSend(true);
    exc_->SetAutoClipboard(false);
    exc_->SetAppendScreenShot(false);
    exc_->SetAutoSave(false);
    answers.mapi = 1;
    DoExceptionAutoStuff(true, kReport, exc_);
    ASSERT_NE(record_->SendThread(), nullptr);
    CheckAutoStuff(exc_, true);
    EXPECT_EQ(record_->SendThread(), nullptr);
    EXPECT_EQ(Joined(seen.calls), "mapi hidden");
    EXPECT_NE(seen.thread, GetCurrentThreadId());
    EXPECT_TRUE(MailWasSent());
    EXPECT_FALSE(Exists(reportFile_));

    // Shown when the host program turns it off: a failed send then tries "mailto:" and tells the user.
    SetUp();
    SetWays(wMapi | wMailto);
    exc_->SetAutoSend(true);
    exc_->SetAutoClipboard(false);
    exc_->SetAppendScreenShot(false);
    HiddenAutoMailing = false;
    DoExceptionAutoStuff(true, kReport, exc_);
    CheckAutoStuff(exc_, true);
    HiddenAutoMailing = true;
    EXPECT_EQ(Joined(seen.calls), "mapi shown | mailto | box");
    EXPECT_FALSE(MailWasSent());
}

// A top-most parent steps back for the send thread and for the "mailto:" link, whose windows must come above it.
TEST_F(SendPath, TopMostParentStepsBack) {
    struct Row {
        const char* name;
        unsigned ways;
        bool background;
        bool stillTopMost;
    } rows[] = {
        {"MAPI on this thread", wMapi, false, true},
        {"mailto", wMapi | wMailto, false, false},
        {"in the background", wMapi, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        SetWays(row.ways);
        HWND parent = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"parent", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                      nullptr, nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(GetWindowLongW(parent, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
        HANDLE thread = nullptr;
        SendBugReportEx(kReport, nullptr, parent, false, row.background, exc_, false, &thread);
        if (thread) {
            EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        EXPECT_EQ((GetWindowLongW(parent, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, row.stillTopMost);
        DestroyWindow(parent);
        TearDown();
    }
}

// The stage table reaches the send path once its unit ran; the automatic send is hidden from the start.
TEST(SendPathUnit, BindsTheStage) {
    EXPECT_EQ(IsWin9x(), ZUN_SEND_9X == 1);
    EXPECT_TRUE(HiddenAutoMailing);
    InitializeZunExceptSendPath();
    EXPECT_EQ(ZEExceptStages.sendBugReportEx, &SendBugReportEx);
    FinalizeZunExceptSendPath();
    EXPECT_EQ(ZEExceptStages.sendBugReportEx, nullptr);
    InitializeZunExceptSendPath();
}

}  // namespace
