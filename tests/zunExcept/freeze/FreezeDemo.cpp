// A program on our layer and the crash-report library with the freeze watcher and pausing on: its main thread
// blocks or raises when the driver asks, and it counts the rounds of its main thread (a 10 ms timer), of a worker
// in a PeekMessage loop and of a worker that never retrieves messages, in a mapping the driver reads.
#include <windows.h>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "zunExcept/core/zunExceptThreadNames.h"

#include "FreezeDemoShared.h"

namespace {

TFreezeDemoCounters* Counters = nullptr;

__attribute__((noinline)) void PeekOnce() {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
}

DWORD WINAPI PeekingWorker(void*) {
    for (;;) {
        PeekOnce();
        InterlockedIncrement(&Counters->workerRounds);
        Sleep(1);
    }
}

DWORD WINAPI BusyWorker(void*) {
    for (;;) {
        InterlockedIncrement(&Counters->busyRounds);
        Sleep(1);
    }
}

// Until the thread-creation hooks enter the program's threads in the thread list, the demo enters its own,
// with itself as creator: a module carrying the library's symbol resource.
DWORD StartWorker(LPTHREAD_START_ROUTINE routine) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, &id);
    if (!thread)
        return 0;
    SetThreadInfo(id, thread, L"demo worker", L"", reinterpret_cast<void*>(routine), GetCurrentThreadId());
    CloseHandle(thread);
    return id;
}

class TFreezeDemoForm : public TForm {
  public:
    TFreezeDemoForm() { Create({"TFreezeDemoForm", "Freeze demo", 300, 120}); }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_DEMO_BLOCK: {
                // Frozen until the driver sets the release event, or wParam ms.
                HANDLE release =
                    CreateEventW(nullptr, FALSE, FALSE, FreezeDemoReleaseName(GetCurrentProcessId()).c_str());
                WaitForSingleObject(release, static_cast<DWORD>(wParam));
                CloseHandle(release);
                return 0;
            }
            case WM_DEMO_START:
                Counters->workerTid = StartWorker(&PeekingWorker);
                Counters->busyTid = StartWorker(&BusyWorker);
                SetTimer(Handle(), 1, 10, nullptr);
                return 0;
            case WM_TIMER:
                InterlockedIncrement(&Counters->mainRounds);
                return 0;
            case WM_DEMO_RAISE:
                throw ERangeError("Range check error with the threads paused");
            case WM_DEMO_PING:
                return CDemoPingAnswer;
            default:
                break;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TFreezeDemoCounters),
                                    FreezeDemoMappingName(GetCurrentProcessId()).c_str());
    Counters = map ? static_cast<TFreezeDemoCounters*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (!Counters)
        return 2;
    Application().Initialize();
    Application().Title = "Freeze demo";
    Application().CreateForm<TFreezeDemoForm>();
    Application().Run();
    return 0;
}
