/*
 * Shows an exception record in one of three ways: as an HTML page in a console CGI program, as
 * plain text on standard output in any other console program, or otherwise as a modal exception
 * box or the record's own assistant. TRecordBoxSubject wraps the record for the box. It passes
 * texts and settings through to the record and sends button presses through the stage table, so an
 * action whose stage is not bound answers "not available yet". ShowExceptBox runs the box's
 * message loop and may run itself again as a full box with the report shown. ZunExceptBoxInit and
 * ZunExceptBoxDone set and clear the same stage pointers.
 */
#include "zunExcept/box/zunExceptShow.h"

#include <algorithm>

#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/box/zunExceptPrint.h"
#include "zunExcept/box/zunExceptReportText.h"
#include "zunExcept/box/zunExceptRestart.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// The record seen by the exception box: texts, settings and the actions of its buttons. Actions whose
// stage is not built answer "not available yet" instead of closing the box.
class TRecordBoxSubject : public IExceptBoxSubject {
  public:
    // The record is held by a raw pointer and must outlive the subject; ShowException keeps the
    // subject on its own stack while the box runs.
    explicit TRecordBoxSubject(IZEException* exc) : exc_(exc) {}
    // The record serves as its own settings object, so changes the box makes, such as on reshow,
    // land in the record.
    IZESettings* Settings() override { return exc_; }
    HMODULE Module() override { return exc_->Module(); }
    std::wstring ExceptMessage() override { return exc_->GetExceptMessage(); }
    std::wstring ExceptClass() override { return exc_->GetExceptClass(); }
    bool CanContinue() override { return exc_->GetCanContinue(); }
    TExceptType ExceptType() override { return exc_->GetExceptType(); }
    std::wstring BugReport() override { return exc_->GetBugReport(false); }
    // Send, save, print and restart are checked against their stages first. Close and continue go
    // to the record, and fall back when the record's call returns false.
    void Press(TZEButton button, HWND box) override {
        switch (button) {
            case bSendBugReport:
                // The send stage is not bound by ZunExceptBoxInit; the send path's own unit binds
                // it, so this button can report "not available yet" even while the box is up.
                return Staged(ZEExceptStages.sendBugReportEx, &IZEException::GetSendBtnCaption,
                              &IZEException::SendBugReport, box);
            case bSaveBugReport:
                return Staged(ZEExceptStages.saveBugReportEx, &IZEException::GetSaveBtnCaption,
                              &IZEException::SaveBugReport, box);
            case bPrintBugReport:
                return Staged(ZEExceptStages.printBugReport, &IZEException::GetPrintBtnCaption,
                              &IZEException::PrintBugReport, box);
            case bRestartApplication:
                return Staged(ZEExceptStages.restartApplication, &IZEException::GetRestartBtnCaption,
                              &IZEException::RestartApplication, box);
            case bCloseApplication:
                // When the record does not take over the close, the module's own CloseApplication
                // runs.
                if (!exc_->CloseApplication(box))
                    CloseApplication();
                return;
            case bContinueApplication:
                // When the record does not handle continue, the box is told to close itself, which
                // ends the modal loop in ShowExceptBox.
                if (!exc_->ContinueApplication(box))
                    ::SendMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
                return;
            default:
                return;
        }
    }
    bool Details(HWND box) override {
        bool handled = false;
        // The handlers' answer in `handled` is never read here.
        DoFireHandlers(box, heAction, eaShowBugReport, handled, exc_);
        return true;  // shown again with the report, whatever the handlers answered
    }
    void Help(HWND box) override {
        bool handled = false;
        DoFireHandlers(box, heAction, eaHelp, handled, exc_);
    }
    TIntfPtr<IZEFields> BugReportHeader() override { return exc_->GetBugReportHeader(); }
    TIntfPtr<IZEFields> BugReportSections() override { return exc_->GetBugReportSections(); }
    void RegisterBugReportCallback(TBugReportCallbackOO callback) override {
        exc_->RegisterBugReportCallback(callback, false);
    }
    void UnregisterBugReportCallback(TBugReportCallbackOO callback) override {
        exc_->UnregisterBugReportCallback(callback);
    }

