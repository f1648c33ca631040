#pragma once
// Sending a bug report: every configured way in a fixed order (HTTP upload, SMTP, MAPI, "mailto:") until one
// succeeds, else the failure message; optionally on a thread of its own. Nothing raises out of these routines.
#include <windows.h>

#include <string>
#include <vector>

#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/support/zunTypes.h"

// Sends `bugReport` (with the screenshot, may be null) as `settings` say; the settings of an exception reach its
// mail-was-sent and mail-was-saved flags. `yes` also when the work went to a send thread, whose handle lands in
// `pth` (set to null at entry; the caller owns it), `other` when the user cancelled the MAPI mail.
TExtBool SendBugReportEx(const std::wstring& bugReport,
                         INVBitmap* screenShot,
                         HWND parentWindow,
                         bool hidden,
                         bool background,
                         IZESettings* settings,
                         bool inThread,
                         HANDLE* pth);

// What the send thread gets: the report, the screenshot and the settings held by counted references, so that the
// caller may go on. Allocated zero-filled from the local heap; the thread frees it.
struct TSendBugReportExRec {
    std::wstring bugReport;
    TIntfPtr<INVBitmap> screenShot;
    bool hidden;
    TIntfPtr<IZESettings> settings;
};

// The send thread: SendBugReportEx with the record's report, screenshot, settings and `hidden`, in the background
// on this thread; frees the record; 0.
DWORD WINAPI SendBugReportExThread(void* rec);

// The PNG format of the screenshot file for the setting "ScrShotDepth".
TPngFormat ScreenShotFormat(int32_t depth);

// The ways as the send path calls them; tests replace them. The online check (allowed to try to go online or not);
// simple MAPI mail (0 failed, 1 sent, 2 cancelled); the "mailto:" link; the attachments laid out for sending (the
// three lists and the progress alert, which may be null).
extern bool (*SendAmOnlineProc)(bool tryToGoOnline);
extern int (*SendMapiMailProc)(const std::wstring& rcptTo,
                               const std::wstring& subject,
                               const std::wstring& body,
                               const std::vector<std::wstring>& attachFiles,
                               const std::vector<std::wstring>& attachSendAs,
                               HWND parentWindow,
                               bool hidden);
extern bool (*SendShellMailProc)(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body);

// Unit entry: binds the send stage.
void InitializeZunExceptSendPath();
void FinalizeZunExceptSendPath();
