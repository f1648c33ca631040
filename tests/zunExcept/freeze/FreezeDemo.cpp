// A program on our layer and the crash-report library with the freeze watcher and pausing on: its main thread
// blocks or raises when the driver asks, and it counts the rounds of its main thread (a 10 ms timer), of a worker
// in a PeekMessage loop, of a worker that never retrieves messages and of a worker that a DLL without the library
// created, in a mapping the driver reads. Its workers are plain CreateThread threads: the library's thread-creation
// hooks enter them in the thread list.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptPause.h"

#include "FreezeDemoShared.h"

namespace {

TFreezeDemoCounters* Counters = nullptr;
DWORD BlockExitMs = 0;
DWORD BlockInExitMs = 0;

// Frozen until the driver sets the release event, or `ms`.
void Block(DWORD ms) {
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, FreezeDemoReleaseName(GetCurrentProcessId()).c_str());
    WaitForSingleObject(release, ms);
    CloseHandle(release);
}

void BlockInExit() {
    Block(BlockInExitMs);
}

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

// Raises at once; the hooks' frame hands the exception to the library.
DWORD WINAPI RaisingWorker(void*) {
    throw ERangeError("Range check error in a worker while a DLL loads");
}

DWORD StartWorker(LPTHREAD_START_ROUTINE routine) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, &id);
    if (!thread)
        return 0;
    CloseHandle(thread);
    return id;
}

std::wstring BesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return name;
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

// FreezeDemoWorker.dll starts its worker; its creator lies in that DLL.
DWORD StartDllWorker() {
    HMODULE dll = LoadLibraryW(BesideThisProgram(L"FreezeDemoWorker.dll").c_str());
    using TStart = DWORD (*)(volatile LONG*);
    auto start = dll ? reinterpret_cast<TStart>(GetProcAddress(dll, "StartDllWorker")) : nullptr;
    return start ? start(&Counters->dllWorkerRounds) : 0;
}

class TFreezeDemoForm : public TForm {
  public:
    TFreezeDemoForm() { Create({"TFreezeDemoForm", "Freeze demo", 300, 120}); }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_DEMO_BLOCK:
                Block(static_cast<DWORD>(wParam));
                return 0;
            case WM_DEMO_BLOCK_EXIT:
                BlockExitMs = static_cast<DWORD>(wParam);
                Counters->handlerTid = HandleExceptionTid;
                return 0;
            case WM_DEMO_BLOCK_IN_EXIT:
                Counters->handlerTid = HandleExceptionTid;
                BlockInExitMs = static_cast<DWORD>(wParam);
                std::atexit(&BlockInExit);
                return 0;
            case WM_DEMO_START:
                Counters->workerTid = StartWorker(&PeekingWorker);
                Counters->busyTid = StartWorker(&BusyWorker);
                Counters->dllWorkerTid = StartDllWorker();
                SetTimer(Handle(), 1, 10, nullptr);
                return 0;
            case WM_TIMER:
                InterlockedIncrement(&Counters->mainRounds);
                return 0;
            case WM_DEMO_RAISE:
                throw ERangeError("Range check error with the threads paused");
            case WM_DEMO_COPY_RAISE: {
                HWND edit = CreateWindowExW(0, L"EDIT", L"copied by the demo", WS_CHILD | WS_VISIBLE, 0, 0, 200, 20,
                                            Handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
                SendMessageW(edit, EM_SETSEL, 0, -1);
                SendMessageW(edit, WM_COPY, 0, 0);
                throw ERangeError("Range check error with the clipboard owned here");
            }
            case WM_DEMO_LOAD_PUMPING: {
                // The worker runs before the loader lock is taken (its start needs it) and raises at once; the DLL
                // loads once the exception's handling holds the threads, so the poke comes inside its DllMain.
                if (!StartWorker(&RaisingWorker))
                    return 0;
                for (int i = 0; i < 5000 && !IsThreadHeld(Counters->workerTid); ++i)
                    Sleep(1);
                LoadLibraryW(BesideThisProgram(L"FreezeDemoLoader.dll").c_str());
                return 0;
            }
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
    if (BlockExitMs)
        Block(BlockExitMs);
    return 0;
}