  private:
    // The record's action when its stage is bound, else "not available yet" under the button's caption.
    template <typename Stage>
    void Staged(Stage stage, std::wstring (IZEException::*caption)(), bool (IZEException::*action)(HWND), HWND box) {
        // The stage is a pointer into ZEExceptStages, tested for null; only its presence matters,
        // and the record's own method does the work.
        if (stage)
            (exc_->*action)(box);
        else
            ReportNotAvailable(box, (exc_->*caption)());
    }

    IZEException* exc_;
};

// One line on standard output: wide to a console, UTF-8 when redirected; in the ANSI code page on the 9x line.
void WriteConsoleText(const std::wstring& text) {
    // A process without standard output, such as a GUI program, gets a null or invalid handle, and
    // the text is dropped silently.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    const std::wstring line = text + L"\r\n";
    if (IsWin9x()) {
        NoteAnsiPath(apConsole);
        const std::string ansi = WideToAnsi(line);
        // WriteConsole fails when output is redirected to a file or pipe, so the same bytes go out
        // through WriteFile instead.
        if (!::WriteConsoleA(out, ansi.data(), static_cast<DWORD>(ansi.size()), &written, nullptr))
            ::WriteFile(out, ansi.data(), static_cast<DWORD>(ansi.size()), &written, nullptr);
        return;
    }
    // On a redirected handle the wide write fails, and the text is re-encoded as UTF-8 for
    // WriteFile, so files get bytes rather than UTF-16.
    if (!::WriteConsoleW(out, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        const std::string utf8 = EncodeUtf8(line);
        ::WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

// The record's message for the page: split at its line breaks ("%LF%", which the settings already give as
// CR LF), each piece expanded and escaped, the pieces joined by "<br>" and CR LF.
std::wstring HtmlMessage(IZEException* exc, const std::wstring& bugReport) {
    // These three report fields feed ExpandVars, so variables in the message template take the
    // report's own values.
    const std::wstring exceptClass = ExtractBugReportHeaderField(bugReport, L"exception class");
    const std::wstring details = ExtractBugReportSection(bugReport, L"error details");
    const std::wstring message = ExtractBugReportHeaderField(bugReport, L"exception message");
    std::wstring text = exc->GetExceptMsg();
    ReplaceText(text, L"%LF%", L"\r\n");
    const std::wstring lf = L"\r\n";
    std::wstring out;
    for (size_t start = 0;;) {
        const size_t at = text.find(lf, start);
        // Each piece is expanded before it is escaped, so text substituted from the report is
        // escaped as well. For example "A\r\nB" becomes "A<br>\r\nB".
        std::wstring piece = text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start);
        ExpandVars(exc->Module(), piece, exceptClass, details, L"", message);
        out += HtmlEscape(piece);
        if (at == std::wstring::npos)
            return out;
        out += L"<br>\r\n";
        start = at + lf.size();
    }
}

// Counts a box or assistant on screen for its life: a raising thread then waits for the user, however long.
class TBoxUp {
  public:
    // ExceptBoxesUp is incremented in the constructor and decremented in the destructor, so an
    // early return or exception still restores it.
    TBoxUp() { ++ExceptBoxesUp; }
    ~TBoxUp() { --ExceptBoxesUp; }
    TBoxUp(const TBoxUp&) = delete;
    TBoxUp& operator=(const TBoxUp&) = delete;
};

// The record's own assistant instead of the box, without owner; false when it has none.
bool ShowOwnAssistant(IZEException* exc) {
    TIntfPtr<INVAssistant> assistant = exc->GetAssistant(exc->GetShowAssistant());
    if (!assistant)
        return false;
    const TBoxUp up;
    // The assistant's entries go into the report only when the user confirms with OK, but the form
    // cache below is filled either way.
    if (assistant->ShowModal(nullptr) == nvmOk)
        PutAssisIntoBugReport(assistant.Get(), exc);
    // The form cache is filled only for records that also implement IZESettingsEx.
    if (TIntfPtr<IZESettingsEx> ex = QueryIntf<IZESettingsEx>(exc, IID_IZESettingsEx))
        ex->FillFormCache(assistant.Get());
    return true;
}

}  // namespace

bool CgiProgram = false;
// A program may replace this hook; ShowException checks it for null and then writes an empty page
// after the Content-Type header.
std::wstring (*BugReportHtml)(const std::wstring& bugReport, IZEException* exc) = &DefaultBugReportHtml;

std::wstring HtmlEscape(const std::wstring& text) {
    static const struct {
        wchar_t c;
        const wchar_t* reference;
    } references[] = {{L'&', L"&amp;"}, {L'<', L"&lt;"}, {L'>', L"&gt;"}, {L'"', L"&quot;"}, {L'\'', L"&#39;"}};
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // Each character is looked up in the five-entry table. For example "a<b" becomes "a&lt;b",
        // and every other character is copied unchanged.
        const auto* r = std::find_if(std::begin(references), std::end(references), [c](auto& x) { return x.c == c; });
        if (r != std::end(references))
            out += r->reference;
        else
            out += c;
    }
    return out;
}

