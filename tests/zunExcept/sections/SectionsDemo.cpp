// A program on our layer and the crash-report library with named, suspended and priority-set workers. It writes
// its process id to "<out>.pid" (a worker waits in the DLL given as the second argument),, waits up to 20 s for a
// debugger, then faults in a timer handler; its exception handler writes the complete bug report to <out> (UTF-8) and
// continues. It ends once "<out>.done" exists.
#include <windows.h>

#include <cstdio>
#include <string>

#include "Runtime/Application.h"
#include "Runtime/Forms.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/support/zunStrings.h"

namespace {

constexpr UINT_PTR FaultTimerId = 7, DoneTimerId = 8;
std::string Out;
DWORD Started = 0;
HANDLE Stop = nullptr;

DWORD WINAPI Worker(void*) {
    ::WaitForSingleObject(Stop, INFINITE);
    return 0;
}

void WriteReport(IZEException* exc, bool& handled) {
    const std::string text = EncodeUtf8(exc->GetBugReport(true));
    if (FILE* f = std::fopen((Out + ".tmp").c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        ::MoveFileA((Out + ".tmp").c_str(), Out.c_str());
    }
    handled = true;
}

__attribute__((noinline)) void Fault(volatile int* p) {
    *p = 0x12AB;
}

class TDemoForm : public TForm {
  public:
    TDemoForm() {
        Create({"TSectionsDemoForm", "Sections demo", 200, 100});
        SetTimer(Handle(), FaultTimerId, 100, nullptr);
    }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_TIMER && wParam == FaultTimerId) {
            if (!::IsDebuggerPresent() && ::GetTickCount() - Started < 20000)
                return 0;
            KillTimer(Handle(), FaultTimerId);
            SetTimer(Handle(), DoneTimerId, 100, nullptr);
            Fault(nullptr);
            return 0;
        }
        if (msg == WM_TIMER && wParam == DoneTimerId) {
            if (::GetFileAttributesA((Out + ".done").c_str()) != INVALID_FILE_ATTRIBUTES ||
                ::GetTickCount() - Started > 90000)
                ::PostQuitMessage(0);
            return 0;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 2)
        return 2;
    Out = __argv[1];
    Started = ::GetTickCount();
    Stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD named = 0, suspended = 0, busy = 0;
    HANDLE h1 = ::CreateThread(nullptr, 0, &Worker, nullptr, 0, &named);
    HANDLE h2 = ::CreateThread(nullptr, 0, &Worker, nullptr, CREATE_SUSPENDED, &suspended);
    HANDLE h3 = ::CreateThread(nullptr, 0, &Worker, nullptr, 0, &busy);
    ::SetThreadPriority(h3, THREAD_PRIORITY_HIGHEST);
    // A worker waiting inside a DLL with minimal symbol data.
    HMODULE dll = ::LoadLibraryA(__argc > 2 ? __argv[2] : "SectionsMinDll.dll");
    auto inDll =
        dll ? reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(::GetProcAddress(dll, "WaitInDll@4")))
            : nullptr;
    if (dll && !inDll)
        inDll = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(::GetProcAddress(dll, "WaitInDll")));
    HANDLE h4 = inDll ? ::CreateThread(nullptr, 0, inDll, Stop, 0, nullptr) : nullptr;
    SetThreadInfo(named, h1, L"named worker", L"", reinterpret_cast<void*>(&WinMain), ::GetCurrentThreadId());
    // Where the suspended worker stands: it never ran, so this holds until the report.
    CONTEXT suspendedAt{};
    suspendedAt.ContextFlags = CONTEXT_CONTROL;
    if (!::GetThreadContext(h2, &suspendedAt))
        suspendedAt.Eip = 0;
    if (FILE* f = std::fopen((Out + ".pid").c_str(), "w")) {
        std::fprintf(f, "%lu %lu %lu %lu %lu %lu\n", ::GetCurrentProcessId(), ::GetCurrentThreadId(), named, suspended,
                     busy, suspendedAt.Eip);
        std::fclose(f);
    }
    AddExceptHandler(&WriteReport, stDontSync, epMainPhase);
    Application().Initialize();
    Application().CreateForm<TDemoForm>();
    Application().Run();
    ::SetEvent(Stop);
    ::ResumeThread(h2);
    if (h4)
        ::WaitForSingleObject(h4, 5000);
    return 0;
}
