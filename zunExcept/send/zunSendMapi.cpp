/*
 * Sends mail through the user's mail program in two ways: SendMapiMailEx calls MAPISendMail from
 * the system mapi32.dll, and SendShellMail starts the command registered for "mailto:".
 * SendMapiMailEx first converts every text into ANSI strings that it owns, then builds MAPI
 * records pointing into them, so those strings must outlive the call. Around the MAPI call it
 * lowers a top-most parent and lets a held main thread run, then restores both.
 */
#include "zunExcept/send/zunSendMapi.h"

#include <mapi.h>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSendMailto.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

LPMAPISENDMAIL MapiSendMail() {
    // The lookup happens once per process. A missing library or entry point is remembered as null,
    // so later calls fail at once.
    static const LPMAPISENDMAIL proc = [] {
        const HMODULE lib = LoadSystemLibrary("mapi32.dll");
        return lib ? reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(::GetProcAddress(lib, "MAPISendMail")))
                   : nullptr;
    }();
    return proc;
}

// The ANSI path of a file, or its short path when the ANSI form names another file.
std::string AnsiPath(const std::wstring& file) {
    const std::string ansi = WideToAnsi(file);
    // If the round trip does not give back the same text, the code page cannot represent the name,
    // so the short path is used instead.
    if (AnsiToWide(ansi) == file)
        return ansi;
    return WideToAnsi(GetShortFileName(file));
}

std::wstring ExpandedCommand(const std::wstring& command) {
    constexpr DWORD kSize = MAX_PATH;
    // On Win9x the command is expanded with the ANSI function in the ANSI code page.
    if (IsWin9x()) {
        NoteAnsiPath(apSendMailto);
        char buf[kSize + 1] = {};
        const DWORD n = ::ExpandEnvironmentStringsA(WideToAnsi(command).c_str(), buf, kSize);
        // A result of 0 is a failure, and one above kSize means the buffer was too small. Both
        // give an empty command, which SendShellMail treats as failure.
        return n && n <= kSize ? AnsiToWide(buf) : std::wstring();
    }
    wchar_t buf[kSize + 1] = {};
    const DWORD n = ::ExpandEnvironmentStringsW(command.c_str(), buf, kSize);
    return n && n <= kSize ? std::wstring(buf) : std::wstring();
}

}  // namespace

int SendMapiMailEx(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body,
                   const std::vector<std::wstring>& attachFiles, const std::vector<std::wstring>& attachSendAs,
                   HWND parentWindow, bool hidden) {
    if (IsProcessBlocked(250))
        return CMapiFailed;
    const LPMAPISENDMAIL sendMail = MapiSendMail();
    if (!sendMail)
        return CMapiFailed;

    // The texts first, then the records pointing into them.
    std::wstring rcpt = rcptTo;
    const int count = MailAddrCount(rcpt);
    std::vector<std::string> names, addresses;
    for (int i = 0; i < count; ++i) {
        std::string name, address;
        // SubStr is called with indexes from 1. A recipient whose address holds a control
        // character is left out.
        if (SplitEMailAddr(SubStr(rcpt, i + 1, L','), name, address)) {
            names.push_back(std::move(name));
            addresses.push_back(std::move(address));
        }
    }
    std::string ansiSubject = WideToAnsi(subject), ansiBody = WideToAnsi(body);
    std::vector<std::string> paths, shown;
    for (size_t i = 0; i < attachFiles.size(); ++i) {
        paths.push_back(AnsiPath(attachFiles[i]));
        shown.push_back(WideToAnsi(i < attachSendAs.size() ? attachSendAs[i] : std::wstring()));
    }

    // From here on, names and addresses are not resized, so the data() pointers stored in the
    // records stay valid for the call.
    std::vector<MapiRecipDesc> recips(names.size(), MapiRecipDesc{});
    for (size_t i = 0; i < names.size(); ++i) {
        recips[i].ulRecipClass = MAPI_TO;
        recips[i].lpszName = names[i].data();
        recips[i].lpszAddress = addresses[i].data();
    }
    std::vector<MapiFileDesc> fileDescs(paths.size(), MapiFileDesc{});
    for (size_t i = 0; i < paths.size(); ++i) {
        // An nPosition of -1 leaves the attachment's place in the body to the mail client.
        fileDescs[i].nPosition = static_cast<ULONG>(-1);
        fileDescs[i].lpszPathName = paths[i].data();
        fileDescs[i].lpszFileName = shown[i].data();
    }
    MapiMessage message{};
    message.lpszSubject = ansiSubject.data();
    message.lpszNoteText = ansiBody.data();
    message.nRecipCount = static_cast<ULONG>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = static_cast<ULONG>(fileDescs.size());
    message.lpFiles = fileDescs.empty() ? nullptr : fileDescs.data();
    // Hidden with no usable recipient still shows the logon UI and dialog, so the user can enter a
    // recipient.
    const FLAGS flags = hidden && !recips.empty() ? 0 : MAPI_LOGON_UI | MAPI_DIALOG;

    const bool topmost = parentWindow && IsWindow(parentWindow) &&
                         (GetWindowLongW(parentWindow, GWL_EXSTYLE) & WS_EX_TOPMOST);
    if (topmost)
        SetWindowPos(parentWindow, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Only a main thread that this call resumed is suspended again afterwards.
    const bool resumed = ResumeMainThread();
    const ULONG result = sendMail(0, reinterpret_cast<ULONG_PTR>(parentWindow), &message, flags, 0);
    if (resumed)
        SuspendMainThread();
    if (topmost)
        SetWindowPos(parentWindow, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // MAPI_USER_ABORT is kept apart from other errors, so the caller can tell a cancel from a
    // failure.
    return result == SUCCESS_SUCCESS ? CMapiSent : result == MAPI_USER_ABORT ? CMapiCancelled : CMapiFailed;
}

bool SendShellMail(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body) {
    const std::wstring registered = RegReadStr(HKEY_CLASSES_ROOT, L"mailto\\shell\\open\\command", L"");
    if (registered.empty())
        return false;
    const std::wstring command = ExpandedCommand(registered);
    if (command.empty())
        return false;
    const bool win9x = IsWin9x();
    // Win9x gets no length limit; other systems are limited to CMaxCommandLine.
    std::wstring line = MailtoCommandLine(command, rcptTo, subject, body, win9x ? 0 : CMaxCommandLine);
    PROCESS_INFORMATION pi{};
    BOOL started;
    if (win9x) {
        NoteAnsiPath(apSendMailto);
        std::string ansi = WideToAnsi(line);
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        started = ::CreateProcessA(nullptr, ansi.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    } else {
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        // CreateProcessW may write into its command-line buffer, which is why the mutable
        // line.data() is passed.
        started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    }
    if (!started)
        return false;
    // The handler runs on its own: both handles are closed at once and its outcome is not awaited.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}