std::wstring DefaultBugReportHtml(const std::wstring& bugReport, IZEException* exc) {
    const std::wstring crlf = L"\r\n";
    const bool autoShow = exc->GetAutoShowBugReport();
    // When the continue button is hidden, the page's back button still gets a fixed caption.
    const std::wstring continueCaption =
        exc->GetContinueBtnVisible() ? exc->GetContinueBtnCaption() : L"continue application";
    // The title bar, captions, message and report all pass through HtmlEscape before insertion;
    // only the fixed markup is written raw.
    std::wstring html = L"<html><head><title>" + HtmlEscape(exc->GetTitleBar()) + L"</title></head><body>" + crlf;
    html += L"<table border=\"0\" width=\"100%\" height=\"100%\">" + crlf;
    html += L"<tr><td colspan=4 style=\"height:2pt;\"></td></tr>" + crlf;
    html += L"<tr><td colspan=4 valign=\"top\">";
    html += L"<p style=\"font-family:Tahoma,'MS Sans Serif';font-size:13pt;margin-left:4px;\">";
    html += HtmlMessage(exc, bugReport);
    html += L"</p></td></tr>" + crlf + L"<tr><td colspan=4 style=\"height:8pt;\"></td></tr>" + crlf;
    html += L"<tr><td><button onClick=\"history.back();\" style=\"height:19.5pt;\">&nbsp;" +
            HtmlEscape(continueCaption) + L"&nbsp;</button></td>" + crlf;
    html += L"<td><p>&nbsp;&nbsp;</p></td>" + crlf + L"<td>";
    // No show button is offered when the report is already visible or the show button is hidden;
    // the cell gets a no-break space to keep the table's layout.
    if (autoShow || !exc->GetShowBtnVisible())
        html += L"&nbsp;";
    else
        html +=
            L"<button onClick=\"document.getElementById('bugReport').style.visibility='visible';"
            L"this.style.visibility='hidden';\" style=\"height:19.5pt;\">&nbsp;" +
            HtmlEscape(exc->GetShowBtnCaption()) + L"&nbsp;</button>";
    html += L"</td>" + crlf + L"<td width=\"100%\"></td></tr>" + crlf +
            L"<tr><td colspan=4 style=\"height:8pt;\"></td></tr>" + crlf + L"<tr><td colspan=4 height=\"100%\">" + crlf;
    html += L"<textarea id=\"bugReport\" readonly cols=\"80\" rows=\"20\" style=\"width:100%;height:100%;";
    // Unless auto-shown, the report's textarea starts hidden, and the show button's script makes
    // it visible and hides the button itself.
    if (!autoShow)
        html += L"visibility:hidden;";
    html += L"\">" + crlf;
    html += HtmlEscape(bugReport) + L"</textarea></td></tr></table></body></html>";
    return html;
}

