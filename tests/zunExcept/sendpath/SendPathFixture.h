/*
 * Gives every send path test a fresh bug record whose send ways are replaced by recording doubles.
 * SetUpTestSuite points each way's procedure and the message box hook at the Fake functions here.
 * SetUp then builds a new record, a report file in a folder of its own, and cleared answers and
 * seen. A case sets answers, calls Send and checks seen: the call names in order, the texts each
 * way got and the attachment bytes as they were at call time. SetUp does not reset DuringMapi, so
 * once set it stays set until a case clears it.
 */
#pragma once
// The send path's test fixture: a record of its own for each case and a double for every way, each call noted in
// order and answered as the case says. Shared by the send path's test sources.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/zunExcept/dialogs/FolderFiles.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/box/zunExceptSendPath.h"
#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/support/zunStrings.h"

#ifndef ZUN_SEND_9X
#define ZUN_SEND_9X 0  // the 9x copy of these tests sets it
#endif

// The message holds ü and €, so cases that compare against EncodeUtf8(kReport) show whether the
// report copy was written as UTF-8.
inline const wchar_t kReport[] =
    L"date/time          : 2026-12-13, 08:00:00, 5ms\r\n"
    L"executable         : SendPathTests.exe\r\n"
    L"exception class    : EAccessViolation\r\n"
    L"exception message  : Zugriffsverletzung \u00fcber \u20ac.\r\n\r\n"
    L"error details:\r\nthe details\r\n\r\n"
    L"main thread ($a4):\r\n0040121e +00e SendPathTests.exe Main  12 +1 Crash";

inline bool Exists(const std::wstring& file) {
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}
// A file in a send's own folder: "send..." right in the temporary folder.
inline bool InSendFolder(const std::wstring& file) {
    const std::wstring temp = GetZunTempPath(), dir = ExtractFilePathW(file);
    // Accepts exactly one folder level under the temporary folder, named "send" plus at least one
    // character. With temp "C:\T\" (5 chars), "C:\T\send7\" (11 > 10, its first backslash after
    // temp is the last character) passes. "C:\T\send\" fails the size test, and "C:\T\send7\x\"
    // fails the backslash test.
    return dir.size() > temp.size() + 5 && dir.compare(0, temp.size(), temp) == 0 &&
           dir.compare(temp.size(), 4, L"send") == 0 && dir.find(L'\\', temp.size()) == dir.size() - 1;
}
inline std::wstring ExeFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return ExtractFilePathW(path);
}

// ---- the doubles: every call is noted in order, every way answers as the case says ----

struct TAnswers {
    // By default the network is online and every way fails. In the cases, a MAPI answer of 1 reads
    // as sent and 2 as cancelled.
    bool online = true, http = false, smtp = false;
    int mapi = 0;
    bool mailto = false;
};

struct TSeen {
    std::vector<std::string> calls;
    std::wstring from, rcptTo, subject, body, boxText;
    std::vector<std::wstring> files, sendAs, fields;
    TIntfPtr<IZEFields> mailFields;
    // The files are read while the way runs, because the send path may delete them once it
    // returns.
    std::vector<std::string> fileBytes;  // the files as the way found them
    DWORD thread = 0;
};

inline TAnswers answers;
inline TSeen seen;
inline void (*DuringMapi)() = nullptr;  // what happens elsewhere while the MAPI double sends

inline void NoteFiles(const std::vector<std::wstring>& files, const std::vector<std::wstring>& sendAs) {
    seen.files = files;
    seen.sendAs = sendAs;
    seen.fileBytes.clear();
    for (const std::wstring& f : files)
        seen.fileBytes.push_back(ReadAll(f));
    // Lets a case tell whether the way ran on the caller's thread or on a send thread.
    seen.thread = GetCurrentThreadId();
}

inline bool FakeOnline(bool tryToGoOnline) {
    seen.calls.push_back(tryToGoOnline ? "online+" : "online-");
    return answers.online;
}

