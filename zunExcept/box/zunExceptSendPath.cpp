#include "zunExcept/box/zunExceptSendPath.h"

#include <new>

#include "Runtime/AppExceptions.h"
#include "zunExcept/box/zunExceptReportText.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSendMapi.h"
#include "zunExcept/send/zunSendOnline.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// ---- files, through the ANSI calls on the 9x line ----

bool CopyOver(const std::wstring& from, const std::wstring& to) {
    if (IsWin9x()) {
        NoteAnsiPath(apSendReportCopy);
        return CopyFileA(WideToAnsi(from).c_str(), WideToAnsi(to).c_str(), FALSE) != 0;
    }
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

void ClearAttributes(const std::wstring& name) {
    if (IsWin9x()) {
        NoteAnsiPath(apSendReportCopy);
        SetFileAttributesA(WideToAnsi(name).c_str(), FILE_ATTRIBUTE_NORMAL);
        return;
    }
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
}

void RemoveFile(const std::wstring& name) {
    if (IsWin9x()) {
        NoteAnsiPath(apSendReportCopy);
        DeleteFileA(WideToAnsi(name).c_str());
        return;
    }
    DeleteFileW(name.c_str());
}

HANDLE OpenReportFile(const std::wstring& name, DWORD access, DWORD share) {
    if (IsWin9x()) {
        NoteAnsiPath(apSendReportCopy);
        return CreateFileA(WideToAnsi(name).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    return CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What the configured report file held when its copy was taken: its size and last-write time.
struct TFileStamp {
    DWORD sizeHigh = 0, sizeLow = 0;
    FILETIME written{};
    DWORD attributes = 0;  // not compared

    bool Same(const TFileStamp& o) const {
        return sizeHigh == o.sizeHigh && sizeLow == o.sizeLow && written.dwLowDateTime == o.written.dwLowDateTime &&
               written.dwHighDateTime == o.written.dwHighDateTime;
    }
};

bool StampOf(HANDLE file, TFileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    stamp.sizeHigh = info.nFileSizeHigh;
    stamp.sizeLow = info.nFileSizeLow;
    stamp.written = info.ftLastWriteTime;
    stamp.attributes = info.dwFileAttributes;
    return true;
}

// The copy of the configured report file, taken while nobody can write to it; `stamp` says what it held.
bool CopyReportFile(const std::wstring& file, const std::wstring& copy, TFileStamp& stamp) {
    Runtime::UniqueFile held(OpenReportFile(file, GENERIC_READ, FILE_SHARE_READ));
    return held && StampOf(held.Get(), stamp) && CopyOver(file, copy);
}

// The NT line marks a held file for deletion through its handle (no other file of that name can be hit); the
// file goes when the handle closes. A read-only file loses the attribute first.
bool DeleteThroughHandle(HANDLE file, bool readOnly) {
    using TNtSetInformationFile = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, int);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto setInformation = ntdll ? reinterpret_cast<TNtSetInformationFile>(
                                            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")))
                                      : nullptr;
    if (!setInformation)
        return false;
    struct {
        LONG_PTR status;
        ULONG_PTR information;
    } io{};
    const int basicInformation = 4, dispositionInformation = 13;
    if (readOnly) {
        struct {
            LARGE_INTEGER creation, lastAccess, lastWrite, change;  // 0: unchanged
            ULONG attributes;
        } basic{};
        basic.attributes = FILE_ATTRIBUTE_NORMAL;
        if (setInformation(file, &io, &basic, sizeof basic, basicInformation) < 0)
            return false;
    }
    BOOLEAN deleteFile = TRUE;
    return setInformation(file, &io, &deleteFile, sizeof deleteFile, dispositionInformation) >= 0;
}

// The configured report file goes after the send only when it still is as its copy was taken, checked while it
// is held open unshared: a report saved into it since (a later exception's save, another instance) keeps it,
// and so does a saver that has it open.
void DeleteIfUnchanged(const std::wstring& file, const TFileStamp& stamp) {
    TFileStamp now;
    if (!IsWin9x()) {
        Runtime::UniqueFile held(OpenReportFile(file, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, 0));
        if (held && StampOf(held.Get(), now) && now.Same(stamp))
            DeleteThroughHandle(held.Get(), (now.attributes & FILE_ATTRIBUTE_READONLY) != 0);
        return;
    }
    Runtime::UniqueFile held(OpenReportFile(file, GENERIC_READ, 0));
    if (!held || !StampOf(held.Get(), now) || !now.Same(stamp))
        return;
    // The 9x line deletes an open file. A system that refuses (Wine under its 9x setting keeps NT's sharing)
    // gets the name deleted right after the close.
    const std::string ansi = WideToAnsi(file);
    SetFileAttributesA(ansi.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileA(ansi.c_str()))
        return;
    held.Reset();
    DeleteFileA(ansi.c_str());
}

void LowerWindow(HWND window) {
    if (window)
        SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// ---- the texts ----

struct TMailTexts {
    std::wstring rcptTo, subject, body, sender;
};

// "zunExcept <first recipient>" when no sender is configured but recipients are.
std::wstring DefaultSender(const std::wstring& rcptTo) {
    if (rcptTo.empty())
        return {};
    std::wstring list = rcptTo, first = rcptTo;
    if (MailAddrCount(list) > 1)
        first = SubStr(list, 1, L',');
    const std::string address = FormatMailAddr(first, false);
    return address.empty() ? std::wstring() : L"zunExcept " + AnsiToWide(address);
}

TMailTexts MailTexts(IZESettings* settings, const std::wstring& bugReport) {
    TMailTexts t;
    t.rcptTo = settings->GetMailAddr();
    t.subject = settings->GetMailSubject();
    t.body = settings->GetMailBody();
    t.sender = settings->GetMailFrom();
    if (t.sender.empty())
        t.sender = DefaultSender(t.rcptTo);
    const std::wstring cls = ExtractBugReportHeaderField(bugReport, L"exception class");
    const std::wstring msg = ExtractBugReportHeaderField(bugReport, L"exception message");
    const std::wstring details = ExtractBugReportSection(bugReport, L"error details");
    ExpandVars(settings->Module(), t.subject, cls, details, bugReport, msg);
    ExpandVars(settings->Module(), t.body, cls, details, bugReport, msg);
    return t;
}

// ---- the attachments ----

bool AnyUpload(IZESettings* s) {
    return s->GetUploadToFogBugz() || s->GetUploadToBugZilla() || s->GetUploadToMantis() ||
           s->GetUploadToCustomScript();
}

bool AnyAttachingWay(IZESettings* s) {
    return AnyUpload(s) || s->GetMailAsSmtpServer() || s->GetMailAsSmtpClient() || s->GetMailViaMapi();
}

// What the attachments leave for later: the configured report file to delete after a successful send (with what
// it held when copied), and the screenshot's temporary file.
struct TAttached {
    std::wstring deleteAfterSend;
    TFileStamp deleteStamp;
    std::wstring screenShotFile;
};

// The configured report file: absolute, or in the fallback folder when it is missing there and names no folder.
std::wstring ConfiguredReportFile(IZESettings* settings) {
    const std::wstring configured = settings->GetBugReportFile();
    std::wstring file = RelativeToAbsolute(configured);
    if (!AttachFileExists(file) && configured.find(L'\\') == std::wstring::npos)
        file = BugReportFallbackFile(settings, configured);
    return file;
}

// Writes the current report into the copy; a failed write is tried once more under a tick-count name, and the
// copy goes when that fails too. The mail-was-saved flag comes back as it was. True when the report went into the
// copy itself (false: the file attached, if any, is a new one without the copy's old content).
bool WriteReportCopy(std::wstring& copy, const std::wstring& bugReport, IZESettings* settings, IZEExceptionEx* ex) {
    const bool wasSaved = ex && ex->GetMailWasSaved();
    const bool intoCopy = SaveBugReportEx(copy, bugReport, nullptr, true, settings);
    if (!intoCopy) {
        copy = ExtractFilePathW(copy) + std::to_wstring(GetTickCount()) + ExtractFileNameW(copy);
        if (!SaveBugReportEx(copy, bugReport, nullptr, true, settings))
            RemoveFile(copy);
    }
    if (ex && !wasSaved)
        ex->SetMailWasSaved(false);
    return intoCopy;
}

// The copy of the configured report file in the send's own folder; true when a report file was attached. The
// configured file is deleted after the send only when the file attached holds what it held.
bool AddReportFile(IZEAttachments* attach,
                   IZESettings* settings,
                   const std::wstring& bugReport,
                   IZEExceptionEx* ex,
                   const std::wstring& folder,
                   TAttached& out) {
    const std::wstring file = ConfiguredReportFile(settings);
    std::wstring copy = folder + ExtractFileNameW(file);
    bool mustWrite = true;
    if (settings->GetAttachBugReportFile() && CopyReportFile(file, copy, out.deleteStamp)) {
        ClearAttributes(copy);  // a read-only file's copy must still take the current report
        if (settings->GetDeleteBugReportFile())
            out.deleteAfterSend = file;
        mustWrite = !(ex && ex->GetMailWasSaved());
    } else {
        RemoveFile(copy);
    }
    if (mustWrite && !WriteReportCopy(copy, bugReport, settings, ex))
        out.deleteAfterSend.clear();
    if (!AttachFileExists(copy)) {
        out.deleteAfterSend.clear();
        return false;
    }
    attach->Add(copy, settings->GetBugReportSendAs(), settings->GetBugReportZip(), L"BugReport");
    return true;
}

bool AddScreenShot(IZEAttachments* attach,
                   IZESettings* settings,
                   INVBitmap* screenShot,
                   const std::wstring& folder,
                   TAttached& out) {
    const std::wstring file = folder + L"screenShot.png";
    RemoveFile(file);
    out.screenShotFile = file;
    if (!screenShot->SavePng(file, ScreenShotFormat(settings->GetScreenShotDepth())))
        return false;
    attach->Add(file, settings->GetScreenShotSendAs(), settings->GetScreenShotZip(), L"ScreenShot");
    return true;
}

void AddAdditionalAttachments(IZEAttachments* attach, IZESettings* settings) {
    TIntfPtr<IZEAttachments> more = settings->GetAdditionalAttachments();
    if (!more)
        return;
    more->Lock();
    std::wstring file, sendAs, zip, field;
    for (int32_t i = 0; more->GetItem(i, file, sendAs, zip, field); ++i)
        attach->Add(file, sendAs, zip, field);
    more->Unlock();
}

// ---- the send ----

struct TPrepared {
    std::vector<std::wstring> files, sendAs, fields;
    TIntfPtr<IProgressAlert> alert;
};

TIntfPtr<IZEFields> MailFields(IZESettings* settings, const TMailTexts& t) {
    TIntfPtr<IZEFields> source = settings->GetAdditionalFields();
    TIntfPtr<IZEFields> fields = source ? source->Clone() : TIntfPtr<IZEFields>(new TIZEFields);
    const std::pair<const wchar_t*, const std::wstring*> values[] = {
        {L"MailFrom", &t.sender}, {L"MailSubject", &t.subject}, {L"MailBody", &t.body}, {L"MailAddr", &t.rcptTo}};
    for (const auto& [name, value] : values)
        if (!value->empty())
            fields->SetContent(name, *value);
    return fields;
}

// SMTP as its own server, else as a client of the configured one; each needs recipients and being online.
template <class Online>
bool SendBySmtp(IZESettings* s, const TMailTexts& t, const TPrepared& p, IZEFields* fields, Online isOnline) {
    if (s->GetMailAsSmtpServer())
        return !t.rcptTo.empty() && isOnline() &&
               CallSmtpOrUpload(t.sender, t.rcptTo, L"", t.subject, t.body, p.files, p.sendAs, p.fields, fields, "",
                                L"", L"", 25, false, false, p.alert.Get(), s);
    if (!s->GetMailAsSmtpClient() || t.rcptTo.empty() || s->GetSmtpServer().empty() || !isOnline())
        return false;
    return CallSmtpOrUpload(t.sender, t.rcptTo, L"", t.subject, t.body, p.files, p.sendAs, p.fields, fields,
                            s->GetSmtpServer(), s->GetSmtpAccount(), s->GetSmtpPassword(),
                            static_cast<int32_t>(s->GetSmtpPort()), s->GetSmtpSsl(), s->GetSmtpTls(), p.alert.Get(), s);
}

// Hands the send to a thread of its own; false when none could be started (the record is freed then).
bool StartSendThread(const std::wstring& bugReport,
                     INVBitmap* screenShot,
                     bool hidden,
                     IZESettings* settings,
                     HANDLE* pth) {
    void* block = LocalAlloc(LPTR, sizeof(TSendBugReportExRec));
    if (!block)
        return false;
    TSendBugReportExRec* rec;
    try {
        rec = new (block) TSendBugReportExRec{bugReport, screenShot, hidden, settings};
    } catch (...) {
        LocalFree(block);
        return false;
    }
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, &SendBugReportExThread, rec, 0, &tid);
    if (!thread) {
        rec->~TSendBugReportExRec();
        LocalFree(block);
        return false;
    }
    NameThread(tid, L"zunExcept - SendBugReportExThread");
    if (pth)
        *pth = thread;
    else
        CloseHandle(thread);
    return true;
}

TExtBool Send(const std::wstring& bugReport,
              INVBitmap* screenShot,
              HWND parentWindow,
              bool hidden,
              IZESettings* settings,
              bool inThread) {
    auto* ex = dynamic_cast<IZEExceptionEx*>(settings);
    const TMailTexts texts = MailTexts(settings, bugReport);
    TAttached attached;
    TPrepared prepared;
    // The files this send makes live in a folder of its own, kept from any emptying until the send is over.
    // The ways that carry files go only with every file they were meant to carry: without a send folder, or
    // without the report or screenshot file, they fail, and the next way (the "mailto:" link) is tried.
    TSendFolderHold hold;
    bool carried = true;
    if (AnyAttachingWay(settings)) {
        const std::wstring folder = NewSendFolder(hold);
        TIntfPtr<IZEAttachments> attach = NewAttachments();
        carried = !folder.empty();
        if (carried && settings->GetAttachBugReport())
            carried = AddReportFile(attach.Get(), settings, bugReport, ex, folder, attached);
        if (carried && screenShot)
            carried = AddScreenShot(attach.Get(), settings, screenShot, folder, attached);
        if (carried) {
            AddAdditionalAttachments(attach.Get(), settings);
            prepared.alert = PrepareAttachments(settings, attach.Get(), prepared.files, prepared.sendAs,
                                                prepared.fields, parentWindow, hidden, inThread, folder);
        }
    }
    TIntfPtr<IZEFields> fields = MailFields(settings, texts);

    bool sent = false;
    bool online = false, onlineAsked = false;
    auto isOnline = [&] {
        if (!onlineAsked) {
            online = SendAmOnlineProc && SendAmOnlineProc(!hidden);
            onlineAsked = true;
        }
        return online;
    };
    if (carried && AnyUpload(settings) && !settings->GetHttpServer().empty() && isOnline())
        sent = CallHttpUpload(settings, prepared.alert.Get(), prepared.files, prepared.sendAs, prepared.fields,
                              fields.Get(), texts.sender, bugReport, hidden);
    if (!sent && carried)
        sent = SendBySmtp(settings, texts, prepared, fields.Get(), isOnline);

    if (prepared.alert)
        prepared.alert->Close();
    if (!attached.screenShotFile.empty() && (sent || !settings->GetMailViaMapi()))
        RemoveFile(attached.screenShotFile);

    TExtBool result = sent ? TExtBool::yes : TExtBool::no;
    if (!sent) {
        if (carried && settings->GetMailViaMapi() && SendMapiMailProc) {
            const int code = SendMapiMailProc(texts.rcptTo, texts.subject, texts.body, prepared.files, prepared.sendAs,
                                              parentWindow, hidden);
            result = code == 1 ? TExtBool::yes : code == 2 ? TExtBool::other : TExtBool::no;
        }
        if (result == TExtBool::no && settings->GetMailViaMailto() && !hidden) {
            attached.deleteAfterSend.clear();
            LowerWindow(parentWindow);
            if (SendShellMailProc && SendShellMailProc(texts.rcptTo, texts.subject, bugReport))
                result = TExtBool::yes;
        }
        if (result == TExtBool::no && !hidden)
            ZunMessageBox(settings->GetSendFailureMsg(), L"", MB_OK | MB_ICONERROR, parentWindow);
    }
    if (result == TExtBool::yes) {
        if (ex)
            ex->SetMailWasSent(true);
        if (!attached.deleteAfterSend.empty() && settings->GetDeleteBugReportFile())
            DeleteIfUnchanged(attached.deleteAfterSend, attached.deleteStamp);
    }
    return result;
}

}  // namespace

bool (*SendAmOnlineProc)(bool) = &AmOnline;
int (*SendMapiMailProc)(const std::wstring&,
                        const std::wstring&,
                        const std::wstring&,
                        const std::vector<std::wstring>&,
                        const std::vector<std::wstring>&,
                        HWND,
                        bool) = &SendMapiMailEx;
bool (*SendShellMailProc)(const std::wstring&, const std::wstring&, const std::wstring&) = &SendShellMail;

TPngFormat ScreenShotFormat(int32_t depth) {
    switch (depth) {
        case 4:
            return pf16Grays;
        case 51200:
            return pf50kb;
        case 102400:
            return pf100kb;
        case 204800:
            return pf200kb;
        case 307200:
            return pf300kb;
        default:
            return pf256Colors;
    }
}

TExtBool SendBugReportEx(const std::wstring& bugReport,
                         INVBitmap* screenShot,
                         HWND parentWindow,
                         bool hidden,
                         bool background,
                         IZESettings* settings,
                         bool inThread,
                         HANDLE* pth) {
    if (pth)
        *pth = nullptr;
    try {
        if (bugReport.empty() || !settings)
            return TExtBool::no;
        if (background && !inThread && !IsProcessBlockedProc(250)) {
            LowerWindow(parentWindow);
            if (StartSendThread(bugReport, screenShot, hidden, settings, pth))
                return TExtBool::yes;
        }
        return Send(bugReport, screenShot, parentWindow, hidden, settings, inThread);
    } catch (...) {
        return TExtBool::no;
    }
}

DWORD WINAPI SendBugReportExThread(void* rec) {
    void* faultAddr = nullptr;
    Runtime::RunQuiet(
        [](void* arg) {
            auto* r = static_cast<TSendBugReportExRec*>(arg);
            SendBugReportEx(r->bugReport, r->screenShot.Get(), nullptr, r->hidden, true, r->settings.Get(), true,
                            nullptr);
        },
        rec, &faultAddr);
    auto* r = static_cast<TSendBugReportExRec*>(rec);
    r->~TSendBugReportExRec();
    LocalFree(rec);
    return 0;
}

void InitializeZunExceptSendPath() {
    ZEExceptStages.sendBugReportEx = &SendBugReportEx;
}

void FinalizeZunExceptSendPath() {
    ZEExceptStages.sendBugReportEx = nullptr;
}