// ---- the exception box's modal loop ----------------------------------------------------------------

UINT ShowBugReportKey = 0;

namespace {

// The loop's message calls, in the ANSI forms on the 9x line.
struct TMessageCalls {
    // The choice of ANSI or wide calls is made once, when the loop's TMessageCalls is constructed.
    bool ansi = IsWin9x();
    BOOL Get(MSG& msg) const {
        if (ansi)
            NoteAnsiPath(apBoxMessage);
        // GetMessage returns 0 on WM_QUIT and -1 on error; the loop's "> 0" test ends on both.
        return ansi ? GetMessageA(&msg, nullptr, 0, 0) : GetMessageW(&msg, nullptr, 0, 0);
    }
    BOOL IsDialog(HWND wnd, MSG& msg) const { return ansi ? IsDialogMessageA(wnd, &msg) : IsDialogMessageW(wnd, &msg); }
    void Dispatch(const MSG& msg) const { ansi ? DispatchMessageA(&msg) : DispatchMessageW(&msg); }
};

bool KeyDown(int key) {
    // GetKeyState sets the high bit of its SHORT result while the key is down, which makes the
    // value negative.
    return GetKeyState(key) < 0;
}

}  // namespace

// The box lives in an inner block, so it is destroyed and the window gone before any recursive
// reshow.
void ShowExceptBox(IExceptBoxSubject* exc, TZEShowSetting showSetting, bool makeSound) {
    bool reshow = false;
    const TMessageCalls calls;
    {
        TExceptionBox box(exc, showSetting != ssFullBox, showSetting == ssDetailBox, makeSound);
        HWND wnd = box.Window();
        const TBoxUp up;
        // With the report already visible in the full box, the details hotkey has nothing left to
        // open, and Ctrl+C copies the report instead of the message.
        const bool reportShown = showSetting == ssFullBox && exc->Settings()->GetAutoShowBugReport();
        const bool canOpenDetails = (showSetting == ssFullBox || showSetting == ssDetailBox) && !reportShown;
        MSG msg;
        // The loop ends as soon as the box window is destroyed, whichever button or message closed
        // it.
        while (wnd && IsWindow(wnd) && calls.Get(msg) > 0) {
            if (msg.message == WM_KEYDOWN) {
                const bool ctrl = KeyDown(VK_CONTROL);
                // Escape is rewritten into WM_CLOSE addressed to the box itself, whichever control
                // had focus.
                if (msg.wParam == VK_ESCAPE) {
                    msg.hwnd = wnd;
                    msg.message = WM_CLOSE;
                    msg.wParam = 0;
                    msg.lParam = 0;
                } else if (msg.wParam == VK_F1) {
                    // F1 calls the help handlers and then still lets the key go on to normal
                    // processing.
                    exc->Help(wnd);
                } else if (ShowBugReportKey && msg.wParam == ShowBugReportKey && canOpenDetails && ctrl &&
                           KeyDown(VK_SHIFT) && KeyDown(VK_MENU)) {
                    box.DoDetails();
                    continue;
                } else if (msg.wParam == 'C' && ctrl) {
                    // Zeroing the key code keeps the controls from seeing the 'C'. The clipboard
                    // is filled with whatever text is currently shown.
                    msg.wParam = 0;
                    FillClipboardWhenReleased(reportShown ? exc->BugReport() : exc->ExceptMessage());
                }
            }
            // Messages for the report's edit window skip IsDialogMessage, so its keys are
            // translated and dispatched like those of an ordinary window.
            if (msg.hwnd != box.EditWindow() || !msg.hwnd) {
                // A WM_CLOSE for the box is dispatched straight to it without going through
                // IsDialogMessage.
                if (msg.message == WM_CLOSE && msg.hwnd == wnd) {
                    calls.Dispatch(msg);
                    continue;
                }
                if (calls.IsDialog(wnd, msg))
                    continue;
            }
            TranslateMessage(&msg);
            calls.Dispatch(msg);
        }
        // Only full and detail boxes can ask to be shown again.
        reshow = (showSetting == ssFullBox || showSetting == ssDetailBox) && box.Reshow();
    }
    if (reshow) {
        IZESettings* s = exc->Settings();
        // For the reshow, the report is shown and the automatic continue, restart and close are
        // switched off; the second box makes no sound.
        s->SetAutoShowBugReport(true);
        s->SetAutoContinue(false);
        s->SetAutoRestart(0);
        s->SetAutoClose(0);
        ShowExceptBox(exc, ssFullBox, false);
    }
}