inline bool FakeHttp(IZESettings*,
                     IProgressAlert*,
                     const std::vector<std::wstring>& files,
                     const std::vector<std::wstring>& sendAs,
                     const std::vector<std::wstring>& fields,
                     IZEFields* mailFields,
                     const std::wstring& mailFrom,
                     const std::wstring&,
                     bool) {
    seen.calls.push_back("http");
    NoteFiles(files, sendAs);
    seen.fields = fields;
    seen.from = mailFrom;
    // Keeps a clone, not the pointer, so the test reads the fields as they stood at the call.
    seen.mailFields = mailFields->Clone();
    return answers.http;
}

inline bool FakeSmtp(const std::wstring& mailFrom,
                     const std::wstring& rcptTo,
                     const std::wstring&,
                     const std::wstring& subject,
                     const std::wstring& body,
                     const std::vector<std::wstring>& files,
                     const std::vector<std::wstring>& sendAs,
                     const std::vector<std::wstring>&,
                     IZEFields*,
                     const std::string& server,
                     const std::wstring&,
                     const std::wstring&,
                     int32_t port,
                     bool,
                     bool,
                     IProgressAlert*,
                     IZESettings*) {
    seen.calls.push_back("smtp " + (server.empty() ? std::string("mx") : server) + ":" + std::to_string(port));
    NoteFiles(files, sendAs);
    seen.from = mailFrom;
    seen.rcptTo = rcptTo;
    seen.subject = subject;
    seen.body = body;
    return answers.smtp;
}

inline int FakeMapi(const std::wstring& rcptTo,
                    const std::wstring& subject,
                    const std::wstring& body,
                    const std::vector<std::wstring>& files,
                    const std::vector<std::wstring>& sendAs,
                    HWND,
                    bool hidden) {
    seen.calls.push_back(hidden ? "mapi hidden" : "mapi shown");
    NoteFiles(files, sendAs);
    // Runs after the files are noted, so a case can act while the mail is in progress with the
    // attachments already captured.
    if (DuringMapi)
        DuringMapi();
    seen.rcptTo = rcptTo;
    seen.subject = subject;
    seen.body = body;
    return answers.mapi;
}

inline bool FakeMailto(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body) {
    seen.calls.push_back("mailto");
    seen.rcptTo = rcptTo;
    seen.subject = subject;
    seen.body = body;
    return answers.mailto;
}

inline void FakeBox(const std::wstring& text, const std::wstring& caption) {
    // Only whether a caption was given is recorded; the text is kept for the check against the
    // failure message.
    seen.calls.push_back(caption.empty() ? "box" : "box with caption");
    seen.boxText = text;
}

inline std::string Joined(const std::vector<std::string>& calls) {
    std::string s;
    for (const std::string& c : calls)
        s += (s.empty() ? "" : " | ") + c;
    return s;
}

// Bit flags that SetWays combines: wMapi | wMailto is 24 and switches on both ways.
enum : unsigned { wHttp = 1, wSmtpServer = 2, wSmtpClient = 4, wMapi = 8, wMailto = 16 };

