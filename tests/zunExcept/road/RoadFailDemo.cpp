// A program on our layer and the library whose handling cannot go its normal way: a fault while its thread holds
// the process heap's lock, a stage of the pipeline that faults or raises, two terminates at once. Arguments: the
// mode, then the report file, which the automatic save writes. The driver posts the window's messages.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/settings/zunExceptSettings.h"

namespace {

constexpr UINT WM_HEAP_FAULT_MAIN = WM_APP + 1;    // the main thread locks the heap and faults
constexpr UINT WM_HEAP_FAULT_WORKER = WM_APP + 2;  // a worker of the layer does
constexpr UINT WM_RAISE = WM_APP + 3;              // an exception in a window handler (can continue)
constexpr UINT WM_FAULT = WM_APP + 4;              // an access violation in a window handler
constexpr UINT WM_PING = WM_APP + 5;

const char* Mode = "";

bool IsMode(const char* name) {
    return std::strcmp(Mode, name) == 0;
}

int* volatile NullTarget = nullptr;

// Holds the process heap's lock as a thread does whose HeapAlloc faults on a corrupted heap, and faults.
void FaultHoldingTheHeap() {
    HeapLock(GetProcessHeap());
    *NullTarget = 1;
}

DWORD __stdcall HeapFaultWorker(void*) {
    FaultHoldingTheHeap();
    return 0;
}

// Stages of the pipeline replaced by failing ones: the show stage faults; the save stage raises at its first call
// and saves through the library's own stage after that.
bool FaultingShow(IZEException*) {
    *NullTarget = 2;
    return false;
}
decltype(TZEExceptStages::saveBugReportEx) LibrarySave = nullptr;
volatile LONG SaveCalls = 0;
bool SaveRaisingOnce(const std::wstring& file,
                     const std::wstring& report,
                     HWND parent,
                     bool noDialog,
                     IZESettings* settings) {
    if (InterlockedIncrement(&SaveCalls) == 1)
        throw EInOutError("Disk full while saving");
    return LibrarySave(file, report, parent, noDialog, settings);
}

// Nothing catches what leaves a noexcept function: std::terminate.
__attribute__((noinline)) void RaiseConvertError() {
    throw EConvertError("Convert error out of a noexcept function");
}
__attribute__((noinline)) void RaiseOutOfNoexcept() noexcept {
    RaiseConvertError();
}

// Two terminates: the first thread's is handled; the handler lets the second thread terminate while the first's
// handling still runs, and takes its time.
HANDLE SecondGo = nullptr;
DWORD WINAPI FirstTerminate(void*) {
    RaiseOutOfNoexcept();
    return 0;
}
DWORD WINAPI SecondTerminate(void*) {
    WaitForSingleObject(SecondGo, 60000);
    RaiseOutOfNoexcept();
    return 0;
}
void LetTheSecondTerminate(IZEException*, bool&) {
    SetEvent(SecondGo);
    Sleep(2000);
}

class TRoadFailForm : public TForm {
  public:
    TRoadFailForm() { Create({"TRoadFailForm", "Road fail demo", 300, 120}); }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_HEAP_FAULT_MAIN:
                FaultHoldingTheHeap();
                return 0;
            case WM_HEAP_FAULT_WORKER: {
                DWORD id = 0;
                if (HANDLE t = Rt_BeginThread(nullptr, 0, &HeapFaultWorker, nullptr, 0, &id))
                    CloseHandle(t);
                return 0;
            }
            case WM_RAISE:
                throw ERangeError("Range check error in a window handler");
            case WM_FAULT:
                *NullTarget = 3;
                return 0;
            case WM_PING:
                return 4242;
            default:
                break;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 3)
        return 99;
    Mode = __argv[1];
    TIntfPtr<IZEModuleSettings> s = ZESettings(nullptr);
    wchar_t file[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, __argv[2], -1, file, MAX_PATH);
    s->SetBugReportFile(file);
    s->SetAutoSave(true);
    // Only the modes whose user waits show a box.
    if (!IsMode("box") && !IsMode("heap"))
        s->SetGeneralShowSetting(ssNothing);
    // An access violation with the system's fault report asked for cannot continue.
    s->SetWindowsLogo(IsMode("logo-save-raises"));
    if (IsMode("halt-show-faults") || IsMode("window-show-faults"))
        ZEExceptStages.showException = &FaultingShow;
    if (IsMode("logo-save-raises")) {
        LibrarySave = ZEExceptStages.saveBugReportEx;
        ZEExceptStages.saveBugReportEx = &SaveRaisingOnce;
    }
    if (IsMode("halt-show-faults")) {
        Rt_ErrorAddr = reinterpret_cast<void*>(&WinMain);
        Rt_Halt(217);
    }
    if (IsMode("terminate-twice")) {
        SecondGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        AddExceptHandler(&LetTheSecondTerminate, stDontSync, epMainPhase);
        CreateThread(nullptr, 0, &SecondTerminate, nullptr, 0, nullptr);
        CreateThread(nullptr, 0, &FirstTerminate, nullptr, 0, nullptr);
    }
    Application().Initialize();
    Application().Title = "Road fail demo";
    Application().CreateForm<TRoadFailForm>();
    Application().Run();
    return 0;
}