// ---- showing a record ------------------------------------------------------------------------------

bool ShowException(IZEException* exc) {
    // A null record shows nothing and reports failure.
    if (!exc)
        return false;
    // Any exception raised while showing is caught and turned into a false result.
    try {
        if (ConsoleMode() && CgiProgram) {
            const std::wstring page = BugReportHtml ? BugReportHtml(exc->GetBugReport(true), exc) : L"";
            // The CGI header is written even when no page was produced.
            WriteConsoleText(L"Content-Type: text/html\r\n\r\n" + page);
            return true;
        }
        if (ConsoleMode()) {
            // A frozen program gets its own message template instead of the exception message.
            std::wstring text = exc->GetExceptType() == etFrozen ? exc->GetFrozenMsg() : exc->GetExceptMsg();
            ExpandVars(exc->Module(), text, exc->GetExceptClass(), L"", L"", exc->GetExceptMessage());
            WriteConsoleText(text);
            // The report is printed whenever it would be shown or could be opened, and the
            // please-wait box is switched off for it.
            if (exc->GetAutoShowBugReport() || exc->GetShowBtnVisible()) {
                exc->SetShowPleaseWaitBox(false);
                WriteConsoleText(L"");
                WriteConsoleText(exc->GetBugReport(true));
            }
            return true;
        }
        TRecordBoxSubject subject(exc);
        switch (exc->GetShowSetting()) {
            case ssAssistant:
                if (ShowOwnAssistant(exc))
                    return true;
                // A record without its own assistant falls back to the full box.
                ShowExceptBox(&subject, ssFullBox, true);  // no such assistant: the full box
                return true;
            case ssFullBox:
                ShowExceptBox(&subject, ssFullBox, true);
                return true;
            case ssDetailBox:
                ShowExceptBox(&subject, ssDetailBox, true);
                return true;
            case ssSimpleBox:
                ShowExceptBox(&subject, ssSimpleBox, true);
                return true;
            // Any other show setting shows nothing but still counts as success.
            default:
                return true;
        }
    } catch (...) {
        return false;
    }
}

void ZunExceptBoxInit() {
    // The send stage is not among the stages bound here.
    ZEExceptStages.showException = &ShowException;
    ZEExceptStages.exceptBoxHandle = &GetExceptBoxHandle;
    ZEExceptStages.saveBugReportEx = &SaveBugReportEx;
    ZEExceptStages.printBugReport = &PrintBugReport;
    ZEExceptStages.restartApplication = &RestartApplication;
    ExceptBoxHandleException = &HandleExceptionHelper;
}

void ZunExceptBoxDone() {
    // The same six pointers bound by ZunExceptBoxInit are cleared, so the road sees these stages
    // as not available after finalization.
    ZEExceptStages.showException = nullptr;
    ZEExceptStages.exceptBoxHandle = nullptr;
    ZEExceptStages.saveBugReportEx = nullptr;
    ZEExceptStages.printBugReport = nullptr;
    ZEExceptStages.restartApplication = nullptr;
    ExceptBoxHandleException = nullptr;
}
