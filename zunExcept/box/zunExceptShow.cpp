#include "zunExcept/box/zunExceptShow.h"

#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/box/zunExceptPrint.h"
#include "zunExcept/box/zunExceptRestart.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// The record seen by the exception box: texts, settings and the actions of its buttons. Actions whose
// stage is not built answer "not available yet" instead of closing the box.
class TRecordBoxSubject : public IExceptBoxSubject {
  public:
    explicit TRecordBoxSubject(IZEException* exc) : exc_(exc) {}
    IZESettings* Settings() override { return exc_; }
    HMODULE Module() override { return exc_->Module(); }
    std::wstring ExceptMessage() override { return exc_->GetExceptMessage(); }
    std::wstring ExceptClass() override { return exc_->GetExceptClass(); }
    bool CanContinue() override { return exc_->GetCanContinue(); }
    TExceptType ExceptType() override { return exc_->GetExceptType(); }
    std::wstring BugReport() override { return exc_->GetBugReport(false); }
    void Press(TZEButton button, HWND box) override {
        switch (button) {
            case bSendBugReport:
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
                if (!exc_->CloseApplication(box))
                    CloseApplication();
                return;
            case bContinueApplication:
                if (!exc_->ContinueApplication(box))
                    ::SendMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
                return;
            default:
                return;
        }
    }
    bool Details(HWND box) override {
        bool handled = false;
        DoFireHandlers(box, heAction, eaShowBugReport, handled, exc_);
        ReportNotAvailable(box, exc_->GetShowBtnCaption());  // the details tabs are not built yet
        return false;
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
        if (stage)
            (exc_->*action)(box);
        else
            ReportNotAvailable(box, (exc_->*caption)());
    }

    IZEException* exc_;
};

void WriteConsoleText(const std::wstring& text) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    const std::wstring line = text + L"\r\n";
    if (!::WriteConsoleW(out, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        const std::string utf8 = EncodeUtf8(line);
        ::WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

// The record's own assistant instead of the box, without owner; false when it has none.
bool ShowOwnAssistant(IZEException* exc) {
    TIntfPtr<INVAssistant> assistant = exc->GetAssistant(exc->GetShowAssistant());
    if (!assistant)
        return false;
    if (assistant->ShowModal(nullptr) == nvmOk)
        PutAssisIntoBugReport(assistant.Get(), exc);
    if (TIntfPtr<IZESettingsEx> ex = QueryIntf<IZESettingsEx>(exc, IID_IZESettingsEx))
        ex->FillFormCache(assistant.Get());
    return true;
}

}  // namespace

bool ShowException(IZEException* exc) {
    if (!exc)
        return false;
    try {
        if (ConsoleMode()) {
            std::wstring text = exc->GetExceptType() == etFrozen ? exc->GetFrozenMsg() : exc->GetExceptMsg();
            ExpandVars(exc->Module(), text, exc->GetExceptClass(), L"", L"", exc->GetExceptMessage());
            WriteConsoleText(text);
            if (exc->GetAutoShowBugReport() || exc->GetShowBtnVisible()) {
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
            default:
                return true;
        }
    } catch (...) {
        return false;
    }
}

void ZunExceptBoxInit() {
    ZEExceptStages.showException = &ShowException;
    ZEExceptStages.exceptBoxHandle = &GetExceptBoxHandle;
    ZEExceptStages.saveBugReportEx = &SaveBugReportEx;
    ZEExceptStages.printBugReport = &PrintBugReport;
    ZEExceptStages.restartApplication = &RestartApplication;
    ExceptBoxHandleException = &HandleExceptionHelper;
}

void ZunExceptBoxDone() {
    ZEExceptStages.showException = nullptr;
    ZEExceptStages.exceptBoxHandle = nullptr;
    ZEExceptStages.saveBugReportEx = nullptr;
    ZEExceptStages.printBugReport = nullptr;
    ZEExceptStages.restartApplication = nullptr;
    ExceptBoxHandleException = nullptr;
}