// A record of its own for each case, its ways set as asked, every way bound to the doubles.
class SendPath : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ZunExceptInit();
        // Order matters here: the stage table is cleared first, so after
        // InitializeZunExceptSendPath only what that unit binds is set.
        CloseExceptionRoad();  // the record on its own: nothing armed
        ZEExceptStages = TZEExceptStages{};
        InitializeZunExceptSendPath();
        SendAmOnlineProc = &FakeOnline;
        HttpUploadProc = &FakeHttp;
        SmtpOrUploadProc = &FakeSmtp;
        SendMapiMailProc = &FakeMapi;
        SendShellMailProc = &FakeMailto;
        ZunMessageBoxHook = &FakeBox;
        if (IsWin9x())
            ProcessDatabaseProc = nullptr;  // Wine keeps no 9x process database: nothing blocks the process
    }
    // Only the box hook is put back; the way procedures keep pointing at the doubles.
    static void TearDownTestSuite() { ZunMessageBoxHook = nullptr; }

    void SetUp() override {
        answers = TAnswers{};
        // The row loops call SetUp for every row, so this reset is what keeps one row's answers
        // and calls out of the next.
        seen = TSeen{};
        // A folder per process: the 9x build of these tests and the screenshot check run the same cases beside
        // this program, from the same folder.
        dir_ = ExeFolder() + L"sendpath-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               AnsiToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + L"\\";
        CreateDirectoryW(dir_.c_str(), nullptr);
        reportFile_ = dir_ + L"reports.txt";
        // The known old content lets cases tell the old reports from the current one in the copy
        // that gets sent.
        WriteAll(reportFile_, "the old report\r\n\r\n");
        TZEExceptFacts facts;
        facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
        record_ = NewExceptionRecord(facts);
        // record_ owns the record, while exc_ is a plain interface pointer into it and is valid
        // only as long as some reference holds the record.
        exc_ = static_cast<IZEException*>(record_.Get());
        // MAPI alone by default; with the default answer 0 a bare Send fails.
        SetWays(wMapi);
        exc_->SetMailAddr(L"bugs@example.com");
        exc_->SetHttpServer("127.0.0.1");
        exc_->SetSmtpServer("127.0.0.1");
        exc_->SetSmtpPort(2525);
        // An empty sender makes the path derive one from the recipients, as TextsAndFields checks.
        exc_->SetMailFrom(L"");
        exc_->SetMailSubject(L"subject");
        exc_->SetMailBody(L"body");
        exc_->SetSendFailureMsg(L"Sending failed.");
        exc_->SetBugReportFile(reportFile_);
        // Together these make a successful send delete the configured file, which is what the
        // cases check with Exists(reportFile_).
        exc_->SetAttachBugReport(true);
        exc_->SetAttachBugReportFile(true);
        exc_->SetDeleteBugReportFile(true);
        exc_->SetAppendBugReports(true);
        exc_->SetNoDupExcepts(false);
        exc_->SetBugReportSendAs(L"bugreport.txt");
        exc_->SetBugReportZip(L"");
        exc_->SetScreenShotSendAs(L"screenshot.png");
        exc_->SetScreenShotZip(L"");
        exc_->SetAutoSendPrgrBox(false);
        exc_->GetAdditionalAttachments()->Clear();
    }
    void TearDown() override {
        DeleteFileW(reportFile_.c_str());
        // RemoveDirectoryW only removes an empty folder, so a case that leaves other files there
        // must delete them itself.
        RemoveDirectoryW(dir_.c_str());
    }

    void SetWays(unsigned ways) {
        // The other upload kinds are always off, so wHttp selects exactly one upload; each mask
        // bit becomes a bool flag.
        exc_->SetUploadToFogBugz(ways & wHttp);
        exc_->SetUploadToBugZilla(false);
        exc_->SetUploadToMantis(false);
        exc_->SetUploadToCustomScript(false);
        exc_->SetMailAsSmtpServer(ways & wSmtpServer);
        exc_->SetMailAsSmtpClient(ways & wSmtpClient);
        exc_->SetMailViaMapi(ways & wMapi);
        exc_->SetMailViaMailto(ways & wMailto);
    }
    bool MailWasSent() { return record_->GetMailWasSent(); }
    TExtBool Send(bool hidden = false, INVBitmap* shot = nullptr) {
        // No parent window, on the calling thread, with no thread handle slot. The record is
        // passed as exc_, so the result and MailWasSent refer to the same record.
        return SendBugReportEx(kReport, shot, nullptr, hidden, false, exc_, false, nullptr);
    }

    std::wstring dir_, reportFile_;
    TIntfPtr<TIZEException> record_;
    IZEException* exc_ = nullptr;
};
