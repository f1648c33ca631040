// A program on our layer and the crash-report library whose exception box shows the report at once, with two
// named workers beside the main thread and two report plug-ins of its own: "held section" (in mode "hold" it waits
// for the driver's event "zunTabsDemoRelease" before answering) and "plain notes" (one line, no columns). It raises
// in a timer handler of the main thread. Modes (first argument): "report" writes the complete report to the second
// argument (UTF-8) before the box shows; "hold" holds the completion; "leak" puts "allocation number" first in the
// header. The process id goes to <second argument>.pid.
#include <windows.h>

#include <cstdio>
#include <string>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "tests/zunExcept/box/TabsDemoDeep.h"
#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/support/zunStrings.h"

namespace {

constexpr UINT_PTR RaiseTimerId = 7;
std::string Mode, Out;
HANDLE Stop = nullptr;

DWORD WINAPI Worker(void*) {
    ::WaitForSingleObject(Stop, INFINITE);
    return 0;
}

std::wstring HeldSection() {
    if (Mode == "hold") {
        HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, L"zunTabsDemoRelease");
        ::WaitForSingleObject(release, 60000);
        ::CloseHandle(release);
    }
    return L"alpha = 1\r\nbeta  = 22\r\ngamma = 333";
}

std::wstring PlainNotes() {
    return L"Nothing here lines up in columns & so it stays text.";
}

void BeforeShow(IZEException* exc, bool& handled) {
    handled = false;
    if (Mode == "report") {
        const std::string text = EncodeUtf8(exc->GetBugReport(true));
        if (FILE* f = std::fopen(Out.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    } else if (Mode == "leak") {
        if (TIntfPtr<IZEFields> header = exc->GetBugReportHeader())
            header->Insert(0, L"allocation number", L"7");
    }
}

volatile int DeepSteps = 0;

__attribute__((noinline)) void RaiseRangeError(int depth) {
    if (depth > 0)
        return RaiseRangeError(depth - 1);
    DeepStep(DeepSteps);
    throw ERangeError("Range check error in the tabs demo");
}

class TDemoForm : public TForm {
  public:
    TDemoForm() {
        Create({"TTabsDemoForm", "Tabs demo", 200, 100});
        SetTimer(Handle(), RaiseTimerId, 100, nullptr);
    }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_TIMER && wParam == RaiseTimerId) {
            KillTimer(Handle(), RaiseTimerId);
            RaiseRangeError(2);
            return 0;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 3)
        return 2;
    Mode = __argv[1];
    Out = __argv[2];
    if (FILE* f = std::fopen((Out + ".pid").c_str(), "w")) {
        std::fprintf(f, "%lu\n", ::GetCurrentProcessId());
        std::fclose(f);
    }
    Stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const wchar_t* const names[] = {L"tabs worker one", L"tabs worker two"};
    for (const wchar_t* name : names) {
        DWORD id = 0;
        HANDLE h = ::CreateThread(nullptr, 0, &Worker, nullptr, 0, &id);
        SetThreadInfo(id, h, name, L"", reinterpret_cast<void*>(&WinMain), ::GetCurrentThreadId());
    }
    RegisterBugReportPlugin(L"held section", L"a section the driver can hold back", &HeldSection, true);
    RegisterBugReportPlugin(L"plain notes", L"a section without columns", &PlainNotes, true);
    AddExceptHandler(&BeforeShow, stDontSync, epMainPhase);
    Application().Initialize();
    Application().CreateForm<TDemoForm>();
    Application().Run();
    ::SetEvent(Stop);
    return 0;
}
