// Benchmark by hand (not a test): the process and module plug-ins against tool-help snapshots of the same process,
// and the sections' layout against the header fill, each as a ratio measured in one run.
// usage: SectionsBench [rounds]
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/record/zunListModules.h"
#include "zunExcept/record/zunListProcesses.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

// Converts the performance counter to seconds by dividing ticks by ticks-per-second. For example,
// 30,000,000 ticks at a frequency of 10,000,000 gives 3.0 s. Only differences between two calls
// are meaningful.
double Now() {
    LARGE_INTEGER f, c;
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

template <typename F>
double Time(int rounds, F f) {
    // Returns the mean wall time of one call in seconds: the total time of all rounds divided by
    // the round count.
    const double t0 = Now();
    for (int i = 0; i < rounds; ++i)
        f();
    return (Now() - t0) / rounds;
}

// Counts the entries of a system-wide process snapshot. This is the reference cost for the
// processes plug-in; callers discard the count.
size_t SnapshotProcesses() {
    size_t n = 0;
    HANDLE s = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32First(s, &e); more; more = ::Process32Next(s, &e))
        ++n;
    ::CloseHandle(s);
    return n;
}

size_t SnapshotModules() {
    size_t n = 0;
    // With TH32CS_SNAPMODULE, process id 0 means the calling process, so this lists the same
    // modules the modules plug-in sees.
    HANDLE s = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    MODULEENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Module32First(s, &e); more; more = ::Module32Next(s, &e))
        ++n;
    ::CloseHandle(s);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    // Both initializations run before any timing, so their one-time cost stays outside every
    // measured round.
    ZunExceptInit();
    InitializeZunExceptSections();
    const double procs = Time(rounds, [] { ZunListProcesses::GetProcessList(); });
    const double procSnap = Time(rounds, [] { SnapshotProcesses(); });
    const double mods = Time(rounds, [] { ZunListModules::GetModuleList(); });
    const double modSnap = Time(rounds, [] { SnapshotModules(); });
    // Builds a fresh record on every call, so both timed loops below pay the same construction
    // cost. That cost is part of each measurement and is not subtracted.
    auto layout = [] {
        TZEExceptFacts facts;
        facts.moduleSettings = NewZESettings(::GetModuleHandleW(nullptr));
        TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
        r->SetCreateBugReport(true);
        r->SetDontCompleteYet(true);
        r->SetPropStr("Plugins", L"");
        return r;
    };
    const double header = Time(rounds, [&] { layout()->GetBugReportHeader(); });
    const double sections = Time(rounds, [&] { layout()->GetBugReportSections(); });
    // Seconds times 1e3 gives milliseconds. A ratio above 1 means the plug-in is slower; for
    // example, 2.4 ms against 1.2 ms prints 2.00.
    std::printf("processes plug-in %.3f ms, tool-help snapshot %.3f ms, ratio %.2f\n", procs * 1e3, procSnap * 1e3,
                procs / procSnap);
    std::printf("modules plug-in   %.3f ms, tool-help snapshot %.3f ms, ratio %.2f\n", mods * 1e3, modSnap * 1e3,
                mods / modSnap);
    std::printf("sections layout   %.3f ms, header fill %.3f ms, ratio %.2f\n", sections * 1e3, header * 1e3,
                sections / header);
    return 0;
}
