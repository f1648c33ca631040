// The program an outside tool asks for a whole-process report (TraceTests.exe): the library armed, it signals
// "<prefix>-ready" and waits for "<prefix>-next" (at most a minute) before it ends.
// Sixteen more threads wait on "next" too, so that the report is longer than a page.
// Command line: TraceDemo.exe <event prefix>
#include <windows.h>
// needs windows.h first
#include <shellapi.h>

#include <string>

#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/box/zunExceptUnits.h"

namespace {

std::wstring Argument(int index) {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::wstring value = args && index < count ? args[index] : L"";
    ::LocalFree(args);
    return value;
}

struct TTraceStartup {
    TUnitTable units;
    TTraceStartup() {
        units.AddZunExcept();
        units.Add({"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads});
        units.Start();
    }
    ~TTraceStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TTraceStartup g_startup;

DWORD WINAPI Parked(void* next) {
    ::WaitForSingleObject(next, 60000);
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::wstring prefix = Argument(1);
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (prefix + L"-ready").c_str());
    HANDLE next = ::OpenEventW(SYNCHRONIZE, FALSE, (prefix + L"-next").c_str());
    if (!ready || !next)
        return 2;
    HANDLE threads[16];
    for (HANDLE& t : threads)
        t = ::CreateThread(nullptr, 0, &Parked, next, 0, nullptr);
    ::SetEvent(ready);
    ::WaitForSingleObject(next, 60000);
    for (HANDLE t : threads) {
        ::WaitForSingleObject(t, 60000);
        ::CloseHandle(t);
    }
    ::CloseHandle(ready);
    ::CloseHandle(next);
    return 0;
}
