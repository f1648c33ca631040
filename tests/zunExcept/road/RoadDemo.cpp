// A small program on our layer and the crash-report library that raises where the driver asks: in a
// window event handler, in a timer handler, on a worker thread and in a child window's WM_DESTROY on the way out. The start-up object has armed the
// library, so each exception reaches the exception box. With an argument, every action fired (the box's buttons
// and their later stages) is appended to the file it names, one number a line.
#include <windows.h>

#include <memory>
#include <vector>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/ExtCtrls.h"
#include "Runtime/Forms.h"
#include "Runtime/Threads.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"

namespace {

constexpr UINT WM_RAISE_HANDLER = WM_APP + 1;
constexpr UINT WM_RAISE_TIMER = WM_APP + 2;
constexpr UINT WM_RAISE_THREAD = WM_APP + 3;
constexpr UINT WM_PING = WM_APP + 4;
constexpr UINT WM_RAISE_NOEXCEPT = WM_APP + 5;
constexpr UINT WM_RAISE_VECTOR_AT = WM_APP + 6;
constexpr UINT WM_FAULT_PLAIN_THREAD = WM_APP + 7;
constexpr UINT WM_PLAIN_THREAD_ENDED = WM_APP + 8;
constexpr UINT WM_RAISE_BLOCKED = WM_APP + 9;
constexpr UINT WM_SYNC_DONE = WM_APP + 10;
constexpr UINT WM_RAISE_IN_DESTROY = WM_APP + 11;
HANDLE PlainThread = nullptr;
constexpr UINT_PTR RaiseTimerId = 5;

class TRaisingThread : public TThread {
  protected:
    void Execute() override { throw ERangeError("Range check error on a worker thread"); }
};

// With the process taken as blocked, the exception is handled on the raising (main) thread; this worker's
// Synchronize must still complete while the box is up. SyncRanOn: the thread that ran the synchronised call.
volatile DWORD SyncRanOn = 0;
class TSyncThread : public TThread {
  protected:
    void Execute() override {
        Sleep(500);
        Synchronize([] { SyncRanOn = GetCurrentThreadId(); });
    }
};
bool AlwaysBlocked(DWORD) {
    return true;
}

// Nothing catches what leaves a noexcept function: std::terminate.
__attribute__((noinline)) void RaiseConvertError() {
    throw EConvertError("Convert error out of a noexcept function");
}

__attribute__((noinline)) void RaiseOutOfNoexcept() noexcept {
    RaiseConvertError();
}

__attribute__((noinline)) int OutOfRange() {
    static volatile size_t index = 5;
    std::vector<int> empty;
    return empty.at(index);
}

// A thread routine that faults: in a thread created through CreateThread the library's frame reports it, in an
// unhooked thread only the process's unhandled-exception filter sees it.
DWORD WINAPI FaultingPlainThread(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

// A thread the library's creation hooks do not see: started by the system's native routine, it runs without any
// frame of ours.
HANDLE CreateUnhookedThread(LPTHREAD_START_ROUTINE routine) {
    using TRtlCreateUserThread =
        LONG(WINAPI*)(HANDLE, void*, BOOLEAN, ULONG, SIZE_T, SIZE_T, void*, void*, HANDLE*, void*);
    auto create = reinterpret_cast<TRtlCreateUserThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlCreateUserThread")));
    HANDLE thread = nullptr;
    DWORD clientId[2] = {};
    if (!create || create(GetCurrentProcess(), nullptr, FALSE, 0, 0, 0, reinterpret_cast<void*>(routine), nullptr,
                          &thread, clientId) < 0)
        return nullptr;
    return thread;
}

// A child that raises when it is destroyed: closing the main window posts the quit first (its WM_DESTROY ends the
// message loop), then destroys its children.
class TRaisingPanel : public TPanel {
  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_DESTROY)
            throw ERangeError("Range check error in a child's WM_DESTROY after the quit");
        return TPanel::OnMessage(msg, wParam, lParam);
    }
};

class TRoadDemoForm : public TForm {
  public:
    TRoadDemoForm() { Create({"TRoadDemoForm", "Road demo", 300, 120}); }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_RAISE_HANDLER:
                throw ERangeError("Range check error in a window handler");
            case WM_RAISE_TIMER:
                SetTimer(Handle(), RaiseTimerId, 10, nullptr);
                return 0;
            case WM_TIMER:
                if (wParam == RaiseTimerId) {
                    KillTimer(Handle(), RaiseTimerId);
                    throw EIntOverflow("Integer overflow in a timer handler");
                }
                break;
            case WM_RAISE_THREAD:
                thread_ = std::make_unique<TRaisingThread>();
                thread_->Start();
                return 0;
            case WM_PING:
                return 4242;
            case WM_RAISE_BLOCKED:
                IsProcessBlockedProc = &AlwaysBlocked;
                syncThread_ = std::make_unique<TSyncThread>();
                syncThread_->Start();
                throw ERangeError("Range check error while blocked");
            case WM_SYNC_DONE:
                return static_cast<LRESULT>(SyncRanOn);
            case WM_RAISE_IN_DESTROY:
                raisingPanel_ = std::make_unique<TRaisingPanel>();
                raisingPanel_->Create(this, {.Left = 10, .Top = 10, .Width = 50, .Height = 20});
                PostMessageA(Handle(), WM_CLOSE, 0, 0);
                return 0;
            case WM_RAISE_NOEXCEPT:
                RaiseOutOfNoexcept();
                return 0;
            case WM_RAISE_VECTOR_AT:
                return OutOfRange();
            case WM_FAULT_PLAIN_THREAD:
                if (PlainThread)
                    CloseHandle(PlainThread);
                PlainThread = wParam ? CreateUnhookedThread(&FaultingPlainThread)
                                     : CreateThread(nullptr, 0, &FaultingPlainThread, nullptr, 0, nullptr);
                return 0;
            case WM_PLAIN_THREAD_ENDED: {
                DWORD code = STILL_ACTIVE;
                if (!PlainThread || WaitForSingleObject(PlainThread, 0) != WAIT_OBJECT_0)
                    return -1;
                GetExitCodeThread(PlainThread, &code);
                return static_cast<LRESULT>(code);
            }
            default:
                break;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }

  private:
    std::unique_ptr<TRaisingThread> thread_;
    std::unique_ptr<TSyncThread> syncThread_;
    std::unique_ptr<TRaisingPanel> raisingPanel_;
};

const char* ActionLog = nullptr;

void LogAction(TExceptAction action, IZEException*, bool&) {
    HANDLE log = CreateFileA(ActionLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    char line[16];
    const int n = wsprintfA(line, "%d\r\n", static_cast<int>(action));
    DWORD written = 0;
    WriteFile(log, line, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(log);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc > 1) {
        ActionLog = __argv[1];
        AddActionHandler(&LogAction, stDontSync);
    }
    Application().Initialize();
    Application().Title = "Road demo";
    Application().CreateForm<TRoadDemoForm>();
    Application().Run();
    return 0;
}
