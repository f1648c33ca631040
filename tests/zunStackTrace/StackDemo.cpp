// A program whose call stacks are walked by the library and checked from outside (check_stacks.py): ten-deep
// recursion of two routines, a throw in a window procedure reached through SendMessage, a fault inside a system
// library, a rethrow in a catch, and parked workers. Each walk is printed as its text, its items and checksums.
//   StackDemo walk        all walks, then exit
//   StackDemo hold [n]    n extra parked workers (default 0), print "READY", walk every worker, hold still
//   StackDemo crash       the fault on a thread where nothing catches it (the system's debugger reports it)
//   StackDemo bench n     throw and walk it with n - 1 parked workers; prints the times, "READY", holds still
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"

namespace {

std::string Utf8(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w)
        s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

void Print(const char* scenario, const std::wstring& text, const TStackTrace& items, uint32_t crc1, uint32_t crc2) {
    std::printf("BEGIN %s\n", scenario);
    std::printf("%s\n", Utf8(text).c_str());
    for (const TStackItem& i : items)
        std::printf("ITEM %08x|%u|%s|%s|%d|%d|%s\n", reinterpret_cast<unsigned>(i.Addr), i.relAddr,
                    Utf8(i.ModuleName).c_str(), Utf8(i.UnitName).c_str(), i.Line, i.relLine,
                    Utf8(i.FunctionName).c_str());
    std::printf("CRC %08x %08x\nEND %s\n", crc1, crc2, scenario);
    std::fflush(stdout);
}

// A walk of a capture (a raise or a fault).
void WalkCapture(const char* scenario, const TStackCapture* c) {
    if (!c || !c->Stack) {
        std::printf("BEGIN %s\nNO CAPTURE\nEND %s\n", scenario, scenario);
        return;
    }
    const std::string prepared(reinterpret_cast<const char*>(c->Stack), c->StackLen);
    TStackTrace items;
    uint32_t crc1 = 0, crc2 = 0;
    bool lines = false;
    void* at = c->FromFault ? c->Address : CallBefore(c->Address);
    const std::wstring text = StackTrace(false, true, false, &items, nullptr, at ? at : c->Address, true, c->FromFault,
                                         0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, false, false, &prepared,
                                         nullptr, &crc1, &crc2, &lines, nullptr, false);
    Print(scenario, text, items, crc1, crc2);
}

// ---- recursion -----------------------------------------------------------------------------------------------

__attribute__((noinline, noclone)) int RecB(int depth);

__attribute__((noinline, noclone)) void WalkHereAndPrint() {
    TStackTrace items;
    uint32_t crc1 = 0, crc2 = 0;
    bool lines = false;
    const std::wstring text =
        StackTrace(false, true, false, &items, nullptr, nullptr, false, false, 0, 0, nullptr, nullptr, nullptr, nullptr,
                   nullptr, 0, false, false, nullptr, nullptr, &crc1, &crc2, &lines, nullptr, false);
    Print("recursion", text, items, crc1, crc2);
}

__attribute__((noinline, noclone)) int RecA(int depth) {
    if (depth <= 0) {
        WalkHereAndPrint();
        return 0;
    }
    return RecB(depth - 1) + 1;
}

// Not the same code as RecA: identical routines would be folded into one.
__attribute__((noinline, noclone)) int RecB(int depth) {
    if (depth <= 0) {
        WalkHereAndPrint();
        return 0;
    }
    return RecA(depth - 1) * 3 + 2;
}

// ---- a throw in a window procedure, reached through SendMessage --------------------------------------------

__attribute__((noinline, noclone)) void ThrowInWindow() {
    throw Exception("from the window procedure");
}

LRESULT CALLBACK DemoWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 1) {
        // The throw may not unwind through user32: it is caught here, its capture walked by the sender.
        try {
            ThrowInWindow();
        } catch (Exception&) {
            return 1;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

__attribute__((noinline, noclone)) void SendToWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DemoWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"StackDemoWindow";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(L"StackDemoWindow", L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SendMessageW(window, WM_USER + 1, 0, 0);
    WalkCapture("window", CurrentStackCapture());
    DestroyWindow(window);
}

// ---- a fault inside a system library ---------------------------------------------------------------------------

using TMoveMemory = void(WINAPI*)(void*, const void*, SIZE_T);

__attribute__((noinline, noclone)) void FaultInSystem() {
    static TMoveMemory move =
        reinterpret_cast<TMoveMemory>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlMoveMemory"));
    char buffer[16];
    move(buffer, reinterpret_cast<const void*>(0x10), sizeof buffer);
    std::printf("%c", buffer[0]);
}

__attribute__((noinline, noclone)) void FaultChain() {
    FaultInSystem();
    std::printf(" ");
}

// A boundary like the layer's: a hand-built SEH frame whose handler makes the exception object through the
// factory cell (which the capture hooks), then leaves the protected call.
struct TDemoFrame {
    EXCEPTION_REGISTRATION_RECORD Registration;
    void* JumpBuffer[5];
    Exception* volatile Object;
};

EXCEPTION_DISPOSITION DemoHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    auto* f = static_cast<TDemoFrame*>(frame);
    f->Object = Rt_HandleAnyException(record, context);
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(f->JumpBuffer, 1);
}

__attribute__((noinline, noclone)) void CatchFault(void (*fn)()) {
    TDemoFrame frame;
    frame.Object = nullptr;
    frame.Registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&DemoHandler);
    asm volatile("movl %%fs:0, %0" : "=r"(frame.Registration.Next));
    asm volatile("movl %0, %%fs:0" : : "r"(&frame.Registration) : "memory");
    if (__builtin_setjmp(frame.JumpBuffer) == 0)
        fn();
    asm volatile("movl %0, %%fs:0" : : "r"(frame.Registration.Next) : "memory");
    if (frame.Object) {
        WalkCapture("fault", CurrentStackCapture());
        Rt_FreeExceptObject(frame.Object);
    }
}

