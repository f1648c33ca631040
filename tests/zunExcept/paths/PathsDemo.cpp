// A program on our layer and the crash-report library that raises on the exception paths the driver names:
// its first argument picks the path, its second names a log. A logging handler writes one line per exception
// (source, canContinue, class, the handling thread, the raise address) and the exception's report beside the
// log; the demo's units log their initialisation and finalisation.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "tests/zunExcept/paths/Exhaustion.h"
#include "tests/zunExcept/paths/PathsRaise.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/road/zunExceptCheckRestart.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPipeline.h"

namespace {

constexpr UINT WM_PING = WM_APP + 4;
constexpr UINT WM_RAISE_SYNC = WM_APP + 20;
constexpr UINT WM_SYNC_RETURNED = WM_APP + 21;
constexpr UINT WM_RAISE_STACK_OVERFLOW = WM_APP + 22;
constexpr UINT WM_RAISE_NESTED = WM_APP + 23;
constexpr UINT WM_RAISE_BAD_ALLOC = WM_APP + 24;
constexpr UINT WM_FAULT_FAILED_ALLOC = WM_APP + 25;
constexpr UINT WM_RELEASE_ADDRESS_SPACE = WM_APP + 26;
// A restarted instance answers: whether it was restarted, and the newest time of its exception history in halves.
constexpr UINT WM_ASK_RESTARTED = WM_APP + 27;
constexpr UINT WM_ASK_LAST_LOW = WM_APP + 28;
constexpr UINT WM_ASK_LAST_HIGH = WM_APP + 29;

// Plain data: set by the start-up object, before any dynamic initialisation of this unit.
char Mode[32];
wchar_t LogPath[MAX_PATH];
volatile LONG ReportCount = 0;
volatile LONG SyncReturned = 0;

void AppendFile(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

void Log(const std::string& line) {
    if (LogPath[0])
        AppendFile(LogPath, line + "\r\n");
}

std::string Utf8(const std::wstring& text) {
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The logging handler: runs on the handler thread before the box; the report is complete when it is written.
void LogException(IZEException* exc, bool&) {
    const LONG n = InterlockedIncrement(&ReportCount);
    const std::wstring report = exc->GetBugReport(true);
    AppendFile(std::wstring(LogPath) + L"." + std::to_wstring(n) + L".txt", Utf8(report));
    char line[400];
    std::snprintf(line, sizeof line,
                  "exception %ld source=%d canContinue=%d class=%s onHandlerThread=%d reserve=%d addr=%08lx time=%llu",
                  n, static_cast<int>(exc->GetSource()), exc->GetCanContinue() ? 1 : 0,
                  Utf8(exc->GetExceptClass()).c_str(), GetCurrentThreadId() != exc->GetCrashedThreadId() ? 1 : 0,
                  OutOfMemoryInsuranceTaken() ? 1 : 0,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(exc->GetExceptAddr())),
                  static_cast<unsigned long long>(Last10Exceptions[0]));
    Log(line);
}

void PathsLogInit() {
    AddExceptHandler(&LogException, stDontSync, epMainPhase);
    Log("init PathsLog");
}
void PathsLogFinal() {
    Log("final PathsLog");
}
void PathsSecondInit() {
    Log("init PathsSecond");
}
void PathsSecondFinal() {
    Log("final PathsSecond");
}
void PathsThrowInit() {
    throw EConvertError("Convert error in a unit entry");
}

const TUnitEntry LogUnit = {"PathsLog", &PathsLogInit, &PathsLogFinal};
const TUnitEntry SecondUnit = {"PathsSecond", &PathsSecondInit, &PathsSecondFinal};
const TUnitEntry ThrowUnit = {"PathsThrow", &PathsThrowInit, nullptr};

bool IsMode(const char* name) {
    return std::strcmp(Mode, name) == 0;
}

// The next argument of the command line (quotes group), or an empty one at the end.
const char* NextArgument(const char* p, char* out, int size) {
    while (*p == ' ')
        ++p;
    bool quoted = false;
    int n = 0;
    for (; *p && (quoted || *p != ' '); ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (n + 1 < size)
            out[n++] = *p;
    }
    out[n] = 0;
    return p;
}

// The library's and the class library's units with the demo's: the thrower before the library's unit
// ("unit-before") or after all of them ("unit-after", behind two logging units); the logging unit after the
// others in every other mode.
TUnitTable Units;  // zero-initialised before any code of the program runs

struct TPathsStartup {
    TPathsStartup() {
        char program[MAX_PATH], log[MAX_PATH];
        const char* p = NextArgument(GetCommandLineA(), program, sizeof program);
        p = NextArgument(p, Mode, sizeof Mode);
        NextArgument(p, log, sizeof log);
        MultiByteToWideChar(CP_ACP, 0, log, -1, LogPath, MAX_PATH);
        TUnitTable library{};
        library.AddZunExcept();
        for (int i = 0; i < library.count; ++i) {
            if (IsMode("unit-before") && std::strcmp(library.entries[i].Name, "zunExcept") == 0)
                Units.Add(ThrowUnit);
            Units.Add(library.entries[i]);
        }
        Units.Add({"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads});
        if (!IsMode("unit-before"))
            Units.Add(LogUnit);
        if (IsMode("unit-after")) {
            Units.Add(SecondUnit);
            Units.Add(ThrowUnit);
        }
        Units.Start();
    }
    ~TPathsStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TPathsStartup Startup;

class TSyncRaisingThread : public TThread {
  public:
    explicit TSyncRaisingThread(HWND form) : form_(form) {}

  protected:
    void Execute() override {
        Synchronize([] { throw EConvertError("Convert error in a synchronised method"); });
        InterlockedExchange(&SyncReturned, 1);  // not re-raised here
        PostMessageA(form_, WM_SYNC_RETURNED, 0, 0);
    }

  private:
    HWND form_;
};

// Unbounded: each level keeps a buffer the compiler cannot drop.
DWORD WINAPI EndAtOnce(void*) {
    return 0;
}

// The address space exhausted until the driver asks for it back.
Exhaustion::TAddressSpace* Exhausted = nullptr;

void ExhaustAddressSpace() {
    // Under Wine the first thread to end loads a Unix library; that must not wait for space.
    if (HANDLE t = CreateThread(nullptr, 0, &EndAtOnce, nullptr, 0, nullptr)) {
        WaitForSingleObject(t, 10000);
        CloseHandle(t);
    }
    // Holes under 1 MB stay free: Wine's own Unix side maps its libraries and buffers in this address space too,
    // and with none left one of its threads aborted the process ("libgcc_s.so.1 must be installed for
    // pthread_exit to work") before the box could show, now and then. No allocation of the demo fits in them.
    if (!Exhausted)
        Exhausted = new Exhaustion::TAddressSpace(1u << 20);
}

void ReleaseAddressSpace() {
    delete Exhausted;
    Exhausted = nullptr;
}

__attribute__((noinline)) void RaiseNested() {
    try {
        throw ERangeError("Range check error, the first");
    } catch (const ERangeError&) {
        throw EConvertError("Convert error raised in the handler of the first");
    }
}

// ---- call stacks checked from outside (check_report_stacks.py): the terminate path and a stack overflow ----------

// Nothing catches what leaves a noexcept function: std::terminate.
__attribute__((noinline)) void RaiseConvertError() {
    throw EConvertError("Convert error out of a noexcept function");
}

__attribute__((noinline)) void RaiseOutOfNoexcept() noexcept {
    RaiseConvertError();
}

// ------------------------------------------------------------------------------------------------------------------

class TPathsDemoForm : public TForm {
  public:
    TPathsDemoForm() {
        Create({"TPathsDemoForm", "Paths demo", 300, 120});
        if (IsMode("stack-overflow"))
            PostMessageA(Handle(), WM_RAISE_STACK_OVERFLOW, 0, 0);  // from the message loop
    }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_PING:
                return 4242;
            case WM_RAISE_SYNC:
                thread_ = std::make_unique<TSyncRaisingThread>(Handle());
                thread_->Start();
                return 0;
            case WM_SYNC_RETURNED:
                Log("synchronize returned");
                return 0;
            case WM_RAISE_STACK_OVERFLOW:
                return Exhaustion::Recurse(0);
            case WM_RAISE_NESTED:
                RaiseNested();
                return 0;
            case WM_RAISE_BAD_ALLOC: {
                ExhaustAddressSpace();
                Log("address space exhausted");
                std::unique_ptr<char[]> big(new char[256u << 20]);
                return big[0];
            }
            case WM_FAULT_FAILED_ALLOC: {
                ExhaustAddressSpace();
                auto* block = static_cast<volatile char*>(HeapAlloc(GetProcessHeap(), 0, 256u << 20));
                Log(block ? "allocated" : "allocation failed");
                block[0x10] = 1;
                return 0;
            }
            case WM_RELEASE_ADDRESS_SPACE:
                ReleaseAddressSpace();
                return 0;
            case WM_ASK_RESTARTED:
                return WasRestarted ? 1 : 0;
            case WM_ASK_LAST_LOW:
                return static_cast<LRESULT>(Last10Exceptions[0] & 0xFFFFFFFF);
            case WM_ASK_LAST_HIGH:
                return static_cast<LRESULT>(Last10Exceptions[0] >> 32);
            default:
                break;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }

  private:
    std::unique_ptr<TSyncRaisingThread> thread_;
};

__attribute__((noinline)) int OutOfRange() {
    static volatile size_t index = 5;
    std::vector<int> empty;
    return empty.at(index);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (IsMode("halt")) {
        Rt_ErrorAddr = reinterpret_cast<void*>(&WinMain);
        Rt_Halt(217);
    }
    if (IsMode("winmain-fault"))
        *static_cast<volatile int*>(nullptr) = 1;  // before any boundary: only the filter sees it
    if (IsMode("terminate"))
        RaiseOutOfNoexcept();
    if (RunRaiseMode(Mode))
        return 0;
    if (IsMode("vector-at")) {
        Runtime::RunProtected([](void*) { OutOfRange(); }, nullptr);
        return 0;
    }
    Application().Initialize();
    Application().Title = "Paths demo";
    Application().CreateForm<TPathsDemoForm>();
    Application().Run();
    return 0;
}
