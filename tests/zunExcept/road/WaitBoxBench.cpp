// Benchmark, not a test: raise to finished report with 20 parked threads, with the please-wait box on and off.
// The program starts the library as the programs do, parks 20 threads two calls deep in a wait, and raises on
// its main thread inside the layer's boundary, again and again; a handler of the main phase switches the
// record's please-wait box on or off (in turn), asks for the complete report and notes the time since the raise;
// no exception box is shown. It prints one line per raise ("BENCH box on|off <ms> ms <threads> threads"), then
// "READY <pid>", and holds still (the threads parked) until its input ends.
// Run by hand through bench_wait_box.py, which also times winedbg's "bt all" of the same process and prints the
// ratios (under xvfb-run, with BUILD_DIR set; the command line is at the top of the script).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/road/zunExceptHandlers.h"

namespace {

constexpr int ParkedThreads = 20;

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return 1e3 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

HANDLE Release = nullptr;
volatile LONG Parked = 0;

__attribute__((noinline)) void ParkInner() {
    InterlockedIncrement(&Parked);
    WaitForSingleObject(Release, INFINITE);
}

__attribute__((noinline)) void ParkOuter() {
    ParkInner();
    asm volatile("" ::: "memory");  // keeps the call a call
}

DWORD WINAPI ParkedThread(void*) {
    ParkOuter();
    return 0;
}

bool BoxOn = false;
double RaisedAt = 0;
double Finished = 0;
int Threads = 0;

int CountThreadSections(const std::wstring& report) {
    int n = 0;
    for (size_t at = report.find(L"\r\n\r\n"); at != std::wstring::npos; at = report.find(L"\r\n\r\n", at + 4))
        n += report.compare(at + 4, 7, L"thread ") == 0 || report.compare(at + 4, 11, L"main thread") == 0;
    return n;
}

void AskForTheReport(IZEException* exc, bool& handled) {
    exc->SetShowPleaseWaitBox(BoxOn);
    const std::wstring report = exc->GetBugReport(true);
    Finished = Now();
    Threads = CountThreadSections(report);
    handled = true;  // no exception box
}

__attribute__((noinline)) void Raise(void*) {
    RaisedAt = Now();
    throw ERangeError("Range check error for the benchmark");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < ParkedThreads; ++i)
        CloseHandle(CreateThread(nullptr, 0, &ParkedThread, nullptr, 0, nullptr));
    while (Parked < ParkedThreads)
        Sleep(10);
    AddExceptHandler(&AskForTheReport, stDontSync, epMainPhase);
    // The first raise warms the caches (symbol data, modules) and is not counted.
    for (int i = -1; i < 2 * runs; ++i) {
        BoxOn = i % 2 == 0;
        Finished = 0;
        Runtime::RunProtected(&Raise, nullptr);
        if (i >= 0)
            std::printf("BENCH box %s %.1f ms %d threads\n", BoxOn ? "on" : "off", Finished - RaisedAt, Threads);
        std::fflush(stdout);
    }
    std::printf("READY %lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    SetEvent(Release);
    return 0;
}