// ---- a rethrow keeps the raise site ------------------------------------------------------------------------

__attribute__((noinline, noclone)) void ThrowToRethrow() {
    throw Exception("first raise");
}

__attribute__((noinline, noclone)) void Rethrow() {
    try {
        ThrowToRethrow();
    } catch (Exception&) {
        throw;
    }
}

__attribute__((noinline, noclone)) void CatchRethrow() {
    try {
        Rethrow();
    } catch (Exception&) {
        WalkCapture("rethrow", CurrentStackCapture());
    }
}

// ---- parked workers ------------------------------------------------------------------------------------------

HANDLE g_release = nullptr;
HANDLE g_parked = nullptr;
LONG g_parkedCount = 0;

__attribute__((noinline, noclone)) void ParkA() {
    if (InterlockedIncrement(&g_parkedCount) > 0)
        SetEvent(g_parked);
    WaitForSingleObject(g_release, INFINITE);
}

__attribute__((noinline, noclone)) void ParkB() {
    InterlockedIncrement(&g_parkedCount);
    SetEvent(g_parked);
    WaitForSingleObject(g_release, INFINITE);
}

__attribute__((noinline, noclone)) void ParkC() {
    InterlockedIncrement(&g_parkedCount);
    SetEvent(g_parked);
    SleepEx(INFINITE, FALSE);
}

DWORD WINAPI WorkerA(void*) {
    ParkA();
    return 0;
}
DWORD WINAPI WorkerB(void*) {
    ParkB();
    return 0;
}
DWORD WINAPI WorkerC(void*) {
    ParkC();
    return 0;
}

struct TWorker {
    const char* name;
    HANDLE thread;
    DWORD tid;
};

std::vector<TWorker> StartWorkers(int extra) {
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_parked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<TWorker> w;
    auto start = [&](const char* name, LPTHREAD_START_ROUTINE fn, int priority, bool suspend) {
        TWorker k{name, nullptr, 0};
        k.thread = CreateThread(nullptr, 0, fn, nullptr, 0, &k.tid);
        if (priority)
            SetThreadPriority(k.thread, priority);
        w.push_back(k);
        (void)suspend;
    };
    start("workerA", &WorkerA, 0, false);
    start("workerB", &WorkerB, 0, false);
    start("workerC", &WorkerC, THREAD_PRIORITY_BELOW_NORMAL, false);
    for (int i = 0; i < extra; ++i)
        start("extra", &WorkerA, 0, false);
    const LONG want = static_cast<LONG>(w.size());
    for (int i = 0; i < 400 && g_parkedCount < want; ++i)
        WaitForSingleObject(g_parked, 50);
    Sleep(100);                  // into their waits
    SuspendThread(w[1].thread);  // workerB is held suspended
    return w;
}

void WalkWorker(const TWorker& k, bool print) {
    TPreparedStack prepared;
    CONTEXT context;
    uint32_t top = 0;
    if (!CaptureThreadStack(k.thread, prepared, context, top)) {
        if (print)
            std::printf("BEGIN %s %lu\nNO CAPTURE\nEND %s\n", k.name, k.tid, k.name);
        return;
    }
    TStackTrace items;
    uint32_t crc1 = 0, crc2 = 0;
    bool lines = false;
    const std::wstring text =
        StackTrace(false, true, false, &items, &context, reinterpret_cast<void*>(context.Eip), false, false,
                   context.Esp, top, nullptr, nullptr, nullptr, nullptr, nullptr, context.Ebp, false, false, &prepared,
                   nullptr, &crc1, &crc2, &lines, nullptr, false);
    if (print) {
        char name[64];
        std::snprintf(name, sizeof name, "%s %lu", k.name, k.tid);
        Print(name, text, items, crc1, crc2);
    }
}

// ---- benchmark -------------------------------------------------------------------------------------------------

__attribute__((noinline, noclone)) void BenchThrow() {
    throw Exception("bench");
}

double Ms(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

void Bench(int threads) {
    // The raising thread and threads - 1 workers.
    std::vector<TWorker> workers = StartWorkers(threads > 4 ? threads - 4 : 0);
    LARGE_INTEGER t0, t1, t2;
    // Capture cost: throw and catch with the hooks, against the same without.
    const int n = 2000;
    for (int round = 0; round < 2; ++round) {
        if (round == 0)
            RemoveStackCapture();
        else
            InstallStackCapture();
        QueryPerformanceCounter(&t0);
        for (int i = 0; i < n; ++i)
            try {
                BenchThrow();
            } catch (Exception&) {
            }
        QueryPerformanceCounter(&t1);
        std::printf("BENCH throw-catch %s: %.2f us\n", round ? "with capture" : "without capture",
                    1000.0 * Ms(t0, t1) / n);
    }
    // Throw to the complete call-stack text of every thread (first walk: cold caches).
    for (int round = 0; round < 2; ++round) {
        QueryPerformanceCounter(&t0);
        try {
            BenchThrow();
        } catch (Exception&) {
            WalkCapture("bench-raise", CurrentStackCapture());
        }
        for (const TWorker& k : workers)
            WalkWorker(k, false);
        QueryPerformanceCounter(&t2);
        std::printf("BENCH walk %d threads (%s): %.1f ms\n", static_cast<int>(workers.size()) + 1,
                    round ? "warm" : "cold", Ms(t0, t2));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    InitializeZunMapFile();
    InitializeZunStackTrace();
    InstallStackCapture();
    const std::string mode = argc > 1 ? argv[1] : "walk";
    if (mode == "walk") {
        std::printf("SYSTEM %s\n", StackTraceWin9x ? "9x" : "nt");
        RecA(10);
        SendToWindow();
        CatchFault(&FaultChain);
        CatchRethrow();
        std::vector<TWorker> workers = StartWorkers(0);
        for (const TWorker& k : workers)
            WalkWorker(k, true);
        ResumeThread(workers[1].thread);
        return 0;
    }
    if (mode == "hold") {
        std::vector<TWorker> workers = StartWorkers(argc > 2 ? std::atoi(argv[2]) : 0);
        for (const TWorker& k : workers)
            WalkWorker(k, true);
        std::printf("READY %lu\n", GetCurrentProcessId());
        std::fflush(stdout);
        Sleep(argc > 3 ? std::atoi(argv[3]) : 60000);
        return 0;
    }
    if (mode == "crash") {
        HANDLE t = CreateThread(
            nullptr, 0, [](void*) __attribute__((stdcall))->DWORD {
                FaultChain();
                return 0;
            },
            nullptr, 0, nullptr);
        WaitForSingleObject(t, 30000);
        return 3;
    }
    if (mode == "bench") {
        Bench(argc > 2 ? std::atoi(argv[2]) : 20);
        std::printf("READY %lu\n", GetCurrentProcessId());
        std::fflush(stdout);
        Sleep(argc > 3 ? std::atoi(argv[3]) : 60000);
        return 0;
    }
    return 2;
}
